#include "testing/peer/relay.h"

#include <chrono>
#include <utility>

#include "parlo/binary/codec.h"
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace meridian::testing::peer {

using parlo::binary::AttrMap;
using parlo::types::DefaultUserServer;

namespace {

// The device a login payload names (empty for a registration).
JID loginDevice(const parlo::util::Bytes& payload) {
  WAWebProtobufsWa6::ClientPayload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || p.username() == 0) return {};
  JID jid = parlo::types::NewJID(std::to_string(p.username()), DefaultUserServer);
  jid.Device = static_cast<uint16_t>(p.device());
  return jid;
}

const parlo::util::Bytes* bytesOf(const Node& n) { return std::get_if<parlo::util::Bytes>(&n.Content); }

// The nodes the service keeps until the device acknowledges them.
bool needsAck(const std::string& tag) {
  return tag == "message" || tag == "receipt" || tag == "notification" || tag == "call";
}

}  // namespace

void HeldKeys::add(const std::vector<Node>& keys) {
  for (const auto& k : keys) {
    auto encoded = parlo::binary::Marshal(k);
    if (!encoded || encoded->size() > 0xFFFF) continue;
    bytes_.push_back(static_cast<uint8_t>(encoded->size() >> 8));
    bytes_.push_back(static_cast<uint8_t>(encoded->size() & 0xFF));
    bytes_.insert(bytes_.end(), encoded->begin(), encoded->end());
    ++count_;
  }
  // Growing by doubling may leave the buffer half empty, for every device.
  bytes_.shrink_to_fit();
}

std::optional<Node> HeldKeys::take() {
  if (count_ == 0) return std::nullopt;
  const size_t size = (size_t{bytes_[head_]} << 8) | bytes_[head_ + 1];
  const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(head_ + 2);
  auto key = DecodeFrame(parlo::util::Bytes(from, from + static_cast<std::ptrdiff_t>(size)));
  head_ += 2 + size;
  if (--count_ == 0) {
    bytes_ = {};
    head_ = 0;
  } else if (head_ > bytes_.size() / 2) {
    // What was handed out goes once it is half the buffer, so taking stays cheap.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    bytes_.shrink_to_fit();
    head_ = 0;
  }
  return key;
}

std::shared_ptr<ServiceSession> Relay::Serve(std::shared_ptr<PeerSession> session, ServiceOptions options) {
  const JID device = loginDevice(session->ClientPayload());
  auto userIQ = std::move(options.onIQ);
  options.onIQ = [this, device, userIQ](const Node& iq) {
    if (userIQ) {
      Reply r = userIQ(iq);
      if (r.kind != Reply::Kind::Default) return r;
    }
    auto mine = onIQ(device, iq);
    return mine ? *mine : Reply::Default();
  };
  auto userNode = std::move(options.onNode);
  options.onNode = [this, device, userNode](const Node& n) {
    onNode(device, n);
    if (userNode) userNode(n);
  };
  // Whatever waits for the device goes out right after its login verdict, oldest first.
  auto holder = std::make_shared<std::weak_ptr<ServiceSession>>();
  options.afterLogin = [this, device, holder] {
    std::vector<Node> waiting;
    {
      std::lock_guard lk(mu_);
      auto& d = devices_[device];
      d.session = *holder;
      waiting.assign(d.outbox.begin(), d.outbox.end());
    }
    if (auto s = holder->lock()) {
      for (const auto& n : waiting) s->SendNode(n);
    }
  };
  // The session may take its first turn inside Serve; the login hook waits until it knows it.
  std::shared_ptr<ServiceSession> svc;
  {
    std::lock_guard lk(mu_);
    svc = ServiceSession::Serve(std::move(session), std::move(options));
    *holder = svc;
  }
  return svc;
}

std::string Relay::SendMessage(const JID& from, const JID& to, Node message) {
  message.Tag = "message";
  message.Attrs.Set("from", from);
  if (message.Attrs.Find("t") == nullptr) message.Attrs.Set("t", std::to_string(nowUnix()));
  std::string id = message.AttrGetter().OptionalString("id");
  if (id.empty()) {
    std::lock_guard lk(mu_);
    id = "RELAY" + std::to_string(nextID_++);
    message.Attrs.Set("id", id);
  }
  Deliver(to, std::move(message));
  return id;
}

void Relay::Deliver(const JID& to, Node node) {
  if (needsAck(node.Tag)) {
    std::lock_guard lk(mu_);
    devices_[to].outbox.push_back(node);
  }
  push(to, node);
}

void Relay::push(const JID& to, const Node& node) {
  std::shared_ptr<ServiceSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = devices_.find(to);
    if (it != devices_.end()) s = it->second.session.lock();
  }
  if (s && !s->session().Ended()) s->SendNode(node);
}

namespace {
bool isGroupChat(const JID& jid) {
  return jid.Server == parlo::types::GroupServer || jid.Server == parlo::types::BroadcastServer;
}
}  // namespace

std::vector<JID> Relay::devicesOf(const JID& jid) const {
  std::vector<JID> out;
  if (jid.Device != 0) {
    out.push_back(jid);
    return out;
  }
  for (const auto& [d, _] : devices_) {
    if (d.User == jid.User && d.Server == jid.Server) out.push_back(d);
  }
  return out;
}

std::optional<Reply> Relay::onIQ(const JID& device, const Node& iq) {
  auto ag = iq.AttrGetter();
  if (ag.OptionalString("xmlns") != "encrypt") return std::nullopt;
  const std::string type = ag.OptionalString("type");
  if (type == "set" && iq.GetOptionalChildByTag({"list"}).found) {
    Keys keys;
    if (const auto* b = bytesOf(iq.GetChildByTag({"registration"}))) keys.registration = *b;
    if (const auto* b = bytesOf(iq.GetChildByTag({"identity"}))) keys.identity = *b;
    if (auto skey = iq.GetOptionalChildByTag({"skey"}); skey.found) keys.signedPreKey = skey.node;
    const auto& oneTime = iq.GetChildByTag({"list"}).GetChildren();
    std::lock_guard lk(mu_);
    if (recordingKeys_) {
      keyChanges_.push_back({{device, keys.registration, keys.identity, keys.signedPreKey, oneTime}});
    }
    auto& d = devices_[device];
    if (!d.keys) d.keys.emplace();
    d.keys->oneTime.add(oneTime);
    d.keys->registration = keys.registration;
    d.keys->identity = keys.identity;
    d.keys->signedPreKey = keys.signedPreKey;
    return std::nullopt;  // the session still counts the keys and answers
  }
  auto count = iq.GetOptionalChildByTag({"count"});
  if (type == "get" && count.found) {
    // The keys the service holds for the device, whichever connection asks: a device that
    // connects again tops them up only by what it lacks.
    std::lock_guard lk(mu_);
    auto it = devices_.find(device);
    const size_t held = it == devices_.end() || !it->second.keys ? 0 : it->second.keys->oneTime.size();
    return Reply::Answer(ServiceSession::Result(iq, {Node{"count", {{"value", std::to_string(held)}}, {}}}));
  }
  auto key = iq.GetOptionalChildByTag({"key"});
  if (type != "get" || !key.found) return std::nullopt;
  std::vector<Node> users;
  std::lock_guard lk(mu_);
  for (const auto& u : key.node.GetChildren()) {
    if (u.Tag != "user") continue;
    JID jid = u.AttrGetter().OptionalJIDOrEmpty("jid");
    auto it = devices_.find(jid);
    if (it == devices_.end() || !it->second.keys) {
      users.push_back(Node{
          "user",
          {{"jid", jid}},
          std::vector<Node>{{"error", {{"code", std::string("404")}, {"text", std::string("item-not-found")}}, {}}}});
      continue;
    }
    Keys& k = *it->second.keys;
    std::vector<Node> children{
        {"registration", {}, k.registration}, {"type", {}, parlo::util::Bytes{5}}, {"identity", {}, k.identity}};
    if (k.signedPreKey) children.push_back(*k.signedPreKey);
    if (k.oneTime.size() != 0) {
      if (auto oneTime = k.oneTime.take()) children.push_back(std::move(*oneTime));
      if (recordingKeys_) {
        if (keyChanges_.empty() || keyChanges_.back().taken == 0 || keyChanges_.back().keys.device != jid)
          keyChanges_.push_back({{jid, {}, {}, std::nullopt, {}}, 0});
        ++keyChanges_.back().taken;
      }
    }
    users.push_back(Node{"user", {{"jid", jid}}, std::move(children)});
  }
  return Reply::Answer(ServiceSession::Result(iq, {Node{"list", {}, std::move(users)}}));
}

void Relay::onNode(const JID& device, const Node& node) {
  if (node.Tag == "ack") {
    auto ag = node.AttrGetter();
    RelayAck a{device, ag.OptionalString("class"), ag.OptionalString("id"), ag.OptionalString("type"),
               static_cast<int>(ag.OptionalInt("error"))};
    {
      std::lock_guard lk(mu_);
      auto& outbox = devices_[device].outbox;
      for (auto it = outbox.begin(); it != outbox.end(); ++it) {
        if (it->Tag == a.nodeClass && it->AttrGetter().OptionalString("id") == a.id) {
          outbox.erase(it);
          break;
        }
      }
      acks_.push_back(std::move(a));
    }
    cv_.notify_all();
  } else if (node.Tag == "receipt") {
    // A device's receipt for a message also settles that message.
    {
      std::lock_guard lk(mu_);
      auto& outbox = devices_[device].outbox;
      const std::string id = node.AttrGetter().OptionalString("id");
      for (auto it = outbox.begin(); it != outbox.end(); ++it) {
        if (it->Tag == "message" && it->AttrGetter().OptionalString("id") == id) {
          outbox.erase(it);
          break;
        }
      }
    }
    relayReceipt(device, node);
  } else if (node.Tag == "message") {
    relayMessage(device, node);
  } else if (node.Tag == "chatstate") {
    relayChatState(device, node);
  }
}

// A chat state shows on every device of the other account, from the typing user; the
// service keeps none, so a device that is not connected never sees it.
void Relay::relayChatState(const JID& from, const Node& node) {
  const JID to = node.AttrGetter().OptionalJIDOrEmpty("to");
  if (to.Server != DefaultUserServer && to.Server != parlo::types::HiddenUserServer) return;
  std::vector<JID> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& d : devicesOf(to.ToNonAD()))
      if (d.User != from.User) targets.push_back(d);
  }
  for (const auto& t : targets) push(t, Node{"chatstate", {{"from", from.ToNonAD()}}, node.Content});
}

// A message the device sends: one copy per recipient device, each with only its own
// payload and the parts common to all, and the server's acknowledgement to the sender.
void Relay::relayMessage(const JID& from, const Node& node) {
  auto ag = node.AttrGetter();
  const JID to = ag.OptionalJIDOrEmpty("to");
  const std::string id = ag.OptionalString("id");
  std::vector<Node> common;
  std::vector<std::pair<JID, std::vector<Node>>> perDevice;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "participants") {
      for (const auto& t : child.GetChildren()) {
        if (t.Tag == "to") perDevice.emplace_back(t.AttrGetter().OptionalJIDOrEmpty("jid"), t.GetChildren());
      }
    } else {
      common.push_back(child);
    }
  }
  std::vector<std::pair<JID, std::vector<Node>>> deliveries;
  const JID participant = ag.OptionalJIDOrEmpty("participant");
  if (perDevice.empty() && isGroupChat(to) && !participant.IsEmpty()) {
    // A resend into a group names the one device it is for.
    deliveries.emplace_back(participant, common);
  } else if (perDevice.empty() && ag.OptionalString("category") == "peer") {
    // A peer message is for one device of the own account; to the account itself it is for
    // the phone.
    deliveries.emplace_back(to, common);
  } else if (perDevice.empty()) {
    std::lock_guard lk(mu_);
    for (const auto& d : devicesOf(to)) deliveries.emplace_back(d, common);
  } else {
    for (auto& [d, own] : perDevice) {
      std::vector<Node> children = own;
      children.insert(children.end(), common.begin(), common.end());
      deliveries.emplace_back(d, std::move(children));
    }
  }
  // A group or status message comes from the chat on behalf of the sending device; a
  // direct message's copies for the sender's other devices name the chat as "recipient".
  const bool group = isGroupChat(to);
  std::string pushName;
  if (accounts_) {
    if (auto a = accounts_->Find(from.ToNonAD())) pushName = a->PushName;
  }
  for (auto& [device, children] : deliveries) {
    Node out{"message", {{"id", id}}, std::move(children)};
    for (const char* a : {"type", "edit", "addressing_mode", "category"}) {
      if (const auto* v = node.Attrs.Find(a)) out.Attrs.Set(a, *v);
    }
    if (!pushName.empty()) out.Attrs.Set("notify", pushName);
    if (group) {
      out.Attrs.Set("participant", from);
      SendMessage(to, device, std::move(out));
      continue;
    }
    if (device.User == from.User && to.User != from.User) out.Attrs.Set("recipient", to.ToNonAD());
    SendMessage(from, device, std::move(out));
  }
  {
    std::lock_guard lk(mu_);
    if (ackless_.contains(from)) return;
  }
  Node ack{"ack", {{"class", std::string("message")}, {"id", id}, {"from", to}, {"t", std::to_string(nowUnix())}}, {}};
  if (std::string phash = participantHash(from, node); !phash.empty()) ack.Attrs.Set("phash", phash);
  push(from, ack);
}

std::string Relay::participantHash(const JID& from, const Node& node) const {
  auto ag = node.AttrGetter();
  const JID to = ag.OptionalJIDOrEmpty("to");
  if (accounts_ && groups_ && to.Server == parlo::types::GroupServer) {
    // Every device of every member, as the group names the member, hosted devices aside:
    // what a sender with the group's current member list encrypts for.
    auto g = groups_->Find(to);
    if (!g) return {};
    std::vector<JID> devices;
    for (const auto& m : g->members) {
      for (auto& d : accounts_->DeviceList(m.jid)) {
        if (d.Server != parlo::types::HostedServer && d.Server != parlo::types::HostedLIDServer)
          devices.push_back(std::move(d));
      }
    }
    return parlo::participantListHashV2(devices);
  }
  const bool direct = to.Server == DefaultUserServer || to.Server == parlo::types::HiddenUserServer;
  if (!accounts_ || !direct || ag.OptionalString("category") == "peer") return {};
  // The sender encrypts for every device of the recipient and of its own account.
  std::vector<JID> devices = accounts_->DeviceList(to.ToNonAD());
  if (from.User != to.User) {
    auto own = accounts_->DeviceList(from.ToNonAD());
    devices.insert(devices.end(), own.begin(), own.end());
  }
  return parlo::participantListHashV2(devices);
}

void Relay::WithholdAcks(const JID& device, bool withhold) {
  std::lock_guard lk(mu_);
  if (withhold) {
    ackless_.insert(device);
  } else {
    ackless_.erase(device);
  }
}

// A receipt the device sends goes to the devices it names, from the sending device.
void Relay::relayReceipt(const JID& from, const Node& node) {
  std::vector<JID> targets;
  {
    std::lock_guard lk(mu_);
    receipts_.push_back({from, node});
    auto ag = node.AttrGetter();
    // A retry receipt says the message could not be read.
    if (ag.OptionalString("type") != "retry") receipted_.emplace(from, ag.OptionalString("id"));
    const JID to = ag.OptionalJIDOrEmpty("to");
    if (isGroupChat(to)) {
      // A receipt for a group message goes to the message's sender, from the group on
      // behalf of the receipting device.
      targets = devicesOf(ag.OptionalJIDOrEmpty("participant"));
    } else if (!(to.User == from.User && to.Server == from.Server)) {
      // Receipts to the own account only tell the service; the others travel on.
      targets = devicesOf(to);
    }
  }
  cv_.notify_all();
  const JID to = node.AttrGetter().OptionalJIDOrEmpty("to");
  const bool group = isGroupChat(to);
  for (const auto& t : targets) {
    Node out{"receipt", {{"from", group ? to : from}, {"t", std::to_string(nowUnix())}}, node.Content};
    for (const char* a : {"id", "type", "participant", "recipient"}) {
      if (const auto* v = node.Attrs.Find(a)) out.Attrs.Set(a, *v);
    }
    if (group) out.Attrs.Set("participant", from);
    Deliver(t, std::move(out));
  }
}

std::vector<RelayAck> Relay::Acks() const {
  std::lock_guard lk(mu_);
  return acks_;
}

std::vector<RelayReceipt> Relay::Receipts() const {
  std::lock_guard lk(mu_);
  return receipts_;
}

bool Relay::Receipted(const JID& device, const std::string& id) const {
  std::lock_guard lk(mu_);
  return receipted_.count({device, id}) != 0;
}

std::optional<RelayAck> Relay::WaitAck(const std::function<bool(const RelayAck&)>& match, Duration timeout) const {
  std::unique_lock lk(mu_);
  std::optional<RelayAck> found;
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& a : acks_) {
      if (match(a)) {
        found = a;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<RelayReceipt> Relay::WaitReceipt(const std::function<bool(const RelayReceipt&)>& match,
                                               Duration timeout) const {
  std::unique_lock lk(mu_);
  std::optional<RelayReceipt> found;
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& r : receipts_) {
      if (match(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t Relay::Unacknowledged(const JID& device) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second.outbox.size();
}

size_t Relay::PreKeysHeld(const JID& device) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() || !it->second.keys ? 0 : it->second.keys->oneTime.size();
}

void Relay::RestoreKeys(const std::vector<RelayKeys>& keys) {
  std::lock_guard lk(mu_);
  for (const auto& k : keys) {
    Keys held{k.registration, k.identity, k.signedPreKey, {}};
    held.oneTime.add(k.oneTime);
    devices_[k.device].keys = std::move(held);
  }
}

void Relay::RecordKeyChanges() {
  std::lock_guard lk(mu_);
  recordingKeys_ = true;
}

std::vector<RelayKeysChange> Relay::TakeKeyChanges() {
  std::lock_guard lk(mu_);
  return std::exchange(keyChanges_, {});
}

bool Relay::Connected(const JID& device) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return false;
  auto s = it->second.session.lock();
  return s && !s->session().Ended();
}

}  // namespace meridian::testing::peer
