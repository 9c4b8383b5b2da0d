#include "pkg/events/rabbitmq/rabbitmq_producer.h"

#include <amqp.h>
#include <sys/time.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>

#include "parlo/util/context.h"
#include "pkg/amqp/reply.h"
#include "pkg/console/console.h"

namespace meridian::events::rabbitmq {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

// The client's "channel/connection is not open" condition: the one a publication repairs
// by opening a new channel (and dialling anew when the connection is gone).
inline const parlo::util::ErrorCode ErrNotOpen{"Exception (504) Reason: \"channel/connection is not open\""};

amqp_bytes_t bytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// One channel's requests on a connection held under its lock. Every step leaves the
// connection in a known state: a broken socket or a connection close marks it lost, a
// channel close from the broker is acknowledged and marks the channel closed.
struct ChannelOps {
  amqp_connection_state_t c;
  uint16_t ch;
  bool connectionLost = false;
  bool channelClosed = false;

  Error fromReply(const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) connectionLost = true;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t okm{};
        amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm);
        channelClosed = true;
      } else {
        amqp_connection_close_ok_t okm{};
        amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &okm);
        connectionLost = true;
      }
    }
    return Error(amqp::replyText(r));
  }

  Result<void> open() {
    amqp_channel_open(c, ch);
    auto r = amqp_get_rpc_reply(c);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(fromReply(r));
    return ok();
  }

  Result<void> confirmSelect() {
    amqp_confirm_select(c, ch);
    auto r = amqp_get_rpc_reply(c);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(fromReply(r));
    return ok();
  }

  Result<void> declare(std::string_view queue) {
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("x-queue-type");
    entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[0].value.value.bytes = amqp_cstring_bytes("quorum");
    entries[1].key = amqp_cstring_bytes("x-ha-policy");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("all");
    amqp_table_t args{2, entries};
    amqp_queue_declare(c, ch, bytesOf(queue), 0, 1, 0, 0, args);
    auto r = amqp_get_rpc_reply(c);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(fromReply(r));
    return ok();
  }

  // Publishes persistently and waits for the broker's answer: an ack is success, a nack, a
  // channel close or no answer in time is a failure.
  Result<void> publishConfirmed(std::string_view queue, std::string_view body, std::chrono::seconds timeout) {
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.delivery_mode = 2;
    int status = amqp_basic_publish(c, ch, amqp_empty_bytes, bytesOf(queue), 0, 0, &props, bytesOf(body));
    if (status != AMQP_STATUS_OK) {
      connectionLost = true;
      return fail(Error(amqp_error_string2(status)));
    }
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      amqp_frame_t frame;
      status = amqp_simple_wait_frame_noblock(c, &frame, &tv);
      if (status == AMQP_STATUS_TIMEOUT) break;
      if (status != AMQP_STATUS_OK) {
        connectionLost = true;
        return fail(Error(amqp_error_string2(status)));
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      amqp_method_number_t id = frame.payload.method.id;
      if (frame.channel == 0 && id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_rpc_reply_t r{AMQP_RESPONSE_SERVER_EXCEPTION, frame.payload.method, 0};
        return fail(fromReply(r));
      }
      if (frame.channel != ch) continue;
      if (id == AMQP_BASIC_ACK_METHOD) return ok();
      if (id == AMQP_BASIC_NACK_METHOD) return fail(Error("the broker refused the message (nack)"));
      if (id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_rpc_reply_t r{AMQP_RESPONSE_SERVER_EXCEPTION, frame.payload.method, 0};
        return fail(fromReply(r));
      }
    }
    // The channel still waits for an answer that may come later: it is closed, not reused.
    channelClosed = true;
    return fail(Error("the broker did not confirm the message within " + std::to_string(timeout.count()) + "s"));
  }

  void close() {
    if (connectionLost || channelClosed) return;
    auto r = amqp_channel_close(c, ch, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) (void)fromReply(r);
  }
};

// Runs fn on the connection under its lock; a connection found lost is marked so, and
// a failure on a connection already closed is the not-open condition.
template <class Fn>
Result<void> onChannel(amqp::Connection& conn, uint16_t ch, Fn fn) {
  if (conn.isClosed()) return fail(Error(ErrNotOpen));
  Result<void> out = ok();
  bool lost = false;
  conn.withConnection([&](amqp_connection_state_t c) {
    ChannelOps ops{c, ch};
    out = fn(ops);
    lost = ops.connectionLost;
  });
  if (lost) {
    conn.markBroken();
    console::Log(console::LevelWarn, "RabbitMQ connection closed unexpectedly: {}", out ? "" : out.error().message());
    console::Log(console::LevelInfo, "Connection will be re-established on next message send");
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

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

std::shared_ptr<amqp::Connection> RabbitMQProducer::connection() {
  std::lock_guard lk(connMu_);
  return conn_;
}

uint16_t RabbitMQProducer::nextChannel() {
  // Channels are closed when their publication ends; numbers are reused round the broker's
  // default channel limit.
  return static_cast<uint16_t>(channelSeq_.fetch_add(1) % 2000 + 1);
}

Result<void> RabbitMQProducer::reconnect() {
  std::lock_guard lk(connMu_);
  return reconnectLocked();
}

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
      console::Log(console::LevelInfo, "Reconectado com sucesso ao RabbitMQ com heartbeat de 30s");
      return ok();
    }
    conn_.reset();
    last = conn.error();
    console::Log(console::LevelErr, "Falha na tentativa {}/3 de reconexão: {}", attempt, last->message());
    if (attempt < 3) clock_.sleepFor(parlo::util::Context(), opts_.reconnectWait);
  }
  return fail(Error::wrap("falha ao reconectar após 3 tentativas", *last));
}

Result<std::shared_ptr<amqp::Connection>> RabbitMQProducer::ensureConnection() {
  std::lock_guard lk(connMu_);
  if (!conn_ || conn_->isClosed()) {
    if (auto r = reconnectLocked(); !r) return fail(r.error());
  }
  return conn_;
}

Result<void> RabbitMQProducer::Produce(std::string_view queueName, std::string_view payload, std::string_view mode,
                                       std::string_view instanceId) {
  auto& log = loggerWrapper_.GetLogger(std::string(instanceId));
  log.LogInfo("[{}] RabbitMQ Producer - Starting produce for queue: {}", instanceId, queueName);
  if (connStr_.empty()) return fail(Error("RabbitMQ connection string is empty - check AMQP_URL configuration"));
  auto conn = ensureConnection();
  if (!conn) {
    log.LogError("[{}] Failed to ensure RabbitMQ connection: {}", instanceId, conn.error().message());
    return fail(Error::wrap("falha ao garantir conexão", conn.error()));
  }
  bool publish = mode == "global" || mode == "enabled" || mode == "true";
  // Opening, confirm mode and the declaration are one exchange with the broker. A connection
  // that turns out to be gone (a broker restart that the heartbeat has not noticed yet) is
  // dialled anew once, instead of failing an event that a fresh connection can take.
  uint16_t channel = 0;
  Result<void> opened = ok();
  for (int round = 0; round < 2; ++round) {
    channel = nextChannel();
    opened = onChannel(**conn, channel, [&](ChannelOps& ops) -> Result<void> {
      if (auto r = ops.open(); !r) return fail(Error::wrap("falha ao abrir canal", r.error()));
      auto r = ops.confirmSelect();
      if (r && publish) {
        r = ops.declare(queueName);
        if (!r) r = fail(Error::wrap("falha ao declarar fila " + std::string(queueName), r.error()));
      } else if (!r) {
        r = fail(Error::wrap("falha ao configurar confirms do canal", r.error()));
      }
      if (!r || !publish) ops.close();
      return r;
    });
    if (opened || !(*conn)->isClosed() || round == 1) break;
    conn = ensureConnection();
    if (!conn) {
      log.LogError("[{}] Failed to ensure RabbitMQ connection: {}", instanceId, conn.error().message());
      return fail(Error::wrap("falha ao garantir conexão", conn.error()));
    }
  }
  if (!opened) return opened;
  if (!publish) return ok();

  std::shared_ptr<amqp::Connection> current = *conn;
  auto published = publishWithRetry(current, channel, queueName, payload, instanceId);
  (void)onChannel(*current, channel, [](ChannelOps& ops) -> Result<void> {
    ops.close();
    return ok();
  });
  if (!published) return fail(Error::wrap("falha ao publicar mensagem após todas as tentativas", published.error()));
  log.LogInfo("[{}] Mensagem publicada com sucesso na fila: {}", instanceId, queueName);
  return ok();
}

Result<void> RabbitMQProducer::publishWithRetry(std::shared_ptr<amqp::Connection>& conn, uint16_t& channel,
                                                std::string_view queueName, std::string_view payload,
                                                std::string_view instanceId) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= maxRetries_; ++attempt) {
    bool channelGone = false;
    auto r = onChannel(*conn, channel, [&](ChannelOps& ops) -> Result<void> {
      auto out = ops.publishConfirmed(queueName, payload, opts_.confirmTimeout);
      channelGone = ops.channelClosed || ops.connectionLost;
      return out;
    });
    if (r) return ok();
    last = r.error();
    console::Log(console::LevelWarn, "[{}] Falha ao publicar mensagem (tentativa {}/{}): {}", instanceId, attempt,
                 maxRetries_, last->message());
    if (channelGone || r.error().is(ErrNotOpen)) {
      // A new channel, on a new connection when this one is gone; the queue is declared
      // again on it, since a broker restart may have lost it.
      if (auto fresh = ensureConnection()) {
        uint16_t next = nextChannel();
        auto reopened = onChannel(**fresh, next, [&](ChannelOps& ops) -> Result<void> {
          auto o = ops.open();
          if (o) o = ops.confirmSelect();
          if (o) o = ops.declare(queueName);
          if (!o) ops.close();
          return o;
        });
        if (reopened) {
          conn = *fresh;
          channel = next;
        }
      }
    }
    clock_.sleepFor(parlo::util::Context(), std::chrono::seconds(attempt));
  }
  return fail(*last);
}

Result<void> RabbitMQProducer::CreateGlobalQueues() {
  if (!amqpGlobalEnabled_) return ok();
  auto& log = loggerWrapper_.GetLogger("system");
  log.LogInfo("Creating global queues for enabled events");
  auto conn = ensureConnection();
  if (!conn) return fail(Error::wrap("failed to ensure connection", conn.error()));
  uint16_t channel = nextChannel();
  int declared = 0;
  auto r = onChannel(**conn, channel, [&](ChannelOps& ops) -> Result<void> {
    if (auto o = ops.open(); !o) return fail(Error::wrap("failed to open channel", o.error()));
    Result<void> out = ok();
    if (!amqpSpecificEvents_.empty()) {
      log.LogInfo("Using AMQP_SPECIFIC_EVENTS (priority over AMQP_GLOBAL_EVENTS)");
      for (const auto& name : amqpSpecificEvents_) {
        std::string queue = lower(name);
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
        if (!out) break;
      }
    }
    ops.close();
    return out;
  });
  if (!r) return r;
  log.LogInfo("Successfully created {} global queues", declared);
  return ok();
}

}  // namespace meridian::events::rabbitmq
