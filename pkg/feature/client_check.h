#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "parlo/types/jid.h"
#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "pkg/instance/client_check.h"
#include "pkg/logger/logger.h"
#include "pkg/parlo/service/interfaces/registry.h"
#include "pkg/parlo/service/interfaces/service.h"

namespace parlo {
class Client;
}

// What every account-feature service (user, chat, label, group, community, newsletter, call)
// shares: the process's client registry, runtime and loggers, and the check that finds, or
// starts, the caller's connected client before any library call.
namespace meridian::feature {

using instance::ErrClientDisconnected;
using instance::ErrNoActiveSession;
// The registered client has no library client behind it (a stand-in of a test).
inline const parlo::util::ErrorCode ErrNoLibraryClient{"the instance's client cannot serve account features"};

// The fields every feature service holds. The referenced objects are the process's own and
// must outlive every service; the services keep nothing else between requests.
struct Services {
  // Read only, each lookup under the registry's lock.
  parlo_service::Registries& clientPointer;
  parlo_service::ParloService& parloService;
  logger::LoggerManager& loggerWrapper;
  // The fixed wait after a start goes through it, so tests do not sleep.
  parlo::util::Clock& clock = parlo::util::Clock::real();

  logger::Logger& log(const std::string& instanceId) const { return loggerWrapper.GetLogger(instanceId); }
};

// The instance's connected client: an entry that is registered but disconnected fails at once
// with ErrClientDisconnected; without an entry the instance is started and, 2 seconds later,
// must be registered and connected, else ErrNoActiveSession. Never stops, reconnects or
// replaces a client. Blocks the calling task for the wait.
parlo::util::Result<std::shared_ptr<parlo_service::InstanceClient>> ensureClientConnected(
    const Services& s, const std::string& instanceId);

// A number or address text as the address the service knows (utils::ParseJID), and false when
// it is not usable. A phone number's user part is its digits alone: the "+" that the number
// normalisation writes is not part of any address on the service.
std::pair<parlo::types::JID, bool> ParseJID(std::string_view text);

// ensureClientConnected, then the library client behind the registered one.
parlo::util::Result<std::shared_ptr<parlo::Client>> connectedLibraryClient(const Services& s,
                                                                           const std::string& instanceId);

// The opening of every feature operation: `operation(client)` on the instance's connected
// library client (connectedLibraryClient), its result returned; without one, that check's
// error, and the operation does not run. The client is looked up once, here: the operation
// gets it rather than finding it again. `operation` returns a parlo::util::Result.
template <class Operation>
auto onLibraryClient(const Services& s, const std::string& instanceId, Operation&& operation)
    -> decltype(operation(std::declval<parlo::Client&>())) {
  auto client = connectedLibraryClient(s, instanceId);
  if (!client) return parlo::util::fail(client.error());
  return std::forward<Operation>(operation)(**client);
}

}  // namespace meridian::feature
