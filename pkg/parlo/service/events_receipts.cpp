// Cases of receipts and presence.
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "parlo/client.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/message_parts.h"
#include "pkg/parlo/service/myclient.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

namespace {

// True when the id had not been recorded for that state yet; it is now.
bool firstTime(MyClient& m, const std::string& id, const char* state) {
  const std::string key = m.userID + "_" + id + "_" + state;
  if (m.processedMessages.get(key)) return false;
  m.processedMessages.set(key, true);
  return true;
}

// Records the state of the ids that name messages of the instance: those it has a row of, and
// its own recent sends, which get their row with their first receipt. Ids it never had get
// none. One task for the whole receipt, however many ids it carries.
void record(EventCase& c, const ev::Receipt& e, std::vector<std::string> ids, const char* status) {
  if (!c.m.context.config.DatabaseSaveMessages) return;
  std::vector<std::string> stored, sent;
  for (auto& id : ids) (c.m.WAClient && c.m.WAClient->SentRecently(id) ? sent : stored).push_back(std::move(id));
  c.m.updateStatusesAsync(std::move(stored), std::move(sent), rowTimestamp(e.Timestamp), status,
                          userPart(e.Chat.String()));
}

// The ids not recorded for the state yet, each now marked; the repeated ones are logged.
std::vector<std::string> firstTimes(EventCase& c, const ev::Receipt& e, const char* state) {
  std::vector<std::string> fresh;
  for (const auto& id : e.MessageIDs) {
    if (firstTime(c.m, id, state))
      fresh.push_back(id);
    else
      c.log.LogInfo("[{}] Message duplicated ignored: {}", c.m.userID, id);
  }
  return fresh;
}

void receipt(EventCase& c, const ev::Receipt& e) {
  auto& m = c.m;
  const instance::Instance inst = m.Instance();
  const std::string chat = e.Chat.String();
  if ((inst.IgnoreGroups || m.context.config.EventIgnoreGroup) &&
      chat.find(std::string("@") + std::string(parlo::types::GroupServer)) != std::string::npos)
    return;
  const std::string first = e.MessageIDs.empty() ? std::string() : e.MessageIDs.front();
  const std::string source = e.SourceString();
  c.log.LogInfo("[{}] Receipt received with ID: {} from {} with type {}", m.userID, first, source, e.Type);
  if (e.Type == parlo::types::ReceiptTypeRead || e.Type == parlo::types::ReceiptTypeReadSelf) {
    c.log.LogInfo("[{}] Message was read by {}", m.userID, source);
    if (e.Type == parlo::types::ReceiptTypeReadSelf) {
      c.env.set("state", boost::json::string("ReadSelf"));
      c.deliver("Receipt");
      return;
    }
    c.env.set("state", boost::json::string("Read"));
    record(c, e, firstTimes(c, e, "Read"), "Read");
    c.deliver("Receipt");
    return;
  }
  if (!e.Type.empty()) return;
  c.env.set("state", boost::json::string("Delivered"));
  // Each id is its own repeat check: receipts may overlap ([A, B] then [A, C]), and only a
  // receipt that brings no new id at all is a repeat.
  auto fresh = firstTimes(c, e, "Delivered");
  if (fresh.empty()) return;
  record(c, e, std::move(fresh), "Delivered");
  c.log.LogInfo("[{}] Message delivered to {}", m.userID, source);
  c.deliver("Receipt");
}

void presence(EventCase& c, const ev::Presence& e) {
  c.env.set("state", boost::json::string(e.Unavailable ? "offline" : "online"));
  if (!e.Unavailable)
    c.log.LogInfo("[{}] User is now online", c.m.userID);
  else if (e.LastSeen.IsZero())
    c.log.LogInfo("[{}] User is now offline", c.m.userID);
  else
    c.log.LogInfo("[{}] User is now offline since {}", c.m.userID, rowTimestamp(e.LastSeen));
  c.deliver("Presence");
}

void chatPresence(EventCase& c, const ev::ChatPresence&) {
  c.log.LogInfo("[{}] Chat presence received {}", c.m.userID, encodeJson(c.json(c.evt), false));
  c.deliver("ChatPresence");
}

}  // namespace

void addReceiptCases(EventTable& t) {
  t.on<ev::Receipt, receipt>();
  t.on<ev::Presence, presence>();
  t.on<ev::ChatPresence, chatPresence>();
}

}  // namespace meridian::parlo_service
