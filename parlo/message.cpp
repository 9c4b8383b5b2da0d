// Incoming message nodes: their metadata, the addresses of the stanza, and the unencrypted
// channel posts. Encrypted payloads go on to decrypt.cpp.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/reception.h"
#include "parlo/types/events/presence.h"
#include "parlo/util/worker_pool.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace parlo {

using types::JID;
using util::Error;
using util::fail;

namespace {

// Hosted accounts are addressed on their normal servers in chats and senders.
JID normaliseHosted(JID jid) {
  // Just the server part changes; user and device stay, and an address on another server comes
  // back as it was.
  if (jid.Server == types::HostedServer) {
    jid.Server = std::string(types::DefaultUserServer);
  } else if (jid.Server == types::HostedLIDServer) {
    jid.Server = std::string(types::HiddenUserServer);
  }
  return jid;
}

// Reads the element of the same tag inside child when there is one, else child itself.
const binary::Node& innerOrSelf(const binary::Node& child) {
  auto inner = child.GetOptionalChildByTag({child.Tag});
  return inner.found ? inner.node : child;
}

}  // namespace

// Fields are written straight into out, so after a failure it keeps whatever was read before the
// error was checked.
Result<types::MsgBotInfo> Receiver::parseMsgBotInfo(const binary::Node& child, types::MsgBotInfo& out) {
  const binary::Node& node = innerOrSelf(child);
  auto ag = node.AttrGetter();
  out.EditType = ag.String("edit");
  // The target id and timestamp are required for these two edit types alone; asking for them on
  // other types would make the reader report an error.
  if (out.EditType == types::EditTypeInner || out.EditType == types::EditTypeLast) {
    out.EditTargetID = ag.String("edit_target_id");
    out.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  if (auto e = ag.Error()) return fail(*e);
  return out;
}

// Every attribute here is optional, so an absent one leaves an empty value and is no error.
Result<types::MsgMetaInfo> Receiver::parseMsgMetaInfo(const binary::Node& child, types::MsgMetaInfo& out) {
  const binary::Node& node = innerOrSelf(child);
  auto ag = node.AttrGetter();
  out.TargetID = ag.OptionalString("target_id");
  out.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  out.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  // Assigned only when the attribute is present, which keeps "not sent" distinct from an explicit
  // false.
  if (auto [v, present] = ag.GetBool("deprecated_lid_session", false); present) out.DeprecatedLIDSession = v;
  out.ThreadMessageID = ag.OptionalString("thread_msg_id");
  out.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  if (auto e = ag.Error()) return fail(*e);
  return out;
}

// Works out chat, sender and alternate addresses from the server of "from", with the branches
// tried in order: group or broadcast, newsletter, own account, bot, then any other user. Attribute
// problems gather in the reader and are checked once at the end, so values must not be trusted
// before that check.
Result<types::MessageSource> Receiver::parseMessageSource(const binary::Node& node, bool requireParticipant) const {
  types::MessageSource source;
  const JID ownID = core_.store() ? core_.store()->GetJID() : JID{};
  const JID ownLID = core_.store() ? core_.store()->GetLID() : JID{};
  if (ownID.IsEmpty()) return fail(ErrNotLoggedIn);
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  source.AddressingMode = ag.OptionalString("addressing_mode");
  // The account may appear under its phone number or its LID, so either user part counts. The
  // emptiness test keeps an unset LID from matching an address with an empty user.
  auto isOwnUser = [&](const std::string& user) {
    return user == ownID.User || (!ownLID.IsEmpty() && user == ownLID.User);
  };
  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    // With requireParticipant false a group stanza may lack its sender; Sender is then empty and
    // IsFromMe stays false.
    source.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    // The alternate is the other kind of address: when the group addresses its members by LID the
    // phone number is looked up, otherwise the LID.
    source.SenderAlt = source.AddressingMode == types::AddressingModeLID ? ag.OptionalJIDOrEmpty("participant_pn")
                                                                         : ag.OptionalJIDOrEmpty("participant_lid");
    source.IsFromMe = !source.Sender.IsEmpty() && isOwnUser(source.Sender.User);
    if (from.Server == types::BroadcastServer) {
      source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto participants = node.GetOptionalChildByTag({"participants"});
      // The recipient list is read just for the account's own broadcasts.
      if (source.IsFromMe && participants.found) {
        for (const auto& child : participants.node.GetChildren()) {
          if (child.Tag != "to") continue;
          auto cag = child.AttrGetter();
          JID jid = cag.JID("jid");
          // Each entry is stored as LID first, phone number second, whichever of the two "jid"
          // holds. A jid on the hidden user server goes in the first place with peer_recipient_pn
          // second; any other goes second, after peer_recipient_lid.
          if (jid.Server == types::HiddenUserServer) {
            source.BroadcastRecipients.push_back({jid, cag.OptionalJIDOrEmpty("peer_recipient_pn")});
          } else {
            source.BroadcastRecipients.push_back({cag.OptionalJIDOrEmpty("peer_recipient_lid"), jid});
          }
        }
      }
    }
  } else if (from.Server == types::NewsletterServer) {
    source.Chat = from;
    source.Sender = from;
  } else if (!from.IsEmpty() && isOwnUser(from.User)) {
    from = normaliseHosted(from);
    source.IsFromMe = true;
    source.Sender = from;
    // For a message sent from one of the account's own devices "from" is the sender, so the chat
    // is the recipient. Without a recipient it is the chat with oneself, stripped of the device.
    if (auto recipient = ag.OptionalJID("recipient")) {
      source.Chat = *recipient;
    } else {
      source.Chat = from.ToNonAD();
    }
    // The recipient has not gone through normaliseHosted, so the hosted LID server must be tested
    // here as well.
    source.RecipientAlt = source.Chat.Server == types::HiddenUserServer || source.Chat.Server == types::HostedLIDServer
                              ? ag.OptionalJIDOrEmpty("peer_recipient_pn")
                              : ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    source.Sender = from;
    auto meta = node.GetOptionalChildByTag({"meta"});
    // The target chat is read from the meta child if there is one, else from the message node
    // itself. With no target the chat is the bot's own address.
    auto mag = meta.found ? meta.node.AttrGetter() : node.AttrGetter();
    JID target = mag.OptionalJIDOrEmpty("target_chat_jid");
    source.Chat = target.IsEmpty() ? from : target.ToNonAD();
    // Only the meta reader decides the outcome here.
    if (auto e = mag.Error()) return fail(*e);
    return source;
  } else {
    from = normaliseHosted(from);
    source.Chat = from.ToNonAD();
    source.Sender = from;
    source.SenderAlt = from.Server == types::HiddenUserServer ? ag.OptionalJIDOrEmpty("sender_pn")
                                                              : ag.OptionalJIDOrEmpty("sender_lid");
  }
  // An alternate address without a device takes that of the sender, so both name the same device:
  // Sender device 5 with SenderAlt device 0 gives SenderAlt device 5. The bot branch has returned
  // before this point.
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) source.SenderAlt.Device = source.Sender.Device;
  if (auto e = ag.Error()) return fail(*e);
  return source;
}

// A bad source, or a missing id or timestamp, fails the whole message. Trouble in the bot, meta or
// verified_name children is logged and the message goes on without those details, or with part of
// them.
Result<types::MessageInfo> Receiver::parseMessageInfo(const binary::Node& node) const {
  types::MessageInfo info;
  auto source = parseMessageSource(node, true);
  if (!source) return fail(source.error());
  // MessageInfo derives from MessageSource, so this fills the base part in one step and leaves the
  // other fields alone.
  static_cast<types::MessageSource&>(info) = std::move(*source);
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  if (auto e = ag.Error()) return fail(*e);
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      if (auto r = parseMsgBotInfo(child, info.MsgBotInfo); !r)
        core_.log()->Warnf("Failed to parse <bot> node in {}: {}", info.ID, r.error().message());
    } else if (child.Tag == "meta") {
      if (auto r = parseMsgMetaInfo(child, info.MsgMetaInfo); !r)
        core_.log()->Warnf("Failed to parse <meta> node in {}: {}", info.ID, r.error().message());
    } else if (child.Tag == "trace" || child.Tag == "franking") {
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "verified_name") {
      auto vn = parseVerifiedNameContent(child);
      if (!vn) {
        core_.log()->Warnf("Failed to parse verified_name node in {}: {}", info.ID, vn.error().message());
      } else {
        info.VerifiedName = std::move(*vn);
      }
    } else if (auto mt = child.AttrGetter().OptionalString("mediatype"); !mt.empty()) {
      info.MediaType = std::move(mt);
    }
  }
  return info;
}

Receiver::Receiver(ClientCore& core, Connection& conn, Sender& sender, AccountCaches& caches, AccountQueries& queries,
                   PreKeys& prekeys, HistoryWorker& history, AppStateSync& appState)
    : core_(core),
      conn_(&conn),
      sender_(&sender),
      caches_(&caches),
      queries_(&queries),
      prekeys_(&prekeys),
      history_(&history),
      appState_(&appState) {
  // The same handler serves both tags. The lambdas hold a bare this pointer, so the Receiver must
  // outlive the handlers set on the connection.
  auto message = [this](const Context& ctx, const NodePtr& node) { handleEncryptedMessage(ctx, node); };
  conn.setNodeHandler("message", message);
  conn.setNodeHandler("appdata", message);
  conn.setNodeHandler("receipt", [this](const Context& ctx, const NodePtr& node) { handleReceipt(ctx, node); });
}

void Receiver::handleEncryptedMessage(const Context& ctx, const NodePtr& node) {
  auto info = parseMessageInfo(*node);
  if (!info) {
    core_.log()->Warnf("Failed to parse message: {}", info.error().message());
    // A node that cannot be parsed is still acknowledged, with code 487, and goes no further.
    core_.sendAck(ctx, *node, 487);
    return;
  }
  // Must come before decryptMessages, which takes info by move.
  noteSenderDetails(ctx, *info);
  if (info->Sender.Server == types::NewsletterServer) {
    // The acknowledgement is obtained first but invoked after handling, so that it can carry the
    // outcome.
    auto ack = core_.maybeDeferredAck(ctx, node);
    bool failed = handlePlaintextMessage(ctx, *info, *node);
    ack(failed);
    return;
  }
  decryptMessages(ctx, std::move(*info), node);
}

void Receiver::noteSenderDetails(const Context& ctx, const types::MessageInfo& info) {
  // At most one of the two alternates is set by parseMessageSource: RecipientAlt belongs to the
  // account's own direct messages, SenderAlt to the other cases.
  if (!info.SenderAlt.IsEmpty()) {
    core_.storeLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsEmpty()) {
    core_.storeLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  }
  if (info.VerifiedName && info.VerifiedName->Details && !info.VerifiedName->Details->verifiedname().empty()) {
    // The task works on its own copy of info, because the caller moves the original on soon after,
    // and it holds the keepAlive handle while it runs.
    util::spawn([this, self = core_.keepAlive(), ctx, i = info] {
      queries_->updateBusinessName(ctx, i.Sender, i.SenderAlt, i, i.VerifiedName->Details->verifiedname());
    });
  }
  if (!info.PushName.empty() && info.PushName != "-" &&
      !(core_.options().MessengerConfig && info.PushName == "username")) {
    // The usual case, a name the store already holds, needs no task of its own.
    auto contacts = core_.store()->Contacts();
    // This return leaves the whole function, so any step added below the push name block would be
    // skipped for known names.
    if (contacts && contacts->HoldsPushName(info.Sender.ToNonAD(), info.PushName)) return;
    util::spawn([this, self = core_.keepAlive(), ctx, i = info] {
      queries_->updatePushName(ctx, i.Sender, i.SenderAlt, i, i.PushName);
    });
  }
}

// Returns the outcome of dispatching the event, which the caller passes to the acknowledgement. A
// node without a usable plaintext returns false, so it is acknowledged as not failed.
bool Receiver::handlePlaintextMessage(const Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
  auto plain = node.GetOptionalChildByTag({"plaintext"});
  if (!plain.found) return false;
  const auto* bytes = std::get_if<binary::Bytes>(&plain.node.Content);
  if (bytes == nullptr) {
    core_.log()->Warnf("Plaintext message from {} doesn't have byte content", info.SourceString());
    return false;
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!msg->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    core_.log()->Warnf("Error unmarshaling plaintext message from {}: {}", info.SourceString(), "invalid protobuf");
    return false;
  }
  // Comes before the dispatch, so event handlers run after the secret has been handed over for
  // storing.
  storeMessageSecret(ctx, info, *msg);
  types::events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  // NewsletterMeta stays unset when the post has no meta child.
  if (auto meta = node.GetOptionalChildByTag({"meta"}); meta.found) {
    auto ag = meta.node.AttrGetter();
    evt.NewsletterMeta =
        types::events::NewsletterMessageMeta{ag.UnixMilli("msg_edit_t"), ag.UnixTime("original_msg_t")};
  }
  // RawMessage has to be set by now, since this step works from it.
  evt.UnwrapRaw();
  return core_.dispatchEvent(evt);
}

}  // namespace parlo
