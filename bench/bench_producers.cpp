// Events per second through each event producer on loopback, against the real servers of
// scripts/services (source .services/env first), each for MERIDIAN_BENCH_SECONDS (default
// 10). References in the same run: a bare NATS publish, a bare libcurl POST to the same
// webhook receiver. Console lines of the producers go to standard error; send it elsewhere.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nats/nats.h>

#include <amqp.h>

#include <cstdio>
#include <cstdlib>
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
#include "testing/webhook_receiver.h"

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

void BM_Reference_BareNatsPublish(benchmark::State& state) {
  std::string url = need(state, "MERIDIAN_TEST_NATS_URL");
  if (url.empty()) return;
  natsConnection* conn = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  natsConnection_Connect(&conn, opts);
  for (auto _ : state) natsConnection_Publish(conn, "bench.message", kEnvelope.data(), int(kEnvelope.size()));
  state.SetItemsProcessed(state.iterations());
  natsConnection_Destroy(conn);
  natsOptions_Destroy(opts);
}

void BM_AmqpProducerConfirmed(benchmark::State& state) {
  std::string url = need(state, "MERIDIAN_TEST_AMQP_URL");
  if (url.empty()) return;
  events::rabbitmq::RabbitMQProducer p(nullptr, false, {}, {}, url, 3, logs().manager());
  const std::string queue = "bench-" + std::to_string(std::random_device{}()) + ".message";
  for (auto _ : state) {
    if (!p.Produce(queue, kEnvelope, "enabled", "bench")) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (auto c = p.connection()) {
    c->withConnection([&](amqp_connection_state_t raw) {
      amqp_channel_open(raw, 3000);
      amqp_queue_delete(raw, 3000, amqp_cstring_bytes(queue.c_str()), 0, 0);
      amqp_channel_close(raw, 3000, AMQP_REPLY_SUCCESS);
    });
  }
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

testing::WebhookReceiver& receiver() {
  static testing::WebhookReceiver r;
  return r;
}

// End to end: Produce starts the post task; the event counts once the receiver has it.
void BM_WebhookProducerEndToEnd(benchmark::State& state) {
  auto& r = receiver();
  events::webhook::WebhookProducer producer("", logs().manager());
  for (auto _ : state) {
    size_t before = r.count();
    (void)producer.Produce("bench.message", kEnvelope, r.url(), "bench");
    r.waitFor(before + 1);
  }
  producer.waitIdle();
  state.SetItemsProcessed(state.iterations());
}

// Reference: the same POST with bare libcurl, a new handle per request as the producer uses.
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

BENCHMARK(BM_NatsProducer)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_Reference_BareNatsPublish)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_AmqpProducerConfirmed)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_WebsocketProducer)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_WebhookProducerEndToEnd)->MinTime(seconds())->UseRealTime();
BENCHMARK(BM_Reference_BareCurlPost)->MinTime(seconds())->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
