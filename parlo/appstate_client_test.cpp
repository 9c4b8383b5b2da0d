// App-state sync and sending between the linked devices of one test account, through the
// protocol test peer's collections.
#include <thread>
#include <typeindex>

#include "parlo/appstate/appstate.h"
#include "parlo/internals.h"
#include "parlo/util/cbcutil.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/appstate.h"
#include "testing/peer/appstate_phone.h"
#include "testing/peer/media_server.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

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
    o.media = media_;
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

  // The same, with the service's media hosts running and trusted by the device.
  std::unique_ptr<Device> connectWithMedia(uint16_t number) {
    auto m = peer::MediaServer::Start();
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return nullptr;
    media_ = std::move(*m);
    auto d = connect(number);
    socket::HTTPClient http;
    http.TrustedCAs = media_->TrustedCAs();
    d->client->SetMediaHTTPClient(http);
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

  // Seeds the collection with a pin of user as its version 1, synced by the device in full;
  // the state it holds then.
  HashState seeded(Device& d, Writer& w, const std::string& collection, const std::string& user) {
    PatchInfo first = appstate::BuildPin(chat(user), true);
    first.Type = collection;
    collections_->AddPatch(kOwner, collection, encode(w, first, kKeyID, HashState{}));
    EXPECT_TRUE(d.client->FetchAppState({}, collection, false, false));
    const auto held = stored(*d.client, collection);
    EXPECT_EQ(held.Version, 1u);
    return HashState{held.Version, held.Hash};
  }

  // The state a patch of indexes not set before leads to.
  static HashState after(HashState held, const util::Bytes& encoded) {
    WAServerSync::SyncdPatch p;
    EXPECT_TRUE(p.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    EXPECT_TRUE(held.updateHash(
        p.mutations(), [](const util::Bytes&, int) -> Result<std::optional<util::Bytes>> { return std::nullopt; }));
    held.Version++;
    return held;
  }
  static size_t pinsOf(const EventRecorder& r, const std::string& user) {
    size_t n = 0;
    for (const auto& e : r.all<ev::Pin>()) n += e.JID == chat(user) ? 1 : 0;
    return n;
  }
  static bool pinned(Client& c, const std::string& user) {
    auto s = c.Store->ChatSettings()->GetChatSettings({}, chat(user));
    return s && s->Pinned;
  }

  static PatchInfo pushName(const std::string& name) {
    PatchInfo p;
    p.Type = std::string(appstate::WAPatchCriticalBlock);
    auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
    v->mutable_pushnamesetting()->set_name(name);
    p.Mutations.push_back({{"setting_pushName"}, 1, v});
    return p;
  }

  // A service that takes every sent change of the collection as its version 1 and fails
  // every sync.
  peer::ServiceOptions takesChangesButFailsSyncs(const std::string& name) {
    peer::ServiceOptions o = stocked();
    o.onIQ = [name](const binary::Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") != "w:sync:app:state") return peer::Reply::Default();
      const bool sending = iq.GetChildByTag({"sync", "collection", "patch"}).Tag == "patch";
      if (!sending) return peer::Reply::Answer(peer::ServiceSession::ErrorAnswer(iq, 500, "internal-server-error"));
      return peer::Reply::Answer(peer::ServiceSession::Result(
          iq, {binary::Node{
                  "sync",
                  {},
                  std::vector<binary::Node>{{"collection", {{"name", name}, {"version", std::string("1")}}, {}}}}}));
    };
    return o;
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
  std::shared_ptr<peer::MediaServer> media_;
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

// The own push name is an app-state change: the account's other device learns it, and the
// device that set it keeps it in its record and reports it with one event, also when the sync
// after the send was a full one, which reports no change by itself.
TEST_F(AppStateClientTest, TheOwnPushNameReachesTheOtherDeviceAndIsReportedOnceWhereItWasSet) {
  auto a = connect(7);
  auto b = connect(8);
  auto named = [](const std::string& name) {
    return [name](const ev::PushNameSetting& e) { return e.Action && e.Action->name() == name; };
  };

  // The first change of the collection: the sync after the send is a full one.
  ASSERT_TRUE(a->client->SetPushName({}, "Meridian Desk"));
  EXPECT_EQ(a->client->Store->PushName(), "Meridian Desk");
  auto saved = container_->GetDevice({}, *a->client->Store->ID());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->PushName(), "Meridian Desk");
  auto first = waitForMatching<ev::PushNameSetting>(a->events, named("Meridian Desk"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->FromFullSync);
  EXPECT_GT(first->Timestamp.UnixMilli(), 0);
  ASSERT_TRUE(waitForMatching<ev::AppStateSyncComplete>(
      b->events, [](const ev::AppStateSyncComplete& e) { return e.Name == "critical_block"; }));
  EXPECT_EQ(b->client->Store->PushName(), "Meridian Desk");

  // Later changes come back from the sync as their events; none is reported twice.
  for (const char* name : {"Meridian Two", "Meridian Three"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(a->client->SetPushName({}, name));
    EXPECT_TRUE(waitForMatching<ev::PushNameSetting>(a->events, named(name)));
    EXPECT_TRUE(waitForMatching<ev::PushNameSetting>(b->events, named(name)));
    EXPECT_EQ(b->client->Store->PushName(), name);
  }
  EXPECT_EQ(a->events.count<ev::PushNameSetting>(), 3u);
  EXPECT_EQ(stored(*a->client, "critical_block").Version, 3u);
  EXPECT_EQ(collections_->Version(kOwner, "critical_block"), 3u);
}

TEST_F(AppStateClientTest, AnOwnPushNameTheServiceDidNotTakeChangesNothingAndOneItTookIsKept) {
  // Without an app-state key nothing is sent, kept or reported.
  auto keyless = connect(9, false);
  auto refused = keyless->client->SetPushName({}, "Nobody");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no app state keys found, creating app state keys is not yet supported");
  EXPECT_EQ(keyless->client->Store->PushName(), "");
  EXPECT_EQ(collections_->Version(kOwner, "critical_block"), 0u);

  // Taken by the service, then the sync after it fails: the device keeps and reports the name.
  auto p = startPeer();
  ASSERT_TRUE(p);
  EventRecorder events;
  auto client = newClient(*p, device(20), events);
  ASSERT_TRUE(client->Connect());
  auto svc = serveNext(*p, takesChangesButFailsSyncs("critical_block"));
  ASSERT_TRUE(events.waitFor<ev::Connected>());
  auto r = client->SetPushName({}, "Kept Anyway");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(appstate::ErrFetchAfterSend)) << r.error().message();
  EXPECT_EQ(client->Store->PushName(), "Kept Anyway");
  auto reported = events.waitFor<ev::PushNameSetting>();
  ASSERT_TRUE(reported && reported->Action);
  EXPECT_EQ(reported->Action->name(), "Kept Anyway");
  EXPECT_EQ(keyless->events.count<ev::PushNameSetting>(), 0u);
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

TEST_F(AppStateClientTest, TheVersionLoopWalksEveryBatchAndStopsWithoutProgress) {
  collections_->SetNotify(false);
  collections_->SetPageSize(1);
  auto b = connect(8);
  auto w = writer(9);
  // Three changes of the writer, each encoded on top of the one before.
  HashState held;
  for (const char* user : {"4916001", "4916002", "4916003"}) {
    PatchInfo pin = appstate::BuildPin(chat(user), true);
    auto enc = encode(w, pin, kKeyID, held);
    collections_->AddPatch(kOwner, "regular_low", enc);
    WAServerSync::SyncdPatch p;
    ASSERT_TRUE(p.ParseFromArray(enc.data(), static_cast<int>(enc.size())));
    ASSERT_TRUE(held.updateHash(
        p.mutations(), [](const util::Bytes&, int) -> Result<std::optional<util::Bytes>> { return std::nullopt; }));
    held.Version++;
  }
  ASSERT_TRUE(b->client->FetchAppState({}, "regular_low", false, false));
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 3u);
  EXPECT_EQ(stored(*b->client, "regular_low").Hash, held.Hash);
  // The first request of the full sync asks for a snapshot, the later ones for what follows.
  std::vector<std::pair<std::string, std::string>> asked;
  for (int i = 0; i < 3; ++i) {
    auto iq = b->svc->NextIQ("w:sync:app:state");
    ASSERT_TRUE(iq) << iq.error().message();
    auto c = iq->GetChildByTag({"sync", "collection"}).AttrGetter();
    asked.emplace_back(c.OptionalString("return_snapshot"), c.OptionalString("version"));
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"true", ""}, {"false", "1"}, {"false", "2"}}));

  // A service that announces more without sending any: the sync stops instead of asking forever.
  auto p = startPeer();
  ASSERT_TRUE(p);
  EventRecorder events;
  auto client = newClient(*p, device(12), events);
  ASSERT_TRUE(client->Connect());
  std::atomic<int> asks{0};
  peer::ServiceOptions o = stocked();
  o.onIQ = [&](const binary::Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") != "w:sync:app:state") return peer::Reply::Default();
    ++asks;
    return peer::Reply::Answer(peer::ServiceSession::Result(
        iq, {binary::Node{"sync",
                          {},
                          std::vector<binary::Node>{
                              {"collection",
                               {{"name", std::string("regular_low")}, {"has_more_patches", std::string("true")}},
                               std::vector<binary::Node>{}}}}}));
  };
  auto svc = serveNext(*p, o);
  ASSERT_TRUE(events.waitFor<ev::Connected>());
  auto r = client->FetchAppState({}, "regular_low", false, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("made no progress"), std::string::npos) << r.error().message();
  EXPECT_EQ(asks.load(), 1);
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

  // Taken by the service, then the sync after it fails: a failure of its own kind, not a refusal.
  auto p = startPeer();
  ASSERT_TRUE(p);
  EventRecorder events;
  auto client = newClient(*p, device(20), events);
  ASSERT_TRUE(client->Connect());
  auto svc = serveNext(*p, takesChangesButFailsSyncs("regular_low"));
  ASSERT_TRUE(events.waitFor<ev::Connected>());
  auto r = client->SendAppState({}, appstate::BuildPin(chat("4916001"), true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(appstate::ErrFetchAfterSend)) << r.error().message();
  EXPECT_FALSE(r.error().is(ErrAppStateUpdate));
  EXPECT_EQ(r.error().message().rfind("failed to fetch app state after sending update: ", 0), 0u);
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
    const HashState before = seeded(*b, w, c.collection, "9");
    ASSERT_EQ(before.Version, 1u);

    const size_t errorsBefore = b->events.count<ev::AppStateSyncError>();
    collections_->AddPatch(kOwner, c.collection, c.bad(before));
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

TEST_F(AppStateClientTest, EveryKindOfChangeBecomesItsEventAndStoreUpdate) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  // An incremental sync: the collection has been synced once before.
  write(w, appstate::BuildLabelEdit("1", "First", 0, false));
  ASSERT_TRUE(b->client->FetchAppState({}, "regular", false, false));
  const auto held = stored(*b->client, "regular");

  using Value = WAWebProtobufSyncAction::SyncActionValue;
  struct Case {
    std::vector<std::string> index;
    std::function<void(Value&)> fill;
    std::optional<std::type_index> event;  // the typed event after its AppState event
  };
  const std::string c = "4916001@s.whatsapp.net";
  const std::vector<Case> cases = {
      {{"mute", c},
       [](Value& v) {
         v.mutable_muteaction()->set_muted(true);
         v.mutable_muteaction()->set_muteendtimestamp(-1);
       },
       typeid(ev::Mute)},
      {{"mute", "4916002@s.whatsapp.net"},
       [](Value& v) { v.mutable_muteaction()->set_muted(false); },
       typeid(ev::Mute)},
      {{"star", c, "ABC", "1", "0"}, [](Value& v) { v.mutable_staraction()->set_starred(true); }, typeid(ev::Star)},
      {{"star", c, "ABC", "1"}, [](Value& v) { v.mutable_staraction()->set_starred(true); }, std::nullopt},
      {{"label_jid", "5", c},
       [](Value& v) { v.mutable_labelassociationaction()->set_labeled(true); },
       typeid(ev::LabelAssociationChat)},
      {{"label_jid", "5"}, [](Value& v) { v.mutable_labelassociationaction()->set_labeled(true); }, std::nullopt},
      {{"nct_salt_sync"}, [](Value& v) { v.mutable_nctsaltsyncaction()->set_salt("salt-1"); }, std::nullopt},
      {{"no_such_kind", c}, [](Value&) {}, std::nullopt},
      {{"archive", c}, [](Value& v) { v.mutable_archivechataction()->set_archived(true); }, typeid(ev::Archive)},
      {{"contact", c},
       [](Value& v) {
         v.mutable_contactaction()->set_firstname("Ada");
         v.mutable_contactaction()->set_fullname("Ada Lovelace");
       },
       typeid(ev::Contact)},
      {{"deleteChat", c, "1"}, [](Value& v) { v.mutable_deletechataction(); }, typeid(ev::DeleteChat)},
      {{"clearChat", c, "1", "1"}, [](Value& v) { v.mutable_clearchataction(); }, typeid(ev::ClearChat)},
      {{"label_message", "6", c, "MID", "0", "0"},
       [](Value& v) { v.mutable_labelassociationaction()->set_labeled(true); },
       typeid(ev::LabelAssociationMessage)},
      {{"label_edit", "6"}, [](Value& v) { v.mutable_labeleditaction()->set_name("Six"); }, typeid(ev::LabelEdit)},
      {{"markChatAsRead", c},
       [](Value& v) { v.mutable_markchatasreadaction()->set_read(true); },
       typeid(ev::MarkChatAsRead)},
      {{"setting_unarchiveChats"},
       [](Value& v) { v.mutable_unarchivechatssetting()->set_unarchivechats(true); },
       typeid(ev::UnarchiveChatsSetting)},
  };
  PatchInfo patch;
  patch.Type = "regular";
  for (const auto& k : cases) {
    auto v = std::make_shared<Value>();
    k.fill(*v);
    patch.Mutations.push_back({k.index, 3, v});
  }
  collections_->AddPatch(kOwner, "regular", encode(w, patch, kKeyID, HashState{held.Version, held.Hash}));
  const size_t from = b->events.size();
  ASSERT_TRUE(b->client->FetchAppState({}, "regular", false, false));

  std::vector<std::type_index> want;
  for (const auto& k : cases) {
    want.emplace_back(typeid(ev::AppState));
    if (k.event) want.push_back(*k.event);
  }
  auto got = b->events.types();
  got.erase(got.begin(), got.begin() + static_cast<long>(from));
  EXPECT_EQ(got, want);

  auto star = b->events.waitFor<ev::Star>(from);
  ASSERT_TRUE(star);
  EXPECT_EQ(star->MessageID, "ABC");
  EXPECT_TRUE(star->IsFromMe);
  EXPECT_TRUE(star->SenderJID.IsEmpty());
  auto label = b->events.waitFor<ev::LabelAssociationChat>(from);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->LabelID, "5");
  EXPECT_EQ(label->JID, chat("4916001"));
  auto deleted = b->events.waitFor<ev::DeleteChat>(from);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->DeleteMedia);
  auto labelled = b->events.waitFor<ev::LabelAssociationMessage>(from);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->MessageID, "MID");
  EXPECT_FALSE(labelled->Timestamp.IsZero());  // the time the writer encoded the change at

  auto& st = *b->client->Store;
  auto muted = st.ChatSettings()->GetChatSettings({}, chat("4916001"));
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->MutedUntil, store::MutedForever);
  EXPECT_TRUE(muted->Archived);
  auto unmuted = st.ChatSettings()->GetChatSettings({}, chat("4916002"));
  ASSERT_TRUE(unmuted);
  EXPECT_EQ(unmuted->MutedUntil, types::Time{});
  auto contact = st.Contacts()->GetContact({}, chat("4916001"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->FullName, "Ada Lovelace");
  auto salt = st.NCTSalt()->GetNCTSalt({});
  ASSERT_TRUE(salt && *salt);
  EXPECT_EQ(**salt, util::toBytes("salt-1"));
}

TEST_F(AppStateClientTest, AFullSyncOfContactsStoresThemInBulkWithoutEvents) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  PatchInfo patch;
  patch.Type = "critical_unblock_low";
  for (int i = 0; i < 3; ++i) {
    auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
    v->mutable_contactaction()->set_fullname("Contact " + std::to_string(i));
    patch.Mutations.push_back({{"contact", "491700" + std::to_string(i) + "@s.whatsapp.net"}, 2, v});
  }
  write(w, patch);
  const size_t from = b->events.size();
  ASSERT_TRUE(b->client->FetchAppState({}, "critical_unblock_low", false, false));
  auto got = b->events.types();
  got.erase(got.begin(), got.begin() + static_cast<long>(from));
  EXPECT_EQ(got, std::vector<std::type_index>{typeid(ev::AppStateSyncComplete)});
  for (int i = 0; i < 3; ++i) {
    auto c = b->client->Store->Contacts()->GetContact({}, chat("491700" + std::to_string(i)));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->FullName, "Contact " + std::to_string(i));
  }
}

TEST_F(AppStateClientTest, AFullSyncFromASnapshotOnTheMediaHostsRestoresTheStateAndATamperedOneIsRefused) {
  collections_->SetNotify(false);
  auto m = peer::MediaServer::Start();
  ASSERT_TRUE(m) << m.error().message();
  media_ = std::move(*m);
  auto w = writer(9);
  const std::string name = "critical_unblock_low";
  auto contacts = [&](std::vector<std::pair<std::string, std::string>> entries) {
    PatchInfo patch;
    patch.Type = name;
    for (const auto& [user, full] : entries) {
      auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
      v->mutable_contactaction()->set_fullname(full);
      patch.Mutations.push_back({{"contact", user + "@s.whatsapp.net"}, 2, v});
    }
    return patch;
  };
  // A device that syncs patch by patch holds the state the snapshot must restore; the second
  // patch builds on the state it reached after the first.
  auto reference = connect(7);
  write(w, contacts({{"4917000", "Anna"}, {"4917001", "Ben"}}));
  ASSERT_TRUE(reference->client->FetchAppState({}, name, false, false));
  const auto afterFirst = stored(*reference->client, name);
  collections_->AddPatch(
      kOwner, name, encode(w, contacts({{"4917002", "Cleo"}}), kKeyID, HashState{afterFirst.Version, afterFirst.Hash}));
  ASSERT_TRUE(reference->client->FetchAppState({}, name, false, false));
  const auto patched = stored(*reference->client, name);
  ASSERT_EQ(patched.Version, 2u);

  collections_->ServeSnapshots(media_);
  struct Case {
    uint16_t device;
    bool tamper;
  };
  for (const auto& tc : std::vector<Case>{{8, false}, {10, true}}) {
    collections_->ServeSnapshots(media_, tc.tamper);
    auto d = connect(tc.device);
    socket::HTTPClient http;
    http.TrustedCAs = media_->TrustedCAs();
    d->client->SetMediaHTTPClient(http);
    const size_t downloads = media_->Requests().size();
    auto r = d->client->FetchAppState({}, name, true, false);
    EXPECT_GT(media_->Requests().size(), downloads) << tc.device;
    const auto got = stored(*d->client, name);
    auto anna = d->client->Store->Contacts()->GetContact({}, chat("4917000"));
    ASSERT_TRUE(anna);
    if (tc.tamper) {
      EXPECT_FALSE(r);
      EXPECT_EQ(got.Version, 0u);
      EXPECT_FALSE(anna->Found);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got.Version, patched.Version);
    EXPECT_EQ(got.Hash, patched.Hash);
    EXPECT_EQ(anna->FullName, "Anna");
    auto cleo = d->client->Store->Contacts()->GetContact({}, chat("4917002"));
    ASSERT_TRUE(cleo);
    EXPECT_EQ(cleo->FullName, "Cleo");
  }
}

TEST_F(AppStateClientTest, APatchUnderAKeyNotYetHeldKeepsTheChangesBeforeItAndTheSyncResumesThere) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  struct Case {
    const char* collection;
    size_t pageSize;  // 1: the two changes come in two batches of one sync
    util::Bytes newKey;
    std::string keyText, before, after;
  };
  const std::vector<Case> cases = {
      {"regular_low", 50, {9, 9, 9}, "090909", "4916002", "4916003"},
      {"regular_high", 1, {8, 8, 8}, "080808", "4916012", "4916013"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    collections_->SetPageSize(c.pageSize);
    const util::Bytes newKeyData(32, c.newKey[0]);
    ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, c.newKey, {newKeyData, {}, 2}));
    auto pin = [&](const std::string& user) {
      PatchInfo p = appstate::BuildPin(chat(user), true);
      p.Type = c.collection;
      return p;
    };
    // Synced once, so the changes after it arrive as events.
    write(w, pin("4916001"));
    ASSERT_TRUE(b->client->FetchAppState({}, c.collection, false, false));
    HashState held{1, stored(*b->client, c.collection).Hash};

    // A change under the old key, then one under a key the device does not hold.
    auto first = encode(w, pin(c.before), kKeyID, held);
    collections_->AddPatch(kOwner, c.collection, first);
    held = after(held, first);
    collections_->AddPatch(kOwner, c.collection, encode(w, pin(c.after), c.newKey, held));
    auto r = b->client->FetchAppState({}, c.collection, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(appstate::ErrKeyNotFound)) << r.error().message();
    EXPECT_EQ(stored(*b->client, c.collection).Version, 2u);
    EXPECT_TRUE(pinned(*b->client, c.before));
    EXPECT_EQ(pinsOf(b->events, c.before), 1u);
    EXPECT_FALSE(pinned(*b->client, c.after));
    EXPECT_TRUE(
        advanceUntil([&] { return b->log->count("Sending key request for app state keys [" + c.keyText + "]") == 1; },
                     std::chrono::milliseconds(1)));

    // The key arrives: the next sync starts at the patch that failed, and nothing comes twice.
    ASSERT_TRUE(b->client->Store->AppStateKeys()->PutAppStateSyncKey({}, c.newKey, {newKeyData, {}, 2}));
    ASSERT_TRUE(b->client->FetchAppState({}, c.collection, false, false));
    EXPECT_EQ(stored(*b->client, c.collection).Version, 3u);
    EXPECT_TRUE(pinned(*b->client, c.after));
    EXPECT_EQ(pinsOf(b->events, c.before), 1u);
    EXPECT_EQ(pinsOf(b->events, c.after), 1u);
  }
}

TEST_F(AppStateClientTest, AMismatchAsksThePhoneForRecoveryAndSyncsAgainFromVersionZeroWhenNoneComes) {
  collections_->SetNotify(false);
  auto b = connectWithMedia(8);
  ASSERT_TRUE(b);
  auto w = writer(9);
  auto flipPatchMAC = [](util::Bytes encoded) {
    WAServerSync::SyncdPatch p;
    EXPECT_TRUE(p.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    p.mutable_patchmac()->back() ^= 1;
    return util::toBytes(p.SerializeAsString());
  };
  // A collection whose second patch carries a patch MAC that does not match, then a good one.
  auto broken = [&](const std::string& name) {
    PatchInfo seed = appstate::BuildPin(chat("4916001"), true);
    seed.Type = name;
    HashState held;
    auto enc = encode(w, seed, kKeyID, held);
    collections_->AddPatch(kOwner, name, enc);
    held = after(held, enc);
    ASSERT_TRUE(b->client->FetchAppState({}, name, false, false));
    PatchInfo bad = appstate::BuildPin(chat("4916002"), true);
    bad.Type = name;
    enc = encode(w, bad, kKeyID, held);
    collections_->AddPatch(kOwner, name, flipPatchMAC(enc));
    held = after(held, enc);
    PatchInfo later = appstate::BuildPin(chat("4916003"), true);
    later.Type = name;
    collections_->AddPatch(kOwner, name, encode(w, later, kKeyID, held));
    auto r = b->client->FetchAppState({}, name, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(appstate::ErrMismatchingPatchMAC)) << r.error().message();
  };
  const auto asked = [&](const std::string& name) {
    return b->log->count("Asking the phone for a recovery snapshot of app state " + name + " (attempt");
  };

  // Without an answer and without a snapshot at the service, every re-sync meets the same
  // patch: the attempts go on, each after a wait twice as long as the one before.
  broken("regular_high");
  EXPECT_EQ(asked("regular_high"), 1u);
  ASSERT_TRUE(advanceUntil([&] { return asked("regular_high") == 5; }, std::chrono::seconds(4)));
  for (const char* wait : {"attempt 1 of app state regular_high failed; the next follows in 60 seconds",
                           "attempt 2 of app state regular_high failed; the next follows in 120 seconds",
                           "attempt 3 of app state regular_high failed; the next follows in 240 seconds",
                           "attempt 4 of app state regular_high failed; the next follows in 480 seconds"})
    EXPECT_EQ(b->log->count(wait), 1u) << wait;
  EXPECT_EQ(b->log->count("No recovery snapshot of app state regular_high came"), 4u);
  EXPECT_EQ(stored(*b->client, "regular_high").Version, 1u);

  // The phone's answer restores the collection, and no re-sync follows it.
  broken("regular");
  peer::AppStatePhone phone(collections_);
  phone.AddKey(kOwner.User, {kKeyID, kKeyData, 1});
  auto recovery = phone.Recovery(kOwner.User, "regular");
  ASSERT_TRUE(recovery) << recovery.error().message();
  EXPECT_EQ(recovery->version().version(), 3u);
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage answer;
  answer.set_peerdataoperationrequesttype(WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  answer.set_stanzaid("REC1");
  answer.add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(
      recovery->SerializeAsString());
  EXPECT_TRUE(b->client->DangerousInternals().HandleAppStateRecovery({}, answer));
  EXPECT_EQ(stored(*b->client, "regular").Version, 3u);
  const auto restored = stored(*b->client, "regular");
  EXPECT_EQ(std::string(restored.Hash.begin(), restored.Hash.end()), recovery->collectionlthash());
  advanceUntil([] { return false; }, std::chrono::seconds(1), 40);
  EXPECT_EQ(b->log->count("No recovery snapshot of app state regular came"), 0u);  // the wait ended
  EXPECT_EQ(asked("regular"), 1u);
  // The changes the device missed come with their events; the one it had brings none again.
  EXPECT_EQ(pinsOf(b->events, "4916001"), 0u);
  EXPECT_EQ(pinsOf(b->events, "4916002"), 1u);
  EXPECT_EQ(pinsOf(b->events, "4916003"), 1u);

  // With the collection's snapshot at the service, the re-sync restores it and later changes apply.
  collections_->ServeSnapshots(media_);
  broken("regular_low");
  EXPECT_EQ(asked("regular_low"), 1u);
  ASSERT_TRUE(advanceUntil([&] { return stored(*b->client, "regular_low").Version == 3; }));
  EXPECT_TRUE(advanceUntil([&] { return b->log->count("Recovered app state regular_low") == 1; }));
  for (const char* user : {"4916001", "4916002", "4916003"}) EXPECT_TRUE(pinned(*b->client, user)) << user;
  EXPECT_EQ(asked("regular_low"), 1u);
  // The collection whose attempts went on recovers at its next one.
  EXPECT_TRUE(advanceUntil([&] { return b->log->count("Recovered app state regular_high") == 1; },
                           std::chrono::seconds(10), 500));
  EXPECT_EQ(stored(*b->client, "regular_high").Version, 3u);
}

// A patch whose MACs verify but whose contents cannot be had: one record whose value and index
// the case spoils, sealed under the fixture's key over the state held.
struct SpoiltRecord {
  std::string index = R"(["pin_v1","4916050@s.whatsapp.net"])";
  std::string plain;                  // the record's action data; empty: a pin of the index
  std::optional<std::string> cipher;  // IV and cipher text instead of the encrypted plain
  std::optional<std::string> blob;    // the whole value, its MAC included
};

util::Bytes spoiltPatch(const std::string& name, HashState held, const SpoiltRecord& s) {
  const auto keys = appstate::expandAppStateKeys(kKeyData);
  std::string plain = s.plain;
  if (plain.empty()) {
    WAWebProtobufSyncAction::SyncActionData data;
    data.set_index(s.index);
    data.mutable_value()->mutable_pinaction()->set_pinned(true);
    data.set_version(5);
    plain = data.SerializeAsString();
  }
  std::string cipher;
  if (s.cipher) {
    cipher = *s.cipher;
  } else {
    auto enc = util::cbcutil::Encrypt(keys.ValueEncryption, std::nullopt, util::asBytes(plain));
    EXPECT_TRUE(enc);
    if (enc) cipher.assign(enc->begin(), enc->end());
  }
  std::string blob = cipher;
  if (s.blob) {
    blob = *s.blob;
  } else {
    const auto mac = appstate::generateContentMAC(WAServerSync::SyncdMutation_SyncdOperation_SET, util::asBytes(cipher),
                                                  kKeyID, keys.ValueMAC);
    blob.append(mac.begin(), mac.end());
  }
  WAServerSync::SyncdPatch p;
  auto* m = p.add_mutations();
  m->set_operation(WAServerSync::SyncdMutation_SyncdOperation_SET);
  const auto indexMAC = appstate::concatAndHMAC(appstate::HashFunc::SHA256, keys.Index, {util::asBytes(s.index)});
  m->mutable_record()->mutable_index()->set_blob(indexMAC.data(), indexMAC.size());
  m->mutable_record()->mutable_value()->set_blob(blob);
  m->mutable_record()->mutable_keyid()->set_id(kKeyID.data(), kKeyID.size());
  EXPECT_TRUE(held.updateHash(
      p.mutations(), [](const util::Bytes&, int) -> Result<std::optional<util::Bytes>> { return std::nullopt; }));
  held.Version++;
  const auto snapshotMAC = held.generateSnapshotMAC(name, keys.SnapshotMAC);
  p.set_snapshotmac(snapshotMAC.data(), snapshotMAC.size());
  p.mutable_keyid()->set_id(kKeyID.data(), kKeyID.size());
  const auto patchMAC = appstate::generatePatchMAC(p, name, keys.PatchMAC, held.Version);
  p.set_patchmac(patchMAC.data(), patchMAC.size());
  return util::toBytes(p.SerializeAsString());
}

TEST_F(AppStateClientTest, APatchThatVerifiesButCannotBeReadSendsItsCollectionToRecovery) {
  collections_->SetNotify(false);
  auto b = connectWithMedia(8);
  ASSERT_TRUE(b);
  auto w = writer(9);
  // Mutations held on the media hosts under a path nobody uploaded to.
  auto elsewhere = [](HashState held) {
    WAServerSync::SyncdPatch p;
    p.mutable_version()->set_version(held.Version + 1);
    auto* ref = p.mutable_externalmutations();
    ref->set_mediakey(std::string(32, '\x11'));
    ref->set_directpath("/v/t62.appstate/nobody-uploaded-this");
    ref->set_filesizebytes(100);
    ref->set_filesha256(std::string(32, '\x22'));
    ref->set_fileencsha256(std::string(32, '\x33'));
    return util::toBytes(p.SerializeAsString());
  };
  struct Case {
    std::string collection;
    std::function<util::Bytes(HashState held)> patch;
    const util::ErrorCode* want;
  };
  const std::vector<Case> cases = {
      {"regular_low",
       [](HashState held) {
         SpoiltRecord s;
         s.index = R"(["pin_v1","4916050@s.whatsapp.net")";  // not JSON
         return spoiltPatch("regular_low", held, s);
       },
       &appstate::ErrUndecodable},
      {"regular",
       [](HashState held) {
         SpoiltRecord s;
         s.plain = "\xff\xff\xff\xff";  // no protobuf
         return spoiltPatch("regular", held, s);
       },
       &appstate::ErrUndecodable},
      {"regular_high",
       [](HashState held) {
         SpoiltRecord s;
         s.cipher = std::string(16, '\0') + std::string(16, '\x5a');  // does not decrypt to its padding
         return spoiltPatch("regular_high", held, s);
       },
       &appstate::ErrUndecodable},
      {"critical_block",
       [](HashState held) {
         SpoiltRecord s;
         s.blob = std::string(40, '\x01');  // a MAC, but no room for an IV and a block
         return spoiltPatch("critical_block", held, s);
       },
       &appstate::ErrValueBlobTooShort},
      {"critical_unblock_low", elsewhere, &appstate::ErrExternalBlobUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    const HashState before = seeded(*b, w, c.collection, "4916051");
    ASSERT_EQ(before.Version, 1u);

    const size_t errorsBefore = b->events.count<ev::AppStateSyncError>();
    collections_->AddPatch(kOwner, c.collection, c.patch(before));
    auto r = b->client->FetchAppState({}, c.collection, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    EXPECT_EQ(stored(*b->client, c.collection).Version, 1u);
    EXPECT_EQ(b->events.count<ev::AppStateSyncError>(), errorsBefore + 1);
    // Another sync would meet the same patch: the phone is asked for the collection.
    EXPECT_EQ(b->log->count("Asking the phone for a recovery snapshot of app state " + c.collection + " (attempt 1"),
              1u);
  }
}

TEST_F(AppStateClientTest, AFailedStoreWriteFailsThePatchAndItsNextSyncAppliesItOnce) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  auto db = container_->DB();
  auto contactOf = [&](const std::string& user) {
    auto c = b->client->Store->Contacts()->GetContact({}, chat(user));
    return c ? c->FirstName : std::string();
  };
  auto contacts = [&](const std::string& user) {
    size_t n = 0;
    for (const auto& e : b->events.all<ev::Contact>()) n += e.JID == chat(user) ? 1 : 0;
    return n;
  };
  auto salt = [&] {
    auto s = b->client->Store->NCTSalt()->GetNCTSalt({});
    return s && *s ? std::string((*s)->begin(), (*s)->end()) : std::string();
  };
  auto one = [](std::string collection, std::vector<std::string> index,
                std::function<void(WAWebProtobufSyncAction::SyncActionValue&)> fill) {
    PatchInfo p;
    p.Type = std::move(collection);
    auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
    fill(*v);
    p.Mutations.push_back({std::move(index), 2, v});
    return p;
  };
  struct Case {
    const char* what;
    PatchInfo patch;
    std::string spoil, mend;
    std::function<bool()> applied;
    std::function<size_t()> events;  // of the change; none for a change without one
  };
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
  std::vector<Case> cases;
  {
    PatchInfo pin = appstate::BuildPin(chat("4916061"), true);
    pin.Type = "regular_low";
    cases.push_back({"a chat setting", pin, "ALTER TABLE parlo_chat_settings RENAME TO parlo_chat_settings_gone",
                     "ALTER TABLE parlo_chat_settings_gone RENAME TO parlo_chat_settings",
                     [&] { return pinned(*b->client, "4916061"); }, [&] { return pinsOf(b->events, "4916061"); }});
  }
  cases.push_back({"a contact",
                   one("critical_unblock_low", {"contact", "4916062@s.whatsapp.net"},
                       [](auto& v) { v.mutable_contactaction()->set_firstname("Ann"); }),
                   "ALTER TABLE parlo_contacts RENAME TO parlo_contacts_gone",
                   "ALTER TABLE parlo_contacts_gone RENAME TO parlo_contacts",
                   [&] { return contactOf("4916062") == "Ann"; }, [&] { return contacts("4916062"); }});
  cases.push_back(
      {"the salt",
       one("regular", {"nct_salt_sync"}, [](auto& v) { v.mutable_nctsaltsyncaction()->set_salt("pepper"); }),
       "ALTER TABLE parlo_nct_salt RENAME TO parlo_nct_salt_gone",
       "ALTER TABLE parlo_nct_salt_gone RENAME TO parlo_nct_salt", [&] { return salt() == "pepper"; }, nullptr});
  {
    // The change applies, then its MAC records cannot be written.
    PatchInfo pin = appstate::BuildPin(chat("4916064"), true);
    pin.Type = "regular_high";
    cases.push_back({"the MAC records", pin,
                     "CREATE TRIGGER refuse_macs BEFORE INSERT ON parlo_app_state_mutation_macs" + refuse,
                     "DROP TRIGGER refuse_macs", [&] { return pinned(*b->client, "4916064"); },
                     [&] { return pinsOf(b->events, "4916064"); }});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.patch.Type;
    const HashState before = seeded(*b, w, name, "4916060");
    ASSERT_EQ(before.Version, 1u);
    collections_->AddPatch(kOwner, name, encode(w, c.patch, kKeyID, before));

    ASSERT_TRUE(db->exec({}, c.spoil));
    auto failed = b->client->FetchAppState({}, name, false, false);
    ASSERT_TRUE(db->exec({}, c.mend));
    EXPECT_FALSE(failed);
    EXPECT_EQ(stored(*b->client, name).Version, 1u);
    if (c.events) {
      EXPECT_EQ(c.events(), 0u);
    }

    auto again = b->client->FetchAppState({}, name, false, false);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(stored(*b->client, name).Version, 2u);
    EXPECT_TRUE(c.applied());
    if (c.events) {
      EXPECT_EQ(c.events(), 1u);
    }
  }
}

TEST_F(AppStateClientTest, APatchTheServiceSendsTwiceIsAppliedOnce) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  const HashState held = seeded(*b, w, "regular_low", "4916070");
  const auto enc = encode(w, appstate::BuildPin(chat("4916071"), true), kKeyID, held);
  WAServerSync::SyncdPatch patch;
  ASSERT_TRUE(patch.ParseFromArray(enc.data(), static_cast<int>(enc.size())));
  patch.mutable_version()->set_version(2);
  auto pins = [](const std::vector<Event>& events) {
    size_t n = 0;
    for (const auto& e : events) n += std::any_cast<ev::Pin>(&e) != nullptr ? 1 : 0;
    return n;
  };

  // The same patch twice in one answer, then once more in the next.
  appstate::PatchList twice{"regular_low", false, {patch, patch}, std::nullopt};
  std::vector<Event> events;
  auto r = b->client->DangerousInternals().ApplyAppStatePatches({}, "regular_low", held, twice, false, &events);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, 2u);
  EXPECT_EQ(pins(events), 1u);
  EXPECT_EQ(r->Hash, after(held, enc).Hash);
  const HashState reached = *r;
  appstate::PatchList again{"regular_low", false, {patch}, std::nullopt};
  events.clear();
  r = b->client->DangerousInternals().ApplyAppStatePatches({}, "regular_low", reached, again, false, &events);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, reached);
  EXPECT_EQ(pins(events), 0u);
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 2u);
  EXPECT_EQ(stored(*b->client, "regular_low").Hash, reached.Hash);
}

TEST_F(AppStateClientTest, TheEventsOfEachBatchArePublishedOnceItIsStored) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  collections_->SetPageSize(1);
  HashState held = seeded(*b, w, "regular_low", "4916080");
  for (const char* user : {"4916081", "4916082"}) {
    const auto enc = encode(w, appstate::BuildPin(chat(user), true), kKeyID, held);
    collections_->AddPatch(kOwner, "regular_low", enc);
    held = after(held, enc);
  }
  // The stored version each event finds when it is handled.
  std::mutex mu;
  std::vector<uint64_t> seenAt;
  b->client->AddEventHandler([&](const Event& e) {
    if (std::any_cast<ev::Pin>(&e) == nullptr) return;
    const auto v = stored(*b->client, "regular_low").Version;
    std::lock_guard lk(mu);
    seenAt.push_back(v);
  });
  ASSERT_TRUE(b->client->FetchAppState({}, "regular_low", false, false));
  std::lock_guard lk(mu);
  EXPECT_EQ(seenAt, (std::vector<uint64_t>{2, 3}));
}

WAWebProtobufsE2E::AppStateSyncKeyShare keyShare(const util::Bytes& id, const util::Bytes& data) {
  WAWebProtobufsE2E::AppStateSyncKeyShare share;
  auto* k = share.add_keys();
  k->mutable_keyid()->set_keyid(id.data(), id.size());
  k->mutable_keydata()->set_keydata(data.data(), data.size());
  k->mutable_keydata()->set_timestamp(2);
  return share;
}

TEST_F(AppStateClientTest, AKeyShareAfterARestartSyncsTheCollectionThatWaitedOnIt) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  const util::Bytes newKey{6, 6, 6};
  const util::Bytes newKeyData(32, 0x66);
  ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, newKey, {newKeyData, {}, 2}));
  const HashState held = seeded(*b, w, "regular_low", "4916090");
  collections_->AddPatch(kOwner, "regular_low", encode(w, appstate::BuildPin(chat("4916091"), true), newKey, held));
  auto r = b->client->FetchAppState({}, "regular_low", false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(appstate::ErrKeyNotFound)) << r.error().message();

  // The process ends before the key comes; the device starts again and then gets it.
  auto store = b->client->Store;
  b->client->Disconnect();
  Device again;
  again.client = newClient(*peer_, store, again.events, again.log);
  ASSERT_TRUE(again.client->Connect());
  again.svc = serveNext(*peer_, options());
  ASSERT_TRUE(again.events.waitFor<ev::Connected>());
  again.client->DangerousInternals().HandleAppStateSyncKeyShare({}, keyShare(newKey, newKeyData));
  EXPECT_EQ(stored(*again.client, "regular_low").Version, 2u);
  EXPECT_TRUE(pinned(*again.client, "4916091"));
  EXPECT_EQ(pinsOf(again.events, "4916091"), 1u);
}

TEST_F(AppStateClientTest, AKeyRequestThatCouldNotBeSentIsAskedAgain) {
  auto b = connect(8);
  auto w = writer(9);
  const util::Bytes missing{5, 5, 5};
  ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, missing, {util::Bytes(32, 0x55), {}, 2}));
  const auto enc = encode(w, appstate::BuildPin(chat("4916095"), true), missing, HashState{});
  WAServerSync::SyncdPatch patch;
  ASSERT_TRUE(patch.ParseFromArray(enc.data(), static_cast<int>(enc.size())));
  const appstate::PatchList list{"regular_low", false, {patch}, std::nullopt};
  b->client->Disconnect();
  for (int i = 0; i < 2; ++i) b->client->DangerousInternals().RequestMissingAppStateKeys({}, list);
  EXPECT_EQ(b->log->count("Sending key request for app state keys [050505]"), 2u);
  EXPECT_EQ(b->log->count("Failed to send app state key request"), 2u);
}

TEST_F(AppStateClientTest, ADeviceNotLinkedYetRefusesAppStateOperations) {
  EventRecorder events;
  auto c = newClient(*peer_, container_->NewDevice(), events);
  auto sent = c->SendAppState({}, appstate::BuildPin(chat("4916099"), true));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(ErrNotLoggedIn)) << sent.error().message();
  auto named = c->SetPushName({}, "Not linked");
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().is(ErrNotLoggedIn)) << named.error().message();
  auto fetched = c->FetchAppState({}, "regular_low", false, false);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().is(ErrNotLoggedIn)) << fetched.error().message();
}

}  // namespace
}  // namespace parlo::testsupport
