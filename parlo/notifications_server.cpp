// Server notifications about contacts and the account: pictures, about texts, block lists,
// device lists, identities and pre-key counts.
#include <algorithm>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/notifications.h"
#include "parlo/internal/prekeys.h"
#include "parlo/internal/send.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

// Turns each "add", "set" or "delete" child into one Picture event and passes over other tags.
// "id" is required only for a new picture, so a delete goes out with an empty PictureID. The time
// is read once from the notification and shared by all its children.
void Notifications::handlePictureNotification(const Context&, const NodePtr& node) {
  const types::Time ts = node->AttrGetter().OptionalUnixTime("t");
  for (const auto& child : node->GetChildren()) {
    auto ag = child.AttrGetter();
    types::events::Picture evt;
    evt.Timestamp = ts;
    evt.JID = ag.JID("jid");
    evt.Author = ag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      evt.Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      evt.PictureID = ag.String("id");
    } else {
      continue;
    }
    // Checked after the tag branch so that it covers "id" as well as "jid": a "set" without id is
    // dropped here, while its siblings still go out.
    if (auto err = ag.Error()) {
      core_.log()->Debugf("Ignoring picture change notification with unexpected attributes: {}", err->message());
      continue;
    }
    core_.dispatchEvent(evt);
  }
}

// The new text is the binary content of <set>. Without that child, or when it holds child nodes
// instead of bytes, no event is dispatched.
void Notifications::handleStatusNotification(const Context&, const NodePtr& node) {
  auto set = node->GetOptionalChildByTag({"set"});
  if (!set.found) {
    core_.log()->Debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  const auto* status = std::get_if<binary::Bytes>(&set.node.Content);
  if (!status) {
    core_.log()->Warnf("Set status notification has unexpected content ({})", binary::TypeName(set.node.Content));
    return;
  }
  auto ag = node->AttrGetter();
  types::events::UserAbout evt;
  evt.JID = ag.JID("from");
  evt.Timestamp = ag.UnixTime("t");
  evt.Status.assign(status->begin(), status->end());
  core_.dispatchEvent(evt);
}

// Handles the children one after another, so what an earlier child changed is in place before a
// later child's event goes out. The "devices" item gets the sender from the parent node, because
// the address form in "from" decides which of the account's two device lists is announced.
void Notifications::handleAccountSyncNotification(const Context& ctx, const NodePtr& node) {
  for (const auto& child : node->GetChildren()) {
    if (child.Tag == "privacy") {
      queries_->handlePrivacySettingsNotification(ctx, child);
    } else if (child.Tag == "devices") {
      handleOwnDevicesNotification(ctx, child, node->AttrGetter().JID("from"));
    } else if (child.Tag == "picture") {
      types::events::Picture evt;
      // The item's own attributes are not read. The event names the own account without its device
      // and carries no picture id, so it says only that the picture changed.
      if (auto own = core_.store() ? core_.store()->ID() : std::nullopt) evt.JID = own->ToNonAD();
      evt.Timestamp = node->AttrGetter().OptionalUnixTime("t");
      core_.dispatchEvent(evt);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else {
      core_.log()->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

// An item lacking "jid" or "action" is left out of Changes but does not stop the event: of three
// items with the second lacking its jid, the first and third are reported. The event goes out even
// when no item is left.
void Notifications::handleBlocklist(const Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  types::events::Blocklist evt;
  evt.Action = ag.OptionalString("action");
  evt.DHash = ag.String("dhash");
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    types::events::BlocklistChange change;
    change.JID = cag.JID("jid");
    change.Action = cag.String("action");
    if (auto err = cag.Error()) {
      core_.log()->Warnf("Unexpected data in blocklist event child {}: {}", child.LogString(), err->message());
      continue;
    }
    evt.Changes.push_back(std::move(change));
  }
  core_.dispatchEvent(evt);
}

// Two separate messages share this type. From the server itself it tells how many pre-keys are
// left, and a low count starts an upload. From another sender an <identity> child announces a
// changed identity: the stored identities and sessions of that user are deleted first, then a
// token may be issued again, and IdentityChange is dispatched last.
void Notifications::handleEncryptNotification(const Context& ctx, const NodePtr& node) {
  auto ag = node->AttrGetter();
  const types::JID from = ag.JID("from");
  if (from == types::ServerJID) {
    auto count = node->GetOptionalChildByTag({"count"});
    // The number is read from <count> or, when there is no such child, from the notification node
    // itself. If the chosen node has no readable "value", the handler warns and uploads nothing.
    const binary::Node& holder = count.found ? count.node : *node;
    auto cag = holder.AttrGetter();
    const int64_t left = cag.Int64("value");
    if (!cag.OK()) {
      core_.log()->Warnf("Didn't get number of OTKs left in encryption notification {}", node->LogString());
      return;
    }
    core_.log()->Infof("Got prekey count from server: {}", node->LogString());
    // The comparison is strict: with a minimum of five, 5 keys left start nothing and 4 start an
    // upload.
    if (left < MinPreKeyCount) prekeys_->uploadPreKeys(ctx, false);
    return;
  }
  if (!node->GetOptionalChildByTag({"identity"}).found) {
    core_.log()->Debugf("Got unknown encryption notification from server: {}", node->LogString());
    return;
  }
  core_.log()->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number", from.String(),
                      node->LogString());
  // Keys are stored under Signal addresses, whose user part carries the agent of a LID.
  if (auto r = core_.store()->Identities()->DeleteAllIdentities(ctx, from.SignalAddressUser()); !r) {
    core_.log()->Warnf("Failed to delete all identities of {} from store after identity change: {}", from.String(),
                       r.error().message());
  }
  // Runs even when deleting the identities failed. A failure in either store is logged and the
  // remaining steps, the event included, still follow.
  if (auto r = core_.store()->Sessions()->DeleteAllSessions(ctx, from.SignalAddressUser()); !r) {
    core_.log()->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from.String(),
                       r.error().message());
  }
  const types::Time ts = node->AttrGetter().OptionalUnixTime("t");
  const types::JID storage = queries_->resolveTCTokenStorageLID(ctx, from);
  // Stays the zero time when there is no token store, no record for this contact or the load
  // fails. None of these ends the handling.
  types::Time senderTS;
  if (auto tokens = core_.store()->PrivacyTokens()) {
    auto rec = tokens->GetPrivacyToken(ctx, storage);
    if (!rec) {
      core_.log()->Debugf("Failed to load tctoken for identity change re-issue {}: {}", storage.String(),
                          rec.error().message());
    } else if (*rec) {
      senderTS = (*rec)->SenderTimestamp;
    }
  }
  if (caches_->validateAndSetTCTokenSenderTS(storage, senderTS)) {
    // The time is read back from the cache rather than taken from the record; a zero one means
    // that no token is issued again.
    if (auto remembered = caches_->getTCTokenSenderTS(storage); !remembered.IsZero()) {
      core_.log()->Debugf("Identity changed for {}, re-issuing tctoken", from.String());
      // The task holds the client weakly and locks it before it touches a member, so it does
      // nothing if the client is gone by then. It copies the address and the time because this
      // handler may return before the task runs.
      util::spawn([this, self = core_.weakKeepAlive(), storage, remembered] {
        if (auto c = self.lock()) sender_->issuePrivacyTokenAndSave(storage, remembered);
      });
    }
  }
  types::events::IdentityChange evt;
  evt.JID = from;
  evt.Timestamp = ts;
  evt.Implicit = false;
  core_.dispatchEvent(evt);
}

namespace {

// Removes every entry equal to jid, duplicates included; a list without it stays as it is.
void removeAll(std::vector<types::JID>& devices, const types::JID& jid) {
  devices.erase(std::remove(devices.begin(), devices.end(), jid), devices.end());
}

}  // namespace

// Applies the announced changes to working copies of the cached device lists and keeps a copy only
// if its hash equals the announced one. The lock is held from the lookup to the last write, so no
// other holder can change a list in between. A user without a cached list is left alone, since a
// single change does not tell the rest of the list; the mapping in "lid" is stored even then.
void Notifications::handleDeviceNotification(const Context& ctx, const NodePtr& node) {
  util::MutexLock lk(caches_->userDevicesCacheLock_);
  auto ag = node->AttrGetter();
  const types::JID from = ag.JID("from");
  const std::optional<types::JID> fromLID = ag.OptionalJID("lid");
  if (fromLID) core_.storeLIDPNMapping(ctx, *fromLID, from);
  auto it = caches_->userDevicesCache_.find(from);
  if (it == caches_->userDevicesCache_.end()) {
    core_.log()->Debugf("No device list cached for {}, ignoring device list notification", from.String());
    return;
  }
  // A copy, because the entry may be erased in the loop while later children still build on it.
  // With devices 0 and 3 cached, "update" erases the entry, and an "add" of 9 in the same
  // notification then gives 0, 3, 9, which is written back if the hash matches.
  AccountQueries::deviceCache cached = it->second;
  AccountQueries::deviceCache cachedLID;
  std::string oldLIDHash;
  if (fromLID) {
    if (auto l = caches_->userDevicesCache_.find(*fromLID); l != caches_->userDevicesCache_.end())
      cachedLID = l->second;
    oldLIDHash = participantListHashV2(cachedLID.devices);
  }
  const std::string oldHash = participantListHashV2(cached.devices);
  // Writes the working copy back when its hash is the announced one; otherwise the list is
  // dropped so that the next use queries it afresh.
  auto settle = [&](const types::JID& user, const AccountQueries::deviceCache& copy, const std::string& old,
                    const std::string& want, const std::string& tag) {
    caches_->userDevicesCacheLock_.assertHeld();  // called only under lk
    const std::string got = participantListHashV2(copy.devices);
    if (got == want) {
      core_.log()->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", user.String(), old,
                          want, tag);
      caches_->userDevicesCache_[user] = copy;
    } else {
      core_.log()->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", user.String(),
                         old, want, tag, got);
      caches_->userDevicesCache_.erase(user);
    }
  };
  for (const auto& child : node->GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string newHash = cag.OptionalString("device_hash");
    const std::string newLIDHash = cag.OptionalString("device_lid_hash");
    auto dev = child.GetOptionalChildByTag({"device"});
    // The device's attributes are read from a nested <device> or, without one, from the change
    // element itself.
    const binary::Node& device = dev.found ? dev.node : child;
    auto dag = device.AttrGetter();
    const types::JID deviceJID = dag.OptionalJIDOrEmpty("jid");
    const std::optional<types::JID> deviceLID = dag.OptionalJID("lid");
    if (child.Tag == "add") {
      cached.devices.push_back(deviceJID);
      if (deviceLID) cachedLID.devices.push_back(*deviceLID);
    } else if (child.Tag == "remove") {
      removeAll(cached.devices, deviceJID);
      if (deviceLID) removeAll(cachedLID.devices, *deviceLID);
    } else if (child.Tag == "update") {
      core_.log()->Debugf("{}'s device list updated, dropping cached devices", from.String());
      caches_->userDevicesCache_.erase(from);
      continue;
    } else {
      core_.log()->Debugf("Unknown device list change tag {}", child.Tag);
      continue;
    }
    settle(from, cached, oldHash, newHash, child.Tag);
    // The LID list is settled only when the user's LID, the device's LID and a hash were all sent.
    // An absent hash would otherwise count as a mismatch and drop the list.
    if (fromLID && deviceLID && !newLIDHash.empty()) settle(*fromLID, cachedLID, oldLIDHash, newLIDHash, child.Tag);
  }
}

// The notification brings the whole list, so it replaces the entry outright: no earlier entry is
// needed and no hash is compared.
void Notifications::handleFBDeviceNotification(const Context&, const NodePtr& node) {
  util::MutexLock lk(caches_->userDevicesCacheLock_);
  const types::JID from = node->AttrGetter().JID("from");
  auto devices = node->GetOptionalChildByTag({"devices"});
  caches_->userDevicesCache_[from] = parseFBDeviceList(from, devices.found ? devices.node : *node);
}

// The list arrives under one address form of the account, phone number or LID, and fills the cache
// for both. The other form gets the same device numbers: devices 0, 7 and 12 of the phone number
// also become devices 0, 7 and 12 of the LID. A sender that is neither form changes nothing.
void Notifications::handleOwnDevicesNotification(const Context&, const binary::Node& node, const types::JID& from) {
  util::MutexLock lk(caches_->userDevicesCacheLock_);
  const auto id = core_.store() ? core_.store()->ID() : std::nullopt;
  if (!id || id->IsEmpty()) {
    core_.log()->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  const types::JID ownID = id->ToNonAD();
  const types::JID ownLID = core_.store()->LID().ToNonAD();
  const types::JID sender = from.ToNonAD();
  types::JID alt;
  if (sender == ownID) {
    alt = ownLID;
  } else if (sender == ownLID) {
    alt = ownID;
  } else {
    core_.log()->Warnf("Unexpected own device notification sender {}", sender.String());
    return;
  }
  std::string oldHash;
  if (auto it = caches_->userDevicesCache_.find(sender); it != caches_->userDevicesCache_.end())
    oldHash = participantListHashV2(it->second.devices);
  const std::string expected = node.AttrGetter().String("dhash");
  std::vector<types::JID> devices, altDevices;
  for (const auto& child : node.GetChildren()) {
    const types::JID jid = child.AttrGetter().JID("jid");
    // Other children can carry a "jid" too; letting them in would add a device that is not one and
    // change the hash.
    if (child.Tag != "device" || jid.IsEmpty()) continue;
    devices.push_back(jid);
    types::JID other = alt;
    other.Device = jid.Device;
    altDevices.push_back(other);
  }
  const std::string newHash = participantListHashV2(devices);
  // A mismatch drops both forms, because both lists would have come from the same children.
  if (newHash != expected) {
    core_.log()->Debugf("Received own device list change notification {} -> {} from {}, but expected hash was {}",
                        oldHash, newHash, sender.String(), expected);
    caches_->userDevicesCache_.erase(ownID);
    caches_->userDevicesCache_.erase(ownLID);
    return;
  }
  core_.log()->Debugf("Received own device list change notification {} -> {} from {}", oldHash, newHash,
                      sender.String());
  // "dhash" covers only the sender's form, so the other list needs a hash of its own. It is
  // computed here because the list is moved away below.
  const std::string altHash = participantListHashV2(altDevices);
  caches_->userDevicesCache_[sender] = AccountQueries::deviceCache{std::move(devices), expected};
  caches_->userDevicesCache_[alt] = AccountQueries::deviceCache{std::move(altDevices), altHash};
}

}  // namespace parlo
