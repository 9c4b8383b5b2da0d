// Acknowledgements of the nodes the server sends.
#include "parlo/client.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

void Client::sendAck(const Context& ctx, const binary::Node& node, int errorCode) {
  binary::Node ack{"ack", {{"class", node.Tag}}, {}};
  auto copy = [&](std::string_view from, std::string to) {
    if (const binary::AttrValue* v = node.Attrs.Find(from)) ack.Attrs.Set(std::move(to), *v);
  };
  copy("id", "id");
  copy("from", "to");
  copy("participant", "participant");
  if (const binary::AttrValue* recipient = node.Attrs.Find("recipient")) {
    binary::AttrValue value = *recipient;
    if (node.Tag == "message") {
      if (const auto* jid = std::get_if<types::JID>(recipient); jid && jid->Server == types::BotServer) {
        if (auto it = types::BotJIDMap().find(*jid); it != types::BotJIDMap().end()) value = it->second;
      }
    }
    ack.Attrs.Set("recipient", std::move(value));
  }
  if (node.Tag != "message") copy("type", "type");
  if (errorCode != 0) ack.Attrs.Set("error", static_cast<std::int64_t>(errorCode));
  if (auto r = sendNodeAndGetData(ctx, ack); !r)
    Log->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag, node.AttrGetter().OptionalString("id"),
               r.error().message());
}

std::function<void(bool)> Client::maybeDeferredAck(const Context& ctx, const NodePtr& node) {
  if (!SynchronousAck) {
    util::spawn([self = shared_from_this(), ctx, node] { self->sendAck(ctx, *node, 0); });
    return [](bool) {};
  }
  return [self = shared_from_this(), ctx, node](bool cancelled) {
    if (ctx.done() || cancelled) {
      self->Log->Debugf("Not sending ack for node (ctx_err: {}, cancelled: {}, node_tag: {})",
                        ctx.err() ? ctx.err()->message() : std::string("<nil>"), cancelled, node->Tag);
      return;
    }
    self->sendAck(ctx, *node, 0);
  };
}

}  // namespace parlo
