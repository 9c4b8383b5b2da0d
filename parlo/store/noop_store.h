/*
 * Declares one object that can stand in for the per-device stores, the LID mapping store and the
 * device container at once, so code holding any of those interfaces can call it without a null
 * check. It is given its Error once, and the overrides answer from that alone or with an empty
 * result. With no other state, a single instance can fill many slots and be shared between tasks,
 * as long as nobody assigns Error meanwhile.
 */
#pragma once

#include "parlo/store/store.h"

namespace parlo::store {

// Answers every operation with Error and empty results, except the event-buffer operations
// and GetAllAppStateSyncKeys, which answer empty without error (DoDecryptionTxn still runs
// its function). A deleted device carries one whose Error is ErrDeviceDeleted.
class NoopStore final : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  // Explicit, so an error value is not silently turned into a store where one of the interfaces is
  // expected.
  explicit NoopStore(util::Error error) : Error(std::move(error)) {}
  // Public and changeable: a new value shows up in the refusals of every slot that shares this
  // object, so set it before the object is shared.
  util::Error Error;

  // SignalStore passes these refusals on with the address added, so the original cause stays
  // wrapped inside a longer message.
  Result<void> DeleteAllIdentities(const Context&, std::string_view) override;
  Result<void> DeleteIdentity(const Context&, std::string_view) override;
  Result<bool> IsTrustedIdentity(const Context&, std::string_view, const Bytes&) override;
  Result<void> PutIdentity(const Context&, std::string_view, const Bytes&) override;

  // Session calls fail even for addresses that never had a session, because no lookup takes place.
  Result<void> DeleteAllSessions(const Context&, std::string_view) override;
  Result<void> DeleteSession(const Context&, std::string_view) override;
  Result<std::unordered_map<std::string, Bytes>> GetManySessions(const Context&,
                                                                 const std::vector<std::string>&) override;
  Result<std::optional<Bytes>> GetSession(const Context&, std::string_view) override;
  Result<bool> HasSession(const Context&, std::string_view) override;
  Result<void> MigratePNToLID(const Context&, const JID&, const JID&) override;
  Result<void> PutManySessions(const Context&, const std::unordered_map<std::string, Bytes>&) override;
  Result<void> PutSession(const Context&, std::string_view, const Bytes&) override;

  // Neither generating nor fetching pre-keys works here, so no new keys can be published through
  // this store.
  Result<util::keys::PreKey> GenOnePreKey(const Context&) override;
  Result<std::vector<util::keys::PreKey>> GetOrGenPreKeys(const Context&, std::uint32_t) override;
  Result<std::optional<util::keys::PreKey>> GetPreKey(const Context&, std::uint32_t) override;
  Result<void> MarkPreKeysAsUploaded(const Context&, std::uint32_t) override;
  Result<void> RemovePreKey(const Context&, std::uint32_t) override;
  Result<int> UploadedPreKeyCount(const Context&) override;

  Result<std::optional<Bytes>> GetSenderKey(const Context&, std::string_view, std::string_view) override;
  Result<void> PutSenderKey(const Context&, std::string_view, std::string_view, const Bytes&) override;

  // The listing is the one call of this group that succeeds; asking for a particular key or the
  // latest id fails.
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context&) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context&, const Bytes&) override;
  Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID(const Context&) override;
  Result<void> PutAppStateSyncKey(const Context&, const Bytes&, const AppStateSyncKey&) override;

  // Version and MAC calls fail alike, so an app-state sync cannot record a new version while
  // losing its MACs.
  Result<void> DeleteAppStateMutationMACs(const Context&, std::string_view, const std::vector<Bytes>&) override;
  Result<void> DeleteAppStateVersion(const Context&, std::string_view) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(const Context&, std::string_view, const Bytes&) override;
  Result<AppStateVersion> GetAppStateVersion(const Context&, std::string_view) override;
  Result<void> PutAppStateMutationMACs(const Context&, std::string_view, std::uint64_t,
                                       const std::vector<AppStateMutationMAC>&) override;
  Result<void> PutAppStateVersion(const Context&, std::string_view, std::uint64_t,
                                  const std::array<std::uint8_t, 128>&) override;

  // The name setters return a ChangedName on success; here they fail, so no caller sees a change
  // that was not stored.
  Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(const Context&) override;
  Result<ContactInfo> GetContact(const Context&, const JID&) override;
  Result<void> PutAllContactNames(const Context&, std::vector<ContactEntry>) override;
  Result<ChangedName> PutBusinessName(const Context&, const JID&, const std::string&) override;
  Result<void> PutContactName(const Context&, const JID&, const std::string&, const std::string&) override;
  Result<void> PutManyRedactedPhones(const Context&, std::vector<RedactedPhoneEntry>) override;
  Result<ChangedName> PutPushName(const Context&, const JID&, const std::string&) override;

  Result<LocalChatSettings> GetChatSettings(const Context&, const JID&) override;
  Result<void> PutArchived(const Context&, const JID&, bool) override;
  Result<void> PutMutedUntil(const Context&, const JID&, types::Time) override;
  Result<void> PutPinned(const Context&, const JID&, bool) override;

  // A missing secret and an unusable store differ for the caller, since the refusal is an error
  // and not an empty MessageSecret.
  Result<MessageSecret> GetMessageSecret(const Context&, const JID&, const JID&, std::string_view) override;
  Result<void> PutMessageSecret(const Context&, const JID&, const JID&, std::string_view, const Bytes&) override;
  Result<void> PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) override;

  // Fails instead of reporting zero deleted rows.
  Result<std::int64_t> DeleteExpiredPrivacyTokens(const Context&, types::Time) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context&, const JID&) override;
  Result<void> PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>&) override;

  Result<void> DeleteNCTSalt(const Context&) override;
  Result<std::optional<Bytes>> GetNCTSalt(const Context&) override;
  Result<void> PutNCTSalt(const Context&, const Bytes&) override;

  // These succeed so that receiving or sending can finish its bookkeeping without an error from
  // the buffer; no duplicate is ever recognised through them.
  Result<void> AddOutgoingEvent(const Context&, const JID&, std::string_view, std::string_view, const Bytes&) override;
  Result<void> ClearBufferedEventPlaintext(const Context&, const Bytes&) override;
  Result<void> DeleteOldBufferedHashes(const Context&) override;
  Result<void> DeleteOldOutgoingEvents(const Context&) override;
  Result<void> DoDecryptionTxn(const Context& ctx, const std::function<Result<void>(const Context&)>& fn) override;
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context&, const Bytes&) override;
  Result<OutgoingEvent> GetOutgoingEvent(const Context&, const JID&, const JID&, std::string_view) override;
  Result<void> PutBufferedEvent(const Context&, const Bytes&, const Bytes&, types::Time) override;

  // These belong to LIDStore, which is not part of AllSessionSpecificStores. Device::SetAllStores
  // therefore does not route them here; that takes a separate SetLIDs.
  Result<JID> GetLIDForPN(const Context&, const JID&) override;
  Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Context&, const std::vector<JID>&) override;
  Result<JID> GetPNForLID(const Context&, const JID&) override;
  Result<void> PutLIDMapping(const Context&, const JID&, const JID&) override;
  Result<void> PutManyLIDMappings(const Context&, const std::vector<LIDMapping>&) override;

  // Likewise reached only where this object is used as a DeviceContainer; filling a device's store
  // slots does not change its Container.
  Result<void> DeleteDevice(const Context&, Device&) override;
  Result<void> PutDevice(const Context&, Device&) override;
};

}  // namespace parlo::store
