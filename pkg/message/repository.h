#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/util/error.h"
#include "pkg/database/pool.h"
#include "pkg/message/model.h"

namespace meridian::message {

// The only code that reads and writes the table of message states. Rows belong to one
// instance each; every lookup is scoped to it.
class MessageRepository {
 public:
  virtual ~MessageRepository() = default;

  // Inserts the row, or updates the instance's row of the same message id. A state never
  // moves backwards: a late delivery receipt after the read one leaves "Read" and its time.
  // The source always follows the latest write; the referral only when the new row has one.
  virtual parlo::util::Result<void> InsertMessage(Message row) = 0;
  // Moves the instance's rows of these message ids on to the status with its time, as
  // InsertMessage would (never backwards; the source follows); an id the instance has no row
  // for is left out, no row is created for it. A few statements in one transaction, however
  // many ids; how many rows matched.
  virtual parlo::util::Result<int64_t> UpdateMessageStatuses(const std::string& instanceId,
                                                             const std::vector<std::string>& messageIds,
                                                             const std::string& timestamp, const std::string& status,
                                                             const std::string& source) = 0;
  // The instance's row of the message id; none when there is no such row.
  virtual parlo::util::Result<std::optional<Message>> GetMessageByID(const std::string& instanceId,
                                                                     const std::string& messageId) = 0;
  // Removes every row of the instance; how many there were.
  virtual parlo::util::Result<int64_t> DeleteAllMessages(const std::string& instanceId) = 0;
  // The message id and time of the instance's row of the source with the greatest time text
  // (two empty texts when it has none).
  struct LatestMessage {
    std::string messageId;
    std::string timestamp;
  };
  virtual parlo::util::Result<LatestMessage> GetLatestMessageID(const std::string& instanceId,
                                                                const std::string& source) = 0;
};

// How far along a message a status is; an unknown status ranks lowest.
int statusRank(std::string_view status);

std::unique_ptr<MessageRepository> NewMessageRepository(std::shared_ptr<database::Pool> db);

}  // namespace meridian::message
