#pragma once

// The endpoints a browser extension uses to run a passkey login: read the ceremony, post the
// assertion, post the confirmation. The ceremony token in the path is their only credential.
#include "pkg/parlo/service/interfaces/service.h"
#include "pkg/server/router.h"

namespace meridian::passkey::handler {

class PasskeyHandler {
 public:
  explicit PasskeyHandler(parlo_service::ParloService& service) : parloService(service) {}

  void GetCeremony(server::Context& c);
  void SubmitResponse(server::Context& c);
  void Confirm(server::Context& c);

 private:
  parlo_service::ParloService& parloService;
};

// Registers the group "/passkey-ceremony" on the engine. The handler lives as long as the engine.
void RegisterRoutes(server::Engine& engine, parlo_service::ParloService& service);

}  // namespace meridian::passkey::handler
