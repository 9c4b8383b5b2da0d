// App-state sync and sending between the linked devices of one test account, through the
// protocol test peer's collections.
#include <thread>

#include "parlo/appstate/appstate.h"
#include "parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/appstate.h"

namespace parlo::testsupport {
namespace {

namespace ev = types::events;
using appstate::HashState;
using appstate::PatchInfo;

const util::Bytes kKeyID{0, 0, 0, 0, 0xA1, 0xB2};
const util::Bytes kKeyData(32, 0x42);
const types::JID kOwner = types::NewJID("4915000", types::DefaultUserServer);

types::JID chat(const std::string& user) { return types::NewJID(user, types::DefaultUserServer); }

class AppStateClientTest : public ClientFixture {
 protected:
  struct Device {
    EventRecorder events;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::shared_ptr<Client> client;
    std::shared_ptr<peer::ServiceSession> svc;
  };

  void SetUp() override {
    ClientFixture::SetUp();
    accounts_->AddAccount(kOwner);
    peer_ = startPeer();
    ASSERT_TRUE(peer_);
  }

  peer::ServiceOptions options() {
    peer::ServiceOptions o = stocked();
    o.accounts = accounts_;
    o.appState = collections_;
    return o;
  }

  std::shared_ptr<store::Device> device(uint16_t number, bool withKey = true) {
    auto d = container_->NewDevice();
    types::JID id = kOwner;
    id.Device = number;
    d->SetID(id);
    d->SetAccount(meridian::testing::testAccount());
    EXPECT_TRUE(d->Save({}));
    if (withKey) {
      EXPECT_TRUE(d->AppStateKeys()->PutAppStateSyncKey({}, kKeyID, {kKeyData, {}, 1}));
    }
    return d;
  }

  // A linked device of the owner logged in to the shared peer.
  std::unique_ptr<Device> connect(uint16_t number, bool withKey = true) {
    auto d = std::make_unique<Device>();
    d->client = newClient(*peer_, device(number, withKey), d->events, d->log);
    auto connected = d->client->Connect();
    EXPECT_TRUE(connected) << connected.error().message();
    d->svc = serveNext(*peer_, options());
    EXPECT_TRUE(d->events.waitFor<ev::Connected>());
    return d;
  }

  // A device of the account that writes patches itself, as another phone or desktop would.
  struct Writer {
    std::shared_ptr<store::Device> store;
    std::unique_ptr<appstate::Processor> proc;
  };
  Writer writer(uint16_t number) {
    Writer w{device(number), nullptr};
    w.proc = appstate::Processor::NewProcessor(w.store, util::log::Noop());
    return w;
  }
  // Encodes the change against the state given, or else against the one the writer holds.
  util::Bytes encode(Writer& w, PatchInfo patch, const util::Bytes& keyID = kKeyID,
                     std::optional<HashState> against = std::nullopt) {
    auto v = w.store->AppState()->GetAppStateVersion({}, patch.Type);
    EXPECT_TRUE(v);
    HashState state = against.value_or(HashState{v->Version, v->Hash});
    auto enc = w.proc->EncodePatch({}, keyID, state, patch);
    EXPECT_TRUE(enc) << enc.error().message();
    return enc ? *enc : util::Bytes{};
  }
  uint64_t write(Writer& w, PatchInfo patch) {
    const std::string name = patch.Type;
    return collections_->AddPatch(kOwner, name, encode(w, std::move(patch)));
  }

  static PatchInfo pushName(const std::string& name) {
    PatchInfo p;
    p.Type = std::string(appstate::WAPatchCriticalBlock);
    auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
    v->mutable_pushnamesetting()->set_name(name);
    p.Mutations.push_back({{"setting_pushName"}, 1, v});
    return p;
  }

  static store::AppStateVersion stored(Client& c, const std::string& name) {
    auto v = c.Store->AppState()->GetAppStateVersion({}, name);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : store::AppStateVersion{};
  }

  // The first event of type T at or after from that satisfies pred.
  template <class T, class Pred>
  static std::optional<T> waitForMatching(EventRecorder& r, Pred pred) {
    for (size_t from = 0;;) {
      auto e = r.waitFor<T>(from);
      if (!e) return std::nullopt;
      if (pred(*e)) return e;
      // Step past the one just seen.
      const auto all = r.types();
      size_t i = from;
      for (; i < all.size(); ++i) {
        if (all[i] == typeid(T)) break;
      }
      from = i + 1;
    }
  }

  std::shared_ptr<peer::Accounts> accounts_ = std::make_shared<peer::Accounts>();
  std::shared_ptr<peer::AppStateCollections> collections_ = std::make_shared<peer::AppStateCollections>(accounts_);
  std::unique_ptr<peer::TestPeer> peer_;
};

TEST_F(AppStateClientTest, AChangeSentByOneDeviceReachesTheOtherAsItsEvent) {
  auto a = connect(7);
  auto b = connect(8);
  collections_->SetPageSize(1);  // every sync below walks its batches

  // The first change of a collection: the other device syncs it in full and keeps the setting.
  ASSERT_TRUE(a->client->SendAppState({}, appstate::BuildPin(chat("4916001"), true)));
  auto complete = waitForMatching<ev::AppStateSyncComplete>(
      b->events, [](const ev::AppStateSyncComplete& e) { return e.Name == "regular_low"; });
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->Version, 1u);
  EXPECT_FALSE(complete->Recovery);
  EXPECT_EQ(b->events.count<ev::Pin>(), 0u);  // a full sync sends no mutation events
  auto settings = b->client->Store->ChatSettings()->GetChatSettings({}, chat("4916001"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->Pinned);

  // Later changes arrive as their events.
  ASSERT_TRUE(a->client->SendAppState({}, appstate::BuildPin(chat("4916002"), true)));
  auto pin = waitForMatching<ev::Pin>(b->events, [](const ev::Pin& e) { return e.JID == chat("4916002"); });
  ASSERT_TRUE(pin);
  ASSERT_TRUE(pin->Action);
  EXPECT_TRUE(pin->Action->pinned());
  EXPECT_FALSE(pin->FromFullSync);
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 2u);
  EXPECT_EQ(stored(*b->client, "regular_low").Hash, stored(*a->client, "regular_low").Hash);
  // The sender gets its own change back after the call returned.
  EXPECT_TRUE(waitForMatching<ev::Pin>(a->events, [](const ev::Pin& e) { return e.JID == chat("4916002"); }));

  // The push name: the device keeps it on the full sync, and a later change is its event.
  ASSERT_TRUE(a->client->SendAppState({}, pushName("Meridian Desk")));
  ASSERT_TRUE(waitForMatching<ev::AppStateSyncComplete>(
      b->events, [](const ev::AppStateSyncComplete& e) { return e.Name == "critical_block"; }));
  EXPECT_EQ(b->client->Store->PushName(), "Meridian Desk");
  ASSERT_TRUE(a->client->SendAppState({}, pushName("Meridian Two")));
  auto named = b->events.waitFor<ev::PushNameSetting>();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Action->name(), "Meridian Two");
  EXPECT_EQ(b->client->Store->PushName(), "Meridian Two");
  EXPECT_EQ(a->client->Store->PushName(), "Meridian Two");
  EXPECT_EQ(collections_->Conflicts(), 0u);
}

TEST_F(AppStateClientTest, AConflictIsResolvedByASyncAndOneRetry) {
  collections_->SetNotify(false);  // the device learns of the other change only through the conflict
  auto b = connect(8);
  auto w = writer(9);
  write(w, appstate::BuildPin(chat("4916001"), true));
  ASSERT_TRUE(b->client->FetchAppState({}, "regular_low", false, false));
  ASSERT_EQ(stored(*b->client, "regular_low").Version, 1u);
  // The writer moves on from version 1, as the service has it.
  collections_->AddPatch(kOwner, "regular_low",
                         encode(w, appstate::BuildPin(chat("4916002"), true), kKeyID,
                                HashState{1, stored(*b->client, "regular_low").Hash}));
  ASSERT_EQ(collections_->Version(kOwner, "regular_low"), 2u);

  auto sent = b->client->SendAppState({}, appstate::BuildPin(chat("4916003"), true));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(collections_->Conflicts(), 1u);
  EXPECT_EQ(collections_->Version(kOwner, "regular_low"), 3u);
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 3u);
  // The other device's change came with the conflict; the own one with the sync after it.
  EXPECT_TRUE(waitForMatching<ev::Pin>(b->events, [](const ev::Pin& e) { return e.JID == chat("4916002"); }));
  EXPECT_TRUE(waitForMatching<ev::Pin>(b->events, [](const ev::Pin& e) { return e.JID == chat("4916003"); }));
  for (const auto* user : {"4916001", "4916002", "4916003"}) {
    auto s = b->client->Store->ChatSettings()->GetChatSettings({}, chat(user));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Pinned) << user;
  }
}

TEST_F(AppStateClientTest, RefusalsOfASentChange) {
  struct Case {
    const char* name;
    binary::Node collection;
    int attempts;
    std::string text;
  };
  auto error = [](const char* code) {
    return binary::Node{"error", {{"code", std::string(code)}, {"text", std::string("refused")}}, {}};
  };
  const std::vector<Case> cases = {
      {"conflict twice",
       {"collection",
        {{"name", std::string("regular_low")}, {"type", std::string("error")}},
        std::vector<binary::Node>{error("409")}},
       2,
       "server returned error updating app state (regular_low): "},
      {"bad request",
       {"collection",
        {{"name", std::string("regular_low")}, {"type", std::string("error")}},
        std::vector<binary::Node>{error("400")}},
       1,
       "server returned error updating app state (regular_low): "},
      {"no error child",
       {"collection", {{"name", std::string("regular_low")}, {"type", std::string("error")}}, {}},
       1,
       "server returned error updating app state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = startPeer();
    ASSERT_TRUE(p);
    EventRecorder events;
    auto client = newClient(*p, device(static_cast<uint16_t>(10 + (&c - cases.data()))), events);
    ASSERT_TRUE(client->Connect());
    std::atomic<int> sends{0};
    peer::ServiceOptions o = stocked();
    o.onIQ = [&](const binary::Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") != "w:sync:app:state") return peer::Reply::Default();
      ++sends;
      return peer::Reply::Answer(
          peer::ServiceSession::Result(iq, {binary::Node{"sync", {}, std::vector<binary::Node>{c.collection}}}));
    };
    auto svc = serveNext(*p, o);
    ASSERT_TRUE(events.waitFor<ev::Connected>());
    auto r = client->SendAppState({}, appstate::BuildPin(chat("4916001"), true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrAppStateUpdate)) << r.error().message();
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    EXPECT_EQ(sends.load(), c.attempts);
    EXPECT_EQ(stored(*client, "regular_low").Version, 0u);
  }
}

TEST_F(AppStateClientTest, ABrokenPatchStopsTheSyncAndChangesNothingStored) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  const util::Bytes otherKey{7, 7, 7};
  ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, otherKey, {util::Bytes(32, 0x17), {}, 2}));

  struct Case {
    std::string collection;
    std::function<util::Bytes(HashState held)> bad;
    const util::ErrorCode* want;
    bool syncErrorEvent;
  };
  auto flipLast = [](const util::Bytes& b) {
    WAServerSync::SyncdPatch p;
    EXPECT_TRUE(p.ParseFromArray(b.data(), static_cast<int>(b.size())));
    p.mutable_patchmac()->back() ^= 1;
    return util::toBytes(p.SerializeAsString());
  };
  const std::vector<Case> cases = {
      {"regular_low",
       [&](HashState held) { return flipLast(encode(w, appstate::BuildPin(chat("1"), true), kKeyID, held)); },
       &appstate::ErrMismatchingPatchMAC, true},
      // Encoded over an empty collection: the hash differs from the one the device holds.
      {"regular",
       [&](HashState) { return encode(w, appstate::BuildLabelChat(chat("2"), "5", true), kKeyID, HashState{}); },
       &appstate::ErrMismatchingLTHash, true},
      {"regular_high",
       [&](HashState held) { return encode(w, appstate::BuildMute(chat("3"), true, {}), otherKey, held); },
       &appstate::ErrKeyNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    // A good first patch, synced in full.
    PatchInfo first = appstate::BuildPin(chat("9"), true);
    first.Type = c.collection;
    collections_->AddPatch(kOwner, c.collection, encode(w, first, kKeyID, HashState{}));
    ASSERT_TRUE(b->client->FetchAppState({}, c.collection, false, false));
    const auto before = stored(*b->client, c.collection);
    ASSERT_EQ(before.Version, 1u);

    const size_t errorsBefore = b->events.count<ev::AppStateSyncError>();
    collections_->AddPatch(kOwner, c.collection, c.bad(HashState{before.Version, before.Hash}));
    auto r = b->client->FetchAppState({}, c.collection, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("failed to decode app state " + c.collection + " patches: ", 0), 0u)
        << r.error().message();
    const auto after = stored(*b->client, c.collection);
    EXPECT_EQ(after.Version, 1u);
    EXPECT_EQ(after.Hash, before.Hash);
    EXPECT_EQ(b->events.count<ev::AppStateSyncError>(), errorsBefore + (c.syncErrorEvent ? 1 : 0));
  }
  // The missing key is asked for from the account's own devices.
  EXPECT_TRUE(advanceUntil([&] { return b->log->count("Sending key request for app state keys [070707]") == 1; },
                           std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace parlo::testsupport
