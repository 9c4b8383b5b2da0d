/*
 * Declares the interface between the chat routes and the chat service, with one method per route
 * that takes the request context and writes its answer there.
 */
#pragma once

#include <memory>

#include "pkg/chat/service.h"
#include "pkg/server/context.h"

namespace meridian::chat {

// The answers of the seven /chat routes.
class ChatHandler {
 public:
  virtual ~ChatHandler() = default;
  virtual void ChatPin(server::Context& c) = 0;
  virtual void ChatUnpin(server::Context& c) = 0;
  virtual void ChatArchive(server::Context& c) = 0;
  virtual void ChatUnarchive(server::Context& c) = 0;
  virtual void ChatMute(server::Context& c) = 0;
  virtual void ChatUnmute(server::Context& c) = 0;
  virtual void HistorySyncRequest(server::Context& c) = 0;
};

// The handler keeps a reference to the service, which must outlive it.
std::unique_ptr<ChatHandler> NewChatHandler(ChatService& service);

}  // namespace meridian::chat
