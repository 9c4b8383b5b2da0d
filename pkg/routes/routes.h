#pragma once

#include "pkg/server/router.h"
#include "pkg/server/server_handler.h"

namespace meridian::routes {

// What the REST API's routes call, filled once at start-up and only read afterwards. The
// authentication steps, the number validation and the feature handlers join it as they are
// built; each is registered by AssignRoutes in the order of the route table.
struct Routes {
  server::ServerHandler* serverHandler = nullptr;

  // Registers the public routes and then the authenticated groups on the engine.
  void AssignRoutes(server::Engine& engine) const;
};

}  // namespace meridian::routes
