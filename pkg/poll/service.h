#pragma once

#include <memory>
#include <string>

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
};

// Creates the votes table when missing; a failure is logged and the service is returned all
// the same (its operations then fail). Without a database every operation fails.
std::unique_ptr<PollService> NewPollService(std::shared_ptr<database::Pool> db, logger::LoggerManager& loggers);

// The vote record of a decrypted vote: the poll's id and chat from pollInfo, the voter and
// times from voteInfo.
PollVote BuildPollVoteFromEvent(const parlo::types::MessageInfo& pollInfo, const parlo::types::MessageInfo& voteInfo,
                                const WAWebProtobufsE2E::PollVoteMessage& vote, const std::string& companyId,
                                const std::string& instanceId);

}  // namespace meridian::poll
