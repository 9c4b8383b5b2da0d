#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "parlo/store/store.h"
#include "parlo/util/keys.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}
namespace WAWebProtobufsWa6 {
class ClientPayload;
}

namespace parlo::store {

class SignalStore;

// One linked companion device: its long-term keys and identity, and the stores that keep
// its protocol state. Made by a device container and owned (through a shared pointer) by
// the client using it. The keys are fixed once the record exists; the fields that pairing,
// reception and deletion change later (address, LID, account, names, the stores) sit
// behind one lock and are read through the accessors below, so any task may read them.
class Device {
 public:
  Device();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  util::log::LoggerPtr Log;
  util::keys::KeyPair NoiseKey;
  util::keys::KeyPair IdentityKey;
  util::keys::PreKey SignedPreKey;
  std::uint32_t RegistrationID = 0;
  Bytes AdvSecretKey;
  std::array<std::uint8_t, 16> FacebookUUID{};
  // The container that saves and deletes this record; it outlives its devices.
  DeviceContainer* Container = nullptr;

  std::optional<JID> ID() const;
  void SetID(std::optional<JID> id);
  JID LID() const;
  void SetLID(JID lid);
  // Absent until pairing; a copy of the record.
  std::shared_ptr<const WAAdv::ADVSignedDeviceIdentity> Account() const;
  void SetAccount(std::shared_ptr<const WAAdv::ADVSignedDeviceIdentity> account);
  std::string Platform() const;
  void SetPlatform(std::string platform);
  std::string BusinessName() const;
  void SetBusinessName(std::string name);
  std::string PushName() const;
  void SetPushName(std::string name);
  std::int64_t LIDMigrationTimestamp() const;
  void SetLIDMigrationTimestamp(std::int64_t ts);
  bool Initialized() const;
  bool Deleted() const;

  std::shared_ptr<IdentityStore> Identities() const;
  std::shared_ptr<SessionStore> Sessions() const;
  std::shared_ptr<PreKeyStore> PreKeys() const;
  std::shared_ptr<SenderKeyStore> SenderKeys() const;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys() const;
  std::shared_ptr<AppStateStore> AppState() const;
  std::shared_ptr<ContactStore> Contacts() const;
  std::shared_ptr<ChatSettingsStore> ChatSettings() const;
  std::shared_ptr<MsgSecretStore> MsgSecrets() const;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens() const;
  std::shared_ptr<NCTSaltStore> NCTSalt() const;
  std::shared_ptr<EventBuffer> EventBuf() const;
  std::shared_ptr<LIDStore> LIDs() const;

  // Puts one object into all twelve per-device store slots; LIDs and Container stay.
  void SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores);
  void SetLIDs(std::shared_ptr<LIDStore> lids);
  void SetInitialized(bool initialized);

  // The own address, or the empty address when unpaired.
  JID GetJID() const;
  JID GetLID() const;
  // ErrDeviceDeleted once deleted; otherwise the container's PutDevice.
  Result<void> Save(const Context& ctx);
  // Deletes the stored record, forgets the address and puts a store that refuses every
  // call in all per-device slots. A second call does nothing.
  Result<void> Delete(const Context& ctx);
  // The other address form of a user (LID for a phone number and back); the empty
  // address for other servers.
  Result<JID> GetAltJID(const Context& ctx, const JID& jid) const;

  // The registration payload while unpaired, the login payload after.
  Result<WAWebProtobufsWa6::ClientPayload> GetClientPayload() const;

  // The Signal-protocol side of this device: one library context and its store adapter,
  // created on first use.
  Result<SignalStore*> Signal();

 private:
  mutable util::SharedMutex mu_;
  std::optional<JID> id_ GUARDED_BY(mu_);
  JID lid_ GUARDED_BY(mu_);
  std::shared_ptr<const WAAdv::ADVSignedDeviceIdentity> account_ GUARDED_BY(mu_);
  std::string platform_ GUARDED_BY(mu_);
  std::string businessName_ GUARDED_BY(mu_);
  std::string pushName_ GUARDED_BY(mu_);
  std::int64_t lidMigrationTimestamp_ GUARDED_BY(mu_) = 0;
  bool initialized_ GUARDED_BY(mu_) = false;
  bool deleted_ GUARDED_BY(mu_) = false;
  std::shared_ptr<AllSessionSpecificStores> stores_ GUARDED_BY(mu_);
  std::shared_ptr<LIDStore> lids_ GUARDED_BY(mu_);
  util::Mutex signalMu_;
  std::unique_ptr<SignalStore> signal_ GUARDED_BY(signalMu_);
};

}  // namespace parlo::store
