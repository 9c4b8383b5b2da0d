// Received text messages per second, from a test account at the peer program to the webhook
// receiver through the built binary: one linked instance, and 50 at once (each message goes
// to one of them in turn), against the PostgreSQL of scripts/services (source .services/env
// first; rows are written as with DATABASE_SAVE_MESSAGES). The messages are sent by a device
// the peer runs for the sending account, from several threads; the timing ends when the
// receiver holds every "Message" event.
// Reference in the same run: the library's own dispatch rate: the same sends to bare library
// clients linked through an in-process stand-in, counted in their event handlers.
// Built with the tests, since it needs the peer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/types/events/events.h"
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
using bench::member;
using meridian::testing::ChildProcess;
using meridian::testing::httpCall;

// Goes with every job handed to inParallel here, the linking of accounts and the sending of texts
// alike.
constexpr int kWorkers = 8;
// Size of a timed batch, whatever the number of recipients: with 50 of them each gets 1000 / 50 =
// 20 texts, with one it gets all 1000.
constexpr int kMessages = 1000;

// Fixes the worker count in one place, so the binary and the library reference are fed by the same
// number of workers and their rates can be compared.
template <class Job>
void inParallel(int n, Job job) {
  bench::inParallel(n, job, kWorkers);
}

// The process id picks a block of 1000 numbers and i a place in it, so i has to stay below 1000 to
// keep out of the next block. Process 12345 with i = 7 gives 4915500000000 + 2345 * 1000 + 7 =
// 4915502345007.
std::string number(int i) { return std::to_string(4915500000000LL + ::getpid() % 10000 * 1000 + i); }

// Sends n texts from the sender account to the recipients in turn; false when one failed.
bool sendAll(const std::string& control, const std::string& sender, const std::vector<std::string>& to, int n) {
  // Shared by all the workers. A failed send does not stop the others; it only turns the result
  // false.
  std::atomic<bool> ok{true};
  inParallel(n, [&](int i) {
    // Text i goes to recipient i modulo the list size: with 50 recipients, texts 0, 50 and 100 go
    // to the first one. The list must not be empty.
    auto r = httpCall("POST", control + "/accounts/" + sender + "/send", "",
                      json::serialize(json::object{{"to", to[static_cast<size_t>(i) % to.size()]},
                                                   {"text", "benchmark message " + std::to_string(i)}}));
    // exchange returns the earlier value, so just the first failure is printed, however many
    // workers fail at once.
    if (r.status != 200 && ok.exchange(false))
      std::fprintf(stderr, "send failed: %d %s\n", static_cast<int>(r.status), r.body.c_str());
  });
  return ok;
}

// Each iteration builds the whole chain anew: databases, receiver, peer, binary and n + 1 linked
// accounts. A warm-up round follows, then the timed batch. The time is handed over by hand, so
// none of the set-up counts in the rate.
void BM_BinaryReceivedTextToWebhook(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const char* pg = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
  if (pg == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    state.PauseTiming();
    // The databases and the receiver are declared before the two child processes, so on any way
    // out of this scope they are destroyed after them.
    meridian::testing::FreshDatabase mainDb(pg, "meridian_bench_msg");
    meridian::testing::FreshDatabase authDb(pg, "meridian_bench_msg_auth");
    // Takes the database's name, which ties the files of a run to its database.
    const fs::path dir = fs::temp_directory_path() / mainDb.name();
    fs::create_directories(dir);
    meridian::testing::WebhookReceiver receiver;
    // The peer starts with PATH alone. The same map then collects the peer's own settings and the
    // ones below, and becomes the environment of the binary.
    ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
    ChildProcess peer(PEER_BINARY, {"--dir", (dir / "peer").string(), "--env-file", (dir / "peer.env").string()}, env,
                      dir, "peer");
    // A first line from the peer is awaited before its env file is parsed on the next line.
    if (peer.firstLine().empty()) return state.SkipWithError("the peer program did not start");
    for (const auto& [k, v] : meridian::testing::ServiceEnv::parseFile((dir / "peer.env").string())) env[k] = v;
    const uint16_t port = meridian::testing::unusedLoopbackPort();
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    // Set after the peer's file is merged in, so these values win where a key appears in both.
    env["POSTGRES_USERS_DB"] = mainDb.dsn();
    env["POSTGRES_AUTH_DB"] = authDb.dsn();
    env["DATABASE_SAVE_MESSAGES"] = "true";
    env["GLOBAL_API_KEY"] = "bench-key";
    env["SERVER_PORT"] = std::to_string(port);
    env["LOG_DIRECTORY"] = (dir / "logs").string();
    env["LOG_TYPE"] = "json";
    ChildProcess meridian(MERIDIAN_BINARY, {}, env, dir, "meridian");
    // Polls until the server answers 200; the alive check ends the wait if the process exits
    // during start-up.
    while (httpCall("GET", api + "/server/ok").status != 200) {
      if (!meridian.alive()) return state.SkipWithError("meridian did not start");
      std::this_thread::sleep_for(20ms);
    }
    // Comes from the peer's env file; nothing else here sets it.
    const std::string control = env["PEER_CONTROL_URL"];
    // Instances 0..n-1 receive; instance n is the sending account's own.
    std::vector<std::string> numbers;
    for (int i = 0; i <= n; ++i) numbers.push_back(number(i));
    std::vector<std::string> ids(static_cast<size_t>(n + 1));
    // Links each account in order: create the instance, connect it, fetch its QR code, have the
    // peer scan that code for the account's number, then wait for the login. Each step needs the
    // one before it, but the accounts do not depend on each other and run in parallel.
    inParallel(n + 1, [&](int i) {
      const std::string token = "bench-" + std::to_string(i);
      auto created = httpCall("POST", api + "/instance/create", "bench-key",
                              json::serialize(json::object{{"name", token}, {"token", token}}));
      ids[static_cast<size_t>(i)] = member(created.body, {"data", "id"});
      (void)httpCall("POST", api + "/instance/connect", token,
                     json::serialize(json::object{{"webhookUrl", i < n ? receiver.url() : std::string("disabled")},
                                                  {"subscribe", {"MESSAGE"}}}));
      std::string qr;
      // The code is not there at once after connecting, so it is polled for: 600 tries 50 ms
      // apart, about 30 seconds plus the time of the calls.
      for (int t = 0; t < 600 && qr.empty(); ++t) {
        qr = member(httpCall("GET", api + "/instance/qr", token).body, {"data", "code"});
        if (qr.empty()) std::this_thread::sleep_for(50ms);
      }
      (void)httpCall("POST", control + "/scan", "",
                     json::serialize(json::object{{"code", qr}, {"phone", numbers[static_cast<size_t>(i)]}}));
      for (int t = 0; t < 600; ++t) {
        if (httpCall("GET", api + "/instance/status", token).body.find("\"LoggedIn\":true") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    // Leaves out the last number, the sender's. With n = 50 the recipients are numbers 0 to 49 and
    // the sender is number 50.
    std::vector<std::string> to(numbers.begin(), numbers.begin() + n);
    // One message to each recipient first: sessions are set up before the timing.
    if (!sendAll(control, numbers[static_cast<size_t>(n)], to, n)) return state.SkipWithError("warm-up sends failed");
    // Waits for the warm-up events to arrive, so that they fall into the baseline below and not
    // into the timed count.
    for (int t = 0; t < 600 && receiver.count() < static_cast<size_t>(n); ++t) std::this_thread::sleep_for(50ms);
    const size_t before = receiver.count();
    state.ResumeTiming();

    // The clock covers the sends as well as the delivery of the last event, since events already
    // arrive while later texts are being sent.
    const auto start = std::chrono::steady_clock::now();
    const bool sent = sendAll(control, numbers[static_cast<size_t>(n)], to, kMessages);
    // Ends at the full count or 300 seconds after the start, so a lost message cannot hang the
    // run. The 2 ms sleep bounds how finely the end is seen.
    while (receiver.count() < before + kMessages && std::chrono::steady_clock::now() - start < 300s)
      std::this_thread::sleep_for(2ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const size_t got = receiver.count() - before;
    state.counters["received"] = static_cast<double>(got);
    // This kind of counter is multiplied by the iterations and divided by the manual time: 1000
    // events in 4 seconds show as 250 per second.
    state.counters["messages_per_s"] =
        benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsIterationInvariantRate);
    // The binary has its logs under the directory removed below, so it is stopped and waited for
    // first.
    meridian.signal(SIGTERM);
    (void)meridian.wait();
    // With an error code remove_all reports a failure here instead of throwing, and a leftover
    // file does not spoil the result.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!sent || got < kMessages) {
      state.SkipWithError("not every message reached the webhook");
      break;
    }
  }
  state.counters["instances"] = n;
}

// Same numbers, warm-up and batch as the binary's benchmark, but without HTTP API, webhook or
// PostgreSQL: the count goes up inside the clients' event handlers. Linking is done once, ahead of
// the loop.
void BM_Reference_LibraryDispatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto standIn = meridian::testing::peer::StandIn::Start();
  if (!standIn) return state.SkipWithError("the stand-in did not start");
  auto& peer = (*standIn)->Peer();
  const std::string control = (*standIn)->ControlURL();
  const fs::path dir = fs::temp_directory_path() / ("bench-msg-ref-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = *parlo::store::sqlstore::Container::New(
      {}, "sqlite", "file:" + (dir / "main.db").string() + "?_pragma=foreign_keys(1)&_journal_mode=WAL");
  // Handlers of all the receiving clients add to this one counter, hence the atomic.
  std::atomic<int> received{0};
  std::vector<std::string> numbers;
  for (int i = 0; i <= n; ++i) numbers.push_back(number(i));
  std::vector<std::shared_ptr<::parlo::Client>> clients(static_cast<size_t>(n + 1));
  inParallel(n + 1, [&](int i) {
    ::parlo::Client::Environment env;
    env.Service.WebSocketURL = peer.URL();
    env.Service.CertRootKey = peer.RootKey().Pub;
    auto c = ::parlo::Client::NewClient(store->NewDevice(), nullptr, env);
    parlo::socket::HTTPClient http;
    http.TrustedCAs = peer.TrustedCAs();
    c->SetWebsocketHTTPClient(http);
    c->SetPreLoginHTTPClient(http);
    // The sending account's own copies are not counted.
    if (i < n)
      c->AddEventHandler([&received](const parlo::Event& e) {
        // The pointer form of any_cast gives null for other event types instead of throwing, so
        // logins, receipts and the like pass uncounted.
        if (std::any_cast<parlo::types::events::Message>(&e) != nullptr) ++received;
      });
    // The channel is opened before Connect, so that a code has somewhere to arrive as soon as the
    // connection is up.
    auto qr = c->GetQRChannel({});
    if (!qr || !c->Connect()) return;
    auto item = (*qr)->receiveFor(30s);
    if (!item || item->Event != "code") return;
    (void)httpCall("POST", control + "/scan", "",
                   json::serialize(json::object{{"code", item->Code}, {"phone", numbers[static_cast<size_t>(i)]}}));
    for (int t = 0; t < 600 && !c->IsLoggedIn(); ++t) std::this_thread::sleep_for(50ms);
    // Each call writes its own slot, so no lock is needed. A client that got no code returned
    // earlier and leaves its slot null.
    clients[static_cast<size_t>(i)] = c;
  });
  std::vector<std::string> to(numbers.begin(), numbers.begin() + n);
  // No return here: once an error is set the loop below runs no iteration, and control goes on to
  // the clean-up.
  if (!sendAll(control, numbers[static_cast<size_t>(n)], to, n)) state.SkipWithError("warm-up sends failed");
  for (int t = 0; t < 600 && received < n; ++t) std::this_thread::sleep_for(50ms);
  for (auto _ : state) {
    // The counter is never reset; the batch is measured as the difference from this value.
    const int before = received;
    const auto start = std::chrono::steady_clock::now();
    const bool sent = sendAll(control, numbers[static_cast<size_t>(n)], to, kMessages);
    while (received < before + kMessages && std::chrono::steady_clock::now() - start < 300s)
      std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const int got = received - before;
    state.counters["received"] = got;
    state.counters["messages_per_s"] = benchmark::Counter(got, benchmark::Counter::kIsIterationInvariantRate);
    if (!sent || got < kMessages) {
      state.SkipWithError("not every message was dispatched");
      break;
    }
  }
  // Clients are disconnected and released before the store that holds their devices is closed, and
  // the files go last. Null slots belong to accounts that were not linked.
  for (auto& c : clients)
    if (c) c->Disconnect();
  clients.clear();
  (void)store->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.counters["instances"] = n;
}

}  // namespace

// One iteration each, since every iteration repeats the full set-up and already times 1000
// messages.
BENCHMARK(BM_BinaryReceivedTextToWebhook)
    ->Arg(1)
    ->Arg(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Reference_LibraryDispatch)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
