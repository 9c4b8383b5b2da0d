#pragma once

// The version-3 message format of consumer-application and interop chats: a transport record
// around an application record around a versioned sub-protocol message. Decoding what arrives,
// and the node attributes a message to send implies.
#include <cstdint>
#include <string>

#include "parlo/proto/armadillo.h"
#include "parlo/types/events/message.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace WAConsumerApplication {
class ConsumerApplication;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace WAMsgTransport {
class MessageTransport_Payload;
}

namespace parlo {

// The "v" of an "enc" node that carries a version-3 transport.
inline constexpr int FBMessageVersion = 3;
// The versions of the transport's application payload: a message application, or an interop
// transport payload.
inline constexpr int32_t FBMessageApplicationVersion = 2;
inline constexpr int32_t IGMessageApplicationVersion = 3;
// The versions expected of the sub-protocols inside a message application.
inline constexpr int32_t FBConsumerMessageVersion = 1;
inline constexpr int32_t FBArmadilloMessageVersion = 1;

// The decoded layers of one version-3 payload; Info and RetryCount are left for the caller.
util::Result<types::events::FBMessage> decodeArmadillo(util::ByteView data);
// Fill Message and FBApplication (version 2) or IGTransport (version 3) of a record whose
// Transport is set and has a payload.
util::Result<void> decodeFBArmadillo(types::events::FBMessage& record);
util::Result<void> decodeIGArmadillo(types::events::FBMessage& record);

// The attributes a version-3 message gives its node; empty means absent.
struct messageAttrs {
  std::string Type;
  std::string MediaType;
  std::string Edit;
  std::string DecryptFail;
  std::string PollType;
};
messageAttrs getAttrsFromFBMessage(const armadillo::RealMessageApplicationSub& msg);
messageAttrs getAttrsFromFBConsumerMessage(const WAConsumerApplication::ConsumerApplication& msg);
// The attributes of a kept application record: those of its consumer message, "text" for
// any other. A consumer message that does not decode is an error.
util::Result<messageAttrs> getAttrsFromFBApplication(const WAMsgApplication::MessageApplication& app);

// The transport payload that carries a serialised application record.
WAMsgTransport::MessageTransport_Payload fbApplicationPayload(const util::Bytes& appBytes);
// HMAC-SHA256 of the serialised application record under its franking key.
util::Bytes frankingTag(util::ByteView frankingKey, util::ByteView applicationBytes);

}  // namespace parlo
