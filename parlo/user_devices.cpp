// Device lists of users for sending: answered from the per-client cache where it can, else
// asked through user sync (WhatsApp users) or the Messenger device request.
#include <algorithm>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/answer_reading.h"
#include "parlo/util/base64.h"
#include "parlo/util/digest.h"

namespace parlo {

namespace {

// The most users getFBIDDevices puts into one request: 32 users are asked about in groups of 15,
// 15 and 2.
constexpr std::size_t kFBIDChunk = 15;

}  // namespace

// A short fingerprint of a device list. Sorting makes it independent of the input order, but a
// duplicate address still changes it. The first six digest bytes give eight Base64 characters, so
// the result is "2:" and eight more.
std::string participantListHashV2(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(fmt::format("{}.{}:{}@{}", d.User, d.RawAgent, d.Device, d.Server));
  // Sorts as text, not by number: device 10 comes before device 2 of the same user. Another order
  // would give another hash for the same devices.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  auto digest = util::SHA256Sum(util::ByteView(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
  std::string b64 = util::Base64Encode(std::span<const std::uint8_t>(digest.data(), 6));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "2:" + b64;
}

Result<std::vector<types::JID>> Client::GetUserDevicesContext(const Context& ctx, const std::vector<types::JID>& jids) {
  return GetUserDevices(ctx, jids);
}

// The device addresses of users: cached lists first (and bots) in input order, then those
// fetched through user sync in the answer's order, then Messenger users. Holds the device
// cache lock for the whole call: never call it while holding that lock.
Result<std::vector<types::JID>> Client::GetUserDevices(const Context& ctx, const std::vector<types::JID>& jids) {
  util::MutexLock lk(caches_->userDevicesCacheLock_);
  std::vector<types::JID> devices;
  std::vector<types::JID> fbUsers;
  std::vector<types::JID> syncUsers;
  for (const auto& jid : jids) {
    // An entry with no devices counts as a miss, so such a user is asked about again.
    if (auto it = caches_->userDevicesCache_.find(jid);
        it != caches_->userDevicesCache_.end() && !it->second.devices.empty()) {
      devices.insert(devices.end(), it->second.devices.begin(), it->second.devices.end());
    } else if (jid.Server == types::MessengerServer) {
      fbUsers.push_back(jid);
    } else if (jid.IsBot()) {
      devices.push_back(jid);
    } else {
      syncUsers.push_back(jid);
    }
  }
  if (!syncUsers.empty()) {
    auto list = queries_->usync(ctx, syncUsers, "query", "message",
                                {binary::Node{"devices", {{"version", std::string("2")}}, {}}});
    // A failed query fails the whole call and drops the devices gathered so far, rather than
    // return a list with users missing.
    if (!list) return util::fail(list.error());
    for (const auto& child : (*list)->GetChildren()) {
      const types::JID* jid = child.Tag == "user" ? jidAttr(child, "jid") : nullptr;
      if (jid == nullptr) continue;
      auto userDevices = parseDeviceList(*jid, child.GetChildByTag({"devices"}));
      devices.insert(devices.end(), userDevices.begin(), userDevices.end());
      // The hash and the copy into devices must both be taken before userDevices is moved into the
      // cache.
      std::string hash = participantListHashV2(userDevices);
      // Replaces any older entry, under the address given in the answer.
      caches_->userDevicesCache_[*jid] = AccountQueries::deviceCache{std::move(userDevices), std::move(hash)};
    }
  }
  if (!fbUsers.empty()) {
    auto fb = queries_->getFBIDDevices(ctx, fbUsers);
    // The user sync lists stored above stay cached even when this fails.
    if (!fb) return util::fail(fb.error());
    devices.insert(devices.end(), fb->begin(), fb->end());
  }
  return devices;
}

AccountQueries::deviceCache parseFBDeviceList(const types::JID& user, const binary::Node& node) {
  AccountQueries::deviceCache out;
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    auto [id, ok] = ag.GetInt64("id", true);
    if (child.Tag != "device" || !ok) continue;
    types::JID device = user;
    // Keeps the low 16 bits of the id; the rest of the address, such as the server, comes from
    // user.
    device.Device = static_cast<std::uint16_t>(id & 0xffff);
    out.devices.push_back(std::move(device));
  }
  // The hash is the one in the answer; lists from user sync get theirs from participantListHashV2.
  out.dhash = node.AttrGetter().OptionalString("dhash");
  return out;
}

Result<std::shared_ptr<const binary::Node>> AccountQueries::getFBIDDevicesInternal(
    const Context& ctx, const std::vector<types::JID>& jids) {
  std::vector<binary::Node> users;
  users.reserve(jids.size());
  for (const auto& jid : jids) users.push_back({"user", {{"jid", jid}}, {}});
  auto res =
      core_.sendIQ(ctx, serverQuery("fbid:devices", InfoQueryType::Get, binary::Node{"users", {}, std::move(users)}));
  if (!res) return util::fail(Error::wrap("failed to send usync query", res.error()));
  auto list = (*res)->GetOptionalChildByTag({"users"});
  // A missing list is an error, so it can't be mistaken for users without devices.
  if (!list.found) return util::fail(MakeElementMissingError("users", "response to fbid devices query"));
  // Points at the users node but shares ownership of the whole answer, which stays alive as long
  // as the caller keeps this pointer.
  return std::shared_ptr<const binary::Node>(*res, &list.node);
}

Result<std::vector<types::JID>> AccountQueries::getFBIDDevices(const Context& ctx,
                                                               const std::vector<types::JID>& jids) {
  caches_->userDevicesCacheLock_.assertHeld();  // the caller holds it for its whole lookup
  std::vector<types::JID> devices;
  // The groups are asked about one after another; no users means no request. If a later request
  // fails, the groups before it stay cached but their devices are not returned.
  for (std::size_t start = 0; start < jids.size(); start += kFBIDChunk) {
    std::vector<types::JID> chunk(
        jids.begin() + static_cast<std::ptrdiff_t>(start),
        jids.begin() + static_cast<std::ptrdiff_t>(std::min(jids.size(), start + kFBIDChunk)));
    auto users = getFBIDDevicesInternal(ctx, chunk);
    if (!users) return util::fail(users.error());
    for (const auto& child : (*users)->GetChildren()) {
      const types::JID* jid = child.Tag == "user" ? jidAttr(child, "jid") : nullptr;
      if (jid == nullptr) continue;
      auto list = parseFBDeviceList(*jid, child.GetChildByTag({"devices"}));
      devices.insert(devices.end(), list.devices.begin(), list.devices.end());
      // Must follow the insert above, which still reads the devices that this move takes away.
      caches_->userDevicesCache_[*jid] = std::move(list);
    }
  }
  return devices;
}

}  // namespace parlo
