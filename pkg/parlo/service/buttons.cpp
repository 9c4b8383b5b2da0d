// Replies to interactive messages ("ButtonClick") and poll votes.
#include <cstdio>
#include <memory>

#include <boost/json.hpp>

#include "parlo/client.h"
#include "parlo/util/bytes.h"
#include "parlo/util/strconv.h"
#include "pkg/parlo/service/event/envelope.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/message_parts.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/poll/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;
namespace E2E = WAWebProtobufsE2E;

std::optional<boost::json::object> buttonClickData(const E2E::Message& m) {
  if (m.has_buttonsresponsemessage()) {
    const auto& r = m.buttonsresponsemessage();
    return boost::json::object{
        {"buttonId", r.selectedbuttonid()}, {"buttonText", r.selecteddisplaytext()}, {"type", "buttons_response"}};
  }
  if (m.has_interactiveresponsemessage()) {
    const auto& r = m.interactiveresponsemessage();
    if (!r.has_nativeflowresponsemessage()) return std::nullopt;
    const auto& nf = r.nativeflowresponsemessage();
    std::string id, text;
    boost::system::error_code ec;
    auto params = nf.paramsjson().empty() ? boost::json::value() : boost::json::parse(nf.paramsjson(), ec);
    if (!ec && params.is_object()) {
      const auto& o = params.get_object();
      if (auto it = o.find("id"); it != o.end() && it->value().is_string()) id = it->value().get_string();
      if (auto it = o.find("display_text"); it != o.end() && it->value().is_string()) text = it->value().get_string();
    }
    return boost::json::object{{"buttonId", id},
                               {"buttonText", text},
                               {"type", "native_flow_response"},
                               {"name", nf.name()},
                               {"paramsJSON", nf.paramsjson()}};
  }
  if (m.has_templatebuttonreplymessage()) {
    const auto& r = m.templatebuttonreplymessage();
    return boost::json::object{
        {"buttonId", r.selectedid()}, {"buttonText", r.selecteddisplaytext()}, {"type", "template_button_reply"}};
  }
  if (m.has_listresponsemessage()) {
    const auto& r = m.listresponsemessage();
    return boost::json::object{{"buttonId", r.singleselectreply().selectedrowid()},
                               {"buttonText", r.title()},
                               {"type", "list_response"},
                               {"description", r.description()}};
  }
  return std::nullopt;
}

namespace {

std::string textOf(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

}  // namespace

void publishButtonClick(EventCase& c, const ev::Message& e) {
  auto& m = c.m;
  auto click = buttonClickData(*e.Message);
  if (!click) return;
  const std::string type = textOf(*click, "type"), id = textOf(*click, "buttonId"), text = textOf(*click, "buttonText");
  if (type == "buttons_response")
    c.log.LogInfo("[{}] Button click detected (legacy): buttonId={}, buttonText={}", m.userID, id, text);
  else if (type == "native_flow_response")
    c.log.LogInfo("[{}] Button click detected (native_flow): name={}, buttonId={}, buttonText={}", m.userID,
                  textOf(*click, "name"), id, text);
  else if (type == "template_button_reply")
    c.log.LogInfo("[{}] Button click detected (template): buttonId={}, buttonText={}", m.userID, id, text);
  else
    c.log.LogInfo("[{}] List selection detected: rowId={}, title={}", m.userID, id, text);

  const std::string sender = e.Info.Sender.String();
  boost::json::object data = *click;
  data["phone"] = sender;
  data["jid"] = sender;
  data["pushName"] = e.Info.PushName;
  data["messageId"] = e.Info.ID;
  data["chat"] = e.Info.Chat.String();
  data["fromMe"] = e.Info.IsFromMe;
  data["timestamp"] = e.Info.Timestamp.Unix();
  data["extraData"] = *click;
  Envelope env(std::move(data));
  env.reencodeData();
  env.set("event", boost::json::string("ButtonClick"));
  const instance::Instance inst = m.Instance();
  auto json = m.stampAndEncode(env, m.token, inst.Name, "ButtonClick event");
  if (!json) return;
  std::string queue = parlo::util::AsciiLower(m.userID + ".buttonclick");
  m.context.deliver(inst, queue, {std::make_shared<const std::string>(std::move(*json)), "ButtonClick", {}});
  c.log.LogInfo("[{}] ===== BUTTON CLICK EVENT DISPATCHED ===== Type: {}, ButtonId: {}", m.userID, type, id);
}

void handlePollVote(EventCase& c, const ev::Message& e) {
  auto& m = c.m;
  std::printf("[POLL DEBUG] Vote from %s (alt %s), client present: %s\n", e.Info.Sender.String().c_str(),
              e.Info.SenderAlt.String().c_str(), m.WAClient ? "yes" : "no");
  std::fflush(stdout);
  auto vote = m.WAClient->DecryptPollVote(parlo::util::Context(), e);
  if (!vote) {
    c.log.LogError("[{}] Failed to decrypt vote: {}", m.userID, vote.error().message());
    return;
  }
  c.log.LogInfo("[{}] Selected options in decrypted vote:", m.userID);
  for (const auto& hash : (*vote)->selectedoptions()) {
    c.log.LogInfo("- {}", parlo::util::AsciiUpper(parlo::util::hexEncode(parlo::util::toBytes(hash))));
  }
  auto* polls = m.context.stores.polls;
  if (polls == nullptr) return;
  auto* svc = &m.context;
  const std::string id = m.userID;
  const std::string instanceId = m.Instance().Id;
  const auto& update = e.Message->pollupdatemessage();
  std::optional<std::string> pollId;
  if (update.has_pollcreationmessagekey()) pollId = update.pollcreationmessagekey().id();
  m.context.spawn([svc, polls, id, instanceId, pollId, info = e.Info, vote = *vote] {
    auto& log = svc->log(id);
    try {
      if (!pollId) {
        log.LogWarn("[{}] PollCreationMessageKey not found", id);
        return;
      }
      parlo::types::MessageInfo pollInfo;
      pollInfo.ID = *pollId;
      pollInfo.Chat = info.Chat;
      auto row = poll::BuildPollVoteFromEvent(pollInfo, info, *vote, "", instanceId);
      auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), std::chrono::seconds(5));
      auto r = polls->SavePollVote(ctx, row);
      cancel();
      if (!r)
        log.LogError("[{}] Failed to save poll vote to database: {}", id, r.error().message());
      else
        log.LogInfo("[{}] Poll vote saved to database successfully", id);
    } catch (const std::exception& ex) {
      log.LogError("[{}] Panic ao salvar voto: {}", id, ex.what());
    }
  });
}

}  // namespace meridian::parlo_service
