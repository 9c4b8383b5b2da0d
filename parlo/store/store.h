/*
 * Sets out the contracts between the client and whatever keeps its state: plain value types, and
 * abstract interfaces that take and return them. Apart from HoldsPushName, the operations take a
 * Context and return a Result, so a storage failure stays distinct from an answer such as "no" or
 * "nothing stored". Twelve of the interfaces are joined by AllSessionSpecificStores, which lets
 * one object serve a device. LIDStore and DeviceContainer stay outside that union and have to be
 * supplied separately. The header holds no storage logic and no shared state; locking and
 * persistence belong to the implementations.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/types/time.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "parlo/util/keys.h"

namespace parlo::store {

using Bytes = std::vector<std::uint8_t>;
using types::JID;
using util::Context;
using util::Result;

inline const util::ErrorCode ErrDeviceDeleted{"invalid use of deleted device"};
// The device store's engine could not take a statement for now: the server cannot be reached
// or ended the connection, or the database is locked, read-only or out of room. The same
// statement may pass later. The text is the engine's, for the log only.
inline const util::ErrorCode ErrStoreUnavailable{"device store unavailable"};
// The engine refused a statement for what it holds (a constraint, a value of the wrong kind)
// or for a fault of the statement: the same statement fails again. The text is the engine's,
// for the log only.
inline const util::ErrorCode ErrStoreRefused{"device store refused a statement"};

// A chat muted with no end: 9999-12-31 23:59:59.999999999 UTC.
inline const types::Time MutedForever = types::Time::Unix(253402300799, 999999999);

using types::ContactInfo;
using types::LocalChatSettings;

// The key's id is not a field: PutAppStateSyncKey and GetAppStateSyncKey take it as a separate
// argument. A list from GetAllAppStateSyncKeys therefore does not tell which id belongs to which
// key.
struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;
  std::int64_t Timestamp = 0;
  // Compares all three fields, byte vectors by content, so equal key data with another timestamp
  // counts as different. A field added later joins the comparison by itself.
  bool operator==(const AppStateSyncKey&) const = default;
};

struct AppStateMutationMAC {
  Bytes IndexMAC;
  Bytes ValueMAC;
};

struct ContactEntry {
  JID jid;
  std::string FirstName;
  std::string FullName;
  // The order is a contract with the statement that receives the values: jid, first name, full
  // name. Each entry yields three strings, so two contacts fill six placeholders; adding or moving
  // a value here means changing the column list with it.
  std::vector<std::string> GetMassInsertValues() const { return {jid.String(), FirstName, FullName}; }
};

struct RedactedPhoneEntry {
  JID jid;
  std::string RedactedPhone;
  std::vector<std::string> GetMassInsertValues() const { return {jid.String(), RedactedPhone}; }
};

struct LIDMapping {
  JID LID;
  JID PN;
  // Only the user parts are passed on; the rest of each JID is dropped. Two mappings can thus be
  // unequal under operator== and still produce the same pair of values, so removing duplicates by
  // operator== does not guarantee distinct rows.
  std::vector<std::string> GetMassInsertValues() const { return {LID.User, PN.User}; }
  bool operator==(const LIDMapping&) const = default;
};

struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  Bytes Secret;
};

struct PrivacyToken {
  JID User;
  Bytes Token;
  types::Time Timestamp;
  types::Time SenderTimestamp;
  bool operator==(const PrivacyToken&) const = default;
};

// InsertTime has no counterpart among the arguments of PutBufferedEvent, so the store has to
// supply it; ServerTime is handed in by the caller.
struct BufferedEvent {
  Bytes Plaintext;
  types::Time InsertTime;
  types::Time ServerTime;
};

struct AppStateVersion {
  std::uint64_t Version = 0;
  // The braces zero the array. Without them a default-constructed AppStateVersion would have
  // Version 0 next to indeterminate hash bytes.
  std::array<std::uint8_t, 128> Hash{};
};

// Test Changed before reading Previous: an empty Previous is the default and could equally be a
// real former value, so it cannot show by itself whether anything changed.
struct ChangedName {
  bool Changed = false;
  std::string Previous;
};

// Secret keeps "none" apart from "present but empty". RealSender travels with it because the
// sender found may differ from the one asked for.
struct MessageSecret {
  std::optional<Bytes> Secret;
  JID RealSender;
};

struct OutgoingEvent {
  std::string Format;
  Bytes Plaintext;
};

// Every store is called from many tasks at once and is safe for concurrent use. Address
// texts are Signal address texts ("user[_agent]:device"); a "phone" is the user part alone.

class IdentityStore {
 public:
  // Virtual so that deleting an implementation through a pointer to this interface runs the
  // derived destructor; the other interfaces need theirs for the same reason.
  virtual ~IdentityStore() = default;
  // Covers the user's devices rather than one address: "12" stands for "12:0" and "12:3" but not
  // for "123:0", so a match on the bare prefix would delete too much.
  virtual Result<void> DeleteAllIdentities(const Context& ctx, std::string_view phone) = 0;
  virtual Result<void> DeleteIdentity(const Context& ctx, std::string_view address) = 0;
  // There are three outcomes: true, false and an error. An error means the question went
  // unanswered and must not be read as either answer.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, std::string_view address, const Bytes& key) = 0;
  virtual Result<void> PutIdentity(const Context& ctx, std::string_view address, const Bytes& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Result<void> DeleteAllSessions(const Context& ctx, std::string_view phone) = 0;
  virtual Result<void> DeleteSession(const Context& ctx, std::string_view address) = 0;
  // Every asked address has an entry; those without a session map to empty bytes.
  virtual Result<std::unordered_map<std::string, Bytes>> GetManySessions(const Context& ctx,
                                                                         const std::vector<std::string>& addresses) = 0;
  // Absence is an empty optional here but empty bytes in GetManySessions. Code moved from one call
  // to the other has to change its test from has_value() to empty().
  virtual Result<std::optional<Bytes>> GetSession(const Context& ctx, std::string_view address) = 0;
  virtual Result<bool> HasSession(const Context& ctx, std::string_view address) = 0;
  // The phone JID comes first here, while PutLIDMapping takes the LID first. Both are plain JIDs,
  // so the compiler does not catch a swap.
  virtual Result<void> MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) = 0;
  // Has the same map type that GetManySessions returns, so a fetched batch can be updated and
  // handed back. Entries that are still empty go along unless the caller removes them.
  virtual Result<void> PutManySessions(const Context& ctx, const std::unordered_map<std::string, Bytes>& sessions) = 0;
  virtual Result<void> PutSession(const Context& ctx, std::string_view address, const Bytes& session) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual Result<util::keys::PreKey> GenOnePreKey(const Context& ctx) = 0;
  virtual Result<std::vector<util::keys::PreKey>> GetOrGenPreKeys(const Context& ctx, std::uint32_t count) = 0;
  virtual Result<std::optional<util::keys::PreKey>> GetPreKey(const Context& ctx, std::uint32_t id) = 0;
  // One bound stands for a whole batch, which relies on ids rising in the order the keys are made.
  virtual Result<void> MarkPreKeysAsUploaded(const Context& ctx, std::uint32_t upToID) = 0;
  virtual Result<void> RemovePreKey(const Context& ctx, std::uint32_t id) = 0;
  // The count is signed, whereas GetOrGenPreKeys takes an unsigned one. Compare before
  // subtracting: 30 wanted as uint32 minus 50 uploaded wraps to 4294967276 instead of -20.
  virtual Result<int> UploadedPreKeyCount(const Context& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  // A sender key is found by group and user together. Both are string views, so swapped arguments
  // compile and simply address another entry.
  virtual Result<std::optional<Bytes>> GetSenderKey(const Context& ctx, std::string_view group,
                                                    std::string_view user) = 0;
  virtual Result<void> PutSenderKey(const Context& ctx, std::string_view group, std::string_view user,
                                    const Bytes& session) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& ctx) = 0;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, const Bytes& id) = 0;
  // Yields only the id; the key itself takes a second call to GetAppStateSyncKey, which can still
  // come back empty.
  virtual Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID(const Context& ctx) = 0;
  virtual Result<void> PutAppStateSyncKey(const Context& ctx, const Bytes& id, const AppStateSyncKey& key) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Result<void> DeleteAppStateMutationMACs(const Context& ctx, std::string_view name,
                                                  const std::vector<Bytes>& indexMACs) = 0;
  virtual Result<void> DeleteAppStateVersion(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::optional<Bytes>> GetAppStateMutationMAC(const Context& ctx, std::string_view name,
                                                              const Bytes& indexMAC) = 0;
  virtual Result<AppStateVersion> GetAppStateVersion(const Context& ctx, std::string_view name) = 0;
  // The version applies to the whole batch. The version record with its hash is written by a
  // separate call, PutAppStateVersion, so a caller has to handle one succeeding and the other
  // failing.
  virtual Result<void> PutAppStateMutationMACs(const Context& ctx, std::string_view name, std::uint64_t version,
                                               const std::vector<AppStateMutationMAC>& mutations) = 0;
  virtual Result<void> PutAppStateVersion(const Context& ctx, std::string_view name, std::uint64_t version,
                                          const std::array<std::uint8_t, 128>& hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(const Context& ctx) = 0;
  virtual Result<ContactInfo> GetContact(const Context& ctx, const JID& user) = 0;
  // Taken by value so that an implementation can reorder or trim its own list without touching the
  // caller's; a caller done with the list can move it in.
  virtual Result<void> PutAllContactNames(const Context& ctx, std::vector<ContactEntry> contacts) = 0;
  virtual Result<ChangedName> PutBusinessName(const Context& ctx, const JID& user, const std::string& businessName) = 0;
  virtual Result<void> PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                                      const std::string& fullName) = 0;
  virtual Result<void> PutManyRedactedPhones(const Context& ctx, std::vector<RedactedPhoneEntry> entries) = 0;
  virtual Result<ChangedName> PutPushName(const Context& ctx, const JID& user, const std::string& pushName) = 0;
  // Whether the store already knows `pushName` as the user's push name from memory, so that
  // PutPushName would change nothing. Never reads storage and never waits for a lock: false
  // whenever it cannot tell at once. Any thread.
  virtual bool HoldsPushName(const JID& /*user*/, const std::string& /*pushName*/) { return false; }
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual Result<LocalChatSettings> GetChatSettings(const Context& ctx, const JID& chat) = 0;
  virtual Result<void> PutArchived(const Context& ctx, const JID& chat, bool archived) = 0;
  // For a mute with no end, pass MutedForever.
  virtual Result<void> PutMutedUntil(const Context& ctx, const JID& chat, types::Time mutedUntil) = 0;
  virtual Result<void> PutPinned(const Context& ctx, const JID& chat, bool pinned) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual Result<MessageSecret> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                 std::string_view id) = 0;
  virtual Result<void> PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, std::string_view id,
                                        const Bytes& secret) = 0;
  virtual Result<void> PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  // The caller chooses the cutoff, unlike DeleteOldBufferedHashes and DeleteOldOutgoingEvents,
  // where the age limit is left to the implementation.
  virtual Result<std::int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, types::Time cutoff) = 0;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const JID& user) = 0;
  virtual Result<void> PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual Result<void> DeleteNCTSalt(const Context& ctx) = 0;
  virtual Result<std::optional<Bytes>> GetNCTSalt(const Context& ctx) = 0;
  virtual Result<void> PutNCTSalt(const Context& ctx, const Bytes& salt) = 0;
};

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual Result<void> AddOutgoingEvent(const Context& ctx, const JID& chat, std::string_view id,
                                        std::string_view format, const Bytes& plaintext) = 0;
  virtual Result<void> ClearBufferedEventPlaintext(const Context& ctx, const Bytes& ciphertextHash) = 0;
  virtual Result<void> DeleteOldBufferedHashes(const Context& ctx) = 0;
  virtual Result<void> DeleteOldOutgoingEvents(const Context& ctx) = 0;
  // Store calls made inside fn should use the Context passed to fn, not the outer one, since that
  // argument is how an implementation can tie them to the transaction. std::function needs a
  // copyable callable, so a lambda that captures a move-only object does not fit.
  virtual Result<void> DoDecryptionTxn(const Context& ctx, const std::function<Result<void>(const Context&)>& fn) = 0;
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, const Bytes& ciphertextHash) = 0;
  // AddOutgoingEvent files an event under one chat, while this lookup accepts two, so an event can
  // be found when the chat is now known by another JID.
  virtual Result<OutgoingEvent> GetOutgoingEvent(const Context& ctx, const JID& chat, const JID& altChat,
                                                 std::string_view id) = 0;
  virtual Result<void> PutBufferedEvent(const Context& ctx, const Bytes& ciphertextHash, const Bytes& plaintext,
                                        types::Time serverTime) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  // A plain JID comes back, not an optional, so a caller must check the JID as well as the error
  // before using it.
  virtual Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) = 0;
  virtual Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns) = 0;
  virtual Result<JID> GetPNForLID(const Context& ctx, const JID& lid) = 0;
  virtual Result<void> PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) = 0;
  virtual Result<void> PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) = 0;
};

// A forward declaration is enough because DeviceContainer only takes references; code that reads a
// Device's members needs its full definition.
class Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // The reference is not const, here and in PutDevice, so an implementation may update the
  // caller's object as well as the stored record.
  virtual Result<void> DeleteDevice(const Context& ctx, Device& device) = 0;
  virtual Result<void> PutDevice(const Context& ctx, Device& device) = 0;
};

// The twelve per-device stores in one object.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

}  // namespace parlo::store
