#pragma once

#include "pkg/instance/handler.h"
#include "pkg/message/handler.h"
#include "pkg/middleware/middleware.h"
#include "pkg/sendMessage/handler.h"
#include "pkg/server/router.h"
#include "pkg/server/server_handler.h"

namespace meridian::routes {

// What the REST API's routes call, filled once at start-up and only read afterwards. The
// feature handlers join it as they are built; AssignRoutes registers them in the order of
// the route table.
struct Routes {
  middleware::Middleware* authMiddleware = nullptr;
  middleware::JIDValidationMiddleware jidValidationMiddleware;
  instance::InstanceHandler* instanceHandler = nullptr;
  server::ServerHandler* serverHandler = nullptr;
  sendmessage::SendHandler* sendHandler = nullptr;
  message::MessageHandler* messageHandler = nullptr;

  // Registers the public routes and then the authenticated groups on the engine.
  void AssignRoutes(server::Engine& engine) const;
};

}  // namespace meridian::routes
