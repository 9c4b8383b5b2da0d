// The stand-in's start and stop, and what it keeps across restarts.
#include "testing/peer/control_service.h"

#include <cstdio>

#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace meridian::testing::peer::control {

Service::~Service() {
  // Key shares under way still need the accept loop: their sending device may be connecting.
  {
    std::lock_guard lk(mu_);
    closing_.store(true);
  }
  shareWork_.notify_all();
  if (sharer_.joinable()) sharer_.join();
  if (started_) save();
  {
    std::lock_guard lk(mu_);
    phones_.clear();
  }
  senders_.reset();
  stop_.store(true);
  if (accepting_.joinable()) accepting_.join();
  if (http_) {
    (void)http_->shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
  }
  std::map<int, Connection> connections;
  {
    std::lock_guard lk(mu_);
    connections.swap(connections_);
  }
  for (auto& [id, c] : connections) c.session->Close(0);
  connections.clear();  // waits for the sessions' turns under way
  peer_.reset();
}

Result<void> Service::start() {
  KeptState kept;
  if (!options_.stateDir.empty()) {
    auto k = LoadKeptState(stateFile());
    if (!k) return parlo::util::fail(k.error());
    kept = std::move(*k);
    if (auto j = ApplyKeyJournal(keyJournal(), kept.keys); !j) return parlo::util::fail(j.error());
    // The same address, keys and certificates: the devices linked before trust them.
    if (options_.peer.port == 0) options_.peer.port = kept.port;
    if (!options_.peer.rootKey) options_.peer.rootKey = kept.rootKey;
    if (!options_.peer.staticKey) options_.peer.staticKey = kept.staticKey;
    if (!options_.peer.certificates) options_.peer.certificates = kept.certificates;
  }
  auto p = TestPeer::Start(options_.peer, "self.__swData = {\"dynamic_data\":{\"SiteData\":{\"client_revision\":" +
                                              std::to_string(options_.webRevision) + "}}};\n");
  if (!p) return parlo::util::fail(p.error());
  peer_ = std::move(*p);
  auto m = MediaServer::Start(2, kept.mediaCertificates);
  if (!m) return parlo::util::fail(m.error());
  media_ = std::move(*m);
  senders_ = std::make_unique<Senders>(
      *peer_, media_->TrustedCAs(), relay_,
      options_.stateDir.empty() ? std::string() : (std::filesystem::path(options_.stateDir) / "phones.db").string());
  restore(kept);
  if (!options_.stateDir.empty()) {
    // The journal starts again from the keys as they are now, before any session can change
    // them; from then on each save appends what changed.
    if (auto r = RewriteKeyJournal(keyJournal(), kept.keys); !r) return parlo::util::fail(r.error());
    relay_.RecordKeyChanges();
  }
  routes();
  http_ = std::make_unique<server::HttpServer>(engine_);
  if (auto r = http_->listen("127.0.0.1:" + std::to_string(options_.controlPort)); !r) {
    return parlo::util::fail(Error::wrap("control interface failed to listen", r.error()));
  }
  serving_ = std::thread([this] { (void)http_->serve(); });
  accepting_ = std::thread([this] { acceptLoop(); });
  // The phones of the accounts kept are back at once, as the linked devices are.
  for (const auto& phone : kept.phones) {
    if (auto r = phoneOf(phone.number); !r)
      return parlo::util::fail(Error::wrap("the phone of " + phone.number + " did not start again", r.error()));
  }
  started_ = true;
  save();
  return parlo::util::ok();
}

void Service::acceptLoop() {
  for (int round = 1; !stop_.load(); ++round) {
    auto s = peer_->NextSession(Duration(200));
    if (s) serve(*s);
    // Now and then, for the pre-keys handed out and the app state changed since, so that
    // little is lost when the program is killed outright; links are kept as they happen.
    if (round % 50 == 0 && started_) save();
  }
}

void Service::restore(const KeptState& kept) {
  std::lock_guard lk(mu_);
  for (const auto& p : kept.phones) accounts_[p.number] = PhoneAccount{p.key, p.nextDevice};
  for (const auto& d : kept.devices) devices_[d.jid.String()] = Device{d.jid, d.lid, nullptr, {}};
  for (const auto& a : kept.accounts) people_->Restore(a);
  for (const auto& p : kept.phones) {
    // An earlier version ran the account's phone as a companion device of its own; the
    // phone is device 0 now, and that device is gone.
    if (p.formerPhoneDevice == 0) continue;
    JID former = parlo::types::NewJID(p.number, parlo::types::DefaultUserServer);
    former.Device = p.formerPhoneDevice;
    devices_.erase(former.String());
    people_->RemoveDevice(former.ToNonAD(), p.formerPhoneDevice);
  }
  relay_.RestoreKeys(kept.keys);
  for (const auto& k : kept.appStateKeys) appStatePhone_->AddKey(k.number, {k.id, k.data, k.timestamp});
  AppStateCollections::Kept collections;
  for (const auto& c : kept.appState) {
    auto& patches = collections[{c.user, c.name}];
    for (const auto& p : c.patches) patches.emplace_back(p.begin(), p.end());
  }
  appState_->RestorePatches(collections);
}

void Service::save() {
  if (options_.stateDir.empty()) return;
  uint64_t ticket = 0;
  {
    std::lock_guard lk(saveTurns_);
    ticket = ++saveAsked_;
  }
  std::lock_guard saving(saving_);
  uint64_t covers = 0;
  {
    std::lock_guard lk(saveTurns_);
    if (saveDone_ >= ticket) return;
    covers = saveAsked_;
  }
  writeState();
  std::lock_guard lk(saveTurns_);
  saveDone_ = covers;
}

void Service::writeState() {
  KeptState kept;
  kept.port = peer_->Port();
  kept.rootKey = peer_->RootKey();
  kept.staticKey = peer_->StaticKey();
  kept.certificates = peer_->Certificates();
  kept.mediaCertificates = media_->Certificates();
  {
    std::lock_guard lk(mu_);
    for (const auto& [number, p] : accounts_) kept.phones.push_back({number, p.key, p.nextDevice, 0});
    for (const auto& [key, d] : devices_) {
      // A device still linking is not kept: it has no identity the phone signed yet.
      if (d.phone && !d.phone->WaitLinked(Duration(0))) continue;
      kept.devices.push_back({d.jid, d.lid});
    }
  }
  for (const auto& [number, held] : appStatePhone_->AllKeys()) {
    for (const auto& k : held) kept.appStateKeys.push_back({number, k.id, k.data, k.timestamp});
  }
  kept.accounts = people_->All();
  for (const auto& [key, patches] : appState_->Patches()) {
    kept.appState.push_back({key.first, key.second, {}});
    for (const auto& p : patches) kept.appState.back().patches.emplace_back(p.begin(), p.end());
  }
  // Changes a failed append did not keep go with the next one, in their order.
  for (auto& c : relay_.TakeKeyChanges()) unkeptKeys_.push_back(std::move(c));
  if (auto r = AppendKeyJournal(keyJournal(), unkeptKeys_); !r)
    std::fprintf(stderr, "peer: the keys were not kept: %s\n", r.error().message().c_str());
  else
    unkeptKeys_.clear();
  if (auto r = SaveKeptState(stateFile(), kept); !r)
    std::fprintf(stderr, "peer: the state was not kept: %s\n", r.error().message().c_str());
}

void Service::serve(std::shared_ptr<PeerSession> session) {
  WAWebProtobufsWa6::ClientPayload payload;
  auto raw = session->ClientPayload();
  (void)payload.ParseFromArray(raw.data(), static_cast<int>(raw.size()));
  std::lock_guard lk(mu_);
  Connection c;
  c.id = ++lastConnection_;
  c.session = session;
  ServiceOptions so;
  const int id = c.id;
  so.onIQ = [this, id](const Node& iq) { return observe(id, iq); };
  if (payload.has_username()) {
    JID jid = parlo::types::NewJID(std::to_string(payload.username()), parlo::types::DefaultUserServer);
    jid.Device = static_cast<uint16_t>(payload.device());
    auto it = devices_.find(jid.String());
    // The phone sends the stream restart only once the companion's signature checked out,
    // so a device whose linking is done is known here before it logs in.
    if (it != devices_.end() && (!it->second.phone || it->second.phone->WaitLinked(Duration(0)))) {
      so.lid = it->second.lid.String();
      so.accounts = people_;
      so.groups = groups_;
      so.media = media_;
      so.appState = appState_;
      so.privacy = privacy_;
      so.newsletters = newsletters_;
      so.links = links_;
      so.pictures = pictures_;
      c.device = jid.String();
      it->second.connections.push_back(id);
      // Messages and receipts travel between the logged-in devices.
      c.svc = relay_.Serve(session, std::move(so));
    } else {
      // The service does not know this device: it was never linked here or was removed.
      so.loginNode = ServiceSession::Failure(401);
      c.svc = ServiceSession::Serve(session, std::move(so));
    }
  } else {
    c.phone = std::make_shared<PrimaryPhone>();
    so.phone = c.phone;
    so.loginNode = Node{};
    c.svc = ServiceSession::Serve(session, std::move(so));
    c.refs = newRefs(options_.refs);
    c.svc->SendNode(PrimaryPhone::PairDeviceRequest(c.refs, "pair-device-" + std::to_string(id)));
  }
  connections_.emplace(id, std::move(c));
}

}  // namespace meridian::testing::peer::control

namespace meridian::testing::peer {

parlo::util::Result<std::unique_ptr<StandIn>> StandIn::Start(StandInOptions options) {
  auto s = std::make_unique<control::Service>(std::move(options));
  if (auto r = s->start(); !r) return parlo::util::fail(r.error());
  return std::unique_ptr<StandIn>(std::move(s));
}

}  // namespace meridian::testing::peer
