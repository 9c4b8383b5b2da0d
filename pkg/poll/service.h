#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/types/message.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "pkg/database/pool.h"
#include "pkg/logger/logger.h"
#include "pkg/poll/model.h"

namespace WAWebProtobufsE2E {
class PollVoteMessage;
}

namespace meridian::poll {

// The store of poll votes, in the device-store database.
class PollService {
 public:
  virtual ~PollService() = default;
  // Stores the vote as the voter's current one on the poll for its instance. A vote older
  // than the stored one (votes can arrive out of order) changes nothing.
  virtual parlo::util::Result<void> SavePollVote(const parlo::util::Context& ctx, PollVote vote) = 0;
  // Keeps the option hashes (lower-case hexadecimal) of a poll the instance sent or received,
  // so that its votes count only those. The first options kept for a poll id stay: a later
  // poll under the same id, which any contact can send, changes nothing.
  virtual parlo::util::Result<void> SavePollOptions(const parlo::util::Context& ctx, const std::string& instanceId,
                                                    const std::string& pollMessageId,
                                                    const std::vector<std::string>& optionHashes) = 0;
  // The option hashes kept for the instance's poll; none when none were kept.
  virtual parlo::util::Result<std::optional<std::vector<std::string>>> GetPollOptions(
      const parlo::util::Context& ctx, const std::string& instanceId, const std::string& pollMessageId) = 0;
  // The votes the instance holds for the poll, oldest first. No votes is not an error: the
  // results are then empty.
  virtual parlo::util::Result<PollResults> GetPollResults(const parlo::util::Context& ctx,
                                                          const std::string& pollMessageId,
                                                          const std::string& instanceId) = 0;
};

// The option list as the array column's text and back. Items travel bare, which suits the
// hexadecimal hashes stored there.
std::string stringArrayToPostgresArray(const std::vector<std::string>& items);
std::vector<std::string> postgresArrayToStringSlice(std::string_view text);

// The hashes votes carry for these option names: lower-case hexadecimal SHA-256.
std::vector<std::string> PollOptionHashes(const std::vector<std::string>& optionNames);

// Creates the votes table when missing; a failure is logged and the service is returned all
// the same (its operations then fail). Without a database every operation fails.
std::unique_ptr<PollService> NewPollService(std::shared_ptr<database::Pool> db, logger::LoggerManager& loggers);

// The vote record of a decrypted vote: the poll's id and chat from pollInfo, the voter and
// times from voteInfo.
PollVote BuildPollVoteFromEvent(const parlo::types::MessageInfo& pollInfo, const parlo::types::MessageInfo& voteInfo,
                                const WAWebProtobufsE2E::PollVoteMessage& vote, const std::string& companyId,
                                const std::string& instanceId);

}  // namespace meridian::poll
