#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/util/clock.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/amqp/connection.h"
#include "pkg/events/interfaces/producer.h"
#include "pkg/logger/logger.h"

namespace meridian::amqp {
class Lane;
}  // namespace meridian::amqp

namespace meridian::events::rabbitmq {

struct RabbitOptions {
  // How long a publication may wait for the broker's confirmation before it counts as failed.
  std::chrono::milliseconds confirmTimeout{10000};
  std::chrono::seconds heartbeat{30};
  std::chrono::seconds reconnectWait{2};
};

// Publishes events to durable quorum queues through the default exchange, each publication
// confirmed by the broker, re-dialling the broker when it finds the connection closed.
// Concurrent publications share one confirm-mode channel of the connection, each waiting
// for its own confirm.
class RabbitMQProducer final : public Producer {
 public:
  // `conn` is the connection dialled at start-up, or null. `clock` paces the waits between
  // attempts; it and `loggerWrapper` must outlive the producer.
  RabbitMQProducer(std::shared_ptr<amqp::Connection> conn, bool amqpGlobalEnabled,
                   std::vector<std::string> amqpGlobalEvents, std::vector<std::string> amqpSpecificEvents,
                   std::string connStr, int maxRetries, logger::LoggerManager& loggerWrapper,
                   parlo::util::Clock& clock = parlo::util::Clock::real(), RabbitOptions opts = {});

  parlo::util::Result<void> CreateGlobalQueues() override;
  // third: the mode ("global", or the instance's switch "enabled"/"true"); fourth: the
  // instance id. Success means the broker confirmed the message.
  parlo::util::Result<void> Produce(std::string_view queueName, std::string_view payload, std::string_view mode,
                                    std::string_view instanceId) override;

  // Dials anew: three attempts, reconnectWait apart.
  parlo::util::Result<void> reconnect();
  // The open connection, dialling when there is none or it is closed.
  parlo::util::Result<std::shared_ptr<amqp::Connection>> ensureConnection();

  // The current connection (tests and shutdown).
  std::shared_ptr<amqp::Connection> connection();

 private:
  // A connection with its publishing side; the connection outlives the lane.
  struct Route {
    std::shared_ptr<amqp::Connection> conn;
    std::shared_ptr<amqp::Lane> lane;
  };
  parlo::util::Result<void> reconnectLocked() REQUIRES(connMu_);
  parlo::util::Result<Route> ensureRoute();
  parlo::util::Result<void> publishWithRetry(std::string_view queueName, std::string_view payload,
                                             std::string_view instanceId);

  parlo::util::Mutex connMu_;
  std::shared_ptr<amqp::Connection> conn_ GUARDED_BY(connMu_);
  std::shared_ptr<amqp::Lane> lane_ GUARDED_BY(connMu_);
  const bool amqpGlobalEnabled_;
  const std::vector<std::string> amqpGlobalEvents_;
  const std::vector<std::string> amqpSpecificEvents_;
  const std::string connStr_;
  const int maxRetries_;
  logger::LoggerManager& loggerWrapper_;
  parlo::util::Clock& clock_;
  const RabbitOptions opts_;
};

// The URL for logs: the password replaced by "***", "empty" and "invalid-url" for those cases.
std::string maskConnectionString(std::string_view url);

// The queues declared in advance for a global subscription group, in order; empty for a
// name with none.
const std::vector<std::string>& globalQueuesOf(std::string_view group);

}  // namespace meridian::events::rabbitmq
