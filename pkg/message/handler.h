#pragma once

#include <memory>

#include "pkg/message/service.h"
#include "pkg/server/context.h"

namespace meridian::message {

// One answer per /message route.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void ChatPresence(server::Context& c) = 0;
  virtual void DeleteMessageEveryone(server::Context& c) = 0;
  virtual void DownloadMedia(server::Context& c) = 0;
  virtual void EditMessage(server::Context& c) = 0;
  virtual void GetMessageStatus(server::Context& c) = 0;
  virtual void MarkPlayed(server::Context& c) = 0;
  virtual void MarkRead(server::Context& c) = 0;
  virtual void React(server::Context& c) = 0;
};

std::unique_ptr<MessageHandler> NewMessageHandler(MessageService& messageService);

// {"id", "message_id", "timestamp", "status", "source"} and "referral" when there is one.
boost::json::object toJson(const Message& row);

}  // namespace meridian::message
