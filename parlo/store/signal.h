#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "parlo/store/store.h"
#include "parlo/util/fifo_mutex.h"
#include "parlo/util/mutex.h"
#include "parlo/util/signal_context.h"

struct signal_protocol_store_context;
struct signal_protocol_address;
struct signal_protocol_sender_key_name;

namespace parlo::store {

class Device;

// The Signal address text of a library address: "<name>:<device id>".
std::string SignalAddressText(const signal_protocol_address& address);

// Holds the per-address session locks of a set of addresses until destroyed. Move-only.
class SessionLocks {
 public:
  SessionLocks() = default;
  SessionLocks(SessionLocks&&) noexcept = default;
  SessionLocks& operator=(SessionLocks&&) noexcept = default;
  ~SessionLocks() = default;

 private:
  friend class SignalStore;
  std::vector<std::unique_lock<util::FifoMutex>> held_;
};

// The Signal-protocol library's view of one device: its library context (OpenSSL crypto)
// and a store context whose callbacks read and write the device's own stores.
//
// Locking contract, which every sender, receiver and retry path follows:
//  1. Before reading a session it will change, an operation takes the session locks of
//     every address it touches (LockSessions), and keeps them until its changed sessions
//     are stored: through PutCachedSessions for a send with a session cache or for a
//     decryption's staged writes, or through the library's own store when no cache is used.
//     Load-modify-store of one session therefore never overlaps another operation on the
//     same session, and no operation can write back a copy that another one has already
//     advanced.
//  2. Every call into the library goes through Run, which holds the device's Signal lock
//     (one library call at a time per device) and binds the operation's context to the
//     store callbacks, so they see its session cache and its database transaction.
//  3. Order: session locks first, then the Signal lock (Run); never LockSessions while
//     inside Run. Session locks are not held across network waits.
//  4. A Run may write outside any transaction, and so wait for the database's writer while
//     it holds the Signal lock. A transaction whose work calls Run therefore takes the
//     Signal lock (HoldRun) before it begins, never inside: a transaction holds the writer
//     of a SQLite file for every device of the process, and waiting inside it for a Run
//     that waits for the writer would stall them all for the busy timeout.
//  5. A decryption runs the library outside any transaction with its writes staged
//     (WithStagedWrites) and takes the writer only to store them. Until they are stored, the
//     records no session lock covers, sender keys and one-time pre-keys, are guarded by the
//     Signal lock, held (HoldRun) from the read to the commit; a normal message touches only
//     its session (and that address's identity), so its session lock alone is held.
// Without a staging, sender keys and identities need no session lock: each library call
// loads and stores them within one Run.
class SignalStore {
 public:
  static Result<std::unique_ptr<SignalStore>> create(Device& device);
  ~SignalStore();
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  signal_context* context() const { return signal_->get(); }

  // Runs one library call with the store callbacks bound to ctx. A negative library
  // result is an error; when a store callback failed, that failure is the error.
  Result<void> Run(const Context& ctx, const std::function<int(signal_protocol_store_context*, signal_context*)>& fn);
  // The Signal lock, held until the returned lock goes; Run may be called while it is held.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> HoldRun() { return std::unique_lock(runMu_); }

  // The session locks of these address texts (duplicates allowed), taken in one fixed
  // order so that two operations cannot deadlock.
  SessionLocks LockSessions(const std::vector<std::string>& addresses);

  // Loads the sessions of the addresses in one query into a cache carried by the returned
  // context; the library then works on the cached records. `existing` tells which
  // addresses had a stored session. An empty list returns ctx unchanged and no cache.
  struct CachedSessions {
    std::unordered_map<std::string, bool> existing;
    Context ctx;
  };
  Result<CachedSessions> WithCachedSessions(const Context& ctx, const std::vector<std::string>& addresses);
  // The context with every write of the library's calls made with it held in memory, in the
  // context's session cache (a new one when it has none): sessions, identities, sender keys,
  // pre-key removals and the deletions below. Later reads through the returned context see
  // them; the stores see nothing until PutCachedSessions. Dropping the context drops them.
  Context WithStagedWrites(const Context& ctx);
  // Writes what the context's cache holds changed, its sessions and, when it stages every
  // write, the other records too, with ctx (so inside its transaction when it carries one),
  // and empties the cache.
  Result<void> PutCachedSessions(const Context& ctx);

  // The adapter operations, also callable directly.
  Result<bool> ContainsSession(const Context& ctx, const signal_protocol_address& address);
  Result<std::optional<Bytes>> LoadSession(const Context& ctx, const signal_protocol_address& address);
  Result<void> StoreSession(const Context& ctx, const signal_protocol_address& address, const Bytes& record);
  Result<bool> IsTrustedIdentity(const Context& ctx, const signal_protocol_address& address, const Bytes& key33);
  Result<void> SaveIdentity(const Context& ctx, const signal_protocol_address& address, const Bytes& key33);
  Result<std::optional<Bytes>> LoadPreKey(const Context& ctx, std::uint32_t id);
  Result<void> RemovePreKey(const Context& ctx, std::uint32_t id);
  Result<std::optional<Bytes>> LoadSignedPreKey(std::uint32_t id);
  Result<std::optional<Bytes>> LoadSenderKey(const Context& ctx, const signal_protocol_sender_key_name& name);
  Result<void> StoreSenderKey(const Context& ctx, const signal_protocol_sender_key_name& name, const Bytes& record);
  // Address texts; staged when the context stages every write.
  Result<void> DeleteSession(const Context& ctx, const std::string& address);
  Result<void> DeleteIdentity(const Context& ctx, const std::string& address);

 private:
  explicit SignalStore(Device& device) : device_(device) {}
  struct Callbacks;
  // A session record read from storage is parsed once to know the library can read it, then
  // again by the library. Records this store wrote itself need not be checked: their size and
  // digest are kept by address (a bounded number; forgotten all at once when full), and a
  // record read back with the same bytes counts as readable.
  void noteReadable(const std::string& address, const Bytes& record);
  bool knownReadable(const std::string& address, const Bytes& record);

  Device& device_;
  std::unique_ptr<util::SignalContext> signal_;
  signal_protocol_store_context* store_ = nullptr;
  // Held for the whole of Run; guards the bound context and the callback error.
  std::recursive_mutex runMu_;
  const Context* current_ = nullptr;
  std::optional<util::Error> callbackError_;
  util::Mutex readableMu_;
  std::unordered_map<std::string, std::pair<size_t, size_t>> readable_ GUARDED_BY(readableMu_);
};

}  // namespace parlo::store
