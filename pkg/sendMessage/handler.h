/*
 * Declares the interface through which the route table reaches the send handlers, and the factory
 * that hides the concrete class.
 */
#pragma once

#include <memory>

#include "pkg/sendMessage/service.h"
#include "pkg/server/context.h"

namespace meridian::sendmessage {

// One answer per /send route.
class SendHandler {
 public:
  // Needed because the factory's result is deleted through a pointer to this base.
  virtual ~SendHandler() = default;
  virtual void SendContact(server::Context& c) = 0;
  virtual void SendLink(server::Context& c) = 0;
  virtual void SendLocation(server::Context& c) = 0;
  virtual void SendMedia(server::Context& c) = 0;
  virtual void SendPoll(server::Context& c) = 0;
  virtual void SendStatusMedia(server::Context& c) = 0;
  virtual void SendStatusText(server::Context& c) = 0;
  virtual void SendSticker(server::Context& c) = 0;
  virtual void SendText(server::Context& c) = 0;
};

// The service is borrowed, not owned, and must outlive the returned handler.
std::unique_ptr<SendHandler> NewSendHandler(SendService& sendMessageService);

}  // namespace meridian::sendmessage
