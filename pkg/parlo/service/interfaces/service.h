#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/types/passkey.h"
#include "parlo/util/error.h"
#include "pkg/instance/model.h"

namespace meridian::passkey::ceremony {
class Store;
}

namespace meridian::parlo_service {

// An encoded event envelope with what routing reads of it, handed on beside the text so that
// delivery does not parse the text again.
struct EncodedEvent {
  std::shared_ptr<const std::string> text;
  // The envelope's "event".
  std::string event;
  // The chat the event names for routing: "Chat" of a receipt's "data", "Info"."Chat" of any
  // other's; empty when there is none.
  std::string chat;
};

// The start request of one instance's client.
struct ClientData {
  instance::Instance Instance;
  std::vector<std::string> Subscriptions;
  std::string Phone;
  bool IsProxy = false;
};

// A passkey ceremony as the QR answer shows it.
struct PasskeyState {
  std::string Token;
  std::string Stage;
  std::string Code;
};

// The instance runtime as the instance service sees it: it owns every client's lifecycle.
class ParloService {
 public:
  virtual ~ParloService() = default;

  // Loads the record, prepares its subscriptions and stop channel, and starts its client task
  // in the background; returns before any connection is made.
  virtual parlo::util::Result<void> StartInstance(const std::string& instanceId) = 0;
  // The body of an instance's client task; runs until the instance is stopped.
  virtual void StartClient(ClientData data) = 0;
  virtual parlo::util::Result<void> ReconnectClient(const std::string& instanceId) = 0;
  // Ends the instance's client task and closes its connection, leaving the device linked and
  // the stored subscriptions as they are: nothing restarts it until a connect or a reconnect.
  // The instance is recorded as not connected, and nothing is published.
  virtual parlo::util::Result<void> DisconnectClient(const std::string& instanceId) = 0;
  // Fail with "instance %s not found in runtime" when the runtime does not hold the instance.
  virtual parlo::util::Result<void> UpdateInstanceSettings(const std::string& instanceId) = 0;
  virtual parlo::util::Result<void> UpdateInstanceAdvancedSettings(const std::string& instanceId) = 0;
  virtual parlo::util::Result<void> ClearInstanceCache(const std::string& instanceId, const std::string& token) = 0;
  // Fills a missing address of the instance from the device store (whole-address match).
  virtual parlo::util::Result<void> ForceUpdateJid(const std::string& instanceId, const std::string& number) = 0;
  // A live passkey ceremony of the instance, whatever its stage.
  virtual std::optional<PasskeyState> PasskeyStateByInstance(const std::string& instanceId) = 0;
  // Filters one event envelope by the instance's subscriptions and hands it to its destinations.
  virtual void CallWebhook(const instance::Instance& instance, std::string_view queueName,
                           std::string_view jsonData) = 0;
  // The same for an envelope whose event name and chat come beside its text. Waits while the
  // process's pending deliveries hold their bound of bytes.
  virtual void CallWebhook(const instance::Instance& instance, std::string_view queueName,
                           const EncodedEvent& event) = 0;
  // Publishes one event envelope to the process-wide queues and subjects of its event name.
  virtual void SendToGlobalQueues(std::string_view eventType, std::string_view payload, std::string_view userId) = 0;
  // Starts every instance recorded as connected (of the client name, when one is given).
  virtual void ConnectOnStartup(const std::string& clientName) = 0;
  // The passkey ceremonies in progress.
  virtual passkey::ceremony::Store& PasskeyCeremonyStore() = 0;
  // Forward a passkey assertion, and later the confirmation, to the instance's client; the
  // outcome is recorded in the instance's ceremony.
  virtual parlo::util::Result<void> SubmitPasskeyResponse(const std::string& instanceId,
                                                          const parlo::types::WebAuthnResponse& resp) = 0;
  virtual parlo::util::Result<void> ConfirmPasskey(const std::string& instanceId) = 0;
  // Removes the instance's linked device and its keys from the device store, so no keys
  // outlive a deleted instance. Succeeds when there is none.
  virtual parlo::util::Result<void> DeleteDevice(const instance::Instance& instance) = 0;
};

}  // namespace meridian::parlo_service
