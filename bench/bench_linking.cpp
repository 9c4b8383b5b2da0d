// Linking many instances end to end: the built binary creates, connects and links N instances
// (default 200, MERIDIAN_BENCH_INSTANCES) through the peer program over HTTP, against the
// PostgreSQL of scripts/services (source .services/env first). It reports the time until every
// instance is logged in (GET /instance/status) and the resident memory of the binary per
// linked instance.
// Reference in the same run: as many bare library clients in this process, each linked
// through an in-process stand-in the same way (its QR code scanned over the control
// interface). Built with the tests, since it needs the peer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/log/log.h"
#include "testing/child_process.h"
#include "testing/free_port.h"
#include "testing/fresh_database.h"
#include "testing/http_call.h"
#include "testing/peer/control.h"
#include "testing/service_env.h"
#include "testing/webhook_receiver.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using meridian::testing::ChildProcess;
using meridian::testing::httpCall;

int instances() {
  const char* v = std::getenv("MERIDIAN_BENCH_INSTANCES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
}
constexpr int kWorkers = 16;

// Resident memory of a process in bytes.
double rss(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::string member(const std::string& body, std::initializer_list<const char*> path) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return {};
  const json::value* at = &v;
  for (const char* k : path) {
    const auto* o = at->if_object();
    if (o == nullptr || !o->contains(k)) return {};
    at = &o->at(k);
  }
  return at->is_string() ? std::string(at->get_string()) : std::string();
}

// Runs job(i) for i in [0, n) on a few threads.
template <class Job>
void inParallel(int n, Job job) {
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) job(i);
    });
  }
  for (auto& t : workers) t.join();
}

void BM_BinaryLinksThroughPeer(benchmark::State& state) {
  const int n = instances();
  const char* pg = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
  if (pg == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    state.PauseTiming();
    meridian::testing::FreshDatabase mainDb(pg, "meridian_bench_link");
    meridian::testing::FreshDatabase authDb(pg, "meridian_bench_link_auth");
    const fs::path dir = fs::temp_directory_path() / mainDb.name();
    fs::create_directories(dir);
    meridian::testing::WebhookReceiver receiver;
    ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
    ChildProcess peer(PEER_BINARY, {"--dir", (dir / "peer").string(), "--env-file", (dir / "peer.env").string()}, env,
                      dir, "peer");
    if (peer.firstLine().empty()) return state.SkipWithError("the peer program did not start");
    for (const auto& [k, v] : meridian::testing::ServiceEnv::parseFile((dir / "peer.env").string())) env[k] = v;
    const uint16_t port = meridian::testing::unusedLoopbackPort();
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    env["POSTGRES_USERS_DB"] = mainDb.dsn();
    env["POSTGRES_AUTH_DB"] = authDb.dsn();
    env["DATABASE_SAVE_MESSAGES"] = "true";
    env["GLOBAL_API_KEY"] = "bench-key";
    env["SERVER_PORT"] = std::to_string(port);
    env["LOG_DIRECTORY"] = (dir / "logs").string();
    env["LOG_TYPE"] = "json";
    ChildProcess meridian(MERIDIAN_BINARY, {}, env, dir, "meridian");
    while (httpCall("GET", api + "/server/ok").status != 200) {
      if (!meridian.alive()) return state.SkipWithError("meridian did not start");
      std::this_thread::sleep_for(20ms);
    }
    const std::string control = env["PEER_CONTROL_URL"];
    const std::string pid = std::to_string(meridian.pid());
    const double before = rss(pid);
    std::vector<std::string> ids(static_cast<size_t>(n));
    std::mutex mu;
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    inParallel(n, [&](int i) {
      const std::string token = "bench-" + std::to_string(i);
      auto created = httpCall("POST", api + "/instance/create", "bench-key",
                              json::serialize(json::object{{"name", token}, {"token", token}}));
      ids[static_cast<size_t>(i)] = member(created.body, {"data", "id"});
      (void)httpCall(
          "POST", api + "/instance/connect", token,
          json::serialize(json::object{{"webhookUrl", receiver.url()}, {"subscribe", {"CONNECTION", "QRCODE"}}}));
    });
    // Each instance's first code, scanned as it arrives, until every instance is logged in.
    std::vector<char> scanned(static_cast<size_t>(n)), connected(static_cast<size_t>(n));
    std::map<std::string, size_t> index;
    for (int i = 0; i < n; ++i) index[ids[static_cast<size_t>(i)]] = static_cast<size_t>(i);
    size_t seen = 0;
    int done = 0;
    while (done < n && std::chrono::steady_clock::now() - start < 300s) {
      auto posts = receiver.waitFor(0);
      std::vector<std::string> toScan;
      for (; seen < posts.size(); ++seen) {
        auto it = index.find(member(posts[seen].body, {"instanceId"}));
        if (it == index.end() || scanned[it->second] || member(posts[seen].body, {"event"}) != "QRCode") continue;
        scanned[it->second] = true;
        toScan.push_back(member(posts[seen].body, {"data", "code"}));
      }
      inParallel(static_cast<int>(toScan.size()), [&](int i) {
        (void)httpCall("POST", control + "/scan", "",
                       json::serialize(json::object{{"code", toScan[static_cast<size_t>(i)]}}));
      });
      inParallel(n, [&](int i) {
        if (connected[static_cast<size_t>(i)] || !scanned[static_cast<size_t>(i)]) return;
        auto st = httpCall("GET", api + "/instance/status", "bench-" + std::to_string(i));
        if (st.body.find("\"LoggedIn\":true") == std::string::npos) return;
        std::lock_guard lk(mu);
        connected[static_cast<size_t>(i)] = true;
        ++done;
      });
      std::this_thread::sleep_for(5ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["rss_per_instance_KiB"] = (rss(pid) - before) / 1024.0 / n;
    state.counters["connected"] = done;
    meridian.signal(SIGTERM);
    (void)meridian.wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (done < n) {
      state.SkipWithError("not every instance logged in");
      break;
    }
    state.PauseTiming();
    state.ResumeTiming();
  }
  state.counters["instances"] = n;
}

void BM_Reference_BareClientsLinked(benchmark::State& state) {
  const int n = instances();
  auto standIn = meridian::testing::peer::StandIn::Start();
  if (!standIn) return state.SkipWithError("the stand-in did not start");
  auto& peer = (*standIn)->Peer();
  const std::string control = (*standIn)->ControlURL();
  const fs::path dir = fs::temp_directory_path() / ("bench-bare-link-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = *parlo::store::sqlstore::Container::New(
      {}, "sqlite", "file:" + (dir / "main.db").string() + "?_pragma=foreign_keys(1)&_journal_mode=WAL");
  for (auto _ : state) {
    std::vector<std::shared_ptr<::parlo::Client>> clients(static_cast<size_t>(n));
    std::mutex failuresMu;
    std::vector<std::string> failures;
    auto failed = [&](int i, const std::string& why) {
      std::lock_guard lk(failuresMu);
      failures.push_back("client " + std::to_string(i) + ": " + why);
    };
    const double before = rss();
    const auto start = std::chrono::steady_clock::now();
    inParallel(n, [&](int i) {
      ::parlo::Client::Environment env;
      env.Service.WebSocketURL = peer.URL();
      env.Service.CertRootKey = peer.RootKey().Pub;
      auto c = ::parlo::Client::NewClient(
          store->NewDevice(),
          std::getenv("BENCH_CLIENT_LOGS")
              ? parlo::util::log::Stdout("c" + std::to_string(i), std::getenv("BENCH_CLIENT_LOGS"), false)
              : nullptr,
          env);
      parlo::socket::HTTPClient http;
      http.TrustedCAs = peer.TrustedCAs();
      c->SetWebsocketHTTPClient(http);
      c->SetPreLoginHTTPClient(http);
      auto qr = c->GetQRChannel({});
      if (!qr) return failed(i, "no QR channel: " + qr.error().message());
      if (auto connected = c->Connect(); !connected) return failed(i, "connect: " + connected.error().message());
      auto item = (*qr)->receiveFor(30s);
      if (!item) return failed(i, "no QR event within 30 s");
      if (item->Event != "code") return failed(i, "QR event " + item->Event);
      clients[static_cast<size_t>(i)] = c;
      auto scan = httpCall("POST", control + "/scan", "", json::serialize(json::object{{"code", item->Code}}));
      if (scan.status != 200) failed(i, "scan answered " + std::to_string(scan.status) + " " + scan.body);
    });
    auto allIn = [&] {
      for (const auto& c : clients)
        if (!c || !c->IsLoggedIn()) return false;
      return true;
    };
    while (!allIn() && std::chrono::steady_clock::now() - start < 300s) std::this_thread::sleep_for(2ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const bool all = allIn();
    state.counters["rss_per_instance_KiB"] = (rss() - before) / 1024.0 / n;
    int in = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      const auto& c = clients[i];
      in += c && c->IsLoggedIn() ? 1 : 0;
      if (c && !c->IsLoggedIn())
        failed(static_cast<int>(i), std::string("not logged in, ") + (c->IsConnected() ? "connected" : "disconnected"));
    }
    state.counters["connected"] = in;
    for (auto& c : clients)
      if (c) c->Disconnect();
    clients.clear();
    if (!all) {
      std::string why = "not every client logged in";
      for (size_t k = 0; k < failures.size() && k < 3; ++k) why += "; " + failures[k];
      state.SkipWithError(why.c_str());
      break;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(200ms);
    state.ResumeTiming();
  }
  (void)store->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.counters["instances"] = n;
}

BENCHMARK(BM_BinaryLinksThroughPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reference_BareClientsLinked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
