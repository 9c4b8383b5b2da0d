/*
 * Applies chat state changes and history requests through the instance's library client. Each
 * state method supplies a failure text and a builder for its patch; one shared routine parses the
 * chat, builds and sends the patch, and returns the resulting time as text. History requests
 * bypass that routine and go out as a peer message. Both paths log a failed send and return its
 * error to the caller.
 */
#include "pkg/chat/service.h"

#include <chrono>
#include <functional>

#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
#include "pkg/feature/app_state.h"
#include "pkg/utils/utils.h"

namespace meridian::chat {

using parlo::types::JID;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

class chatService final : public ChatService {
 public:
  explicit chatService(feature::Services s) : s_(s) {}

  Result<std::string> ChatPin(const BodyStruct& d, const instance::Instance& i) override {
    return change(d, i, "[{}] error pin chat: {}", [](const JID& j) { return parlo::appstate::BuildPin(j, true); });
  }
  Result<std::string> ChatUnpin(const BodyStruct& d, const instance::Instance& i) override {
    return change(d, i, "[{}] error unpin chat: {}", [](const JID& j) { return parlo::appstate::BuildPin(j, false); });
  }
  Result<std::string> ChatArchive(const BodyStruct& d, const instance::Instance& i) override {
    return change(d, i, "[{}] error archive chat: {}",
                  [](const JID& j) { return parlo::appstate::BuildArchive(j, true, {}, nullptr); });
  }
  Result<std::string> ChatUnarchive(const BodyStruct& d, const instance::Instance& i) override {
    return change(d, i, "[{}] error unarchive chat: {}",
                  [](const JID& j) { return parlo::appstate::BuildArchive(j, false, {}, nullptr); });
  }
  Result<std::string> ChatMute(const BodyStruct& d, const instance::Instance& i) override {
    // A mute lasts one hour; the request has no field for another length.
    return change(d, i, "[{}] error mute chat: {}",
                  [](const JID& j) { return parlo::appstate::BuildMute(j, true, std::chrono::hours(1)); });
  }
  Result<std::string> ChatUnmute(const BodyStruct& d, const instance::Instance& i) override {
    return change(d, i, "[{}] error unmute chat: {}",
                  [](const JID& j) { return parlo::appstate::BuildMute(j, false, std::chrono::milliseconds(0)); });
  }

  // MessageInfo must be set, as it is dereferenced unchecked; the chat handler refuses requests
  // without it.
  Result<parlo::SendResponse> HistorySyncRequest(const HistorySyncRequestStruct& d,
                                                 const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<parlo::SendResponse> {
      // Only these five fields reach the builder, the same ones the JSON decoder fills; the others
      // stay at their defaults.
      parlo::types::MessageInfo info;
      info.Chat = d.MessageInfo->Chat;
      info.IsFromMe = d.MessageInfo->IsFromMe;
      info.IsGroup = d.MessageInfo->IsGroup;
      info.ID = d.MessageInfo->ID;
      info.Timestamp = d.MessageInfo->Timestamp;
      auto msg = client.BuildHistorySyncRequest(info, static_cast<int>(d.Count));
      // The phone answers history requests, and the client takes answers to peer requests only
      // from it: the request goes to the account's own primary device.
      auto [resp, err] = client.SendPeerMessage(parlo::util::Context(), *msg);
      if (err) {
        s_.log(inst.Id).LogError("[{}] error history sync request: {}", inst.Id, err->message());
        return fail(*err);
      }
      return resp;
    });
  }

 private:
  using Build = std::function<parlo::appstate::PatchInfo(const JID&)>;

  // The failure text is a format string that takes the instance id and then the error message: for
  // id "a1" and error "timeout", the pin text logs "[a1] error pin chat: timeout". A new text must
  // fit two string arguments in that order.
  Result<std::string> change(const BodyStruct& d, const instance::Instance& inst,
                             fmt::format_string<const std::string&, const std::string&> failure, const Build& build) {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<std::string> {
      // Parsed inside the callback, after the client check, so an instance that fails that check
      // gets its error even when the chat is invalid too.
      auto [jid, valid] = feature::ParseJID(d.Chat);
      if (!valid) {
        s_.log(inst.Id).LogError("[{}] Error validating message fields", inst.Id);
        return fail(Error("invalid phone number"));
      }
      auto at = feature::sendAppState(s_, client, inst.Id, build(jid));
      if (!at) {
        s_.log(inst.Id).LogError(failure, inst.Id, at.error().message());
        return fail(at.error());
      }
      return at->RFC3339();
    });
  }

  const feature::Services s_;
};

}  // namespace

std::unique_ptr<ChatService> NewChatService(feature::Services services) {
  return std::make_unique<chatService>(services);
}

}  // namespace meridian::chat
