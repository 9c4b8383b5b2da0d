/*
 * Declares the storage of one device as a single object that implements the whole set of
 * session-specific store interfaces over a shared database. Callers pass a Context with nearly
 * each call, and that context decides whether a statement joins an open transaction. Outcomes come
 * back as Result values, so a failed query is reported to the caller apart from the data. Beside
 * the database the object keeps state in memory: cached contacts and a set of migrated sessions,
 * each behind its own mutex, while a third mutex orders the making of pre-keys. The private
 * helpers marked REQUIRES take no lock themselves and count on the calling method to hold it.
 */
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "parlo/store/sqlstore/db.h"
#include "parlo/store/store.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::store::sqlstore {

// Declared inline so that the sources including this header share one object; a plain
// namespace-scope const would give each its own copy.
inline const util::ErrorCode ErrInvalidLength{"database returned byte array with illegal length"};

// The SQL stores of one device. Every statement names the device by its address text as
// "$1"; the context's open transaction of the same database is joined.
class SQLStore final : public AllSessionSpecificStores {
 public:
  // The database is held by shared ownership, so it stays alive at least as long as this store and
  // can serve the stores of other devices too.
  SQLStore(std::shared_ptr<Database> db, util::log::LoggerPtr log, const JID& jid);

  // IdentityStore
  Result<void> DeleteAllIdentities(const Context& ctx, std::string_view phone) override;
  Result<void> DeleteIdentity(const Context& ctx, std::string_view address) override;
  // Two answers are nested here: testing the Result only says whether the lookup worked, and the
  // verdict is the bool inside it. A bare `if (result)` would take a successful "false" for a yes.
  Result<bool> IsTrustedIdentity(const Context& ctx, std::string_view address, const Bytes& key) override;
  Result<void> PutIdentity(const Context& ctx, std::string_view address, const Bytes& key) override;

  // SessionStore
  Result<void> DeleteAllSessions(const Context& ctx, std::string_view phone) override;
  Result<void> DeleteSession(const Context& ctx, std::string_view address) override;
  Result<std::unordered_map<std::string, Bytes>> GetManySessions(const Context& ctx,
                                                                 const std::vector<std::string>& addresses) override;
  // An error and an absent session are different outcomes: the first is a failed Result, the
  // second a good Result holding an empty optional. Check both before using the bytes.
  Result<std::optional<Bytes>> GetSession(const Context& ctx, std::string_view address) override;
  Result<bool> HasSession(const Context& ctx, std::string_view address) override;
  Result<void> MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) override;
  // Keyed by address, so one call can't carry two sessions for the same address.
  Result<void> PutManySessions(const Context& ctx, const std::unordered_map<std::string, Bytes>& sessions) override;
  Result<void> PutSession(const Context& ctx, std::string_view address, const Bytes& session) override;

  // PreKeyStore
  Result<util::keys::PreKey> GenOnePreKey(const Context& ctx) override;
  Result<std::vector<util::keys::PreKey>> GetOrGenPreKeys(const Context& ctx, std::uint32_t count) override;
  Result<std::optional<util::keys::PreKey>> GetPreKey(const Context& ctx, std::uint32_t id) override;
  Result<void> MarkPreKeysAsUploaded(const Context& ctx, std::uint32_t upToID) override;
  Result<void> RemovePreKey(const Context& ctx, std::uint32_t id) override;
  Result<int> UploadedPreKeyCount(const Context& ctx) override;

  // SenderKeyStore
  Result<std::optional<Bytes>> GetSenderKey(const Context& ctx, std::string_view group, std::string_view user) override;
  Result<void> PutSenderKey(const Context& ctx, std::string_view group, std::string_view user,
                            const Bytes& session) override;

  // AppStateSyncKeyStore
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& ctx) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, const Bytes& id) override;
  Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID(const Context& ctx) override;
  Result<void> PutAppStateSyncKey(const Context& ctx, const Bytes& id, const AppStateSyncKey& key) override;

  // AppStateStore
  Result<void> DeleteAppStateMutationMACs(const Context& ctx, std::string_view name,
                                          const std::vector<Bytes>& indexMACs) override;
  Result<void> DeleteAppStateVersion(const Context& ctx, std::string_view name) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(const Context& ctx, std::string_view name,
                                                      const Bytes& indexMAC) override;
  Result<AppStateVersion> GetAppStateVersion(const Context& ctx, std::string_view name) override;
  // The one version given applies to the whole batch of mutations.
  Result<void> PutAppStateMutationMACs(const Context& ctx, std::string_view name, std::uint64_t version,
                                       const std::vector<AppStateMutationMAC>& mutations) override;
  // The array type fixes the hash at 128 bytes at compile time. A blob column gives no such
  // promise, so its length has to be checked before it is copied back into an array.
  Result<void> PutAppStateVersion(const Context& ctx, std::string_view name, std::uint64_t version,
                                  const std::array<std::uint8_t, 128>& hash) override;

  // ContactStore
  Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(const Context& ctx) override;
  Result<ContactInfo> GetContact(const Context& ctx, const JID& user) override;
  // Taken by value, so the list can be reordered or trimmed without touching the caller's; a
  // caller done with it can move it in and save the copy.
  Result<void> PutAllContactNames(const Context& ctx, std::vector<ContactEntry> contacts) override;
  Result<ChangedName> PutBusinessName(const Context& ctx, const JID& user, const std::string& businessName) override;
  Result<void> PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                              const std::string& fullName) override;
  Result<void> PutManyRedactedPhones(const Context& ctx, std::vector<RedactedPhoneEntry> entries) override;
  Result<ChangedName> PutPushName(const Context& ctx, const JID& user, const std::string& pushName) override;
  // Takes no Context and returns a plain bool, so it has no caller's transaction to join and no
  // way to report an error.
  bool HoldsPushName(const JID& user, const std::string& pushName) override;

  // ChatSettingsStore
  Result<LocalChatSettings> GetChatSettings(const Context& ctx, const JID& chat) override;
  Result<void> PutArchived(const Context& ctx, const JID& chat, bool archived) override;
  Result<void> PutMutedUntil(const Context& ctx, const JID& chat, types::Time mutedUntil) override;
  Result<void> PutPinned(const Context& ctx, const JID& chat, bool pinned) override;

  // MsgSecretStore
  Result<MessageSecret> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                         std::string_view id) override;
  Result<void> PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, std::string_view id,
                                const Bytes& secret) override;
  Result<void> PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) override;

  // PrivacyTokenStore
  Result<std::int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, types::Time cutoff) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const JID& user) override;
  Result<void> PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) override;

  // NCTSaltStore
  Result<void> DeleteNCTSalt(const Context& ctx) override;
  Result<std::optional<Bytes>> GetNCTSalt(const Context& ctx) override;
  Result<void> PutNCTSalt(const Context& ctx, const Bytes& salt) override;

  // EventBuffer
  Result<void> AddOutgoingEvent(const Context& ctx, const JID& chat, std::string_view id, std::string_view format,
                                const Bytes& plaintext) override;
  Result<void> ClearBufferedEventPlaintext(const Context& ctx, const Bytes& ciphertextHash) override;
  Result<void> DeleteOldBufferedHashes(const Context& ctx) override;
  Result<void> DeleteOldOutgoingEvents(const Context& ctx) override;
  // The callback must pass on the Context it is given, not the outer one: the open transaction is
  // found through the context, so statements run with another would not be part of it.
  Result<void> DoDecryptionTxn(const Context& ctx, const std::function<Result<void>(const Context&)>& fn) override;
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, const Bytes& ciphertextHash) override;
  Result<OutgoingEvent> GetOutgoingEvent(const Context& ctx, const JID& chat, const JID& altChat,
                                         std::string_view id) override;
  Result<void> PutBufferedEvent(const Context& ctx, const Bytes& ciphertextHash, const Bytes& plaintext,
                                types::Time serverTime) override;

 private:
  // The lock annotation covers the map, not the ContactInfo behind the pointer, which may be
  // shared with the cache. Keep the lock while reading or changing it, as the compiler's thread
  // analysis won't notice a late access.
  Result<std::shared_ptr<ContactInfo>> getContactLocked(const Context& ctx, const JID& user)
      REQUIRES(contactCacheLock_);
  // Hold the lock from this call until the key is inserted. If two callers both read 31 as the
  // next ID before either wrote it, both would try to store key 31.
  Result<std::uint32_t> nextPreKeyID(const Context& ctx) REQUIRES(preKeyLock_);
  Result<void> insertPreKey(const Context& ctx, const util::keys::PreKey& key, bool markUploaded) REQUIRES(preKeyLock_);
  // SQL can't bind a column name as a parameter, so the name has to become part of the statement
  // text: pass only fixed names from the code, never outside input. The value can be bound; SQLite
  // gets a bool true as 1.
  Result<void> putChatSetting(const Context& ctx, const JID& chat, std::string_view column, Value value);

  std::shared_ptr<Database> db_;
  util::log::LoggerPtr log_;
  std::string jid_;
  util::Mutex preKeyLock_;  // one pre-key write at a time (the next ID is read, then used)
  util::Mutex contactCacheLock_;
  // The pointers are shared, so an entry handed out stays valid even after it is dropped from the
  // map.
  std::unordered_map<JID, std::shared_ptr<ContactInfo>> contactCache_ GUARDED_BY(contactCacheLock_);
  util::Mutex migratedMu_;
  // Lives in memory only and starts empty with each new store, so a missing entry doesn't prove
  // that the database still needs migrating. Inserting an entry twice changes nothing.
  std::unordered_set<std::string> migratedPNSessions_ GUARDED_BY(migratedMu_);
};

// "LIKE" pattern text matching `prefix` literally (with "\" as the escape character).
std::string likePrefix(std::string_view prefix);
// An address as its SQL value: NULL for the empty address, else its text form.
Value jidValue(const JID& jid);

}  // namespace parlo::store::sqlstore
