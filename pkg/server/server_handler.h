#pragma once

#include <memory>

#include "pkg/server/context.h"

namespace meridian::server {

// The health route: it only shows that the process serves HTTP.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual void ServerOk(Context& c) = 0;
};

std::unique_ptr<ServerHandler> NewServerHandler();

}  // namespace meridian::server
