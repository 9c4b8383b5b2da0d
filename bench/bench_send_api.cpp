// Texts sent per second through POST /send/text of the built binary, sustained for 30 s by
// several concurrent callers, with the p50 and p99 latency of the requests: one linked
// instance sending to one recipient, a second instance of the binary, both linked at the
// peer program, against the PostgreSQL of scripts/services (source .services/env first).
// Reference in the same run: the library's own SendMessage rate from a bare client linked
// at the same peer program to the same recipient, for 30 s with the same callers.
// Built with the tests, since it needs the peer program.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/send_world.h"
#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/bytes.h"
#include "testing/child_process.h"
#include "testing/free_port.h"
#include "testing/fresh_database.h"
#include "testing/http_call.h"
#include "testing/service_env.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using namespace bench;

constexpr int kCallers = 8;
constexpr auto kSustain = 30s;

void report(benchmark::State& state, std::vector<double> latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  state.SetIterationTime(seconds);
  state.counters["sent"] = static_cast<double>(latencies.size());
  state.counters["sends_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
}

bool apiSend(World& w, const std::string& body) {
  auto r = httpCall("POST", w.api + "/send/text", World::token(0),
                    json::serialize(json::object{{"number", w.recipient}, {"text", body}}));
  if (r.status != 200) std::fprintf(stderr, "send failed: %d %s\n", static_cast<int>(r.status), r.body.c_str());
  return r.status == 200;
}

void BM_SendTextThroughTheAPI(benchmark::State& state) {
  World* w = world();
  if (w == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  if (!w->error.empty()) return state.SkipWithError(w->error.c_str());
  // The session with the recipient is set up before the timing.
  if (!apiSend(*w, "warm-up")) return state.SkipWithError("the warm-up send failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto [latencies, ok] = sustain(kCallers, kSustain, [&](int c, int i) {
      return apiSend(*w, "api " + std::to_string(c) + "/" + std::to_string(i));
    });
    report(state, std::move(latencies),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("a send failed");
  }
}

void BM_Reference_LibrarySendMessage(benchmark::State& state) {
  World* w = world();
  if (w == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  if (!w->error.empty()) return state.SkipWithError(w->error.c_str());
  if (!w->bare && !w->linkBare()) return state.SkipWithError("linking the bare client failed");
  const auto to = parlo::types::NewJID(w->recipient, parlo::types::DefaultUserServer);
  auto send = [&](const std::string& body) {
    WAWebProtobufsE2E::Message m;
    m.mutable_extendedtextmessage()->set_text(body);
    auto [resp, err] = w->bare->SendMessage({}, to, m);
    if (err) std::fprintf(stderr, "send failed: %s\n", err->message().c_str());
    return !err;
  };
  if (!send("warm-up")) return state.SkipWithError("the warm-up send failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto [latencies, ok] = sustain(
        kCallers, kSustain, [&](int c, int i) { return send("lib " + std::to_string(c) + "/" + std::to_string(i)); });
    report(state, std::move(latencies),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("a send failed");
  }
}

}  // namespace

BENCHMARK(BM_SendTextThroughTheAPI)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reference_LibrarySendMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  releaseWorld();
  return 0;
}
