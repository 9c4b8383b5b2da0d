#pragma once

// The options of one client, set before connecting, and the process-wide keep-alive timing.
// Client derives from ClientOptions, so each option is read and set as a field of the client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "parlo/client_fwd.h"
#include "parlo/client_types.h"
#include "parlo/media_types.h"
#include "parlo/types/jid.h"
#include "parlo/util/clock.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace parlo {

// Keep-alive timing: set before connecting.
inline util::Duration KeepAliveIntervalMin = std::chrono::seconds(20);
inline util::Duration KeepAliveIntervalMax = std::chrono::seconds(30);
inline util::Duration KeepAliveResponseDeadline = std::chrono::seconds(10);
inline util::Duration KeepAliveMaxFailTime = std::chrono::seconds(180);
// The longest reconnect back-off: 2 s per failed attempt, at most this.
inline constexpr util::Duration MaxReconnectDelay = std::chrono::seconds(60);

// Options; set them before connecting.
struct ClientOptions {
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  bool DisableLoginAutoReconnect = false;
  bool EmitAppStateEventsOnFullSync = false;
  // While EmitAppStateEventsOnFullSync is off, receives in order the events that a full sync
  // or a recovery builds, instead of their dispatch: for embedders that keep tables of their
  // own from app state. Called with the app-state sync lock held, so it must not start an
  // app-state sync or send of this client.
  std::function<void(const Event&)> FullSyncEventHandler;
  // How long a collection whose patches failed verification waits for the phone's recovery
  // snapshot before it is synced again from version 0.
  util::Duration AppStateRecoveryTimeout = std::chrono::seconds(20);
  bool AppStateDebugLogs = false;
  bool AutomaticMessageRerequestFromPhone = false;
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  // Largest inflated history chunk accepted; a larger one is refused, not held.
  size_t MaxHistorySyncBytes = size_t(256) << 20;
  bool UseRetryMessageStore = false;
  bool AutoTrustIdentity = true;
  bool ErrorOnSubscribePresenceWithoutToken = false;
  bool SendReportingTokens = false;
  std::function<bool(const util::Error&)> AutoReconnectHook;
  std::function<Result<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  std::function<Result<void>(const Context&)> RefreshCAT;
  std::optional<parlo::MessengerConfig> MessengerConfig;
  Context BackgroundEventCtx;
  // Asked for a sent message that is no longer kept, to answer a retry receipt with it:
  // (requester, chat, message ID). Only the own devices' receipts reach it: for another
  // user's, nothing beyond the ring tells whom the message went to, and none is resent.
  std::function<std::shared_ptr<WAWebProtobufsE2E::Message>(const types::JID&, const types::JID&, const std::string&)>
      GetMessageForRetry;
  // Called before a resend; false cancels it: (retry receipt, message ID, retry count, message).
  std::function<bool(const types::events::Receipt&, const std::string&, int64_t, const WAWebProtobufsE2E::Message*)>
      PreRetryCallback;
  // Device linking. QRClientType, when set, overrides the companion kind derived from the
  // device properties; PrePairCallback may refuse a pairing before anything is stored.
  PairClientType QRClientType;
  std::function<bool(const types::JID& jid, const std::string& platform, const std::string& businessName)>
      PrePairCallback;
  // The size limits, time-outs and sticker-pack host of media transfers.
  MediaSettings Media;
};

}  // namespace parlo
