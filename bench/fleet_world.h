// The world the fleet benchmarks run in: the peer program and the built binary pointed at it,
// with many instances created, connected and linked over HTTP, each instance's first QR code
// scanned as its webhook delivers it. Needs the PostgreSQL of scripts/services (source
// .services/env first). The device store is the binary's SQLite file, next to a copy of the
// binary in the world's own directory so that every world starts empty, or with postgres set
// a PostgreSQL database of its own (POSTGRES_AUTH_DB).
// Also here: the bare library clients linked through an in-process stand-in, the reference
// of the linking figures, and what /proc says about a process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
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

namespace bench {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using meridian::testing::ChildProcess;
using meridian::testing::httpCall;

// What /proc says about a process: resident bytes, threads, open descriptors and the CPU
// seconds it used so far (user and system).
struct ProcStats {
  double rss = 0;
  int threads = 0;
  int fds = 0;
  double cpu = 0;
};

inline ProcStats procStats(const std::string& pid = "self") {
  ProcStats s;
  {
    std::ifstream in("/proc/" + pid + "/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    s.rss = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  }
  {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces, start after its ")".
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0, threads = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
      if (i == 20) {
        threads = std::atol(field.c_str());
        break;
      }
    }
    s.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.threads = static_cast<int>(threads);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + pid + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++s.fds;
  return s;
}

// The one-minute load average of the machine, recorded beside each figure: the machine may be
// shared.
inline double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The memory the machine can still give, in MiB (MemAvailable).
inline double memAvailableMiB() {
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    double kib = 0;
    in >> kib;
    if (key == "MemAvailable:") return kib / 1024;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

inline double envNumber(const char* name, double otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atof(v) > 0 ? std::atof(v) : otherwise;
}

// The memory a fleet must leave the machine, in MiB (MERIDIAN_FLEET_MIN_FREE_MIB, default 4 GiB):
// the machine is shared, and a fleet that took the rest would bring in the OOM killer.
inline double memoryFloorMiB() { return envNumber("MERIDIAN_FLEET_MIN_FREE_MIB", 4096); }

// How long linking or bringing back n instances may take: at least ten minutes, a tenth of a
// second per instance at large fleets (1,000 took under a minute).
inline std::chrono::seconds patience(int n) {
  return std::max<std::chrono::seconds>(600s, std::chrono::seconds(n / 10));
}

// The tasks (processes and threads) the machine runs now, and how many it can run at all: every
// thread takes one of the kernel's process ids.
inline std::pair<long, long> tasksNowAndMost() {
  std::ifstream load("/proc/loadavg"), most("/proc/sys/kernel/pid_max");
  double skip = 0;
  std::string running;
  long pidMax = 0;
  load >> skip >> skip >> skip >> running;
  most >> pidMax;
  const auto slash = running.find('/');
  return {slash == std::string::npos ? 0 : std::atol(running.c_str() + slash + 1), pidMax};
}

// The instances linked at once: a fleet is linked in waves of this many (Fleet::link).
inline constexpr int kLinkWave = 1000;

// Why a fleet of n instances cannot run on this machine now, or empty. The binary and the peer
// program inherit this process's descriptor limit, and each holds a little over one descriptor
// per instance (the binary 1.31 at 1,000 and 1.03 at 10,000, the instance's connection and its
// share of the store's; the peer program the instance's connection, its accounts' phones being
// connected inside it), which one and a half per instance and 1,024 to spare cover. While a
// wave links, the binary and the peer program run up to one and a half threads per instance of
// the wave together (842 and 443 at most linking 10,000 in waves of 1,000), which the whole
// machine's process ids must cover with room for the others (4,096). Each instance costs the
// binary and the peer together about MERIDIAN_FLEET_KIB_PER_INSTANCE of memory (default 1 MiB:
// with 10,000 linked idle instances the binary held about 58 KiB each and the peer program
// 4.4 GiB, 5.3 GiB at most while linking).
inline std::string fleetDoesNotFit(int n) {
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  const auto needFds = static_cast<rlim_t>(3 * n / 2 + 1024);
  if (fds.rlim_cur != RLIM_INFINITY && fds.rlim_cur < needFds)
    return std::to_string(n) + " instances need about " + std::to_string(needFds) + " descriptors, the limit is " +
           std::to_string(fds.rlim_cur) + " (raise ulimit -n)";
  const auto [tasks, pidMax] = tasksNowAndMost();
  const long needThreads = 3L * std::min(n, kLinkWave) / 2;
  if (pidMax > 0 && tasks + needThreads + 4096 > pidMax)
    return std::to_string(n) + " instances need about " + std::to_string(needThreads) + " threads while linking, " +
           "the machine runs " + std::to_string(tasks) + " tasks of at most " + std::to_string(pidMax) +
           " (kernel.pid_max)";
  const double needMiB = n * envNumber("MERIDIAN_FLEET_KIB_PER_INSTANCE", 1024) / 1024;
  const double spare = memAvailableMiB() - memoryFloorMiB();
  if (needMiB > spare)
    return std::to_string(n) + " instances need about " + std::to_string(static_cast<long>(needMiB)) +
           " MiB, the machine can spare " + std::to_string(static_cast<long>(std::max(spare, 0.0))) +
           " MiB (MERIDIAN_FLEET_MIN_FREE_MIB, MERIDIAN_FLEET_KIB_PER_INSTANCE)";
  return {};
}

// Whether the machine still has memory above the floor, once it fell below it no longer (the
// reason then in why). Threads may ask at once; look false asks only what was seen so far.
class MemoryWatch {
 public:
  explicit MemoryWatch(std::string& why) : why_(why) {}
  bool left(bool look = true) {
    if (short_ || !look || memAvailableMiB() >= memoryFloorMiB()) return !short_;
    if (!short_.exchange(true))
      why_ = "stopped: the machine's available memory fell below " +
             std::to_string(static_cast<long>(memoryFloorMiB())) + " MiB (MERIDIAN_FLEET_MIN_FREE_MIB)";
    return false;
  }

 private:
  std::string& why_;
  std::atomic<bool> short_{false};
};

// The most threads two processes ran at once while it lived, sampled every 200 ms.
class PeakThreads {
 public:
  PeakThreads(std::string binary, std::string peer) : binary_(std::move(binary)), peer_(std::move(peer)) {
    sampler_ = std::thread([this] {
      std::unique_lock lk(mu_);
      do {
        binaryPeak_ = std::max(binaryPeak_, procStats(binary_).threads);
        peerPeak_ = std::max(peerPeak_, procStats(peer_).threads);
      } while (!cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return stop_; }));
    });
  }
  ~PeakThreads() { stop(); }
  // Ends the sampling; the peaks stay.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }
  int binary() const { return binaryPeak_; }
  int peer() const { return peerPeak_; }

 private:
  std::string binary_, peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int binaryPeak_ = 0, peerPeak_ = 0;
  std::thread sampler_;
};

// Scans QR codes at the peer program's control interface on kThreads threads, in the order
// given; those not begun when it goes are dropped.
class Scanner {
 public:
  static constexpr int kThreads = 64;
  explicit Scanner(std::string control) : control_(std::move(control)) {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Scanner() {
    {
      std::lock_guard lk(mu_);
      over_ = true;
      waiting_.clear();
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void scan(std::string code, std::string phone) {
    {
      std::lock_guard lk(mu_);
      waiting_.emplace_back(std::move(code), std::move(phone));
    }
    changed_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lk(mu_);
        changed_.wait(lk, [&] { return over_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      (void)httpCall("POST", control_ + "/scan", "",
                     json::serialize(json::object{{"code", next.first}, {"phone", next.second}}));
    }
  }

  const std::string control_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> waiting_;  // code, phone number
  bool over_ = false;
  std::vector<std::thread> threads_;
};

// Where bare library clients of this process find a service: its WebSocket address, the key
// its certificate chain starts from, the authorities its TLS certificate is signed by and its
// control interface.
struct BareService {
  std::string url;
  parlo::util::keys::Key32 rootKey{};
  std::string trustedCAs;
  std::string control;
};

// n bare library clients of the store linked to the service (client i with the number phone(i),
// or the service's own numbering when phone is empty), waited for until all are logged in or
// 300 s passed: the clients (null where one failed early) and what went wrong.
struct BareClients {
  std::vector<std::shared_ptr<::parlo::Client>> clients;
  std::vector<std::string> failures;
};

inline BareClients linkBare(const BareService& service, parlo::store::sqlstore::Container& store, int n,
                            const std::function<std::string(int)>& phone = {}) {
  BareClients out;
  out.clients.resize(static_cast<size_t>(n));
  std::mutex failuresMu;
  auto failed = [&](int i, const std::string& why) {
    std::lock_guard lk(failuresMu);
    out.failures.push_back("client " + std::to_string(i) + ": " + why);
  };
  const auto start = std::chrono::steady_clock::now();
  inParallel(n, [&](int i) {
    ::parlo::Client::Environment env;
    env.Service.WebSocketURL = service.url;
    env.Service.CertRootKey = service.rootKey;
    auto c = ::parlo::Client::NewClient(
        store.NewDevice(),
        std::getenv("BENCH_CLIENT_LOGS")
            ? parlo::util::log::Stdout("c" + std::to_string(i), std::getenv("BENCH_CLIENT_LOGS"), false)
            : nullptr,
        env);
    parlo::socket::HTTPClient http;
    http.TrustedCAs = service.trustedCAs;
    c->SetWebsocketHTTPClient(http);
    c->SetPreLoginHTTPClient(http);
    auto qr = c->GetQRChannel({});
    if (!qr) return failed(i, "no QR channel: " + qr.error().message());
    if (auto connected = c->Connect(); !connected) return failed(i, "connect: " + connected.error().message());
    auto item = (*qr)->receiveFor(30s);
    if (!item) return failed(i, "no QR event within 30 s");
    if (item->Event != "code") return failed(i, "QR event " + item->Event);
    out.clients[static_cast<size_t>(i)] = c;
    json::object scan{{"code", item->Code}};
    if (phone) scan["phone"] = phone(i);
    auto scanned = httpCall("POST", service.control + "/scan", "", json::serialize(scan));
    if (scanned.status != 200) failed(i, "scan answered " + std::to_string(scanned.status) + " " + scanned.body);
  });
  auto allIn = [&] {
    for (const auto& c : out.clients)
      if (!c || !c->IsLoggedIn()) return false;
    return true;
  };
  while (!allIn() && std::chrono::steady_clock::now() - start < 300s) std::this_thread::sleep_for(2ms);
  for (size_t i = 0; i < out.clients.size(); ++i) {
    const auto& c = out.clients[i];
    if (c && !c->IsLoggedIn())
      failed(static_cast<int>(i), std::string("not logged in, ") + (c->IsConnected() ? "connected" : "disconnected"));
  }
  return out;
}

struct Fleet {
  std::unique_ptr<meridian::testing::FreshDatabase> mainDb, authDb;
  fs::path dir;
  std::string binary;
  std::unique_ptr<meridian::testing::WebhookReceiver> receiver;
  std::unique_ptr<ChildProcess> peer, meridian;
  ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
  std::string api, control;
  std::string error;
  int linked = 0;

  Fleet(const char* pg, const std::string& name, bool postgres) {
    mainDb = std::make_unique<meridian::testing::FreshDatabase>(pg, name);
    if (postgres) authDb = std::make_unique<meridian::testing::FreshDatabase>(pg, name + "_auth");
    dir = fs::temp_directory_path() / mainDb->name();
    fs::create_directories(dir);
    // The SQLite device store lives next to the binary: a copy of its own keeps it fresh.
    binary = (dir / "meridian").string();
    // MERIDIAN_BENCH_BINARY: another build of the binary (an older tree's, for a before figure).
    const char* other = std::getenv("MERIDIAN_BENCH_BINARY");
    const std::string source = other != nullptr && *other != 0 ? other : MERIDIAN_BINARY;
    std::error_code ec;
    fs::create_hard_link(source, binary, ec);
    if (ec) fs::copy_file(source, binary, ec);
    if (ec) {
      error = "copying the binary failed: " + ec.message();
      return;
    }
    receiver = std::make_unique<meridian::testing::WebhookReceiver>();
    auto [peerProgram, peerArgs] =
        runWith("MERIDIAN_FLEET_PEER_RUN_WITH", PEER_BINARY,
                std::vector<std::string>{"--dir", (dir / "peer").string(), "--env-file", (dir / "peer.env").string()});
    peer = std::make_unique<ChildProcess>(peerProgram, peerArgs, env, dir, "peer");
    // Ready once it wrote its line of addresses; a wrapper may write lines of its own first.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         peer->out().find("\"control\"") == std::string::npos && peer->alive() &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    if (peer->out().find("\"control\"") == std::string::npos) {
      error = "the peer program did not start";
      return;
    }
    for (const auto& [k, v] : meridian::testing::ServiceEnv::parseFile((dir / "peer.env").string())) env[k] = v;
    control = env["PEER_CONTROL_URL"];
    const uint16_t port = meridian::testing::unusedLoopbackPort();
    api = "http://127.0.0.1:" + std::to_string(port);
    env["POSTGRES_USERS_DB"] = mainDb->dsn();
    if (authDb) env["POSTGRES_AUTH_DB"] = authDb->dsn();
    env["DATABASE_SAVE_MESSAGES"] = "true";
    env["GLOBAL_API_KEY"] = "bench-key";
    env["SERVER_PORT"] = std::to_string(port);
    env["LOG_DIRECTORY"] = (dir / "logs").string();
    env["LOG_TYPE"] = "json";
    if (!startBinary()) error = "meridian did not start";
  }
  ~Fleet() {
    stopBinary();
    peer.reset();
    receiver.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The program and arguments that run a process of the world: as they are, or under the
  // program (absolute path) and arguments the variable names, a heap profiler say
  // (MERIDIAN_FLEET_RUN_WITH for the binary, MERIDIAN_FLEET_PEER_RUN_WITH for the peer
  // program); the process figures are then the wrapper's.
  static std::pair<std::string, std::vector<std::string>> runWith(const char* variable, std::string program,
                                                                  std::vector<std::string> args) {
    const char* with = std::getenv(variable);
    if (with == nullptr || *with == 0) return {std::move(program), std::move(args)};
    std::vector<std::string> wrapped;
    std::istringstream words(with);
    for (std::string w; words >> w;) wrapped.push_back(w);
    wrapped.push_back(std::move(program));
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    std::string wrapper = wrapped.front();
    wrapped.erase(wrapped.begin());
    return {std::move(wrapper), std::move(wrapped)};
  }

  bool startBinary(const ChildProcess::Env& extra = {}) {
    ChildProcess::Env e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    auto [program, args] = runWith("MERIDIAN_FLEET_RUN_WITH", binary, {});
    meridian = std::make_unique<ChildProcess>(program, args, e, dir, "meridian");
    while (httpCall("GET", api + "/server/ok").status != 200) {
      if (!meridian->alive()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void stopBinary() {
    if (!meridian) return;
    meridian->signal(SIGTERM);
    (void)meridian->wait();
    meridian.reset();
  }
  std::string pid() const { return std::to_string(meridian->pid()); }
  std::string peerPid() const { return std::to_string(peer->pid()); }

  static std::string token(int i) { return "fleet-" + std::to_string(i); }
  static std::string number(int i) { return std::to_string(4916000000000LL + ::getpid() % 10000 * 100000 + i); }

  bool loggedIn(int i) const {
    return httpCall("GET", api + "/instance/status", token(i)).body.find("\"LoggedIn\":true") != std::string::npos;
  }

  // Creates and connects instances [linked, linked + n) with their webhooks at the receiver
  // (subscribe), scans each one's first code as it arrives with the instance's own number, and
  // waits until every one is logged in; how many are. Stops early, with the reason in error,
  // when the machine's available memory falls below the floor. A large fleet is linked in
  // waves of kLinkWave instances, each created and connected once the one before is in: an
  // instance's codes run out 160 s after it connects, and thousands connected at once would
  // wait for their scans longer than that. The limit holds for each wave.
  int link(int n, std::vector<std::string> subscribe = {"CONNECTION", "QRCODE"}, std::chrono::seconds limit = 0s) {
    int done = 0;
    for (int wave = 0; wave < n; wave += kLinkWave) {
      const int size = std::min(kLinkWave, n - wave);
      const int in = linkWave(size, subscribe, limit);
      done += in;
      if (in < size || !error.empty()) {
        linked += n - wave - size;
        break;
      }
    }
    return done;
  }

 private:
  int linkWave(int n, const std::vector<std::string>& subscribe, std::chrono::seconds limit) {
    if (limit == 0s) limit = patience(n);
    const int from = linked;
    MemoryWatch memory(error);
    std::vector<std::string> ids(static_cast<size_t>(n));
    json::array events;
    for (const auto& s : subscribe) events.emplace_back(s);
    if (std::find(subscribe.begin(), subscribe.end(), "QRCODE") == subscribe.end()) events.emplace_back("QRCODE");
    const size_t seenBefore = receiver->count();
    inParallel(n, [&](int k) {
      if (!memory.left(k % 64 == 0)) return;
      const std::string t = token(from + k);
      auto created = httpCall("POST", api + "/instance/create", "bench-key",
                              json::serialize(json::object{{"name", t}, {"token", t}}));
      ids[static_cast<size_t>(k)] = member(created.body, {"data", "id"});
      (void)httpCall("POST", api + "/instance/connect", t,
                     json::serialize(json::object{{"webhookUrl", receiver->url()}, {"subscribe", events}}));
    });
    std::vector<char> scanned(static_cast<size_t>(n)), in(static_cast<size_t>(n));
    std::map<std::string, size_t> index;
    for (int k = 0; k < n; ++k) index[ids[static_cast<size_t>(k)]] = static_cast<size_t>(k);
    // A scan returns once its device linked and the account's phone is up: the scans run on
    // threads of their own while this loop goes on taking codes and asking who is in, so that
    // how many link at once is not bounded by the slowest scan of a round.
    Scanner scanner(control);
    size_t seen = seenBefore;
    std::atomic<int> done{0};
    const auto start = std::chrono::steady_clock::now();
    while (done < n && std::chrono::steady_clock::now() - start < limit && memory.left()) {
      auto posts = receiver->since(seen);
      for (const auto& post : posts) {
        auto it = index.find(member(post.body, {"instanceId"}));
        if (it == index.end() || scanned[it->second] || member(post.body, {"event"}) != "QRCode") continue;
        scanned[it->second] = true;
        scanner.scan(member(post.body, {"data", "code"}), number(from + static_cast<int>(it->second)));
      }
      seen += posts.size();
      inParallel(n, [&](int k) {
        if (in[static_cast<size_t>(k)] || !scanned[static_cast<size_t>(k)] || !loggedIn(from + k)) return;
        in[static_cast<size_t>(k)] = true;
        ++done;
      });
      std::this_thread::sleep_for(5ms);
    }
    linked += n;
    return done;
  }

 public:
  // Waits as long, watching the machine's memory: false, with the reason in error, when the
  // available memory fell below the floor (the fleet is then to be ended at once).
  bool idleFor(std::chrono::steady_clock::duration length) {
    MemoryWatch memory(error);
    for (const auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end;) {
      if (!memory.left()) return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(1s, end - std::chrono::steady_clock::now()));
    }
    return memory.left();
  }

  // Until every one of instances [0, n) is logged in again (after a restart); how many are.
  int waitLoggedIn(int n, std::chrono::seconds limit = 0s) {
    if (limit == 0s) limit = patience(n);
    MemoryWatch memory(error);
    std::vector<char> in(static_cast<size_t>(n));
    std::atomic<int> done{0};
    const auto start = std::chrono::steady_clock::now();
    while (done < n && std::chrono::steady_clock::now() - start < limit && memory.left()) {
      inParallel(n, [&](int k) {
        if (in[static_cast<size_t>(k)] || !loggedIn(k)) return;
        in[static_cast<size_t>(k)] = true;
        ++done;
      });
      std::this_thread::sleep_for(5ms);
    }
    return done;
  }

  // Until the device of the number holds pre-keys, nobody can start a session with it.
  bool keysUploaded(const std::string& phone) {
    for (int t = 0; t < 600; ++t) {
      boost::system::error_code ec;
      auto v = json::parse(httpCall("GET", control + "/devices").body, ec);
      if (!ec && v.is_array()) {
        for (const auto& d : v.get_array()) {
          const auto* o = d.if_object();
          if (o == nullptr || !o->contains("phone") || !o->at("phone").is_string() ||
              o->at("phone").get_string() != phone)
            continue;
          if (o->contains("preKeys") && json::serialize(o->at("preKeys")) != "0") return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Accounts [linked, linked + n) whose companion is a bare library client of this process,
  // linked with the account's number, its pre-keys uploaded, then disconnected for good; how
  // many made it. The service keeps what such a device is sent, and no instance receives it:
  // an instance disconnected over HTTP connects again at once (its client task starts over),
  // so it cannot stand for a device that is away.
  int linkOffline(int n) {
    BareService service{env["PARLO_SERVICE_URL"], {}, {}, control};
    parlo::util::Bytes key;
    if (!parlo::util::hexDecode(env["PARLO_CERT_ROOT_KEY"], key) || key.size() != service.rootKey.size()) {
      error = "the peer wrote no certificate root key";
      return 0;
    }
    std::copy(key.begin(), key.end(), service.rootKey.begin());
    std::ifstream ca(env["PARLO_CA_FILE"]);
    service.trustedCAs.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
    auto store = parlo::store::sqlstore::Container::New(
        {}, "sqlite", "file:" + (dir / "offline.db").string() + "?_pragma=foreign_keys(1)&_journal_mode=WAL");
    if (!store) {
      error = "the offline devices' store: " + store.error().message();
      return 0;
    }
    const int from = linked;
    BareClients bare = linkBare(service, **store, n, [from](int k) { return number(from + k); });
    linked += n;
    int done = 0;
    for (int k = 0; k < n; ++k) {
      const auto& c = bare.clients[static_cast<size_t>(k)];
      if (c && c->IsLoggedIn() && keysUploaded(number(from + k))) ++done;
    }
    for (auto& c : bare.clients)
      if (c) c->Disconnect();
    (void)(*store)->Close();
    if (done < n && error.empty())
      error = bare.failures.empty() ? "an offline device uploaded no keys" : bare.failures.front();
    return done;
  }
};

// The reference of the linking figures: n bare library clients in this process, each linked
// through an in-process stand-in the same way (its QR code scanned over the control
// interface). The seconds until all are logged in, the resident memory they added per client,
// and how many made it; a failure's reasons in why.
struct BareLinking {
  double seconds = 0;
  double rssPerClientKiB = 0;
  int connected = 0;
  std::string why;
};

inline BareLinking linkBareClients(int n) {
  BareLinking out;
  auto standIn = meridian::testing::peer::StandIn::Start();
  if (!standIn) {
    out.why = "the stand-in did not start";
    return out;
  }
  auto& peer = (*standIn)->Peer();
  const fs::path dir = fs::temp_directory_path() / ("bench-bare-link-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = *parlo::store::sqlstore::Container::New(
      {}, "sqlite", "file:" + (dir / "main.db").string() + "?_pragma=foreign_keys(1)&_journal_mode=WAL");
  {
    const double before = procStats().rss;
    const auto start = std::chrono::steady_clock::now();
    BareClients bare =
        linkBare({peer.URL(), peer.RootKey().Pub, peer.TrustedCAs(), (*standIn)->ControlURL()}, *store, n);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.rssPerClientKiB = (procStats().rss - before) / 1024.0 / n;
    for (const auto& c : bare.clients) out.connected += c && c->IsLoggedIn() ? 1 : 0;
    for (size_t k = 0; k < bare.failures.size() && k < 3; ++k) out.why += (k ? "; " : "") + bare.failures[k];
    for (auto& c : bare.clients)
      if (c) c->Disconnect();
  }
  (void)store->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

}  // namespace bench
