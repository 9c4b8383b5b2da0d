// App-state sync: fetching a collection batch by batch, applying it, asking the account's
// own devices for missing keys, the server's sync notices and recovery answers.
#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "parlo/appstate_sync.h"
#include "parlo/client.h"
#include "parlo/notifications.h"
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
// Recovery requests (each followed by a re-sync from version 0 when unanswered) one stuck
// collection gets before it is left failing until a sync of it succeeds again.
constexpr int kRecoveryAttempts = 3;

// A failure that another sync of the same patches would meet again: the stored state and the
// service's patches disagree.
bool isMismatch(const util::Error& err) {
  return err.is(appstate::ErrMismatchingLTHash) || err.is(appstate::ErrMismatchingPatchMAC) ||
         err.is(appstate::ErrMismatchingContentMAC) || err.is(appstate::ErrMismatchingIndexMAC);
}

}  // namespace

// The request goes to the account's primary phone as a peer message.
AppStateSync::AppStateSync(Client& client)
    : client_(client), appStateProc_(appstate::Processor::NewProcessor(client.Store, client.Log->Sub("AppState"))) {}

Result<void> AppStateSync::sendAppStateKeyRequest(const Context& ctx, const E2E::Message& msg) {
  E2E::Message request = msg;
  auto [resp, err] = client_.SendPeerMessage(ctx, request);
  if (err) return fail(*err);
  return util::ok();
}

// Snapshots and large patches live on the media hosts; the reference carries the keys and
// hashes the download checks before anything is decoded.
appstate::DownloadExternalFunc AppStateSync::appStateDownload() {
  return [this](const Context& ctx, const appstate::ss::ExternalBlobReference& ref) -> Result<util::Bytes> {
    return client_.Download(ctx, ref);
  };
}

Result<void> Client::FetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced) {
  std::vector<Event> events;
  auto r = appState_->fetchAppState(ctx, name, fullSync, onlyIfNotSynced, events);
  // What was applied before a failure is stored, so its events are due as well.
  for (const auto& evt : events) (void)dispatchEvent(evt);
  return r;
}

Result<std::vector<Event>> AppStateSync::fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                                       bool onlyIfNotSynced) {
  std::vector<Event> events;
  if (auto r = fetchAppState(ctx, name, fullSync, onlyIfNotSynced, events); !r) return fail(r.error());
  return events;
}

Result<void> AppStateSync::fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                         bool onlyIfNotSynced, std::vector<Event>& events) {
  std::lock_guard lk(appStateSyncLock_);
  auto store = client_.Store->AppState();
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
  const bool emit = !fullSync || client_.EmitAppStateEventsOnFullSync;
  std::vector<Event> quiet;
  std::vector<Event>* collect = emit ? &events : (client_.FullSyncEventHandler ? &quiet : nullptr);
  // Whatever was applied reaches the embedder's handler, also when a later batch fails.
  struct HandOver {
    Client& c;
    std::vector<Event>& quiet;
    ~HandOver() {
      for (const auto& evt : quiet) c.FullSyncEventHandler(evt);
    }
  } handOver{client_, quiet};
  bool wantSnapshot = fullSync;
  for (;;) {
    auto patches = fetchAppStatePatches(ctx, name, state.Version, wantSnapshot);
    if (!patches) return fail(Error::wrap(fmt::format("failed to fetch app state {} patches", name), patches.error()));
    if (patches->Snapshot && !wantSnapshot)
      return fail(Error(fmt::format("server unexpectedly returned snapshot for {} without asking", name)));
    if (patches->Snapshot && !(state == appstate::HashState{})) {
      return fail(Error(
          fmt::format("unexpected non-empty input state (v{}) for {} when applying snapshot", state.Version, name)));
    }
    const uint64_t before = state.Version;
    if (auto r = applyAppStatePatches(ctx, name, appstate::HashState(state), *patches, fullSync, collect, state); !r)
      return r;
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
    client_.Log->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    events.push_back(AppStateSyncComplete{name, state.Version, false});
  } else {
    client_.Log->Debugf("Synced app state {} from version {} to {}", name, startVersion, state.Version);
  }
  return util::ok();
}

Result<appstate::PatchList> AppStateSync::fetchAppStatePatches(const Context& ctx, const std::string& name,
                                                               uint64_t fromVersion, bool snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
  if (!snapshot) attrs.Set("version", std::to_string(fromVersion));
  binary::Node sync{"sync", {}, std::vector<binary::Node>{{"collection", std::move(attrs), {}}}};
  auto resp = client_.sendIQ(ctx, serverQuery("w:sync:app:state", InfoQueryType::Set, std::move(sync)));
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
  // never lost to a later patch that fails.
  std::optional<Error> collectFailed;
  auto apply = [&](const std::vector<appstate::Mutation>& mutations, const appstate::HashState&) -> Result<void> {
    auto r = collectEventsToDispatch(ctx, name, mutations, fullSync, events);
    if (!r) collectFailed = r.error();
    return r;
  };
  auto decoded = appStateProc_->ApplyPatches(ctx, patches, reached, true, apply);
  if (decoded) return util::ok();
  if (collectFailed) return fail(*collectFailed);
  if (decoded.error().is(appstate::ErrKeyNotFound)) {
    util::spawn([self = client_.shared_from_this(), patches] {
      self->appState_->requestMissingAppStateKeys(self->BackgroundEventCtx, patches);
    });
  } else {
    (void)client_.dispatchEvent(AppStateSyncError{name, decoded.error(), fullSync});
    if (isMismatch(decoded.error())) recoverAppState(name);
  }
  return fail(Error::wrap(fmt::format("failed to decode app state {} patches", name), decoded.error()));
}

void AppStateSync::requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches) {
  std::vector<util::Bytes> wanted;
  {
    std::unique_lock lk(appStateKeyRequestsLock_);
    auto missing = appStateProc_->GetMissingKeyIDs(ctx, patches);
    const auto now = client_.clock().wallNow();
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
  client_.Log->Infof("Sending key request for app state keys [{}]", texts);
  if (auto r = sendAppStateKeyRequest(ctx, msg); !r)
    client_.Log->Warnf("Failed to send app state key request: {}", r.error().message());
}

void AppStateSync::recoverAppState(const std::string& name) {
  const std::string reqID = client_.GenerateMessageID();
  int attempt = 0;
  {
    std::lock_guard lk(appStateRecoveryLock_);
    auto& r = appStateRecoveries_[name];
    // One request at a time: the one sent waits for its answer or its fallback.
    if (!r.requestID.empty()) return;
    if (r.attempts >= kRecoveryAttempts) {
      client_.Log->Errorf(
          "Gave up recovering app state {} after {} attempts; it stays at its stored version until a sync "
          "of it succeeds",
          name, r.attempts);
      return;
    }
    attempt = ++r.attempts;
    r.requestID = reqID;
    std::weak_ptr<Client> weak = client_.shared_from_this();
    r.fallback = client_.clock().scheduleAfter(client_.AppStateRecoveryTimeout, [weak, name, reqID] {
      if (auto self = weak.lock()) {
        util::spawn([self, name, reqID] { self->appState_->appStateRecoveryTimedOut(name, reqID); });
      }
    });
  }
  client_.Log->Warnf("Asking the phone for a recovery snapshot of app state {} (attempt {} of {}, request {})", name,
                     attempt, kRecoveryAttempts, reqID);
  E2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  req->mutable_syncdcollectionfatalrecoveryrequest()->set_collectionname(name);
  req->mutable_syncdcollectionfatalrecoveryrequest()->set_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(client_.clock().wallNow().time_since_epoch()).count());
  // Sent outside the sync that failed: that sync holds the app-state lock.
  util::spawn([self = client_.shared_from_this(), msg = std::move(msg), reqID, name]() mutable {
    SendRequestExtra extra;
    extra.ID = reqID;
    extra.Peer = true;
    const auto own = self->Store->ID();
    auto [resp, err] = own ? self->SendMessage(self->BackgroundEventCtx, own->ToNonAD(), msg, {extra})
                           : Client::SendOutcome{SendResponse{}, Error(ErrNotLoggedIn)};
    if (err) {
      self->Log->Warnf(
          "Failed to send app state recovery request {} for {}: {}; syncing it again from version 0 "
          "when the wait is over",
          reqID, name, err->message());
    }
  });
}

void AppStateSync::appStateRecoveryTimedOut(const std::string& name, const std::string& requestID) {
  {
    std::lock_guard lk(appStateRecoveryLock_);
    auto it = appStateRecoveries_.find(name);
    if (it == appStateRecoveries_.end() || it->second.requestID != requestID) return;
    it->second.requestID.clear();
  }
  client_.Log->Warnf("No recovery snapshot of app state {} came for request {}; syncing it again from version 0", name,
                     requestID);
  if (auto r = client_.FetchAppState(client_.BackgroundEventCtx, name, true, false); !r) {
    client_.Log->Errorf("Failed to sync app state {} again from version 0: {}", name, r.error().message());
  } else {
    client_.Log->Infof("Recovered app state {} by syncing it again from version 0", name);
  }
}

void AppStateSync::appStateRecovered(const std::string& name) {
  std::lock_guard lk(appStateRecoveryLock_);
  auto it = appStateRecoveries_.find(name);
  if (it == appStateRecoveries_.end()) return;
  it->second.fallback.cancel();
  appStateRecoveries_.erase(it);
}

void Notifications::handleAppStateNotification(const Context& ctx, const NodePtr& node) {
  for (const auto& collection : node->GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    const std::string name = ag.String("name");
    const uint64_t version = ag.Uint64("version");
    client_.Log->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    auto r = client_.FetchAppState(ctx, name, false, false);
    if (!r) {
      client_.Log->Errorf("Failed to sync app state after notification: {}", r.error().message());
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
    client_.Log->Warnf("No app state recovery data received for {}", reqID);
    return true;
  }
  if (resp.peerdataoperationresult_size() > 1) {
    client_.Log->Warnf("Unexpected number of app state recovery results for {}: {}", reqID,
                       resp.peerdataoperationresult_size());
  }
  auto snapshot = appstate::ParseRecovery(resp.peerdataoperationresult(0).syncdsnapshotfatalrecoveryresponse());
  if (!snapshot) {
    client_.Log->Warnf("Failed to parse app state recovery blob for {}: {}", reqID, snapshot.error().message());
    return true;
  }
  const std::string name = (*snapshot)->collectionname();
  const uint64_t version = (*snapshot)->version().version();
  std::vector<Event> events;
  {
    std::lock_guard lk(appStateSyncLock_);
    auto current = client_.Store->AppState()->GetAppStateVersion(ctx, name);
    if (!current) {
      client_.Log->Errorf("Failed to get current app state {} version for {}: {}", name, reqID,
                          current.error().message());
      return true;
    }
    if (current->Version >= version) {
      client_.Log->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to recovery "
          "version {}",
          reqID, current->Version, version);
      return true;
    }
    client_.Log->Debugf("Handling app state recovery response for {}", reqID);
    auto mutations = appStateProc_->ProcessRecovery(ctx, **snapshot);
    if (!mutations) {
      client_.Log->Warnf("Failed to parse app state recovery blob for {}: {}", reqID, mutations.error().message());
      return true;
    }
    std::vector<Event> quiet;
    std::vector<Event>* collect =
        client_.EmitAppStateEventsOnFullSync ? &events : (client_.FullSyncEventHandler ? &quiet : nullptr);
    auto collected = collectEventsToDispatch(ctx, name, *mutations, true, collect);
    for (const auto& evt : quiet) client_.FullSyncEventHandler(evt);
    if (!collected) {
      client_.Log->Warnf("Failed to collect app state events for {}: {}", reqID, collected.error().message());
      return true;
    }
  }
  appStateRecovered(name);
  events.push_back(AppStateSyncComplete{name, version, true});
  for (const auto& evt : events) {
    if (client_.dispatchEvent(evt)) return false;
  }
  client_.Log->Debugf("Finished handling app state recovery response for {} ({} to v{})", reqID, name, version);
  return true;
}

Result<void> AppStateSync::fetchAppStateAfterKeyShare(const Context& ctx, const std::string& name,
                                                      bool onlyIfNotSynced) {
  return client_.FetchAppState(ctx, name, false, onlyIfNotSynced);
}

void AppStateSync::dispatchEventsInBackground(std::vector<Event> events) {
  if (events.empty()) return;
  util::spawn([self = client_.shared_from_this(), events = std::move(events)] {
    for (const auto& evt : events) (void)self->dispatchEvent(evt);
  });
}

}  // namespace parlo
