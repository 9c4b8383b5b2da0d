#pragma once

// The pre-key supply of one client: the count the server holds, the uploads that keep it
// stocked, the fetch of other devices' bundles for new sessions, and the node codecs.
#include <map>
#include <optional>
#include <vector>

#include "parlo/client.h"
#include "parlo/internal/client_core.h"
#include "parlo/util/mutex.h"

namespace parlo {

// Pre-key supply: the count below which the server is stocked up again, the count an upload
// brings, the first upload after linking, and how soon after an upload another one first asks
// the server's count.
inline constexpr int MinPreKeyCount = 5;
inline constexpr int WantedPreKeyCount = 50;
inline constexpr int FirstUploadPreKeyCount = 812;
inline constexpr util::Duration MinPreKeyUploadInterval = std::chrono::minutes(10);

class PreKeys {
 public:
  explicit PreKeys(ClientCore& core) : core_(core) {}
  PreKeys(const PreKeys&) = delete;
  PreKeys& operator=(const PreKeys&) = delete;

  Result<int> getServerPreKeyCount(const Context& ctx);
  void uploadPreKeys(const Context& ctx, bool initialUpload);
  Result<std::map<types::JID, PreKeyResp>> fetchPreKeys(const Context& ctx, const std::vector<types::JID>& users);
  // The bundles of the devices: none for a device the answer left out; a device whose fetch
  // failed (all of them when the request failed) is left out and logged.
  std::map<types::JID, std::optional<PreKeyBundle>> fetchPreKeysNoError(const Context& ctx,
                                                                        const std::vector<types::JID>& users);

 private:
  friend class DangerousInternalClient;
  ClientCore& core_;
  // One upload at a time; guards the time of the last one.
  util::Mutex uploadPreKeysLock_;
  std::optional<util::TimePoint> lastPreKeyUpload_ GUARDED_BY(uploadPreKeysLock_);
};

// Pre-key node codecs.
binary::Node preKeyToNode(const util::keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<util::keys::PreKey>& keys);
Result<PreKeyBundle> nodeToPreKeyBundle(std::uint32_t deviceID, const binary::Node& node);
Result<util::keys::PreKey> nodeToPreKey(const binary::Node& node);

}  // namespace parlo
