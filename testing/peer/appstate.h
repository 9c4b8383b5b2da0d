#pragma once

// The app-state collections of the test service: per account and collection name, the
// patches in the order the service accepted them (patch i holds version i + 1). Answers the
// client's sync requests ("w:sync:app:state") with the patches after the asked version, a
// page at a time; accepts a sent patch that names the current version, refuses a stale one
// with a conflict that carries the newer patches, and tells the account's sessions of every
// accepted patch with a "server_sync" notification. The service never reads the patches: it
// keeps them as their writers encoded them. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"
#include "testing/peer/accounts.h"
#include "testing/peer/media_server.h"

namespace meridian::testing::peer {

class AppStateCollections {
 public:
  explicit AppStateCollections(std::shared_ptr<Accounts> accounts) : accounts_(std::move(accounts)) {}

  // Patches in one answer; more are announced with "has_more_patches".
  void SetPageSize(size_t n);
  // Whether an accepted patch is announced to the account's sessions (on by default).
  void SetNotify(bool on);
  // Takes an encoded patch as the next version of the collection, as if a device of the
  // account had sent it, and announces it; the new version.
  uint64_t AddPatch(const JID& user, const std::string& name, const std::vector<uint8_t>& encodedPatch);
  // Takes the patch as AddPatch does, without announcing it; the new version.
  uint64_t AppendPatch(const JID& user, const std::string& name, const std::vector<uint8_t>& encodedPatch);
  // Announces the collection's current version to the account's sessions.
  void Announce(const JID& user, const std::string& name);
  // While held, announcements wait; releasing sends one for each collection that changed.
  void HoldAnnouncements(bool hold);
  // The collection's patches in version order, as the service keeps them.
  std::vector<std::vector<uint8_t>> Patches(const JID& user, const std::string& name) const;
  uint64_t Version(const JID& user, const std::string& name) const;
  // Sent patches refused as stale.
  size_t Conflicts() const;
  // Answers requests for a snapshot with the collection's live records at its current
  // version, sealed as app-state media on these hosts (nullptr: patches from the start, as
  // before). The snapshot carries the MAC and key its last patch named, so the service need
  // not know the keys. With tamper set, a record of each snapshot is changed after that.
  void ServeSnapshots(std::shared_ptr<MediaServer> media, bool tamper = false);

  // Every collection's patches by account phone user and collection name, to keep over a
  // restart; RestorePatches takes them back (replacing those of the same collections).
  using Kept = std::map<std::pair<std::string, std::string>, std::vector<std::vector<uint8_t>>>;
  Kept Patches() const;
  void RestorePatches(const Kept& patches);

  // Hooked into ServiceSession: the answer to an app-state request of the device.
  std::optional<Node> OnNode(const Node& node, const JID& device);

 private:
  using Key = std::pair<std::string, std::string>;  // account phone user, collection name
  Key keyOf(const JID& user, const std::string& name) const;
  uint64_t appendLocked(const Key& key, const std::vector<uint8_t>& encodedPatch);
  Node collectionNode(const Key& key, uint64_t fromVersion) const;
  // The collection's state as one snapshot on the media hosts; nothing when it is empty.
  std::optional<Node> snapshotNode(const Key& key) const;
  void announce(const JID& user, const std::string& name, uint64_t version);

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::map<Key, std::vector<std::vector<uint8_t>>> patches_;
  size_t pageSize_ = 50;
  bool notify_ = true;
  size_t conflicts_ = 0;
  std::shared_ptr<MediaServer> snapshotMedia_;
  bool tamperSnapshots_ = false;
  bool hold_ = false;
  std::map<Key, JID> held_;  // collections with an announcement waiting, and their user
};

}  // namespace meridian::testing::peer
