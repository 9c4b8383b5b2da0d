/*
 * Lets the Signal protocol library read and write one device's keys and sessions. Run publishes
 * the caller's context and calls the library, whose callbacks find the SignalStore through their
 * user pointer and forward to the adapter operations; these use the cache carried by the context
 * or go to the device's stores. A caller usually takes LockSessions, prefetches with
 * WithCachedSessions, may add WithStagedWrites, does its work through Run and ends with
 * PutCachedSessions. Without that last call, cached changes never reach storage. The locks have to
 * stay held until then.
 */
#include "parlo/store/signal.h"

#include <signal/curve.h>
#include <signal/sender_key_record.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>
#include <signal/signal_protocol.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "parlo/store/device.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::store {

using util::Error;
using util::fail;

namespace {

// A code of its own, so the caller of Run can tell an unsupported callback from a storage failure.
inline const util::ErrorCode ErrNotImplemented{"not implemented"};

// A session as the cache holds it; a changed entry that is not found is a deletion.
struct CacheEntry {
  // The two flags give three useful states: clean and found is a prefetched session, clean and not
  // found is a known absence, and dirty is a change that PutCachedSessions has to write or delete.
  bool Dirty = false;
  bool Found = false;
  Bytes Record;
};

// State below is protected by mu.
struct SessionCache {
  // WithCachedSessions starts with false, so only sessions are held back; WithStagedWrites starts
  // with true when the context has no cache yet.
  explicit SessionCache(bool stages = false) : stagesAll(stages) {}
  util::SharedMutex mu;
  // Keyed by the text of SignalAddressText. StoreSession writes here whenever a cache exists,
  // staging or not.
  std::unordered_map<std::string, CacheEntry> entries GUARDED_BY(mu);
  // Set by WithStagedWrites: the records below are held here too instead of written.
  bool stagesAll GUARDED_BY(mu) = false;
  // By address; no key is a deletion.
  std::unordered_map<std::string, std::optional<Bytes>> identities GUARDED_BY(mu);
  // By group and sender address.
  std::map<std::pair<std::string, std::string>, Bytes> senderKeys GUARDED_BY(mu);
  // Ids used up but still in storage; LoadPreKey must report them as absent until the commit
  // removes them.
  std::set<std::uint32_t> removedPreKeys GUARDED_BY(mu);
};

// The value is a shared pointer, so contexts derived from one another work on the same cache and a
// commit through one sees the writes made through the others.
const util::ContextKey<std::shared_ptr<SessionCache>> kSessionCacheKey{"parlo session cache"};

// The session locks of every store in the process, striped by store and address: a table per
// store would cost each idle instance of a fleet some ten kilobytes for locks it seldom takes.
// An operation holds the stripes of a few addresses, and only until its sessions are stored,
// so stores rarely meet on a stripe; when they do, one waits for the other's short hold. Taken
// in index order, as every operation takes them, two operations cannot deadlock, whichever
// stores they work on.
constexpr std::size_t kSessionStripes = 4096;
// Granted in turn: the lock of a session is held from its encryption until its commit, and
// callers of one account all take the lock of its own phone's session.
std::array<util::FifoMutex, kSessionStripes> sessionStripes;

// Null when the context carries no cache, which the callers take as the sign to go straight to
// storage.
std::shared_ptr<SessionCache> cacheOf(const Context& ctx) {
  const auto* c = ctx.value(kSessionCacheKey);
  return c != nullptr ? *c : nullptr;
}

// The context's cache when it stages every write.
std::shared_ptr<SessionCache> stagingOf(const Context& ctx) {
  // The flag is read under the lock because WithStagedWrites may switch it on in a cache already
  // in use. It is never switched off again, so a non-null answer still holds after the lock is
  // released.
  auto cache = cacheOf(ctx);
  if (!cache) return nullptr;
  util::ReaderLock lock(cache->mu);
  return cache->stagesAll ? cache : nullptr;
}

std::string senderText(const signal_protocol_sender_key_name& name) { return SignalAddressText(name.sender); }
// The library gives the group id as pointer and length, so the length is passed on instead of
// relying on a terminating zero.
std::string groupText(const signal_protocol_sender_key_name& name) {
  return std::string(name.group_id, name.group_id_len);
}

// The 32 key bytes of a serialised public key (type byte 0x05 and the key).
Result<Bytes> publicKeyBytes(const Bytes& key33) {
  // Callers may pass either form: 33 bytes lose the type byte, 32 bytes pass unchanged. Any other
  // length, or 33 bytes with a different first byte, is refused, so the stores see one form and
  // comparisons stay meaningful.
  if (key33.size() == 33 && key33[0] == util::keys::kDjbType) return Bytes(key33.begin() + 1, key33.end());
  if (key33.size() == 32) return key33;
  return fail(Error(fmt::format("unexpected identity key length {}", key33.size())));
}

struct BufferDeleter {
  void operator()(signal_buffer* b) const { signal_buffer_free(b); }
};
using BufferPtr = std::unique_ptr<signal_buffer, BufferDeleter>;

// Copies the data, so the result stays valid after the library's buffer is freed.
Bytes toBytes(const signal_buffer* b) {
  const auto* p = signal_buffer_const_data(b);
  return Bytes(p, p + signal_buffer_len(b));
}

// Holds one reference to a library object and drops it on every way out, early returns included.
// The pointer is filled through &x.p and stays null if creation fails.
template <class T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p != nullptr) SIGNAL_UNREF(p);
  }
};

// A serialised pre-key record (signed when signature is given) of a key pair.
Result<Bytes> preKeyRecord(signal_context* ctx, const util::keys::KeyPair& pair, std::uint32_t id,
                           const util::keys::Signature64* signature) {
  // The library decodes a public key only with its type byte in front, so the 32 stored bytes
  // become 33 here. The private key is passed as it is.
  std::uint8_t pub33[33];
  pub33[0] = util::keys::kDjbType;
  std::copy(pair.Pub.begin(), pair.Pub.end(), pub33 + 1);
  Unref<ec_public_key> pub;
  Unref<ec_private_key> priv;
  Unref<ec_key_pair> keyPair;
  // Evaluation stops at the first failing step, and whatever was built by then is released by the
  // Unref objects. The key pair keeps its own references to both halves, so dropping ours at the
  // end is right.
  if (curve_decode_point(&pub.p, pub33, sizeof pub33, ctx) < 0 ||
      curve_decode_private_point(&priv.p, pair.Priv.data(), pair.Priv.size(), ctx) < 0 ||
      ec_key_pair_create(&keyPair.p, pub.p, priv.p) < 0) {
    return fail(Error("failed to build key pair"));
  }
  signal_buffer* raw = nullptr;
  if (signature == nullptr) {
    Unref<session_pre_key> record;
    if (session_pre_key_create(&record.p, id, keyPair.p) < 0 || session_pre_key_serialize(&raw, record.p) < 0) {
      return fail(Error("failed to build pre-key record"));
    }
  } else {
    Unref<session_signed_pre_key> record;
    // The third argument is the record's timestamp, written as 0; the device's signed pre-key
    // brings none into this function.
    if (session_signed_pre_key_create(&record.p, id, 0, keyPair.p, signature->data(), signature->size()) < 0 ||
        session_signed_pre_key_serialize(&raw, record.p) < 0) {
      return fail(Error("failed to build signed pre-key record"));
    }
  }
  // Serialising hands over ownership of the raw buffer, so it is wrapped before the copy is made
  // and freed even if copying throws.
  BufferPtr buf(raw);
  return toBytes(buf.get());
}

}  // namespace

// For name 12345 and device 3 this gives 12345:3. The text is the key in the cache, in the stores
// and for the session locks, so addresses passed to LockSessions or WithCachedSessions must have
// the same form. The name is cut by its length, as it need not end in a zero.
std::string SignalAddressText(const signal_protocol_address& address) {
  return fmt::format("{}:{}", std::string_view(address.name, address.name_len), address.device_id);
}

// ---- adapter operations ----------------------------------------------------------------

Result<bool> SignalStore::ContainsSession(const Context& ctx, const signal_protocol_address& address) {
  // A cache entry settles the question even when it says not found, which spares a storage query
  // for contacts known to have no session. Only an address missing from the cache goes to the
  // store, after the cache lock is released.
  const std::string addr = SignalAddressText(address);
  if (auto cache = cacheOf(ctx)) {
    util::ReaderLock lock(cache->mu);
    if (auto it = cache->entries.find(addr); it != cache->entries.end()) return it->second.Found;
  }
  auto r = device_.Sessions()->HasSession(ctx, addr);
  if (!r) return fail(Error::wrap(fmt::format("failed to check if store has session for {}", addr), r.error()));
  return *r;
}

Result<std::optional<Bytes>> SignalStore::LoadSession(const Context& ctx, const signal_protocol_address& address) {
  const std::string addr = SignalAddressText(address);
  if (auto cache = cacheOf(ctx)) {
    util::ReaderLock lock(cache->mu);
    // A cached record is returned without a parse: it was checked during the prefetch or came from
    // a StoreSession call.
    if (auto it = cache->entries.find(addr); it != cache->entries.end()) {
      if (!it->second.Found) return std::optional<Bytes>();
      return std::optional<Bytes>(it->second.Record);
    }
  }
  auto r = device_.Sessions()->GetSession(ctx, addr);
  if (!r) return fail(Error::wrap(fmt::format("failed to load session with {}", addr), r.error()));
  // An empty record counts as no session, so the library starts afresh instead of trying to parse
  // zero bytes.
  if (!*r || (*r)->empty()) return std::optional<Bytes>();
  // Parsing is needed only to catch a record the library cannot read. If the same bytes were
  // stored from here before, that check is skipped.
  if (knownReadable(addr, **r)) return *r;
  session_record* record = nullptr;
  if (const int rc = session_record_deserialize(&record, (*r)->data(), (*r)->size(), context()); rc < 0) {
    return fail(Error(fmt::format("failed to deserialize session with {}: signal protocol error {}", addr, rc)));
  }
  // The parsed record served only as a check; the library receives the raw bytes and parses them
  // itself.
  SIGNAL_UNREF(record);
  return *r;
}

Result<void> SignalStore::StoreSession(const Context& ctx, const signal_protocol_address& address,
                                       const Bytes& record) {
  const std::string addr = SignalAddressText(address);
  if (auto cache = cacheOf(ctx)) {
    util::WriterLock lock(cache->mu);
    // Replaces any prefetched entry and marks it dirty, so later loads in this context see the new
    // state while storage still has the old one.
    cache->entries[addr] = CacheEntry{true, true, record};
    return util::ok();
  }
  auto r = device_.Sessions()->PutSession(ctx, addr, record);
  if (!r) return fail(Error::wrap(fmt::format("failed to store session with {}", addr), r.error()));
  // Noted only after the write succeeded; for cached sessions PutCachedSessions does this at the
  // commit.
  noteReadable(addr, record);
  return util::ok();
}

namespace {
// The limit on remembered addresses for one SignalStore, which keeps its memory small however many
// contacts it has.
constexpr size_t kReadableRecords = 128;
// Compared only within the running process and never stored, so std::hash suffices even though its
// values may differ between builds.
size_t recordDigest(const Bytes& record) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
}
}  // namespace

void SignalStore::noteReadable(const std::string& address, const Bytes& record) {
  const auto digest = recordDigest(record);
  util::MutexLock lk(readableMu_);
  // With 128 addresses held, a 129th empties the whole table before it is added, while a new
  // record for a known address just overwrites its entry. Forgetting costs no more than one extra
  // parse per address.
  if (readable_.size() >= kReadableRecords && !readable_.contains(address)) readable_.clear();
  readable_[address] = {record.size(), digest};
}

bool SignalStore::knownReadable(const std::string& address, const Bytes& record) {
  const auto digest = recordDigest(record);
  util::MutexLock lk(readableMu_);
  auto it = readable_.find(address);
  // Size and digest must both match, so a record changed in storage by someone else is normally
  // parsed again instead of being taken as known.
  return it != readable_.end() && it->second == std::make_pair(record.size(), digest);
}

Result<bool> SignalStore::IsTrustedIdentity(const Context& ctx, const signal_protocol_address& address,
                                            const Bytes& key33) {
  const std::string addr = SignalAddressText(address);
  // The type byte is removed first because staged and stored identities are 32 bytes; comparing 33
  // against 32 would fail for the right key.
  auto key = publicKeyBytes(key33);
  if (!key) return fail(Error::wrap(fmt::format("failed to check if {}'s identity is trusted", addr), key.error()));
  if (auto staging = stagingOf(ctx)) {
    util::ReaderLock lock(staging->mu);
    // As in the store: an unknown (or forgotten) identity is trusted on first use.
    if (auto it = staging->identities.find(addr); it != staging->identities.end())
      return !it->second || *it->second == *key;
  }
  auto r = device_.Identities()->IsTrustedIdentity(ctx, addr, *key);
  if (!r) return fail(Error::wrap(fmt::format("failed to check if {}'s identity is trusted", addr), r.error()));
  return *r;
}

Result<void> SignalStore::SaveIdentity(const Context& ctx, const signal_protocol_address& address, const Bytes& key33) {
  const std::string addr = SignalAddressText(address);
  auto key = publicKeyBytes(key33);
  if (!key) return fail(Error::wrap(fmt::format("failed to save identity of {}", addr), key.error()));
  if (auto staging = stagingOf(ctx)) {
    util::WriterLock lock(staging->mu);
    // The latest value wins, so saving after a staged deletion cancels the deletion.
    staging->identities[addr] = std::move(*key);
    return util::ok();
  }
  auto r = device_.Identities()->PutIdentity(ctx, addr, *key);
  if (!r) return fail(Error::wrap(fmt::format("failed to save identity of {}", addr), r.error()));
  return util::ok();
}

Result<std::optional<Bytes>> SignalStore::LoadPreKey(const Context& ctx, std::uint32_t id) {
  if (auto staging = stagingOf(ctx)) {
    util::ReaderLock lock(staging->mu);
    // The store still has this key, but it was used up in this context, so answering from storage
    // would let it be used twice.
    if (staging->removedPreKeys.count(id) != 0) return std::optional<Bytes>();
  }
  auto r = device_.PreKeys()->GetPreKey(ctx, id);
  if (!r) return fail(Error::wrap(fmt::format("failed to load prekey {}", id), r.error()));
  if (!*r) return std::optional<Bytes>();
  // The store keeps a bare key pair, while the library expects a serialised record, so one is
  // built on each load; no signature is passed for a one-time pre-key.
  auto rec = preKeyRecord(context(), **r, (*r)->KeyID, nullptr);
  if (!rec) return fail(Error::wrap(fmt::format("failed to load prekey {}", id), rec.error()));
  return std::optional<Bytes>(std::move(*rec));
}

Result<void> SignalStore::RemovePreKey(const Context& ctx, std::uint32_t id) {
  if (auto staging = stagingOf(ctx)) {
    util::WriterLock lock(staging->mu);
    // Only noted here: if the work is abandoned before PutCachedSessions, the pre-key is still in
    // storage for another attempt.
    staging->removedPreKeys.insert(id);
    return util::ok();
  }
  auto r = device_.PreKeys()->RemovePreKey(ctx, id);
  if (!r) return fail(Error::wrap(fmt::format("failed to remove prekey {}", id), r.error()));
  return util::ok();
}

Result<std::optional<Bytes>> SignalStore::LoadSignedPreKey(std::uint32_t id) {
  const auto& spk = device_.SignedPreKey;
  // The device has a single signed pre-key, so any other id is answered as absent, not as a
  // failure. The keys are fixed once the device exists, which is why this needs neither a context
  // nor a store call.
  if (id != spk.KeyID) return std::optional<Bytes>();
  if (!spk.Signature) return fail(Error("signed pre-key has no signature"));
  auto rec = preKeyRecord(context(), spk, spk.KeyID, &*spk.Signature);
  if (!rec) return fail(rec.error());
  return std::optional<Bytes>(std::move(*rec));
}

Result<std::optional<Bytes>> SignalStore::LoadSenderKey(const Context& ctx,
                                                        const signal_protocol_sender_key_name& name) {
  const std::string user = senderText(name);
  const std::string group = groupText(name);
  if (auto staging = stagingOf(ctx)) {
    util::ReaderLock lock(staging->mu);
    // The key is group first, then sender, the same order as in the store call below and in the
    // commit.
    if (auto it = staging->senderKeys.find({group, user}); it != staging->senderKeys.end())
      return std::optional<Bytes>(it->second);
  }
  auto r = device_.SenderKeys()->GetSenderKey(ctx, group, user);
  if (!r) return fail(Error::wrap(fmt::format("failed to load sender key from {} for {}", user, group), r.error()));
  // As with sessions, an empty record means none. A non-empty one is parsed once as a check, so
  // that a broken record is reported with its sender and group.
  if (!*r || (*r)->empty()) return std::optional<Bytes>();
  sender_key_record* record = nullptr;
  if (const int rc = sender_key_record_deserialize(&record, (*r)->data(), (*r)->size(), context()); rc < 0) {
    return fail(Error(
        fmt::format("failed to deserialize sender key from {} for {}: signal protocol error {}", user, group, rc)));
  }
  SIGNAL_UNREF(record);
  return *r;
}

Result<void> SignalStore::StoreSenderKey(const Context& ctx, const signal_protocol_sender_key_name& name,
                                         const Bytes& record) {
  const std::string user = senderText(name);
  const std::string group = groupText(name);
  if (auto staging = stagingOf(ctx)) {
    util::WriterLock lock(staging->mu);
    staging->senderKeys[{group, user}] = record;
    return util::ok();
  }
  auto r = device_.SenderKeys()->PutSenderKey(ctx, group, user, record);
  if (!r) return fail(Error::wrap(fmt::format("failed to store sender key from {} for {}", user, group), r.error()));
  return util::ok();
}

Result<void> SignalStore::DeleteSession(const Context& ctx, const std::string& address) {
  if (auto staging = stagingOf(ctx)) {
    util::WriterLock lock(staging->mu);
    // Overwrites the entry instead of erasing it: without an entry, a load would fall through to
    // storage and bring the deleted session back.
    staging->entries[address] = CacheEntry{true, false, {}};
    return util::ok();
  }
  return device_.Sessions()->DeleteSession(ctx, address);
}

Result<void> SignalStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  if (auto staging = stagingOf(ctx)) {
    util::WriterLock lock(staging->mu);
    // The empty value has to remain as a marker. It makes IsTrustedIdentity accept the next key,
    // where a missing entry would have it compare against the old key still in storage.
    staging->identities[address] = std::nullopt;
    return util::ok();
  }
  return device_.Identities()->DeleteIdentity(ctx, address);
}

// ---- the library's callbacks -----------------------------------------------------------

struct SignalStore::Callbacks {
  // The pointer is the one registered in create, so the SignalStore must stay at the same address
  // for as long as the library holds it.
  static SignalStore& self(void* user) { return *static_cast<SignalStore*>(user); }
  static const Context& ctx(SignalStore& s) {
    // Used when a callback arrives outside Run; it carries no cache, so such a call works directly
    // on storage.
    static const Context background;
    return s.current_ != nullptr ? *s.current_ : background;
  }
  // Records a store failure for Run to return; the library only sees a negative code.
  static int failed(SignalStore& s, const Error& e) {
    // Keeps the first failure, as later ones in the same call are often its consequence. Run
    // returns it in place of the bare code.
    if (!s.callbackError_) s.callbackError_ = e;
    return SG_ERR_UNKNOWN;
  }
  static int putBuffer(signal_buffer** out, const Bytes& b) {
    *out = signal_buffer_create(b.data(), b.size());
    // The buffer belongs to the library from here on, and running out of memory is reported as the
    // library's own code without a stored error.
    return *out != nullptr ? 0 : SG_ERR_NOMEM;
  }
  static int notImplemented(void* user) { return failed(self(user), Error(ErrNotImplemented)); }

  // session store
  static int loadSession(signal_buffer** record, signal_buffer**, const signal_protocol_address* address, void* user) {
    auto& s = self(user);
    auto r = s.LoadSession(ctx(s), *address);
    if (!r) return failed(s, r.error());
    // The library expects 1 for found, 0 for none and a negative value for failure. On 0 the
    // record pointer is left as it was.
    if (!*r) return 0;
    const int rc = putBuffer(record, **r);
    return rc < 0 ? rc : 1;
  }
  static int getSubDeviceSessions(signal_int_list**, const char*, size_t, void* user) { return notImplemented(user); }
  static int storeSession(const signal_protocol_address* address, uint8_t* record, size_t len, uint8_t*, size_t,
                          void* user) {
    auto& s = self(user);
    // The bytes belong to the library and are valid only during the callback, so they are copied
    // before being cached or stored.
    auto r = s.StoreSession(ctx(s), *address, Bytes(record, record + len));
    return r ? 0 : failed(s, r.error());
  }
  static int containsSession(const signal_protocol_address* address, void* user) {
    auto& s = self(user);
    auto r = s.ContainsSession(ctx(s), *address);
    if (!r) return failed(s, r.error());
    return *r ? 1 : 0;
  }
  static int deleteSession(const signal_protocol_address*, void* user) { return notImplemented(user); }
  static int deleteAllSessions(const char*, size_t, void* user) { return notImplemented(user); }

  // pre-key store
  static int loadPreKey(signal_buffer** record, uint32_t id, void* user) {
    auto& s = self(user);
    auto r = s.LoadPreKey(ctx(s), id);
    if (!r) return failed(s, r.error());
    // A missing pre-key is not a storage failure, so no error is recorded and the library gets the
    // code it knows for an unknown id. Unless the library handles it, Run then reports that
    // number.
    if (!*r) return SG_ERR_INVALID_KEY_ID;
    return putBuffer(record, **r);
  }
  static int storePreKey(uint32_t, uint8_t*, size_t, void* user) { return notImplemented(user); }
  static int containsPreKey(uint32_t, void* user) { return notImplemented(user); }
  static int removePreKey(uint32_t id, void* user) {
    auto& s = self(user);
    auto r = s.RemovePreKey(ctx(s), id);
    return r ? 0 : failed(s, r.error());
  }

  // signed pre-key store
  static int loadSignedPreKey(signal_buffer** record, uint32_t id, void* user) {
    auto& s = self(user);
    auto r = s.LoadSignedPreKey(id);
    if (!r) return failed(s, r.error());
    if (!*r) return SG_ERR_INVALID_KEY_ID;
    return putBuffer(record, **r);
  }
  static int storeSignedPreKey(uint32_t, uint8_t*, size_t, void* user) { return notImplemented(user); }
  static int containsSignedPreKey(uint32_t, void* user) { return notImplemented(user); }
  static int removeSignedPreKey(uint32_t, void* user) { return notImplemented(user); }

  // identity store
  static int getIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* user) {
    auto& s = self(user);
    // The public half goes out with its type byte, 33 bytes in all, and the private half without
    // one, as the library decodes them differently.
    Bytes pub33{util::keys::kDjbType};
    pub33.insert(pub33.end(), s.device_.IdentityKey.Pub.begin(), s.device_.IdentityKey.Pub.end());
    const Bytes privBytes(s.device_.IdentityKey.Priv.begin(), s.device_.IdentityKey.Priv.end());
    if (putBuffer(pub, pub33) < 0) return SG_ERR_NOMEM;
    if (putBuffer(priv, privBytes) < 0) {
      // On failure the library takes over neither buffer, so the first is freed and cleared here;
      // otherwise it would leak.
      signal_buffer_free(*pub);
      *pub = nullptr;
      return SG_ERR_NOMEM;
    }
    return 0;
  }
  static int getLocalRegistrationID(void* user, uint32_t* id) {
    *id = self(user).device_.RegistrationID;
    return 0;
  }
  static int saveIdentity(const signal_protocol_address* address, uint8_t* key, size_t len, void* user) {
    auto& s = self(user);
    if (key == nullptr) return 0;  // the library's "forget the key but keep metadata"; we keep no metadata
    auto r = s.SaveIdentity(ctx(s), *address, Bytes(key, key + len));
    return r ? 0 : failed(s, r.error());
  }
  static int isTrustedIdentity(const signal_protocol_address* address, uint8_t* key, size_t len, void* user) {
    auto& s = self(user);
    auto r = s.IsTrustedIdentity(ctx(s), *address, Bytes(key, key + len));
    if (!r) return failed(s, r.error());
    return *r ? 1 : 0;
  }

  // sender-key store
  static int storeSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t len, uint8_t*, size_t,
                            void* user) {
    auto& s = self(user);
    auto r = s.StoreSenderKey(ctx(s), *name, Bytes(record, record + len));
    return r ? 0 : failed(s, r.error());
  }
  static int loadSenderKey(signal_buffer** record, signal_buffer**, const signal_protocol_sender_key_name* name,
                           void* user) {
    auto& s = self(user);
    auto r = s.LoadSenderKey(ctx(s), *name);
    if (!r) return failed(s, r.error());
    // Zero tells the library that this sender has no key for the group yet; the bytes of a found
    // key are returned with 1.
    if (!*r) return 0;
    const int rc = putBuffer(record, **r);
    return rc < 0 ? rc : 1;
  }
};

Result<std::unique_ptr<SignalStore>> SignalStore::create(Device& device) {
  // Held by a unique pointer from the start, so each early return below runs the destructor, which
  // destroys the store context if it was already made.
  std::unique_ptr<SignalStore> s(new SignalStore(device));
  auto ctx = util::SignalContext::create();
  if (!ctx) return fail(ctx.error());
  s->signal_ = std::move(*ctx);
  if (signal_protocol_store_context_create(&s->store_, s->signal_->get()) < 0) {
    return fail(Error("failed to create Signal store context"));
  }
  using C = Callbacks;
  // The raw address of the heap object. Moving the unique pointer out to the caller does not
  // change it, so the callbacks keep pointing at the right store.
  void* user = s.get();
  // The order of the entries must match the library's struct. The null entry is the destroy
  // function: the user pointer is owned elsewhere, so the library has nothing to free. The library
  // copies these tables, so they can be locals.
  const signal_protocol_session_store sessions{
      &C::loadSession,   &C::getSubDeviceSessions, &C::storeSession, &C::containsSession,
      &C::deleteSession, &C::deleteAllSessions,    nullptr,          user};
  const signal_protocol_pre_key_store preKeys{&C::loadPreKey,   &C::storePreKey, &C::containsPreKey,
                                              &C::removePreKey, nullptr,         user};
  const signal_protocol_signed_pre_key_store signedPreKeys{
      &C::loadSignedPreKey, &C::storeSignedPreKey, &C::containsSignedPreKey, &C::removeSignedPreKey, nullptr, user};
  const signal_protocol_identity_key_store identities{
      &C::getIdentityKeyPair, &C::getLocalRegistrationID, &C::saveIdentity, &C::isTrustedIdentity, nullptr, user};
  const signal_protocol_sender_key_store senderKeys{&C::storeSenderKey, &C::loadSenderKey, nullptr, user};
  if (signal_protocol_store_context_set_session_store(s->store_, &sessions) < 0 ||
      signal_protocol_store_context_set_pre_key_store(s->store_, &preKeys) < 0 ||
      signal_protocol_store_context_set_signed_pre_key_store(s->store_, &signedPreKeys) < 0 ||
      signal_protocol_store_context_set_identity_key_store(s->store_, &identities) < 0 ||
      signal_protocol_store_context_set_sender_key_store(s->store_, &senderKeys) < 0) {
    return fail(Error("failed to attach the device's stores to the Signal store context"));
  }
  return s;
}

SignalStore::~SignalStore() {
  // This runs before the members are destroyed, so the library context in signal_ still exists
  // while the store context is taken down.
  if (store_ != nullptr) signal_protocol_store_context_destroy(store_);
}

Result<void> SignalStore::Run(const Context& ctx,
                              const std::function<int(signal_protocol_store_context*, signal_context*)>& fn) {
  // One library call at a time per device, because the context and the callback error are single
  // fields that the callbacks find through the user pointer.
  std::lock_guard lock(runMu_);
  // The values of an enclosing Run are put aside and restored afterwards, so a nested call cannot
  // leave its own context behind or swallow the outer error.
  const Context* outer = current_;
  auto outerError = std::move(callbackError_);
  current_ = &ctx;
  // Moving from an optional leaves it holding a value, so without this reset an earlier error
  // would look like one from this call and would also block new ones in failed.
  callbackError_.reset();
  const int rc = fn(store_, signal_->get());
  auto err = std::move(callbackError_);
  current_ = outer;
  callbackError_ = std::move(outerError);
  // The recorded error comes first because it names the store and address, while the code only
  // says that something failed. It is returned even if the library went on and ended with a
  // non-negative code.
  if (err) return fail(*err);
  if (rc < 0) return fail(Error(fmt::format("signal protocol error {}", rc)));
  return util::ok();
}

SessionLocks SignalStore::LockSessions(const std::vector<std::string>& addresses) {
  // A set gives both ascending order and no duplicates. Two addresses on the same stripe must take
  // it once, or the caller would wait for itself. Pass all addresses in one call: a second call
  // while holding locks could need a lower index and break the order.
  std::set<std::size_t> stripes;
  // The store's address spreads the stripes of one contact's sessions over the stores.
  const std::size_t store =
      static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(this) * std::uint64_t{0x9e3779b97f4a7c15}) >> 32);
  // The combined hash picks one of 4096 stripes: 4100 and 8196 both give stripe 4. Unrelated
  // sessions can therefore share a lock, which costs waiting but no correctness.
  for (const auto& a : addresses) stripes.insert((std::hash<std::string>{}(a) ^ store) % kSessionStripes);
  SessionLocks locks;
  locks.held_.reserve(stripes.size());
  for (auto i : stripes) locks.held_.emplace_back(sessionStripes[i]);
  return locks;
}

Result<SignalStore::CachedSessions> SignalStore::WithCachedSessions(const Context& ctx,
                                                                    const std::vector<std::string>& addresses) {
  CachedSessions out{{}, ctx};
  // With no addresses the caller's context comes back unchanged and no new cache is made.
  if (addresses.empty()) return out;
  auto sessions = device_.Sessions()->GetManySessions(ctx, addresses);
  if (!sessions) return fail(Error::wrap("failed to prefetch sessions", sessions.error()));
  auto cache = std::make_shared<SessionCache>();
  // Nobody else sees the cache yet; the one uncontended take keeps its rule without exceptions.
  {
    util::WriterLock fill(cache->mu);
    for (auto& [addr, bytes] : *sessions) {
      // An empty value stands for an address without a session. It is cached as well, so later
      // checks need no storage query.
      const bool found = !bytes.empty();
      if (found && !knownReadable(addr, bytes)) {
        // A record the library cannot read is left out, so its later load goes to storage
        // and fails there with the address named.
        session_record* record = nullptr;
        if (session_record_deserialize(&record, bytes.data(), bytes.size(), context()) < 0) {
          device_.Log->Errorf("Failed to deserialize session address={}", addr);
          continue;
        }
        SIGNAL_UNREF(record);
      }
      // Stored as clean, so an unchanged session is not written back. An address that the batch
      // read did not return gets no entry and is looked up in storage when needed.
      cache->entries[addr] = CacheEntry{false, found, std::move(bytes)};
      out.existing[addr] = found;
    }
  }
  out.ctx = util::withValue(ctx, kSessionCacheKey, std::move(cache));
  return out;
}

Context SignalStore::WithStagedWrites(const Context& ctx) {
  if (auto cache = cacheOf(ctx)) {
    util::WriterLock lock(cache->mu);
    // Switches the existing cache over in place, which keeps the prefetched sessions and affects
    // every context sharing it. Writes made before this point are not taken back.
    cache->stagesAll = true;
    return ctx;
  }
  auto cache = std::make_shared<SessionCache>(true);
  // Reads that miss this empty cache still go to storage. The writes are held back only for calls
  // made with the returned context, not with the one passed in.
  return util::withValue(ctx, kSessionCacheKey, std::move(cache));
}

Result<void> SignalStore::PutCachedSessions(const Context& ctx) {
  auto cache = cacheOf(ctx);
  // No cache means that writes already went to storage directly, so there is nothing to commit.
  if (!cache) return util::ok();
  std::unordered_map<std::string, CacheEntry> entries;
  std::unordered_map<std::string, std::optional<Bytes>> identities;
  std::map<std::pair<std::string, std::string>, Bytes> senderKeys;
  std::set<std::uint32_t> removedPreKeys;
  {
    util::WriterLock lock(cache->mu);
    // The contents are taken out under the lock and written after it is released, so slow storage
    // calls do not block readers. The cache is empty afterwards: a second commit writes nothing,
    // and later loads go to storage.
    entries.swap(cache->entries);
    identities.swap(cache->identities);
    senderKeys.swap(cache->senderKeys);
    removedPreKeys.swap(cache->removedPreKeys);
  }
  std::unordered_map<std::string, Bytes> dirty;
  for (auto& [addr, entry] : entries) {
    // Take A prefetched and unchanged, B stored anew and C deleted: A is skipped here, C is
    // deleted at once, and B is collected for the single batch write below.
    if (!entry.Dirty) continue;
    if (!entry.Found) {
      if (auto r = device_.Sessions()->DeleteSession(ctx, addr); !r)
        return fail(Error::wrap(fmt::format("failed to delete session with {}", addr), r.error()));
      continue;
    }
    dirty.emplace(addr, std::move(entry.Record));
  }
  if (!dirty.empty()) {
    if (auto r = device_.Sessions()->PutManySessions(ctx, dirty); !r) {
      return fail(Error::wrap("failed to store cached sessions", r.error()));
    }
    // These records passed through the library and are now in storage, so their next load can skip
    // the parse.
    for (const auto& [addr, record] : dirty) noteReadable(addr, record);
  }
  for (const auto& [addr, key] : identities) {
    // An empty key is a staged deletion from DeleteIdentity; anything else is the 32-byte key to
    // store.
    auto r = key ? device_.Identities()->PutIdentity(ctx, addr, *key) : device_.Identities()->DeleteIdentity(ctx, addr);
    if (!r) return fail(Error::wrap(fmt::format("failed to store identity of {}", addr), r.error()));
  }
  for (const auto& [name, record] : senderKeys) {
    if (auto r = device_.SenderKeys()->PutSenderKey(ctx, name.first, name.second, record); !r)
      return fail(
          Error::wrap(fmt::format("failed to store sender key from {} for {}", name.second, name.first), r.error()));
  }
  // Used pre-keys go last. The first failure above ends the commit, so a stored pre-key is not
  // removed unless the sessions, identities and sender keys were written before it.
  for (auto id : removedPreKeys) {
    if (auto r = device_.PreKeys()->RemovePreKey(ctx, id); !r)
      return fail(Error::wrap(fmt::format("failed to remove prekey {}", id), r.error()));
  }
  return util::ok();
}

}  // namespace parlo::store
