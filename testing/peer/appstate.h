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
  uint64_t Version(const JID& user, const std::string& name) const;
  // Sent patches refused as stale.
  size_t Conflicts() const;

  // Hooked into ServiceSession: the answer to an app-state request of the device.
  std::optional<Node> OnNode(const Node& node, const JID& device);

 private:
  using Key = std::pair<std::string, std::string>;  // account phone user, collection name
  Key keyOf(const JID& user, const std::string& name) const;
  uint64_t appendLocked(const Key& key, const std::vector<uint8_t>& encodedPatch);
  Node collectionNode(const Key& key, uint64_t fromVersion) const;
  void announce(const JID& user, const std::string& name, uint64_t version);

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::map<Key, std::vector<std::vector<uint8_t>>> patches_;
  size_t pageSize_ = 50;
  bool notify_ = true;
  size_t conflicts_ = 0;
};

}  // namespace meridian::testing::peer
