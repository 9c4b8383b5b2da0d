// App-state sync: fetching a collection batch by batch, applying it, asking the account's
// own devices for missing keys, the server's sync notices and recovery answers.
#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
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
Result<void> Client::sendAppStateKeyRequest(const Context& ctx, const E2E::Message& msg) {
  E2E::Message request = msg;
  auto [resp, err] = SendPeerMessage(ctx, request);
  if (err) return fail(*err);
  return util::ok();
}

// Snapshots and large patches live on the media hosts; the reference carries the keys and
// hashes the download checks before anything is decoded.
appstate::DownloadExternalFunc Client::appStateDownload() {
  return [this](const Context& ctx, const appstate::ss::ExternalBlobReference& ref) -> Result<util::Bytes> {
    return Download(ctx, ref);
  };
}

Result<void> Client::FetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced) {
  std::vector<Event> events;
  auto r = fetchAppState(ctx, name, fullSync, onlyIfNotSynced, events);
  // What was applied before a failure is stored, so its events are due as well.
  for (const auto& evt : events) (void)dispatchEvent(evt);
  return r;
}

Result<std::vector<Event>> Client::fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                                 bool onlyIfNotSynced) {
  std::vector<Event> events;
  if (auto r = fetchAppState(ctx, name, fullSync, onlyIfNotSynced, events); !r) return fail(r.error());
  return events;
}

Result<void> Client::fetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced,
                                   std::vector<Event>& events) {
  std::lock_guard lk(appStateSyncLock_);
  auto store = Store->AppState();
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
  const bool emit = !fullSync || EmitAppStateEventsOnFullSync;
  std::vector<Event> quiet;
  std::vector<Event>* collect = emit ? &events : (FullSyncEventHandler ? &quiet : nullptr);
  // Whatever was applied reaches the embedder's handler, also when a later batch fails.
  struct HandOver {
    Client& c;
    std::vector<Event>& quiet;
    ~HandOver() {
      for (const auto& evt : quiet) c.FullSyncEventHandler(evt);
    }
  } handOver{*this, quiet};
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
    Log->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    events.push_back(AppStateSyncComplete{name, state.Version, false});
  } else {
    Log->Debugf("Synced app state {} from version {} to {}", name, startVersion, state.Version);
  }
  return util::ok();
}

Result<appstate::PatchList> Client::fetchAppStatePatches(const Context& ctx, const std::string& name,
                                                         uint64_t fromVersion, bool snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
  if (!snapshot) attrs.Set("version", std::to_string(fromVersion));
  binary::Node sync{"sync", {}, std::vector<binary::Node>{{"collection", std::move(attrs), {}}}};
  auto resp = sendIQ(ctx, serverQuery("w:sync:app:state", InfoQueryType::Set, std::move(sync)));
  if (!resp) return fail(resp.error());
  auto [collection, found] = (*resp)->GetOptionalChildByTag({"sync", "collection"});
  if (!found) return fail(MakeElementMissingError("collection", "app state patch response"));
  return appstate::ParsePatchList(ctx, collection, appStateDownload());
}

Result<appstate::HashState> Client::applyAppStatePatches(const Context& ctx, const std::string& name,
                                                         const appstate::HashState& state,
                                                         const appstate::PatchList& patches, bool fullSync,
                                                         std::vector<Event>* events) {
  appstate::HashState reached = state;
  if (auto r = applyAppStatePatches(ctx, name, state, patches, fullSync, events, reached); !r) return fail(r.error());
  return reached;
}

Result<void> Client::applyAppStatePatches(const Context& ctx, const std::string& name, const appstate::HashState& state,
                                          const appstate::PatchList& patches, bool fullSync, std::vector<Event>* events,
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
    util::spawn(
        [self = shared_from_this(), patches] { self->requestMissingAppStateKeys(self->BackgroundEventCtx, patches); });
  } else {
    (void)dispatchEvent(AppStateSyncError{name, decoded.error(), fullSync});
    if (isMismatch(decoded.error())) recoverAppState(name);
  }
  return fail(Error::wrap(fmt::format("failed to decode app state {} patches", name), decoded.error()));
}

void Client::requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches) {
  std::vector<util::Bytes> wanted;
  {
    std::unique_lock lk(appStateKeyRequestsLock_);
    auto missing = appStateProc_->GetMissingKeyIDs(ctx, patches);
    const auto now = clock().wallNow();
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

void Client::requestAppStateKeys(const Context& ctx, const std::vector<util::Bytes>& keyIDs) {
  if (keyIDs.empty()) return;
  E2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  std::string texts;
  for (const auto& id : keyIDs) {
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(id.data(), id.size());
    texts += (texts.empty() ? "" : " ") + util::hexEncode(id);
  }
  Log->Infof("Sending key request for app state keys [{}]", texts);
  if (auto r = sendAppStateKeyRequest(ctx, msg); !r)
    Log->Warnf("Failed to send app state key request: {}", r.error().message());
}

void Client::recoverAppState(const std::string& name) {
  const std::string reqID = GenerateMessageID();
  int attempt = 0;
  {
    std::lock_guard lk(appStateRecoveryLock_);
    auto& r = appStateRecoveries_[name];
    // One request at a time: the one sent waits for its answer or its fallback.
    if (!r.requestID.empty()) return;
    if (r.attempts >= kRecoveryAttempts) {
      Log->Errorf(
          "Gave up recovering app state {} after {} attempts; it stays at its stored version until a sync "
          "of it succeeds",
          name, r.attempts);
      return;
    }
    attempt = ++r.attempts;
    r.requestID = reqID;
    std::weak_ptr<Client> weak = shared_from_this();
    r.fallback = clock().scheduleAfter(AppStateRecoveryTimeout, [weak, name, reqID] {
      if (auto self = weak.lock()) {
        util::spawn([self, name, reqID] { self->appStateRecoveryTimedOut(name, reqID); });
      }
    });
  }
  Log->Warnf("Asking the phone for a recovery snapshot of app state {} (attempt {} of {}, request {})", name, attempt,
             kRecoveryAttempts, reqID);
  E2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  req->mutable_syncdcollectionfatalrecoveryrequest()->set_collectionname(name);
  req->mutable_syncdcollectionfatalrecoveryrequest()->set_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().wallNow().time_since_epoch()).count());
  // Sent outside the sync that failed: that sync holds the app-state lock.
  util::spawn([self = shared_from_this(), msg = std::move(msg), reqID, name]() mutable {
    SendRequestExtra extra;
    extra.ID = reqID;
    extra.Peer = true;
    const auto own = self->Store->ID();
    auto [resp, err] = own ? self->SendMessage(self->BackgroundEventCtx, own->ToNonAD(), msg, {extra})
                           : SendOutcome{SendResponse{}, Error(ErrNotLoggedIn)};
    if (err) {
      self->Log->Warnf(
          "Failed to send app state recovery request {} for {}: {}; syncing it again from version 0 "
          "when the wait is over",
          reqID, name, err->message());
    }
  });
}

void Client::appStateRecoveryTimedOut(const std::string& name, const std::string& requestID) {
  {
    std::lock_guard lk(appStateRecoveryLock_);
    auto it = appStateRecoveries_.find(name);
    if (it == appStateRecoveries_.end() || it->second.requestID != requestID) return;
    it->second.requestID.clear();
  }
  Log->Warnf("No recovery snapshot of app state {} came for request {}; syncing it again from version 0", name,
             requestID);
  if (auto r = FetchAppState(BackgroundEventCtx, name, true, false); !r) {
    Log->Errorf("Failed to sync app state {} again from version 0: {}", name, r.error().message());
  } else {
    Log->Infof("Recovered app state {} by syncing it again from version 0", name);
  }
}

void Client::appStateRecovered(const std::string& name) {
  std::lock_guard lk(appStateRecoveryLock_);
  auto it = appStateRecoveries_.find(name);
  if (it == appStateRecoveries_.end()) return;
  it->second.fallback.cancel();
  appStateRecoveries_.erase(it);
}

void Client::handleAppStateNotification(const Context& ctx, const NodePtr& node) {
  for (const auto& collection : node->GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    const std::string name = ag.String("name");
    const uint64_t version = ag.Uint64("version");
    Log->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    auto r = FetchAppState(ctx, name, false, false);
    if (!r) {
      Log->Errorf("Failed to sync app state after notification: {}", r.error().message());
      // Without a connection the other collections would fail the same way.
      if (r.error().is(ErrNotConnected) || r.error().is(ErrIQDisconnected)) return;
    }
  }
}

bool Client::handleAppStateRecovery(const Context& ctx, const E2E::PeerDataOperationRequestResponseMessage& resp) {
  const std::string& reqID = resp.stanzaid();
  if (resp.peerdataoperationresult_size() == 0 ||
      !resp.peerdataoperationresult(0).has_syncdsnapshotfatalrecoveryresponse()) {
    Log->Warnf("No app state recovery data received for {}", reqID);
    return true;
  }
  if (resp.peerdataoperationresult_size() > 1) {
    Log->Warnf("Unexpected number of app state recovery results for {}: {}", reqID,
               resp.peerdataoperationresult_size());
  }
  auto snapshot = appstate::ParseRecovery(resp.peerdataoperationresult(0).syncdsnapshotfatalrecoveryresponse());
  if (!snapshot) {
    Log->Warnf("Failed to parse app state recovery blob for {}: {}", reqID, snapshot.error().message());
    return true;
  }
  const std::string name = (*snapshot)->collectionname();
  const uint64_t version = (*snapshot)->version().version();
  std::vector<Event> events;
  {
    std::lock_guard lk(appStateSyncLock_);
    auto current = Store->AppState()->GetAppStateVersion(ctx, name);
    if (!current) {
      Log->Errorf("Failed to get current app state {} version for {}: {}", name, reqID, current.error().message());
      return true;
    }
    if (current->Version >= version) {
      Log->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to recovery "
          "version {}",
          reqID, current->Version, version);
      return true;
    }
    Log->Debugf("Handling app state recovery response for {}", reqID);
    auto mutations = appStateProc_->ProcessRecovery(ctx, **snapshot);
    if (!mutations) {
      Log->Warnf("Failed to parse app state recovery blob for {}: {}", reqID, mutations.error().message());
      return true;
    }
    std::vector<Event> quiet;
    std::vector<Event>* collect = EmitAppStateEventsOnFullSync ? &events : (FullSyncEventHandler ? &quiet : nullptr);
    auto collected = collectEventsToDispatch(ctx, name, *mutations, true, collect);
    for (const auto& evt : quiet) FullSyncEventHandler(evt);
    if (!collected) {
      Log->Warnf("Failed to collect app state events for {}: {}", reqID, collected.error().message());
      return true;
    }
  }
  appStateRecovered(name);
  events.push_back(AppStateSyncComplete{name, version, true});
  for (const auto& evt : events) {
    if (dispatchEvent(evt)) return false;
  }
  Log->Debugf("Finished handling app state recovery response for {} ({} to v{})", reqID, name, version);
  return true;
}

Result<void> Client::fetchAppStateAfterKeyShare(const Context& ctx, const std::string& name, bool onlyIfNotSynced) {
  return FetchAppState(ctx, name, false, onlyIfNotSynced);
}

void Client::dispatchEventsInBackground(std::vector<Event> events) {
  if (events.empty()) return;
  util::spawn([self = shared_from_this(), events = std::move(events)] {
    for (const auto& evt : events) (void)self->dispatchEvent(evt);
  });
}

}  // namespace parlo
