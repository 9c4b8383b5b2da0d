/*
 * Stamps an app-state patch with the current time, sends it through the client and hands the same
 * time back to the caller. The send's outcome passes through acceptedChange, which decides what
 * counts as failure.
 */
#include "pkg/feature/app_state.h"

#include "parlo/client.h"

namespace meridian::feature {

using parlo::util::fail;
using parlo::util::Result;

Result<parlo::types::Time> sendAppState(const Services& s, parlo::Client& client, const std::string& instanceId,
                                        parlo::appstate::PatchInfo patch) {
  const parlo::types::Time at = parlo::types::Time::FromSystem(s.clock.wallNow());
  patch.Timestamp = at;
  if (auto r = acceptedChange(s, instanceId, client.SendAppState(parlo::util::Context(), std::move(patch))); !r)
    return fail(r.error());
  return at;
}

Result<void> acceptedChange(const Services& s, const std::string& instanceId, Result<void> sent) {
  // Success and other errors pass through unchanged; only ErrFetchAfterSend continues to the
  // warning.
  if (sent || !sent.error().is(parlo::appstate::ErrFetchAfterSend)) return sent;
  s.log(instanceId)
      .LogWarn("[{}] app state change sent, but syncing the collection afterwards failed: {}", instanceId,
               sent.error().message());
  return parlo::util::ok();
}

}  // namespace meridian::feature
