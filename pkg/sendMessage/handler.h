#pragma once

#include <memory>

#include "pkg/sendMessage/service.h"
#include "pkg/server/context.h"

namespace meridian::sendmessage {

// One answer per /send route.
class SendHandler {
 public:
  virtual ~SendHandler() = default;
  virtual void SendLink(server::Context& c) = 0;
  virtual void SendText(server::Context& c) = 0;
};

std::unique_ptr<SendHandler> NewSendHandler(SendService& sendMessageService);

}  // namespace meridian::sendmessage
