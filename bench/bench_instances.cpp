// Start-up of many linked instances: the runtime's ConnectOnStartup brings N instances
// (default 50, MERIDIAN_BENCH_INSTANCES) back until every client is logged in at the protocol
// test peer, against the PostgreSQL of scripts/services (source .services/env first). It
// reports the time to all-connected, the resident memory each instance adds, and the threads
// of the process (the peer's own session threads left out) once every client is in and again
// after idle pool threads have had time to retire. Reference in the same run: the same number
// of bare clients connected on the same peer without the runtime. Built with the tests, since
// it needs the test peer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "pkg/database/migrate.h"
#include "pkg/database/pool.h"
#include "pkg/parlo/service/runtime.h"
#include "testing/fresh_database.h"
#include "testing/linked_device.h"
#include "testing/peer/service.h"
#include "testing/peer/test_peer.h"
#include "waAdv/WAAdv.pb.h"

namespace {

using namespace meridian;
namespace peer = meridian::testing::peer;

// atoi gives 0 for text that doesn't start with a number, so an unset variable, "abc", "0" and
// "-5" all end in the default of 50, while "200" gives 200.
int instances() {
  const char* v = std::getenv("MERIDIAN_BENCH_INSTANCES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 50;
}

// Resident memory of the process in bytes.
double rss() {
  std::ifstream in("/proc/self/statm");
  // statm counts in pages: the first field is the total program size and is read only to reach the
  // second, the resident set. With 4096-byte pages, 25600 resident pages make 104857600 bytes.
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Threads of this process, not counting the test peer's session threads.
double threads() {
  int n = 0;
  // The kernel keeps one directory per thread here, with the thread's name in its comm file. The
  // rfind with position 0 matches only at the start of the name, so "peer-3" is left out and
  // "my-peer-3" is counted.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("peer-", 0) != 0) ++n;
  }
  return n;
}

// Long enough for the first round of pings after connecting to end and for the pool threads
// the start-up burst added to then reach their idle time-out.
constexpr auto kSettle = std::chrono::seconds(90);

// Saves a device that already carries an identity and an account, so no pairing is needed later.
// The offset keeps the numbers distinct and equally long: n = 7 gives user 49171000007, device 2.
std::shared_ptr<parlo::store::Device> linked(parlo::store::sqlstore::Container& c, int n) {
  auto d = c.NewDevice();
  auto id = parlo::types::NewJID("4917" + std::to_string(1000000 + n), parlo::types::DefaultUserServer);
  id.Device = 2;
  d->SetID(id);
  d->SetPushName("Bench " + std::to_string(n));
  d->SetAccount(meridian::testing::testAccount());
  (void)d->Save({});
  return d;
}

// Serves every connection the peer accepts until stopped.
struct Service {
  // Stays null when the peer did not start; the benchmarks check it before they use the URL or
  // keys.
  std::unique_ptr<peer::TestPeer> p;
  std::atomic<bool> stop{false};
  // Only the accepting thread adds to this, so it needs no lock. Holding the pointers keeps a
  // reference to each session until the Service is destroyed.
  std::vector<std::shared_ptr<peer::ServiceSession>> sessions;
  std::thread accepting;
  Service() {
    auto started = peer::TestPeer::Start();
    if (started) p = std::move(*started);
    // Started in the constructor body, when every member the thread reads has been initialized.
    accepting = std::thread([this] {
      while (p && !stop) {
        // The time-out bounds how long the loop can go without looking at stop, and so how long
        // the destructor waits in join.
        auto s = p->NextSession(std::chrono::milliseconds(200));
        if (!s) continue;
        peer::ServiceOptions so;
        so.preKeyCount = 60;
        sessions.push_back(peer::ServiceSession::Serve(*s, so));
      }
    });
  }
  ~Service() {
    // The flag has to be set before the join, or the loop would not end. After the join nothing
    // touches sessions or p any more, and the members can be destroyed.
    stop = true;
    accepting.join();
  }
};

// A private database and device store with n linked instances recorded as connected.
struct World {
  std::string name, dsn;
  std::unique_ptr<meridian::testing::FreshDatabase> db;
  std::shared_ptr<database::Pool> pool;
  std::unique_ptr<instance::InstanceRepository> repo;
  std::filesystem::path dir;
  // In creation order; the reference benchmark looks its devices up in the store by these.
  std::vector<std::string> jids;

  // Without the database URL the constructor marks the benchmark as skipped and leaves repo null,
  // which is what callers test before going on.
  explicit World(benchmark::State& state, int n) {
    const char* url = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
    if (url == nullptr) {
      state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
      return;
    }
    const std::string u = url;
    db = std::make_unique<meridian::testing::FreshDatabase>(u, "meridian_bench");
    name = db->name();
    dsn = db->dsn();
    pool = *database::Pool::open(dsn);
    (void)database::migrateMainTables(*pool);
    repo = instance::NewInstanceRepository(pool);
    // The database's name also names the directory, so the files on disk belong to this one World
    // and can be removed with it.
    dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir / "dbdata");
    auto store = *parlo::store::sqlstore::Container::New(
        {}, "sqlite", "file:" + (dir / "dbdata/main.db").string() + "?_pragma=foreign_keys(1)");
    // Each instance is stored twice: as a device in the SQLite file and as a row in PostgreSQL.
    // The JID in the row ties the two together, and the connected mark makes
    // GetAllConnectedInstances return it.
    for (int i = 0; i < n; ++i) {
      auto d = linked(*store, i);
      jids.push_back(d->ID()->String());
      instance::Instance inst;
      inst.Id = instance::newUUID();
      inst.Name = "bench-" + std::to_string(i);
      inst.Token = "tok-" + std::to_string(i) + "-" + name;
      inst.Jid = jids.back();
      (void)repo->Create(inst);
      (void)repo->UpdateConnected(inst.Id, true, "");
    }
    (void)store->Close();
  }
  // The order matters: PostgreSQL refuses to drop a database that still has connections, so the
  // repository and the pool go before db. The pool is null if the constructor returned early.
  ~World() {
    repo.reset();
    if (pool) pool->close();
    pool.reset();
    db.reset();
    // With an error_code remove_all reports a failure there and does not throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ConnectOnStartup(benchmark::State& state) {
  const int n = instances();
  World world(state, n);
  if (!world.repo) return;
  Service service;
  if (!service.p) return state.SkipWithError("test peer did not start");
  config::Config cfg;
  // Logs go below the World's directory and are removed with it.
  cfg.LogDirectory = (world.dir / "logs").string();
  cfg.LogType = "json";
  cfg.WhatsappVersionMajor = 2;
  cfg.WhatsappVersionMinor = 3000;
  cfg.WhatsappVersionPatch = 1;
  logger::LoggerManager loggers(cfg);
  parlo_service::Registries registries;
  for (auto _ : state) {
    parlo_service::RuntimeOptions o;
    o.exPath = world.dir.string();
    o.service.WebSocketURL = service.p->URL();
    o.service.CertRootKey = service.p->RootKey().Pub;
    o.http.TrustedCAs = service.p->TrustedCAs();
    auto runtime = parlo_service::NewParloService(*world.repo, cfg, registries, {}, loggers, o);
    std::vector<std::string> ids;
    // Read before the start, so that the wait below covers exactly the instances recorded as
    // connected.
    auto connected = world.repo->GetAllConnectedInstances();
    if (!connected) return state.SkipWithError(connected.error().message().c_str());
    for (const auto& i : *connected) ids.push_back(i.Id);
    // Taken once the runtime exists, so its own fixed cost does not count towards the instances.
    const double before = rss();
    state.counters["threads_before"] = threads();
    const auto start = std::chrono::steady_clock::now();
    runtime->ConnectOnStartup("");
    // A client may not be registered yet when this first runs, so a null entry counts as not
    // logged in. The result is polled every 2 ms, which limits the precision of the measured time.
    auto allIn = [&] {
      for (const auto& id : ids) {
        auto c = registries.client(id);
        if (!c || !c->IsLoggedIn()) return false;
      }
      return true;
    };
    while (!allIn()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    // Growth since the baseline, shared out evenly: 104857600 bytes more with 50 instances give
    // 2048 KiB each.
    state.counters["rss_per_instance_KiB"] = (rss() - before) / 1024.0 / n;
    state.PauseTiming();
    state.counters["threads_connected"] = threads();
    std::this_thread::sleep_for(kSettle);
    state.counters["threads_settled"] = threads();
    state.counters["rss_settled_per_instance_KiB"] = (rss() - before) / 1024.0 / n;
    for (const auto& id : ids) {
      registries.removeClient(id);
      (void)runtime->ClearInstanceCache(id, "");
    }
    // The runtime is destroyed at the end of this iteration, so the client tasks are waited for
    // first.
    for (const auto& id : ids) {
      while (runtime->hasClientTask(id)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
  }
  state.counters["instances"] = n;
}

void BM_Reference_BareClients(benchmark::State& state) {
  const int n = instances();
  World world(state, n);
  if (!world.repo) return;
  Service service;
  if (!service.p) return state.SkipWithError("test peer did not start");
  auto store = *parlo::store::sqlstore::Container::New(
      {}, "sqlite", "file:" + (world.dir / "dbdata/main.db").string() + "?_pragma=foreign_keys(1)");
  for (auto _ : state) {
    std::vector<std::shared_ptr<::parlo::Client>> clients;
    const double before = rss();
    const auto start = std::chrono::steady_clock::now();
    // The clients are started one after another, and the loop further down waits until the last
    // one is logged in. The clock also covers loading the devices from the store.
    for (const auto& jid : world.jids) {
      auto device = *store->GetDevice({}, *parlo::types::ParseJID(jid));
      ::parlo::Client::Environment env;
      env.Service.WebSocketURL = service.p->URL();
      env.Service.CertRootKey = service.p->RootKey().Pub;
      auto c = ::parlo::Client::NewClient(device, nullptr, env);
      parlo::socket::HTTPClient http;
      http.TrustedCAs = service.p->TrustedCAs();
      c->SetWebsocketHTTPClient(http);
      c->SetPreLoginHTTPClient(http);
      (void)c->Connect();
      clients.push_back(c);
    }
    auto allIn = [&] {
      for (const auto& c : clients)
        if (!c->IsLoggedIn()) return false;
      return true;
    };
    while (!allIn()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["rss_per_instance_KiB"] = (rss() - before) / 1024.0 / n;
    state.PauseTiming();
    state.counters["threads_connected"] = threads();
    std::this_thread::sleep_for(kSettle);
    state.counters["threads_settled"] = threads();
    state.counters["rss_settled_per_instance_KiB"] = (rss() - before) / 1024.0 / n;
    for (auto& c : clients) c->Disconnect();
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
  }
  (void)store->Close();
  state.counters["instances"] = n;
}

// Manual time makes the value given to SetIterationTime the reported one, so settling and teardown
// stay out. One iteration is fixed because each has to sit through kSettle.
BENCHMARK(BM_ConnectOnStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reference_BareClients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
