/*
 * Takes an event's JSON text and hands it to the producers an instance or the configuration has
 * switched on. For an instance, CallWebhook admits the text through HeldBytes, which may block the
 * caller until earlier texts are let go, then route matches the event against the instance's
 * subscriptions and sendToQueueOrWebhook starts one job per destination. SendToGlobalQueues is a
 * separate path that chooses by configuration lists and does not count its payload against that
 * bound. Both paths look events up in the same group table and end in runTogether, so they return
 * only after their producers' calls have returned.
 */
#include "pkg/parlo/service/delivery.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include <boost/json/parse.hpp>

#include "parlo/util/mutex.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"
#include "pkg/internal/event_types/event_types.h"

namespace meridian::parlo_service {

namespace {

// As deep as node JSON may nest.
constexpr std::size_t kEnvelopeMaxDepth = 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && parlo::util::AsciiLower(a) == parlo::util::AsciiLower(b);
}

// The group of an event in each routing table: per instance, global AMQP, global NATS;
// empty where the event has none.
struct Groups {
  // The views refer to string literals, so copying or keeping them needs no owner.
  std::string_view instance, amqp, nats;
};

// The table is built once, on first use, and is never changed, so a returned pointer stays valid
// and may be read from several threads. Null means the event has no entry; callers must test for
// it.
const Groups* groupsOf(std::string_view event) {
  static const std::map<std::string, Groups, std::less<>> table = [] {
    std::map<std::string, Groups, std::less<>> t;
    // Passing false for nats leaves that column empty: Picture and UserAbout can reach an instance
    // or global AMQP by group, but not global NATS.
    auto all = [&](std::initializer_list<const char*> names, std::string_view g, bool nats = true) {
      for (const char* n : names) t[n] = {g, g, nats ? g : std::string_view()};
    };
    all({"Message"}, "MESSAGE");
    all({"SendMessage"}, "SEND_MESSAGE");
    all({"Receipt"}, "READ_RECEIPT");
    // Without an AMQP group this event ends SendToGlobalQueues early in fallback mode; only the
    // list of specific events can select it there.
    t["ButtonClick"] = {"BUTTON_CLICK", {}, {}};
    all({"Presence"}, "PRESENCE");
    all({"ChatPresence", "Archive"}, "CHAT_PRESENCE");
    all({"HistorySync"}, "HISTORY_SYNC");
    all({"CallOffer", "CallAccept", "CallTerminate", "CallOfferNotice", "CallRelayLatency"}, "CALL");
    all({"Connected", "PairSuccess", "TemporaryBan", "LoggedOut", "ConnectFailure", "Disconnected"}, "CONNECTION");
    all({"LabelEdit", "LabelAssociationChat", "LabelAssociationMessage"}, "LABEL");
    all({"Contact", "PushName"}, "CONTACT");
    all({"GroupInfo", "JoinedGroup"}, "GROUP");
    all({"NewsletterJoin", "NewsletterLeave"}, "NEWSLETTER");
    all({"QRCode", "QRTimeout", "QRSuccess"}, "QRCODE");
    all({"Picture"}, "PICTURE", false);
    all({"UserAbout"}, "USER_ABOUT", false);
    return t;
  }();
  auto it = table.find(event);
  return it == table.end() ? nullptr : &it->second;
}

// Ignores case, so a subscription "message" matches the group MESSAGE. contains below compares
// exactly and is used for "ALL", for removing duplicates and for the configured global lists.
bool holds(const std::vector<std::string>& list, std::string_view group) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return equalsIgnoreCase(s, group); });
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Exact and case-sensitive: "True" or "1" leaves a destination off.
bool switchedOn(std::string_view text) { return text == "enabled" || text == "true"; }

// Two entries MESSAGE and CALL give "[MESSAGE CALL]"; an empty list gives "[]".
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Runs the jobs at the same time and returns when all have ended. The last runs on the calling
// thread, which would otherwise only wait: an instance with one destination (the usual webhook)
// then hands nothing to the pool.
void runTogether(std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  std::function<void()> last = std::move(jobs.back());
  jobs.pop_back();
  parlo::util::Mutex mu;
  parlo::util::CondVar done;
  // Counts only the jobs handed out, not the last one, and is set before any of them starts. With
  // a single job it is zero and the wait at the end returns at once.
  size_t left = jobs.size();
  for (auto& job : jobs) {
    // Holds mu, done and left by reference, which works because this function does not return
    // before left is zero. The notification happens with mu held, so the waiter cannot see zero
    // and destroy done while notify_all is still running.
    auto run = [&, job = std::move(job)] {
      job();
      parlo::util::MutexLock lk(mu);
      if (--left == 0) done.notify_all();
    };
    // When spawn does not take the job it runs here instead, so left still reaches zero. mu must
    // not be held at this point, because run locks it.
    if (!parlo::util::spawn(run)) run();
  }
  last();
  parlo::util::MutexLock lk(mu);
  done.wait(lk, [&]() REQUIRES(mu) { return left == 0; });
}

}  // namespace

// A Receipt carries Chat directly in data, other events carry it in data.Info. A missing or
// wrongly typed step gives an empty string, which route takes as no chat.
std::string chatOfData(const boost::json::value* data, std::string_view event) {
  if (data == nullptr || !data->is_object()) return {};
  const boost::json::object* holder = &data->get_object();
  if (event != "Receipt") {
    const auto* info = holder->if_contains("Info");
    if (info == nullptr || !info->is_object()) return {};
    holder = &info->get_object();
  }
  const auto* chat = holder->if_contains("Chat");
  return chat != nullptr && chat->is_string() ? std::string(chat->get_string()) : std::string();
}

HeldBytes::HeldBytes(size_t bound) : state_(std::make_shared<State>()) { state_->bound = bound; }

// Lets texts in strictly in order of arrival, blocking the calling thread until its turn has come
// and there is room. With a bound of 100 and 60 held, a text of 50 waits, and a later one of 10
// waits behind it although it would fit; so a stream of small texts cannot starve a large one.
std::shared_ptr<const std::string> HeldBytes::admit(std::shared_ptr<const std::string> text,
                                                    const std::function<void(size_t, size_t)>& waits) {
  const size_t n = text->size();
  {
    parlo::util::MutexLock lk(state_->mu);
    const uint64_t ticket = state_->nextTicket++;
    const auto fits = [&]() REQUIRES(state_->mu) {
      // The held == 0 case admits a text larger than the whole bound once nothing else is held;
      // otherwise it would wait forever and block every ticket after it.
      return state_->serving == ticket && (state_->held == 0 || state_->held + n <= state_->bound);
    };
    if (!fits() && waits) {
      const size_t held = state_->held;
      // The callback runs without the lock so that it does not stall other admissions or releases.
      // The ticket is already taken, so the place in line is kept, and the wait below tests the
      // condition afresh.
      lk.unlock();
      waits(held, state_->bound);
      lk.lock();
    }
    state_->room.wait(lk, fits);
    state_->held += n;
    ++state_->serving;
  }
  // The next in line may fit in what is left.
  state_->room.notify_all();
  // The room goes back with the last copy of the text, whoever holds it then.
  struct Holder {
    Holder(std::shared_ptr<const std::string> t, std::shared_ptr<State> s) : text(std::move(t)), state(std::move(s)) {}
    // A copy would give the same bytes back twice.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<State> state;
    // The text is const, so its size here equals the amount added on admission. Holder owns a
    // share of the state, so a text may outlive the HeldBytes that admitted it.
    ~Holder() {
      {
        parlo::util::MutexLock lk(state->mu);
        state->held -= text->size();
      }
      state->room.notify_all();
    }
  };
  auto holder = std::make_shared<const Holder>(std::move(text), state_);
  // Uses the shared_ptr aliasing constructor: the result points at the string but shares ownership
  // of the holder, so the last copy to go runs the destructor above.
  return {holder, holder->text.get()};
}

// May exceed the bound while a single oversized text is held.
size_t HeldBytes::held() const {
  parlo::util::MutexLock lk(state_->mu);
  return state_->held;
}

std::shared_ptr<const std::string> EventDelivery::admit(const std::string& instanceId,
                                                        std::shared_ptr<const std::string> text) {
  // Read before the text is moved away, since the callback needs the size for its log line.
  const size_t n = text->size();
  return held_.admit(std::move(text), [&](size_t held, size_t bound) {
    loggerWrapper_.GetLogger(instanceId)
        .LogWarn("[{}] Event of {} bytes waits for room: pending deliveries hold {} of {} bytes", instanceId, n, held,
                 bound);
  });
}

// Instance "Ab1" and event "Message" give "ab1.message".
std::string instanceQueueName(std::string_view instanceId, std::string_view eventName) {
  return parlo::util::AsciiLower(std::string(instanceId) + "." + std::string(eventName));
}

// An empty Events field means the two defaults, but a field whose parts are all discarded gives an
// empty list, which matches nothing. Parts are not trimmed, and repeats are kept once.
std::vector<std::string> subscriptionsOf(const instance::Instance& instance, logger::Logger& log) {
  if (instance.Events.empty()) return {"MESSAGE", "SEND_MESSAGE"};
  std::vector<std::string> out;
  std::string_view rest = instance.Events;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    if (!event_types::IsEventType(part)) {
      log.LogWarn("[{}] Message type discarded: {}", instance.Id, part);
    } else if (!contains(out, part)) {
      out.emplace_back(part);
    }
    // Must come before the step forward: npos + 1 wraps to 0, so the loop would read the same last
    // part forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Parses the envelope only to learn the event name and chat; the text is delivered as it came in.
void EventDelivery::CallWebhook(const instance::Instance& instance, std::string_view queueName,
                                std::string_view jsonData) {
  auto& log = loggerWrapper_.GetLogger(instance.Id);
  boost::system::error_code ec;
  // Message and history events nest far deeper than the parser's default allows; the
  // parser keeps its own stack, so a generous depth costs no recursion.
  boost::json::parse_options opts;
  opts.max_depth = kEnvelopeMaxDepth;
  auto parsed = boost::json::parse(jsonData, ec, {}, opts);
  if (ec || !parsed.is_object()) {
    log.LogError("[{}] Event not delivered, unreadable envelope: {}", instance.Id,
                 ec ? ec.message() : "not a JSON object");
    return;
  }
  const auto& env = parsed.get_object();
  const auto* eventValue = env.if_contains("event");
  if (eventValue == nullptr || !eventValue->is_string()) {
    log.LogError("[{}] Event not delivered, envelope without an event name", instance.Id);
    return;
  }
  EncodedEvent read{nullptr, std::string(eventValue->get_string()), {}};
  read.chat = chatOfData(env.if_contains("data"), read.event);
  // Frees the parsed tree before admit, which may block for long. env and eventValue are invalid
  // from here on, so whatever is needed from them must already be copied into read.
  parsed = nullptr;
  read.text = admit(instance.Id, std::make_shared<const std::string>(jsonData));
  route(instance, queueName, read);
}

void EventDelivery::CallWebhook(const instance::Instance& instance, std::string_view queueName,
                                const EncodedEvent& event) {
  // Works on a copy so that its text can be replaced by the counted pointer; the room stays taken
  // at least until route returns. event.text must not be null.
  EncodedEvent admitted = event;
  admitted.text = admit(instance.Id, event.text);
  route(instance, queueName, admitted);
}

// Tries the rules from broad to narrow and sends at most once: ALL, then the event's group, then
// the kind of chat. A Message in a chat ending in "@g.us" is thus delivered to an instance
// subscribed only to GROUP.
void EventDelivery::route(const instance::Instance& instance, std::string_view queueName, const EncodedEvent& e) {
  auto& log = loggerWrapper_.GetLogger(instance.Id);
  const std::string& event = e.event;
  const auto& jsonData = e.text;
  auto subscriptions = subscriptionsOf(instance, log);
  // Checked before the table lookup, so ALL also delivers events the table does not know.
  if (contains(subscriptions, "ALL")) {
    log.LogInfo("[{}] Event received of type {}", instance.Id, event);
    return sendToQueueOrWebhook(instance, queueName, jsonData);
  }
  log.LogInfo("[{}] subscriptions {} eventType {}", instance.Id, listText(subscriptions), event);
  const Groups* groups = groupsOf(event);
  if (groups == nullptr) return;
  bool subscribed =
      holds(subscriptions, groups->instance) || (event == "ButtonClick" && holds(subscriptions, "MESSAGE"));
  if (subscribed) {
    log.LogInfo("[{}] Event received of type {}", instance.Id, event);
    return sendToQueueOrWebhook(instance, queueName, jsonData);
  }
  if (event != "Message" && event != "SendMessage" && event != "Receipt") return;
  const std::string& chat = e.chat;
  if (chat.empty()) return;
  if (endsWith(chat, "@g.us") && holds(subscriptions, "GROUP")) {
    log.LogInfo("[{}] Event received of type {} (Group)", instance.Id, event);
    return sendToQueueOrWebhook(instance, queueName, jsonData);
  }
  if (endsWith(chat, "@newsletter") && holds(subscriptions, "NEWSLETTER")) {
    log.LogInfo("[{}] Event received of type {} (Newsletter)", instance.Id, event);
    return sendToQueueOrWebhook(instance, queueName, jsonData);
  }
}

void EventDelivery::sendToQueueOrWebhook(const instance::Instance& instance, std::string_view queueName,
                                         const std::shared_ptr<const std::string>& jsonData) {
  auto& log = loggerWrapper_.GetLogger(instance.Id);
  struct Destination {
    bool on;
    events::Producer* producer;
    // Passed on as the last two arguments of ProduceShared; their meaning differs by producer, for
    // example instance id and token for websocket, but URL and instance id for webhook.
    std::string third, fourth;
    const char* name;
  };
  const Destination all[] = {
      {switchedOn(instance.RabbitmqEnable), producers_.rabbitmqProducer, instance.RabbitmqEnable, instance.Id,
       "rabbitmq"},
      {switchedOn(instance.NatsEnable), producers_.natsProducer, instance.NatsEnable, instance.Id, "nats"},
      {switchedOn(instance.WebSocketEnable), producers_.websocketProducer, instance.Id, instance.Token, "websocket"},
      {!instance.Webhook.empty() && instance.Webhook != "disabled", producers_.webhookProducer, instance.Webhook,
       instance.Id, "webhook"},
  };
  std::vector<std::function<void()>> jobs;
  for (const auto& d : all) {
    if (!d.on || d.producer == nullptr) continue;
    // d, log and instance are held by reference, which is valid because runTogether waits for each
    // job before this function's locals go away. A failure is only logged and does not stop the
    // other destinations.
    jobs.push_back([&log, &d, &instance, queueName, jsonData] {
      if (auto r = d.producer->ProduceShared(queueName, jsonData, d.third, d.fourth); !r) {
        log.LogError("[{}] Failed to send message to {}: {}", instance.Id, d.name, r.error().message());
      } else {
        log.LogInfo("[{}] Message sent to {} successfully", instance.Id, d.name);
      }
    });
  }
  runTogether(std::move(jobs));
}

void EventDelivery::SendToGlobalQueues(std::string_view eventType, std::string_view payload, std::string_view userId) {
  auto& log = loggerWrapper_.GetLogger(std::string(userId));
  log.LogInfo("[{}] Starting sendToGlobalQueues for event: {}", userId, eventType);
  const Groups* groups = groupsOf(eventType);
  const std::string queue = parlo::util::AsciiLower(eventType);
  // An event that the fallback table does not map ends the whole call, NATS included.
  bool specificMode = !cfg_.AmqpSpecificEvents.empty();
  // Past this check, fallback mode can rely on groups being non-null, and the job below reads
  // groups->amqp without testing it.
  if (cfg_.AmqpGlobalEnabled && !specificMode && (groups == nullptr || groups->amqp.empty())) {
    log.LogInfo("[{}] Using AMQP_GLOBAL_EVENTS (fallback mode)", userId);
    log.LogInfo("[{}] Event {} not mapped to global event type", userId, eventType);
    return;
  }
  std::vector<std::function<void()>> jobs;
  if (cfg_.AmqpGlobalEnabled) {
    jobs.push_back([&] {
      bool selected = false;
      if (specificMode) {
        log.LogInfo("[{}] Using AMQP_SPECIFIC_EVENTS (priority over AMQP_GLOBAL_EVENTS)", userId);
        // Specific mode compares the event name, such as "LoggedOut"; fallback mode compares its
        // group, such as "CONNECTION".
        selected = contains(cfg_.AmqpSpecificEvents, eventType);
        if (selected) log.LogInfo("[{}] Event {} found in AMQP_SPECIFIC_EVENTS", userId, eventType);
      } else {
        log.LogInfo("[{}] Using AMQP_GLOBAL_EVENTS (fallback mode)", userId);
        selected = contains(cfg_.AmqpGlobalEvents, groups->amqp);
        if (selected) log.LogInfo("[{}] Event group {} found in AMQP_GLOBAL_EVENTS", userId, groups->amqp);
      }
      if (!selected) {
        log.LogInfo("[{}] Event {} not configured for AMQP", userId, eventType);
        return;
      }
      if (producers_.rabbitmqProducer == nullptr) return;
      log.LogInfo("[{}] Sending to AMQP queue: {}", userId, queue);
      if (auto r = producers_.rabbitmqProducer->Produce(queue, payload, "global", userId); !r) {
        log.LogError("[{}] Failed to send message to RabbitMQ global queue {}: {}", userId, queue, r.error().message());
      } else {
        log.LogInfo("[{}] Successfully sent message to RabbitMQ global queue {}", userId, queue);
      }
    });
  }
  // The null test is needed here: with AMQP off or in specific mode, an event the table does not
  // know gets this far.
  if (cfg_.NatsGlobalEnabled && groups != nullptr && !groups->nats.empty() &&
      contains(cfg_.NatsGlobalEvents, groups->nats) && producers_.natsProducer != nullptr) {
    jobs.push_back([&] {
      log.LogInfo("[{}] Sending to NATS subject: {}", userId, queue);
      if (auto r = producers_.natsProducer->Produce(queue, payload, "global", userId); !r) {
        log.LogError("[{}] Failed to send message to NATS global subject {}: {}", userId, queue, r.error().message());
      } else {
        log.LogInfo("[{}] Successfully sent message to NATS global subject {}", userId, queue);
      }
    });
  }
  // The broker and NATS steps run side by side: a broker that is down delays only itself.
  runTogether(std::move(jobs));
}

}  // namespace meridian::parlo_service
