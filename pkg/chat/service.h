#pragma once

#include <memory>
#include <string>

#include "parlo/send_types.h"
#include "parlo/util/error.h"
#include "pkg/chat/model.h"
#include "pkg/feature/client_check.h"
#include "pkg/instance/model.h"

namespace meridian::chat {

// One chat's state for every device of the account (app-state changes), and the on-demand
// history request to the account's phone. Each operation starts with the client check.
class ChatService {
 public:
  virtual ~ChatService() = default;
  // Each returns the time of the change as RFC 3339 text.
  virtual parlo::util::Result<std::string> ChatArchive(const BodyStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> ChatMute(const BodyStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> ChatPin(const BodyStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> ChatUnarchive(const BodyStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> ChatUnmute(const BodyStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> ChatUnpin(const BodyStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<parlo::SendResponse> HistorySyncRequest(const HistorySyncRequestStruct& data,
                                                                      const instance::Instance& inst) = 0;
};

std::unique_ptr<ChatService> NewChatService(feature::Services services);

}  // namespace meridian::chat
