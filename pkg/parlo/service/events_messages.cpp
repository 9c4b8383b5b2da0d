// Cases of the message events.
#include <ctime>

#include <boost/json.hpp>

#include "parlo/client.h"
#include "parlo/protojson/writer.h"
#include "parlo/types/events/json.h"
#include "parlo/types/json.h"
#include "pkg/database/pool.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/message_parts.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/utils/utils.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;
namespace E2E = WAWebProtobufsE2E;
using parlo::types::JID;

std::string cleanSenderID(std::string_view jid) {
  const size_t colon = jid.find(':');
  const size_t at = jid.find('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || colon > at) return std::string(jid);
  return std::string(jid.substr(0, colon)) + std::string(jid.substr(at));
}

// The result points into msg, so it must not outlive it. The first kind present decides: if that
// part has no context info the answer is null, and later kinds are not tried.
const E2E::ContextInfo* getContextInfoFromMessage(const E2E::Message* msg) {
  if (msg == nullptr) return nullptr;
  auto of = [](const auto& part) -> const E2E::ContextInfo* {
    return part.has_contextinfo() ? &part.contextinfo() : nullptr;
  };
  if (msg->has_extendedtextmessage()) return of(msg->extendedtextmessage());
  if (msg->has_imagemessage()) return of(msg->imagemessage());
  if (msg->has_audiomessage()) return of(msg->audiomessage());
  if (msg->has_documentmessage()) return of(msg->documentmessage());
  if (msg->has_videomessage()) return of(msg->videomessage());
  return nullptr;
}

// An empty result stands both for a message without an ad reply and for one that cannot be written
// as JSON.
std::string extractReferralFromMessage(const E2E::Message& msg) {
  const auto* ci = getContextInfoFromMessage(&msg);
  if (ci == nullptr || !ci->has_externaladreply()) return {};
  auto json = parlo::protojson::canonicalJson(ci->externaladreply());
  if (!json) return {};
  return *json;
}

// Writes the time in the process's local time zone, to the second; an empty string means that the
// conversion failed.
std::string rowTimestamp(const parlo::types::Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return {};
  return buf;
}

// The resets drop only the shell's own references, so the content stays with e for the steps that
// still need it.
ev::Message withoutContent(const ev::Message& e) {
  ev::Message shell = e;
  shell.Message.reset();
  shell.RawMessage.reset();
  return shell;
}

// Without an "@", find gives npos and substr returns the whole text.
std::string userPart(std::string_view jid) { return std::string(jid.substr(0, jid.find('@'))); }

namespace {

// The declared file length of the first present document, video, image or audio content.
std::string sizeText(const E2E::Message* m) {
  if (m != nullptr) {
    // A kind that is present but declares no length is passed over, and the next one is tried.
    if (m->has_documentmessage() && m->documentmessage().has_filelength())
      return std::to_string(m->documentmessage().filelength()) + " bytes";
    if (m->has_videomessage() && m->videomessage().has_filelength())
      return std::to_string(m->videomessage().filelength()) + " bytes";
    if (m->has_imagemessage() && m->imagemessage().has_filelength())
      return std::to_string(m->imagemessage().filelength()) + " bytes";
    if (m->has_audiomessage() && m->audiomessage().has_filelength())
      return std::to_string(m->audiomessage().filelength()) + " bytes";
  }
  return "unknown";
}

// A failure is only logged, so neither the immediate nor the delayed caller has anything to
// handle.
void markRead(MyClient& m, const std::string& id, parlo::types::Time at, const JID& chat, const JID& sender) {
  auto& log = m.context.log(m.userID);
  if (auto r = m.WAClient->MarkRead(parlo::util::Context(), {id}, at, chat, sender); !r)
    log.LogError("[{}] Failed to auto-mark message as read: {}", m.userID, r.error().message());
  else
    log.LogInfo("[{}] Auto-marked message as read from {}", m.userID, chat.String());
}

bool contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// Sets the address from the text when it parses.
void setParsed(JID& into, const std::string& text) {
  // Text that does not parse leaves the earlier address in place.
  if (auto j = parlo::types::ParseJID(text)) into = *j;
}

void normaliseAddresses(EventCase& c, parlo::types::MessageInfo& info) {
  const std::string s = info.Sender.String(), a = info.SenderAlt.String(), chat = info.Chat.String();
  if (contains(s, "@lid") && contains(a, std::string("@") + std::string(parlo::types::DefaultUserServer))) {
    c.log.LogInfo("[{}] Detected LID/WhatsApp JID swap case - Sender: {}, SenderAlt: {}", c.m.userID, s, a);
    if (auto pn = parlo::types::ParseJID(cleanSenderID(a))) {
      info.Sender = *pn;
      // Only a chat that is itself a "@lid" address is replaced; a group keeps its own.
      if (contains(chat, "@lid")) info.Chat = *pn;
    }
    setParsed(info.SenderAlt, cleanSenderID(s));
    c.log.LogInfo("[{}] JID swap completed - New Sender: {}, New SenderAlt: {}, New Chat: {}", c.m.userID,
                  info.Sender.String(), info.SenderAlt.String(), info.Chat.String());
    return;
  }
  // Without a swap only the device parts go, and Chat is left as it is.
  setParsed(info.Sender, cleanSenderID(s));
  setParsed(info.SenderAlt, cleanSenderID(a));
}

// The quoted content is written from its record too: it is as long as its sender made it.
void addQuoted(EventCase& c, boost::json::object& data, const std::shared_ptr<E2E::Message>& content) {
  const auto* ci = getContextInfoFromMessage(content.get());
  // A quote without a stanza id is left out entirely: the event then has neither "quoted" nor
  // "isQuoted".
  if (ci == nullptr || !ci->has_quotedmessage() || !ci->has_stanzaid() || ci->stanzaid().empty()) return;
  auto& quoted = c.env.setDataRecord("quoted", nullptr);
  quoted.added["stanzaID"] = ci->stanzaid();
  // This pointer shares ownership of the whole content while pointing at the quote inside it, so
  // nothing is copied and the quote lives as long as the record.
  quoted.records.emplace_back(
      "quotedMessage", DataRecord{std::shared_ptr<const google::protobuf::Message>(content, &ci->quotedmessage())});
  data["isQuoted"] = true;
}

// The group's metadata, bounded so a service that does not answer cannot hold the
// instance's events for long.
void addGroupData(EventCase& c, boost::json::object& data, const JID& chat) {
  const std::string text = chat.String();
  const std::string suffix = std::string("@") + std::string(parlo::types::GroupServer);
  // The length is compared first because the unsigned subtraction would wrap around for a text
  // shorter than the suffix.
  if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return;
  auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), std::chrono::seconds(10));
  auto info = c.m.WAClient->GetGroupInfo(ctx, chat);
  cancel();
  // The metadata is optional: when the request fails or times out, the message is published
  // without "groupData".
  if (!info) return;
  data["groupData"] = parlo::types::ToJSON(*info);
}

// The content is written from its record, without the raw copy and the thumbnails.
void attachContent(EventCase& c, boost::json::object& data, const std::shared_ptr<E2E::Message>& content) {
  // The shell's RawMessage is already empty; erasing the key keeps the member itself out of the
  // event.
  data.erase("RawMessage");
  if (content == nullptr) return;
  auto& record = c.env.setDataRecord("Message", content);
  for (const char* kind : {"imageMessage", "videoMessage", "documentMessage"})
    record.omitted.emplace_back(kind, "JPEGThumbnail");
}

// Turns a received message into a webhook event. The order matters: filters run on the addresses
// as received, normalising comes before anything is written, and the row is stored before anything
// is published.
void message(EventCase& c, const ev::Message& received) {
  auto& m = c.m;
  // One copy of the settings serves the whole run, so a change made meanwhile cannot split its
  // decisions.
  const instance::Instance inst = m.Instance();
  const auto& cfg = m.context.config;
  // The published record carries the normalised addresses; the client's copy stays as it came.
  ev::Message e = received;
  auto& info = e.Info;
  // Borrowed from e.Message and possibly null, hence the checks before each use below.
  const E2E::Message* content = e.Message.get();
  c.log.LogInfo("[{}] ===== MESSAGE RECEIVED ===== ID: {}, From: {}, Type: {}, Size: {}", m.userID, info.ID,
                info.Chat.String(), info.Type, sizeText(content));
  // This stands before the filters, so a message from an ignored group still gets its read receipt
  // attempt.
  if (inst.ReadMessages)
    markRead(m, info.ID, parlo::types::Time::FromSystem(m.context.clock.wallNow()), info.Chat, info.Sender);

  const std::string chat = info.Chat.String();
  const bool broadcast = contains(chat, "@broadcast") || contains(info.ID, "@broadcast");
  const bool group = contains(chat, std::string("@") + std::string(parlo::types::GroupServer));
  // Either switch is enough, the instance's own or the one in the configuration.
  if ((inst.IgnoreStatus || cfg.EventIgnoreStatus) && broadcast) return;
  if ((inst.IgnoreGroups || cfg.EventIgnoreGroup) && group) return;

  // The delayed receipt, the envelope and the row's source all read these addresses, so this has
  // to precede them.
  normaliseAddresses(c, info);

  if (inst.ReadMessages && !info.IsFromMe) {
    // The receipt goes a second later, as a person would read it.
    auto weak = std::weak_ptr<MyClient>(m.shared_from_this());
    // The weak pointer lets the client go away while the receipt waits, and the task then does
    // nothing. The context is held as a plain pointer, so it must outlive the timer.
    auto* svc = &m.context;
    (void)m.context.clock.scheduleAfter(std::chrono::seconds(1), [svc, weak, id = info.ID, at = info.Timestamp,
                                                                  chatJid = info.Chat, sender = info.Sender] {
      // The timer callback only starts a task, so the timer does not wait for the receipt to be
      // sent.
      svc->spawn([weak, id, at, chatJid, sender] {
        if (auto mc = weak.lock()) markRead(*mc, id, at, chatJid, sender);
      });
    });
  }

  const std::string kind = utils::GetMessageType(content);
  // A history-sync notification, for example, ends here, neither published nor stored, while a
  // revoke goes on and is published.
  if (kind == "ignore" || kind.rfind("unknown_protocol_", 0) == 0) {
    c.log.LogInfo("[{}] Message ignored because it's a unknown protocol message", m.userID);
    return;
  }

  // The only envelope of the event: the handler leaves it to this case, which writes it from
  // the copy with the normalised addresses.
  c.env = Envelope(ev::ToJSON(withoutContent(e)));
  c.env.set("event", boost::json::string("Message"));
  // This refers to the data inside c.env, so the envelope must not be replaced while the steps
  // below write through it.
  auto& data = c.env.reencodeData();
  attachContent(c, data, e.Message);
  const std::string referral = content != nullptr ? extractReferralFromMessage(*content) : std::string();
  if (content != nullptr && content->has_pollupdatemessage()) handlePollVote(c, e);
  // Options are kept when the poll arrives, because later votes on it are counted against them.
  if (content != nullptr) keepPollOptions(c, e);
  addQuoted(c, data, e.Message);
  if (!referral.empty()) {
    // The ad reply is published in the protobuf library's own JSON mapping (enum names,
    // 64-bit integers quoted), the text the message row keeps; the event takes that text's
    // value, so the two never differ.
    boost::system::error_code ec;
    // With an error code the parse does not throw; on failure the event goes without "referral"
    // while the row still gets the text.
    auto v = boost::json::parse(referral, ec);
    if (!ec) data["referral"] = std::move(v);
  }
  if (cfg.WebhookFiles && content != nullptr) handleReceivedMedia(c, *content, info.ID);
  addGroupData(c, data, info.Chat);
  // Not stored is not received: the message is neither published nor acknowledged, and comes
  // again from the service, to be stored and published then. A row the database refuses for
  // its data is refused again every time: that message is published without it.
  if (cfg.DatabaseSaveMessages) {
    if (auto stored = m.persistMessage(
            {"", "", info.ID, rowTimestamp(info.Timestamp), "Received", userPart(info.Chat.String()), referral});
        !stored) {
      if (!stored.error().is(database::ErrData)) {
        // The poll and media steps above have already run and will run again when the message
        // returns, so they must tolerate repeats.
        c.failed = true;
        return;
      }
      c.log.LogWarn("[{}] Message {} is published without its row, which the database refuses", m.userID, info.ID);
    }
  }
  // This waits until the row is settled; earlier, a message that failed to store would publish its
  // click again on its return.
  if (content != nullptr) publishButtonClick(c, e);
  c.log.LogInfo("[{}] ===== MESSAGE PROCESSING COMPLETED ===== ID: {}, From: {}, Type: {}, Webhook: {}", m.userID,
                info.ID, info.Chat.String(), info.Type, true);
  m.dispatch(c.env);
}

void undecryptable(EventCase& c, const ev::UndecryptableMessage& e) {
  auto& m = c.m;
  std::string text;
  // The full event is encoded only for the log. If that throws, the text stays empty and the
  // handling below still runs.
  try {
    text = encodeJson(c.json(c.evt), false);
  } catch (const std::exception&) {
    c.log.LogWarn("[{}] Undecryptable message received: {}", m.userID, e.Info.ID);
  }
  c.log.LogWarn("[{}] Undecryptable message received all: {}", m.userID, text);
  // Checked before the id, so a view-once message is published as "Message" and does not reconnect
  // the client, whatever its id.
  if (e.UnavailableType == "view_once") {
    c.log.LogWarn("[{}] Undecryptable message received view_once: {}", m.userID, e.Info.ID);
    c.deliver("Message");
    return;
  }
  // Searching backwards from position 0 is a prefix test: "660A" matches, "X166" does not.
  if (e.Info.ID.rfind("66", 0) == 0 || e.Info.ID.rfind("67", 0) == 0) {
    // This comes before the reconnect allowance is taken, so a stopping process does not use it
    // up.
    if (m.context.stopping && m.context.stopping()) {
      c.log.LogWarn("[{}] ID 66 or 67 found, not reconnecting: the process is stopping", m.userID);
      return;
    }
    // The allowance is shared by successive clients of the instance. After a reconnect at 0 s, a
    // matching id at 600 s is still skipped, and one at 602 s reconnects.
    if (!m.takeUndecryptableReconnect()) {
      c.log.LogWarn("[{}] ID 66 or 67 found, not reconnecting: the client reconnected for one less than 10 minutes ago",
                    m.userID);
      return;
    }
    c.log.LogError("[{}] ID 66 or 67 found, reconnecting client", m.userID);
    m.WAClient->Disconnect();
    // A failed connect is logged and not retried here, and the allowance is already spent.
    if (auto r = m.WAClient->Connect(); !r)
      c.log.LogError("[{}] Error reconnecting client: {}", m.userID, r.error().message());
    return;
  }
  c.log.LogWarn("[{}] ID is not 66 or 67 or view_once, skipping", m.userID);
}

void historySync(EventCase& c, const ev::HistorySync& e) {
  // The type name serves only the log line; an event without data logs an empty one and is
  // delivered all the same.
  const std::string kind =
      e.Data ? WAWebProtobufsHistorySync::HistorySync_HistorySyncType_Name(e.Data->synctype()) : std::string();
  c.log.LogInfo("[{}] History sync event received {}", c.m.userID, kind);
  c.deliver("HistorySync");
}

}  // namespace

// Ties each event type to its case function above; a new case in this group takes effect only once
// it has a line here.
void addMessageCases(EventTable& t) {
  t.on<ev::Message, message>();
  t.on<ev::UndecryptableMessage, undecryptable>();
  t.on<ev::HistorySync, historySync>();
}

}  // namespace meridian::parlo_service
