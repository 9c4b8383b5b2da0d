#include "testing/peer/control.h"

#include <google/protobuf/util/json_util.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "parlo/appstate/appstate.h"
#include "parlo/store/store.h"
#include "parlo/types/jid.h"
#include "parlo/util/base64.h"
#include "parlo/util/digest.h"
#include "parlo/util/random.h"
#include "pkg/server/http_server.h"
#include "pkg/server/router.h"
#include "testing/peer/accounts.h"
#include "testing/peer/appstate.h"
#include "testing/peer/appstate_phone.h"
#include "testing/peer/groups.h"
#include "testing/peer/kept_state.h"
#include "testing/peer/links.h"
#include "testing/peer/media_server.h"
#include "testing/peer/newsletters.h"
#include "testing/peer/phone.h"
#include "testing/peer/pictures.h"
#include "testing/peer/privacy.h"
#include "testing/peer/relay.h"
#include "testing/peer/senders.h"
#include "testing/peer/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace meridian::testing::peer {

namespace {

namespace json = boost::json;
namespace keys = parlo::util::keys;
using parlo::types::JID;
using parlo::util::Error;
using parlo::util::Result;
using server::Context;

// How long a linking request waits for the companion to finish its part.
constexpr Duration kLinkWait{20000};

struct Connection {
  int id = 0;
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<ServiceSession> svc;
  // Only while the connection registers a new device: the phone that links it.
  std::shared_ptr<PrimaryPhone> phone;
  std::vector<std::string> refs;
  // The phone number a linking code was asked for on this connection.
  std::string codeNumber;
  // The device logged in on this connection (empty while registering).
  std::string device;
  // The nodes taken from the session so far, in arrival order.
  std::vector<Node> nodes;
};

struct Device {
  JID jid;
  JID lid;
  std::shared_ptr<PrimaryPhone> phone;  // the phone that linked it; none for the account's phone
  std::vector<int> connections;
  // The account's phone sent the device its app-state keys (keyShareID: the message, once
  // the service took it), and the device synced its app state since. Once the device's
  // receipt for that message is in too, it holds the keys and can change chats and labels.
  bool keyShareSent = false;
  std::string keyShareID{};
  bool appStateSynced = false;
};

// The phone of a test account (device 0, which the stand-in runs): its identity key and the
// next companion device number.
struct PhoneAccount {
  keys::KeyPair key = keys::NewKeyPair();
  uint16_t nextDevice = 1;
};

std::string digitsOf(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// The first string member named "code" or "Code" anywhere in the value.
const json::string* findCode(const json::value& v) {
  if (const auto* o = v.if_object()) {
    for (const char* name : {"code", "Code"}) {
      if (auto it = o->find(name); it != o->end() && it->value().is_string()) return &it->value().get_string();
    }
    for (const auto& [k, member] : *o) {
      if (const auto* s = findCode(member)) return s;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) {
      if (const auto* s = findCode(item)) return s;
    }
  }
  return nullptr;
}

std::string memberText(const json::value& v, const char* name) {
  const auto* o = v.if_object();
  if (o == nullptr) return {};
  auto it = o->find(name);
  if (it == o->end()) return {};
  if (it->value().is_string()) return std::string(it->value().get_string());
  if (it->value().is_int64()) return std::to_string(it->value().get_int64());
  return {};
}

class Service final : public StandIn {
 public:
  explicit Service(StandInOptions options) : options_(std::move(options)) {}

  ~Service() override {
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

  Result<void> start() {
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

  TestPeer& Peer() override { return *peer_; }
  MediaServer& Media() override { return *media_; }
  std::string ControlURL() const override { return "http://127.0.0.1:" + std::to_string(http_->port()); }
  std::string WebVersionURL() const override { return "https://127.0.0.1:" + std::to_string(peer_->Port()) + "/sw.js"; }

 private:
  void acceptLoop() {
    for (int round = 1; !stop_.load(); ++round) {
      auto s = peer_->NextSession(Duration(200));
      if (s) serve(*s);
      // Now and then, for the pre-keys handed out and the app state changed since, so that
      // little is lost when the program is killed outright; links are kept as they happen.
      if (round % 50 == 0 && started_) save();
    }
  }

  std::filesystem::path stateFile() const { return std::filesystem::path(options_.stateDir) / "state.json"; }
  std::filesystem::path keyJournal() const { return std::filesystem::path(options_.stateDir) / "keys.jsonl"; }

  // Takes back what an earlier run kept.
  void restore(const KeptState& kept) {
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

  // Writes what a restart needs into the state folder, when there is one: the pre-keys'
  // changes since the last write are appended to their journal, the rest of the state, which
  // grows with the devices too, is written whole. Linking many at once, each caller waits for
  // a write that began after its change, and one write serves every caller that asked while
  // another was under way.
  void save() {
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

  // Holds saving_.
  void writeState() {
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

  // Decides from the login payload what the connection is: a device logging in, or a new
  // one registering.
  void serve(std::shared_ptr<PeerSession> session) {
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

  // Watches the requests that change what the service knows; the answers stay the session's.
  Reply observe(int id, const Node& iq) {
    const auto& children = iq.GetChildren();
    if (children.size() != 1) return Reply::Default();
    const Node& child = children.front();
    std::lock_guard lk(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return Reply::Default();
    if (child.Tag == "link_code_companion_reg" && child.AttrGetter().OptionalString("stage") == "companion_hello") {
      it->second.codeNumber = child.AttrGetter().OptionalJIDOrEmpty("jid").User;
    } else if (child.Tag == "sync" && iq.AttrGetter().OptionalString("xmlns") == "w:sync:app:state") {
      if (auto d = devices_.find(it->second.device); d != devices_.end() && d->second.keyShareSent)
        d->second.appStateSynced = true;
    } else if (child.Tag == "remove-companion-device" && !it->second.device.empty()) {
      // A logout: the service forgets the device, so it cannot log in again.
      devices_.erase(it->second.device);
    }
    return Reply::Default();
  }

  std::vector<std::string> newRefs(int n) {
    std::vector<std::string> refs;
    for (int i = 0; i < n; ++i) refs.push_back("2@" + parlo::util::hexEncode(parlo::util::randomBytes(16)));
    return refs;
  }

  // Drains what the connection's session received into its list. Holds mu_.
  void drain(Connection& c) {
    for (;;) {
      auto n = c.svc->Next([](const Node&) { return true; }, Duration(0));
      if (!n) return;
      c.nodes.push_back(std::move(*n));
    }
  }

  // The account of a number, made on first use; a new number when none is given.
  std::pair<std::string, PhoneAccount*> account(std::string number) {
    if (number.empty()) {
      do {
        auto r = parlo::util::randomArray<4>();
        uint32_t v = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
        number = "4915" + std::to_string(10000000 + v % 90000000);
      } while (accounts_.count(number) != 0);
    }
    return {number, &accounts_[number]};
  }

  // Makes the connection's phone the phone of that account for a new companion device and
  // records the device; the linking itself follows. Holds mu_.
  std::string prepareDevice(Connection& c, const std::string& number) {
    auto [user, acc] = account(number);
    const uint16_t device = acc->nextDevice++;
    c.phone->AccountKey = acc->key;
    c.phone->DeviceJID = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
    c.phone->DeviceJID.Device = device;
    c.phone->DeviceLID = parlo::types::NewJID("1" + user, parlo::types::HiddenUserServer);
    c.phone->DeviceLID.Device = device;
    Device d{c.phone->DeviceJID, c.phone->DeviceLID, c.phone, {}};
    devices_[d.jid.String()] = d;
    return d.jid.String();
  }

  // Waits for the companion to finish linking and answers with the device, or with what the
  // phone found wrong.
  void answerLinked(Context& ctx, const std::shared_ptr<PrimaryPhone>& phone, const std::string& key) {
    if (phone->WaitLinked(kLinkWait)) {
      // The account's phone is there from the start: what the linked device sends the account
      // reaches it, and it is in the device list the first time anyone asks.
      auto sender = phoneOf(phone->DeviceJID.User);
      if (started_) save();
      if (!sender) {
        return ctx.json(502, json::object{{"error", "the account's phone did not start: " + sender.error().message()},
                                          {"jid", phone->DeviceJID.String()}});
      }
      shareAppStateKeysWith(phone->DeviceJID);
      ctx.json(200, json::object{{"jid", phone->DeviceJID.String()},
                                 {"lid", phone->DeviceLID.String()},
                                 {"phone", phone->DeviceJID.User}});
      return;
    }
    {
      std::lock_guard lk(mu_);
      devices_.erase(key);
    }
    json::array problems;
    for (const auto& p : phone->Problems()) problems.emplace_back(p);
    std::string why = phone->PairErrorAnswer();
    ctx.json(422, json::object{{"error", why.empty() ? "the companion did not finish linking" : why},
                               {"problems", std::move(problems)}});
  }

  static Result<json::value> body(Context& ctx) {
    const std::string& text = ctx.request().body;
    if (text.empty()) return json::value(json::object{});
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return parlo::util::fail(Error("the body is not JSON"));
    return v;
  }

  // The unlinked connection a QR code (or its ref) was shown by. Holds mu_.
  Connection* byCode(const std::string& code) {
    std::string ref = code;
    if (auto hash = code.find('#'); hash != std::string::npos) ref = code.substr(hash + 1);
    ref = ref.substr(0, ref.find(','));
    for (auto& [id, c] : connections_) {
      for (const auto& r : c.refs) {
        if (r == ref) return &c;
      }
    }
    return nullptr;
  }

  void scan(Context& ctx) {
    std::string code;
    json::value v;
    if (auto b = body(ctx)) {
      v = std::move(*b);
      if (const auto* s = findCode(v)) code = std::string(*s);
    } else {
      code = ctx.request().body;
    }
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' ')) code.pop_back();
    if (code.empty()) return ctx.json(400, json::object{{"error", "no QR code given"}});
    std::shared_ptr<ServiceSession> svc;
    std::shared_ptr<PrimaryPhone> phone;
    std::string key;
    {
      std::lock_guard lk(mu_);
      Connection* c = byCode(code);
      if (c == nullptr || c->session->Ended() || !c->phone) {
        return ctx.json(404, json::object{{"error", "no connection is showing that QR code"}});
      }
      svc = c->svc;
      phone = c->phone;
      key = prepareDevice(*c, digitsOf(memberText(v, "phone")));
    }
    if (auto r = phone->ScanQR(*svc, code); !r) {
      std::lock_guard lk(mu_);
      devices_.erase(key);
      return ctx.json(400, json::object{{"error", r.error().message()}});
    }
    answerLinked(ctx, phone, key);
  }

  void enterCode(Context& ctx) {
    auto v = body(ctx);
    if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
    const std::string code = memberText(*v, "code");
    const std::string number = digitsOf(memberText(*v, "phone"));
    std::shared_ptr<ServiceSession> svc;
    std::shared_ptr<PrimaryPhone> phone;
    std::string key;
    {
      std::lock_guard lk(mu_);
      std::vector<Connection*> waiting;
      for (auto& [id, c] : connections_) {
        if (c.phone && !c.codeNumber.empty() && !c.session->Ended() && (number.empty() || c.codeNumber == number)) {
          waiting.push_back(&c);
        }
      }
      if (waiting.empty()) return ctx.json(404, json::object{{"error", "no connection asked for a linking code"}});
      if (waiting.size() > 1) {
        return ctx.json(409, json::object{{"error", "several connections asked for a code: name the phone"}});
      }
      // The newest request is the one whose code the instance shows.
      Connection& c = *waiting.back();
      svc = c.svc;
      phone = c.phone;
      key = prepareDevice(c, c.codeNumber);
    }
    if (auto r = phone->EnterCode(*svc, code); !r) {
      std::lock_guard lk(mu_);
      devices_.erase(key);
      return ctx.json(400, json::object{{"error", r.error().message()}});
    }
    answerLinked(ctx, phone, key);
  }

  void pairDevice(Context& ctx) {
    auto v = body(ctx);
    if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
    std::string refsText = memberText(*v, "refs");
    int n = refsText.empty() ? options_.refs : std::atoi(refsText.c_str());
    if (n < 1 || n > 64) return ctx.json(400, json::object{{"error", "refs must be 1 to 64"}});
    std::lock_guard lk(mu_);
    Connection* c = nullptr;
    if (const auto* code = findCode(*v)) {
      c = byCode(std::string(*code));
    } else if (std::string id = memberText(*v, "connection"); !id.empty()) {
      auto it = connections_.find(std::atoi(id.c_str()));
      if (it != connections_.end()) c = &it->second;
    }
    if (c == nullptr || !c->phone || c->session->Ended()) {
      return ctx.json(404, json::object{{"error", "no unlinked connection matches"}});
    }
    auto refs = newRefs(n);
    c->refs.insert(c->refs.end(), refs.begin(), refs.end());
    c->svc->SendNode(
        PrimaryPhone::PairDeviceRequest(refs, "pair-device-" + parlo::util::hexEncode(parlo::util::randomBytes(4))));
    json::array list;
    for (const auto& r : refs) list.emplace_back(r);
    ctx.json(200, json::object{{"refs", std::move(list)}});
  }

  json::object describe(const Connection& c) const {
    json::array refs;
    for (const auto& r : c.refs) refs.emplace_back(r);
    return json::object{{"id", c.id},
                        {"device", c.device},
                        {"registering", c.phone != nullptr},
                        {"refs", std::move(refs)},
                        {"ended", c.session->Ended()}};
  }

  void listConnections(Context& ctx) {
    std::lock_guard lk(mu_);
    json::array out;
    for (const auto& [id, c] : connections_) out.push_back(describe(c));
    ctx.json(200, out);
  }

  void listDevices(Context& ctx) {
    std::lock_guard lk(mu_);
    json::array out;
    for (const auto& [key, d] : devices_) {
      if (d.phone && !d.phone->WaitLinked(Duration(0))) continue;  // devices the stand-in runs have no phone
      bool connected = false;
      for (int id : d.connections) connected = connected || !connections_.at(id).session->Ended();
      // "preKeys": the one-time pre-keys the device uploaded and nobody took yet, so a test
      // can wait until others can start sessions with it; "appStateKeys": the device received
      // the account's app-state keys from the phone and synced with them (never for the phone
      // itself, which makes them).
      const bool keysHeld = d.appStateSynced && !d.keyShareID.empty() && relay_.Receipted(d.jid, d.keyShareID);
      out.push_back(json::object{{"jid", d.jid.String()},
                                 {"lid", d.lid.String()},
                                 {"phone", d.jid.User},
                                 {"connected", connected},
                                 {"preKeys", relay_.PreKeysHeld(d.jid)},
                                 {"appStateKeys", keysHeld}});
    }
    ctx.json(200, out);
  }

  void nodesOf(Context& ctx, const std::vector<int>& ids) {
    json::array out;
    for (int id : ids) {
      Connection& c = connections_.at(id);
      drain(c);
      for (const auto& n : c.nodes) out.push_back(json::value_from(n));
      c.nodes.clear();
    }
    ctx.json(200, out);
  }

  void deviceNodes(Context& ctx) {
    std::lock_guard lk(mu_);
    auto it = devices_.find(ctx.param("jid"));
    if (it == devices_.end()) return ctx.json(404, json::object{{"error", "no such device"}});
    nodesOf(ctx, it->second.connections);
  }

  void connectionNodes(Context& ctx) {
    std::lock_guard lk(mu_);
    int id = std::atoi(ctx.param("id").c_str());
    if (connections_.count(id) == 0) return ctx.json(404, json::object{{"error", "no such connection"}});
    nodesOf(ctx, {id});
  }

  void pushNode(Context& ctx) {
    Node node;
    if (auto r = node.UnmarshalJSON(ctx.request().body); !r) {
      return ctx.json(400, json::object{{"error", "not a node: " + r.error().message()}});
    }
    std::lock_guard lk(mu_);
    auto it = devices_.find(ctx.param("jid"));
    if (it == devices_.end()) return ctx.json(404, json::object{{"error", "no such device"}});
    for (auto id = it->second.connections.rbegin(); id != it->second.connections.rend(); ++id) {
      Connection& c = connections_.at(*id);
      if (c.session->Ended()) continue;
      c.svc->SendNode(node);
      return ctx.json(200, json::object{{"connection", c.id}});
    }
    ctx.json(409, json::object{{"error", "the device is not connected"}});
  }

  // A server notification for every connected device linked to an account:
  // {"type", "from"?, "attrs"?, "content"?}. The content is a node's content in the node JSON
  // form (an array of child nodes, or base64 bytes); "attrs" adds to or replaces the "id",
  // "t" and "from" the service would give it.
  void pushNotification(Context& ctx) {
    auto v = body(ctx);
    if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
    const auto* o = v->if_object();
    const std::string type = memberText(*v, "type");
    if (o == nullptr || type.empty()) return ctx.json(400, json::object{{"error", "type is required"}});
    std::string from = memberText(*v, "from");
    json::object attrs{{"id", parlo::util::hexEncode(parlo::util::randomBytes(8))},
                       {"t", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count())},
                       {"from", from.empty() ? parlo::types::ServerJID.String() : from},
                       {"type", type}};
    if (auto it = o->find("attrs"); it != o->end()) {
      if (!it->value().is_object()) return ctx.json(400, json::object{{"error", "attrs must be an object"}});
      for (const auto& [name, value] : it->value().get_object()) attrs[name] = value;
    }
    json::object form{{"Tag", "notification"}, {"Attrs", std::move(attrs)}};
    if (auto it = o->find("content"); it != o->end()) form["Content"] = it->value();
    Node node;
    if (auto r = node.UnmarshalJSON(json::serialize(form)); !r) {
      return ctx.json(400, json::object{{"error", "not a notification: " + r.error().message()}});
    }
    auto user = userOf(ctx.param("number"));
    if (!user) return ctx.json(400, json::object{{"error", "the address must name a test account"}});
    std::lock_guard lk(mu_);
    bool known = false;
    json::array reached;
    for (const auto& [key, d] : devices_) {
      if (d.jid.User != user->User && d.lid.User != user->User) continue;
      known = true;
      // The account's phone is the stand-in's own: what a test pushes is for the devices
      // linked to it.
      if (!d.phone && d.jid.Device == 0) continue;
      for (auto id = d.connections.rbegin(); id != d.connections.rend(); ++id) {
        Connection& c = connections_.at(*id);
        if (c.session->Ended()) continue;
        c.svc->SendNode(node);
        reached.emplace_back(d.jid.String());
        break;
      }
    }
    if (!known) return ctx.json(404, json::object{{"error", "no such account"}});
    if (reached.empty()) return ctx.json(409, json::object{{"error", "no device of the account is connected"}});
    ctx.json(200, json::object{{"id", node.AttrGetter().OptionalString("id")}, {"devices", std::move(reached)}});
  }

  // A phone number or an address text as the user it names.
  static std::optional<JID> userOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text.find('@') == std::string::npos) {
      std::string digits = digitsOf(text);
      if (digits.empty()) return std::nullopt;
      return parlo::types::NewJID(digits, parlo::types::DefaultUserServer);
    }
    auto jid = parlo::types::ParseJID(text);
    if (!jid || jid->User.empty()) return std::nullopt;
    return jid->ToNonAD();
  }

  // The users of a JSON array member; nothing when one of them is not a user.
  static std::optional<std::vector<JID>> usersOf(const json::value& v, const char* name) {
    std::vector<JID> out;
    const auto* o = v.if_object();
    if (o == nullptr) return out;
    auto it = o->find(name);
    if (it == o->end()) return out;
    const auto* a = it->value().if_array();
    if (a == nullptr) return std::nullopt;
    for (const auto& item : *a) {
      const auto* text = item.if_string();
      auto user = text ? userOf(std::string(*text)) : std::nullopt;
      if (!user) return std::nullopt;
      out.push_back(*user);
    }
    return out;
  }

  static json::object describeGroup(const Group& g) {
    json::array members;
    for (const auto& m : g.members) members.push_back(json::object{{"jid", m.jid.String()}, {"type", m.type}});
    return json::object{{"jid", g.jid.String()},
                        {"subject", g.subject},
                        {"creator", g.creator.String()},
                        {"participants", std::move(members)}};
  }

  // A group made by one test account with others as members; every member's devices get the
  // "create" notification.
  void createGroup(Context& ctx) {
    auto v = body(ctx);
    if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
    auto creator = userOf(memberText(*v, "creator"));
    if (!creator) return ctx.json(400, json::object{{"error", "creator must name a test account"}});
    auto others = usersOf(*v, "participants");
    if (!others) return ctx.json(400, json::object{{"error", "participants must be a list of numbers or addresses"}});
    std::string subject = memberText(*v, "subject");
    if (subject.empty()) return ctx.json(400, json::object{{"error", "subject is required"}});
    JID jid = groups_->CreateGroup(subject, *creator, *others);
    ctx.json(200, describeGroup(*groups_->Find(jid)));
  }

  std::optional<JID> groupOf(Context& ctx) {
    auto jid = parlo::types::ParseJID(ctx.param("jid"));
    if (!jid || jid->Server != parlo::types::GroupServer) return std::nullopt;
    return *jid;
  }

  void showGroup(Context& ctx) {
    auto jid = groupOf(ctx);
    auto g = jid ? groups_->Find(*jid) : std::nullopt;
    if (!g) return ctx.json(404, json::object{{"error", "no such group"}});
    ctx.json(200, describeGroup(*g));
  }

  // The picture the service holds for a user or group: its id, and the size and Base64
  // SHA-256 of the bytes a device set.
  void showPicture(Context& ctx) {
    auto jid = parlo::types::ParseJID(ctx.param("jid"));
    auto p = jid ? pictures_->Find(*jid) : std::nullopt;
    if (!p) return ctx.json(404, json::object{{"error", "no such picture"}});
    ctx.json(200, json::object{{"id", p->id}, {"hash", p->hash}, {"size", p->size}});
  }

  // {"action": "add"|"remove", "participants": [...], "by": <member>}
  void changeParticipants(Context& ctx) {
    auto v = body(ctx);
    if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
    auto jid = groupOf(ctx);
    if (!jid || !groups_->Find(*jid)) return ctx.json(404, json::object{{"error", "no such group"}});
    auto users = usersOf(*v, "participants");
    if (!users || users->empty()) {
      return ctx.json(400, json::object{{"error", "participants must be a non-empty list of numbers or addresses"}});
    }
    auto by = userOf(memberText(*v, "by"));
    if (!by) return ctx.json(400, json::object{{"error", "by must name the member who makes the change"}});
    const std::string action = memberText(*v, "action");
    bool done = false;
    if (action == "add") {
      done = groups_->AddParticipants(*jid, *users, *by);
    } else if (action == "remove") {
      done = groups_->RemoveParticipants(*jid, *users, *by);
    } else {
      return ctx.json(400, json::object{{"error", "action must be add or remove"}});
    }
    if (!done) return ctx.json(404, json::object{{"error", "no such group"}});
    ctx.json(200, describeGroup(*groups_->Find(*jid)));
  }

  // {"subject": "...", "by": <member>}
  void setSubject(Context& ctx) {
    auto v = body(ctx);
    if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
    auto jid = groupOf(ctx);
    const std::string subject = memberText(*v, "subject");
    if (subject.empty()) return ctx.json(400, json::object{{"error", "subject is required"}});
    auto by = userOf(memberText(*v, "by"));
    if (!by) return ctx.json(400, json::object{{"error", "by must name the member who makes the change"}});
    if (!jid || !groups_->SetSubject(*jid, subject, *by))
      return ctx.json(404, json::object{{"error", "no such group"}});
    ctx.json(200, describeGroup(*groups_->Find(*jid)));
  }

  void routes() {
    auto on = [this](void (Service::*m)(Context&)) -> server::Handler {
      return [this, m](Context& c) { (this->*m)(c); };
    };
    engine_.GET("/connections", {on(&Service::listConnections)});
    engine_.GET("/connections/:id/nodes", {on(&Service::connectionNodes)});
    engine_.GET("/devices", {on(&Service::listDevices)});
    engine_.GET("/devices/:jid/nodes", {on(&Service::deviceNodes)});
    engine_.POST("/devices/:jid/nodes", {on(&Service::pushNode)});
    engine_.POST("/scan", {on(&Service::scan)});
    engine_.POST("/code", {on(&Service::enterCode)});
    engine_.POST("/pair-device", {on(&Service::pairDevice)});
    engine_.POST("/groups", {on(&Service::createGroup)});
    engine_.GET("/groups/:jid", {on(&Service::showGroup)});
    engine_.POST("/groups/:jid/participants", {on(&Service::changeParticipants)});
    engine_.POST("/groups/:jid/subject", {on(&Service::setSubject)});
    engine_.GET("/pictures/:jid", {on(&Service::showPicture)});
    engine_.POST("/accounts/:number/notifications", {on(&Service::pushNotification)});
    engine_.POST("/accounts/:number/send", {on(&Service::sendFromAccount)});
    engine_.POST("/send-burst", {on(&Service::sendBurst)});
    engine_.GET("/accounts/:number/received", {on(&Service::receivedByAccount)});
    engine_.GET("/accounts/:number/received/:id/media", {on(&Service::receivedMedia)});
    engine_.GET("/accounts/:number/chat-states", {on(&Service::chatStatesOfAccount)});
    engine_.POST("/accounts/:number/labels", {on(&Service::editLabel)});
    engine_.POST("/accounts/:number/push-name", {on(&Service::setPushName)});
    engine_.POST("/accounts/:number/contacts", {on(&Service::saveContacts)});
    engine_.GET("/accounts/:number/app-state", {on(&Service::appStateOfAccount)});
    engine_.POST("/accounts/:number/phone", {on(&Service::runPhone)});
    engine_.GET("/accounts/:number/phone", {on(&Service::phoneState)});
    engine_.POST("/accounts/:number/app-state/rotate-key", {on(&Service::rotateAppStateKey)});
    engine_.POST("/app-state/hold", {on(&Service::holdAppState)});
    engine_.POST("/app-state/snapshots", {on(&Service::serveAppStateSnapshots)});
    engine_.GET("/accounts/:number/blocklist", {on(&Service::blocklistOfAccount)});
    engine_.POST("/accounts/:number/status-audience", {on(&Service::setStatusAudience)});
    engine_.POST("/accounts/:number/refuse-group-adds", {on(&Service::refuseGroupAdds)});
  }

  // The sending device of a test account, linked and connected on first use.
  // Held while a device of the account's starts. A start takes a connection, a login and the
  // device's key upload: one account's must not wait for another's, or linking many accounts
  // at once goes one phone at a time.
  std::shared_ptr<std::mutex> startingOf(const std::string& number) {
    std::lock_guard lk(mu_);
    auto& m = starting_[number];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
  }

  // The account's phone, device 0, started on first use with the account's app-state keys
  // (made now when it has none): it receives what is sent to the account, sends for it and
  // answers the key and recovery requests of the account's other devices. Started once; a
  // phone kept from an earlier run comes back as it was.
  Result<std::shared_ptr<AccountSender>> phoneOf(const std::string& number) {
    {
      // A running phone is found without waiting for the start of another account's.
      std::lock_guard lk(mu_);
      if (auto it = phones_.find(number); it != phones_.end()) return it->second;
    }
    // Concurrent first sends of an account start one phone.
    const auto startLock = startingOf(number);
    std::lock_guard starting(*startLock);
    JID device = parlo::types::NewJID(number, parlo::types::DefaultUserServer);
    {
      std::lock_guard lk(mu_);
      if (auto it = phones_.find(number); it != phones_.end()) return it->second;
      if (accounts_.find(number) == accounts_.end()) return parlo::util::fail(Error("no such account"));
      devices_[device.String()] =
          Device{device, parlo::types::NewJID("1" + number, parlo::types::HiddenUserServer), nullptr, {}};
    }
    auto phone = senders_->Start(device);
    if (phone) {
      if (auto r = holdAppStateKeys(number, **phone); !r) phone = parlo::util::fail(r.error());
    }
    if (!phone) {
      std::lock_guard lk(mu_);
      devices_.erase(device.String());
      return parlo::util::fail(phone.error());
    }
    // The account is known by its phone's push name, as its messages show it.
    if (auto a = people_->Find(device); a && a->PushName.empty())
      people_->SetPushName(device, (*phone)->Client().Store->PushName());
    std::weak_ptr<AccountSender> weak = *phone;
    auto answering = appStatePhone_;
    (*phone)->Client().AddEventHandler([weak, answering](const parlo::Event& e) {
      if (auto p = weak.lock()) answering->OnEvent(p, e);
    });
    std::lock_guard lk(mu_);
    phones_[number] = *phone;
    return *phone;
  }

  // The phone holds the account's app-state keys in its store, the first one made when the
  // account has none yet: every account has one from the start, as a real one does. Under the
  // account's start lock.
  Result<void> holdAppStateKeys(const std::string& number, AccountSender& phone) {
    auto held = appStatePhone_->Keys(number);
    if (held.empty()) {
      held.push_back(
          {parlo::util::randomBytes(6), parlo::util::randomBytes(32),
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count()});
    }
    WAWebProtobufsE2E::AppStateSyncKeyFingerprint fingerprint;
    fingerprint.set_rawid(1);
    fingerprint.set_currentindex(0);
    std::string fingerprintBytes;
    fingerprint.SerializeToString(&fingerprintBytes);
    auto& store = *phone.Client().Store->AppStateKeys();
    for (const auto& key : held) {
      auto kept = store.GetAppStateSyncKey(parlo::util::Context(), key.id);
      if (kept && *kept) continue;
      parlo::store::AppStateSyncKey record{key.data, parlo::util::toBytes(fingerprintBytes), key.timestamp};
      if (auto r = store.PutAppStateSyncKey(parlo::util::Context(), key.id, record); !r) return r;
    }
    for (auto& key : held) appStatePhone_->AddKey(number, std::move(key));
    return {};
  }

  static std::vector<std::string> textsOf(const json::value& v, const char* name) {
    std::vector<std::string> out;
    const auto* o = v.if_object();
    const auto* a = o != nullptr && o->contains(name) ? o->at(name).if_array() : nullptr;
    if (a == nullptr) return out;
    for (const auto& item : *a)
      if (item.is_string()) out.emplace_back(item.get_string());
    return out;
  }

  // {"to", and one of "text", "message" (the content in the protobuf JSON mapping),
  //  "image" {"data" (Base64), "mimetype", "caption"}, "poll" {"name", "options"},
  //  "vote" {"poll" (the poll's id), "options"}}: the account's sending device sends it.
  void sendFromAccount(Context& ctx) {
    auto v = body(ctx);
    if (!v || !v->is_object()) return ctx.json(400, json::object{{"error", "the body is not a JSON object"}});
    const auto& o = v->get_object();
    auto to = userOf(memberText(*v, "to"));
    if (!to) return ctx.json(400, json::object{{"error", "to must name a test account"}});
    auto sender = phoneOf(digitsOf(ctx.param("number")));
    if (!sender) return ctx.json(404, json::object{{"error", sender.error().message()}});
    auto& client = (*sender)->Client();
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    if (o.contains("text")) {
      msg->set_conversation(memberText(*v, "text"));
    } else if (o.contains("message")) {
      auto st = google::protobuf::util::JsonStringToMessage(json::serialize(o.at("message")), msg.get());
      if (!st.ok()) return ctx.json(400, json::object{{"error", "not a message: " + std::string(st.message())}});
    } else if (o.contains("image")) {
      const auto& img = o.at("image");
      auto data = parlo::util::Base64Decode(memberText(img, "data"));
      if (!data || data->empty()) return ctx.json(400, json::object{{"error", "image.data must be Base64 bytes"}});
      auto built = (*sender)->Image(*data, memberText(img, "mimetype"), memberText(img, "caption"));
      if (!built) return ctx.json(502, json::object{{"error", built.error().message()}});
      msg = *built;
    } else if (o.contains("poll")) {
      const auto& poll = o.at("poll");
      msg = client.BuildPollCreation(memberText(poll, "name"), textsOf(poll, "options"), 1);
    } else if (o.contains("vote")) {
      const auto& vote = o.at("vote");
      parlo::types::MessageInfo pollInfo;
      pollInfo.ID = memberText(vote, "poll");
      pollInfo.Chat = *to;
      pollInfo.Sender = (*sender)->Device().ToNonAD();
      pollInfo.IsFromMe = true;
      // A poll the device received is voted on as the other side's: its secret is stored
      // under the chat and sender it came with.
      for (const auto& m : (*sender)->Received()) {
        if (m.id != pollInfo.ID) continue;
        auto chat = parlo::types::ParseJID(m.chat);
        auto from = parlo::types::ParseJID(m.sender);
        if (!chat || !from) break;
        pollInfo.Chat = *chat;
        pollInfo.Sender = from->ToNonAD();
        pollInfo.IsFromMe = false;
        break;
      }
      auto built = client.BuildPollVote(parlo::util::Context(), pollInfo, textsOf(vote, "options"));
      if (!built) return ctx.json(400, json::object{{"error", built.error().message()}});
      msg = *built;
    } else {
      return ctx.json(400, json::object{{"error", "nothing to send"}});
    }
    auto [resp, err] = client.SendMessage(parlo::util::Context(), *to, *msg);
    if (err) return ctx.json(502, json::object{{"error", err->message()}});
    ctx.json(200, json::object{{"id", resp.ID}, {"from", (*sender)->Device().String()}});
  }

  // {"texts": [{"from", "to", "text"}, ...], "inFlight" (threads, 1 to 256, default 16)}: the
  // sending devices of the "from" accounts send the texts, inFlight at once, so that each
  // account has several in flight to different chats. The answer lists, in the order given,
  // each text's id and "began": when its send began, in microseconds of the machine's
  // monotonic clock (what std::chrono::steady_clock reads on Linux), for a caller on the same
  // machine to time the delivery. 502 names the first text that failed; the others went.
  void sendBurst(Context& ctx) {
    auto v = body(ctx);
    const auto* o = v ? v->if_object() : nullptr;
    const auto* list = o != nullptr && o->contains("texts") ? o->at("texts").if_array() : nullptr;
    if (list == nullptr) return ctx.json(400, json::object{{"error", "texts must be an array"}});
    int inFlight = 16;
    if (o->contains("inFlight")) {
      const auto* n = o->at("inFlight").if_int64();
      if (n == nullptr || *n < 1 || *n > 256)
        return ctx.json(400, json::object{{"error", "inFlight must be a number from 1 to 256"}});
      inFlight = static_cast<int>(*n);
    }
    std::vector<BurstText> texts;
    texts.reserve(list->size());
    std::map<std::string, std::shared_ptr<AccountSender>> from;
    for (const auto& item : *list) {
      const std::string number = digitsOf(memberText(item, "from"));
      auto to = userOf(memberText(item, "to"));
      if (!to || number.empty() || !item.is_object() || !item.get_object().contains("text"))
        return ctx.json(400, json::object{{"error", "each text needs from, to (test accounts) and text"}});
      auto& sender = from[number];
      if (!sender) {
        auto started = phoneOf(number);
        if (!started) return ctx.json(404, json::object{{"error", number + ": " + started.error().message()}});
        sender = *started;
      }
      texts.push_back({sender, *to, memberText(item, "text")});
    }
    json::array sent;
    for (const auto& s : SendBurst(texts, inFlight)) {
      if (!s.error.empty())
        return ctx.json(502, json::object{{"error", "text " + std::to_string(sent.size()) + ": " + s.error}});
      const auto began = std::chrono::duration_cast<std::chrono::microseconds>(s.began.time_since_epoch()).count();
      sent.push_back(json::object{{"id", s.id}, {"began", began}});
    }
    ctx.json(200, json::object{{"sent", std::move(sent)}});
  }

  // The phone shares the account's app-state keys with a device it just linked, as soon as the
  // device can receive: logged in with its pre-keys up. In the background, so that linking
  // answers at once; a device that never gets that far gets nothing.
  void shareAppStateKeysWith(const JID& device) {
    std::lock_guard lk(mu_);
    if (closing_.load()) return;
    toShare_.emplace_back(device, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!sharer_.joinable()) sharer_ = std::thread([this] { shareAppStateKeys(); });
    shareWork_.notify_one();
  }

  // The sharing thread: the first waiting device whose pre-keys are up gets the keys next; one
  // whose keys did not come within its time gets nothing (it asks the phone for them when it
  // needs them). One thread for all, so that a fleet linking thousands does not keep a waiting
  // thread for each.
  void shareAppStateKeys() {
    for (;;) {
      JID device;
      {
        std::unique_lock lk(mu_);
        shareWork_.wait(lk, [&] { return closing_.load() || !toShare_.empty(); });
        if (closing_.load()) return;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = toShare_.begin(); it != toShare_.end() && device.IsEmpty();) {
          if (relay_.PreKeysHeld(it->first) != 0) {
            device = it->first;
            it = toShare_.erase(it);
          } else if (it->second <= now) {
            it = toShare_.erase(it);
          } else {
            ++it;
          }
        }
        if (device.IsEmpty()) {
          // None is ready: a look again soon, or at once when a device is added.
          shareWork_.wait_for(lk, std::chrono::milliseconds(20));
          continue;
        }
      }
      (void)shareAppStateKeysNow(device);
    }
  }

  // The phone sends the device every app-state key of the account, as a message for that
  // device alone: the phone's list of its account's devices may not hold one linked just now.
  Result<void> shareAppStateKeysNow(const JID& device) {
    auto phone = phoneOf(device.User);
    if (!phone) return parlo::util::fail(phone.error());
    // A device that holds the keys already is listed so while it is sent more.
    bool held = false;
    {
      std::lock_guard lk(mu_);
      auto d = devices_.find(device.String());
      if (d == devices_.end()) return {};  // logged out meanwhile
      held = d->second.appStateSynced && !d->second.keyShareID.empty() &&
             relay_.Receipted(d->second.jid, d->second.keyShareID);
      if (!held) {
        d->second.keyShareSent = true;
        d->second.keyShareID.clear();
        d->second.appStateSynced = false;
      }
    }
    auto id = AppStatePhone::ShareKeys(**phone, appStatePhone_->Keys(device.User), device);
    if (!id) return parlo::util::fail(id.error());
    std::lock_guard lk(mu_);
    if (auto d = devices_.find(device.String()); !held && d != devices_.end()) d->second.keyShareID = *id;
    return {};
  }

  // The devices linked to the account, its phone aside. Holds mu_.
  std::vector<JID> linkedDevicesOf(const std::string& number) const {
    std::vector<JID> out;
    for (const auto& [key, d] : devices_) {
      if (d.jid.User != number || d.jid.Device == 0 || (d.phone && !d.phone->WaitLinked(Duration(0)))) continue;
      out.push_back(d.jid);
    }
    return out;
  }

  // The account's phone syncs and sends an app-state change; the service announces it to the
  // account's devices. A spoilt change reaches the service with a patch MAC that does not
  // match. Whether it was made.
  bool sendAppStateChange(Context& ctx, parlo::appstate::PatchInfo patch, json::object answer, bool spoilt = false) {
    const std::string number = digitsOf(ctx.param("number"));
    auto phone = phoneOf(number);
    if (!phone) return answerNo(ctx, 404, json::object{{"error", phone.error().message()}});
    // One change at a time, so that each is made on the version the last one left.
    std::lock_guard changing(changingAppState_);
    if (spoilt) {
      auto v = SendPatchWithBadMAC(**phone, *appState_, std::move(patch));
      if (!v) return answerNo(ctx, 502, json::object{{"error", v.error().message()}});
      answer["version"] = *v;
    } else if (auto r = (*phone)->Client().SendAppState(parlo::util::Context(), std::move(patch)); !r) {
      return answerNo(ctx, 502, json::object{{"error", r.error().message()}});
    }
    ctx.json(200, std::move(answer));
    return true;
  }

  static bool answerNo(Context& ctx, int status, json::object body) {
    ctx.json(status, body);
    return false;
  }

  // {"id", "name", "color"?, "deleted"?}: the account edits a label.
  void editLabel(Context& ctx) {
    auto v = body(ctx);
    if (!v || !v->is_object()) return ctx.json(400, json::object{{"error", "the body is not a JSON object"}});
    const auto& o = v->get_object();
    const std::string id = memberText(*v, "id");
    if (id.empty()) return ctx.json(400, json::object{{"error", "id is required"}});
    int32_t color = 0;
    if (const auto* c = o.if_contains("color"); c != nullptr && c->is_int64())
      color = static_cast<int32_t>(c->as_int64());
    const bool deleted = o.contains("deleted") && o.at("deleted").is_bool() && o.at("deleted").as_bool();
    auto patch = parlo::appstate::BuildLabelEdit(id, memberText(*v, "name"), color, deleted);
    sendAppStateChange(ctx, std::move(patch), json::object{{"id", id}}, flagOf(o, "badMAC"));
  }

  static bool flagOf(const json::object& o, const char* name) {
    return o.contains(name) && o.at(name).is_bool() && o.at(name).as_bool();
  }

  // {"silent"?}: the account's phone shares every app-state key of the account with every
  // device linked to it so far; a silent phone answers no request from then on.
  void runPhone(Context& ctx) {
    auto v = body(ctx);
    const std::string number = digitsOf(ctx.param("number"));
    const bool silent = v && v->is_object() && flagOf(v->as_object(), "silent");
    auto phone = phoneOf(number);
    if (!phone) return ctx.json(404, json::object{{"error", phone.error().message()}});
    appStatePhone_->SetSilent(number, silent);
    if (auto r = shareWithLinked(number); !r) return ctx.json(502, json::object{{"error", r.error().message()}});
    ctx.json(200, json::object{{"jid", (*phone)->Device().String()}, {"silent", silent}});
  }

  Result<void> shareWithLinked(const std::string& number) {
    std::vector<JID> linked;
    {
      std::lock_guard lk(mu_);
      linked = linkedDevicesOf(number);
    }
    for (const auto& device : linked) {
      if (auto r = shareAppStateKeysNow(device); !r) return r;
    }
    return {};
  }

  // What the account's phone was asked: {"recoveryRequests", "recoveryAnswers"}.
  void phoneState(Context& ctx) {
    const std::string number = digitsOf(ctx.param("number"));
    ctx.json(200, json::object{{"recoveryRequests", appStatePhone_->RecoveryRequests(number)},
                               {"recoveryAnswers", appStatePhone_->RecoveryAnswers(number)}});
  }

  // {"share"?}: the account's changes from now on are made under a new app-state key, which
  // its devices get at once only with share; otherwise when they ask the phone for it.
  void rotateAppStateKey(Context& ctx) {
    auto v = body(ctx);
    const std::string number = digitsOf(ctx.param("number"));
    auto sender = phoneOf(number);
    if (!sender) return ctx.json(404, json::object{{"error", sender.error().message()}});
    std::lock_guard changing(changingAppState_);
    // A key made later than the others takes over.
    PhoneAppStateKey key{
        parlo::util::randomBytes(6), parlo::util::randomBytes(32),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            1};
    for (const auto& k : appStatePhone_->Keys(number)) key.timestamp = std::max(key.timestamp, k.timestamp + 1);
    parlo::store::AppStateSyncKey record{key.data, {}, key.timestamp};
    if (auto r = (*sender)->Client().Store->AppStateKeys()->PutAppStateSyncKey(parlo::util::Context(), key.id, record);
        !r)
      return ctx.json(502, json::object{{"error", r.error().message()}});
    appStatePhone_->AddKey(number, key);
    if (v && v->is_object() && flagOf(v->as_object(), "share")) {
      if (auto r = shareWithLinked(number); !r) return ctx.json(502, json::object{{"error", r.error().message()}});
    }
    ctx.json(200, json::object{{"id", parlo::util::hexEncode(key.id)}});
  }

  // {"hold"}: while held, the devices are not told of accepted app-state changes.
  void holdAppState(Context& ctx) {
    auto v = body(ctx);
    const bool hold = v && v->is_object() && flagOf(v->as_object(), "hold");
    appState_->HoldAnnouncements(hold);
    ctx.json(200, json::object{{"hold", hold}});
  }

  // {"on"}: a full sync is answered with a snapshot of the collection on the media hosts.
  void serveAppStateSnapshots(Context& ctx) {
    auto v = body(ctx);
    const bool on = v && v->is_object() && flagOf(v->as_object(), "on");
    appState_->ServeSnapshots(on ? media_ : nullptr);
    ctx.json(200, json::object{{"on", on}});
  }

  // {"name"}: the account's push name, as its phone keeps it in app state.
  void setPushName(Context& ctx) {
    auto v = body(ctx);
    const std::string name = v ? memberText(*v, "name") : std::string();
    if (name.empty()) return ctx.json(400, json::object{{"error", "name is required"}});
    if (sendAppStateChange(ctx, parlo::appstate::BuildPushNameSetting(name), json::object{{"name", name}}))
      people_->SetPushName(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer), name);
  }

  // The account's privacy keeps others from adding it to groups: adds are refused with an
  // invitation from then on.
  void refuseGroupAdds(Context& ctx) {
    groups_->RefuseAdds(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer));
    ctx.json(200, json::object{{"ok", true}});
  }

  // {"numbers": ["<phone number>", ...]}: the phone saves these accounts in the account's
  // address book, named as they call themselves (their number when they have no push name);
  // the account's devices learn them from app state.
  void saveContacts(Context& ctx) {
    auto v = body(ctx);
    const auto* numbers = v && v->is_object() ? v->as_object().if_contains("numbers") : nullptr;
    if (numbers == nullptr || !numbers->is_array() || numbers->as_array().empty())
      return ctx.json(400, json::object{{"error", "numbers are required"}});
    parlo::appstate::PatchInfo patch;
    patch.Type = std::string(parlo::appstate::WAPatchCriticalUnblockLow);
    for (const auto& n : numbers->as_array()) {
      const std::string digits = n.is_string() ? digitsOf(n.as_string()) : std::string();
      if (digits.empty()) return ctx.json(400, json::object{{"error", "numbers are phone numbers"}});
      const JID contact = parlo::types::NewJID(digits, parlo::types::DefaultUserServer);
      auto known = people_->Find(contact);
      auto value = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
      value->mutable_contactaction()->set_fullname(known && !known->PushName.empty() ? known->PushName : digits);
      patch.Mutations.push_back({{"contact", contact.String()}, 2, std::move(value)});
    }
    const auto saved = static_cast<int64_t>(patch.Mutations.size());
    sendAppStateChange(ctx, std::move(patch), json::object{{"saved", saved}});
  }

  // Who sees the account's status posts: {"numbers": ["<phone number>", ...]}.
  void setStatusAudience(Context& ctx) {
    auto v = body(ctx);
    const auto* numbers = v && v->is_object() ? v->as_object().if_contains("numbers") : nullptr;
    if (numbers == nullptr || !numbers->is_array())
      return ctx.json(400, json::object{{"error", "numbers are required"}});
    std::vector<JID> audience;
    for (const auto& n : numbers->as_array()) {
      if (!n.is_string()) return ctx.json(400, json::object{{"error", "numbers are texts"}});
      audience.push_back(parlo::types::NewJID(digitsOf(n.as_string()), parlo::types::DefaultUserServer));
    }
    privacy_->SetStatusAudience(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer),
                                std::move(audience));
    ctx.json(200, json::object{{"ok", true}});
  }

  // The account's phone, when it has one yet.
  std::shared_ptr<AccountSender> phoneOf(Context& ctx) {
    std::lock_guard lk(mu_);
    auto it = phones_.find(digitsOf(ctx.param("number")));
    return it == phones_.end() ? nullptr : it->second;
  }

  // What the account's phone received: [{"id", "chat", "sender", "text"}], a medium with
  // "media": {"kind", "mimetype", "size", "sha256"} of its decrypted bytes (or "error" when
  // they could not be fetched) and its caption as the text.
  void receivedByAccount(Context& ctx) {
    auto sender = phoneOf(ctx);
    json::array out;
    if (sender) {
      for (const auto& m : sender->Received()) {
        json::object entry{{"id", m.id}, {"chat", m.chat}, {"sender", m.sender}, {"text", m.text}};
        if (m.media) {
          json::object media{{"kind", m.kind}, {"mimetype", m.mimetype}};
          if (auto bytes = sender->Media(m.id)) {
            media["size"] = bytes->size();
            media["sha256"] = parlo::util::hexEncode(parlo::util::SHA256Sum(*bytes));
          } else {
            media["error"] = bytes.error().message();
          }
          entry["media"] = std::move(media);
        }
        out.push_back(std::move(entry));
      }
    }
    ctx.json(200, std::move(out));
  }

  // The decrypted bytes of a medium the account's phone received, with its mimetype.
  void receivedMedia(Context& ctx) {
    auto sender = phoneOf(ctx);
    if (!sender) return ctx.json(404, json::object{{"error", "no such account"}});
    const std::string id = ctx.param("id");
    std::string mimetype;
    for (const auto& m : sender->Received())
      if (m.id == id && m.media) mimetype = m.mimetype;
    auto bytes = sender->Media(id);
    if (!bytes) return ctx.json(404, json::object{{"error", bytes.error().message()}});
    ctx.string(200, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    ctx.response().headers.set("Content-Type", mimetype.empty() ? "application/octet-stream" : mimetype);
  }

  // The chat states the account's phone was shown, in order: [{"chat", "sender", "state",
  // "media"}].
  void chatStatesOfAccount(Context& ctx) {
    auto sender = phoneOf(ctx);
    json::array out;
    if (sender) {
      for (const auto& c : sender->ChatStates())
        out.push_back(json::object{{"chat", c.chat}, {"sender", c.sender}, {"state", c.state}, {"media", c.media}});
    }
    ctx.json(200, std::move(out));
  }

  // The app-state changes the account's sending device learnt, in order: [{"type", "jid",
  // "labelId", "messageId", "values": {...}}]; empty before the device exists.
  void appStateOfAccount(Context& ctx) {
    std::shared_ptr<AccountSender> sender;
    {
      std::lock_guard lk(mu_);
      if (auto it = phones_.find(digitsOf(ctx.param("number"))); it != phones_.end()) sender = it->second;
    }
    json::array out;
    if (sender) {
      for (const auto& e : sender->AppStateEvents()) {
        json::object values;
        for (const auto& [k, v] : e.values) values[k] = v;
        out.push_back(json::object{
            {"type", e.type}, {"jid", e.jid}, {"labelId", e.labelId}, {"messageId", e.messageId}, {"values", values}});
      }
    }
    ctx.json(200, std::move(out));
  }

  // The account's block list as the service keeps it: {"blocked": [address texts]}.
  void blocklistOfAccount(Context& ctx) {
    json::array out;
    for (const auto& jid :
         links_->Blocked(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer))) {
      out.push_back(json::value(jid.String()));
    }
    ctx.json(200, json::object{{"blocked", std::move(out)}});
  }

  StandInOptions options_;
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<MediaServer> media_;
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread serving_;
  std::thread accepting_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> started_{false};
  std::mutex saving_;
  // Under saving_: key changes taken from the relay that no append kept yet.
  std::vector<RelayKeysChange> unkeptKeys_;
  // The writes asked for and the last one a finished write covered.
  std::mutex saveTurns_;
  uint64_t saveAsked_ = 0, saveDone_ = 0;

  std::mutex mu_;
  int lastConnection_ = 0;
  std::map<int, Connection> connections_;
  std::map<std::string, Device> devices_;
  std::map<std::string, PhoneAccount> accounts_;
  // What the logged-in devices' accounts made of themselves (names set with presence) and the
  // groups made through the control interface; the user and group queries are answered from
  // them.
  std::shared_ptr<Accounts> people_ = std::make_shared<Accounts>();
  std::shared_ptr<Groups> groups_ = std::make_shared<Groups>(people_);
  // The app-state collections the accounts' devices sync and change.
  std::shared_ptr<AppStateCollections> appState_ = std::make_shared<AppStateCollections>(people_);
  std::shared_ptr<Privacy> privacy_ = std::make_shared<Privacy>(people_);
  std::shared_ptr<Newsletters> newsletters_ = std::make_shared<Newsletters>(people_);
  std::shared_ptr<Links> links_ = std::make_shared<Links>(people_);
  std::shared_ptr<Pictures> pictures_ = std::make_shared<Pictures>(people_);
  // Messages and receipts between the logged-in devices, and the devices the stand-in runs
  // itself to make test accounts send.
  Relay relay_{people_, groups_};
  std::unique_ptr<Senders> senders_;
  // Under mu_: per account, held while its phone or sending device starts.
  std::map<std::string, std::shared_ptr<std::mutex>> starting_;
  // The accounts' phones (device 0, under mu_) and what they hold of app state.
  std::map<std::string, std::shared_ptr<AccountSender>> phones_;
  std::shared_ptr<AppStatePhone> appStatePhone_ = std::make_shared<AppStatePhone>(appState_);
  std::mutex changingAppState_;
  // The devices the phone is to share the app-state keys with, each with the time it stops
  // waiting for their pre-keys (under mu_), and the thread that shares them.
  std::deque<std::pair<JID, std::chrono::steady_clock::time_point>> toShare_;
  std::condition_variable shareWork_;
  std::thread sharer_;
};

}  // namespace

Result<std::unique_ptr<StandIn>> StandIn::Start(StandInOptions options) {
  auto s = std::make_unique<Service>(std::move(options));
  if (auto r = s->start(); !r) return parlo::util::fail(r.error());
  return std::unique_ptr<StandIn>(std::move(s));
}

}  // namespace meridian::testing::peer
