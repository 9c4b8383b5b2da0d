/*
 * Finds or starts an instance's client, then reaches the library client behind it, and turns text
 * into service addresses. Each lookup step returns its error before the next one runs.
 */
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

}  // namespace

Result<std::shared_ptr<InstanceClient>> ensureClientConnected(const Services& s, const std::string& instanceId) {
  return instance::ensureConnectedClient(
      s.log(instanceId), instanceId, [&s](const std::string& id) { return s.clientPointer.client(id); },
      [&s](const std::string& id) { return s.parloService.StartInstance(id); },
      [&s] { s.clock.sleepFor(parlo::util::Context(), kStartWait); });
}

std::pair<parlo::types::JID, bool> ParseJID(std::string_view text) {
  auto [jid, valid] = utils::ParseJID(text);
  // "+4915123456789" as user becomes "4915123456789". One leading "+" is removed, and only on the
  // default user server, so group and LID users stay as parsed. The empty check must come before
  // front().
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
