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
  auto events = fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
  if (!events) return fail(events.error());
  for (const auto& evt : *events) (void)dispatchEvent(evt);
  return util::ok();
}

Result<std::vector<Event>> Client::fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                                 bool onlyIfNotSynced) {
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
    return std::vector<Event>{};
  }
  std::vector<Event> events;
  std::vector<Event>* collect = (!fullSync || EmitAppStateEventsOnFullSync) ? &events : nullptr;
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
    auto applied = applyAppStatePatches(ctx, name, state, *patches, fullSync, collect);
    if (!applied) return fail(applied.error());
    state = *applied;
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
  if (fullSync) {
    Log->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    events.push_back(AppStateSyncComplete{name, state.Version, false});
  } else {
    Log->Debugf("Synced app state {} from version {} to {}", name, startVersion, state.Version);
  }
  return events;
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
  auto decoded = appStateProc_->DecodePatches(ctx, patches, state, true);
  if (!decoded) {
    if (decoded.error().is(appstate::ErrKeyNotFound)) {
      util::spawn([self = shared_from_this(), patches] {
        self->requestMissingAppStateKeys(self->BackgroundEventCtx, patches);
      });
    } else {
      (void)dispatchEvent(AppStateSyncError{name, decoded.error(), fullSync});
    }
    return fail(Error::wrap(fmt::format("failed to decode app state {} patches", name), decoded.error()));
  }
  if (auto r = collectEventsToDispatch(ctx, name, decoded->Mutations, fullSync, events); !r) return fail(r.error());
  return decoded->State;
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
    if (auto r = collectEventsToDispatch(ctx, name, *mutations, true, EmitAppStateEventsOnFullSync ? &events : nullptr);
        !r) {
      Log->Warnf("Failed to collect app state events for {}: {}", reqID, r.error().message());
      return true;
    }
  }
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
