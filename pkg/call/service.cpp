/*
 * Rejects a call by running one request through the instance's library client. A failed request is
 * logged with the instance id, and its error is still returned for the handler to answer.
 */
#include "pkg/call/service.h"

#include "parlo/client.h"
#include "pkg/console/console.h"

namespace meridian::call {

using parlo::util::fail;
using parlo::util::Result;

namespace {

class callService final : public CallService {
 public:
  explicit callService(feature::Services s) : s_(s) {}

  Result<void> RejectCall(const RejectCallStruct& data, const instance::Instance& inst) override {
    // The result of onLibraryClient is passed on unchanged, so an error of its own reaches the
    // caller without the log line below.
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      if (auto r = client.RejectCall(parlo::util::Context(), data.CallCreator, data.CallID); !r) {
        console::Log(console::LevelErr, "[{}] error reject call: {}", inst.Id, r.error().message());
        return r;
      }
      return parlo::util::ok();
    });
  }

 private:
  const feature::Services s_;
};

}  // namespace

std::unique_ptr<CallService> NewCallService(feature::Services services) {
  return std::make_unique<callService>(services);
}

}  // namespace meridian::call
