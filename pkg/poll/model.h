#pragma once

#include <string>
#include <vector>

#include "parlo/types/time.h"

namespace meridian::poll {

// One voter's current choice on one poll, as one instance received it.
struct PollVote {
  std::string ID;
  std::string CompanyID;
  std::string InstanceID;
  std::string PollMessageID;
  std::string PollChatJid;
  std::string VoteMessageID;
  std::string VoterJid;
  std::string VoterPhone;
  std::string VoterName;
  // Lower-case hexadecimal SHA-256 hashes of the chosen option names.
  std::vector<std::string> SelectedOptions;
  parlo::types::Time VotedAt;
  parlo::types::Time ReceivedAt;
};

}  // namespace meridian::poll
