#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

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

// One voter's line of a poll's results.
struct VoterInfo {
  std::string Jid;
  std::string Phone;
  std::string Name;
  std::vector<std::string> SelectedOptions;
  parlo::types::Time VotedAt;
};

// The votes one instance holds for one poll, oldest first, with a count per option hash.
struct PollResults {
  std::string PollMessageID;
  // The chat of the oldest vote; empty without votes.
  std::string PollChatJid;
  // The number of voters.
  int TotalVotes = 0;
  std::vector<PollVote> Votes;
  std::map<std::string, int> OptionCounts;
  std::vector<VoterInfo> Voters;
};

// The JSON forms the results route writes: empty lists as [], empty counts as {}, times in
// RFC 3339, and a vote's or voter's phone and name left out when empty.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const PollVote& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const VoterInfo& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const PollResults& r);

}  // namespace meridian::poll
