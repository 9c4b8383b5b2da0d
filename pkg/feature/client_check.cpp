#include "pkg/feature/client_check.h"

#include <chrono>

#include "parlo/client.h"
#include "pkg/utils/utils.h"

namespace meridian::feature {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
using parlo_service::InstanceClient;

namespace {

constexpr auto kStartWait = std::chrono::seconds(2);

bool connected(const std::shared_ptr<InstanceClient>& c) { return c && c->IsConnected(); }

}  // namespace

Result<std::shared_ptr<InstanceClient>> ensureClientConnected(const Services& s, const std::string& instanceId) {
  logger::Logger& log = s.log(instanceId);
  std::shared_ptr<InstanceClient> client = s.clientPointer.client(instanceId);
  log.LogInfo("[{}] Checking client connection status - Client exists: {}", instanceId, client != nullptr);
  if (client) {
    if (!client->IsConnected()) {
      log.LogError("[{}] Existing client is disconnected - Connected status: {}", instanceId, false);
      return fail(Error(ErrClientDisconnected));
    }
  } else {
    log.LogInfo("[{}] No client found, attempting to start new instance", instanceId);
    if (auto started = s.parloService.StartInstance(instanceId); !started) {
      log.LogError("[{}] Failed to start instance: {}", instanceId, started.error().message());
      return fail(Error(ErrNoActiveSession));
    }
    log.LogInfo("[{}] Instance started, waiting 2 seconds...", instanceId);
    s.clock.sleepFor(parlo::util::Context(), kStartWait);
    client = s.clientPointer.client(instanceId);
    log.LogInfo("[{}] Checking new client - Exists: {}, Connected: {}", instanceId, client != nullptr,
                connected(client));
    if (!connected(client)) {
      log.LogError("[{}] New client validation failed - Exists: {}, Connected: {}", instanceId, client != nullptr,
                   connected(client));
      return fail(Error(ErrNoActiveSession));
    }
  }
  log.LogInfo("[{}] Client successfully validated - Connected: {}", instanceId, client->IsConnected());
  return client;
}

std::pair<parlo::types::JID, bool> ParseJID(std::string_view text) {
  auto [jid, valid] = utils::ParseJID(text);
  if (valid && jid.Server == parlo::types::DefaultUserServer && !jid.User.empty() && jid.User.front() == '+')
    jid.User.erase(0, 1);
  return {jid, valid};
}

Result<std::shared_ptr<parlo::Client>> connectedLibraryClient(const Services& s, const std::string& instanceId) {
  auto client = ensureClientConnected(s, instanceId);
  if (!client) return fail(client.error());
  std::shared_ptr<parlo::Client> library = (*client)->Library();
  if (!library) return fail(Error(ErrNoLibraryClient));
  return library;
}

}  // namespace meridian::feature
