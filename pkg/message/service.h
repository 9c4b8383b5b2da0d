#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "pkg/instance/model.h"
#include "pkg/logger/logger.h"
#include "pkg/message/repository.h"
#include "pkg/parlo/service/interfaces/client.h"
#include "pkg/parlo/service/interfaces/service.h"
#include "pkg/sendMessage/model.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace meridian::message {

struct ReactStruct {
  std::string Number;
  std::string Reaction;
  std::string Id;
  bool FromMe = false;
  std::string Participant;
};

struct ChatPresenceStruct {
  std::string Number;
  std::string State;
  bool IsAudio = false;
  int64_t Delay = 0;  // milliseconds
};

struct MarkReadStruct {
  std::vector<std::string> Id;
  std::string Number;
};
using MarkPlayedStruct = MarkReadStruct;

struct DownloadMediaStruct {
  std::shared_ptr<WAWebProtobufsE2E::Message> Message;
};

struct MessageStatusStruct {
  std::string Id;
};

struct MessageStruct {
  std::string Chat;
  std::string MessageID;
};

struct EditMessageStruct {
  std::string Chat;
  std::string Message;
  std::string MessageID;
};

// The id of a message an operation sent, and the time text of its answer.
struct SentMessageID {
  std::string messageId;
  std::string timestamp;
};

// The chat states a presence request may show.
bool allowedChatState(std::string_view state);

// The operations of the /message routes on single messages and chats of the caller's
// instance. Each opens with the client check of the send service.
class MessageService {
 public:
  virtual ~MessageService() = default;
  // The time text of the answer.
  virtual parlo::util::Result<std::string> ChatPresence(const ChatPresenceStruct& data,
                                                        const instance::Instance& inst) = 0;
  virtual parlo::util::Result<SentMessageID> DeleteMessageEveryone(const MessageStruct& data,
                                                                   const instance::Instance& inst) = 0;
  // The media as a data URL, and the time text.
  virtual parlo::util::Result<std::pair<std::string, std::string>> DownloadMedia(const DownloadMediaStruct& data,
                                                                                 const instance::Instance& inst) = 0;
  virtual parlo::util::Result<SentMessageID> EditMessage(const EditMessageStruct& data,
                                                         const instance::Instance& inst) = 0;
  // The instance's row of the message (none when it has none), and the time text.
  virtual parlo::util::Result<std::pair<std::optional<Message>, std::string>> GetMessageStatus(
      const MessageStatusStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> MarkPlayed(const MarkPlayedStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> MarkRead(const MarkReadStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<sendmessage::MessageSendStruct> React(const ReactStruct& data,
                                                                    const instance::Instance& inst) = 0;
};

// What the message service works with; all of it must outlive the service.
struct MessageServiceDeps {
  parlo_service::ClientPointer clientPointer;
  MessageRepository* messageRepository = nullptr;
  parlo_service::ParloService* parloService = nullptr;
  logger::LoggerManager* loggerWrapper = nullptr;
  parlo::util::Clock* clock = &parlo::util::Clock::real();
  // The folder below which "files/user_<instance id>" is made for downloads.
  std::string workDir = ".";
};

std::unique_ptr<MessageService> NewMessageService(MessageServiceDeps deps);

// A time as "2006-01-02 15:04:05.5 -0700 MST" in the process's local zone.
std::string localTimeText(const parlo::types::Time& t);

}  // namespace meridian::message
