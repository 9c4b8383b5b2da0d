#pragma once

// The app-state sync of one client: the processor of the collections, the sync lock, the keys
// asked of the phone and the recovery of collections whose patches fail verification, with the
// private steps of a sync and a send. The public app-state operations are Client's.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/client.h"
#include "parlo/internal/client_core.h"
#include "parlo/util/clock.h"
#include "parlo/util/mutex.h"

namespace WAWebProtobufsE2E {
class AppStateSyncKeyShare;
class PeerDataOperationRequestResponseMessage;
}  // namespace WAWebProtobufsE2E
namespace WAServerSync {
class ExternalBlobReference;
}
namespace parlo::appstate {
class Processor;
struct PatchList;
struct HashState;
struct Mutation;
}  // namespace parlo::appstate

namespace parlo {

class AppStateSync {
 public:
  explicit AppStateSync(ClientCore& core);
  AppStateSync(const AppStateSync&) = delete;
  AppStateSync& operator=(const AppStateSync&) = delete;

  // The keys and recovery snapshots the phone sends in protocol messages.
  void handleAppStateSyncKeyShare(const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& keys);
  bool handleAppStateRecovery(const Context& ctx,
                              const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp);
  // One collection's sync; its events come back for the caller to dispatch.
  Result<std::vector<Event>> fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                           bool onlyIfNotSynced);
  // The same, leaving in events what was applied also when a later batch fails.
  Result<void> fetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced,
                             std::vector<Event>& events);
  // The same, handing publish the events of each batch once it is stored (with the app-state
  // lock held: publish must not sync or send app state).
  using StoredEvents = std::function<void(std::vector<Event>&)>;
  Result<void> fetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced,
                             const StoredEvents& publish);
  // What became of an accepted change: the collection version it was sent against, and the
  // events of the sync after it, which the caller then dispatches.
  struct SentAppState {
    uint64_t baseVersion = 0;
    std::vector<Event> synced;
  };
  Result<void> sendAppState(const Context& ctx, appstate::PatchInfo patch, bool allowRetry,
                            SentAppState* sent = nullptr);
  // How blobs held outside an app-state answer are fetched.
  std::function<Result<util::Bytes>(const Context&, const WAServerSync::ExternalBlobReference&)> appStateDownload();
  void dispatchEventsInBackground(std::vector<Event> events);

 private:
  friend class DangerousInternalClient;
  Result<void> fetchAppStateAfterKeyShare(const Context& ctx, const std::string& name, bool onlyIfNotSynced);
  Result<appstate::PatchList> fetchAppStatePatches(const Context& ctx, const std::string& name, uint64_t fromVersion,
                                                   bool snapshot);
  Result<appstate::HashState> applyAppStatePatches(const Context& ctx, const std::string& name,
                                                   const appstate::HashState& state, const appstate::PatchList& patches,
                                                   bool fullSync, std::vector<Event>* events);
  // The same, leaving in reached the state after the last patch stored, also on a failure.
  Result<void> applyAppStatePatches(const Context& ctx, const std::string& name, const appstate::HashState& state,
                                    const appstate::PatchList& patches, bool fullSync, std::vector<Event>* events,
                                    appstate::HashState& reached);
  void requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches);
  // Recovery of a collection whose patches fail in a way another sync would meet again: the
  // phone is asked for its snapshot and, when none comes in time, the collection is synced
  // again from version 0. An attempt that fails is followed by the next after a wait that
  // grows with each, until a sync of the collection succeeds.
  void recoverAppState(const std::string& name);
  void retryAppStateRecovery(const std::string& name);
  void askForAppStateRecovery(const std::string& name);
  void appStateRecoveryTimedOut(const std::string& name, const std::string& requestID);
  void appStateRecovered(const std::string& name);
  void requestAppStateKeys(const Context& ctx, const std::vector<util::Bytes>& keyIDs);
  Result<void> sendAppStateKeyRequest(const Context& ctx, const WAWebProtobufsE2E::Message& msg);
  Result<void> collectEventsToDispatch(const Context& ctx, const std::string& name,
                                       const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                       std::vector<Event>* events);
  // The mutation's store update and its event; a failed store update fails it.
  Result<std::optional<Event>> dispatchAppState(const Context& ctx, const std::string& name,
                                                const appstate::Mutation& mutation, bool fullSync);
  // Splits the contact records off for the one bulk write of a full sync.
  static std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> filterContacts(
      const std::vector<appstate::Mutation>& mutations);
  friend class Client;
  ClientCore& core_;
  // Made in the constructor; it has locks of its own.
  std::shared_ptr<appstate::Processor> appStateProc_;
  // One collection sync, recovery or send conflict at a time.
  util::Mutex appStateSyncLock_;
  // App-state keys this device asked its phone for: lower-case hex key ID to request time.
  util::SharedMutex appStateKeyRequestsLock_;
  std::map<std::string, util::WallTime> appStateKeyRequests_ GUARDED_BY(appStateKeyRequestsLock_);
  // Collections being recovered. State below is protected by appStateRecoveryLock_, which is
  // never held while sending or syncing.
  struct appStateRecovery {
    int attempts = 0;       // requests sent since the collection last synced
    std::string requestID;  // of the request that waits for its answer
    util::Timer fallback;   // the re-sync from version 0 when no answer comes
    util::Timer retry;      // the next attempt, once its wait is over
  };
  util::Mutex appStateRecoveryLock_;
  std::map<std::string, appStateRecovery> appStateRecoveries_ GUARDED_BY(appStateRecoveryLock_);
};

}  // namespace parlo
