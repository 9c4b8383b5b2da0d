#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "parlo/util/error.h"

namespace meridian::events {

// One kind of event destination, shared by every instance and safe for concurrent use. The
// meaning of the two texts after the payload depends on the destination (a mode and the
// instance id for the brokers, the instance id and token for WebSocket listeners, the
// instance's URL and id for webhooks).
class Producer {
 public:
  virtual ~Producer() = default;
  // Prepares the process-wide destinations when the process starts.
  virtual parlo::util::Result<void> CreateGlobalQueues() = 0;
  // Delivers one encoded event envelope under the queue name.
  virtual parlo::util::Result<void> Produce(std::string_view queueName, std::string_view payload,
                                            std::string_view third, std::string_view fourth) = 0;
  // The same for a payload the caller shares: a destination that keeps it past the call
  // (retries) holds this text instead of a copy of its own.
  virtual parlo::util::Result<void> ProduceShared(std::string_view queueName,
                                                  const std::shared_ptr<const std::string>& payload,
                                                  std::string_view third, std::string_view fourth) {
    return Produce(queueName, std::string_view(*payload), third, fourth);
  }
};

}  // namespace meridian::events
