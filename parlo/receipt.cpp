// Acknowledgements of the nodes the server sends.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/reception.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

// Answers the server's nodes with "ack" nodes, turns incoming receipts into events, and builds the
// receipts the client sends itself. An incoming receipt runs through handleReceipt, which obtains
// its acknowledgement function first, then parses, dispatches and finally calls that function with
// the dispatch's outcome. SynchronousAck decides whether that last call sends anything or the ack
// already went out before parsing. Grouped receipts dispatch their events while being parsed, so
// they come back without a receipt. For outgoing receipts, sendMessageReceipt only logs a failure,
// while MarkRead returns it.
void Client::sendAck(const Context& ctx, const binary::Node& node, int errorCode) {
  binary::Node ack{"ack", {{"class", node.Tag}}, {}};
  // An attribute the node lacks is left out of the ack, not sent empty. The variant is copied as
  // it is, so a JID stays a JID.
  auto copy = [&](std::string_view from, std::string to) {
    if (const binary::AttrValue* v = node.Attrs.Find(from)) ack.Attrs.Set(std::move(to), *v);
  };
  copy("id", "id");
  // The ack goes back to where the node came from, so "from" turns into "to".
  copy("from", "to");
  copy("participant", "participant");
  if (const binary::AttrValue* recipient = node.Attrs.Find("recipient")) {
    binary::AttrValue value = *recipient;
    // Only for messages, a recipient on the bot server is swapped for its entry in BotJIDMap. A
    // bot missing from the map, or a recipient held as plain text, is echoed unchanged.
    if (node.Tag == "message") {
      if (const auto* jid = std::get_if<types::JID>(recipient); jid && jid->Server == types::BotServer) {
        if (auto it = types::BotJIDMap().find(*jid); it != types::BotJIDMap().end()) value = it->second;
      }
    }
    ack.Attrs.Set("recipient", std::move(value));
  }
  // A receipt of type "read" is acked with class "receipt" and type "read"; a message of type
  // "text" gets class "message" and no type.
  if (node.Tag != "message") copy("type", "type");
  if (errorCode != 0) ack.Attrs.Set("error", static_cast<std::int64_t>(errorCode));
  // The callback holds copies of the logger, tag and id, so it depends on neither the node nor the
  // client still existing.
  sendReply(ctx, ack, [log = Log, tag = node.Tag, id = node.AttrGetter().OptionalString("id")](const Error& e) {
    log->Warnf("Failed to send acknowledgement for {} {}: {}", tag, id, e.message());
  });
}

// Callers run the returned function once handling is over, whichever mode is set, and pass whether
// the event was refused. Without SynchronousAck the ack leaves here, so a later refusal cannot
// hold it back.
std::function<void(bool)> Client::maybeDeferredAck(const Context& ctx, const NodePtr& node) {
  if (!SynchronousAck) {
    // Queued at once: sending it waits for nothing.
    sendAck(ctx, *node, 0);
    return [](bool) {};
  }
  // The function shares ownership of the client and the node, so it may outlive the caller. The
  // context is tested when it runs, not when it is made.
  return [self = shared_from_this(), ctx, node](bool cancelled) {
    if (ctx.done() || cancelled) {
      self->Log->Debugf("Not sending ack for node (ctx_err: {}, cancelled: {}, node_tag: {})",
                        ctx.err() ? ctx.err()->message() : std::string("<nil>"), cancelled, node->Tag);
      return;
    }
    self->sendAck(ctx, *node, 0);
  };
}

// With SynchronousAck, fn has finished when this returns, so an acknowledgement sent afterwards
// covers its work. Otherwise it may still be running, and must own whatever it captures.
void Receiver::backgroundIfAsyncAck(std::function<void()> fn) {
  if (core_.options().SynchronousAck) {
    fn();
  } else {
    util::spawn(std::move(fn));
  }
}

// ---- incoming receipts ------------------------------------------------------------------------

void Receiver::handleReceipt(const Context& ctx, const NodePtr& node) {
  auto ack = core_.maybeDeferredAck(ctx, node);
  auto receipt = parseReceipt(*node);
  if (!receipt) {
    core_.log()->Warnf("Failed to parse receipt: {}", receipt.error().message());
    // An unparsable receipt is still acknowledged, as not cancelled.
    ack(false);
    return;
  }
  bool cancelled = false;
  // An empty optional is no failure: it marks a grouped receipt whose events are already
  // dispatched, leaving only the ack.
  if (*receipt) {
    if ((*receipt)->Type == types::ReceiptTypeRetry) {
      // The retry runs in the background so that it holds up neither the event nor the ack. It
      // takes its own copy of the receipt, since the local one dies with this call.
      util::spawn([this, self = core_.keepAlive(), ctx, r = **receipt, node] { tryHandleRetryReceipt(ctx, r, node); });
    }
    cancelled = core_.dispatchEvent(**receipt);
  }
  ack(cancelled);
}

// Has three outcomes: an error, a receipt for the caller to dispatch, or an empty optional once a
// grouped receipt has been handled here.
Result<std::optional<types::events::Receipt>> Receiver::parseReceipt(const binary::Node& node) {
  auto source = parseMessageSource(node, false);
  if (!source) return util::fail(source.error());
  auto ag = node.AttrGetter();
  types::events::Receipt receipt;
  static_cast<types::MessageSource&>(receipt) = std::move(*source);
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = ag.OptionalString("type");
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  // A group receipt without a sender carries its senders inside "participants" nodes. What has
  // been read so far serves as the template for each of their events.
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    auto participants = node.GetChildrenByTag("participants");
    if (participants.empty()) return util::fail(MakeElementMissingError("participants", "grouped receipt"));
    for (const auto& p : participants) handleGroupedReceipt(receipt, p);
    return std::optional<types::events::Receipt>();
  }
  std::string mainID = ag.String("id");
  // The getter collects errors, so this one check also covers the attributes read through it
  // earlier.
  if (!ag.OK()) {
    std::string list;
    for (size_t i = 0; i < ag.Errors.size(); ++i) {
      if (i > 0) list += " ";
      list += ag.Errors[i].message();
    }
    return util::fail(util::Error(fmt::format("failed to parse read receipt attrs: [{}]", list)));
  }
  receipt.MessageIDs.push_back(std::move(mainID));
  const auto& children = node.GetChildren();
  // Further message IDs come in a single "list" child: id "M1" with an item "M2" gives {"M1",
  // "M2"}. Items whose id is absent or not text are skipped.
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      const auto* id = item.Attrs.Find("id");
      if (const auto* text = id ? std::get_if<std::string>(id) : nullptr) receipt.MessageIDs.push_back(*text);
    }
  }
  return std::optional<types::events::Receipt>(std::move(receipt));
}

// Dispatches one event per valid "user" child. With key "M1" and two users, two events go out,
// both for {"M1"}, each with its own sender and time. A bad child is logged and skipped without
// stopping the rest.
void Receiver::handleGroupedReceipt(const types::events::Receipt& partial, const binary::Node& participants) {
  types::events::Receipt base = partial;
  base.MessageIDs = {participants.AttrGetter().OptionalString("key")};
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      core_.log()->Warnf("Unexpected node in grouped receipt participants: {}", child.LogString());
      continue;
    }
    auto ag = child.AttrGetter();
    types::events::Receipt r = base;
    r.Timestamp = ag.UnixTime("t");
    r.Sender = ag.JID("jid");
    if (auto e = ag.Error()) {
      core_.log()->Warnf("Failed to parse user node {} in grouped receipt: {}", child.LogString(), e->message());
      continue;
    }
    // A refusing handler does not hold back the grouped receipt's acknowledgement.
    (void)core_.dispatchEvent(r);
  }
}

// ---- outgoing receipts ------------------------------------------------------------------------

void Receiver::sendMessageReceipt(const Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
  binary::Node receipt{"receipt", {{"id", info.ID}}, {}};
  if (const auto* from = node.Attrs.Find("from")) receipt.Attrs.Set("to", *from);
  // The client's own messages get the peer or sender type. For others' messages the type is
  // "inactive" while the counter is 0; otherwise the attribute is absent.
  if (info.IsFromMe) {
    receipt.Attrs.Set("type", std::string(info.Type == types::ReceiptTypePeerMsg ? types::ReceiptTypePeerMsg
                                                                                 : types::ReceiptTypeSender));
  } else if (core_.sendActiveReceipts().load() == 0) {
    receipt.Attrs.Set("type", std::string(types::ReceiptTypeInactive));
  }
  if (const auto* v = node.Attrs.Find("recipient")) receipt.Attrs.Set("recipient", *v);
  if (const auto* v = node.Attrs.Find("participant")) receipt.Attrs.Set("participant", *v);
  core_.sendReply(ctx, receipt, [log = core_.log(), id = info.ID](const Error& e) {
    log->Warnf("Failed to send receipt for {}: {}", id, e.message());
  });
}

// Read (or, with one extra type, played/other) receipts for messages of one chat; sender
// names the author in groups.
Result<void> Client::MarkRead(const Context& ctx, const std::vector<std::string>& ids, types::Time timestamp,
                              const types::JID& chat, const types::JID& sender,
                              const std::vector<types::ReceiptType>& receiptTypeExtra) {
  if (ids.empty()) return util::fail(util::Error("no message IDs specified"));
  if (receiptTypeExtra.size() > 1) return util::fail(util::Error("too many receipt types specified"));
  types::ReceiptType type = receiptTypeExtra.empty() ? std::string(types::ReceiptTypeRead) : receiptTypeExtra.front();
  // Only a plain read receipt is turned into the self variant; an explicitly passed different type
  // is kept. For a newsletter the privacy settings are not consulted at all.
  if (type == types::ReceiptTypeRead) {
    if (chat.Server == types::NewsletterServer || receiver_->readReceiptsOff(ctx))
      type = std::string(types::ReceiptTypeReadSelf);
  }
  binary::Node node{"receipt", {{"id", ids.front()}, {"type", type}, {"to", chat}, {"t", timestamp.Unix()}}, {}};
  if (!sender.IsEmpty() && chat.Server != types::DefaultUserServer && chat.Server != types::HiddenUserServer &&
      chat.Server != types::MessengerServer) {
    node.Attrs.Set("participant", sender.ToNonAD());
  }
  // The first ID sits in the "id" attribute and the rest in a list, the layout parseReceipt reads:
  // {"A", "B", "C"} gives id "A" with items "B" and "C". One ID alone sends no list.
  if (ids.size() > 1) {
    std::vector<binary::Node> items;
    items.reserve(ids.size() - 1);
    for (size_t i = 1; i < ids.size(); ++i) items.push_back({"item", {{"id", ids[i]}}, {}});
    node.Content = std::vector<binary::Node>{{"list", {}, std::move(items)}};
  }
  if (auto r = sendNodeAndGetData(ctx, node); !r) return util::fail(r.error());
  return util::ok();
}

// sendMessageReceipt compares only with 0, so the 2 stored here drops the inactive type until
// false is passed.
void Client::SetForceActiveDeliveryReceipts(bool active) { sendActiveReceipts.store(active ? 2 : 0); }

bool Receiver::readReceiptsOff(const Context& ctx) {
  return core_.getPrivacySettings(ctx).ReadReceipts == types::PrivacySettingNone;
}

}  // namespace parlo
