#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "parlo/binary/node.h"
#include "parlo/types/message.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace WAWebProtobufsE2E {
class Message;
class ContextInfo;
}  // namespace WAWebProtobufsE2E

namespace meridian::sendmessage {

// The message a send replies to; an empty MessageID quotes nothing.
struct QuotedStruct {
  std::string MessageID;
  std::string Participant;
};

// What a send (and a reaction) answers: the sent message's metadata, the message exactly as
// sent, and the reply reference of the request (none for a reaction).
struct MessageSendStruct {
  parlo::types::MessageInfo Info;
  std::shared_ptr<WAWebProtobufsE2E::Message> Message;
  std::shared_ptr<WAWebProtobufsE2E::ContextInfo> MessageContextInfo;
};

// {"Info": ..., "Message": ..., "MessageContextInfo": ...}: the record under its field names,
// the protobuf parts in the gateway's protobuf JSON form (null when absent).
boost::json::object toJson(const MessageSendStruct& s);

// What a kind's service hands to the send pipeline besides the message itself.
struct SendDataStruct {
  std::string Id;
  std::string Number;
  int32_t Delay = 0;
  bool MentionAll = false;
  std::vector<std::string> MentionedJID;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  std::string MediaHandle;
  std::optional<std::vector<parlo::binary::Node>> AdditionalNodes;
  std::optional<uint32_t> ForwardingScore;
  // Ends when the caller's connection closes: a typing delay still running then ends, and
  // the message is not sent.
  parlo::util::Context Caller;
};

// Body of /send/text.
struct TextStruct {
  std::string Number;
  std::string Text;
  std::string Id;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  std::optional<uint32_t> ForwardingScore;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

// Body of /send/link. Url is read and never used: the link always comes from Text.
struct LinkStruct {
  std::string Number;
  std::string Text;
  std::string Title;
  std::string Url;
  std::string Description;
  std::string ImgUrl;
  std::string Id;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

// Readers of the request bodies: a missing key or null leaves the field empty, a value of the
// wrong kind (or out of its integer range) fails with the decoder's text, and a text holding
// a NUL byte is refused.
parlo::util::Result<TextStruct> textFromJson(const boost::json::object& o);
parlo::util::Result<LinkStruct> linkFromJson(const boost::json::object& o);

// Field readers the request records of every /send and /message route share.
namespace read {
parlo::util::Result<void> String(const boost::json::object& o, std::string_view key, std::string& out);
parlo::util::Result<void> Bool(const boost::json::object& o, std::string_view key, bool& out);
parlo::util::Result<void> OptionalBool(const boost::json::object& o, std::string_view key, std::optional<bool>& out);
parlo::util::Result<void> Int32(const boost::json::object& o, std::string_view key, int32_t& out);
parlo::util::Result<void> Int64(const boost::json::object& o, std::string_view key, int64_t& out);
parlo::util::Result<void> OptionalUint32(const boost::json::object& o, std::string_view key,
                                         std::optional<uint32_t>& out);
parlo::util::Result<void> Strings(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);
parlo::util::Result<void> Quoted(const boost::json::object& o, std::string_view key, QuotedStruct& out);
}  // namespace read

}  // namespace meridian::sendmessage
