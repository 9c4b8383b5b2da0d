#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/types/events/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace parlo {

Result<types::events::Message> Client::ParseWebMessage(const types::JID& chatJID,
                                                       const std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo>& msg) {
  types::JID chat = chatJID;
  const auto& key = msg->key();
  if (chat.IsEmpty()) {
    auto parsed = types::ParseJID(key.remotejid());
    if (!parsed) return util::fail(Error::wrap("no chat JID provided and failed to parse remote JID", parsed.error()));
    chat = *parsed;
  }
  types::events::Message evt;
  auto& info = evt.Info;
  info.Chat = chat;
  info.IsFromMe = key.fromme();
  info.IsGroup = chat.Server == types::GroupServer;
  info.ID = key.id();
  info.PushName = msg->pushname();
  info.Timestamp = types::Time::Unix(static_cast<int64_t>(msg->messagetimestamp()));
  auto parseSender = [&](const std::string& text) -> Result<void> {
    auto j = types::ParseJID(text);
    if (!j)
      return util::fail(Error(fmt::format("failed to parse sender of message {}: {}", info.ID, j.error().message())));
    info.Sender = *j;
    return util::ok();
  };
  Result<void> senderOK;
  if (info.IsFromMe && !msg->originalselfauthoruserjidstring().empty()) {
    senderOK = parseSender(msg->originalselfauthoruserjidstring());
  } else if (info.IsFromMe) {
    auto own = Store->ID();
    if (!own) return util::fail(Error(ErrNotLoggedIn));
    info.Sender = own->ToNonAD();
  } else if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer ||
             chat.Server == types::NewsletterServer) {
    info.Sender = chat;
  } else if (!msg->participant().empty()) {
    senderOK = parseSender(msg->participant());
  } else if (!key.participant().empty()) {
    senderOK = parseSender(key.participant());
  } else {
    return util::fail(Error(fmt::format("couldn't find sender of message {}", info.ID)));
  }
  if (!senderOK) return util::fail(senderOK.error());
  if (msg->has_commentmetadata() && msg->commentmetadata().has_commentparentkey()) {
    const auto& parent = msg->commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    if (auto j = types::ParseJID(parent.participant())) info.MsgMetaInfo.ThreadMessageSenderJID = *j;
  }
  // A stored message without content stays without one, as a live message would.
  if (msg->has_message()) evt.RawMessage = std::make_shared<WAWebProtobufsE2E::Message>(msg->message());
  evt.SourceWebMsg = msg;
  evt.UnwrapRaw();
  if (evt.Message && evt.Message->has_protocolmessage() &&
      evt.Message->protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT) {
    const auto& pm = evt.Message->protocolmessage();
    info.ID = pm.key().id();
    evt.Message = std::make_shared<WAWebProtobufsE2E::Message>(pm.editedmessage());
  }
  return evt;
}

}  // namespace parlo
