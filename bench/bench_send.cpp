// Sending through the protocol test peer on loopback: direct messages to a recipient with 4
// devices, and group messages to 50 participants with 2 devices each (sender key once, its
// distribution encrypted per device). The per-device encryption cost of a send (its
// PeerEncrypt timing over the devices) stands next to the reference measured in the same
// run: the Signal library's session cipher alone over the same sessions, held in memory.
// Built with the tests, since it needs the test peer.
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <benchmark/benchmark.h>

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
#include "testing/linked_device.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"
#include "testing/peer/relay.h"
#include "testing/peer/test_peer.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using parlo::types::JID;
namespace peer = meridian::testing::peer;
namespace E2E = WAWebProtobufsE2E;

constexpr int kDMDevices = 4;
constexpr int kGroupMembers = 50;
constexpr int kMemberDevices = 2;

JID device(const std::string& user, uint16_t d) {
  JID j = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
  j.Device = d;
  return j;
}

struct World {
  std::string dir;
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  std::unique_ptr<peer::TestPeer> p;
  peer::Relay relay;
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  std::shared_ptr<peer::Groups> groups = std::make_shared<peer::Groups>(accounts);
  std::vector<std::shared_ptr<peer::ServiceSession>> sessions;
  std::shared_ptr<parlo::Client> sender;
  JID dmRecipient;
  JID group;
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
    opts.groups = groups;
    sessions.push_back(relay.Serve(*s, opts));
    for (int i = 0; i < 4000 && relay.PreKeysHeld(jid) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && relay.PreKeysHeld(jid) > 0;
    return c;
  }

  // A recipient device that uploads its keys and goes offline: the service keeps what it is
  // sent, and its decryption does not compete with the sender for the processor.
  void recipient(const JID& jid) {
    auto c = link(jid);
    c->Disconnect();
  }

  World() {
    char tmpl[] = "/tmp/bench-send-XXXXXX";
    dir = mkdtemp(tmpl);
    container = *parlo::store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db");
    p = std::move(*peer::TestPeer::Start());
    sender = link(device("4915000", 7));
    dmRecipient = parlo::types::NewJID("4916000", parlo::types::DefaultUserServer);
    for (int d = 1; d <= kDMDevices; ++d) recipient(device("4916000", static_cast<uint16_t>(d)));
    std::vector<JID> members;
    for (int m = 0; m < kGroupMembers; ++m) {
      const std::string user = std::to_string(4917000000 + m);
      for (int d = 1; d <= kMemberDevices; ++d) recipient(device(user, static_cast<uint16_t>(d)));
      members.push_back(parlo::types::NewJID(user, parlo::types::DefaultUserServer));
    }
    // Exactly the devices counted above: no phones without keys.
    accounts->RemoveDevice(sender->Store->GetJID(), 0);
    accounts->RemoveDevice(dmRecipient, 0);
    for (const auto& m : members) accounts->RemoveDevice(m, 0);
    group = groups->CreateGroup("bench", sender->Store->GetJID().ToNonAD(), members);
  }
  ~World() {
    sender->Disconnect();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

E2E::Message text(const std::string& body) {
  E2E::Message m;
  m.set_conversation(body);
  return m;
}

void sendLoop(benchmark::State& state, const JID& to, int devices) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  E2E::Message warm = text("warm-up");
  if (auto [r, e] = w.sender->SendMessage({}, to, warm); e) state.SkipWithError(e->message().c_str());
  double peerEncrypt = 0;
  for (auto _ : state) {
    E2E::Message m = text("benchmark message");
    auto [resp, err] = w.sender->SendMessage({}, to, m);
    if (err) {
      state.SkipWithError(err->message().c_str());
      break;
    }
    peerEncrypt += std::chrono::duration<double, std::micro>(resp.DebugTimings.PeerEncrypt).count();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = devices;
  if (state.iterations() > 0)
    state.counters["peer_encrypt_us_per_device"] = peerEncrypt / static_cast<double>(state.iterations()) / devices;
}

void BM_SendDM4Devices(benchmark::State& state) { sendLoop(state, world().dmRecipient, kDMDevices); }
BENCHMARK(BM_SendDM4Devices)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendGroup50x2(benchmark::State& state) { sendLoop(state, world().group, kGroupMembers * kMemberDevices); }
BENCHMARK(BM_SendGroup50x2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the session cipher of the Signal library over the recipient's 4 sessions,
// loaded once into the store's in-memory session cache, padded plaintext, no node and no
// store round trip.
void BM_BareSessionCipher4Devices(benchmark::State& state) {
  auto& w = world();
  E2E::Message warm = text("warm-up");
  (void)w.sender->SendMessage({}, w.dmRecipient, warm);
  auto sig = w.sender->Store->Signal();
  if (!sig) {
    state.SkipWithError("no signal store");
    return;
  }
  parlo::store::SignalStore& signal = **sig;
  std::vector<parlo::types::SignalProtocolAddress> addrs;
  std::vector<std::string> texts;
  for (int d = 1; d <= kDMDevices; ++d) {
    JID jid = device("4916000", static_cast<uint16_t>(d));
    addrs.push_back(jid.SignalAddress());
    texts.push_back(fmt::format("{}:{}", jid.SignalAddressUser(), jid.Device));
  }
  auto cached = signal.WithCachedSessions({}, texts);
  if (!cached) {
    state.SkipWithError("prefetch failed");
    return;
  }
  std::string body;
  text("benchmark message").SerializeToString(&body);
  const auto padded = parlo::padMessage(parlo::util::toBytes(body));
  for (auto _ : state) {
    for (const auto& a : addrs) {
      const auto raw = a.raw();
      auto r = signal.Run(cached->ctx, [&](signal_protocol_store_context* st, signal_context* g) {
        session_cipher* cipher = nullptr;
        int rc = session_cipher_create(&cipher, st, &raw, g);
        if (rc < 0) return rc;
        ciphertext_message* m = nullptr;
        rc = session_cipher_encrypt(cipher, padded.data(), padded.size(), &m);
        if (rc >= 0) SIGNAL_UNREF(m);
        session_cipher_free(cipher);
        return rc;
      });
      if (!r) state.SkipWithError("encrypt failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kDMDevices);
  state.counters["devices"] = kDMDevices;
}
BENCHMARK(BM_BareSessionCipher4Devices)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
