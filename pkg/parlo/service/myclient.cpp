/*
 * Turns the events of one instance's client into JSON envelopes and passes them on for delivery.
 * myEventHandler drops events of a client the runtime no longer holds, then handle finds the
 * event's form by its type, builds an EventCase and runs it through the event table. A case that
 * publishes goes through dispatch, which stamps the instance's identity on the envelope, encodes
 * it and gives it to the context. The instance record and its settings are shared state guarded by
 * mu_. Message rows are written through the context's message repository, either in the background
 * or while the caller waits.
 */
#include "pkg/parlo/service/myclient.h"

#include <exception>
#include <typeindex>
#include <unordered_map>

#include <boost/json.hpp>

#include "parlo/types/events/json.h"
#include "parlo/util/mutex.h"
#include "pkg/message/repository.h"
#include "pkg/parlo/service/delivery.h"
#include "pkg/parlo/service/event/envelope.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/message_parts.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

namespace {

// The name and JSON form of every catalogue event, by its type.
struct EventForm {
  std::string name;
  // A plain function pointer, so only lambdas without captures fit. It must be called with an
  // event of the type it is filed under; any other makes any_cast throw.
  boost::json::value (*json)(const parlo::Event&);
  // The case writes the envelope itself, from a copy of the event it changes first: a form
  // written here would be thrown away.
  bool caseWritesEnvelope = false;
};
// Built on the first call and only read afterwards, so lookups need no lock.
const std::unordered_map<std::type_index, EventForm>& eventForms() {
  static const auto forms = [] {
    std::unordered_map<std::type_index, EventForm> m;
// For T = Message this files the name "Message" and a converter for ev::Message under that type's
// index, so the published name follows the type's identifier.
#define PARLO_EVENT_FORM(T)                 \
  m.emplace(std::type_index(typeid(ev::T)), \
            EventForm{#T, [](const parlo::Event& e) { return ev::ToJSON(std::any_cast<const ev::T&>(e)); }});
    PARLO_EVENT_TYPES(PARLO_EVENT_FORM)
#undef PARLO_EVENT_FORM
    // A message's content goes into the text straight from its record (the message case
    // attaches it): as generic values a long repeated field costs many times its size.
    auto& message = m.at(std::type_index(typeid(ev::Message)));
    message.json = [](const parlo::Event& e) {
      return ev::ToJSON(withoutContent(std::any_cast<const ev::Message&>(e)));
    };
    // handle() then starts the case with an empty envelope. The converter is still needed: it is
    // passed to the case and used for the unhandled-event log.
    message.caseWritesEnvelope = true;
    return m;
  }();
  return forms;
}

// Null when the type is not in the catalogue.
const EventForm* formOf(const parlo::Event& e) {
  auto it = eventForms().find(std::type_index(e.type()));
  return it == eventForms().end() ? nullptr : &it->second;
}

}  // namespace

// userID and token are copied from the record before the body moves it away. Later settings
// updates replace the record but not this token, which dispatch uses by default.
MyClient::MyClient(const HandlerContext& ctx, std::shared_ptr<parlo::Client> client, instance::Instance inst,
                   std::vector<std::string> subscriptions)
    : context(ctx),
      WAClient(std::move(client)),
      userID(inst.Id),
      token(inst.Token),
      processedMessages(std::chrono::minutes(30), std::chrono::minutes(60), ctx.clock) {
  updateSettings(std::move(inst), std::move(subscriptions));
}

// Returns a copy, so callers can work with the record without holding the lock, though it may be
// outdated by then.
instance::Instance MyClient::Instance() const {
  parlo::util::MutexLock lk(mu_);
  return instance_;
}

// Replaces the record only: the webhook address, the enable flags and the subscriptions kept
// beside it stay as they were. updateSettings changes them together.
void MyClient::setInstance(instance::Instance i) {
  parlo::util::MutexLock lk(mu_);
  instance_ = std::move(i);
}

// Everything changes under one lock, so no reader holding it sees new flags with old
// subscriptions. The record is moved last because the lines before still read from it.
void MyClient::updateSettings(instance::Instance i, std::vector<std::string> subscriptions) {
  parlo::util::MutexLock lk(mu_);
  webhookUrl_ = i.Webhook;
  rabbitmqEnable_ = i.RabbitmqEnable;
  natsEnable_ = i.NatsEnable;
  websocketEnable_ = i.WebSocketEnable;
  subscriptions_ = std::move(subscriptions);
  instance_ = std::move(i);
}

std::vector<std::string> MyClient::subscriptions() const {
  parlo::util::MutexLock lk(mu_);
  return subscriptions_;
}

// Grants one reconnect per mark: the first call sets the mark and returns true, and later calls
// return false while the context still holds it for this instance.
bool MyClient::takeUndecryptableReconnect() {
  // One instance's events come one at a time: its look and its mark cannot interleave.
  if (context.undecryptableReconnects.get(userID)) return false;
  context.undecryptableReconnects.set(userID, true);
  return true;
}

// The order matters: each check guards the dereference in the next one.
bool MyClient::linked() const { return WAClient && WAClient->Store && WAClient->Store->ID().has_value(); }

// Gives the envelope text, or nothing when encoding throws, which is logged here. The stamps
// remain in the caller's envelope either way.
std::optional<std::string> MyClient::stampAndEncode(Envelope& env, const std::string& instanceToken,
                                                    const std::string& instanceName, std::string_view what) {
  env.set("instanceToken", boost::json::string(instanceToken));
  env.set("instanceId", boost::json::string(userID));
  env.set("instanceName", boost::json::string(instanceName));
  try {
    return env.encode();
  } catch (const std::exception&) {
    context.log(userID).LogError("[{}] Failed to marshal JSON for {}", userID, what);
    return std::nullopt;
  }
}

namespace {

// Logs a failure and also returns it, so background callers can ignore the result while
// persistMessage passes it on.
parlo::util::Result<void> insertRow(const HandlerContext& svc, message::MessageRepository& repo,
                                    const message::Message& row) {
  auto r = repo.InsertMessage(row);
  if (!r)
    svc.log(row.InstanceID)
        .LogError("[{}] Failed to persist message {}: {}", row.InstanceID, row.MessageID, r.error().message());
  return r;
}

}  // namespace

// Without a message repository the row is dropped silently. The instance id is overwritten with
// this client's, whatever the caller filled in. The task holds bare pointers to the context and
// the repository, so both must outlive it.
void MyClient::persistMessageAsync(message::Message row) {
  auto* repo = context.stores.messages;
  if (repo == nullptr) return;
  row.InstanceID = userID;
  // insertRow logs a failure itself, and nothing waits for the row.
  context.spawn([svc = &context, repo, row = std::move(row)] { (void)insertRow(*svc, *repo, row); });
}

// messageIds names rows to update, sent names rows to insert. With {"A", "B"} and {"C"}, one
// update covers A and B, then one insert writes C. Both run in the same task in that order, and a
// failed update does not stop the inserts.
void MyClient::updateStatusesAsync(std::vector<std::string> messageIds, std::vector<std::string> sent,
                                   std::string timestamp, std::string status, std::string source) {
  auto* repo = context.stores.messages;
  if (repo == nullptr || (messageIds.empty() && sent.empty())) return;
  context.spawn([svc = &context, repo, id = userID, ids = std::move(messageIds), sent = std::move(sent),
                 timestamp = std::move(timestamp), status = std::move(status), source = std::move(source)] {
    if (!ids.empty()) {
      if (auto r = repo->UpdateMessageStatuses(id, ids, timestamp, status, source); !r)
        svc->log(id).LogError("[{}] Failed to record {} of {} messages: {}", id, status, ids.size(),
                              r.error().message());
    }
    // Each failed row is logged by insertRow; the others are still written.
    for (const auto& messageId : sent) (void)insertRow(*svc, *repo, {"", id, messageId, timestamp, status, source, ""});
  });
}

// Writes before returning, so the caller learns of a failure. Success is also returned when there
// is no repository, so it does not prove that a row exists.
parlo::util::Result<void> MyClient::persistMessage(message::Message row) {
  auto* repo = context.stores.messages;
  if (repo == nullptr) return parlo::util::ok();
  row.InstanceID = userID;
  return insertRow(context, *repo, row);
}

// False means that encoding failed and nothing was handed on; true means that the context took the
// event, not that it arrived. An empty override selects the token kept at construction.
bool MyClient::dispatch(Envelope& env, const std::string& tokenOverride) {
  auto& log = context.log(userID);
  const instance::Instance inst = Instance();
  auto json = stampAndEncode(env, tokenOverride.empty() ? token : tokenOverride, inst.Name, "queue");
  if (!json) return false;
  const auto* e = env.get("event");
  // A missing or non-string "event" gives an empty text, which then goes into the queue name and
  // the routing data.
  const std::string eventText = e != nullptr && e->is_string() ? std::string(e->get_string()) : "";
  const std::string queue = instanceQueueName(userID, eventText);
  const std::string name = env.eventName();
  log.LogInfo("[{}] ===== DISPATCHING WEBHOOK ===== Event: {}, Queue: {}, DataSize: {} bytes", userID, name, queue,
              json->size());
  // The text is moved into shared storage here, so its size has to be logged before this point.
  // The chat is read from the envelope, which the move leaves alone.
  context.deliver(
      inst, queue,
      {std::make_shared<const std::string>(std::move(*json)), eventText, chatOfData(env.get("data"), eventText)});
  return true;
}

// Works from the record passed in, token included, instead of the current one that dispatch reads.
// The reason must be in "data" before encoding, and the chat is left empty for routing.
void MyClient::publishLoggedOut(Envelope& env, const std::string& reason, const instance::Instance& inst) {
  auto& log = context.log(userID);
  const auto& cfg = context.config;
  env.set("event", boost::json::string("LoggedOut"));
  env.reencodeData()["reason"] = reason;
  auto json = stampAndEncode(env, inst.Token, inst.Name, "LoggedOut event");
  if (!json) return;
  const std::string queue = instanceQueueName(userID, "LoggedOut");
  log.LogInfo("[{}] ===== DISPATCHING LOGGEDOUT EVENT ===== Queue: {}", userID, queue);
  // The flags decide only whether this line is logged; the delivery below happens either way.
  if (cfg.AmqpGlobalEnabled || cfg.NatsGlobalEnabled)
    log.LogInfo("[{}] Sending LoggedOut to global queues - AMQP: {}, NATS: {}", userID, cfg.AmqpGlobalEnabled,
                cfg.NatsGlobalEnabled);
  context.deliver(inst, queue, {std::make_shared<const std::string>(std::move(*json)), "LoggedOut", {}});
}

// Returns false only when the case marked itself failed; dropped events and caught exceptions
// return true.
bool MyClient::myEventHandler(const parlo::Event& evt) {
  // A run that was handed over, cleared or deleted publishes nothing more for the instance,
  // whatever its connection still reports.
  if (context.myClient(userID).get() != this) {
    context.log(userID).LogDebug("[{}] Event of a replaced client dropped", userID);
    return true;
  }
  // A failing case must not take the client's dispatch down with it; the event is lost.
  try {
    return handle(evt);
  } catch (const std::exception& ex) {
    context.log(userID).LogError("[{}] Panic in event handler: {}", userID, ex.what());
  } catch (...) {
    context.log(userID).LogError("[{}] Panic in event handler", userID);
  }
  return true;
}

void EventCase::deliver(const char* event) {
  env.set("event", boost::json::string(event));
  m.dispatch(env);
}

void EventCase::skip() { log.LogWarn("[{}] ===== WEBHOOK SKIPPED ===== doWebhook=false", m.userID); }

// The record in memory changes first and keeps the new state even if the stored update fails,
// which is only logged.
void EventCase::updateConnected(bool connected, const std::string& reason) {
  m.changeInstance([&](instance::Instance& i) {
    i.Connected = connected;
    i.DisconnectReason = reason;
  });
  if (auto r = m.context.repo.UpdateConnected(m.userID, connected, reason); !r)
    log.LogError("[{}] Error updating instance: {}", m.userID, r.error().message());
}

// The key is the token of the current record, which can differ from the one kept at construction.
void EventCase::forgetUserInfo() {
  m.context.userInfoCache.erase(m.Instance().Token);
  log.LogInfo("[{}] User info cache entry cleared", m.userID);
}

// A type with its own case runs that and never its plain entry; a plain type is delivered
// unchanged under its registered name. False means that the type has neither.
bool EventTable::run(EventCase& c) const {
  const std::type_index t(c.evt.type());
  if (auto it = cases_.find(t); it != cases_.end()) {
    it->second(c);
    return true;
  }
  if (auto it = plain_.find(t); it != plain_.end()) {
    c.deliver(it->second);
    return true;
  }
  return false;
}

namespace {

// Filled once, on first use, and shared by all clients, so cases must keep per-event state in the
// EventCase.
const EventTable& eventTable() {
  static const EventTable table = [] {
    EventTable t;
    addConnectionCases(t);
    addContactCases(t);
    addMessageCases(t);
    addReceiptCases(t);
    addAppStateCases(t);
    return t;
  }();
  return table;
}

}  // namespace

bool MyClient::handle(const parlo::Event& evt) {
  auto& log = context.log(userID);
  const EventForm* form = evt.has_value() ? formOf(evt) : nullptr;
  if (form == nullptr) {
    log.LogWarn("[{}] Unhandled event {}: {}", userID, evt.has_value() ? evt.type().name() : "<nil>", "{}");
    return true;
  }
  // The values are positional and must follow the field order of EventCase. Push name and address
  // text are empty when there is no client or store.
  EventCase c{*this,
              evt,
              form->name,
              form->json,
              form->caseWritesEnvelope ? Envelope() : Envelope(form->json(evt)),
              log,
              WAClient && WAClient->Store ? WAClient->Store->PushName() : std::string(),
              WAClient && WAClient->Store ? WAClient->Store->GetJID().String() : std::string()};
  // The form is built again just for this log line, since the envelope may be empty or already
  // changed; for a message it carries no content.
  if (!eventTable().run(c))
    log.LogWarn("[{}] Unhandled event {}: {}", userID, form->name, encodeJson(form->json(evt), false));
  return !c.failed;
}

}  // namespace meridian::parlo_service
