#pragma once

#include "pkg/call/handler.h"
#include "pkg/chat/handler.h"
#include "pkg/community/handler.h"
#include "pkg/docs/docs.h"
#include "pkg/group/handler.h"
#include "pkg/instance/handler.h"
#include "pkg/label/api/handler.h"
#include "pkg/message/handler.h"
#include "pkg/middleware/middleware.h"
#include "pkg/newsletter/handler.h"
#include "pkg/poll/handler.h"
#include "pkg/sendMessage/handler.h"
#include "pkg/sendMessage/handler_interactive.h"
#include "pkg/server/router.h"
#include "pkg/server/server_handler.h"
#include "pkg/user/handler.h"

namespace meridian::routes {

// What the REST API's routes call, filled once at start-up and only read afterwards. The
// feature handlers join it as they are built; AssignRoutes registers them in the order of
// the route table.
struct Routes {
  middleware::Middleware* authMiddleware = nullptr;
  middleware::JIDValidationMiddleware jidValidationMiddleware;
  instance::InstanceHandler* instanceHandler = nullptr;
  server::ServerHandler* serverHandler = nullptr;
  user::UserHandler* userHandler = nullptr;
  newsletter::NewsletterHandler* newsletterHandler = nullptr;
  label::LabelHandler* labelHandler = nullptr;
  chat::ChatHandler* chatHandler = nullptr;
  group::GroupHandler* groupHandler = nullptr;
  call::CallHandler* callHandler = nullptr;
  community::CommunityHandler* communityHandler = nullptr;
  poll::PollHandler* pollHandler = nullptr;
  sendmessage::InteractiveHandler* interactiveHandler = nullptr;
  sendmessage::SendHandler* sendHandler = nullptr;
  message::MessageHandler* messageHandler = nullptr;
  // Where the API viewer's own style, script and icon files are (the npm swagger-ui-dist).
  std::string swaggerUiFolder = "./.deps/npm/node_modules/swagger-ui-dist";

  // Registers the public routes and then the authenticated groups on the engine.
  void AssignRoutes(server::Engine& engine) const;
};

}  // namespace meridian::routes
