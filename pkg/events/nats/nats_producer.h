#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/events/interfaces/producer.h"
#include "pkg/logger/logger.h"

struct __natsConnection;

namespace meridian::events::nats {

// Publishes events as core NATS messages on the subject the routing passes: no stream, no
// acknowledgement, no retry of its own. Reconnection after a broken connection is the
// client library's.
class NatsProducer final : public Producer {
 public:
  // An empty URL means NATS is not configured: no connection, nothing is ever published.
  // A failed connection is reported on the console; the producer works without one.
  NatsProducer(std::string_view url, bool natsGlobalEnabled, std::vector<std::string> natsGlobalEvents,
               logger::LoggerManager& loggerWrapper);
  ~NatsProducer() override;
  NatsProducer(const NatsProducer&) = delete;
  NatsProducer& operator=(const NatsProducer&) = delete;

  parlo::util::Result<void> CreateGlobalQueues() override;
  // third: the mode ("global", or the instance's switch "enabled"/"true"); fourth: the instance id.
  parlo::util::Result<void> Produce(std::string_view subject, std::string_view payload, std::string_view mode,
                                    std::string_view instanceId) override;

  bool connected() const { return conn_ != nullptr; }

 private:
  __natsConnection* conn_ = nullptr;
  bool natsGlobalEnabled_ = false;
  std::vector<std::string> natsGlobalEvents_;
  logger::LoggerManager& loggerWrapper_;
};

std::unique_ptr<NatsProducer> NewNatsProducer(std::string_view url, bool natsGlobalEnabled,
                                              std::vector<std::string> natsGlobalEvents,
                                              logger::LoggerManager& loggerWrapper);

}  // namespace meridian::events::nats
