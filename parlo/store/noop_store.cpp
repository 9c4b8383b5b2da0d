/*
 * Turns calls on a device that has no usable storage into fixed answers: no method reads or writes
 * stored data, and the arguments are ignored except in DoDecryptionTxn. The refusing methods hand
 * back the Error given at construction, so a caller sees the same cause whichever store it went
 * through. The event-buffer methods and the sync-key listing report success instead, so their
 * callers carry on as if the storage were empty. The methods share no state but Error and can be
 * called in any order.
 */
#include "parlo/store/noop_store.h"

namespace parlo::store {

using util::fail;

// Inside these methods the name Error means the field, not the type util::Error. It is passed as
// an lvalue, so it stays in place and the next call can return it again.
Result<void> NoopStore::DeleteAllIdentities(const Context&, std::string_view) { return fail(Error); }
Result<void> NoopStore::DeleteIdentity(const Context&, std::string_view) { return fail(Error); }
// Fails instead of answering false, so a caller can tell an unusable store from a key that was
// compared and refused.
Result<bool> NoopStore::IsTrustedIdentity(const Context&, std::string_view, const Bytes&) { return fail(Error); }
Result<void> NoopStore::PutIdentity(const Context&, std::string_view, const Bytes&) { return fail(Error); }
Result<void> NoopStore::DeleteAllSessions(const Context&, std::string_view) { return fail(Error); }
Result<void> NoopStore::DeleteSession(const Context&, std::string_view) { return fail(Error); }
Result<std::unordered_map<std::string, Bytes>> NoopStore::GetManySessions(const Context&,
                                                                          const std::vector<std::string>&) {
  // The batch fails as a whole. An empty map would read as a successful lookup that found no
  // sessions, and the caller would go on with it.
  return fail(Error);
}
Result<std::optional<Bytes>> NoopStore::GetSession(const Context&, std::string_view) { return fail(Error); }
// An error, not false: false would say that the address has no session, which could lead a caller
// to set up a new one.
Result<bool> NoopStore::HasSession(const Context&, std::string_view) { return fail(Error); }
Result<void> NoopStore::MigratePNToLID(const Context&, const JID&, const JID&) { return fail(Error); }
Result<void> NoopStore::PutManySessions(const Context&, const std::unordered_map<std::string, Bytes>&) {
  return fail(Error);
}
Result<void> NoopStore::PutSession(const Context&, std::string_view, const Bytes&) { return fail(Error); }
Result<util::keys::PreKey> NoopStore::GenOnePreKey(const Context&) { return fail(Error); }
Result<std::vector<util::keys::PreKey>> NoopStore::GetOrGenPreKeys(const Context&, std::uint32_t) {
  // The failure comes before any key is made, so a caller asking for a count of keys gets no
  // partial list.
  return fail(Error);
}
Result<std::optional<util::keys::PreKey>> NoopStore::GetPreKey(const Context&, std::uint32_t) { return fail(Error); }
Result<void> NoopStore::MarkPreKeysAsUploaded(const Context&, std::uint32_t) { return fail(Error); }
Result<void> NoopStore::RemovePreKey(const Context&, std::uint32_t) { return fail(Error); }
// Zero would be a valid count and would read as an empty server or store, so the failure is kept
// apart from it.
Result<int> NoopStore::UploadedPreKeyCount(const Context&) { return fail(Error); }
Result<std::optional<Bytes>> NoopStore::GetSenderKey(const Context&, std::string_view, std::string_view) {
  return fail(Error);
}
Result<void> NoopStore::PutSenderKey(const Context&, std::string_view, std::string_view, const Bytes&) {
  return fail(Error);
}
Result<std::vector<AppStateSyncKey>> NoopStore::GetAllAppStateSyncKeys(const Context&) {
  // Succeeds with an empty list, unlike the single-key lookups below, so code that loops over the
  // keys simply does nothing.
  return std::vector<AppStateSyncKey>{};
}
Result<std::optional<AppStateSyncKey>> NoopStore::GetAppStateSyncKey(const Context&, const Bytes&) {
  return fail(Error);
}
// An empty optional would mean that no key exists yet; the error says that the question could not
// be answered.
Result<std::optional<Bytes>> NoopStore::GetLatestAppStateSyncKeyID(const Context&) { return fail(Error); }
Result<void> NoopStore::PutAppStateSyncKey(const Context&, const Bytes&, const AppStateSyncKey&) { return fail(Error); }
Result<void> NoopStore::DeleteAppStateMutationMACs(const Context&, std::string_view, const std::vector<Bytes>&) {
  return fail(Error);
}
Result<void> NoopStore::DeleteAppStateVersion(const Context&, std::string_view) { return fail(Error); }
Result<std::optional<Bytes>> NoopStore::GetAppStateMutationMAC(const Context&, std::string_view, const Bytes&) {
  return fail(Error);
}
Result<AppStateVersion> NoopStore::GetAppStateVersion(const Context&, std::string_view) { return fail(Error); }
Result<void> NoopStore::PutAppStateMutationMACs(const Context&, std::string_view, std::uint64_t,
                                                const std::vector<AppStateMutationMAC>&) {
  return fail(Error);
}
Result<void> NoopStore::PutAppStateVersion(const Context&, std::string_view, std::uint64_t,
                                           const std::array<std::uint8_t, 128>&) {
  return fail(Error);
}
Result<std::unordered_map<JID, ContactInfo>> NoopStore::GetAllContacts(const Context&) { return fail(Error); }
Result<ContactInfo> NoopStore::GetContact(const Context&, const JID&) { return fail(Error); }
Result<void> NoopStore::PutAllContactNames(const Context&, std::vector<ContactEntry>) { return fail(Error); }
Result<ChangedName> NoopStore::PutBusinessName(const Context&, const JID&, const std::string&) { return fail(Error); }
Result<void> NoopStore::PutContactName(const Context&, const JID&, const std::string&, const std::string&) {
  return fail(Error);
}
Result<void> NoopStore::PutManyRedactedPhones(const Context&, std::vector<RedactedPhoneEntry>) { return fail(Error); }
Result<ChangedName> NoopStore::PutPushName(const Context&, const JID&, const std::string&) { return fail(Error); }
Result<LocalChatSettings> NoopStore::GetChatSettings(const Context&, const JID&) { return fail(Error); }
Result<void> NoopStore::PutArchived(const Context&, const JID&, bool) { return fail(Error); }
Result<void> NoopStore::PutMutedUntil(const Context&, const JID&, types::Time) { return fail(Error); }
Result<void> NoopStore::PutPinned(const Context&, const JID&, bool) { return fail(Error); }
Result<MessageSecret> NoopStore::GetMessageSecret(const Context&, const JID&, const JID&, std::string_view) {
  return fail(Error);
}
Result<void> NoopStore::PutMessageSecret(const Context&, const JID&, const JID&, std::string_view, const Bytes&) {
  return fail(Error);
}
Result<void> NoopStore::PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) {
  return fail(Error);
}
Result<std::int64_t> NoopStore::DeleteExpiredPrivacyTokens(const Context&, types::Time) { return fail(Error); }
Result<std::optional<PrivacyToken>> NoopStore::GetPrivacyToken(const Context&, const JID&) { return fail(Error); }
Result<void> NoopStore::PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>&) { return fail(Error); }
Result<void> NoopStore::DeleteNCTSalt(const Context&) { return fail(Error); }
Result<std::optional<Bytes>> NoopStore::GetNCTSalt(const Context&) { return fail(Error); }
Result<void> NoopStore::PutNCTSalt(const Context&, const Bytes&) { return fail(Error); }
Result<void> NoopStore::AddOutgoingEvent(const Context&, const JID&, std::string_view, std::string_view, const Bytes&) {
  // The event is dropped, yet the caller is told it succeeded; GetOutgoingEvent will not find it
  // afterwards.
  return util::ok();
}
Result<void> NoopStore::ClearBufferedEventPlaintext(const Context&, const Bytes&) { return util::ok(); }
Result<void> NoopStore::DeleteOldBufferedHashes(const Context&) { return util::ok(); }
Result<void> NoopStore::DeleteOldOutgoingEvents(const Context&) { return util::ok(); }
Result<void> NoopStore::DoDecryptionTxn(const Context& ctx, const std::function<Result<void>(const Context&)>& fn) {
  // There is no transaction here: the function runs once, directly, with the caller's own context,
  // and its result is returned unchanged. If it fails halfway, nothing is rolled back. Skipping
  // the call would lose the work inside it, not just the buffering.
  return fn(ctx);
}
Result<std::optional<BufferedEvent>> NoopStore::GetBufferedEvent(const Context&, const Bytes&) {
  // An absent value with success means the event was not buffered before, so the caller treats it
  // as new.
  return std::optional<BufferedEvent>();
}
Result<OutgoingEvent> NoopStore::GetOutgoingEvent(const Context&, const JID&, const JID&, std::string_view) {
  // A default-made event stands for nothing found, since this return type has no absent state of
  // its own; callers have to look at its contents, not just at success.
  return OutgoingEvent{};
}
// Nothing is kept, so a later GetBufferedEvent with the same hash still answers absent.
Result<void> NoopStore::PutBufferedEvent(const Context&, const Bytes&, const Bytes&, types::Time) { return util::ok(); }
Result<JID> NoopStore::GetLIDForPN(const Context&, const JID&) { return fail(Error); }
Result<std::unordered_map<JID, JID>> NoopStore::GetManyLIDsForPNs(const Context&, const std::vector<JID>&) {
  return fail(Error);
}
Result<JID> NoopStore::GetPNForLID(const Context&, const JID&) { return fail(Error); }
Result<void> NoopStore::PutLIDMapping(const Context&, const JID&, const JID&) { return fail(Error); }
Result<void> NoopStore::PutManyLIDMappings(const Context&, const std::vector<LIDMapping>&) { return fail(Error); }
// Both container operations leave the Device argument untouched, so a refused delete or save
// changes neither its address nor its flags.
Result<void> NoopStore::DeleteDevice(const Context&, Device&) { return fail(Error); }
Result<void> NoopStore::PutDevice(const Context&, Device&) { return fail(Error); }

}  // namespace parlo::store
