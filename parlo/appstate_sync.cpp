// App-state sync: fetching a collection batch by batch, applying it, asking the account's
// own devices for missing keys, the server's sync notices and recovery answers.
#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/internal/notifications.h"
#include "parlo/types/events/events.h"
#include "parlo/util/worker_pool.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace parlo {

namespace E2E = WAWebProtobufsE2E;
using types::events::AppStateSyncComplete;
using types::events::AppStateSyncError;

namespace {

constexpr auto kKeyRequestInterval = std::chrono::hours(24);
// The wait before the second recovery attempt of a collection; it doubles with every attempt
// after it, up to the longest.
constexpr util::Duration kRecoveryBackoff = std::chrono::minutes(1);
constexpr util::Duration kLongestRecoveryBackoff = std::chrono::hours(1);

// A failure that another sync of the same patches would meet again: the stored state and the
// service's patches disagree, or what the service holds cannot be read or had.
bool willRepeat(const util::Error& err) {
  // A download or fetch ended by its context (a stop, a deadline) says nothing of the data.
  if (err.is(util::ErrCanceled) || err.is(util::ErrDeadlineExceeded)) return false;
  return err.is(appstate::ErrMismatchingLTHash) || err.is(appstate::ErrMismatchingPatchMAC) ||
         err.is(appstate::ErrMismatchingContentMAC) || err.is(appstate::ErrMismatchingIndexMAC) ||
         err.is(appstate::ErrValueBlobTooShort) || err.is(appstate::ErrUndecodable) ||
         err.is(appstate::ErrExternalBlobUnavailable);
}

// The wait before attempt number `attempt` (from 2) of a recovery.
util::Duration recoveryBackoff(int attempt) {
  util::Duration d = kRecoveryBackoff;
  for (int i = 2; i < attempt && d < kLongestRecoveryBackoff; ++i) d *= 2;
  return std::min(d, kLongestRecoveryBackoff);
}

}  // namespace

// The request goes to the account's primary phone as a peer message.
AppStateSync::AppStateSync(ClientCore& core)
    : core_(core), appStateProc_(appstate::Processor::NewProcessor(core.store(), core.log()->Sub("AppState"))) {}

Result<void> AppStateSync::sendAppStateKeyRequest(const Context& ctx, const E2E::Message& msg) {
  E2E::Message request = msg;
  auto [resp, err] = core_.sendPeerMessage(ctx, request);
  if (err) return fail(*err);
  return util::ok();
}

// Snapshots and large patches live on the media hosts; the reference carries the keys and
// hashes the download checks before anything is decoded.
appstate::DownloadExternalFunc AppStateSync::appStateDownload() {
  return [this](const Context& ctx, const appstate::ss::ExternalBlobReference& ref) -> Result<util::Bytes> {
    return core_.download(ctx, ref);
  };
}

Result<void> Client::FetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced) {
  // Each batch's events as soon as it is stored: a process that ends during a long fetch has
  // published what it stored, and what was applied before a failure is published as well.
  return appState_->fetchAppState(ctx, name, fullSync, onlyIfNotSynced, [this](std::vector<Event>& stored) {
    for (const auto& evt : stored) (void)dispatchEvent(evt);
  });
}

Result<std::vector<Event>> AppStateSync::fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                                       bool onlyIfNotSynced) {
  std::vector<Event> events;
  if (auto r = fetchAppState(ctx, name, fullSync, onlyIfNotSynced, events); !r) return fail(r.error());
  return events;
}

Result<void> AppStateSync::fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                         bool onlyIfNotSynced, std::vector<Event>& events) {
  return fetchAppState(ctx, name, fullSync, onlyIfNotSynced, [&events](std::vector<Event>& stored) {
    events.insert(events.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
  });
}

Result<void> AppStateSync::fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                         bool onlyIfNotSynced, const StoredEvents& publish) {
  util::MutexLock lk(appStateSyncLock_);
  auto store = core_.store()->AppState();
  // A device not linked yet has no stores to keep app state in.
  if (!store) return fail(Error(ErrNotLoggedIn));
  if (fullSync) {
    if (auto r = store->DeleteAppStateVersion(ctx, name); !r)
      return fail(Error::wrap(fmt::format("failed to reset app state {} version", name), r.error()));
  }
  auto version = store->GetAppStateVersion(ctx, name);
  if (!version) return fail(Error::wrap(fmt::format("failed to get app state {} version", name), version.error()));
  appstate::HashState state{version->Version, version->Hash};
  const uint64_t startVersion = state.Version;
  if (state.Version == 0) {
    fullSync = true;
  } else if (onlyIfNotSynced) {
    return util::ok();
  }
  const bool emit = !fullSync || core_.options().EmitAppStateEventsOnFullSync;
  std::vector<Event> batch;
  std::vector<Event>* collect = emit || core_.options().FullSyncEventHandler ? &batch : nullptr;
  // What a batch stored goes out before the next is fetched, also when a later one fails.
  auto handOver = [&] {
    if (emit) {
      if (!batch.empty()) publish(batch);
    } else {
      for (const auto& evt : batch) core_.options().FullSyncEventHandler(evt);
    }
    batch.clear();
  };
  bool wantSnapshot = fullSync;
  for (;;) {
    auto patches = fetchAppStatePatches(ctx, name, state.Version, wantSnapshot);
    if (!patches) {
      if (willRepeat(patches.error())) {
        (void)core_.dispatchEvent(AppStateSyncError{name, patches.error(), fullSync});
        recoverAppState(name);
      }
      return fail(Error::wrap(fmt::format("failed to fetch app state {} patches", name), patches.error()));
    }
    if (patches->Snapshot && !wantSnapshot)
      return fail(Error(fmt::format("server unexpectedly returned snapshot for {} without asking", name)));
    if (patches->Snapshot && !(state == appstate::HashState{})) {
      return fail(Error(
          fmt::format("unexpected non-empty input state (v{}) for {} when applying snapshot", state.Version, name)));
    }
    const uint64_t before = state.Version;
    auto applied = applyAppStatePatches(ctx, name, appstate::HashState(state), *patches, fullSync, collect, state);
    handOver();
    if (!applied) return applied;
    if (!patches->HasMorePatches) break;
    // A service that keeps announcing more without moving the version would loop for ever.
    if (state.Version == before) {
      return fail(
          Error(fmt::format("app state sync of {} made no progress at version {} although more patches "
                            "were announced",
                            name, state.Version)));
    }
    wantSnapshot = false;
  }
  appStateRecovered(name);
  if (fullSync) {
    core_.log()->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    std::vector<Event> complete{AppStateSyncComplete{name, state.Version, false}};
    publish(complete);
  } else {
    core_.log()->Debugf("Synced app state {} from version {} to {}", name, startVersion, state.Version);
  }
  return util::ok();
}

Result<appstate::PatchList> AppStateSync::fetchAppStatePatches(const Context& ctx, const std::string& name,
                                                               uint64_t fromVersion, bool snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
  if (!snapshot) attrs.Set("version", std::to_string(fromVersion));
  binary::Node sync{"sync", {}, std::vector<binary::Node>{{"collection", std::move(attrs), {}}}};
  auto resp = core_.sendIQ(ctx, serverQuery("w:sync:app:state", InfoQueryType::Set, std::move(sync)));
  if (!resp) return fail(resp.error());
  auto [collection, found] = (*resp)->GetOptionalChildByTag({"sync", "collection"});
  if (!found) return fail(MakeElementMissingError("collection", "app state patch response"));
  return appstate::ParsePatchList(ctx, collection, appStateDownload());
}

Result<appstate::HashState> AppStateSync::applyAppStatePatches(const Context& ctx, const std::string& name,
                                                               const appstate::HashState& state,
                                                               const appstate::PatchList& patches, bool fullSync,
                                                               std::vector<Event>* events) {
  appstate::HashState reached = state;
  if (auto r = applyAppStatePatches(ctx, name, state, patches, fullSync, events, reached); !r) return fail(r.error());
  return reached;
}

Result<void> AppStateSync::applyAppStatePatches(const Context& ctx, const std::string& name,
                                                const appstate::HashState& state, const appstate::PatchList& patches,
                                                bool fullSync, std::vector<Event>* events,
                                                appstate::HashState& reached) {
  reached = state;
  // Each verified patch is applied before it is stored: its store updates and events are
  // never lost to a later patch that fails. Its events are kept only once it is stored, so a
  // patch whose store write failed brings them once, when it is applied again.
  std::optional<Error> collectFailed;
  std::vector<Event> unitEvents;
  uint64_t unitVersion = 0;
  auto keepStored = [&] {
    if (events != nullptr && reached.Version == unitVersion)
      events->insert(events->end(), std::make_move_iterator(unitEvents.begin()),
                     std::make_move_iterator(unitEvents.end()));
    unitEvents.clear();
  };
  auto apply = [&](const std::vector<appstate::Mutation>& mutations, const appstate::HashState& next) -> Result<void> {
    keepStored();  // the unit before this one is stored
    unitVersion = next.Version;
    auto r = collectEventsToDispatch(ctx, name, mutations, fullSync, events != nullptr ? &unitEvents : nullptr);
    if (!r) collectFailed = r.error();
    return r;
  };
  auto decoded = appStateProc_->ApplyPatches(ctx, patches, reached, true, apply);
  keepStored();
  if (decoded) return util::ok();
  if (collectFailed) return fail(*collectFailed);
  if (decoded.error().is(appstate::ErrKeyNotFound)) {
    util::spawn([this, self = core_.keepAlive(), patches] {
      requestMissingAppStateKeys(core_.options().BackgroundEventCtx, patches);
    });
  } else {
    (void)core_.dispatchEvent(AppStateSyncError{name, decoded.error(), fullSync});
    if (willRepeat(decoded.error())) recoverAppState(name);
  }
  return fail(Error::wrap(fmt::format("failed to decode app state {} patches", name), decoded.error()));
}

void AppStateSync::requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches) {
  std::vector<util::Bytes> wanted;
  {
    util::WriterLock lk(appStateKeyRequestsLock_);
    auto missing = appStateProc_->GetMissingKeyIDs(ctx, patches);
    const auto now = core_.clock().wallNow();
    for (auto& id : missing) {
      const std::string text = util::hexEncode(id);
      auto it = appStateKeyRequests_.find(text);
      if (it == appStateKeyRequests_.end() || it->second + kKeyRequestInterval < now) {
        appStateKeyRequests_[text] = now;
        wanted.push_back(std::move(id));
      }
    }
  }
  requestAppStateKeys(ctx, wanted);
}

void AppStateSync::requestAppStateKeys(const Context& ctx, const std::vector<util::Bytes>& keyIDs) {
  if (keyIDs.empty()) return;
  E2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  std::string texts;
  for (const auto& id : keyIDs) {
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(id.data(), id.size());
    texts += (texts.empty() ? "" : " ") + util::hexEncode(id);
  }
  core_.log()->Infof("Sending key request for app state keys [{}]", texts);
  if (auto r = sendAppStateKeyRequest(ctx, msg); !r) {
    core_.log()->Warnf("Failed to send app state key request: {}", r.error().message());
    // Nobody was asked: the next sync that misses these keys asks for them again.
    util::WriterLock lk(appStateKeyRequestsLock_);
    for (const auto& id : keyIDs) appStateKeyRequests_.erase(util::hexEncode(id));
  }
}

void AppStateSync::recoverAppState(const std::string& name) {
  {
    util::MutexLock lk(appStateRecoveryLock_);
    auto& r = appStateRecoveries_[name];
    // One attempt at a time: the one under way waits for its answer, its fallback or its turn.
    if (!r.requestID.empty() || r.retry.active()) return;
    if (r.attempts > 0) {
      const auto wait = recoveryBackoff(r.attempts + 1);
      core_.log()->Warnf("Recovery attempt {} of app state {} failed; the next follows in {} seconds", r.attempts, name,
                         std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      std::weak_ptr<void> weak = core_.keepAlive();
      r.retry = core_.clock().scheduleAfter(wait, [this, weak, name] {
        if (auto self = weak.lock()) util::spawn([this, self, name] { retryAppStateRecovery(name); });
      });
      return;
    }
  }
  askForAppStateRecovery(name);
}

void AppStateSync::retryAppStateRecovery(const std::string& name) {
  {
    util::MutexLock lk(appStateRecoveryLock_);
    auto it = appStateRecoveries_.find(name);
    // Recovered meanwhile, by a sync of its own.
    if (it == appStateRecoveries_.end() || !it->second.retry.active()) return;
    it->second.retry = util::Timer();
  }
  askForAppStateRecovery(name);
}

void AppStateSync::askForAppStateRecovery(const std::string& name) {
  const std::string reqID = core_.generateMessageID();
  int attempt = 0;
  {
    util::MutexLock lk(appStateRecoveryLock_);
    auto& r = appStateRecoveries_[name];
    if (!r.requestID.empty()) return;
    attempt = ++r.attempts;
    r.requestID = reqID;
    std::weak_ptr<void> weak = core_.keepAlive();
    r.fallback = core_.clock().scheduleAfter(core_.options().AppStateRecoveryTimeout, [this, weak, name, reqID] {
      if (auto self = weak.lock()) {
        util::spawn([this, self, name, reqID] { appStateRecoveryTimedOut(name, reqID); });
      }
    });
  }
  core_.log()->Warnf("Asking the phone for a recovery snapshot of app state {} (attempt {}, request {})", name, attempt,
                     reqID);
  E2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  req->mutable_syncdcollectionfatalrecoveryrequest()->set_collectionname(name);
  req->mutable_syncdcollectionfatalrecoveryrequest()->set_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(core_.clock().wallNow().time_since_epoch()).count());
  // Sent outside the sync that failed: that sync holds the app-state lock.
  util::spawn([this, self = core_.keepAlive(), msg = std::move(msg), reqID, name]() mutable {
    SendRequestExtra extra;
    extra.ID = reqID;
    extra.Peer = true;
    const auto own = core_.store()->ID();
    auto [resp, err] = own ? core_.sendMessage(core_.options().BackgroundEventCtx, own->ToNonAD(), msg, {extra})
                           : Client::SendOutcome{SendResponse{}, Error(ErrNotLoggedIn)};
    if (err) {
      core_.log()->Warnf(
          "Failed to send app state recovery request {} for {}: {}; syncing it again from version 0 "
          "when the wait is over",
          reqID, name, err->message());
    }
  });
}

void AppStateSync::appStateRecoveryTimedOut(const std::string& name, const std::string& requestID) {
  {
    util::MutexLock lk(appStateRecoveryLock_);
    auto it = appStateRecoveries_.find(name);
    if (it == appStateRecoveries_.end() || it->second.requestID != requestID) return;
    it->second.requestID.clear();
  }
  core_.log()->Warnf("No recovery snapshot of app state {} came for request {}; syncing it again from version 0", name,
                     requestID);
  if (auto r = core_.fetchAppState(core_.options().BackgroundEventCtx, name, true, false); !r) {
    core_.log()->Errorf("Failed to sync app state {} again from version 0: {}", name, r.error().message());
    // Whatever the cause, the collection is still stuck: the next attempt follows its wait.
    recoverAppState(name);
  } else {
    core_.log()->Infof("Recovered app state {} by syncing it again from version 0", name);
  }
}

void AppStateSync::appStateRecovered(const std::string& name) {
  util::MutexLock lk(appStateRecoveryLock_);
  auto it = appStateRecoveries_.find(name);
  if (it == appStateRecoveries_.end()) return;
  it->second.fallback.cancel();
  it->second.retry.cancel();
  appStateRecoveries_.erase(it);
}

void Notifications::handleAppStateNotification(const Context& ctx, const NodePtr& node) {
  for (const auto& collection : node->GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    const std::string name = ag.String("name");
    const uint64_t version = ag.Uint64("version");
    core_.log()->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    auto r = core_.fetchAppState(ctx, name, false, false);
    if (!r) {
      core_.log()->Errorf("Failed to sync app state after notification: {}", r.error().message());
      // Without a connection the other collections would fail the same way.
      if (r.error().is(ErrNotConnected) || r.error().is(ErrIQDisconnected)) return;
    }
  }
}

bool AppStateSync::handleAppStateRecovery(const Context& ctx,
                                          const E2E::PeerDataOperationRequestResponseMessage& resp) {
  const std::string& reqID = resp.stanzaid();
  if (resp.peerdataoperationresult_size() == 0 ||
      !resp.peerdataoperationresult(0).has_syncdsnapshotfatalrecoveryresponse()) {
    core_.log()->Warnf("No app state recovery data received for {}", reqID);
    return true;
  }
  if (resp.peerdataoperationresult_size() > 1) {
    core_.log()->Warnf("Unexpected number of app state recovery results for {}: {}", reqID,
                       resp.peerdataoperationresult_size());
  }
  auto snapshot = appstate::ParseRecovery(resp.peerdataoperationresult(0).syncdsnapshotfatalrecoveryresponse());
  if (!snapshot) {
    core_.log()->Warnf("Failed to parse app state recovery blob for {}: {}", reqID, snapshot.error().message());
    return true;
  }
  const std::string name = (*snapshot)->collectionname();
  const uint64_t version = (*snapshot)->version().version();
  std::vector<Event> events;
  {
    util::MutexLock lk(appStateSyncLock_);
    auto current = core_.store()->AppState()->GetAppStateVersion(ctx, name);
    if (!current) {
      core_.log()->Errorf("Failed to get current app state {} version for {}: {}", name, reqID,
                          current.error().message());
      return true;
    }
    if (current->Version >= version) {
      core_.log()->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to recovery "
          "version {}",
          reqID, current->Version, version);
      return true;
    }
    core_.log()->Debugf("Handling app state recovery response for {}", reqID);
    // The records the device had with the same value were applied before: they are applied
    // again (the snapshot is the collection's state) but bring no second event. The others
    // are the changes the device missed, with their events.
    std::vector<Event> quiet;
    auto apply = [&](const std::vector<appstate::Mutation>& mutations, const appstate::HashState&) -> Result<void> {
      std::vector<appstate::Mutation> missed, known;
      for (const auto& m : mutations) {
        auto held = core_.store()->AppState()->GetAppStateMutationMAC(ctx, name, m.IndexMAC);
        if (!held) return fail(Error::wrap("failed to read the value MAC held before", held.error()));
        (*held && **held == m.ValueMAC ? known : missed).push_back(m);
      }
      std::vector<Event>* collect = core_.options().FullSyncEventHandler ? &quiet : nullptr;
      if (core_.options().EmitAppStateEventsOnFullSync) collect = &events;
      if (auto r = collectEventsToDispatch(ctx, name, known, true, collect); !r) return r;
      return collectEventsToDispatch(ctx, name, missed, false, &events);
    };
    auto mutations = appStateProc_->ProcessRecovery(ctx, **snapshot, apply);
    if (!mutations) {
      // Its version and hash are not stored (store updates its records made stay, as a later
      // sync makes them again); the wait for the answer goes on to its re-sync.
      core_.log()->Warnf("Failed to apply app state recovery for {}: {}", reqID, mutations.error().message());
      return true;
    }
    for (const auto& evt : quiet) core_.options().FullSyncEventHandler(evt);
  }
  appStateRecovered(name);
  events.push_back(AppStateSyncComplete{name, version, true});
  for (const auto& evt : events) {
    if (core_.dispatchEvent(evt)) return false;
  }
  core_.log()->Debugf("Finished handling app state recovery response for {} ({} to v{})", reqID, name, version);
  return true;
}

Result<void> AppStateSync::fetchAppStateAfterKeyShare(const Context& ctx, const std::string& name,
                                                      bool onlyIfNotSynced) {
  return core_.fetchAppState(ctx, name, false, onlyIfNotSynced);
}

void AppStateSync::dispatchEventsInBackground(std::vector<Event> events) {
  if (events.empty()) return;
  util::spawn([this, self = core_.keepAlive(), events = std::move(events)] {
    for (const auto& evt : events) (void)core_.dispatchEvent(evt);
  });
}

}  // namespace parlo
