/*
 * Turns connect-failure and ban codes into readable text, peels nested wrappers off a message, and
 * gives null-tolerant access to optional payloads. The text helpers feed the String overloads,
 * which in turn feed the disconnect descriptions. UnwrapRaw starts from RawMessage and has to run
 * before Message and the wrapper flags mean anything; it leaves Message pointing into the tree
 * that RawMessage owns. The payload getters hand out pointers or references, not copies, so
 * callers must keep the event alive while they use them.
 */
#include "parlo/types/events/events.h"

#include <string_view>
#include <utility>

#include "parlo/proto/waArmadilloApplication/sub.h"
#include "parlo/proto/waConsumerApplication/sub.h"
#include "parlo/util/strconv.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace parlo::types::events {

namespace {

std::string_view connectFailureText(ConnectFailureReason reason) {
  switch (reason) {
    case ConnectFailureLoggedOut:
      return "logged out from another device";
    case ConnectFailureTempBanned:
      return "account temporarily banned";
    case ConnectFailureMainDeviceGone:
      return "primary device was logged out";
    case ConnectFailureClientOutdated:
      return "client is out of date";
    case ConnectFailureUnknownLogout:
      return "logged out for unknown reason";
    case ConnectFailureBadUserAgent:
      return "client user agent was rejected";
    case ConnectFailureCATExpired:
      return "messenger crypto auth token has expired";
    case ConnectFailureCATInvalid:
      return "messenger crypto auth token is invalid";
    default:
      return "";
  }
}

std::string_view tempBanText(TempBanReason reason) {
  switch (reason) {
    case TempBanSentToTooManyPeople:
      return "you sent too many messages to people who don't have you in their address books";
    case TempBanBlockedByUsers:
      return "too many people blocked you";
    case TempBanCreatedTooManyGroups:
      return "you created too many groups with people who don't have you in their address books";
    case TempBanSentTooManySameMessage:
      return "you sent the same message to too many people";
    case TempBanBroadcastList:
      return "you sent too many messages to a broadcast list";
    default:
      return "";
  }
}

using E2E = WAWebProtobufsE2E::Message;

// The message inside a wrapper, sharing ownership of the whole tree.
std::shared_ptr<E2E> inner(const std::shared_ptr<E2E>& owner, E2E* message) { return {owner, message}; }

}  // namespace

// The number stays in front so that codes without a text of their own can still be told apart: 415
// gives "415: unknown error" and 999 gives "999: unknown error".
std::string String(ConnectFailureReason reason) {
  std::string_view text = connectFailureText(reason);
  if (text.empty()) text = "unknown error";
  return std::to_string(static_cast<std::int64_t>(reason)) + ": " + std::string(text);
}

// True for 401, 403 and 406. A ban (402) or an outdated client (405) gives false, so false does
// not mean that the failure is temporary.
bool IsLoggedOut(ConnectFailureReason reason) {
  return reason == ConnectFailureLoggedOut || reason == ConnectFailureMainDeviceGone ||
         reason == ConnectFailureUnknownLogout;
}

std::string NumberString(ConnectFailureReason reason) { return std::to_string(static_cast<std::int64_t>(reason)); }

std::string String(TempBanReason reason) {
  std::string_view text = tempBanText(reason);
  if (text.empty()) text = "you may have violated the terms of service (unknown error)";
  return std::to_string(static_cast<std::int64_t>(reason)) + ": " + std::string(text);
}

std::string TemporaryBan::String() const {
  // The qualifier is needed because the member String() hides the free overloads inside this
  // class.
  std::string out = "You've been temporarily banned: " + events::String(Code);
  // With a zero Expire the sentence about the end is left out instead of reading "0s".
  if (Expire.count() != 0) out += ". The ban expires in " + util::FormatDuration(Expire);
  return out;
}

std::string LoggedOut::PermanentDisconnectDescription() const { return String(Reason); }
std::string StreamReplaced::PermanentDisconnectDescription() const { return "stream replaced"; }
std::string ClientOutdated::PermanentDisconnectDescription() const { return "client outdated"; }
std::string CATRefreshError::PermanentDisconnectDescription() const { return "CAT refresh failed"; }
std::string TemporaryBan::PermanentDisconnectDescription() const { return "temporarily banned: " + String(); }
std::string ConnectFailure::PermanentDisconnectDescription() const { return "connect failure: " + String(Reason); }

// Each call starts again from RawMessage, so repeating it gives the same Message. Flags are only
// ever set, not cleared, so use a new event for a different RawMessage. With a null RawMessage,
// Message becomes null and the flags stay as they were.
Message& Message::UnwrapRaw() {
  Message = RawMessage;
  if (!Message) return *this;
  // This layer comes off before the table below runs, because the other wrappers can sit inside
  // it. Without an inner message, DeviceSentMeta is not filled in either.
  if (Message->has_devicesentmessage() && Message->devicesentmessage().has_message()) {
    auto* sent = Message->mutable_devicesentmessage();
    Info.DeviceSentMeta = DeviceSentMeta{sent->destinationjid(), sent->phash()};
    Message = inner(RawMessage, sent->mutable_message());
  }
  // Each wrapper kind at most once, in this order only.
  using Wrapper = bool (E2E::*)() const;
  using Open = WAWebProtobufsE2E::FutureProofMessage* (E2E::*)();
  // An initializer_list only refers to its elements, so a Step must not outlive the steps array it
  // was written in.
  struct Step {
    Wrapper has;
    Open open;
    std::initializer_list<bool events::Message::*> flags;
  };
  // Row order decides how deep the peeling goes: ephemeral around view-once is opened fully, but
  // view-once around ephemeral stops at the ephemeral wrapper, whose row has already passed.
  const Step steps[] = {
      {&E2E::has_botinvokemessage, &E2E::mutable_botinvokemessage, {&events::Message::IsBotInvoke}},
      {&E2E::has_ephemeralmessage, &E2E::mutable_ephemeralmessage, {&events::Message::IsEphemeral}},
      {&E2E::has_viewoncemessage, &E2E::mutable_viewoncemessage, {&events::Message::IsViewOnce}},
      {&E2E::has_viewoncemessagev2,
       &E2E::mutable_viewoncemessagev2,
       {&events::Message::IsViewOnce, &events::Message::IsViewOnceV2}},
      {&E2E::has_viewoncemessagev2extension,
       &E2E::mutable_viewoncemessagev2extension,
       {&events::Message::IsViewOnce, &events::Message::IsViewOnceV2, &events::Message::IsViewOnceV2Extension}},
      {&E2E::has_lottiestickermessage, &E2E::mutable_lottiestickermessage, {&events::Message::IsLottieSticker}},
      {&E2E::has_documentwithcaptionmessage,
       &E2E::mutable_documentwithcaptionmessage,
       {&events::Message::IsDocumentWithCaption}},
      {&E2E::has_editedmessage, &E2E::mutable_editedmessage, {&events::Message::IsEdit}},
  };
  for (const Step& step : steps) {
    const E2E& current = *Message;
    if (!(current.*step.has)()) continue;
    // A mutable accessor creates a missing field, so it is called only after the has check;
    // otherwise looking for a wrapper would add an empty one to the raw tree.
    auto* wrapper = (const_cast<E2E&>(current).*step.open)();
    if (!wrapper->has_message()) continue;
    Message = inner(RawMessage, wrapper->mutable_message());
    for (auto flag : step.flags) this->*flag = true;
  }
  // Context info already on the inner message wins. The copy is written into the tree shared with
  // RawMessage, so it also appears when RawMessage is serialised.
  if (Message != RawMessage && !Message->has_messagecontextinfo() && RawMessage->has_messagecontextinfo()) {
    // A protobuf tree owns its parts, so the peeled message gets its own copy.
    *Message->mutable_messagecontextinfo() = RawMessage->messagecontextinfo();
  }
  return *this;
}

const WAConsumerApplication::ConsumerApplication* FBMessage::GetConsumerApplication() const {
  if (!Message) return nullptr;
  // Null comes back in three cases: no Message, another alternative in the variant, or a different
  // application type inside the right alternative.
  const auto* real = std::get_if<armadillo::RealMessageApplicationSub>(&*Message);
  return real ? real->as<WAConsumerApplication::ConsumerApplication>() : nullptr;
}

const WAArmadilloApplication::Armadillo* FBMessage::GetArmadillo() const {
  if (!Message) return nullptr;
  const auto* real = std::get_if<armadillo::RealMessageApplicationSub>(&*Message);
  return real ? real->as<WAArmadilloApplication::Armadillo>() : nullptr;
}

// Returning a reference works without a value too, because the protobuf default instance lives as
// long as the program.
const sa::SyncActionValue& AppState::Value() const {
  return SyncActionValue ? *SyncActionValue : sa::SyncActionValue::default_instance();
}

}  // namespace parlo::types::events
