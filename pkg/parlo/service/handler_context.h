#pragma once

// What the event handler of an instance's client reaches of the runtime.
#include <functional>
#include <memory>
#include <string>

#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "pkg/config/config.h"
#include "pkg/instance/model.h"
#include "pkg/instance/repository.h"
#include "pkg/logger/logger.h"
#include "pkg/parlo/service/cache.h"
#include "pkg/parlo/service/interfaces/service.h"
#include "pkg/parlo/service/interfaces/values.h"
#include "pkg/passkey/ceremony/store.h"

namespace meridian::message {
class MessageRepository;
}
namespace meridian::label {
class LabelRepository;
}
namespace meridian::storage {
class MediaStorage;
}
namespace meridian::poll {
class PollService;
}

namespace meridian::parlo_service {

class MyClient;

// Where the event handler keeps what events leave behind; each may be absent, and what
// would go there is then not kept. They must outlive the runtime.
struct RuntimeStores {
  message::MessageRepository* messages = nullptr;
  label::LabelRepository* labels = nullptr;
  // Received media, when MINIO_ENABLED.
  storage::MediaStorage* media = nullptr;
  poll::PollService* polls = nullptr;
};

// The runtime as the event handler, the QR task and the presence task see it: its stores and
// settings, and the few steps of its own an event starts. The runtime holds one for all its
// instances, so it outlives every handler; the steps may be called from any thread.
struct HandlerContext {
  instance::InstanceRepository& repo;
  const config::Config& config;
  const RuntimeStores& stores;
  logger::LoggerManager& loggers;
  parlo::util::Clock& clock;
  // The user-info records of the running instances, by token.
  ExpiringCache<Values>& userInfoCache;
  // The instances whose client an undecryptable message reconnected in the last 10 minutes:
  // any contact can send one, so at most one such reconnect per instance in that time.
  ExpiringCache<bool>& undecryptableReconnects;
  passkey::ceremony::Store& ceremonies;
  // Host of the WhatsApp web client in passkey open links.
  const std::string& webClientHost;
  // Where new QR codes are drawn for a person to scan.
  std::function<void(const std::string&)> showQr;
  // Starts a background task.
  std::function<void(std::function<void()>)> spawn;
  // Hands an encoded envelope to the instance's destinations (and the process-wide ones);
  // waits while the process's pending deliveries hold their bound of bytes.
  std::function<void(const instance::Instance&, const std::string& queueName, EncodedEvent event)> deliver;
  // The event-handler state that currently runs the instance; an older one stops its work.
  std::function<std::shared_ptr<MyClient>(const std::string& id)> myClient;
  // Stops the instance's client task; true when a task took the signal.
  std::function<bool(const std::string& id)> raiseKill;
  std::function<void(const std::shared_ptr<MyClient>&)> startPresenceTask;
  // Starts the instance's client over.
  std::function<parlo::util::Result<void>(const std::string& id)> reconnect;
  // The process is stopping: no client may connect again, since it would receive and
  // acknowledge what the stop no longer delivers.
  std::function<bool()> stopping;

  logger::Logger& log(const std::string& id) const { return loggers.GetLogger(id); }
};

}  // namespace meridian::parlo_service
