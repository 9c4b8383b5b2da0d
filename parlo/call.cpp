// Call signalling: each call node becomes a typed event; incoming calls can be rejected.
#include "parlo/types/events/call.h"
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"

namespace parlo {

namespace {

// T has to derive from BasicCallMeta: assigning through the base reference fills the shared fields
// in one step and leaves the event's own fields at their defaults. The child is copied so that the
// event keeps its data without holding the whole node.
template <class T>
T callEvent(const types::BasicCallMeta& meta, const binary::Node& child) {
  T evt;
  static_cast<types::BasicCallMeta&>(evt) = meta;
  evt.Data = std::make_shared<binary::Node>(child);
  return evt;
}

// The getter passed in belongs to the outer call node, because platform and version are read there
// and not from the child.
template <class T>
T remoteCallEvent(const types::BasicCallMeta& meta, const binary::Node& child, binary::AttrUtility& ag) {
  T evt = callEvent<T>(meta, child);
  evt.RemotePlatform = ag.OptionalString("platform");
  evt.RemoteVersion = ag.OptionalString("version");
  return evt;
}

}  // namespace

// The acknowledgement is prepared first and called once on both ways out, after the event has been
// dispatched.
void Client::handleCallEvent(const Context& ctx, const NodePtr& node) {
  auto ack = maybeDeferredAck(ctx, node);
  const auto& children = node->GetChildren();
  // A call node is expected to carry exactly one signal. With none or several, the whole node goes
  // out as an unknown event and no child is interpreted.
  if (children.size() != 1) {
    dispatchEvent(types::events::UnknownCallEvent{node});
    ack(false);
    return;
  }
  const binary::Node& child = children[0];
  auto ag = node->AttrGetter();
  auto cag = child.AttrGetter();
  // Sender and time come from the outer node, the call's own details from the child.
  types::BasicCallMeta meta;
  meta.From = ag.JID("from");
  meta.Timestamp = ag.UnixTime("t");
  meta.CallCreator = cag.JID("call-creator");
  meta.CallID = cag.String("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  // The alternative address is the creator's other kind of identity: a creator on HiddenUserServer
  // is paired with caller_pn, a creator on another server with caller_lid. It stays empty if the
  // attribute is missing.
  meta.CallCreatorAlt =
      cag.OptionalJIDOrEmpty(meta.CallCreator.Server == types::HiddenUserServer ? "caller_pn" : "caller_lid");
  using namespace types::events;
  const std::string& tag = child.Tag;
  if (tag == "offer") {
    dispatchEvent(remoteCallEvent<CallOffer>(meta, child, ag));
  } else if (tag == "offer_notice") {
    auto evt = callEvent<CallOfferNotice>(meta, child);
    evt.Media = cag.OptionalString("media");
    evt.Type = cag.OptionalString("type");
    dispatchEvent(evt);
  } else if (tag == "relaylatency") {
    dispatchEvent(callEvent<CallRelayLatency>(meta, child));
  } else if (tag == "accept") {
    dispatchEvent(remoteCallEvent<CallAccept>(meta, child, ag));
  } else if (tag == "preaccept") {
    dispatchEvent(remoteCallEvent<CallPreAccept>(meta, child, ag));
  } else if (tag == "transport") {
    dispatchEvent(remoteCallEvent<CallTransport>(meta, child, ag));
  } else if (tag == "terminate") {
    auto evt = callEvent<CallTerminate>(meta, child);
    evt.Reason = cag.OptionalString("reason");
    dispatchEvent(evt);
  } else if (tag == "reject") {
    dispatchEvent(callEvent<CallReject>(meta, child));
  } else {
    dispatchEvent(UnknownCallEvent{node});
  }
  // Nothing in the handling refuses a call signal.
  ack(false);
}

// Success means that the node was sent; no answer to the rejection is awaited.
Result<void> Client::RejectCall(const Context& ctx, const types::JID& callFrom, const std::string& callID) {
  const auto own = Store ? Store->ID() : std::nullopt;
  if (!own) return util::fail(Error(ErrNotLoggedIn));
  const types::JID ownID = own->ToNonAD();
  const types::JID caller = callFrom.ToNonAD();
  binary::Node reject{"reject", {{"call-id", callID}, {"call-creator", caller}, {"count", std::string("0")}}, {}};
  // The token is optional for the rejection. A failed lookup is logged and the node goes out
  // without it, and an absent or empty token likewise adds no tctoken child.
  auto token = queries_->ensureTCToken(ctx, caller);
  if (!token) {
    Log->Warnf("Failed to get privacy token for call reject to {}: {}", caller.String(), token.error().message());
  } else if (*token && !(*token)->empty()) {
    reject.Content = std::vector<binary::Node>{{"tctoken", {}, **token}};
  }
  binary::Node node{"call",
                    {{"id", GenerateMessageID()}, {"from", ownID}, {"to", caller}},
                    std::vector<binary::Node>{std::move(reject)}};
  auto sent = sendNodeAndGetData(ctx, node);
  if (!sent) return util::fail(sent.error());
  return util::ok();
}

}  // namespace parlo
