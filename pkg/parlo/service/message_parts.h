#pragma once

// The helpers the message case takes a received message apart with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "parlo/types/time.h"

namespace WAWebProtobufsE2E {
class Message;
class ContextInfo;
}  // namespace WAWebProtobufsE2E
namespace parlo::types::events {
struct Message;
}

namespace meridian::parlo_service {

struct EventCase;

// The address text without its device part: "u:12@s" gives "u@s"; any other text is kept.
std::string cleanSenderID(std::string_view jid);

// The context info of the first present of extended text, image, audio, document and
// video content; none when there is none or that content has none.
const WAWebProtobufsE2E::ContextInfo* getContextInfoFromMessage(const WAWebProtobufsE2E::Message* msg);

// The ad-reply information of the message's context info in the canonical protobuf JSON
// mapping; empty when there is none.
std::string extractReferralFromMessage(const WAWebProtobufsE2E::Message& msg);

// The file extension media of this MIME type are stored under (".bin" when it names none).
std::string getExtensionFromMimeType(std::string_view mimeType);

// "2026-05-06 14:03:09" in the process's local zone: how message rows carry times.
std::string rowTimestamp(const parlo::types::Time& t);

// The received message without its content (Message and RawMessage empty): the record a
// message event's envelope starts from, the content being written from its record.
parlo::types::events::Message withoutContent(const parlo::types::events::Message& e);

// The text before the first "@" of an address text (all of it when there is none).
std::string userPart(std::string_view jid);

// The choice of a reply to an interactive message ("buttonId", "buttonText", "type" and the
// kind's own members); none when the message is no such reply.
std::optional<boost::json::object> buttonClickData(const WAWebProtobufsE2E::Message& msg);

// The steps of the message case that live in their own files. Each works on the case's
// re-encoded "data".
void handleReceivedMedia(EventCase& c, const WAWebProtobufsE2E::Message& msg, const std::string& id);
void handlePollVote(EventCase& c, const parlo::types::events::Message& e);
// Keeps the option hashes of a poll the message creates, for its votes to be checked against.
void keepPollOptions(EventCase& c, const parlo::types::events::Message& e);
void publishButtonClick(EventCase& c, const parlo::types::events::Message& e);

}  // namespace meridian::parlo_service
