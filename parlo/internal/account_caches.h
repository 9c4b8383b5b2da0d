#pragma once

// What the client keeps of the account's queries between them: the group entries sends read,
// the users' device lists, the last privacy settings and the privacy-token bookkeeping, each
// with the lock that guards it.
#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/client_core.h"
#include "parlo/util/mutex.h"

namespace parlo {

class AccountCaches {
 public:
  explicit AccountCaches(ClientCore& core) : core_(core) {}
  AccountCaches(const AccountCaches&) = delete;
  AccountCaches& operator=(const AccountCaches&) = delete;
  // AccountQueries is built after this part and uses it too: the client sets it once, before any task runs.
  void setAccountQueries(AccountQueries& queries) { queries_ = &queries; }

  // Stores the group's entry; the addresses its members revealed are for the caller to store.
  // lockParticipantCache is false only for a caller that holds groupCacheLock_.
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> cacheGroupInfo(
      const types::GroupInfo& info, bool lockParticipantCache)
      NO_THREAD_SAFETY_ANALYSIS;  // whether it takes groupCacheLock_ depends on lockParticipantCache
  // A copy of the group's entry, fetched on a miss; concurrent misses share one query. Fails
  // when the fetch stored nothing under exactly this address.
  Result<AccountQueries::groupMetaCache> getCachedGroupData(const Context& ctx, const types::JID& jid);
  // The joins and leaves of a group change, applied to a cached entry.
  void updateGroupParticipantCache(const types::events::GroupInfo& evt);
  // Drops what a send found stale, so that the next send queries it afresh.
  void forgetGroup(const types::JID& jid);
  void forgetDevices(const types::JID& user);

  std::shared_ptr<const types::PrivacySettings> privacySettings() const { return privacySettingsCache_.load(); }
  void setPrivacySettings(std::shared_ptr<const types::PrivacySettings> settings) {
    privacySettingsCache_.store(std::move(settings));
  }

  // The sender timestamps of the privacy tokens issued to contacts, by contact.
  bool validateAndSetTCTokenSenderTS(const types::JID& jid, types::Time senderTS);
  types::Time getTCTokenSenderTS(const types::JID& jid);
  void setTCTokenSenderTS(const types::JID& jid, types::Time ts);
  // Removes the expired tokens from the store in the background, at most once a day.
  void deleteExpiredPrivacyTokens();

 private:
  friend class DangerousInternalClient;
  // Drops the timestamps past the bucket's age, at most once a bucket.
  void cleanupTCTokenSenderTSMap() EXCLUDES(tcTokenSenderTSLock_);
  void unlockedCleanupTCTokenSenderTSMap() REQUIRES(tcTokenSenderTSLock_);
  // The device-list lookups and notifications hold userDevicesCacheLock_ across their work.
  friend class Client;
  friend class AccountQueries;
  friend class Notifications;
  ClientCore& core_;
  AccountQueries* queries_ = nullptr;

  // groupCacheLock_ guards groupCache_ and every entry's Members; held briefly, or across the
  // info query of a cache miss (never across store writes). Never held together with
  // userDevicesCacheLock_.
  util::Mutex groupCacheLock_;
  std::map<types::JID, AccountQueries::groupMetaCache> groupCache_ GUARDED_BY(groupCacheLock_);
  // userDevicesCacheLock_ guards userDevicesCache_; held for a whole device-list lookup.
  util::Mutex userDevicesCacheLock_;
  std::unordered_map<types::JID, AccountQueries::deviceCache> userDevicesCache_ GUARDED_BY(userDevicesCacheLock_);
  // The last privacy settings read or set; replaced whole, never changed in place, no lock.
  std::atomic<std::shared_ptr<const types::PrivacySettings>> privacySettingsCache_;
  // Privacy-token bookkeeping: sender timestamps by contact (under tcTokenSenderTSLock_) and
  // the last store prune (a prune runs while tcTokenDBPruning_ is set).
  util::Mutex tcTokenSenderTSLock_;
  std::map<types::JID, types::Time> tcTokenSenderTS_ GUARDED_BY(tcTokenSenderTSLock_);
  types::Time lastTCTokenSenderTSCleanup_ GUARDED_BY(tcTokenSenderTSLock_);
  std::atomic<bool> tcTokenDBPruning_{false};
  types::Time lastTCTokenDBPrune_;  // written only while tcTokenDBPruning_ is held
};

}  // namespace parlo
