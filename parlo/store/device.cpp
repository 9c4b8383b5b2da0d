/*
 * Holds a device's identity fields and store handles behind a reader-writer lock, and passes
 * saving and deleting to its container. Accessors return copies or shared pointers, so callers
 * keep no reference into guarded state. The Signal store is created on first request under a
 * second mutex, and only once the device is marked initialized.
 */
#include "parlo/store/device.h"

#include "parlo/store/noop_store.h"
#include "parlo/store/signal.h"
#include "parlo/util/mutex.h"
#include "waAdv/WAAdv.pb.h"

namespace parlo::store {

using util::fail;

Device::Device() : Log(util::log::Noop()) {}
Device::~Device() = default;

// Each call locks for one field only, so a reader can see a new ID beside an old LID when both are
// being set.
#define PARLO_GUARDED_FIELD(Type, Name, member) \
  Type Device::Name() const {                   \
    util::ReaderLock lock(mu_);                 \
    return member;                              \
  }                                             \
  void Device::Set##Name(Type value) {          \
    util::WriterLock lock(mu_);                 \
    member = std::move(value);                  \
  }

PARLO_GUARDED_FIELD(std::optional<JID>, ID, id_)
PARLO_GUARDED_FIELD(JID, LID, lid_)
PARLO_GUARDED_FIELD(std::shared_ptr<const WAAdv::ADVSignedDeviceIdentity>, Account, account_)
PARLO_GUARDED_FIELD(std::string, Platform, platform_)
PARLO_GUARDED_FIELD(std::string, BusinessName, businessName_)
PARLO_GUARDED_FIELD(std::string, PushName, pushName_)
PARLO_GUARDED_FIELD(std::int64_t, LIDMigrationTimestamp, lidMigrationTimestamp_)
PARLO_GUARDED_FIELD(bool, Initialized, initialized_)
#undef PARLO_GUARDED_FIELD

bool Device::Deleted() const {
  util::ReaderLock lock(mu_);
  return deleted_;
}

// All slots return the same stores_ object, seen through a different interface, so SetAllStores
// switches them together. A pointer already handed out keeps the earlier object alive.
#define PARLO_STORE_SLOT(Type, Name)           \
  std::shared_ptr<Type> Device::Name() const { \
    util::ReaderLock lock(mu_);                \
    return stores_;                            \
  }

PARLO_STORE_SLOT(IdentityStore, Identities)
PARLO_STORE_SLOT(SessionStore, Sessions)
PARLO_STORE_SLOT(PreKeyStore, PreKeys)
PARLO_STORE_SLOT(SenderKeyStore, SenderKeys)
PARLO_STORE_SLOT(AppStateSyncKeyStore, AppStateKeys)
PARLO_STORE_SLOT(AppStateStore, AppState)
PARLO_STORE_SLOT(ContactStore, Contacts)
PARLO_STORE_SLOT(ChatSettingsStore, ChatSettings)
PARLO_STORE_SLOT(MsgSecretStore, MsgSecrets)
PARLO_STORE_SLOT(PrivacyTokenStore, PrivacyTokens)
PARLO_STORE_SLOT(NCTSaltStore, NCTSalt)
PARLO_STORE_SLOT(EventBuffer, EventBuf)
#undef PARLO_STORE_SLOT

std::shared_ptr<LIDStore> Device::LIDs() const {
  util::ReaderLock lock(mu_);
  return lids_;
}

void Device::SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores) {
  util::WriterLock lock(mu_);
  stores_ = std::move(stores);
}

void Device::SetLIDs(std::shared_ptr<LIDStore> lids) {
  util::WriterLock lock(mu_);
  lids_ = std::move(lids);
}

// Gives an empty JID when no ID is set, where ID() gives an empty optional.
JID Device::GetJID() const {
  util::ReaderLock lock(mu_);
  return id_.value_or(JID{});
}

JID Device::GetLID() const {
  util::ReaderLock lock(mu_);
  return lid_;
}

Result<void> Device::Save(const Context& ctx) {
  if (Deleted()) return fail(util::Error(ErrDeviceDeleted));
  if (Container == nullptr) return fail(util::Error("device has no container"));
  // No lock is held here, so the container can call the device's locking accessors.
  return Container->PutDevice(ctx, *this);
}

Result<void> Device::Delete(const Context& ctx) {
  if (Deleted()) return util::ok();
  if (Container == nullptr) return fail(util::Error("device has no container"));
  // The container goes first: if it fails, the fields in memory stay as they were and Delete can
  // be called again.
  if (auto r = Container->DeleteDevice(ctx, *this); !r) return r;
  util::WriterLock lock(mu_);
  id_.reset();
  lid_ = JID{};
  deleted_ = true;
  // From here on the slot accessors hand out a store built with ErrDeviceDeleted instead of a null
  // pointer.
  stores_ = std::make_shared<NoopStore>(util::Error(ErrDeviceDeleted));
  return util::ok();
}

// An empty JID, not an error, is the answer when no LID store is set or the server is neither of
// the two kinds.
Result<JID> Device::GetAltJID(const Context& ctx, const JID& jid) const {
  auto lids = LIDs();
  if (!lids) return JID{};
  if (jid.Server == types::DefaultUserServer) return lids->GetLIDForPN(ctx, jid);
  if (jid.Server == types::HiddenUserServer) return lids->GetPNForLID(ctx, jid);
  return JID{};
}

Result<SignalStore*> Device::Signal() {
  // Held while Initialized() takes mu_, so code holding mu_ must not call Signal().
  util::MutexLock lock(signalMu_);
  if (!signal_) {
    if (!Initialized()) return fail(util::Error("device stores are not attached (save the device first)"));
    auto s = SignalStore::create(*this);
    // A failed creation leaves signal_ unset, so the next call tries again.
    if (!s) return fail(s.error());
    signal_ = std::move(*s);
  }
  // The device keeps ownership; the caller must not delete the pointer or use it after the device
  // is gone.
  return signal_.get();
}

}  // namespace parlo::store
