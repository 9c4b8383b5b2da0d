#include "pkg/events/nats/nats_producer.h"

#include <nats/nats.h>

#include "pkg/console/console.h"

namespace meridian::events::nats {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

std::string statusText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') return last;
  return natsStatus_GetText(s);
}

}  // namespace

NatsProducer::NatsProducer(std::string_view url, bool natsGlobalEnabled, std::vector<std::string> natsGlobalEvents,
                           logger::LoggerManager& loggerWrapper)
    : loggerWrapper_(loggerWrapper) {
  // Without a configured URL the client would try its default local address and publish to
  // whatever server listens there; an unconfigured destination stays off instead.
  if (url.empty()) return;
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::string text(url);
  // Messages go out through the client's flusher, which sends what publications have
  // buffered meanwhile in one write: a burst of events costs few writes, and a lone event
  // waits only for that task to wake.
  if (s == NATS_OK) s = natsOptions_SetURL(opts, text.c_str());
  natsConnection* conn = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    console::Log(console::LevelErr, "Failed to connect to NATS: {}", statusText(s));
    return;
  }
  conn_ = conn;
  natsGlobalEnabled_ = natsGlobalEnabled;
  natsGlobalEvents_ = std::move(natsGlobalEvents);
}

NatsProducer::~NatsProducer() {
  if (conn_ != nullptr) natsConnection_Destroy(conn_);
}

Result<void> NatsProducer::CreateGlobalQueues() { return ok(); }

Result<void> NatsProducer::Produce(std::string_view subject, std::string_view payload, std::string_view mode,
                                   std::string_view instanceId) {
  auto& log = loggerWrapper_.GetLogger(instanceId);
  // The info lines of an event go out together after the publication, with one write to the
  // file and one to the console: those writes are most of what an event costs here. They
  // keep their order, and a warning or error line follows them.
  fmt::memory_buffer starting, enabled;
  fmt::format_to(std::back_inserter(starting), "[{}] NATS Producer - Starting produce for subject: {}", instanceId,
                 subject);
  fmt::format_to(std::back_inserter(enabled), "[{}] NATS Producer - Global enabled: {}", instanceId,
                 natsGlobalEnabled_);
  const std::string_view first(starting.data(), starting.size()), second(enabled.data(), enabled.size());
  if (conn_ == nullptr) {
    log.LogInfoLines({first, second});
    log.LogWarn("[{}] NATS connection is nil", instanceId);
    return ok();
  }
  bool global = mode == "global";
  if (!global && mode != "enabled" && mode != "true") {
    log.LogInfoLines({first, second});
    return ok();
  }
  fmt::memory_buffer publishing, published;
  if (global) {
    fmt::format_to(std::back_inserter(publishing), "[{}] Publishing to global subject: {}", instanceId, subject);
  }
  std::string subj(subject);
  natsStatus s = natsConnection_Publish(conn_, subj.c_str(), payload.data(), static_cast<int>(payload.size()));
  if (s != NATS_OK) {
    Error err(statusText(s));
    if (global) {
      log.LogInfoLines({first, second, {publishing.data(), publishing.size()}});
      log.LogError("[{}] Failed to publish message to subject {}: {}", instanceId, subject, err.message());
    } else {
      log.LogInfoLines({first, second});
      log.LogError("[{}] Failed to publish message to instance subject {}: {}", instanceId, subject, err.message());
    }
    return fail(err);
  }
  if (global) {
    fmt::format_to(std::back_inserter(published), "[{}] Message published successfully to subject: {}", instanceId,
                   subject);
    log.LogInfoLines({first, second, {publishing.data(), publishing.size()}, {published.data(), published.size()}});
  } else {
    fmt::format_to(std::back_inserter(published), "[{}] Message published successfully to instance subject: {}",
                   instanceId, subject);
    log.LogInfoLines({first, second, {published.data(), published.size()}});
  }
  return ok();
}

std::unique_ptr<NatsProducer> NewNatsProducer(std::string_view url, bool natsGlobalEnabled,
                                              std::vector<std::string> natsGlobalEvents,
                                              logger::LoggerManager& loggerWrapper) {
  return std::make_unique<NatsProducer>(url, natsGlobalEnabled, std::move(natsGlobalEvents), loggerWrapper);
}

}  // namespace meridian::events::nats
