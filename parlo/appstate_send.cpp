// Sending the account's own app-state changes, and the dirty-flag acknowledgement.
#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
#include "parlo/internal/appstate_sync.h"

namespace parlo {

// Sends one patch of the account's own changes while holding the app-state lock, encoded against
// the stored version and hash. An accepted patch does not advance the stored state here: the lock
// is released and an ordinary fetch brings the local copy up to date. On a 409 conflict the
// patches in the answer are applied first, then the send is repeated once from the newly stored
// state. MarkNotDirty stands apart and makes a single query.
Result<void> Client::SendAppState(const Context& ctx, appstate::PatchInfo patch) {
  return appState_->sendAppState(ctx, std::move(patch), true);
}

// The caller must not hold appStateSyncLock_, as this method takes it. `sent` may be null; it is
// filled only once the service has accepted the patch.
Result<void> AppStateSync::sendAppState(const Context& ctx, appstate::PatchInfo patch, bool allowRetry,
                                        SentAppState* sent) {
  // Declared outside the locked block so that the events outlive it and go out after the lock is
  // released.
  std::vector<Event> conflictEvents;
  {
    // A device not linked yet has no stores to keep app state in.
    if (!core_.store()->AppState() || !core_.store()->AppStateKeys()) return fail(Error(ErrNotLoggedIn));
    util::MutexLock lk(appStateSyncLock_);
    auto version = core_.store()->AppState()->GetAppStateVersion(ctx, patch.Type);
    if (!version) return fail(version.error());
    const appstate::HashState state{version->Version, version->Hash};
    auto latest = core_.store()->AppStateKeys()->GetLatestAppStateSyncKeyID(ctx);
    if (!latest) return fail(Error::wrap("failed to get latest app state key ID", latest.error()));
    if (!*latest) return fail(Error("no app state keys found, creating app state keys is not yet supported"));
    auto encoded = appStateProc_->EncodePatch(ctx, **latest, state, patch);
    if (!encoded) return fail(encoded.error());
    binary::Node collection{
        "collection",
        {{"name", patch.Type}, {"version", std::to_string(state.Version)}, {"return_snapshot", false}},
        std::vector<binary::Node>{{"patch", {}, std::move(*encoded)}}};
    // The lock stays held across the request, so the state the patch was encoded on is still the
    // stored one when conflict patches are applied to it.
    auto resp =
        core_.sendIQ(ctx, serverQuery("w:sync:app:state", InfoQueryType::Set,
                                      binary::Node{"sync", {}, std::vector<binary::Node>{std::move(collection)}}));
    if (!resp) return fail(resp.error());
    auto [answer, found] = (*resp)->GetOptionalChildByTag({"sync", "collection"});
    if (!found) return fail(MakeElementMissingError("collection", "app state send response"));
    if (answer.AttrGetter().OptionalString("type") == "error") {
      auto [errNode, hasError] = answer.GetOptionalChildByTag({"error"});
      const Error refusal =
          hasError ? Error(ErrAppStateUpdate,
                           fmt::format("{} ({}): {}", ErrAppStateUpdate.text, patch.Type, errNode.String()))
                   : Error(ErrAppStateUpdate, fmt::format("{}: {}", ErrAppStateUpdate.text, answer.String()));
      const bool conflict = hasError && errNode.AttrGetter().OptionalInt("code") == 409;
      if (!conflict || !allowRetry) return fail(refusal);
      core_.log()->Warnf("Failed to update app state, trying to apply conflicts and retry: {}", refusal.message());
      auto list = appstate::ParsePatchList(ctx, answer, appStateDownload());
      if (!list) {
        return fail(Error::withCause(fmt::format("{} (also, parsing patches in the response failed: {})",
                                                 refusal.message(), list.error().message()),
                                     refusal));
      }
      appstate::HashState reached;
      auto applied = applyAppStatePatches(ctx, patch.Type, state, *list, false, &conflictEvents, reached);
      if (!applied) {
        // The patches before the failing one are stored: their events are due all the same.
        dispatchEventsInBackground(std::move(conflictEvents));
        return fail(Error::withCause(fmt::format("{} (also, applying patches in the response failed: {})",
                                                 refusal.message(), applied.error().message()),
                                     refusal));
      }
      core_.log()->Debugf("Retrying app state send after applying conflicting patches");
    } else {
      // fetchAppState takes this lock itself.
      lk.unlock();
      // The version the accepted patch was built on: if 7 was stored and conflict patches led to
      // 9, the retry reads 9 and reports 9. Set before the fetch, so it is there even if that
      // fails.
      if (sent != nullptr) sent->baseVersion = state.Version;
      // What the sync applied is reported also when a later patch of it failed.
      std::vector<Event> events;
      // With onlyIfNotSynced true, a collection already past version 0 would return without
      // fetching.
      auto fetched = fetchAppState(ctx, patch.Type, false, false, events);
      if (sent != nullptr) {
        sent->synced = std::move(events);
      } else {
        dispatchEventsInBackground(std::move(events));
      }
      // The service holds the change already; only the local copy lags behind.
      if (!fetched) return fail(Error::wrap(appstate::ErrFetchAfterSend, fetched.error()));
      return util::ok();
    }
  }
  // Reached only after conflict patches were applied. The block above has ended, so the retry can
  // take the lock again.
  dispatchEventsInBackground(std::move(conflictEvents));
  // Passing false limits the exchange to two sends: a second conflict is returned as an error.
  return sendAppState(ctx, std::move(patch), false, sent);
}

Result<void> Client::MarkNotDirty(const Context& ctx, const std::string& cleanType, types::Time ts) {
  auto r = sendIQ(
      ctx, serverQuery("urn:xmpp:whatsapp:dirty", InfoQueryType::Set,
                       binary::Node{"clean", {{"type", cleanType}, {"timestamp", std::to_string(ts.Unix())}}, {}}));
  // Only a failed query is reported; the content of the answer is not examined.
  if (!r) return fail(r.error());
  return util::ok();
}

}  // namespace parlo
