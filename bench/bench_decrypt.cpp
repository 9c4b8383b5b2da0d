// Reception through the protocol test peer on loopback: messages sealed by a second account
// are relayed to a linked client, which decrypts them (session loaded from and stored back to
// its SQLite device store), acknowledges them and dispatches a Message event. Two shapes:
//  - one way: a batch of messages on one sending chain, so every decryption is a
//    symmetric-ratchet step;
//  - alternating: the two sides take turns, so every message the client receives starts a
//    new chain and its decryption is a Diffie-Hellman ratchet step as well.
// The test peer and the sending account live in a child process, so that the CPU time this
// process spends while a batch is received is the receiving client's alone (its socket, node
// tasks, store and events); it is reported as messages per CPU-second next to wall-clock
// messages per second.
// The reference, in the same run: the Signal library's session cipher decrypting messages of
// the same shapes over the same sessions, held in the store's in-memory session cache — no
// node, no Noise frame, no store round trip, no event — on one core.
// Built with the tests, since it needs the test peer.
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/reception.h"
#include "parlo/store/signal.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/types/events/message.h"
#include "testing/linked_device.h"
#include "testing/peer/accounts.h"
#include "testing/peer/relay.h"
#include "testing/peer/test_peer.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using parlo::types::JID;
using parlo::util::Bytes;
namespace peer = meridian::testing::peer;
namespace E2E = WAWebProtobufsE2E;

constexpr int kBatch = 500;

JID device(const std::string& user, uint16_t d) {
  JID j = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
  j.Device = d;
  return j;
}

std::string addressText(const JID& jid) { return fmt::format("{}:{}", jid.SignalAddressUser(), jid.Device); }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Bytes padded(const std::string& body) {
  E2E::Message m;
  m.set_conversation(body);
  std::string s;
  m.SerializeToString(&s);
  return parlo::padMessage(parlo::util::toBytes(s));
}

// One device's side of the Signal library, driven directly over its device store under the
// session lock the client takes. With a cache context the session stays in memory.
struct Cipher {
  parlo::store::SignalStore& signal;
  JID peerDevice;

  bool encrypt(const parlo::Context& ctx, const Bytes& plain, Bytes& out) {
    const auto addr = peerDevice.SignalAddress();
    const auto raw = addr.raw();
    auto r = signal.Run(ctx, [&](signal_protocol_store_context* st, signal_context* g) {
      session_cipher* cipher = nullptr;
      int rc = session_cipher_create(&cipher, st, &raw, g);
      if (rc < 0) return rc;
      ciphertext_message* m = nullptr;
      rc = session_cipher_encrypt(cipher, plain.data(), plain.size(), &m);
      if (rc >= 0) {
        const signal_buffer* b = ciphertext_message_get_serialized(m);
        out.assign(signal_buffer_const_data(b), signal_buffer_const_data(b) + signal_buffer_len(b));
        SIGNAL_UNREF(m);
      }
      session_cipher_free(cipher);
      return rc;
    });
    return static_cast<bool>(r);
  }

  bool decrypt(const parlo::Context& ctx, const Bytes& sealed) {
    const auto addr = peerDevice.SignalAddress();
    const auto raw = addr.raw();
    auto r = signal.Run(ctx, [&](signal_protocol_store_context* st, signal_context* g) {
      signal_message* msg = nullptr;
      int rc = signal_message_deserialize(&msg, sealed.data(), sealed.size(), g);
      if (rc < 0) return rc;
      session_cipher* cipher = nullptr;
      rc = session_cipher_create(&cipher, st, &raw, g);
      signal_buffer* plain = nullptr;
      if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &plain);
      if (plain != nullptr) signal_buffer_free(plain);
      session_cipher_free(cipher);
      SIGNAL_UNREF(msg);
      return rc;
    });
    return static_cast<bool>(r);
  }
};

// Length-prefixed frames over a socket pair between this process and the sender's.
class Pipe {
 public:
  explicit Pipe(int fd) : fd_(fd) {}
  ~Pipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool send(char op, const std::vector<Bytes>& parts) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(op));
    put32(out, static_cast<uint32_t>(parts.size()));
    for (const auto& p : parts) {
      put32(out, static_cast<uint32_t>(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    }
    return writeAll(out.data(), out.size());
  }
  bool receive(char& op, std::vector<Bytes>& parts) {
    uint8_t o = 0;
    uint32_t n = 0;
    if (!readAll(&o, 1) || !get32(n)) return false;
    op = static_cast<char>(o);
    parts.assign(n, {});
    for (auto& p : parts) {
      uint32_t len = 0;
      if (!get32(len)) return false;
      p.resize(len);
      if (len > 0 && !readAll(p.data(), len)) return false;
    }
    return true;
  }
  // One request and its answer; false when the other side failed or went away.
  bool call(char op, const std::vector<Bytes>& parts, std::vector<Bytes>& answer) {
    char got = 0;
    return send(op, parts) && receive(got, answer) && got == '+';
  }

 private:
  static void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  bool get32(uint32_t& v) {
    uint8_t b[4];
    if (!readAll(b, 4)) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
    return true;
  }
  bool writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string bytesText(const Bytes& b) { return std::string(b.begin(), b.end()); }

const JID kAliceJID = device("4915000", 7);
const JID kBobJID = device("4916000", 3);

std::shared_ptr<parlo::Client> newClient(parlo::store::sqlstore::Container& container, const JID& jid,
                                         const std::string& url, const parlo::util::keys::Key32& rootKey,
                                         const std::string& cas) {
  auto d = container.NewDevice();
  d->SetID(jid);
  d->SetAccount(meridian::testing::testAccount());
  (void)d->Save({});
  parlo::ClientEnvironment env;
  env.Service.WebSocketURL = url;
  env.Service.CertRootKey = rootKey;
  auto c = parlo::Client::NewClient(d, nullptr, env);
  parlo::socket::HTTPClient http;
  http.TrustedCAs = cas;
  c->SetWebsocketHTTPClient(http);
  return c;
}

parlo::store::SignalStore& signalOf(parlo::Client& c) { return **c.Store->Signal(); }

// The child process: the test peer with its relay, and Bob, who seals the messages. It answers
// the requests of the measuring process until that one closes the pipe.
struct Sender {
  Pipe& pipe;
  std::string dir;
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  std::unique_ptr<peer::TestPeer> p;
  peer::Relay relay;
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  std::vector<std::shared_ptr<peer::ServiceSession>> sessions;
  std::shared_ptr<parlo::Client> bob;

  explicit Sender(Pipe& pp) : pipe(pp) {
    char tmpl[] = "/tmp/bench-decrypt-sender-XXXXXX";
    dir = mkdtemp(tmpl);
  }

  bool serveNext(const JID& jid) {
    auto s = p->NextSession();
    if (!s) return false;
    peer::ServiceOptions opts;
    opts.accounts = accounts;
    sessions.push_back(relay.Serve(*s, opts));
    for (int i = 0; i < 4000 && relay.PreKeysHeld(jid) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return relay.PreKeysHeld(jid) > 0;
  }

  bool seal(const Bytes& plain, Bytes& out) {
    auto& s = signalOf(*bob);
    auto locks = s.LockSessions({addressText(kAliceJID)});
    return Cipher{s, kAliceJID}.encrypt({}, plain, out);
  }

  void deliver(const Bytes& sealed) {
    parlo::binary::Node enc{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, sealed};
    relay.SendMessage(kBobJID, kAliceJID,
                      parlo::binary::Node{"message", {{"type", std::string("text")}}, std::vector{enc}});
  }

  int run() {
    auto c = parlo::store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db");
    auto started = peer::TestPeer::Start();
    if (!c || !started) return 1;
    container = *c;
    p = std::move(*started);
    const auto& root = p->RootKey().Pub;
    if (!pipe.send('+', {textBytes(p->URL()), Bytes(root.begin(), root.end()), textBytes(p->TrustedCAs())})) return 1;
    const Bytes plain = padded("benchmark message");
    char op = 0;
    std::vector<Bytes> in;
    while (pipe.receive(op, in)) {
      bool ok = true;
      std::vector<Bytes> out;
      switch (op) {
        case 'A':  // Alice has connected: serve her session
          ok = serveNext(kAliceJID);
          break;
        case 'B': {  // link Bob, who greets Alice, so that both have the one session
          bob = newClient(*container, kBobJID, p->URL(), p->RootKey().Pub, p->TrustedCAs());
          (void)bob->Connect();
          ok = serveNext(kBobJID);
          // Only the measured devices: no phones without keys, so the first send makes exactly
          // the one session this benchmark then drives.
          accounts->RemoveDevice(kAliceJID.ToNonAD(), 0);
          accounts->RemoveDevice(kBobJID.ToNonAD(), 0);
          E2E::Message hello;
          hello.set_conversation("hello");
          ok = ok && !bob->SendMessage({}, kAliceJID.ToNonAD(), hello).second;
          break;
        }
        case 'S':  // seal so many messages on Bob's current chain
          out.resize(std::stoul(bytesText(in.at(0))));
          for (auto& b : out) ok = ok && seal(plain, b);
          break;
        case 'D':  // relay these to Alice; no answer, the measuring side waits for its events
          for (const auto& b : in) deliver(b);
          continue;
        case 'T': {  // Bob reads Alice's reply, so his next message starts a new chain
          auto& s = signalOf(*bob);
          auto locks = s.LockSessions({addressText(kAliceJID)});
          ok = Cipher{s, kAliceJID}.decrypt({}, in.at(0));
          break;
        }
        default:
          ok = false;
      }
      if (!pipe.send(ok ? '+' : '-', out)) break;
    }
    if (bob) bob->Disconnect();
    return 0;
  }
};

// The measuring process: Alice, the receiving client, and her store.
struct World {
  Pipe& pipe;
  std::string dir;
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  std::shared_ptr<parlo::Client> alice;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;
  uint64_t sent = 0;
  bool ok = true;

  explicit World(Pipe& pp) : pipe(pp) {
    char tmpl[] = "/tmp/bench-decrypt-XXXXXX";
    dir = mkdtemp(tmpl);
    container = *parlo::store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db");
    char op = 0;
    std::vector<Bytes> peerInfo;
    if (!pipe.receive(op, peerInfo) || op != '+' || peerInfo.size() != 3) {
      ok = false;
      return;
    }
    parlo::util::keys::Key32 root{};
    std::copy_n(peerInfo[1].begin(), std::min(root.size(), peerInfo[1].size()), root.begin());
    alice = newClient(*container, kAliceJID, bytesText(peerInfo[0]), root, bytesText(peerInfo[2]));
    alice->AddEventHandler([this](const parlo::Event& e) {
      if (std::any_cast<parlo::types::events::Message>(&e) == nullptr) return;
      std::lock_guard lk(mu);
      ++received;
      cv.notify_all();
    });
    (void)alice->Connect();
    std::vector<Bytes> none;
    ok = pipe.call('A', {}, none) && pipe.call('B', {}, none);
    ++sent;
    ok = ok && waitReceived(std::chrono::seconds(30));
    // Bob has read a reply, so his messages from here on are plain "msg", not "pkmsg".
    ok = ok && turn();
  }
  ~World() {
    if (alice) alice->Disconnect();
    std::filesystem::remove_all(dir);
  }

  bool waitReceived(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return received >= sent; });
  }

  bool seal(size_t n, std::vector<Bytes>& out) {
    return pipe.call('S', {textBytes(std::to_string(n))}, out) && out.size() == n;
  }
  bool deliver(const std::vector<Bytes>& batch) {
    sent += batch.size();
    return pipe.send('D', batch);
  }

  // Alice answers through the library directly and Bob reads it, so that Bob's next message
  // starts a new chain: the reply moves both ratchets without going through the client.
  bool turn() {
    const Bytes plain = padded("reply");
    Bytes sealed;
    {
      auto& s = signalOf(*alice);
      auto locks = s.LockSessions({addressText(kBobJID)});
      if (!Cipher{s, kBobJID}.encrypt({}, plain, sealed)) return false;
    }
    std::vector<Bytes> none;
    return pipe.call('T', {sealed}, none);
  }
};

std::unique_ptr<Pipe> gPipe;
std::unique_ptr<World> gWorld;

World& world() {
  if (!gWorld) gWorld = std::make_unique<World>(*gPipe);
  return *gWorld;
}

double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Messages per CPU-second of each benchmark, for the ratios printed at the end.
std::map<std::string, double> gPerCPUSecond;
std::map<std::string, double> gPerSecond;

void report(benchmark::State& state, const std::string& name, uint64_t messages, double cpu, double wall) {
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  if (messages == 0 || cpu <= 0 || wall <= 0) return;
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(messages);
  state.counters["msgs_per_cpu_s"] = static_cast<double>(messages) / cpu;
  gPerCPUSecond[name] = static_cast<double>(messages) / cpu;
  gPerSecond[name] = static_cast<double>(messages) / wall;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A batch sealed first, then delivered at once; the time runs until the last event.
void BM_ReceiveOneWay(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  uint64_t messages = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> batch;
    if (!w.seal(kBatch, batch)) state.SkipWithError("seal failed");
    state.ResumeTiming();
    const double before = cpuSeconds();
    const double start = wallSeconds();
    if (!w.deliver(batch) || !w.waitReceived(std::chrono::seconds(60))) {
      state.SkipWithError("messages not dispatched");
      break;
    }
    wall += wallSeconds() - start;
    cpu += cpuSeconds() - before;
    messages += kBatch;
  }
  report(state, "one way", messages, cpu, wall);
}
BENCHMARK(BM_ReceiveOneWay)->Unit(benchmark::kMillisecond)->UseRealTime();

// One message at a time, each on a new chain; the time runs from delivery to the event.
void BM_ReceiveAlternating(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  uint64_t messages = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> one;
    if (!w.turn() || !w.seal(1, one)) state.SkipWithError("seal failed");
    state.ResumeTiming();
    const double before = cpuSeconds();
    const double start = wallSeconds();
    if (!w.deliver(one) || !w.waitReceived(std::chrono::seconds(60))) {
      state.SkipWithError("message not dispatched");
      break;
    }
    wall += wallSeconds() - start;
    cpu += cpuSeconds() - before;
    ++messages;
  }
  report(state, "alternating", messages, cpu, wall);
}
BENCHMARK(BM_ReceiveAlternating)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The references decrypt on Alice's cached sessions and store the result once afterwards,
// so that the client's next message continues where they stopped. Only the decryptions are
// timed, on this one thread.
void BM_BareDecryptOneWay(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  auto& s = signalOf(*w.alice);
  uint64_t messages = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> batch;
    if (!w.seal(kBatch, batch)) state.SkipWithError("seal failed");
    auto locks = s.LockSessions({addressText(kBobJID)});
    auto cached = s.WithCachedSessions({}, {addressText(kBobJID)});
    if (!cached) state.SkipWithError("prefetch failed");
    state.ResumeTiming();
    const double before = threadCPUSeconds();
    for (const auto& b : batch) {
      if (!Cipher{s, kBobJID}.decrypt(cached->ctx, b)) state.SkipWithError("decrypt failed");
    }
    cpu += threadCPUSeconds() - before;
    state.PauseTiming();
    (void)s.PutCachedSessions(cached->ctx);
    state.ResumeTiming();
    messages += kBatch;
  }
  report(state, "one way (bare)", messages, cpu, cpu);
}
BENCHMARK(BM_BareDecryptOneWay)->Unit(benchmark::kMillisecond);

void BM_BareDecryptAlternating(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  auto& s = signalOf(*w.alice);
  uint64_t messages = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> one;
    if (!w.turn() || !w.seal(1, one)) state.SkipWithError("seal failed");
    auto locks = s.LockSessions({addressText(kBobJID)});
    auto cached = s.WithCachedSessions({}, {addressText(kBobJID)});
    if (!cached) state.SkipWithError("prefetch failed");
    state.ResumeTiming();
    const double before = threadCPUSeconds();
    if (!Cipher{s, kBobJID}.decrypt(cached->ctx, one.at(0))) state.SkipWithError("decrypt failed");
    cpu += threadCPUSeconds() - before;
    state.PauseTiming();
    (void)s.PutCachedSessions(cached->ctx);
    state.ResumeTiming();
    ++messages;
  }
  report(state, "alternating (bare)", messages, cpu, cpu);
}
BENCHMARK(BM_BareDecryptAlternating)->Unit(benchmark::kMicrosecond);

// The floor under the client's figure: one durable write of a session record of the real
// size to the same store (its own transaction, synced to disk as every committed message is),
// as the client makes once per message it decrypts. Process CPU time per write.
void BM_DurableSessionWrite(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  auto record = w.alice->Store->Sessions()->GetSession({}, addressText(kBobJID));
  if (!record || !*record) {
    state.SkipWithError("no session");
    return;
  }
  uint64_t writes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpuSeconds();
    if (!w.alice->Store->Sessions()->PutSession({}, "4917000.0:1", **record)) state.SkipWithError("write failed");
    cpu += cpuSeconds() - before;
    ++writes;
  }
  state.SetItemsProcessed(static_cast<int64_t>(writes));
  if (writes > 0) state.counters["cpu_us_per_write"] = cpu * 1e6 / static_cast<double>(writes);
}
BENCHMARK(BM_DurableSessionWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatios() {
  for (const std::string shape : {"one way", "alternating"}) {
    const auto bare = gPerCPUSecond.find(shape + " (bare)");
    const auto client = gPerCPUSecond.find(shape);
    if (bare == gPerCPUSecond.end() || client == gPerCPUSecond.end()) continue;
    std::printf(
        "%s: client %.0f msg/s wall, %.0f msg per CPU-second; bare %.0f msg per CPU-second; "
        "ratio per core %.3f, wall %.3f\n",
        shape.c_str(), gPerSecond[shape], client->second, bare->second, client->second / bare->second,
        gPerSecond[shape] / bare->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the sender's process gets its own copy of nothing but main's.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(fds[0]);
    Pipe pipe(fds[1]);
    // Left to the process's end: the peer's sessions may still be closing.
    auto* sender = new Sender(pipe);
    const int rc = sender->run();
    std::filesystem::remove_all(sender->dir);
    std::fflush(nullptr);
    _exit(rc);
  }
  ::close(fds[1]);
  gPipe = std::make_unique<Pipe>(fds[0]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatios();
  gWorld.reset();
  gPipe.reset();
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
