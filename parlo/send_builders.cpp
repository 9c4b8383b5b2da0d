// Messages that refer to another message (revokes, reactions, edits, requests to the phone)
// and the disappearing-message timer of a chat.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {

namespace E2E = WAWebProtobufsE2E;
using types::JID;

namespace {

// Reads the wall time from the given clock, so the stamps on reactions and edits follow the
// client's own clock rather than a direct system call.
std::int64_t nowMillis(const util::Clock& clock) { return types::Time::FromSystem(clock.wallNow()).UnixMilli(); }

}  // namespace

// An empty sender server means the message is our own, so fromme stays true and no participant is
// set. Otherwise only the user part is compared, so a message from another of our devices, under
// the phone number or the LID, still counts as ours. For a group message from user 111 while we
// are 222, fromme becomes false and the participant is 111 without its device.
std::shared_ptr<WACommon::MessageKey> Client::BuildMessageKey(const JID& chat, const JID& sender,
                                                              const std::string& id) const {
  auto key = std::make_shared<WACommon::MessageKey>();
  key->set_remotejid(chat.String());
  key->set_id(id);
  key->set_fromme(true);
  if (!sender.Server.empty()) {
    const std::string ownUser = Store && Store->ID() ? Store->ID()->User : std::string();
    const std::string ownLIDUser = Store ? Store->GetLID().User : std::string();
    if (sender.User != ownUser && sender.User != ownLIDUser) {
      key->set_fromme(false);
      // In a one-to-one chat the remote JID already tells who the other side is. On other servers,
      // groups included, the key needs the participant to name the author.
      if (chat.Server != types::DefaultUserServer && chat.Server != types::HiddenUserServer &&
          chat.Server != types::MessengerServer) {
        key->set_participant(sender.ToNonAD().String());
      }
    }
  }
  return key;
}

// The sender selects whose message is revoked: an empty JID means our own, another user's JID
// yields a key with fromme false. Nothing is sent here.
std::shared_ptr<E2E::Message> Client::BuildRevoke(const JID& chat, const JID& sender, const std::string& id) const {
  auto msg = std::make_shared<E2E::Message>();
  auto* pm = msg->mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_REVOKE);
  *pm->mutable_key() = *BuildMessageKey(chat, sender, id);
  return msg;
}

// The reaction text is copied unchecked, and the timestamp is that of the reaction, not of the
// message it refers to.
std::shared_ptr<E2E::Message> Client::BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                                    const std::string& reaction) const {
  auto msg = std::make_shared<E2E::Message>();
  auto* r = msg->mutable_reactionmessage();
  *r->mutable_key() = *BuildMessageKey(chat, sender, id);
  r->set_text(reaction);
  r->set_sendertimestampms(nowMillis(clock()));
  return msg;
}

std::shared_ptr<E2E::Message> Client::BuildUnavailableMessageRequest(const JID& chat, const JID& sender,
                                                                     const std::string& id) const {
  auto msg = std::make_shared<E2E::Message>();
  auto* pm = msg->mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(E2E::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = *BuildMessageKey(chat, sender, id);
  return msg;
}

// The chat, ID, direction and timestamp must all describe the same message, because together they
// mark the point the request starts from. The count is passed on without a range check.
std::shared_ptr<E2E::Message> Client::BuildHistorySyncRequest(const types::MessageInfo& lastKnown, int count) const {
  auto msg = std::make_shared<E2E::Message>();
  auto* pm = msg->mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(E2E::HISTORY_SYNC_ON_DEMAND);
  auto* h = req->mutable_historysyncondemandrequest();
  h->set_chatjid(lastKnown.Chat.String());
  h->set_oldestmsgid(lastKnown.ID);
  h->set_oldestmsgfromme(lastKnown.IsFromMe);
  h->set_ondemandmsgcount(count);
  // The service reads this field in seconds despite its name.
  h->set_oldestmsgtimestampms(lastKnown.Timestamp.Unix());
  return msg;
}

// The key is filled in directly with fromme true, so this can only address our own messages. The
// two editedmessage fields differ: the outer one wraps the protocol message, the inner one holds
// the new content.
std::shared_ptr<E2E::Message> Client::BuildEdit(const JID& chat, const std::string& id,
                                                const E2E::Message& newContent) const {
  auto msg = std::make_shared<E2E::Message>();
  auto* pm = msg->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  auto* key = pm->mutable_key();
  key->set_fromme(true);
  key->set_id(id);
  key->set_remotejid(chat.String());
  pm->set_type(E2E::ProtocolMessage_Type_MESSAGE_EDIT);
  *pm->mutable_editedmessage() = newContent;
  pm->set_timestampms(nowMillis(clock()));
  return msg;
}

Client::SendOutcome Client::RevokeMessage(const Context& ctx, const JID& chat, const std::string& id) {
  auto msg = BuildRevoke(chat, JID{}, id);
  return SendMessage(ctx, chat, *msg);
}

Result<void> Client::SetDisappearingTimer(const Context& ctx, const JID& chat, util::Duration timer,
                                          types::Time settingTS) {
  // The cast drops fractions, so 1.9 seconds becomes 1 and 500 ms becomes 0, which switches the
  // timer off in a group.
  const auto seconds =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::duration<double>>(timer).count());
  if (chat.Server == types::GroupServer) {
    // A group has a separate node for switching off; a 24-hour timer instead takes the branch
    // below with expiration "86400".
    if (seconds == 0) {
      auto r = queries_->sendGroupIQ(ctx, InfoQueryType::Set, chat, binary::Node{"not_ephemeral", {}, {}});
      if (!r) return util::fail(r.error());
      return util::ok();
    }
    auto r = queries_->sendGroupIQ(ctx, InfoQueryType::Set, chat,
                                   binary::Node{"ephemeral", {{"expiration", std::to_string(seconds)}}, {}});
    if (!r) {
      // Only a bad-request reply is tagged as an invalid timer, with the original error kept
      // beside it; other errors pass through unchanged.
      if (r.error().is(ErrIQBadRequest)) return util::fail(Error::pair(Error(ErrInvalidDisappearingTimer), r.error()));
      return util::fail(r.error());
    }
    return util::ok();
  }
  if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer) {
    // The setting time matters only in one-to-one chats; the group branch ignores it. Here a zero
    // duration goes out as expiration 0 in the same message type.
    if (settingTS.IsZero()) settingTS = types::Time::FromSystem(clock().wallNow());
    E2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(E2E::ProtocolMessage_Type_EPHEMERAL_SETTING);
    pm->set_ephemeralexpiration(static_cast<std::uint32_t>(seconds));
    pm->set_ephemeralsettingtimestamp(settingTS.Unix());
    auto [resp, err] = SendMessage(ctx, chat, msg);
    if (err) return util::fail(*err);
    return util::ok();
  }
  return util::fail(Error(fmt::format("can't set disappearing time in a {} chat", chat.Server)));
}

}  // namespace parlo
