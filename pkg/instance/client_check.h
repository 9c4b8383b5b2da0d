#pragma once

#include <memory>
#include <string>

#include "parlo/util/error.h"
#include "pkg/instance/model.h"
#include "pkg/logger/logger.h"

namespace meridian::instance {

inline const parlo::util::ErrorCode ErrNoActiveSession{"no active session found"};
inline const parlo::util::ErrorCode ErrClientDisconnected{"client disconnected"};

// The check every operation on an instance opens with: the live, connected client of the
// instance. A client that is there but disconnected fails at once; when there is none the
// instance is started, given two seconds (waitForStart) and looked up once more. Nothing is
// reconnected here. lookup(id) gives the client (or null), start(id) a Result.
template <class Lookup, class Start, class Wait>
auto ensureConnectedClient(logger::Logger& log, const std::string& id, Lookup&& lookup, Start&& start,
                           Wait&& waitForStart) -> parlo::util::Result<decltype(lookup(id))> {
  using parlo::util::Error;
  using parlo::util::fail;
  auto client = lookup(id);
  log.LogInfo("[{}] Checking client connection status - Client exists: {}", id, client != nullptr);
  if (client == nullptr) {
    log.LogInfo("[{}] No client found, attempting to start new instance", id);
    if (auto r = start(id); !r) {
      log.LogError("[{}] Failed to start instance: {}", id, r.error().message());
      // The caller is told whose instance it is rather than that none runs.
      if (r.error().is(ErrOtherProcessInstance)) return fail(r.error());
      return fail(Error(ErrNoActiveSession));
    }
    log.LogInfo("[{}] Instance started, waiting 2 seconds...", id);
    waitForStart();
    client = lookup(id);
    const bool connected = client != nullptr && client->IsConnected();
    log.LogInfo("[{}] Checking new client - Exists: {}, Connected: {}", id, client != nullptr, connected);
    if (!connected) {
      log.LogError("[{}] New client validation failed - Exists: {}, Connected: {}", id, client != nullptr, connected);
      return fail(Error(ErrNoActiveSession));
    }
  } else if (!client->IsConnected()) {
    log.LogError("[{}] Existing client is disconnected - Connected status: {}", id, false);
    return fail(Error(ErrClientDisconnected));
  }
  log.LogInfo("[{}] Client successfully validated - Connected: {}", id, true);
  return client;
}

}  // namespace meridian::instance
