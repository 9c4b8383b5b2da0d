/*
 * Sends two server queries in the push namespace: one fetches the push settings and hands back the
 * reply node, the other sets a push configuration.
 */
#include "parlo/client.h"

namespace parlo {

namespace {
constexpr std::string_view kPushNamespace = "urn:xmpp:whatsapp:push";
}  // namespace

Result<NodePtr> Client::GetServerPushNotificationConfig(const Context& ctx) {
  return sendIQ(ctx, serverQuery(std::string(kPushNamespace), InfoQueryType::Get, binary::Node{"settings", {}, {}}));
}

Result<void> Client::RegisterForPushNotifications(const Context& ctx, const PushConfig& config) {
  auto r = sendIQ(ctx, serverQuery(std::string(kPushNamespace), InfoQueryType::Set,
                                   binary::Node{"config", config.GetPushConfigAttrs(), {}}));
  // Only success matters here; the reply node is dropped.
  if (!r) return util::fail(r.error());
  return util::ok();
}

}  // namespace parlo
