/*
 * Publishes events to RabbitMQ queues over one shared connection and the publishing lane attached
 * to it. Produce obtains both through ensureRoute, which redials when either is gone, then
 * prepares the queue and publishes with retries. CreateGlobalQueues declares the configured queues
 * on a separate channel of the same connection. The connection and lane are guarded by connMu_ and
 * are replaced together, so callers work on copies taken under that lock.
 */
#include "pkg/events/rabbitmq/rabbitmq_producer.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <optional>

#include "parlo/util/context.h"
#include "parlo/util/mutex.h"
#include "parlo/util/strconv.h"
#include "pkg/amqp/lane.h"
#include "pkg/console/console.h"

namespace meridian::events::rabbitmq {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

using amqp::ChannelOps;
using amqp::Lane;
using amqp::onChannel;

// Maps a configured event group to its queue names; CHAT_PRESENCE, for example, gives
// "chatpresence" and "archive". The match is exact and case-sensitive, and an unknown group yields
// an empty list, not an error. The returned reference stays valid because both the table and the
// empty list are static.
const std::vector<std::string>& globalQueuesOf(std::string_view group) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"MESSAGE", {"message"}},
      {"SEND_MESSAGE", {"sendmessage"}},
      {"READ_RECEIPT", {"receipt"}},
      {"PRESENCE", {"presence"}},
      {"HISTORY_SYNC", {"historysync"}},
      {"CHAT_PRESENCE", {"chatpresence", "archive"}},
      {"CALL", {"calloffer", "callaccept", "callterminate", "calloffernotice", "callrelaylatency"}},
      {"CONNECTION", {"connected", "pairsuccess", "temporaryban", "loggedout", "connectfailure", "disconnected"}},
      {"LABEL", {"labeledit", "labelassociationchat", "labelassociationmessage"}},
      {"CONTACT", {"contact", "pushname"}},
      {"GROUP", {"groupinfo", "joinedgroup"}},
      {"NEWSLETTER", {"newsletterjoin", "newsletterleave"}},
      {"QRCODE", {"qrcode", "qrtimeout", "qrsuccess"}},
  };
  static const std::vector<std::string> none;
  auto it = table.find(group);
  return it == table.end() ? none : it->second;
}

std::string maskConnectionString(std::string_view url) {
  if (url.empty()) return "empty";
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "invalid-url";
  boost::urls::url u(*parsed);
  if (u.has_password()) u.set_password("***");
  return std::string(u.buffer());
}

RabbitMQProducer::RabbitMQProducer(std::shared_ptr<amqp::Connection> conn, bool amqpGlobalEnabled,
                                   std::vector<std::string> amqpGlobalEvents,
                                   std::vector<std::string> amqpSpecificEvents, std::string connStr, int maxRetries,
                                   logger::LoggerManager& loggerWrapper, parlo::util::Clock& clock, RabbitOptions opts)
    : conn_(std::move(conn)),
      amqpGlobalEnabled_(amqpGlobalEnabled),
      amqpGlobalEvents_(std::move(amqpGlobalEvents)),
      amqpSpecificEvents_(std::move(amqpSpecificEvents)),
      connStr_(std::move(connStr)),
      maxRetries_(maxRetries),
      loggerWrapper_(loggerWrapper),
      clock_(clock),
      opts_(opts) {}

// Returns a shared copy, so the connection object outlives a reconnect that replaces conn_ while
// the caller is still using it.
std::shared_ptr<amqp::Connection> RabbitMQProducer::connection() {
  parlo::util::MutexLock lk(connMu_);
  return conn_;
}

Result<void> RabbitMQProducer::reconnect() {
  parlo::util::MutexLock lk(connMu_);
  return reconnectLocked();
}

// The caller must hold connMu_. It stays held through the dials and the waits between them, so
// other threads wait for this outcome instead of dialling in parallel.
Result<void> RabbitMQProducer::reconnectLocked() {
  if (connStr_.empty()) return fail(Error("connection string is empty - RabbitMQ URL not configured"));
  console::Log(console::LevelInfo, "Starting RabbitMQ reconnection process with URL: {}",
               maskConnectionString(connStr_));
  std::optional<Error> last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    console::Log(console::LevelInfo, "Tentando reconectar ao RabbitMQ (tentativa {}/3)", attempt);
    auto conn = amqp::Connection::dial(connStr_, opts_.heartbeat);
    if (conn) {
      conn_ = std::shared_ptr<amqp::Connection>(std::move(*conn));
      // A lane belongs to one connection, so a new connection needs a new lane at once.
      lane_ = Lane::attach(*conn_);
      console::Log(console::LevelInfo, "Reconectado com sucesso ao RabbitMQ com heartbeat de 30s");
      return ok();
    }
    // Both are cleared on failure, so a later ensureRoute finds no connection and dials again.
    conn_.reset();
    lane_.reset();
    last = conn.error();
    console::Log(console::LevelErr, "Falha na tentativa {}/3 de reconexão: {}", attempt, last->message());
    // Waits follow the first and second failures only; after the third the error returns directly.
    if (attempt < 3) clock_.sleepFor(parlo::util::Context(), opts_.reconnectWait);
  }
  return fail(Error::wrap("falha ao reconectar após 3 tentativas", *last));
}

Result<std::shared_ptr<amqp::Connection>> RabbitMQProducer::ensureConnection() {
  auto route = ensureRoute();
  if (!route) return fail(route.error());
  return route->conn;
}

// Hands out the connection and its lane as a matching pair, reconnecting first if the connection
// is missing or closed or the lane reports it lost. A lane that does not exist yet is not a reason
// to redial.
Result<RabbitMQProducer::Route> RabbitMQProducer::ensureRoute() {
  parlo::util::MutexLock lk(connMu_);
  if (!conn_ || conn_->isClosed() || (lane_ && lane_->lost())) {
    if (auto r = reconnectLocked(); !r) return fail(r.error());
  }
  // The connection dialled at start-up gets its publishing side on first use.
  if (!lane_) lane_ = Lane::attach(*conn_);
  return Route{conn_, lane_};
}

Result<void> RabbitMQProducer::Produce(std::string_view queueName, std::string_view payload, std::string_view mode,
                                       std::string_view instanceId) {
  auto& log = loggerWrapper_.GetLogger(instanceId);
  log.LogInfo("[{}] RabbitMQ Producer - Starting produce for queue: {}", instanceId, queueName);
  if (connStr_.empty()) return fail(Error("RabbitMQ connection string is empty - check AMQP_URL configuration"));
  // Other modes still go through prepare below, with publish false, and then return success
  // without sending anything.
  bool publish = mode == "global" || mode == "enabled" || mode == "true";
  // The publishing channel and the declaration are set up first. A connection that turns
  // out to be gone (a broker restart that the heartbeat has not noticed yet) is dialled anew
  // once, instead of failing an event that a fresh connection can take.
  Result<void> ready = ok();
  for (int round = 0; round < 2; ++round) {
    auto route = ensureRoute();
    if (!route) {
      log.LogError("[{}] Failed to ensure RabbitMQ connection: {}", instanceId, route.error().message());
      return fail(Error::wrap("falha ao garantir conexão", route.error()));
    }
    ready = route->lane->prepare(queueName, publish);
    // Only a lost lane earns the second round, where ensureRoute sees the loss and redials. Any
    // other failure ends the loop at once, as a new connection is no remedy for it.
    if (ready || !route->lane->lost()) break;
  }
  if (!ready) return ready;
  if (!publish) return ok();

  auto published = publishWithRetry(queueName, payload, instanceId);
  if (!published) return fail(Error::wrap("falha ao publicar mensagem após todas as tentativas", published.error()));
  log.LogInfo("[{}] Mensagem publicada com sucesso na fila: {}", instanceId, queueName);
  return ok();
}

// Tries up to maxRetries_ times, pausing after each failure for as many seconds as the attempt's
// number: three failures add 1 + 2 + 3 = 6 seconds before the error returns. The calling thread is
// blocked meanwhile.
Result<void> RabbitMQProducer::publishWithRetry(std::string_view queueName, std::string_view payload,
                                                std::string_view instanceId) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= maxRetries_; ++attempt) {
    // A lost connection is dialled anew here; a closed or retired channel is replaced, and
    // a queue that went missing declared again, by the lane itself.
    auto route = ensureRoute();
    // Failing to get a route uses up an attempt like a failed publish does, and may itself have
    // included three dials.
    Result<void> r = route ? route->lane->publish(queueName, payload, opts_.confirmTimeout) : fail(route.error());
    if (r) return ok();
    last = r.error();
    console::Log(console::LevelWarn, "[{}] Falha ao publicar mensagem (tentativa {}/{}): {}", instanceId, attempt,
                 maxRetries_, last->message());
    clock_.sleepFor(parlo::util::Context(), std::chrono::seconds(attempt));
  }
  return fail(*last);
}

// Declares the start-up queues and stops at the first one that fails; those declared before it are
// left in place. The specific list, when not empty, replaces the groups entirely.
Result<void> RabbitMQProducer::CreateGlobalQueues() {
  if (!amqpGlobalEnabled_) return ok();
  auto& log = loggerWrapper_.GetLogger("system");
  log.LogInfo("Creating global queues for enabled events");
  auto conn = ensureConnection();
  if (!conn) return fail(Error::wrap("failed to ensure connection", conn.error()));
  auto channel = (*conn)->takeChannel();
  if (!channel) return fail(Error::wrap("failed to open channel", Error("every channel number is in use")));
  int declared = 0;
  // Tells whether the channel number may be reused. It starts false, so the number is given back
  // only once the exchange with the broker has shown that it is free.
  bool numberFree = false;
  auto r = onChannel(**conn, *channel, [&](ChannelOps& ops) -> Result<void> {
    if (auto o = ops.open(); !o) {
      // After a refused open, the number is free only if the channel is known to be closed.
      numberFree = ops.channelClosed;
      return fail(Error::wrap("failed to open channel", o.error()));
    }
    Result<void> out = ok();
    if (!amqpSpecificEvents_.empty()) {
      log.LogInfo("Using AMQP_SPECIFIC_EVENTS (priority over AMQP_GLOBAL_EVENTS)");
      for (const auto& name : amqpSpecificEvents_) {
        // Names are lowercased to match the style of the table's queues: "SendMessage" declares
        // "sendmessage".
        std::string queue = parlo::util::AsciiLower(name);
        if (auto d = ops.declare(queue); !d) {
          log.LogError("Failed to create specific queue {}: {}", queue, d.error().message());
          out = fail(Error::wrap("failed to create specific queue " + queue, d.error()));
          break;
        }
        log.LogInfo("Specific queue created: {}", queue);
        ++declared;
      }
    } else {
      log.LogInfo("Using AMQP_GLOBAL_EVENTS (fallback mode)");
      for (const auto& group : amqpGlobalEvents_) {
        for (const auto& queue : globalQueuesOf(group)) {
          if (auto d = ops.declare(queue); !d) {
            log.LogError("Failed to create global queue {}: {}", queue, d.error().message());
            out = fail(Error::wrap("failed to create global queue " + queue, d.error()));
            break;
          }
          log.LogInfo("Global queue created: {}", queue);
          ++declared;
        }
        // The inner break leaves only the current group, so the failure must be checked again to
        // stop the remaining groups.
        if (!out) break;
      }
    }
    // Reached after a failed declaration as well, so the channel is closed on both outcomes.
    ops.close();
    numberFree = !ops.connectionLost;
    return out;
  });
  // Comes before the error return, so that a failed declaration does not cost the connection a
  // channel number.
  if (numberFree) (*conn)->releaseChannel(*channel);
  if (!r) return r;
  // Counts queues, not groups: MESSAGE and CALL together give 1 + 5 = 6, and an unknown group adds
  // none.
  log.LogInfo("Successfully created {} global queues", declared);
  return ok();
}

}  // namespace meridian::events::rabbitmq
