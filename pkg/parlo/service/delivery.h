#pragma once

#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/events/interfaces/producer.h"
#include "pkg/instance/model.h"
#include "pkg/logger/logger.h"

namespace meridian::parlo_service {

// The four destinations, built once at start-up and shared by every instance.
struct Producers {
  events::Producer* rabbitmqProducer = nullptr;
  events::Producer* natsProducer = nullptr;
  events::Producer* websocketProducer = nullptr;
  events::Producer* webhookProducer = nullptr;
};

// The runtime's delivery layer: filters each outgoing event by the instance's subscriptions
// and hands it to the destinations the instance switched on, and publishes selected events
// to the process-wide queues and subjects. Neither operation reports anything to its caller:
// failures end in the instance's log.
class EventDelivery {
 public:
  EventDelivery(const config::Config& cfg, Producers producers, logger::LoggerManager& loggerWrapper)
      : cfg_(cfg), producers_(producers), loggerWrapper_(loggerWrapper) {}

  // One event of one instance. Returns once every destination has had its try.
  void CallWebhook(const instance::Instance& instance, std::string_view queueName, std::string_view jsonData);
  // The fan-out after the filter: every switched-on destination gets the event in a task of
  // its own, so one that fails or hangs neither skips nor delays the others.
  void sendToQueueOrWebhook(const instance::Instance& instance, std::string_view queueName, std::string_view jsonData);
  // One event for the whole process, by its name as the envelope carries it ("Message").
  void SendToGlobalQueues(std::string_view eventType, std::string_view payload, std::string_view userId);

 private:
  const config::Config& cfg_;
  const Producers producers_;
  logger::LoggerManager& loggerWrapper_;
};

// The per-instance queue name: the instance id, ".", and the event name, all lower-cased.
std::string instanceQueueName(std::string_view instanceId, std::string_view eventName);

// The subscription list of an instance's Events text: valid names once each, in order;
// "MESSAGE", "SEND_MESSAGE" for the empty text. Rejected parts are logged on `log`.
std::vector<std::string> subscriptionsOf(const instance::Instance& instance, logger::Logger& log);

}  // namespace meridian::parlo_service
