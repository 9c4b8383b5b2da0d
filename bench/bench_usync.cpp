// Device lists for sending: GetUserDevices for 1,000 users answered from a warm cache, and
// with a cold cache (one user-sync exchange with the protocol test peer, whose answer is
// decoded and cached). Reference in the same run: the node decode of that same answer alone.
// Built with the tests, since it needs the test peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parlo/binary/codec.h"
#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "testing/linked_device.h"
#include "testing/peer/accounts.h"
#include "testing/peer/service.h"
#include "testing/peer/test_peer.h"

namespace {

using parlo::types::JID;
namespace peer = meridian::testing::peer;

constexpr int kUsers = 1000;
constexpr int kColdRounds = 20;

// Block b of users: 1,000 accounts with three devices each, one of them hosted.
std::vector<JID> block(peer::Accounts& accounts, int b) {
  std::vector<JID> users;
  users.reserve(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    JID pn = parlo::types::NewJID(std::to_string(4915000000000 + b * 10000 + i), parlo::types::DefaultUserServer);
    accounts.AddAccount(pn);
    accounts.AddDevice(pn, 1);
    accounts.AddDevice(pn, 2, true);
    users.push_back(pn);
  }
  return users;
}

struct World {
  std::string dir;
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  std::unique_ptr<peer::TestPeer> p;
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  std::shared_ptr<peer::ServiceSession> svc;
  std::shared_ptr<parlo::Client> client;
  std::vector<std::vector<JID>> blocks;

  World() {
    char tmpl[] = "/tmp/bench-usync-XXXXXX";
    dir = mkdtemp(tmpl);
    container = *parlo::store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db");
    auto device = container->NewDevice();
    JID id = parlo::types::NewJID("4915000", parlo::types::DefaultUserServer);
    id.Device = 7;
    device->SetID(id);
    device->SetAccount(meridian::testing::testAccount());
    (void)device->Save({});
    for (int b = 0; b <= kColdRounds + 1; ++b) blocks.push_back(block(*accounts, b));
    p = std::move(*peer::TestPeer::Start());
    parlo::ClientEnvironment env;
    env.Service.WebSocketURL = p->URL();
    env.Service.CertRootKey = p->RootKey().Pub;
    client = parlo::Client::NewClient(device, nullptr, env);
    parlo::socket::HTTPClient http;
    http.TrustedCAs = p->TrustedCAs();
    client->SetWebsocketHTTPClient(http);
    (void)client->Connect();
    peer::ServiceOptions opts;
    opts.preKeyCount = 60;
    opts.accounts = accounts;
    svc = peer::ServiceSession::Serve(*p->NextSession(), opts);
    while (!client->IsLoggedIn()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~World() {
    client->Disconnect();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_GetUserDevicesWarm(benchmark::State& state) {
  auto& w = world();
  const auto& users = w.blocks[0];
  if (!w.client->GetUserDevices({}, users)) state.SkipWithError("fetch failed");
  for (auto _ : state) {
    auto r = w.client->GetUserDevices({}, users);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_GetUserDevicesWarm)->Unit(benchmark::kMicrosecond);

void BM_GetUserDevicesCold(benchmark::State& state) {
  auto& w = world();
  int next = 1;
  for (auto _ : state) {
    // A block no call asked for yet: every user misses the cache.
    auto r = w.client->GetUserDevices({}, w.blocks[static_cast<size_t>(next++)]);
    if (!r || r->size() != 3 * kUsers) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_GetUserDevicesCold)->Unit(benchmark::kMicrosecond)->Iterations(kColdRounds);

// The answer to that query as the peer sends it, decoded alone.
void BM_UsyncAnswerDecodeOnly(benchmark::State& state) {
  auto& w = world();
  std::vector<parlo::binary::Node> users;
  for (const auto& u : w.blocks[kColdRounds + 1]) users.push_back({"user", {{"jid", u}}, {}});
  parlo::binary::Node usync{
      "usync",
      {{"sid", std::string("1")}, {"mode", std::string("query")}, {"context", std::string("message")}},
      std::vector<parlo::binary::Node>{
          {"query", {}, std::vector<parlo::binary::Node>{{"devices", {{"version", std::string("2")}}, {}}}},
          {"list", {}, std::move(users)}}};
  parlo::binary::Node iq{"iq",
                         {{"id", std::string("1")}, {"xmlns", std::string("usync")}, {"type", std::string("get")}},
                         std::vector<parlo::binary::Node>{std::move(usync)}};
  auto answer = w.accounts->OnNode(iq, *w.client->Store->ID());
  auto bytes = parlo::binary::Marshal(*answer);
  if (!bytes) state.SkipWithError("marshal failed");
  std::span<const std::uint8_t> data(bytes->data() + 1, bytes->size() - 1);  // past the flags byte
  for (auto _ : state) {
    auto node = parlo::binary::Unmarshal(data);
    if (!node) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
  state.counters["answer_bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(BM_UsyncAnswerDecodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
