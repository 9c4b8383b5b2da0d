#include "parlo/client.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

Result<void> Client::SendPresence(const Context& ctx, const types::Presence& state) {
  const std::string pushName = Store ? Store->PushName() : std::string();
  const bool messenger = MessengerConfig.has_value();
  if (pushName.empty() && !messenger) return util::fail(util::Error(ErrNoPushName));
  if (state == types::PresenceAvailable) {
    util::spawn([self = weak_from_this()] {
      if (auto c = self.lock()) c->sendUnifiedSession();
    });
    uint32_t expected = 0;
    sendActiveReceipts.compare_exchange_strong(expected, 1);
  } else {
    uint32_t expected = 1;
    sendActiveReceipts.compare_exchange_strong(expected, 0);
  }
  binary::Node node{"presence", {{"type", state}}, {}};
  if (!messenger) node.Attrs.Set("name", pushName);
  auto sent = sendNodeAndGetData(ctx, node);
  if (!sent) return util::fail(sent.error());
  return util::ok();
}

}  // namespace parlo
