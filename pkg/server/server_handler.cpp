/*
 * Answers the health route with status 200 and a small JSON object, behind a factory returning the
 * interface.
 */
#include "pkg/server/server_handler.h"

namespace meridian::server {

namespace {

class serverHandler final : public ServerHandler {
 public:
  void ServerOk(Context& c) override { c.json(200, boost::json::object{{"status", "ok"}}); }
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler() { return std::make_unique<serverHandler>(); }

}  // namespace meridian::server
