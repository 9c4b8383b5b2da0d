/*
 * Keeps test accounts in memory under one mutex and answers user queries from them. An index maps
 * a user's phone number and LID to the same record, so findLocked reaches one account by either
 * address. OnNode takes stanzas from devices, routes three query namespaces to their answer
 * builders and counts the answers, while Attach and SendToAccount carry stanzas the other way, to
 * live sessions. The methods ending in Locked, and userNode, expect the caller to hold the mutex;
 * the other Accounts methods lock it themselves and, as it is not recursive, must not be called
 * with it held.
 */
#include "testing/peer/accounts.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "parlo/util/bytes.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

namespace util = parlo::util;
namespace types = parlo::types;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Null both when the attribute is missing and when it holds something other than a JID, so callers
// treat a plain string as no address.
const JID* jidAttr(const Node& node, std::string_view name) {
  const auto* v = node.Attrs.Find(name);
  return v != nullptr ? std::get_if<JID>(v) : nullptr;
}

// Content may be held as a string or as bytes; both give the same text, and child nodes or no
// content give an empty one.
std::string textContent(const Node& node) {
  if (const auto* s = std::get_if<std::string>(&node.Content)) return *s;
  if (const auto* b = std::get_if<parlo::binary::Bytes>(&node.Content)) return std::string(b->begin(), b->end());
  return {};
}

}  // namespace

// The device part is dropped before the lookup, so any device's address finds its account. The
// caller holds mu_, and the pointer is only for use under that lock.
Account* Accounts::findLocked(const JID& user) {
  auto it = byUser_.find(user.ToNonAD());
  return it == byUser_.end() ? nullptr : it->second;
}

// Does not look for an existing account, so callers search first. The index keeps raw pointers
// into accounts_, which stay valid because a deque does not move its elements on push_back and
// nothing here erases them.
Account& Accounts::addLocked(Account a) {
  accounts_.push_back(std::move(a));
  Account& added = accounts_.back();
  byUser_[added.PN] = &added;
  if (!added.LID.IsEmpty()) byUser_[added.LID] = &added;
  return added;
}

Account Accounts::AddAccount(const JID& pn, const JID& lid) {
  std::lock_guard lk(mu_);
  // A known account keeps what it has. The one thing a repeated call can add is a LID where there
  // was none, which must be indexed too or lookups by LID would miss. The caller gets a copy, so
  // changing it does not touch the stored account.
  if (Account* a = findLocked(pn)) {
    if (a->LID.IsEmpty() && !lid.IsEmpty()) {
      a->LID = lid.ToNonAD();
      byUser_[a->LID] = a;
    }
    return *a;
  }
  Account a;
  a.PN = pn.ToNonAD();
  a.LID = lid.ToNonAD();
  a.Devices = {0};
  return addLocked(std::move(a));
}

bool Accounts::AddDevice(const JID& user, uint16_t device, bool hosted) {
  std::lock_guard lk(mu_);
  Account* a = findLocked(user);
  if (a == nullptr) return false;
  // Adding a device twice leaves one entry. The hosted flag is only ever switched on here: a later
  // call with hosted false does not clear it.
  if (std::find(a->Devices.begin(), a->Devices.end(), device) == a->Devices.end()) a->Devices.push_back(device);
  if (hosted) a->HostedDevices.insert(device);
  return true;
}

bool Accounts::RemoveDevice(const JID& user, uint16_t device) {
  std::lock_guard lk(mu_);
  Account* a = findLocked(user);
  if (a == nullptr) return false;
  // The hosted mark goes as well, so a device added again under this number does not inherit it.
  // The result is true for a known user even if the device was not listed.
  a->Devices.erase(std::remove(a->Devices.begin(), a->Devices.end(), device), a->Devices.end());
  a->HostedDevices.erase(device);
  return true;
}

// Generates setters that differ only in field and type. Each replaces the whole value under the
// lock and returns false, changing nothing, when the user is unknown.
#define MERIDIAN_PEER_SETTER(Name, Field, Type)      \
  bool Accounts::Name(const JID& user, Type value) { \
    std::lock_guard lk(mu_);                         \
    Account* a = findLocked(user);                   \
    if (a == nullptr) return false;                  \
    a->Field = std::move(value);                     \
    return true;                                     \
  }
MERIDIAN_PEER_SETTER(SetPushName, PushName, std::string)
MERIDIAN_PEER_SETTER(SetStatus, Status, std::string)
MERIDIAN_PEER_SETTER(SetPictureID, PictureID, std::string)
MERIDIAN_PEER_SETTER(SetVerifiedName, VerifiedName, std::vector<uint8_t>)
MERIDIAN_PEER_SETTER(SetBusinessProfile, Business, BusinessProfileData)
#undef MERIDIAN_PEER_SETTER

void Accounts::AddMessengerUser(const JID& user, std::vector<uint16_t> devices, std::string dhash) {
  std::lock_guard lk(mu_);
  // Kept apart from the accounts, so Find and DeviceList do not see these users. A second call for
  // the same user replaces both the list and its hash, and the hash is stored as given without
  // being checked against the devices.
  messenger_[user.ToNonAD()] = Messenger{std::move(devices), std::move(dhash)};
}

std::optional<Account> Accounts::Find(const JID& user) const {
  std::lock_guard lk(mu_);
  // findLocked is not const because it hands out a mutable pointer, but it changes nothing itself,
  // so casting const away here is harmless. The account is copied while the lock is held.
  if (Account* a = const_cast<Accounts*>(this)->findLocked(user)) return *a;
  return std::nullopt;
}

std::vector<JID> Accounts::DeviceList(const JID& user) const {
  std::lock_guard lk(mu_);
  std::vector<JID> out;
  const Account* a = const_cast<Accounts*>(this)->findLocked(user);
  if (a == nullptr) return out;
  // The answer uses the address form of the question. An account with devices 0 and 3, asked for
  // by LID, gives its LID with device 0 and its LID with device 3; asked for by phone number, it
  // gives the same numbers on the phone address.
  const bool onLID = user.Server == types::HiddenUserServer;
  for (uint16_t d : a->Devices) {
    JID device = onLID ? a->LID : a->PN;
    device.Device = d;
    // A hosted device answers as such and the client files it under the hosted server.
    if (a->HostedDevices.count(d) != 0) device.Server = onLID ? types::HostedLIDServer : types::HostedServer;
    out.push_back(std::move(device));
  }
  return out;
}

std::vector<JID> Accounts::Users() const {
  std::lock_guard lk(mu_);
  std::vector<JID> out;
  for (const auto& a : accounts_) out.push_back(a.PN);
  return out;
}

std::vector<Account> Accounts::All() const {
  std::lock_guard lk(mu_);
  return std::vector<Account>(accounts_.begin(), accounts_.end());
}

void Accounts::Restore(Account a) {
  std::lock_guard lk(mu_);
  a.PN = a.PN.ToNonAD();
  a.LID = a.LID.ToNonAD();
  // A known account is overwritten in place, so the pointers already in the index stay good. Its
  // LID may be new, hence the extra index entry.
  if (Account* known = findLocked(a.PN)) {
    *known = std::move(a);
    if (!known->LID.IsEmpty()) byUser_[known->LID] = known;
    return;
  }
  addLocked(std::move(a));
}

void Accounts::Attach(const JID& device, const std::shared_ptr<ServiceSession>& session) {
  std::lock_guard lk(mu_);
  Account* a = findLocked(device);
  // A login from an unknown user creates the account with its phone, device 0. The check below
  // then adds the device's own number, so a first login from device 2 leaves devices 0 and 2, and
  // one from device 0 leaves just 0.
  if (a == nullptr) {
    Account fresh;
    fresh.PN = device.ToNonAD();
    fresh.Devices = {0};
    a = &addLocked(std::move(fresh));
  }
  if (std::find(a->Devices.begin(), a->Devices.end(), device.Device) == a->Devices.end()) {
    a->Devices.push_back(device.Device);
  }
  // Only a weak reference is kept, so being attached does not keep a session alive. SendToAccount
  // drops the entry once the session is gone.
  sessions_.emplace_back(device, session);
}

size_t Accounts::SendToAccount(const JID& user, const Node& node) {
  // Targets are collected under the lock and sent to after it is released, so a send that leads
  // back into this class does not deadlock. The shared pointers keep the sessions alive in
  // between.
  std::vector<std::shared_ptr<ServiceSession>> targets;
  {
    std::lock_guard lk(mu_);
    Account* a = findLocked(user);
    if (a == nullptr) return 0;
    // The walk also removes expired entries of other accounts. erase returns the next position, so
    // the iterator advances only when nothing was erased.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto s = it->second.lock();
      if (!s) {
        it = sessions_.erase(it);
        continue;
      }
      JID u = it->first.ToNonAD();
      // A session may have logged in under either address, so both are compared. The empty check
      // keeps an account without a LID from matching an empty address.
      if (u == a->PN || (!a->LID.IsEmpty() && u == a->LID)) targets.push_back(std::move(s));
      ++it;
    }
  }
  for (const auto& s : targets) s->SendNode(node);
  return targets.size();
}

size_t Accounts::Answered(const std::string& xmlns) const {
  std::lock_guard lk(mu_);
  auto it = answered_.find(xmlns);
  return it == answered_.end() ? 0 : it->second;
}

std::optional<Node> Accounts::OnNode(const Node& node, const JID& device) {
  if (node.Tag == "presence") {
    if (const auto* v = node.Attrs.Find("name")) {
      // SetPushName takes the lock itself. Its result is ignored, so a name from an unknown device
      // has no effect.
      if (const auto* name = std::get_if<std::string>(v)) SetPushName(device, *name);
    }
    return std::nullopt;
  }
  if (node.Tag != "iq") return std::nullopt;
  auto ag = node.AttrGetter();
  std::string xmlns = ag.OptionalString("xmlns");
  if (ag.OptionalString("type") != "get") return std::nullopt;
  std::optional<Node> answer;
  if (xmlns == "usync") {
    answer = usyncAnswer(node);
  } else if (xmlns == "fbid:devices") {
    answer = fbidAnswer(node);
  } else if (xmlns == "w:biz") {
    answer = bizAnswer(node);
  } else {
    return std::nullopt;
  }
  // Locked only now because the answer builders take mu_ themselves. Error answers count too;
  // requests that returned earlier do not.
  std::lock_guard lk(mu_);
  ++answered_[xmlns];
  return answer;
}

// Builds one user's entry from the facts the query names, in the query's order, skipping tags it
// does not know. A user asked for by "jid" and not found gives a node with an empty tag, which
// usyncAnswer leaves out; an unknown phone number is answered instead, as "out".
Node Accounts::userNode(const Node& user, const std::vector<Node>& query) {
  // Called with mu_ held.
  if (const JID* asked = jidAttr(user, "jid")) {
    Account* a = findLocked(*asked);
    if (a == nullptr) return {};
    const bool onLID = asked->Server == types::HiddenUserServer;
    std::vector<Node> facts;
    for (const auto& q : query) {
      if (q.Tag == "devices") {
        std::vector<Node> list;
        for (uint16_t d : a->Devices) {
          Node dev{"device", {{"id", std::to_string(d)}}, {}};
          if (a->HostedDevices.count(d) != 0) dev.Attrs.Set("is_hosted", std::string("true"));
          list.push_back(std::move(dev));
        }
        facts.push_back({"devices", {}, std::vector<Node>{{"device-list", {}, std::move(list)}}});
      } else if (q.Tag == "business") {
        Node business{"business", {}, {}};
        // A user without a verified name still gets an empty "business" node here, whereas the
        // phone number form below omits the node.
        if (!a->VerifiedName.empty()) business.Content = std::vector<Node>{{"verified_name", {}, a->VerifiedName}};
        facts.push_back(std::move(business));
      } else if (q.Tag == "status") {
        facts.push_back({"status", {}, util::toBytes(a->Status)});
      } else if (q.Tag == "picture") {
        Node picture{"picture", {}, {}};
        // Without a picture the node is present but has no "id"; "lid" below does the same with
        // "val".
        if (!a->PictureID.empty()) picture.Attrs.Set("id", a->PictureID);
        facts.push_back(std::move(picture));
      } else if (q.Tag == "lid") {
        Node lid{"lid", {}, {}};
        if (!a->LID.IsEmpty()) lid.Attrs.Set("val", a->LID);
        facts.push_back(std::move(lid));
      } else if (q.Tag == "contact") {
        facts.push_back({"contact", {{"type", std::string("in")}}, {}});
      }
    }
    return Node{"user", {{"jid", onLID ? a->LID : a->PN}}, std::move(facts)};
  }
  // A phone number in contact form: "<digits as sent>@c.us".
  const Node& contact = user.GetChildByTag({"contact"});
  std::string text = textContent(contact);
  std::string digits;
  for (char c : text.substr(0, text.find('@'))) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  }
  Account* a = findLocked(types::NewJID(digits, types::DefaultUserServer));
  std::vector<Node> facts;
  for (const auto& q : query) {
    if (q.Tag == "contact") {
      // Returns the text as it was sent, since the jid holds only the cleaned digits and could not
      // be matched to the original spelling.
      facts.push_back({"contact", {{"type", std::string(a != nullptr ? "in" : "out")}}, util::toBytes(text)});
    } else if (q.Tag == "business" && a != nullptr && !a->VerifiedName.empty()) {
      facts.push_back({"business", {}, std::vector<Node>{{"verified_name", {}, a->VerifiedName}}});
    }
  }
  JID jid = a != nullptr ? a->PN : types::NewJID(digits, types::DefaultUserServer);
  return Node{"user", {{"jid", jid}}, std::move(facts)};
}

Node Accounts::usyncAnswer(const Node& iq) {
  auto usync = iq.GetOptionalChildByTag({"usync"});
  auto list = iq.GetOptionalChildByTag({"usync", "list"});
  if (!usync.found || !list.found) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  const auto& query = usync.node.GetChildByTag({"query"}).GetChildren();
  std::vector<Node> users;
  {
    // One lock covers the whole list, so all users in an answer come from the same state.
    std::lock_guard lk(mu_);
    for (const auto& user : list.node.GetChildren()) {
      if (user.Tag != "user") continue;
      Node answer = userNode(user, query);
      if (!answer.Tag.empty()) users.push_back(std::move(answer));
    }
  }
  // The request's own usync attributes are copied onto the answer.
  Node out{"usync", usync.node.Attrs, std::vector<Node>{{"result", {}, {}}, {"list", {}, std::move(users)}}};
  return ServiceSession::Result(iq, {std::move(out)});
}

Node Accounts::fbidAnswer(const Node& iq) {
  auto users = iq.GetOptionalChildByTag({"users"});
  if (!users.found) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  std::vector<Node> out;
  {
    std::lock_guard lk(mu_);
    // Entries without a usable jid and unknown users are left out without an error, so the answer
    // can be shorter than the request.
    for (const auto& user : users.node.GetChildren()) {
      const JID* jid = jidAttr(user, "jid");
      if (jid == nullptr) continue;
      auto it = messenger_.find(jid->ToNonAD());
      if (it == messenger_.end()) continue;
      std::vector<Node> devices;
      for (uint16_t d : it->second.devices) devices.push_back({"device", {{"id", std::to_string(d)}}, {}});
      out.push_back(
          {"user", {{"jid", *jid}}, std::vector<Node>{{"devices", {{"dhash", it->second.dhash}}, std::move(devices)}}});
    }
  }
  return ServiceSession::Result(iq, {Node{"users", {}, std::move(out)}});
}

Node Accounts::bizAnswer(const Node& iq) {
  const JID* jid = jidAttr(iq.GetChildByTag({"business_profile", "profile"}), "jid");
  if (jid == nullptr) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  std::lock_guard lk(mu_);
  Account* a = findLocked(*jid);
  // An account that never set a profile is answered like an unknown one, with 404; a request
  // without a usable jid has already got 400.
  if (a == nullptr || !a->Business) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
  const auto& b = *a->Business;
  std::vector<Node> hours;
  for (const auto& h : b.Hours) {
    Node config{"business_hours_config", {}, {}};
    for (const auto& [k, v] : h) config.Attrs.Set(k, v);
    hours.push_back(std::move(config));
  }
  std::vector<Node> categories;
  for (const auto& [id, name] : b.Categories) categories.push_back({"category", {{"id", id}}, util::toBytes(name)});
  std::vector<Node> options;
  // An option's key becomes the tag of its node and the value its content, unlike a category,
  // whose id is an attribute.
  for (const auto& [k, v] : b.Options) options.push_back({k, {}, util::toBytes(v)});
  Node profile{"profile",
               {{"jid", *jid}},
               std::vector<Node>{{"address", {}, util::toBytes(b.Address)},
                                 {"email", {}, util::toBytes(b.Email)},
                                 {"business_hours", {{"timezone", b.TimeZone}}, std::move(hours)},
                                 {"categories", {}, std::move(categories)},
                                 {"profile_options", {}, std::move(options)}}};
  return ServiceSession::Result(iq, {Node{"business_profile", {}, std::vector<Node>{std::move(profile)}}});
}

}  // namespace meridian::testing::peer
