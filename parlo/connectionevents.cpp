/*
 * Turns the server's nodes about the connection itself into client state, events and reconnect
 * decisions. An accepted login updates the stored identity at once, then a separate task tops up
 * prekeys, switches the connection to active and only then announces Connected. The refusal and
 * stream error handlers share one rule: outcomes that must not be followed by an automatic
 * reconnect are marked with expectDisconnect, while the others leave the mark unset or restart the
 * connection themselves. The socket lock keeps a restart from overlapping a credential refresh or
 * a disconnect by the caller.
 */
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/prekeys.h"
#include "parlo/store/client_payload.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

namespace events = types::events;

void Client::handleConnectSuccess(const Context& ctx, const NodePtr& node) {
  if (!paired_.load()) {
    Log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  Log->Infof("Successfully authenticated");
  LastSuccessfulConnect.store(clock().wallNow());
  AutoReconnectErrors.store(0);
  isLoggedIn_.store(true);
  auto ag = node->AttrGetter();
  types::JID lid = ag.OptionalJIDOrEmpty("lid");
  auto [t, hasT] = ag.GetUnixTime("t", false);
  if (hasT) updateServerTimeOffset(t.Unix());
  types::JID stored = Store->GetLID();
  // A mismatch is settled in favour of the server: emptying both the store's value and the local
  // copy makes the next block run. With A stored and B received, A is cleared, then B is set,
  // saved and mapped to the JID. If the server sends no LID, the stored one stays.
  if (!stored.IsEmpty() && !lid.IsEmpty() && stored != lid) {
    Log->Warnf("Stored LID doesn't match one in connect success: {} != {}", stored.String(), lid.String());
    Store->SetLID(types::JID{});
    stored = types::JID{};
  }
  if (stored.IsEmpty() && !lid.IsEmpty()) {
    Store->SetLID(lid);
    // A failed save is only logged. The new LID is already set on Store, and the mapping below is
    // written either way.
    if (auto r = Store->Save(ctx); !r) {
      Log->Warnf("Failed to save device after updating LID: {}", r.error().message());
    } else {
      Log->Infof("Updated LID to {}", lid.String());
    }
    StoreLIDPNMapping(ctx, Store->GetLID(), Store->GetJID());
  }
  caches_->deleteExpiredPrivacyTokens();
  // The remaining steps query the database and the server, so they run on their own task. The
  // captured shared pointer keeps the client alive until it ends.
  util::spawn([self = shared_from_this(), ctx] { self->connectSuccessTask(ctx); });
}

// No failure here stops the sequence: a prekey or passive error is logged, and Connected is still
// dispatched before the socket wait channel is closed.
void Client::connectSuccessTask(const Context& ctx) {
  auto dbCount = Store->PreKeys()->UploadedPreKeyCount(ctx);
  if (!dbCount) {
    Log->Errorf("Failed to get number of prekeys in database: {}", dbCount.error().message());
  } else if (auto serverCount = prekeys_->getServerPreKeyCount(ctx); !serverCount) {
    Log->Warnf("Failed to get number of prekeys on server: {}", serverCount.error().message());
  } else {
    Log->Debugf("Database has {} prekeys, server says we have {}", *dbCount, *serverCount);
    // Either side running low triggers an upload. The flag is true only when both counts are zero:
    // 0 in the database and 0 on the server gives true, 0 and 30 gives false.
    if (*serverCount < MinPreKeyCount || *dbCount < MinPreKeyCount) {
      prekeys_->uploadPreKeys(ctx, *dbCount == 0 && *serverCount == 0);
      auto after = prekeys_->getServerPreKeyCount(ctx);
      Log->Debugf("Prekey count after upload: {}", after ? *after : 0);
    }
  }
  if (auto r = SetPassive(ctx, false); !r)
    Log->Warnf("Failed to send post-connect passive IQ: {}", r.error().message());
  dispatchEventInOrder(events::Connected{});
  conn_->closeSocketWaitChan();
}

// The mode travels as the tag of the child node, so false sends "active". The reply's content is
// dropped and only an error is passed on.
Result<void> Client::SetPassive(const Context& ctx, bool passive) {
  auto r =
      sendIQ(ctx, serverQuery("passive", InfoQueryType::Set, binary::Node{passive ? "passive" : "active", {}, {}}));
  if (!r) return util::fail(r.error());
  return util::ok();
}

void Client::handleConnectFailure(const Context& ctx, const NodePtr& node) {
  auto ag = node->AttrGetter();
  auto reason = static_cast<events::ConnectFailureReason>(ag.OptionalInt("reason"));
  std::string message = ag.OptionalString("message");
  // Without a RefreshCAT callback, 413 and 414 are not refreshable and take the
  // expected-disconnect path below.
  bool refresh = (reason == 413 || reason == 414) && RefreshCAT;
  // Declared outside the branches so that the shared lock, when taken, lasts until the function
  // returns. A restart that needs the lock exclusively then waits until the CAT refresh is over.
  std::shared_lock<util::SharedMutex> hold;
  if (reason == 500 || reason == 503) {
    // The server closes the socket and the automatic reconnect follows.
  } else if (refresh) {
    hold = std::shared_lock(conn_->socketLock_);
  } else {
    conn_->expectDisconnect();
  }
  // This only logs; a 403 still goes through the chain below.
  if (reason == 403) {
    Log->Debugf("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  if (events::IsLoggedOut(reason)) {
    Log->Infof("Got {} connect failure, sending LoggedOut event and deleting session", events::String(reason));
    // Deleted before anyone hears of the logout: a listener that restarts the instance at once
    // must not find the old session and log in with it again.
    if (auto r = Store->Delete(ctx); !r) {
      Log->Warnf("Failed to delete store after {} failure: {}", static_cast<int64_t>(reason), r.error().message());
    }
    // The first field is true here and false in handleStreamError, which tells a refusal while
    // connecting from a removal on an established stream.
    dispatchEventAsync(events::LoggedOut{true, reason});
  } else if (reason == events::ConnectFailureTempBanned) {
    Log->Warnf("Temporary ban connect failure: {}", node->LogString());
    events::TemporaryBan ban;
    ban.Code = static_cast<events::TempBanReason>(ag.OptionalInt("code"));
    // The attribute is a length in seconds, not a point in time: 3600 means one hour.
    ban.Expire = std::chrono::seconds(ag.OptionalInt("expire"));
    dispatchEventAsync(ban);
  } else if (reason == events::ConnectFailureClientOutdated) {
    Log->Errorf("Client outdated (405) connect failure (client version: {})", store::BuiltInVersion.String());
    dispatchEventAsync(events::ClientOutdated{});
  } else if (refresh) {
    Log->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", static_cast<int64_t>(reason),
               message);
    // On success nothing is marked, which leaves the reconnect to follow. On failure the
    // disconnect is marked as expected before the lock is released.
    if (auto r = RefreshCAT(ctx); !r) {
      Log->Errorf("Failed to refresh CAT: {}", r.error().message());
      conn_->expectDisconnect();
      dispatchEventAsync(events::CATRefreshError{r.error()});
    }
  } else if (reason == 500 || reason == 503) {
    Log->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", static_cast<int64_t>(reason),
               message);
  } else {
    Log->Warnf("Unknown connect failure: {}", node->LogString());
    dispatchEventAsync(events::ConnectFailure{reason, message, node});
  }
}

void Client::handleStreamError(const Context& ctx, const NodePtr& node) {
  isLoggedIn_.store(false);
  conn_->clearResponseWaiters(*node);
  std::string code = node->AttrGetter().OptionalString("code");
  auto conflict = node->GetOptionalChildByTag({"conflict"});
  std::string conflictType = conflict.found ? conflict.node.AttrGetter().OptionalString("type") : "";
  if (code == "515" && !DisableLoginAutoReconnect) {
    Log->Infof("Got 515 code, reconnecting...");
    // The count is copied while the node is handled, not when the task starts, so a disconnect in
    // between shows up as a difference: 2 here against 3 later means no reconnect.
    util::spawn([self = shared_from_this(), ctx, seen = conn_->disconnectsBeforeConnect_.load()] {
      auto failed = [self, ctx, seen](Result<void> r) {
        if (r) return;
        self->Log->Errorf("Failed to reconnect after 515 code: {}", r.error().message());
        // The restart is not left stranded: the ordinary reconnect loop takes over, unless
        // the caller disconnected the client in the meantime.
        {
          util::WriterLock lk(self->conn_->socketLock_);
          if (self->conn_->disconnectRequests_.load() != seen) return;
          // Undoes the mark the restart set below, which would otherwise still stand when the
          // reconnect loop starts. The lock is released before that loop is entered.
          self->conn_->resetExpectedDisconnect();
        }
        self->conn_->autoReconnect(ctx);
      };
      std::shared_ptr<PendingConnect> c;
      {
        // The check, the teardown and the start of the new attempt share one exclusive lock, so no
        // disconnect that takes it can slip in between.
        util::WriterLock lk(self->conn_->socketLock_);
        if (self->conn_->disconnectRequests_.load() != seen) {
          self->Log->Infof("Not reconnecting after 515 code: the client was disconnected meanwhile");
          return;
        }
        self->conn_->expectDisconnect();
        self->conn_->unlockedDisconnect();
        c = self->conn_->beginConnectLocked(ctx, failed);
      }
      // Dialing happens after the lock is released, and only if an attempt was begun.
      if (c) self->conn_->dial(c);
    });
  } else if (code == "515") {
    Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
    dispatchEventInOrder(events::ManualLoginReconnect{});
  } else if (code == "401" && conflictType == "device_removed") {
    conn_->expectDisconnect();
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    if (auto r = Store->Delete(ctx); !r) {
      Log->Warnf("Failed to delete store after device_removed error: {}", r.error().message());
    }
    dispatchEventAsync(events::LoggedOut{false, events::ConnectFailureLoggedOut});
  } else if (conflictType == "replaced") {
    // Chosen by the conflict type whatever the code, and marked as expected so that this client
    // does not reconnect and displace the session that replaced it.
    conn_->expectDisconnect();
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchEventAsync(events::StreamReplaced{});
  } else if (code == "503") {
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (RefreshCAT && (code == "414" || code == "413")) {
    Log->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    // Held for the whole refresh, as in handleConnectFailure.
    util::ReaderLock hold(conn_->socketLock_);
    if (auto r = RefreshCAT(ctx); !r) {
      Log->Errorf("Failed to refresh CAT: {}", r.error().message());
      conn_->expectDisconnect();
      dispatchEventAsync(events::CATRefreshError{r.error()});
    }
  } else {
    Log->Errorf("Unknown stream error: {}", node->LogString());
    dispatchEventAsync(events::StreamError{code, node});
  }
}

// One node may carry several children, and each recognized one yields its own event; other tags
// are ignored.
void Client::handleIB(const Context&, const NodePtr& node) {
  for (const auto& child : node->GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline_preview") {
      // Both offline sync events use ordered dispatch, so listeners see the preview and the
      // completion in the order they arrived.
      dispatchEventInOrder(events::OfflineSyncPreview{ag.OptionalInt("count"), ag.OptionalInt("appdata"),
                                                      ag.OptionalInt("message"), ag.OptionalInt("notification"),
                                                      ag.OptionalInt("receipt")});
    } else if (child.Tag == "offline") {
      dispatchEventInOrder(events::OfflineSyncCompleted{ag.OptionalInt("count")});
    } else if (child.Tag == "downgrade_webclient") {
      dispatchEventAsync(events::QRScannedWithoutMultidevice{});
    }
  }
}

}  // namespace parlo
