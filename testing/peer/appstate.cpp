/*
 * Keeps, for each account and collection name, the list of encoded patches written so far, and
 * serves it to devices as pages or as an encrypted snapshot. A collection's version is the length
 * of its list, so the patch at index v has version v + 1. Writes arrive from tests through
 * AddPatch or AppendPatch and from devices through OnNode, which accepts a patch only if it was
 * based on the current version. Accepted changes are announced to the account's sessions after mu_
 * is released, because announce locks it again. keyOf may run with mu_ held and then locks the
 * accounts' mutex, so that order must not be reversed.
 */
#include "testing/peer/appstate.h"

#include "parlo/media_types.h"
#include "parlo/util/bytes.h"
#include "parlo/util/random.h"
#include "testing/peer/service.h"
#include "waServerSync/WAServerSync.pb.h"

namespace meridian::testing::peer {

namespace util = parlo::util;

void AppStateCollections::SetPageSize(size_t n) {
  std::lock_guard lk(mu_);
  // Zero becomes one because a page of no patches would still be marked as having more, and a
  // client would never get further.
  pageSize_ = n == 0 ? 1 : n;
}

void AppStateCollections::SetNotify(bool on) {
  std::lock_guard lk(mu_);
  // While this is off, announcements are dropped and not queued; turning it on again does not
  // bring them back.
  notify_ = on;
}

size_t AppStateCollections::Conflicts() const {
  std::lock_guard lk(mu_);
  return conflicts_;
}

AppStateCollections::Kept AppStateCollections::Patches() const {
  std::lock_guard lk(mu_);
  return patches_;
}

void AppStateCollections::RestorePatches(const Kept& patches) {
  std::lock_guard lk(mu_);
  // Replaces the lists of the keys given and leaves other collections alone.
  for (const auto& [key, list] : patches) patches_[key] = list;
}

void AppStateCollections::ServeSnapshots(std::shared_ptr<MediaServer> media, bool tamper) {
  std::lock_guard lk(mu_);
  // A null media server turns snapshots off, and OnNode then answers with patches.
  snapshotMedia_ = std::move(media);
  tamperSnapshots_ = tamper;
}

// Called with mu_ held and snapshotMedia_ set. Gives nothing for an empty collection or when
// encryption fails, and the caller falls back to patches.
std::optional<Node> AppStateCollections::snapshotNode(const Key& key) const {
  auto it = patches_.find(key);
  if (it == patches_.end() || it->second.empty()) return std::nullopt;
  // The live records: the last SET of each index not removed after it, in first-set order.
  std::vector<std::string> order;
  std::map<std::string, WAServerSync::SyncdRecord> live;
  // Declared outside the loop because the newest patch, left in it at the end, supplies the
  // snapshot's MAC and key id.
  WAServerSync::SyncdPatch last;
  for (const auto& encoded : it->second) {
    last.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()));
    for (const auto& m : last.mutations()) {
      const std::string& index = m.record().index().blob();
      if (m.operation() == WAServerSync::SyncdMutation_SyncdOperation_REMOVE) {
        live.erase(index);
        continue;
      }
      if (!live.count(index)) order.push_back(index);
      live[index] = m.record();
    }
  }
  WAServerSync::SyncdSnapshot snap;
  snap.mutable_version()->set_version(it->second.size());
  for (const auto& index : order) {
    if (auto rec = live.find(index); rec != live.end()) *snap.add_records() = rec->second;
  }
  snap.set_mac(last.snapshotmac());
  *snap.mutable_keyid() = last.keyid();
  // Flips the lowest bit of the first value byte, so 0x41 becomes 0x40. This comes after the MAC
  // is copied and before encryption: the file hashes match the altered data, and only a check of
  // the content itself can notice.
  if (tamperSnapshots_ && snap.records_size() > 0) {
    std::string& blob = *snap.mutable_records(0)->mutable_value()->mutable_blob();
    if (!blob.empty()) blob[0] = static_cast<char>(blob[0] ^ 0x01);
  }
  std::string plain;
  snap.SerializeToString(&plain);
  auto sealed = parlo::encryptMedia(util::asBytes(plain), parlo::MediaTypeAppState);
  if (!sealed) return std::nullopt;
  WAServerSync::ExternalBlobReference ref;
  ref.set_mediakey(std::string(sealed->mediaKey.begin(), sealed->mediaKey.end()));
  ref.set_directpath(snapshotMedia_->Put(sealed->data));
  ref.set_filesha256(std::string(sealed->fileSHA256.begin(), sealed->fileSHA256.end()));
  ref.set_fileencsha256(std::string(sealed->fileEncSHA256.begin(), sealed->fileEncSHA256.end()));
  // This is the size before encryption, not that of the uploaded data.
  ref.set_filesizebytes(plain.size());
  std::string out;
  ref.SerializeToString(&out);
  return Node{"snapshot", {}, util::toBytes(out)};
}

// An account's phone number and LID lead to one key, its phone user, so devices logged in under
// either share their collections. An unknown user is keyed by the user part as given.
AppStateCollections::Key AppStateCollections::keyOf(const JID& user, const std::string& name) const {
  auto a = accounts_ ? accounts_->Find(user) : std::nullopt;
  return {a ? a->PN.User : user.User, name};
}

uint64_t AppStateCollections::Version(const JID& user, const std::string& name) const {
  const Key key = keyOf(user, name);
  std::lock_guard lk(mu_);
  auto it = patches_.find(key);
  return it == patches_.end() ? 0 : it->second.size();
}

// Called with mu_ held. The version is one more than the patches present, so with two stored the
// new one becomes 3, which is also the return value.
uint64_t AppStateCollections::appendLocked(const Key& key, const std::vector<uint8_t>& encodedPatch) {
  auto& list = patches_[key];
  // The service numbers the patch; everything else stays as its writer made it.
  WAServerSync::SyncdPatch patch;
  patch.ParseFromArray(encodedPatch.data(), static_cast<int>(encodedPatch.size()));
  patch.mutable_version()->set_version(list.size() + 1);
  std::string out;
  patch.SerializeToString(&out);
  list.push_back(util::toBytes(out));
  return list.size();
}

uint64_t AppStateCollections::AddPatch(const JID& user, const std::string& name,
                                       const std::vector<uint8_t>& encodedPatch) {
  uint64_t version = 0;
  {
    std::lock_guard lk(mu_);
    version = appendLocked(keyOf(user, name), encodedPatch);
  }
  // Outside the lock's block, since announce takes mu_ itself.
  announce(user, name, version);
  return version;
}

// Stores without announcing. Several calls followed by one Announce give a single notification
// with the newest version.
uint64_t AppStateCollections::AppendPatch(const JID& user, const std::string& name,
                                          const std::vector<uint8_t>& encodedPatch) {
  std::lock_guard lk(mu_);
  return appendLocked(keyOf(user, name), encodedPatch);
}

void AppStateCollections::Announce(const JID& user, const std::string& name) {
  announce(user, name, Version(user, name));
}

void AppStateCollections::HoldAnnouncements(bool hold) {
  std::map<Key, JID> waiting;
  {
    std::lock_guard lk(mu_);
    hold_ = hold;
    // Swapped out under the lock and announced after it, because Announce locks again. Each
    // collection waits at most once, and its version is read at release: three patches added
    // during a hold produce one notification carrying the last version.
    if (!hold) waiting.swap(held_);
  }
  for (const auto& [key, user] : waiting) Announce(user, key.second);
}

std::vector<std::vector<uint8_t>> AppStateCollections::Patches(const JID& user, const std::string& name) const {
  const Key key = keyOf(user, name);
  std::lock_guard lk(mu_);
  auto it = patches_.find(key);
  return it == patches_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

void AppStateCollections::announce(const JID& user, const std::string& name, uint64_t version) {
  {
    std::lock_guard lk(mu_);
    if (!notify_) return;
    if (hold_) {
      // Keeps the address and not the version, which would be out of date if more patches
      // followed.
      held_[keyOf(user, name)] = user;
      return;
    }
  }
  if (!accounts_) return;
  Node n{"notification",
         {{"from", parlo::types::ServerJID},
          {"type", std::string("server_sync")},
          {"id", util::hexEncode(util::randomBytes(8))}},
         std::vector<Node>{{"collection", {{"name", name}, {"version", std::to_string(version)}}, {}}}};
  accounts_->SendToAccount(user, n);
}

// Called with mu_ held. Returns the patches after fromVersion, up to one page, and the version
// they lead to. With 5 patches, fromVersion 1 and pages of 3, it sends versions 2 to 4, reports 4
// and sets has_more_patches; the next request from 4 gets the fifth.
Node AppStateCollections::collectionNode(const Key& key, uint64_t fromVersion) const {
  std::vector<Node> patches;
  bool more = false;
  if (auto it = patches_.find(key); it != patches_.end()) {
    for (uint64_t v = fromVersion; v < it->second.size(); ++v) {
      if (patches.size() == pageSize_) {
        more = true;
        break;
      }
      patches.push_back({"patch", {}, it->second[v]});
    }
  }
  const uint64_t last = fromVersion + patches.size();
  Node c{"collection", {{"name", key.second}, {"version", std::to_string(last)}}, {}};
  if (more) c.Attrs.Set("has_more_patches", std::string("true"));
  c.Content = std::vector<Node>{{"patches", {}, std::move(patches)}};
  return c;
}

std::optional<Node> AppStateCollections::OnNode(const Node& node, const JID& device) {
  auto ag = node.AttrGetter();
  if (node.Tag != "iq" || ag.OptionalString("xmlns") != "w:sync:app:state" || ag.OptionalString("type") != "set")
    return std::nullopt;
  std::vector<Node> answers;
  std::vector<std::pair<std::string, uint64_t>> accepted;
  for (const auto& req : node.GetChildByTag({"sync"}).GetChildrenByTag("collection")) {
    auto cg = req.AttrGetter();
    const std::string name = cg.OptionalString("name");
    const bool snapshot = cg.OptionalString("return_snapshot") == "true";
    // The leading "0" makes a missing version read as 0 instead of throwing, and "7" still reads
    // as 7. A snapshot request starts at 0, so it gets the patches from the beginning if no
    // snapshot can be made.
    const uint64_t from = snapshot ? 0 : std::stoull("0" + cg.OptionalString("version"));
    const Key key = keyOf(device, name);
    auto [patchNode, sending] = req.GetOptionalChildByTag({"patch"});
    const auto* bytes = sending ? std::get_if<std::vector<uint8_t>>(&patchNode.Content) : nullptr;
    // Held from reading the current version to appending, so two devices writing on the same
    // version cannot both be accepted. It is released at the end of each collection.
    std::lock_guard lk(mu_);
    const uint64_t current = patches_.count(key) ? patches_[key].size() : 0;
    std::optional<Node> snap = bytes == nullptr && snapshot && snapshotMedia_ ? snapshotNode(key) : std::nullopt;
    if (snap) {
      // The snapshot holds everything up to now; no patches follow it.
      Node c = collectionNode(key, patches_[key].size());
      std::get<std::vector<Node>>(c.Content).insert(std::get<std::vector<Node>>(c.Content).begin(), std::move(*snap));
      answers.push_back(std::move(c));
    } else if (bytes == nullptr) {
      answers.push_back(collectionNode(key, from));
    } else if (from != current) {
      // The refusal also carries the patches the writer lacks: one based on version 3 when 5 is
      // current gets 4 and 5, page size permitting, and can merge and try again. Only this
      // collection is refused; others in the request are still handled.
      ++conflicts_;
      Node refusal = collectionNode(key, from);
      refusal.Attrs.Set("type", std::string("error"));
      auto children = std::get<std::vector<Node>>(refusal.Content);
      children.insert(children.begin(),
                      Node{"error", {{"code", std::string("409")}, {"text", std::string("conflict")}}, {}});
      refusal.Content = std::move(children);
      answers.push_back(std::move(refusal));
    } else {
      const uint64_t v = appendLocked(key, *bytes);
      answers.push_back({"collection", {{"name", name}, {"version", std::to_string(v)}}, {}});
      accepted.emplace_back(name, v);
    }
  }
  // Sent once no lock is held. The notification goes to all of the account's live sessions,
  // including that of the device that wrote the patch.
  for (const auto& [name, v] : accepted) announce(device, name, v);
  return ServiceSession::Result(node, {Node{"sync", {}, std::move(answers)}});
}

}  // namespace meridian::testing::peer
