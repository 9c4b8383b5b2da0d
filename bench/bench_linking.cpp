// Linking many instances end to end: the built binary creates, connects and links N instances
// (default 200, MERIDIAN_BENCH_INSTANCES) through the peer program over HTTP, against the
// PostgreSQL of scripts/services (source .services/env first). It reports the time until every
// instance is logged in (GET /instance/status) and the resident memory of the binary per
// linked instance.
// Reference in the same run: as many bare library clients in this process, each linked
// through an in-process stand-in the same way (its QR code scanned over the control
// interface). Built with the tests, since it needs the peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench/fleet_world.h"

namespace {

using namespace bench;

int instances() {
  const char* v = std::getenv("MERIDIAN_BENCH_INSTANCES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
}

void BM_BinaryLinksThroughPeer(benchmark::State& state) {
  const int n = instances();
  const char* pg = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
  if (pg == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    state.PauseTiming();
    Fleet fleet(pg, "meridian_bench_link", true);
    if (!fleet.error.empty()) return state.SkipWithError(fleet.error.c_str());
    const double before = procStats(fleet.pid()).rss;
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    const int done = fleet.link(n, {"CONNECTION", "QRCODE"}, 300s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["rss_per_instance_KiB"] = (procStats(fleet.pid()).rss - before) / 1024.0 / n;
    state.counters["connected"] = done;
    if (done < n) {
      state.SkipWithError("not every instance logged in");
      break;
    }
  }
  state.counters["instances"] = n;
}

void BM_Reference_BareClientsLinked(benchmark::State& state) {
  const int n = instances();
  for (auto _ : state) {
    const BareLinking r = linkBareClients(n);
    state.SetIterationTime(r.seconds);
    state.counters["rss_per_instance_KiB"] = r.rssPerClientKiB;
    state.counters["connected"] = r.connected;
    if (r.connected < n) {
      state.SkipWithError(("not every client logged in; " + r.why).c_str());
      break;
    }
  }
  state.counters["instances"] = n;
}

BENCHMARK(BM_BinaryLinksThroughPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reference_BareClientsLinked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
