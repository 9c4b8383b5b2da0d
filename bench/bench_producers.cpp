// Events per second through each event producer on loopback, against the real servers of
// scripts/services (source .services/env first), each for MERIDIAN_BENCH_SECONDS (default
// 10). References in the same run: a bare NATS publish of the same payload, a bare
// rabbitmq-c publisher keeping the same number of confirms outstanding, a bare Beast writer
// to the same kind of listener, libcurl POSTs to the same webhook receiver (a new connection
// per POST, and one connection kept alive). Console lines of the producers go to standard
// error; send it elsewhere.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nats/nats.h>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "pkg/events/nats/nats_producer.h"
#include "pkg/events/rabbitmq/rabbitmq_producer.h"
#include "pkg/events/webhook/webhook_producer.h"
#include "pkg/events/websocket/websocket_producer.h"
#include "pkg/server/http_server.h"
#include "testing/instance_logs.h"
#include "testing/raw_http_receiver.h"

namespace {

using namespace meridian;

const std::string kEnvelope =
    R"({"event":"Message","data":{"Info":{"Chat":"5511999999999@s.whatsapp.net","ID":"3EB0C4D5E6F7"},)"
    R"("Message":{"conversation":"hello there"}},"instanceId":"bench","instanceToken":"t"})";

double seconds() {
  const char* v = std::getenv("MERIDIAN_BENCH_SECONDS");
  return v != nullptr ? std::atof(v) : 10.0;
}

std::string need(benchmark::State& state, const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') state.SkipWithError((std::string(key) + " is not set: source .services/env").c_str());
  return v == nullptr ? "" : v;
}

testing::InstanceLogs& logs() {
  static testing::InstanceLogs l;
  return l;
}

void BM_NatsProducer(benchmark::State& state) {
  std::string url = need(state, "MERIDIAN_TEST_NATS_URL");
  if (url.empty()) return;
  auto p = events::nats::NewNatsProducer(url, false, {}, logs().manager());
  for (auto _ : state) {
    if (!p->Produce("bench.message", kEnvelope, "enabled", "bench")) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void bareNatsPublish(benchmark::State& state, bool sendAsap) {
  std::string url = need(state, "MERIDIAN_TEST_NATS_URL");
  if (url.empty()) return;
  natsConnection* conn = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  if (sendAsap) natsOptions_SetSendAsap(opts, true);
  natsConnection_Connect(&conn, opts);
  for (auto _ : state) natsConnection_Publish(conn, "bench.message", kEnvelope.data(), int(kEnvelope.size()));
  state.SetItemsProcessed(state.iterations());
  natsConnection_Destroy(conn);
  natsOptions_Destroy(opts);
}

// Reference: bare cnats with the producer's options (the client's flusher sends).
void BM_Reference_BareNatsPublish(benchmark::State& state) { bareNatsPublish(state, false); }
// Reference: bare cnats writing every message at once, as the producer used to.
void BM_Reference_BareNatsPublishSendAsap(benchmark::State& state) { bareNatsPublish(state, true); }

// Publications each waiting for their own confirm, as many at once as the window (the
// benchmark's threads, all on one producer): the load of many instances delivering at once.
constexpr int kConfirmWindow = 64;

struct AmqpBench {
  std::unique_ptr<events::rabbitmq::RabbitMQProducer> producer;
  std::string queue;
  std::atomic<bool> failed{false};
};
AmqpBench* amqpBench = nullptr;

void deleteQueue(amqp_connection_state_t raw, const std::string& queue) {
  amqp_channel_open(raw, 3000);
  amqp_queue_delete(raw, 3000, amqp_cstring_bytes(queue.c_str()), 0, 0);
  amqp_channel_close(raw, 3000, AMQP_REPLY_SUCCESS);
}

void BM_AmqpProducerConfirmed(benchmark::State& state) {
  std::string url = need(state, "MERIDIAN_TEST_AMQP_URL");
  if (url.empty()) return;
  if (state.thread_index() == 0) {
    amqpBench = new AmqpBench;
    amqpBench->producer = std::make_unique<events::rabbitmq::RabbitMQProducer>(
        nullptr, false, std::vector<std::string>{}, std::vector<std::string>{}, url, 3, logs().manager());
    amqpBench->queue = "bench-" + std::to_string(std::random_device{}()) + ".message";
    // The queue exists before the window opens, as it does for an instance past its first event.
    (void)amqpBench->producer->Produce(amqpBench->queue, kEnvelope, "enabled", "bench");
  }
  for (auto _ : state) {
    if (!amqpBench->producer->Produce(amqpBench->queue, kEnvelope, "enabled", "bench")) amqpBench->failed = true;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (amqpBench->failed) state.SkipWithError("publish failed");
    if (auto c = amqpBench->producer->connection()) {
      c->withConnection([&](amqp_connection_state_t raw) { deleteQueue(raw, amqpBench->queue); });
    }
    delete amqpBench;
    amqpBench = nullptr;
  }
}

// Reference: bare rabbitmq-c on one confirm-mode channel, the same persistent message to a
// quorum queue, at most kConfirmWindow publications waiting for their confirms.
void BM_Reference_BareAmqpConfirmWindow(benchmark::State& state) {
  std::string url = need(state, "MERIDIAN_TEST_AMQP_URL");
  if (url.empty()) return;
  std::vector<char> text(url.begin(), url.end());
  text.push_back('\0');
  amqp_connection_info info;
  amqp_parse_url(text.data(), &info);
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    state.SkipWithError("connect failed");
    amqp_destroy_connection(c);
    return;
  }
  std::string vhost = info.vhost == nullptr || *info.vhost == '\0' ? "/" : info.vhost;
  amqp_login(c, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 30, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  amqp_channel_open(c, 1);
  amqp_confirm_select(c, 1);
  const std::string queue = "bench-" + std::to_string(std::random_device{}()) + ".message";
  amqp_table_entry_t entry;
  entry.key = amqp_cstring_bytes("x-queue-type");
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = amqp_cstring_bytes("quorum");
  amqp_queue_declare(c, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_table_t{1, &entry});
  amqp_get_rpc_reply(c);
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  props.delivery_mode = 2;
  const amqp_bytes_t body{kEnvelope.size(), const_cast<char*>(kEnvelope.data())};
  uint64_t published = 0, confirmed = 0;
  auto awaitConfirm = [&] {
    amqp_frame_t frame;
    while (amqp_simple_wait_frame(c, &frame) == AMQP_STATUS_OK) {
      if (frame.frame_type != AMQP_FRAME_METHOD || frame.payload.method.id != AMQP_BASIC_ACK_METHOD) continue;
      auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      confirmed = ack->multiple ? ack->delivery_tag : confirmed + 1;
      return;
    }
    state.SkipWithError("connection lost");
  };
  for (auto _ : state) {
    while (published - confirmed >= kConfirmWindow) awaitConfirm();
    amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &props, body);
    ++published;
  }
  while (confirmed < published) awaitConfirm();
  state.SetItemsProcessed(state.iterations());
  amqp_queue_delete(c, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

// One listener of the instance, a real python3-websockets client that counts frames.
void BM_WebsocketProducer(benchmark::State& state) {
  events::websocket::WebsocketProducer producer(logs().manager());
  server::Engine engine;
  events::websocket::registerWsRoute(engine, "bench-key", producer);
  server::HttpServer srv(engine);
  (void)srv.listen("127.0.0.1:0");
  std::thread serving([&] { (void)srv.serve(); });
  std::string cmd = "/usr/bin/python3 " MERIDIAN_WS_LISTENER " 'ws://127.0.0.1:" + std::to_string(srv.port()) +
                    "/ws?token=bench-key&instanceId=bench' count >/dev/null";
  FILE* listener = popen(cmd.c_str(), "w");
  for (int i = 0; i < 3000 && producer.listenerCounts().first == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (producer.listenerCounts().first == 0) state.SkipWithError("listener did not connect");
  for (auto _ : state) {
    if (!producer.Produce("bench.message", kEnvelope, "bench", "")) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  fputs("close\n", listener);
  pclose(listener);
  (void)srv.shutdown(std::chrono::seconds(5));
  serving.join();
}

// Reference: a bare Beast server stream accepting the same listener and writing the same
// frame synchronously, one message after the other.
void BM_Reference_BareBeastWriter(benchmark::State& state) {
  namespace net = boost::asio;
  namespace ws = boost::beast::websocket;
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  std::string cmd =
      "/usr/bin/python3 " MERIDIAN_WS_LISTENER " 'ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
      "/ws' count >/dev/null";
  FILE* listener = popen(cmd.c_str(), "w");
  ws::stream<net::ip::tcp::socket> stream(acceptor.accept());
  stream.accept();
  stream.text(true);
  const std::string frame = events::websocket::encodeFrame("bench.message", kEnvelope);
  boost::beast::error_code ec;
  for (auto _ : state) {
    stream.write(net::buffer(frame), ec);
    if (ec) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  fputs("close\n", listener);
  fflush(listener);
  // The listener's close handshake is answered while its frames are read to the end.
  boost::beast::flat_buffer buf;
  for (;;) {
    stream.read(buf, ec);
    if (ec) break;
    buf.clear();
  }
  pclose(listener);
}

// A receiver that answers each request in one write and keeps connections open, as the
// usual HTTP servers do.
testing::RawHttpReceiver& receiver() {
  static testing::RawHttpReceiver r(testing::RawHttpReceiver::Ending::Never);
  return r;
}

// End to end: Produce starts the post task; the event counts once the receiver has it.
void BM_WebhookProducerEndToEnd(benchmark::State& state) {
  auto& r = receiver();
  events::webhook::WebhookProducer producer("", logs().manager());
  const size_t connectionsBefore = r.connections();
  for (auto _ : state) {
    size_t before = r.count();
    (void)producer.Produce("bench.message", kEnvelope, r.url(), "bench");
    r.waitFor(before + 1);
  }
  producer.waitIdle();
  state.SetItemsProcessed(state.iterations());
  // Every connection past the first is a post that found none free to reuse.
  state.counters["connections"] = static_cast<double>(r.connections() - connectionsBefore);
}

// Reference: the same POST with bare libcurl, a new handle and connection per request.
void BM_Reference_BareCurlPost(benchmark::State& state) {
  auto& r = receiver();
  const std::string url = r.url();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, kEnvelope.c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  }
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}

// Reference: the same POST with bare libcurl on one handle, its connection kept alive.
void BM_Reference_CurlKeepAlivePost(benchmark::State& state) {
  auto& r = receiver();
  const std::string url = r.url();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, kEnvelope.c_str());
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  for (auto _ : state) {
    size_t before = r.count();
    curl_easy_perform(c);
    r.waitFor(before + 1);
  }
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_NatsProducer)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_Reference_BareNatsPublish)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_Reference_BareNatsPublishSendAsap)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_AmqpProducerConfirmed)->MinTime(seconds())->UseRealTime()->Threads(kConfirmWindow);
BENCHMARK(BM_Reference_BareAmqpConfirmWindow)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_WebsocketProducer)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_Reference_BareBeastWriter)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_WebhookProducerEndToEnd)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_Reference_BareCurlPost)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_Reference_CurlKeepAlivePost)->MinTime(seconds())->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
