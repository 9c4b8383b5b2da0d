#pragma once

#include <memory>
#include <optional>
#include <string>

#include "parlo/types/jid.h"
#include "parlo/types/passkey.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace parlo {
class Client;
}

namespace meridian::parlo_service {

// What the gateway's services use of one instance's protocol client: the one seam between
// them and the client. The runtime registers the live client of each running instance; tests
// register a fake.
class InstanceClient {
 public:
  virtual ~InstanceClient() = default;

  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;
  // Closes the connection at the caller's request; no automatic reconnection follows.
  virtual void Disconnect() = 0;
  // Unlinks the device on the server, disconnects and deletes its keys.
  virtual parlo::util::Result<void> Logout(const parlo::util::Context& ctx) = 0;
  // The 8-character linking code with a hyphen after the fourth character.
  virtual parlo::util::Result<std::string> PairPhone(const parlo::util::Context& ctx, const std::string& phone,
                                                     bool showPushNotification, const std::string& clientType,
                                                     const std::string& clientDisplayName) = 0;
  // The steps of passkey linking: the browser's assertion, then the confirmation.
  virtual parlo::util::Result<void> SendPasskeyResponse(const parlo::util::Context& ctx,
                                                        const parlo::types::WebAuthnResponse& resp) = 0;
  virtual parlo::util::Result<void> SendPasskeyConfirmation(const parlo::util::Context& ctx) = 0;
  // The device's own address (nothing until linked) and the account's display name.
  virtual std::optional<parlo::types::JID> ID() const = 0;
  virtual std::string PushName() const = 0;
  // The library client behind this one, for the account features that call it directly;
  // none for a stand-in that has no library client.
  virtual std::shared_ptr<parlo::Client> Library() const { return nullptr; }
};

}  // namespace meridian::parlo_service
