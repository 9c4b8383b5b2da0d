#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/config/config.h"
#include "pkg/events/interfaces/producer.h"
#include "pkg/instance/model.h"
#include "pkg/logger/logger.h"
#include "pkg/parlo/service/interfaces/service.h"

namespace meridian::parlo_service {

// The four destinations, built once at start-up and shared by every instance.
struct Producers {
  events::Producer* rabbitmqProducer = nullptr;
  events::Producer* natsProducer = nullptr;
  events::Producer* websocketProducer = nullptr;
  events::Producer* webhookProducer = nullptr;
};

// The bytes of event texts that deliveries under way hold in the whole process, bounded. A text
// is admitted once the texts held leave it room (one larger than the bound, once nothing else
// is held), and its room is given back when the last destination lets go of it, a webhook's
// last retry included. Texts are admitted in the order they came, so a large one is not passed
// for ever by smaller ones. Thread-safe; an admitted text may outlive this object.
class HeldBytes {
 public:
  explicit HeldBytes(size_t bound);
  // Waits for room, then returns the same text, holding its room for as long as it lives.
  // waits(held, bound) is called once before a wait, without the lock held.
  std::shared_ptr<const std::string> admit(std::shared_ptr<const std::string> text,
                                           const std::function<void(size_t, size_t)>& waits = {});
  size_t held() const;

 private:
  struct State {
    parlo::util::Mutex mu;
    parlo::util::CondVar room;
    size_t held GUARDED_BY(mu) = 0;
    size_t bound = 0;  // set once, when made
    // Admission in arrival order: the ticket next handed out, and the one whose turn it is.
    uint64_t nextTicket GUARDED_BY(mu) = 0;
    uint64_t serving GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> state_;
};

// The runtime's delivery layer: filters each outgoing event by the instance's subscriptions
// and hands it to the destinations the instance switched on, and publishes selected events
// to the process-wide queues and subjects. Neither operation reports anything to its caller:
// failures end in the instance's log.
class EventDelivery {
 public:
  EventDelivery(const config::Config& cfg, Producers producers, logger::LoggerManager& loggerWrapper)
      : cfg_(cfg),
        producers_(producers),
        loggerWrapper_(loggerWrapper),
        held_(static_cast<size_t>(cfg.EventPendingMaxBytes)) {}

  // One event of one instance, read from its text. Returns once every destination has had its try.
  void CallWebhook(const instance::Instance& instance, std::string_view queueName, std::string_view jsonData);
  // The same for an event read already; its text is admitted to the held bytes first.
  void CallWebhook(const instance::Instance& instance, std::string_view queueName, const EncodedEvent& event);
  // The filter by the instance's subscriptions and the fan-out, for a text admitted already.
  void route(const instance::Instance& instance, std::string_view queueName, const EncodedEvent& event);
  // The fan-out after the filter: every switched-on destination gets the event in a task of
  // its own, so one that fails or hangs neither skips nor delays the others.
  void sendToQueueOrWebhook(const instance::Instance& instance, std::string_view queueName,
                            const std::shared_ptr<const std::string>& text);
  // One event for the whole process, by its name as the envelope carries it ("Message").
  void SendToGlobalQueues(std::string_view eventType, std::string_view payload, std::string_view userId);

  // Waits for room among the process's held bytes (see HeldBytes), logging on the instance's
  // log that the event waits.
  std::shared_ptr<const std::string> admit(const std::string& instanceId, std::shared_ptr<const std::string> text);
  size_t heldBytes() const { return held_.held(); }

 private:
  const config::Config& cfg_;
  const Producers producers_;
  logger::LoggerManager& loggerWrapper_;
  HeldBytes held_;
};

// The chat an envelope's "data" names for routing, as EncodedEvent::chat holds it.
std::string chatOfData(const boost::json::value* data, std::string_view event);

// The per-instance queue name: the instance id, ".", and the event name, all lower-cased.
std::string instanceQueueName(std::string_view instanceId, std::string_view eventName);

// The subscription list of an instance's Events text: valid names once each, in order;
// "MESSAGE", "SEND_MESSAGE" for the empty text. Rejected parts are logged on `log`.
std::vector<std::string> subscriptionsOf(const instance::Instance& instance, logger::Logger& log);

}  // namespace meridian::parlo_service
