#pragma once

// Message, receipt, media-retry and history-sync events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/proto/armadillo.h"
#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/types/time.h"

namespace WAWebProtobufsE2E {
class Message;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
}
namespace WAMsgTransport {
class MessageTransport;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace InstamadilloTransportPayload {
class TransportPayload;
}
namespace WAConsumerApplication {
class ConsumerApplication;
}
namespace WAArmadilloApplication {
class Armadillo;
}

namespace parlo::types::events {

// For a channel message with a "meta" child.
struct NewsletterMessageMeta {
  Time EditTS;
  Time OriginalTS;
  bool operator==(const NewsletterMessageMeta&) const = default;
};
BOOST_DESCRIBE_STRUCT(NewsletterMessageMeta, (), (EditTS, OriginalTS))

// A received and decrypted message. RawMessage is the content as decrypted; Message is the
// same with its wrappers peeled off by UnwrapRaw, which points into RawMessage's tree.
struct Message {
  MessageInfo Info;
  std::shared_ptr<WAWebProtobufsE2E::Message> Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;
  std::string UnavailableRequestID;
  std::int64_t RetryCount = 0;
  std::optional<NewsletterMessageMeta> NewsletterMeta;
  std::shared_ptr<WAWebProtobufsE2E::Message> RawMessage;

  // Sets Message from RawMessage: the device-sent wrapper (recorded in Info.DeviceSentMeta),
  // then each wrapper kind at most once in a fixed order, setting its flag. Calling it again
  // gives the same result; flags are never cleared. When the peeled message has no context
  // info of its own it gets RawMessage's, written into the peeled message in place.
  events::Message& UnwrapRaw();
};
BOOST_DESCRIBE_STRUCT(Message, (),
                      (Info, Message, IsEphemeral, IsViewOnce, IsViewOnceV2, IsViewOnceV2Extension,
                       IsDocumentWithCaption, IsLottieSticker, IsBotInvoke, IsEdit, SourceWebMsg, UnavailableRequestID,
                       RetryCount, NewsletterMeta, RawMessage))

// A message in the version-3 envelopes of Messenger-style and interoperating chats.
struct FBMessage {
  MessageInfo Info;
  std::optional<armadillo::MessageApplicationSub> Message;
  std::int64_t RetryCount = 0;
  std::shared_ptr<WAMsgTransport::MessageTransport> Transport;
  std::shared_ptr<WAMsgApplication::MessageApplication> FBApplication;
  std::shared_ptr<InstamadilloTransportPayload::TransportPayload> IGTransport;

  // The sub-message when it is of that kind, else null.
  const WAConsumerApplication::ConsumerApplication* GetConsumerApplication() const;
  const WAArmadilloApplication::Armadillo* GetArmadillo() const;
};
BOOST_DESCRIBE_STRUCT(FBMessage, (), (Info, Message, RetryCount, Transport, FBApplication, IGTransport))

using UnavailableType = std::string;
using DecryptFailMode = std::string;
// The mode the library sends for failures that are not to be shown.
inline constexpr std::string_view DecryptFailHide = "hide";

struct UndecryptableMessage {
  MessageInfo Info;
  bool IsUnavailable = false;
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};
BOOST_DESCRIBE_STRUCT(UndecryptableMessage, (), (Info, IsUnavailable, UnavailableType, DecryptFailMode))

// A receipt for one or more messages; IsIncomingBroadcast and SourceString come with the
// source.
struct Receipt : MessageSource {
  std::vector<std::string> MessageIDs;
  Time Timestamp;
  ReceiptType Type;
  JID MessageSender;
};
BOOST_DESCRIBE_STRUCT(Receipt, (MessageSource), (MessageIDs, Timestamp, Type, MessageSender))

struct MediaRetryError {
  std::int64_t Code = 0;
  bool operator==(const MediaRetryError&) const = default;
};
BOOST_DESCRIBE_STRUCT(MediaRetryError, (), (Code))

// The phone's encrypted answer to a media re-upload request.
struct MediaRetry {
  std::vector<std::uint8_t> Ciphertext;
  std::vector<std::uint8_t> IV;
  std::optional<MediaRetryError> Error;
  Time Timestamp;
  std::string MessageID;
  JID ChatID;
  JID SenderID;
  bool FromMe = false;
};
BOOST_DESCRIBE_STRUCT(MediaRetry, (), (Ciphertext, IV, Error, Timestamp, MessageID, ChatID, SenderID, FromMe))

struct HistorySync {
  std::shared_ptr<WAWebProtobufsHistorySync::HistorySync> Data;
};
BOOST_DESCRIBE_STRUCT(HistorySync, (), (Data))

}  // namespace parlo::types::events
