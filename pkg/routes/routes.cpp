#include "pkg/routes/routes.h"

namespace meridian::routes {

using server::Context;

void Routes::AssignRoutes(server::Engine& engine) const {
  engine.handleNonBlocking("GET", "/favicon.ico", {[](Context& c) { c.status(204); }});
  engine.staticDir("/assets", "./manager/dist/assets");
  engine.GET("/manager/*any", {[](Context& c) { c.file("manager/dist/index.html"); }});
  engine.GET("/manager", {[](Context& c) { c.file("manager/dist/index.html"); }});
  server::ServerHandler* health = serverHandler;
  engine.handleNonBlocking("GET", "/server/ok", {[health](Context& c) { health->ServerOk(c); }});
}

}  // namespace meridian::routes
