#include "pkg/feature/app_state.h"

#include "parlo/client.h"

namespace meridian::feature {

using parlo::util::fail;
using parlo::util::Result;

Result<parlo::types::Time> sendAppState(const Services& s, parlo::Client& client, const std::string& instanceId,
                                        parlo::appstate::PatchInfo patch) {
  const parlo::types::Time at = parlo::types::Time::FromSystem(s.clock.wallNow());
  patch.Timestamp = at;
  if (auto r = client.SendAppState(parlo::util::Context(), std::move(patch)); !r) {
    if (!r.error().is(parlo::appstate::ErrFetchAfterSend)) return fail(r.error());
    s.log(instanceId)
        .LogWarn("[{}] app state change sent, but syncing the collection afterwards failed: {}", instanceId,
                 r.error().message());
  }
  return at;
}

}  // namespace meridian::feature
