// Replies to interactive messages ("ButtonClick") and poll votes.
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Tests the four reply kinds in a fixed order and describes the first one present; a message with
// none of them gives nullopt. The "type" text is what publishButtonClick picks its log line by, so
// the two have to change together.
std::optional<boost::json::object> buttonClickData(const E2E::Message& m) {
  if (m.has_buttonsresponsemessage()) {
    const auto& r = m.buttonsresponsemessage();
    return boost::json::object{
        {"buttonId", r.selectedbuttonid()}, {"buttonText", r.selecteddisplaytext()}, {"type", "buttons_response"}};
  }
  if (m.has_interactiveresponsemessage()) {
    const auto& r = m.interactiveresponsemessage();
    // An interactive reply without a native flow part is not a click, and the kinds below are not
    // tried for it.
    if (!r.has_nativeflowresponsemessage()) return std::nullopt;
    const auto& nf = r.nativeflowresponsemessage();
    std::string id, text;
    boost::system::error_code ec;
    // Empty params are not parsed: the value is null, `ec` stays clear, and id and text stay
    // empty. Broken JSON ends the same way, so the click is still reported with its name and the
    // raw params.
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
  // A copy, because the bare click is needed again: its fields stand at the top level beside the
  // sender's and once more, alone, under extraData, so buttonId can be read in both places.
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
  // The whole name is lowered, the id included: a userID "Ab1" gives the queue "ab1.buttonclick",
  // while the event name sent with it keeps its capitals.
  std::string queue = parlo::util::AsciiLower(m.userID + ".buttonclick");
  m.context.deliver(inst, queue, {std::make_shared<const std::string>(std::move(*json)), "ButtonClick", {}});
  c.log.LogInfo("[{}] ===== BUTTON CLICK EVENT DISPATCHED ===== Type: {}, ButtonId: {}", m.userID, type, id);
}

namespace {

// The three poll fields share one message type, so callers need not know which was set. The
// pointer leads into `m` and is valid only as long as `m` is.
const E2E::PollCreationMessage* pollCreationOf(const E2E::Message& m) {
  if (m.has_pollcreationmessage()) return &m.pollcreationmessage();
  if (m.has_pollcreationmessagev2()) return &m.pollcreationmessagev2();
  if (m.has_pollcreationmessagev3()) return &m.pollcreationmessagev3();
  return nullptr;
}

// Polls sent or received before their options were kept, or known only from a history sync, have
// no options to check against: their votes count distinct hashes up to the most options a poll
// can have in the apps, so a vote cannot fill the results however many hashes it carries.
constexpr size_t kUnknownPollOptionsCounted = 12;

// The vote with only the poll's own options (or, where they are not known, its first distinct
// hashes up to the bound above), each once, in the vote's order; `leftOut` counts the hashes it
// carried besides. Any voter chooses what a vote carries: only the poll's options may reach its
// results.
E2E::PollVoteMessage ownOptionsOnly(const E2E::PollVoteMessage& vote,
                                    const std::optional<std::vector<std::string>>& own, size_t& leftOut) {
  // Holds the options not yet claimed by this vote. The stored texts must be in the letter case
  // hexEncode gives, as the set compares them exactly.
  std::set<std::string> left;
  if (own) left.insert(own->begin(), own->end());
  std::set<std::string> seen;
  E2E::PollVoteMessage out;
  leftOut = 0;
  for (const auto& hash : vote.selectedoptions()) {
    const std::string hex = parlo::util::hexEncode(parlo::util::toBytes(hash));
    // Erasing makes each option count once: with options A and B, a vote of A, A, C keeps A and
    // leaves out 2. For a poll without known options, 14 distinct hashes keep the first 12 and
    // leave out 2; the size is tested before the insert, so `seen` stops growing. A known but
    // empty option list keeps nothing.
    const bool counted =
        own ? left.erase(hex) == 1 : seen.size() < kUnknownPollOptionsCounted && seen.insert(hex).second;
    if (counted)
      out.add_selectedoptions(hash);
    else
      ++leftOut;
  }
  return out;
}

}  // namespace

void keepPollOptions(EventCase& c, const ev::Message& e) {
  auto* polls = c.m.context.stores.polls;
  // A missing message or one that is no poll gives null, so the function can be called on messages
  // in general.
  const E2E::PollCreationMessage* poll = e.Message ? pollCreationOf(*e.Message) : nullptr;
  if (polls == nullptr || poll == nullptr) return;
  std::vector<std::string> names;
  for (const auto& option : poll->options()) names.push_back(option.optionname());
  // Before the message is acknowledged, so that no vote on it can come before its options.
  auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), std::chrono::seconds(5));
  // Only hashes of the names are stored, the form in which ownOptionsOnly compares them with a
  // vote.
  auto r = polls->SavePollOptions(ctx, c.m.Instance().Id, e.Info.ID, poll::PollOptionHashes(names));
  cancel();
  // The failure is logged and goes no further; votes on this poll may then find no kept options
  // and fall under the bound of 12.
  if (!r) c.log.LogError("[{}] Failed to keep the options of poll {}: {}", c.m.userID, e.Info.ID, r.error().message());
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
  // The options are logged once they are checked against the poll's own.
  c.log.LogInfo("[{}] Selected options in decrypted vote:", m.userID);
  auto* polls = m.context.stores.polls;
  if (polls == nullptr) {
    c.log.LogInfo("- {} hashes, not checked: no poll store", (*vote)->selectedoptions_size());
    return;
  }
  // The task may run after `c` and `e` are gone, so ids, message info and vote are captured by
  // value. svc and polls go in as bare pointers, and what they point to has to outlive the task.
  auto* svc = &m.context;
  const std::string id = m.userID;
  const std::string instanceId = m.Instance().Id;
  const auto& update = e.Message->pollupdatemessage();
  std::optional<std::string> pollId;
  if (update.has_pollcreationmessagekey()) pollId = update.pollcreationmessagekey().id();
  m.context.spawn([svc, polls, id, instanceId, pollId, info = e.Info, vote = *vote] {
    auto& log = svc->log(id);
    // A std::exception from the store or the row building ends in a log line instead of leaving
    // the task.
    try {
      if (!pollId) {
        log.LogWarn("[{}] PollCreationMessageKey not found", id);
        return;
      }
      // One context serves the read and the save, which therefore share the five seconds.
      auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), std::chrono::seconds(5));
      auto own = polls->GetPollOptions(ctx, instanceId, *pollId);
      // There are two layers: a failed read ends the task with nothing saved, while a read that
      // worked but holds no options means a poll whose options are not known, which ownOptionsOnly
      // bounds.
      if (!own) {
        cancel();
        log.LogError("[{}] Failed to read the options of poll {}: {}", id, *pollId, own.error().message());
        return;
      }
      size_t leftOut = 0;
      const E2E::PollVoteMessage counted = ownOptionsOnly(*vote, *own, leftOut);
      for (const auto& hash : counted.selectedoptions())
        log.LogInfo("- {}", parlo::util::AsciiUpper(parlo::util::hexEncode(parlo::util::toBytes(hash))));
      if (!*own && leftOut > 0)
        log.LogWarn(
            "[{}] Options of poll {} are not known; {} of the vote's hashes past its first {} distinct ones are"
            " not counted",
            id, *pollId, leftOut, kUnknownPollOptionsCounted);
      else if (leftOut > 0)
        log.LogWarn("[{}] Vote on poll {} carries {} hashes that are none of its options; not counted", id, *pollId,
                    leftOut);
      // Only the id comes from the poll's key; the chat is the one the vote arrived in.
      parlo::types::MessageInfo pollInfo;
      pollInfo.ID = *pollId;
      pollInfo.Chat = info.Chat;
      auto row = poll::BuildPollVoteFromEvent(pollInfo, info, counted, "", instanceId);
      // A vote left with no counted options is saved as well, not skipped.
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
