// The account's own display name. It is the push-name setting of the account's app state, so
// every device of the account learns it from the sync; this device announces it with its
// presence, which carries the name.
#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/types/events/events.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace parlo {

// Sets the account's own push name: sent as its app-state setting (errors as SendAppState,
// ErrFetchAfterSend included), taken by the device record at once, and reported by one
// PushNameSetting event, also when the sync after the send was a full one.
Result<void> Client::SetPushName(const Context& ctx, const std::string& name) {
  appstate::PatchInfo patch = appstate::BuildPushNameSetting(name);
  AppStateSync::SentAppState sent;
  auto r = appState_->sendAppState(ctx, patch, true, &sent);
  const bool syncFailed = !r;
  if (syncFailed && !r.error().is(appstate::ErrFetchAfterSend)) return r;
  // The device record takes the name at once, also when the sync that would set it failed.
  if (syncFailed) {
    Store->SetPushName(name);
    if (auto saved = Store->Save(ctx); !saved)
      Log->Errorf("Failed to save device store after updating push name: {}", saved.error().message());
  }
  // Once the service holds the change, the next sync here (after the send or after the
  // service's notice, whichever runs first) reports it as its event, unless the collection had
  // never been synced here: that sync is a full one and applies the change without an event,
  // so the device reports the change itself.
  if (sent.baseVersion == 0 && !EmitAppStateEventsOnFullSync) {
    const auto& value = patch.Mutations.front().Value;
    sent.synced.insert(
        sent.synced.begin(),
        types::events::PushNameSetting{
            types::Time::UnixMilli(value->timestamp()),
            std::make_shared<WAWebProtobufSyncAction::PushNameSetting>(value->pushnamesetting()), false});
  }
  appState_->dispatchEventsInBackground(std::move(sent.synced));
  return r;
}

}  // namespace parlo
