// Reception through the protocol test peer on loopback: messages sealed by a second account
// are relayed to a linked client, which decrypts them (session loaded from and stored back to
// its SQLite device store), acknowledges them and dispatches a Message event. Two shapes:
//  - one way: a batch of messages on one sending chain, so every decryption is a
//    symmetric-ratchet step;
//  - alternating: the two sides take turns, so every message the client receives starts a
//    new chain and its decryption is a Diffie-Hellman ratchet step as well.
// The reference, in the same run: the Signal library's session cipher decrypting messages of
// the same shapes over the same sessions, held in the store's in-memory session cache — no
// node, no Noise frame, no store round trip, no event.
// Built with the tests, since it needs the test peer.
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/reception.h"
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

struct World {
  std::string dir;
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  std::unique_ptr<peer::TestPeer> p;
  peer::Relay relay;
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  std::vector<std::shared_ptr<peer::ServiceSession>> sessions;
  std::shared_ptr<parlo::Client> alice;  // the receiving client, the one measured
  std::shared_ptr<parlo::Client> bob;    // the sender, sealing through the library directly
  JID aliceJID = device("4915000", 7);
  JID bobJID = device("4916000", 3);
  std::atomic<uint64_t> received{0};
  uint64_t sent = 0;
  bool ok = true;

  std::shared_ptr<parlo::Client> link(const JID& jid) {
    auto d = container->NewDevice();
    d->SetID(jid);
    d->SetAccount(meridian::testing::testAccount());
    (void)d->Save({});
    parlo::ClientEnvironment env;
    env.Service.WebSocketURL = p->URL();
    env.Service.CertRootKey = p->RootKey().Pub;
    auto c = parlo::Client::NewClient(d, nullptr, env);
    parlo::socket::HTTPClient http;
    http.TrustedCAs = p->TrustedCAs();
    c->SetWebsocketHTTPClient(http);
    (void)c->Connect();
    auto s = p->NextSession();
    if (!s) {
      ok = false;
      return c;
    }
    peer::ServiceOptions opts;
    opts.accounts = accounts;
    sessions.push_back(relay.Serve(*s, opts));
    for (int i = 0; i < 4000 && relay.PreKeysHeld(jid) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && relay.PreKeysHeld(jid) > 0;
    return c;
  }

  World() {
    char tmpl[] = "/tmp/bench-decrypt-XXXXXX";
    dir = mkdtemp(tmpl);
    container = *parlo::store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db");
    p = std::move(*peer::TestPeer::Start());
    alice = link(aliceJID);
    alice->AddEventHandler([this](const parlo::Event& e) {
      if (std::any_cast<parlo::types::events::Message>(&e) != nullptr) received.fetch_add(1);
    });
    bob = link(bobJID);
    // Only the measured devices: no phones without keys, so the first send makes exactly the
    // one session this benchmark then drives.
    accounts->RemoveDevice(aliceJID.ToNonAD(), 0);
    accounts->RemoveDevice(bobJID.ToNonAD(), 0);
    E2E::Message hello;
    hello.set_conversation("hello");
    auto [resp, err] = bob->SendMessage({}, aliceJID.ToNonAD(), hello);
    ok = ok && !err;
    ++sent;
    ok = ok && waitReceived(std::chrono::seconds(30));
    // Bob has read a reply, so his messages from here on are plain "msg", not "pkmsg".
    ok = ok && turn();
  }
  ~World() {
    alice->Disconnect();
    bob->Disconnect();
    std::filesystem::remove_all(dir);
  }

  parlo::store::SignalStore& signalOf(parlo::Client& c) { return **c.Store->Signal(); }

  bool waitReceived(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received.load() < sent) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }

  // Bob seals one message to Alice on his current chain, as the library stores it.
  bool seal(const Bytes& plain, Bytes& out) {
    auto& s = signalOf(*bob);
    auto locks = s.LockSessions({addressText(aliceJID)});
    return Cipher{s, aliceJID}.encrypt({}, plain, out);
  }

  void deliver(const Bytes& sealed) {
    parlo::binary::Node enc{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, sealed};
    relay.SendMessage(bobJID, aliceJID,
                      parlo::binary::Node{"message", {{"type", std::string("text")}}, std::vector{enc}});
    ++sent;
  }

  // Alice answers through the library directly and Bob reads it, so that Bob's next message
  // starts a new chain: the reply moves both ratchets without going through the client.
  bool turn() {
    const Bytes plain = padded("reply");
    Bytes sealed;
    {
      auto& s = signalOf(*alice);
      auto locks = s.LockSessions({addressText(bobJID)});
      if (!Cipher{s, bobJID}.encrypt({}, plain, sealed)) return false;
    }
    auto& s = signalOf(*bob);
    auto locks = s.LockSessions({addressText(aliceJID)});
    return Cipher{s, aliceJID}.decrypt({}, sealed);
  }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, uint64_t messages, double cpu) {
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  if (messages > 0) state.counters["process_cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(messages);
}

// A batch sealed first, then delivered at once; the time runs until the last event.
void BM_ReceiveOneWay(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  const Bytes plain = padded("benchmark message");
  uint64_t messages = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> batch(kBatch);
    for (auto& b : batch) {
      if (!w.seal(plain, b)) state.SkipWithError("seal failed");
    }
    state.ResumeTiming();
    const double before = cpuSeconds();
    for (const auto& b : batch) w.deliver(b);
    if (!w.waitReceived(std::chrono::seconds(60))) {
      state.SkipWithError("messages not dispatched");
      break;
    }
    cpu += cpuSeconds() - before;
    messages += kBatch;
  }
  report(state, messages, cpu);
}
BENCHMARK(BM_ReceiveOneWay)->Unit(benchmark::kMillisecond)->UseRealTime();

// One message at a time, each on a new chain; the time runs from delivery to the event.
void BM_ReceiveAlternating(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  const Bytes plain = padded("benchmark message");
  uint64_t messages = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bytes sealed;
    if (!w.turn() || !w.seal(plain, sealed)) state.SkipWithError("seal failed");
    state.ResumeTiming();
    const double before = cpuSeconds();
    w.deliver(sealed);
    if (!w.waitReceived(std::chrono::seconds(60))) {
      state.SkipWithError("message not dispatched");
      break;
    }
    cpu += cpuSeconds() - before;
    ++messages;
  }
  report(state, messages, cpu);
}
BENCHMARK(BM_ReceiveAlternating)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The references decrypt on Alice's cached sessions and store the result once afterwards,
// so that the client's next message continues where they stopped.
void BM_BareDecryptOneWay(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  const Bytes plain = padded("benchmark message");
  auto& s = w.signalOf(*w.alice);
  uint64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> batch(kBatch);
    for (auto& b : batch) {
      if (!w.seal(plain, b)) state.SkipWithError("seal failed");
    }
    auto locks = s.LockSessions({addressText(w.bobJID)});
    auto cached = s.WithCachedSessions({}, {addressText(w.bobJID)});
    if (!cached) state.SkipWithError("prefetch failed");
    state.ResumeTiming();
    for (const auto& b : batch) {
      if (!Cipher{s, w.bobJID}.decrypt(cached->ctx, b)) state.SkipWithError("decrypt failed");
    }
    state.PauseTiming();
    (void)s.PutCachedSessions(cached->ctx);
    state.ResumeTiming();
    messages += kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(messages));
}
BENCHMARK(BM_BareDecryptOneWay)->Unit(benchmark::kMillisecond);

void BM_BareDecryptAlternating(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  const Bytes plain = padded("benchmark message");
  auto& s = w.signalOf(*w.alice);
  uint64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bytes sealed;
    if (!w.turn() || !w.seal(plain, sealed)) state.SkipWithError("seal failed");
    auto locks = s.LockSessions({addressText(w.bobJID)});
    auto cached = s.WithCachedSessions({}, {addressText(w.bobJID)});
    if (!cached) state.SkipWithError("prefetch failed");
    state.ResumeTiming();
    if (!Cipher{s, w.bobJID}.decrypt(cached->ctx, sealed)) state.SkipWithError("decrypt failed");
    state.PauseTiming();
    (void)s.PutCachedSessions(cached->ctx);
    state.ResumeTiming();
    ++messages;
  }
  state.SetItemsProcessed(static_cast<int64_t>(messages));
}
BENCHMARK(BM_BareDecryptAlternating)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
