// The built binary at fleet scale, through HTTP only, with the peer program playing the
// service, against the PostgreSQL of scripts/services (source .services/env first):
//   Idle/N         N linked idle instances: resident memory per instance, threads,
//                  descriptors, CPU seconds per idle minute (over a shorter window, scaled);
//                  the peer program's threads, memory and descriptors, and the memory the
//                  machine still had. A fleet this machine cannot hold now (descriptors,
//                  memory: fleetDoesNotFit) is skipped, and linking stops when the available
//                  memory falls below its floor.
//   Send/N/pg      N instances, each with several callers sending texts through POST
//                  /send/text over kept-alive connections to accounts of the peer: aggregate
//                  sends/s, p50/p99 latency and the binary's CPU per send; pg 0 is the SQLite
//                  device store, 1 POSTGRES_AUTH_DB.
//   SendHalfPeak/N/pg  the same fleet's peak, then its callers paced to half of it in all:
//                  p50/p99 from when each send was due.
//   Receive/N      accounts of the peer sending to N instances at once, pipelined from several
//                  threads, "Message" events counted at a webhook receiver: messages/s,
//                  p50/p99 from the send to the webhook post.
//   LinkAndRestart 1,000 instances (MERIDIAN_FLEET_LINK) created, connected and linked, then
//                  brought back by CONNECT_ON_STARTUP, each timed; its reference in the same run
//                  is Reference_BareClientsLinked, as many bare library clients.
//   Reference_DiskFlush/W  commits per second of this disk with W writes per commit, through
//                  SQLite with the device store's journal: the flush that bounds durable sends.
// Every figure carries the peer program's CPU beside the binary's, and the machine's load
// average. The limit of the cipher, frame and node costs is measured by bench_send, bench_noise
// and bench_binary in the same run of bench/fleet.sh, which combines them.
// Built with the tests, since it needs the peer.
#include <sqlite3.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/fleet_world.h"

namespace {

using namespace bench;

constexpr int kCallersPerInstance = 4;
constexpr int kSinks = 4;
// The peer's sending accounts. Each sends to its own other device too (a bare client that is
// away), through one session for all its chats, locked from a text's encryption until its
// commit: an account sends about one text per commit of the peer's store, and the receive
// figures need enough accounts for that not to bound them.
constexpr int kSenders = 16;
// Texts each sender of the peer has in flight at once while receiving is timed.
constexpr int kInFlightPerSender = 4;
constexpr auto kIdleSettle = 20s;
// A fleet of thousands is still finishing its last wave's work (key uploads, app-state syncs)
// well after kIdleSettle: the settle goes on, ten seconds at a time, while the binary's CPU
// still falls, up to this long.
constexpr auto kIdleSettleMax = 10min;
constexpr auto kIdleWindow = 30s;
constexpr auto kSustain = 20s;

const char* postgresURL() { return std::getenv("MERIDIAN_TEST_POSTGRES_URL"); }

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The peer's and the binary's CPU and the load over one measured stretch.
struct Stretch {
  Fleet& fleet;
  ProcStats binary, peer;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double load = loadAverage();

  explicit Stretch(Fleet& f) : fleet(f), binary(procStats(f.pid())), peer(procStats(f.peerPid())) {}
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
  double binaryCPU() const { return procStats(fleet.pid()).cpu - binary.cpu; }
  double peerCPU() const { return procStats(fleet.peerPid()).cpu - peer.cpu; }
  void report(benchmark::State& state, double items, const char* per) const {
    state.counters[std::string("cpu_ms_per_") + per] = binaryCPU() * 1000 / std::max(items, 1.0);
    state.counters[std::string("peer_cpu_ms_per_") + per] = peerCPU() * 1000 / std::max(items, 1.0);
    state.counters["load"] = std::max(load, loadAverage());
  }
};

// What a fleet that fell short says: how many made it, and why it stopped when it knows.
std::string notAll(const Fleet& f, int done, int n, const char* what) {
  return std::to_string(done) + " of " + std::to_string(n) + " instances " + what +
         (f.error.empty() ? std::string() : "; " + f.error);
}

// Past the linking's own work, then idle: at least kIdleSettle, then until ten seconds of the
// binary's CPU are no longer a fifth below the ten before. The threads that work started
// retire on the pool's idle time-out (30 s) after it, by the end of the idle window after.
bool settle(Fleet& f) {
  if (!f.idleFor(kIdleSettle)) return false;
  double last = -1;
  for (const auto until = std::chrono::steady_clock::now() + kIdleSettleMax;
       std::chrono::steady_clock::now() < until;) {
    const double before = procStats(f.pid()).cpu;
    if (!f.idleFor(10s)) return false;
    const double used = procStats(f.pid()).cpu - before;
    if (last >= 0 && used > last * 0.8) return true;
    last = used;
  }
  return true;
}

void BM_Idle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (postgresURL() == nullptr)
    return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  if (const std::string why = fleetDoesNotFit(n); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    Fleet fleet(postgresURL(), "meridian_bench_fleet_idle", false);
    if (!fleet.error.empty()) return state.SkipWithError(fleet.error.c_str());
    const ProcStats empty = procStats(fleet.pid());
    const auto start = std::chrono::steady_clock::now();
    PeakThreads linking(fleet.pid(), fleet.peerPid());
    const int done = fleet.link(n);
    linking.stop();
    state.counters["link_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["link_max_threads"] = linking.binary();
    state.counters["peer_link_max_threads"] = linking.peer();
    if (done < n) return state.SkipWithError(notAll(fleet, done, n, "logged in").c_str());
    const auto settling = std::chrono::steady_clock::now();
    if (!settle(fleet)) return state.SkipWithError(fleet.error.c_str());
    state.counters["settle_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - settling).count();
    Stretch idle(fleet);
    if (!fleet.idleFor(kIdleWindow)) return state.SkipWithError(fleet.error.c_str());
    const ProcStats now = procStats(fleet.pid()), peer = procStats(fleet.peerPid());
    state.SetIterationTime(idle.seconds());
    state.counters["rss_per_instance_KiB"] = (now.rss - empty.rss) / 1024.0 / n;
    state.counters["threads"] = now.threads;
    state.counters["fds_per_instance"] = static_cast<double>(now.fds - empty.fds) / n;
    state.counters["cpu_s_per_idle_min"] = idle.binaryCPU() * 60 / idle.seconds();
    state.counters["peer_cpu_s_per_idle_min"] = idle.peerCPU() * 60 / idle.seconds();
    state.counters["peer_threads"] = peer.threads;
    state.counters["peer_rss_MiB"] = peer.rss / 1024.0 / 1024.0;
    state.counters["peer_fds"] = peer.fds;
    state.counters["available_MiB"] = memAvailableMiB();
    state.counters["load"] = std::max(idle.load, loadAverage());
  }
  state.counters["instances"] = n;
}

// Sinks 0..kSinks-1 are the peer's accounts the texts go to, with devices that are away (bare
// clients, linked once so that they hold keys): the binary only encrypts for them and the peer
// keeps what they are sent. Instances kSinks.. send; their sessions with the sinks are set up
// before any timing.
class SendFleet {
 public:
  SendFleet(int n, bool postgres)
      : fleet(postgresURL(), "meridian_bench_fleet_send", postgres),
        n_(n),
        connections_(static_cast<size_t>(n * kCallersPerInstance)) {
    error = fleet.error.empty() ? setUp() : fleet.error;
  }

  Fleet fleet;
  std::string error;

  // The k-th text of caller c: the callers of one instance send to different chats, as a
  // gateway's callers do.
  bool call(int c, int k) { return send(c % n_, c / n_, "fleet " + std::to_string(c) + "/" + std::to_string(k)); }
  int callers() const { return n_ * kCallersPerInstance; }

 private:
  bool send(int i, int sink, const std::string& text) {
    auto r = httpCall("POST", fleet.api + "/send/text", Fleet::token(kSinks + i),
                      json::serialize(json::object{{"number", Fleet::number(sink % kSinks)}, {"text", text}}),
                      &connections_);
    if (r.status != 200) std::fprintf(stderr, "send failed: %d %s\n", static_cast<int>(r.status), r.body.c_str());
    return r.status == 200;
  }
  std::string setUp() {
    if (fleet.linkOffline(kSinks) < kSinks) return "linking the sinks failed: " + fleet.error;
    if (fleet.link(n_) < n_) return "not every instance logged in";
    std::atomic<bool> ok{true};
    inParallel(n_ * kSinks, [&](int j) { ok = send(j % n_, j / n_, "warm-up") && ok; });
    return ok ? std::string() : "a warm-up send failed";
  }

  int n_;
  // The callers' kept-alive connections, one for each caller sending at once.
  parlo::http::Pool connections_;
};

// The figures of one measured stretch of sends.
void reportSends(benchmark::State& state, const Stretch& stretch, std::vector<double>& latencies) {
  const double seconds = stretch.seconds();
  state.SetIterationTime(seconds);
  const auto sent = static_cast<double>(latencies.size());
  state.counters["sent"] = sent;
  state.counters["sends_per_s"] = sent / seconds;
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  stretch.report(state, sent, "send");
}

// Send: the callers as fast as they go. SendHalfPeak: the latency a fleet sending below its peak
// sees: the peak first, as Send measures it, then the same callers paced to half of it in all,
// each latency counted from when its send was due.
void sendStage(benchmark::State& state, bool halfPeak) {
  const int n = static_cast<int>(state.range(0));
  if (postgresURL() == nullptr)
    return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    SendFleet sends(n, state.range(1) != 0);
    if (!sends.error.empty()) return state.SkipWithError(sends.error.c_str());
    auto call = [&](int c, int k) { return sends.call(c, k); };
    Stretch flat(sends.fleet);
    auto run = sustain(sends.callers(), kSustain, call);
    if (halfPeak && run.second) {
      const double peak = static_cast<double>(run.first.size()) / flat.seconds();
      state.counters["peak_sends_per_s"] = peak;
      state.counters["peak_p99_ms"] = percentile(run.first, 0.99);
      Stretch paced(sends.fleet);
      run = sustainAt(sends.callers(), peak / 2, kSustain, call);
      reportSends(state, paced, run.first);
    } else {
      reportSends(state, flat, run.first);
    }
    if (!run.second) state.SkipWithError("a send failed");
  }
  state.counters["instances"] = n;
  state.counters["callers"] = n * kCallersPerInstance;
}

void BM_Send(benchmark::State& state) { sendStage(state, false); }
void BM_SendHalfPeak(benchmark::State& state) { sendStage(state, true); }

// The text of timed message j, found again in its webhook post.
std::string timedText(int j) { return "fleet-rx " + std::to_string(j) + " end"; }
int timedIndex(const std::string& body) {
  const auto at = body.find("fleet-rx ");
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 9);
}

// Instances 0..n-1 receive; accounts n..n+kSenders-1 send from devices the peer runs (their
// linked companions are away: bare clients of this process, so that the binary only receives).
void BM_Receive(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int messages = std::max(1000, 20 * n);
  if (postgresURL() == nullptr)
    return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    Fleet fleet(postgresURL(), "meridian_bench_fleet_rx", false);
    if (!fleet.error.empty()) return state.SkipWithError(fleet.error.c_str());
    if (fleet.link(n, {"MESSAGE"}) < n) return state.SkipWithError("not every instance logged in");
    if (fleet.linkOffline(kSenders) < kSenders)
      return state.SkipWithError(("linking the senders failed: " + fleet.error).c_str());
    for (int i = 0; i < n; ++i)
      if (!fleet.keysUploaded(Fleet::number(i))) return state.SkipWithError("an instance uploaded no keys");
    const size_t seenBefore = fleet.receiver->count();
    std::atomic<bool> ok{true};
    auto sendOne = [&](int j, const std::string& text) {
      auto r = httpCall("POST", fleet.control + "/accounts/" + Fleet::number(n + j % kSenders) + "/send", "",
                        json::serialize(json::object{{"to", Fleet::number(j % n)}, {"text", text}}));
      if (r.status != 200 && ok.exchange(false))
        std::fprintf(stderr, "send failed: %d %s\n", static_cast<int>(r.status), r.body.c_str());
    };
    // The posts of timed messages so far; counting every post first keeps the polling cheap.
    auto timedArrivals = [&] {
      std::vector<std::pair<int, std::chrono::steady_clock::time_point>> out;
      for (const auto& p : fleet.receiver->waitFor(0)) {
        const int j = timedIndex(p.body);
        if (j >= 0 && j < messages && p.body.find("\"event\":\"Message\"") != std::string::npos)
          out.emplace_back(j, p.arrived);
      }
      return out;
    };
    // One message for every pair of sender and instance the timed texts use first (text j goes
    // from sender j % kSenders to instance j % n): sessions are set up before the timing.
    const int warm = std::lcm(n, kSenders);
    inParallel(warm, [&](int j) { sendOne(j, "warm-up"); });
    for (int t = 0; t < 1200 && fleet.receiver->count() < seenBefore + warm; ++t) std::this_thread::sleep_for(50ms);
    if (!ok) return state.SkipWithError("warm-up sends failed");
    std::this_thread::sleep_for(1s);
    std::vector<std::chrono::steady_clock::time_point> sentAt(static_cast<size_t>(messages));
    const size_t postsBefore = fleet.receiver->count();

    // The timed texts go in one burst, pipelined by the peer: each sender has several in
    // flight to different instances. Each text's send began at the time the peer tells, on
    // the machine's monotonic clock, which this process's steady clock reads too.
    json::array burst;
    for (int j = 0; j < messages; ++j)
      burst.push_back(json::object{
          {"from", Fleet::number(n + j % kSenders)}, {"to", Fleet::number(j % n)}, {"text", timedText(j)}});
    const std::string request =
        json::serialize(json::object{{"texts", std::move(burst)}, {"inFlight", kSenders * kInFlightPerSender}});

    Stretch stretch(fleet);
    auto sent = httpCall("POST", fleet.control + "/send-burst", "", request);
    boost::system::error_code ec;
    const auto answer = json::parse(sent.body, ec);
    const auto* list = !ec && answer.is_object() && answer.as_object().contains("sent")
                           ? answer.as_object().at("sent").if_array()
                           : nullptr;
    if (sent.status != 200 || list == nullptr || list->size() != static_cast<size_t>(messages)) {
      std::fprintf(stderr, "burst failed: %d %s\n", static_cast<int>(sent.status), sent.body.c_str());
      return state.SkipWithError("the burst of timed texts failed");
    }
    for (int j = 0; j < messages; ++j) {
      const auto* began = (*list)[static_cast<size_t>(j)].as_object().if_contains("began");
      if (began == nullptr || !began->is_int64()) return state.SkipWithError("the burst's answer lacks a time");
      sentAt[static_cast<size_t>(j)] =
          std::chrono::steady_clock::time_point(std::chrono::microseconds(began->get_int64()));
    }
    // Until the posts of every timed message are in; the time is the last one's arrival.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> arrivals;
    for (size_t checked = 0; stretch.seconds() < 300; std::this_thread::sleep_for(2ms)) {
      const size_t c = fleet.receiver->count();
      if (c < postsBefore + static_cast<size_t>(messages) || c == checked) continue;
      checked = c;
      arrivals = timedArrivals();
      if (arrivals.size() >= static_cast<size_t>(messages)) break;
    }
    if (arrivals.empty()) arrivals = timedArrivals();
    auto last = stretch.start;
    std::vector<double> latencies;
    for (const auto& [j, at] : arrivals) {
      last = std::max(last, at);
      latencies.push_back(std::chrono::duration<double, std::milli>(at - sentAt[static_cast<size_t>(j)]).count());
    }
    const double seconds = std::chrono::duration<double>(last - stretch.start).count();
    state.SetIterationTime(seconds > 0 ? seconds : stretch.seconds());
    const auto got = static_cast<double>(latencies.size());
    state.counters["received"] = got;
    state.counters["messages_per_s"] = seconds > 0 ? got / seconds : 0;
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    stretch.report(state, got, "message");
    if (!ok || got < messages) state.SkipWithError("not every message reached the webhook");
  }
  state.counters["instances"] = n;
}

int linkCount() {
  const char* v = std::getenv("MERIDIAN_FLEET_LINK");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1000;
}

void BM_LinkAndRestart(benchmark::State& state) {
  const int n = linkCount();
  if (postgresURL() == nullptr)
    return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  if (const std::string why = fleetDoesNotFit(n); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    Fleet fleet(postgresURL(), "meridian_bench_fleet_link", false);
    if (!fleet.error.empty()) return state.SkipWithError(fleet.error.c_str());
    Stretch linking(fleet);
    const int done = fleet.link(n);
    const double linkSeconds = linking.seconds();
    state.counters["link_s"] = linkSeconds;
    state.counters["link_cpu_s"] = linking.binaryCPU();
    state.counters["link_peer_cpu_s"] = linking.peerCPU();
    if (done < n) return state.SkipWithError(notAll(fleet, done, n, "logged in").c_str());
    fleet.stopBinary();
    const auto start = std::chrono::steady_clock::now();
    if (!fleet.startBinary({{"CONNECT_ON_STARTUP", "true"}})) return state.SkipWithError("meridian did not restart");
    const int back = fleet.waitLoggedIn(n);
    const double startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["startup_s"] = startup;
    state.counters["back"] = back;
    state.counters["load"] = std::max(linking.load, loadAverage());
    state.SetIterationTime(linkSeconds + startup);
    if (back < n) return state.SkipWithError(notAll(fleet, back, n, "came back").c_str());
  }
  state.counters["instances"] = n;
}

void BM_Reference_BareClientsLinked(benchmark::State& state) {
  const int n = linkCount();
  for (auto _ : state) {
    const double load = loadAverage();
    const BareLinking r = linkBareClients(n);
    state.SetIterationTime(r.seconds);
    state.counters["link_s"] = r.seconds;
    state.counters["rss_per_instance_KiB"] = r.rssPerClientKiB;
    state.counters["connected"] = r.connected;
    state.counters["load"] = std::max(load, loadAverage());
    if (r.connected < n) return state.SkipWithError(("not every client logged in; " + r.why).c_str());
  }
  state.counters["instances"] = n;
}

// Commits of W small rows each into a WAL-journalled SQLite file in the directory the
// binary's device store lives in (the temporary directory), as long as the state runs.
void BM_Reference_DiskFlush(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  const fs::path file = fs::temp_directory_path() / ("bench-fleet-flush-" + std::to_string(::getpid()) + ".db");
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return state.SkipWithError("opening SQLite failed");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(k, v) VALUES(?, randomblob(300))", -1, &put, nullptr);
  const double load = loadAverage();
  int64_t k = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int w = 0; w < writes; ++w) {
      sqlite3_bind_int64(put, 1, k++ % 10000);
      if (sqlite3_step(put) != SQLITE_DONE) state.SkipWithError("a write failed");
      sqlite3_reset(put);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("a commit failed");
  }
  sqlite3_finalize(put);
  sqlite3_close(db);
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["writes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * writes), benchmark::Counter::kIsRate);
  state.counters["load"] = std::max(load, loadAverage());
}

BENCHMARK(BM_Reference_DiskFlush)->Arg(1)->Arg(10)->Arg(100)->MinTime(3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Idle)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Send)
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->ArgNames({"instances", "pg"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SendHalfPeak)
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->ArgNames({"instances", "pg"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Receive)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LinkAndRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reference_BareClientsLinked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// MERIDIAN_FLEET_IDLE adds larger idle fleets (say 10000) where the machine allows them.
int main(int argc, char** argv) {
  // The binary and the peer program inherit the limit: a large fleet needs the hard one.
  if (rlimit fds{}; ::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &fds);
  }
  if (const char* more = std::getenv("MERIDIAN_FLEET_IDLE")) {
    for (const char* p = more; *p != 0;) {
      if (const int n = std::atoi(p); n > 0)
        benchmark::RegisterBenchmark("BM_Idle", BM_Idle)
            ->Arg(n)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
      while (*p != 0 && *p != ',') ++p;
      if (*p == ',') ++p;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
