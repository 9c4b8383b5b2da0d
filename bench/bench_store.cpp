// Cost of the device store on the send path: one session load and store per recipient
// device and message, on a SQLite file and on PostgreSQL, and the batched form a send to
// many devices uses (one query for all sessions, one transaction for the write-back).
// Reference: the same load and store on an in-memory map under a mutex. And loads and stores
// from several threads at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "parlo/store/sqlstore/container.h"
#include "testing/linked_device.h"
#include "waAdv/WAAdv.pb.h"

namespace {

using parlo::store::Bytes;
using parlo::store::Device;
using parlo::store::sqlstore::Container;
using parlo::store::sqlstore::Database;

// A serialised session of about the size a real one reaches after some messages.
Bytes sessionBytes() {
  Bytes b(1500);
  std::mt19937 rng(7);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

std::string postgresURL() {
  if (const char* url = std::getenv("MERIDIAN_TEST_POSTGRES_URL")) return url;
  std::ifstream env(std::string(MERIDIAN_SOURCE_DIR) + "/.services/env");
  std::string line;
  const std::string key = "MERIDIAN_TEST_POSTGRES_URL=";
  while (std::getline(env, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

struct Engine {
  std::shared_ptr<Container> container;
  std::shared_ptr<Device> device;
  std::string cleanup;  // schema to drop
  std::shared_ptr<Database> admin;
};

std::shared_ptr<Device> pairedDevice(Container& c) {
  auto d = c.NewDevice();
  d->SetID(parlo::types::NewJID("4915000000", parlo::types::DefaultUserServer));
  d->SetAccount(meridian::testing::testAccount());
  if (!d->Save({})) return nullptr;
  return d;
}

std::string address(int i) { return "49170" + std::to_string(1000000 + i) + ":" + std::to_string(i % 4); }

void seed(Device& d, int n) {
  const Bytes s = sessionBytes();
  for (int i = 0; i < n; ++i) (void)d.Sessions()->PutSession({}, address(i), s);
}

void BM_SessionLoadStore(benchmark::State& state, Engine* e) {
  auto sessions = e->device->Sessions();
  const std::string addr = address(0);
  for (auto _ : state) {
    auto s = sessions->GetSession({}, addr);
    if (!s || !*s) {
      state.SkipWithError("load failed");
      break;
    }
    (**s)[0] ^= 1;  // the ratchet changed it
    if (!sessions->PutSession({}, addr, **s)) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A message to `devices` recipient devices: all sessions in one query, all back in one
// transaction.
void BM_SessionFanout(benchmark::State& state, Engine* e) {
  const int devices = static_cast<int>(state.range(0));
  std::vector<std::string> addrs;
  for (int i = 0; i < devices; ++i) addrs.push_back(address(i));
  auto sessions = e->device->Sessions();
  for (auto _ : state) {
    auto many = sessions->GetManySessions({}, addrs);
    if (!many) {
      state.SkipWithError("load failed");
      break;
    }
    for (auto& [a, s] : *many) s[0] ^= 1;
    if (!sessions->PutManySessions({}, *many)) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * devices);
}

// The sessions of a send to 3 devices loaded by several threads at once from one store, as the
// instances of a fleet load theirs: what the engine lets run side by side.
void BM_ConcurrentSessionLoads(benchmark::State& state, Engine* e) {
  const std::vector<std::string> addrs{address(0), address(1), address(2)};
  auto sessions = e->device->Sessions();
  for (auto _ : state) {
    auto many = sessions->GetManySessions({}, addrs);
    if (!many || many->size() != addrs.size()) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Write-backs of sends on several threads at once, each to a device of its own, as the
// instances of a fleet write theirs: what sharing commits on one SQLite file costs per write.
void BM_ConcurrentSessionStores(benchmark::State& state, Engine* e) {
  std::unordered_map<std::string, Bytes> mine{{address(state.thread_index()), sessionBytes()}};
  auto sessions = e->device->Sessions();
  for (auto _ : state) {
    mine.begin()->second[0] ^= 1;
    if (!sessions->PutManySessions({}, mine)) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Reference_MapLoadStore(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, Bytes> map{{address(0), sessionBytes()}};
  const std::string addr = address(0);
  for (auto _ : state) {
    Bytes s;
    {
      std::lock_guard lock(mu);
      s = map.at(addr);
    }
    s[0] ^= 1;
    std::lock_guard lock(mu);
    map[addr] = s;
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, Engine>> engines;

  // TMPDIR on a memory file system (/dev/shm) leaves the disk's flushes out of the figures, so
  // that the statements' own cost shows on a machine whose disk others share.
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlo-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  if (auto c = Container::New({}, "sqlite", "file:" + dir + "/bench.db?_pragma=foreign_keys(1)&_journal_mode=WAL")) {
    engines.push_back({"sqlite", Engine{*c, pairedDevice(**c), "", nullptr}});
  } else {
    std::fprintf(stderr, "sqlite engine unavailable: %s\n", c.error().message().c_str());
  }

  const std::string url = postgresURL();
  if (url.empty()) {
    std::fprintf(stderr, "postgres engine skipped: no MERIDIAN_TEST_POSTGRES_URL (run scripts/services start)\n");
  } else if (auto admin = Database::open("postgres", url); !admin) {
    std::fprintf(stderr, "postgres engine skipped: %s\n", admin.error().message().c_str());
  } else {
    const std::string schema = "parlo_bench_" + std::to_string(::getpid());
    (void)(*admin)->exec({}, "CREATE SCHEMA " + schema);
    const std::string addr =
        url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
    if (auto c = Container::New({}, "postgres", addr)) {
      engines.push_back({"postgres", Engine{*c, pairedDevice(**c), schema, *admin}});
    } else {
      std::fprintf(stderr, "postgres engine skipped: %s\n", c.error().message().c_str());
    }
  }

  for (auto& [name, e] : engines) {
    if (!e.device) continue;
    seed(*e.device, 64);
    benchmark::RegisterBenchmark(("BM_SessionLoadStore/" + name).c_str(), BM_SessionLoadStore, &e)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_SessionFanout/" + name).c_str(), BM_SessionFanout, &e)
        ->Arg(1)
        ->Arg(16)
        ->Arg(64)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_ConcurrentSessionLoads/" + name).c_str(), BM_ConcurrentSessionLoads, &e)
        ->Threads(1)
        ->Threads(4)
        ->Threads(16)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_ConcurrentSessionStores/" + name).c_str(), BM_ConcurrentSessionStores, &e)
        ->Threads(1)
        ->Threads(4)
        ->Threads(16)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_Reference_MapLoadStore", BM_Reference_MapLoadStore);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (auto& [name, e] : engines) {
    e.device.reset();
    if (e.container) (void)e.container->Close();
    if (e.admin) (void)e.admin->exec({}, "DROP SCHEMA " + e.cleanup + " CASCADE");
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
