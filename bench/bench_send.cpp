// Sending through the protocol test peer on loopback: direct messages to a recipient with 4
// devices, and group messages to 50 participants with 2 devices each (sender key once, its
// distribution encrypted per device). Each shape reports sends/s and the per-device cost of
// the send's encryption step (its PeerEncrypt timing: session prefetch, per-device
// encryption, durable write-back, over the devices), next to the reference measured right
// after it in the same run: the Signal library's session cipher alone over the same sessions,
// held in memory ("ratio" is reference over ours). "writeback_us" is one committed write of
// those sessions' records, the floor the durability of a send sets; "send_and_ack_us" the
// rest of a send, through the peer. Built with the tests, since it needs the test peer.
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
#include "parlo/internal/reception.h"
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

std::vector<JID> dmDevices() {
  std::vector<JID> out;
  for (int d = 1; d <= kDMDevices; ++d) out.push_back(device("4916000", static_cast<uint16_t>(d)));
  return out;
}

std::vector<JID> groupDevices() {
  std::vector<JID> out;
  for (int m = 0; m < kGroupMembers; ++m) {
    for (int d = 1; d <= kMemberDevices; ++d)
      out.push_back(device(std::to_string(4917000000 + m), static_cast<uint16_t>(d)));
  }
  return out;
}

std::string addressText(const JID& jid) { return fmt::format("{}:{}", jid.SignalAddressUser(), jid.Device); }

// What a device of the shape gets: the message itself for a direct message, the sender-key
// distribution (a 32-byte chain key and a 33-byte signing key in its frame) for a group.
std::string devicePlaintext(bool group) {
  E2E::Message m = group ? E2E::Message{} : text("benchmark message");
  if (group) {
    m.mutable_senderkeydistributionmessage()->set_groupid(world().group.String());
    m.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(std::string(83, 'k'));
  }
  std::string out;
  m.SerializeToString(&out);
  return out;
}

// The reference, in the same run: the Signal library's session cipher alone over the same
// sessions, loaded once into the store's in-memory session cache; padded plaintext, no node,
// no store round trip, no write-back. Microseconds per device.
double bareCipherPerDevice(const std::vector<JID>& devices, const std::string& body, int rounds) {
  auto& w = world();
  auto sig = w.sender->Store->Signal();
  if (!sig) return 0;
  parlo::store::SignalStore& signal = **sig;
  std::vector<parlo::types::SignalProtocolAddress> addrs;
  std::vector<std::string> texts;
  for (const auto& jid : devices) {
    addrs.push_back(jid.SignalAddress());
    texts.push_back(addressText(jid));
  }
  auto cached = signal.WithCachedSessions({}, texts);
  if (!cached) return 0;
  const auto padded = parlo::padMessage(parlo::util::toBytes(body));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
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
      if (!r) return 0;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  // The advanced sessions are dropped: the sends carry on from the stored ones.
  return us / rounds / static_cast<double>(devices.size());
}

// The floor a durable write-back sets: one committed write of the same sessions' records.
double writeBackFloor(const std::vector<JID>& devices, int rounds) {
  auto& w = world();
  std::vector<std::string> texts;
  for (const auto& jid : devices) texts.push_back(addressText(jid));
  auto records = w.sender->Store->Sessions()->GetManySessions({}, texts);
  if (!records) return 0;
  // Records that changed, as a send's do: the database skips a write of equal bytes, and with
  // it the flush. Every other round puts the stored ones back, the last one included.
  auto changed = *records;
  for (auto& [addr, record] : changed) record.push_back(0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!w.sender->Store->Sessions()->PutManySessions({}, i % 2 == 0 ? changed : *records)) return 0;
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void sendLoop(benchmark::State& state, const JID& to, const std::vector<JID>& devices, bool group) {
  auto& w = world();
  if (!w.ok) state.SkipWithError("setup failed");
  E2E::Message warm = text("warm-up");
  if (auto [r, e] = w.sender->SendMessage({}, to, warm); e) state.SkipWithError(e->message().c_str());
  const auto n = static_cast<double>(devices.size());
  double peerEncrypt = 0, other = 0;
  for (auto _ : state) {
    E2E::Message m = text("benchmark message");
    auto [resp, err] = w.sender->SendMessage({}, to, m);
    if (err) {
      state.SkipWithError(err->message().c_str());
      break;
    }
    const auto& t = resp.DebugTimings;
    peerEncrypt += std::chrono::duration<double, std::micro>(t.PeerEncrypt).count();
    other += std::chrono::duration<double, std::micro>(t.Send + t.Resp).count();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = n;
  if (state.iterations() == 0) return;
  const double iterations = static_cast<double>(state.iterations());
  const double ours = peerEncrypt / iterations / n;
  const double bare = bareCipherPerDevice(devices, devicePlaintext(group), group ? 20 : 500);
  state.counters["encrypt_us_per_device"] = ours;
  state.counters["bare_us_per_device"] = bare;
  state.counters["ratio"] = ours > 0 ? bare / ours : 0;
  state.counters["writeback_us"] = writeBackFloor(devices, 20);  // an even count: the stored records end it
  state.counters["send_and_ack_us"] = other / iterations;
}

void BM_SendDM4Devices(benchmark::State& state) { sendLoop(state, world().dmRecipient, dmDevices(), false); }
BENCHMARK(BM_SendDM4Devices)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendGroup50x2(benchmark::State& state) { sendLoop(state, world().group, groupDevices(), true); }
BENCHMARK(BM_SendGroup50x2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
