#pragma once

// What the app-state tests share: linked devices of one test account whose service holds the
// collections in the test peer, and the key they sync under.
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

namespace ev = types::events;
using appstate::HashState;
using appstate::PatchInfo;

inline const util::Bytes kKeyID{0, 0, 0, 0, 0xA1, 0xB2};
inline const util::Bytes kKeyData(32, 0x42);
inline const types::JID kOwner = types::NewJID("4915000", types::DefaultUserServer);

inline types::JID chat(const std::string& user) { return types::NewJID(user, types::DefaultUserServer); }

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

}  // namespace parlo::testsupport
