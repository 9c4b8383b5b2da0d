#include "pkg/events/websocket/websocket_producer.h"

#include <algorithm>
#include <optional>

#include "parlo/protojson/format.h"
#include "parlo/util/bytes.h"
#include "parlo/util/mutex.h"
#include "pkg/console/console.h"

namespace meridian::events::websocket {

using parlo::util::ok;
using parlo::util::Result;

void appendFrame(std::string& out, std::string_view queueName, std::string_view payload) {
  std::string queue(queueName);
  std::transform(queue.begin(), queue.end(), queue.begin(),
                 [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); });
  out += "{\"payload\":";
  parlo::protojson::appendString(out, payload);
  out += ",\"queue\":";
  parlo::protojson::appendString(out, queue);
  out += "}\n";
}

std::string encodeFrame(std::string_view queueName, std::string_view payload) {
  std::string out;
  appendFrame(out, queueName, payload);
  return out;
}

Result<void> WebsocketProducer::CreateGlobalQueues() { return ok(); }

Result<void> WebsocketProducer::Produce(std::string_view queueName, std::string_view payload,
                                        std::string_view instanceId, std::string_view /*token*/) {
  std::shared_ptr<server::WebSocket> own;
  std::vector<std::shared_ptr<server::WebSocket>> all;
  {
    parlo::util::ReaderLock lk(clientsMux_);
    auto it = clients_.find(instanceId);
    if (it != clients_.end()) own = it->second;
    all = broadcast_;
  }
  // Nobody listens: nothing to encode or write.
  if (!own && all.empty()) return ok();
  auto& log = loggerWrapper_.GetLogger(instanceId);
  // One buffer per thread: a frame costs no allocation once the buffer has grown. A frame
  // that has to wait is copied into the connection's queue, so the buffer is free again
  // when the sends return.
  thread_local std::string frameBuffer;
  frameBuffer.clear();
  appendFrame(frameBuffer, queueName, payload);
  const std::string_view frame = frameBuffer;
  // The instance's own listener first: when its write fails at once (the connection is
  // closed, or the socket refused the frame) the event goes no further, not to the broadcast
  // listeners either. A frame that has to wait for the listener's socket is in that
  // connection's queue, in order, and counts as handed over: the broadcast listeners get it
  // at once, so a slow listener delays nobody else, and a later failure of it is still
  // logged and returned. The lock is not held while frames go out.
  auto reportOwn = [&](const Result<void>& r) {
    if (!r) {
      log.LogError("Erro ao enviar mensagem websocket para {}: {}", instanceId, r.error().message());
    } else {
      log.LogInfo("Mensagem websocket enviada com sucesso para instância {} na fila {}", instanceId, queueName);
    }
  };
  std::optional<server::SendOutcome> ownWrite;
  if (own) {
    ownWrite.emplace(own->send(frame));
    if (ownWrite->ready()) {
      auto r = ownWrite->get();
      reportOwn(r);
      if (!r) return r;
      ownWrite.reset();
    }
  }
  std::vector<server::SendOutcome> writes;
  writes.reserve(all.size());
  for (const auto& conn : all) writes.push_back(conn->send(frame));
  // A rare huge frame does not stay held by the thread.
  if (frameBuffer.capacity() > (size_t{64} << 10)) std::string().swap(frameBuffer);

  Result<void> out = ok();
  if (ownWrite) {
    out = ownWrite->get();
    reportOwn(out);
  }
  for (auto& w : writes) {
    if (auto r = w.get(); !r) log.LogError("Erro ao enviar mensagem broadcast websocket: {}", r.error().message());
  }
  return out;
}

void WebsocketProducer::AddClient(const std::string& instanceId, std::shared_ptr<server::WebSocket> conn) {
  {
    parlo::util::WriterLock lk(clientsMux_);
    clients_[instanceId] = std::move(conn);
  }
  loggerWrapper_.GetLogger(instanceId).LogInfo("Cliente websocket adicionado para instância: {}", instanceId);
}

void WebsocketProducer::RemoveClient(const std::string& instanceId, const std::shared_ptr<server::WebSocket>& conn) {
  {
    parlo::util::WriterLock lk(clientsMux_);
    auto it = clients_.find(instanceId);
    if (it != clients_.end() && it->second == conn) clients_.erase(it);
  }
  loggerWrapper_.GetLogger(instanceId).LogInfo("Cliente websocket removido para instância: {}", instanceId);
}

void WebsocketProducer::AddBroadcastClient(std::shared_ptr<server::WebSocket> conn) {
  {
    parlo::util::WriterLock lk(clientsMux_);
    broadcast_.push_back(std::move(conn));
  }
  console::Log(console::LevelInfo, "Cliente broadcast websocket adicionado");
}

void WebsocketProducer::RemoveBroadcastClient(const std::shared_ptr<server::WebSocket>& conn) {
  {
    parlo::util::WriterLock lk(clientsMux_);
    auto it = std::find(broadcast_.begin(), broadcast_.end(), conn);
    if (it != broadcast_.end()) broadcast_.erase(it);
  }
  console::Log(console::LevelInfo, "Cliente broadcast websocket removido");
}

std::pair<size_t, size_t> WebsocketProducer::listenerCounts() const {
  parlo::util::ReaderLock lk(clientsMux_);
  return {clients_.size(), broadcast_.size()};
}

void registerWsRoute(server::RouterGroup& engine, std::string globalApiKey, WebsocketProducer& producer) {
  engine.GET("/ws", {[key = std::move(globalApiKey), &producer](server::Context& c) {
               auto token = c.request().query("token");
               if (!token || !parlo::util::constantTimeEqual(*token, key)) {
                 // The presented token is not written: it may be a near miss of the key.
                 console::Log(console::LevelErr, "[WS] token rejected for the event stream");
                 c.abortWithError(401, "Token inválido");
                 return;
               }
               ServeWs(c, c.request().query("instanceId").value_or(""), producer);
             }});
}

void ServeWs(server::Context& c, const std::string& instanceId, WebsocketProducer& producer) {
  console::Log(console::LevelInfo, "Iniciando upgrade da conexão WebSocket");
  // Every origin is accepted: listeners are programs holding the global key, not pages.
  console::Log(console::LevelInfo, "Verificando origem da conexão WebSocket");
  server::WebSocketUpgrade up;
  up.onOpen = [&producer, instanceId](const std::shared_ptr<server::WebSocket>& conn) {
    console::Log(console::LevelInfo, "Conexão WebSocket estabelecida com sucesso");
    if (!instanceId.empty()) {
      producer.AddClient(instanceId, conn);
    } else {
      producer.AddBroadcastClient(conn);
    }
  };
  up.onClose = [&producer, instanceId](const std::shared_ptr<server::WebSocket>& conn) {
    if (!instanceId.empty()) {
      producer.RemoveClient(instanceId, conn);
    } else {
      producer.RemoveBroadcastClient(conn);
    }
    conn->close();
  };
  up.onFail = [](const parlo::util::Error& err) {
    console::Log(console::LevelErr, "Erro ao fazer upgrade da conexão websocket: {}", err.message());
  };
  c.upgradeWebSocket(std::move(up));
}

}  // namespace meridian::events::websocket
