/*
 * Decodes chat requests, checks their required fields and hands them to the chat service. The six
 * state routes differ only in the service method they pass to a shared helper, while the history
 * request decodes its own nested message object. A step that fails ends the request before the
 * service is called.
 */
#include "pkg/chat/handler.h"

#include <boost/json.hpp>

#include "pkg/feature/handler.h"

namespace meridian::chat {

namespace json = boost::json;
using server::Context;

namespace {

using StateChange = parlo::util::Result<std::string> (ChatService::*)(const BodyStruct&, const instance::Instance&);

class chatHandler final : public ChatHandler {
 public:
  explicit chatHandler(ChatService& service) : service_(service) {}

  void ChatPin(Context& c) override { state(c, &ChatService::ChatPin); }
  void ChatUnpin(Context& c) override { state(c, &ChatService::ChatUnpin); }
  void ChatArchive(Context& c) override { state(c, &ChatService::ChatArchive); }
  void ChatUnarchive(Context& c) override { state(c, &ChatService::ChatUnarchive); }
  void ChatMute(Context& c) override { state(c, &ChatService::ChatMute); }
  void ChatUnmute(Context& c) override { state(c, &ChatService::ChatUnmute); }

  void HistorySyncRequest(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    json::object body;
    if (inst == nullptr || !feature::bindBody(c, body)) return;
    HistorySyncRequestStruct data;
    // A missing or null messageInfo leaves the optional empty and is refused below as required;
    // one that is present but does not decode is answered with 400 here, before count is read.
    if (const auto* info = body.if_contains("messageInfo"); info != nullptr && !info->is_null()) {
      auto decoded = messageInfoFromJson(*info);
      if (!decoded) return c.abortWithError(400, decoded.error().message());
      data.MessageInfo = std::move(*decoded);
    }
    if (!feature::readFields(c, {feature::readInt64(body, "count", data.Count)})) return;
    // Must come before the service call, which dereferences MessageInfo without checking it.
    if (!feature::require(c, {{!data.MessageInfo, "message info is required"}})) return;
    feature::answer(c, service_.HistorySyncRequest(data, *inst),
                    [](const parlo::SendResponse& r) { return toJson(r); });
  }

 private:
  // op points to a method of the abstract ChatService; calling it through service_ still reaches
  // the implementation's override. Only an empty chat text is refused here, as the service parses
  // the address itself.
  void state(Context& c, StateChange op) {
    const instance::Instance* inst = feature::callerInstance(c);
    json::object body;
    if (inst == nullptr || !feature::bindBody(c, body)) return;
    BodyStruct data;
    if (!feature::readFields(c, {feature::readString(body, "chat", data.Chat)})) return;
    if (!feature::require(c, {{data.Chat.empty(), "chat is required"}})) return;
    feature::answer(c, (service_.*op)(data, *inst), [](const std::string& at) {
      return json::object{{"timestamp", at}};
    });
  }

  ChatService& service_;
};

}  // namespace

std::unique_ptr<ChatHandler> NewChatHandler(ChatService& service) { return std::make_unique<chatHandler>(service); }

}  // namespace meridian::chat
