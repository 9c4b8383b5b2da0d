/*
 * Turns HTTP requests about messages into calls on the message service and its results into JSON
 * answers. A route method finds the calling instance, binds the body, reads the fields into a
 * request struct, tests the ones it requires and calls the service; a step that fails ends the
 * method before the next, so the service sees only requests that passed them all. The handler
 * keeps nothing between requests except its reference to the service. Marking as read and as
 * played share one private method.
 */
#include "pkg/message/handler.h"

#include <google/protobuf/util/json_util.h>

#include <boost/json.hpp>

#include "pkg/sendMessage/handler_frame.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::message {

namespace json = boost::json;
namespace frame = sendmessage::frame;
namespace read = sendmessage::read;
using server::Context;

// The row's InstanceID is left out of the answer.
json::object toJson(const Message& row) {
  json::object o{{"id", row.Id},
                 {"message_id", row.MessageID},
                 {"timestamp", row.Timestamp},
                 {"status", row.Status},
                 {"source", row.Source}};
  // The column holds JSON as text, so it is parsed to nest in the answer: {"title":"ad"} becomes
  // an object under "referral", not a quoted string.
  if (!row.Referral.empty()) {
    boost::system::error_code ec;
    json::value referral = json::parse(row.Referral, ec);
    // A failed parse yields null, so the raw text is answered as a string instead and the referral
    // is not lost.
    o["referral"] = ec ? json::value(row.Referral) : std::move(referral);
  }
  return o;
}

namespace {

// Reads every field; the first failure answers 400 with its text.
bool readAll(Context& c, std::initializer_list<parlo::util::Result<void>> reads) {
  // The reads have run, in the order listed, before this loop starts. If both "number" and
  // "reaction" fail in React, the error of "number" is the one answered.
  for (const auto& r : reads) {
    if (!frame::read(c, r)) return false;
  }
  return true;
}

json::object timestamp(const std::string& t) { return json::object{{"timestamp", t}}; }

class messageHandler final : public MessageHandler {
 public:
  // Holds a reference only, so the service must outlive the handler.
  explicit messageHandler(MessageService& s) : messageService_(s) {}

  void React(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    ReactStruct d;
    if (!readAll(c, {read::String(*body, "number", d.Number), read::String(*body, "reaction", d.Reaction),
                     read::String(*body, "id", d.Id), read::Bool(*body, "fromMe", d.FromMe),
                     read::String(*body, "participant", d.Participant)}))
      return;
    // Reaction and number must not be empty; id, fromMe and participant go to the service
    // untested.
    if (!frame::required(
            c, {{d.Number.empty(), "phone number is required"}, {d.Reaction.empty(), "message reaction is required"}}))
      return;
    auto r = messageService_.React(d, *inst);
    if (!r) return frame::failure(c, r.error());
    // The toJson of sendmessage, not the one above, which takes a stored row.
    frame::success(c, sendmessage::toJson(*r));
  }

  void ChatPresence(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    ChatPresenceStruct d;
    if (!readAll(c, {read::String(*body, "number", d.Number), read::String(*body, "state", d.State),
                     read::Bool(*body, "isAudio", d.IsAudio), read::Int64(*body, "delay", d.Delay)}))
      return;
    // Runs before the test of allowed states, so an empty state is answered "state is required"
    // rather than with the list of states.
    if (!frame::required(c, {{d.Number.empty(), "phone number is required"}, {d.State.empty(), "state is required"}}))
      return;
    // The state becomes the tag of a protocol node.
    if (!allowedChatState(d.State)) return c.abortWithError(400, "state must be composing or paused");
    auto r = messageService_.ChatPresence(d, *inst);
    if (!r) return frame::failure(c, r.error());
    frame::success(c, timestamp(*r));
  }

  void MarkRead(Context& c) override { mark(c, false); }
  void MarkPlayed(Context& c) override { mark(c, true); }

  void DownloadMedia(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    DownloadMediaStruct d;
    // Made before the body is looked at: without "message", or with null there, the service gets
    // an empty message, not a null pointer.
    d.Message = std::make_shared<WAWebProtobufsE2E::Message>();
    if (auto it = body->find("message"); it != body->end() && !it->value().is_null()) {
      if (!it->value().is_object())
        return c.abortWithError(400, "json: cannot unmarshal value into field message of type Message");
      google::protobuf::util::JsonParseOptions opts;
      // Without this, one field the protobuf schema lacks would refuse the whole message.
      opts.ignore_unknown_fields = true;
      // The protobuf parser takes text, so the part already parsed is serialized again, then read
      // into the message in place.
      auto st = google::protobuf::util::JsonStringToMessage(json::serialize(it->value()), d.Message.get(), opts);
      if (!st.ok()) return c.abortWithError(400, std::string(st.message()));
    }
    auto r = messageService_.DownloadMedia(d, *inst);
    if (!r) return frame::failure(c, r.error());
    frame::success(c, json::object{{"base64", r->first}, {"timestamp", r->second}});
  }

  void GetMessageStatus(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    MessageStatusStruct d;
    if (!readAll(c, {read::String(*body, "id", d.Id)})) return;
    if (!frame::required(c, {{d.Id.empty(), "id is required"}})) return;
    auto r = messageService_.GetMessageStatus(d, *inst);
    if (!r) return frame::failure(c, r.error());
    // No row is still a success: "result" is then null, beside the timestamp.
    json::value result = r->first ? json::value(toJson(*r->first)) : json::value(nullptr);
    frame::success(c, json::object{{"result", std::move(result)}, {"timestamp", r->second}});
  }

  void DeleteMessageEveryone(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    MessageStruct d;
    if (!readAll(c, {read::String(*body, "chat", d.Chat), read::String(*body, "messageId", d.MessageID)})) return;
    if (!frame::required(c, {{d.Chat.empty(), "chat is required"}, {d.MessageID.empty(), "messageId is required"}}))
      return;
    auto r = messageService_.DeleteMessageEveryone(d, *inst);
    if (!r) return frame::failure(c, r.error());
    // The id comes from the service's result, not from the request.
    frame::success(c, json::object{{"messageId", r->messageId}, {"timestamp", r->timestamp}});
  }

  void EditMessage(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    EditMessageStruct d;
    if (!readAll(c, {read::String(*body, "chat", d.Chat), read::String(*body, "message", d.Message),
                     read::String(*body, "messageId", d.MessageID)}))
      return;
    // An empty new text is refused, so an edit cannot blank a message.
    if (!frame::required(c, {{d.Chat.empty(), "chat is required"},
                             {d.Message.empty(), "message is required"},
                             {d.MessageID.empty(), "messageId is required"}}))
      return;
    auto r = messageService_.EditMessage(d, *inst);
    if (!r) return frame::failure(c, r.error());
    frame::success(c, json::object{{"messageId", r->messageId}, {"timestamp", r->timestamp}});
  }

 private:
  // The flag only chooses the service call; fields, checks and answer are the same for both
  // routes.
  void mark(Context& c, bool played) {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    MarkReadStruct d;
    if (!readAll(c, {read::Strings(*body, "id", d.Id), read::String(*body, "number", d.Number)})) return;
    // An empty list of ids is refused here, so the service gets at least one.
    if (!frame::required(c, {{d.Number.empty(), "phone number is required"}, {d.Id.empty(), "id is required"}})) return;
    auto r = played ? messageService_.MarkPlayed(d, *inst) : messageService_.MarkRead(d, *inst);
    if (!r) return frame::failure(c, r.error());
    frame::success(c, timestamp(*r));
  }

  MessageService& messageService_;
};

}  // namespace

// The handler returned refers to messageService, which must stay alive as long as it is used.
std::unique_ptr<MessageHandler> NewMessageHandler(MessageService& messageService) {
  return std::make_unique<messageHandler>(messageService);
}

}  // namespace meridian::message
