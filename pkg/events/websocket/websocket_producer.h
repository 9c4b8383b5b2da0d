#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/events/interfaces/producer.h"
#include "pkg/logger/logger.h"
#include "pkg/server/context.h"
#include "pkg/server/router.h"

namespace meridian::events::websocket {

// The event stream's listeners: one per instance, and the broadcast listeners that receive
// every instance's events. Each event is one text frame {"payload": <envelope text>,
// "queue": <queue name>} followed by a line feed.
class WebsocketProducer final : public Producer {
 public:
  explicit WebsocketProducer(logger::LoggerManager& loggerWrapper) : loggerWrapper_(loggerWrapper) {}

  parlo::util::Result<void> CreateGlobalQueues() override;
  // third: the instance id; fourth: the instance token (not used). Fails when the instance's
  // own listener could not be written to; when that is known at once, the broadcast
  // listeners do not get the event either.
  parlo::util::Result<void> Produce(std::string_view queueName, std::string_view payload, std::string_view instanceId,
                                    std::string_view token) override;

  // A newer listener of an instance replaces the older one, which stays open but receives
  // nothing further.
  void AddClient(const std::string& instanceId, std::shared_ptr<server::WebSocket> conn);
  // Removes the instance's entry only while it still holds this connection: a listener that
  // ends never takes a newer listener's place with it.
  void RemoveClient(const std::string& instanceId, const std::shared_ptr<server::WebSocket>& conn);
  void AddBroadcastClient(std::shared_ptr<server::WebSocket> conn);
  void RemoveBroadcastClient(const std::shared_ptr<server::WebSocket>& conn);

  // How many listeners are registered (instance listeners, broadcast listeners).
  std::pair<size_t, size_t> listenerCounts() const;

 private:
  mutable parlo::util::SharedMutex clientsMux_;
  std::map<std::string, std::shared_ptr<server::WebSocket>, std::less<>> clients_ GUARDED_BY(clientsMux_);
  std::vector<std::shared_ptr<server::WebSocket>> broadcast_ GUARDED_BY(clientsMux_);
  logger::LoggerManager& loggerWrapper_;
};

// The frame of one event, the same bytes for every listener; appendFrame adds it to `out`.
std::string encodeFrame(std::string_view queueName, std::string_view payload);
void appendFrame(std::string& out, std::string_view queueName, std::string_view payload);

// Turns an admitted "/ws" request into a listener of one instance (instanceId not empty) or
// of all instances.
void ServeWs(server::Context& c, const std::string& instanceId, WebsocketProducer& producer);

// GET "/ws": admits a request whose query "token" is the global API key and hands it to
// ServeWs with its "instanceId"; anything else is answered 401 {"error": "Token inválido"}.
void registerWsRoute(server::RouterGroup& engine, std::string globalApiKey, WebsocketProducer& producer);

}  // namespace meridian::events::websocket
