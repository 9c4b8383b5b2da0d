/*
 * Writes votes, voter lines and whole results as JSON. boost::json::value_from finds these
 * overloads by argument-dependent lookup, and the one for PollResults calls value_from on each
 * vote and voter, which leads back to the other two.
 */
#include "pkg/poll/model.h"

#include <boost/json.hpp>

namespace meridian::poll {

namespace json = boost::json;

namespace {

// Builds an array even from an empty list, so a vote without options gets [] and not null.
json::array texts(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& out, const PollVote& v) {
  json::object o{{"id", v.ID},
                 {"companyId", v.CompanyID},
                 {"instanceId", v.InstanceID},
                 {"pollMessageId", v.PollMessageID},
                 {"pollChatJid", v.PollChatJid},
                 {"voteMessageId", v.VoteMessageID},
                 {"voterJid", v.VoterJid}};
  // An object keeps its keys in insertion order, so these optional ones are added before
  // selectedOptions to hold their place in the serialised text.
  if (!v.VoterPhone.empty()) o["voterPhone"] = v.VoterPhone;
  if (!v.VoterName.empty()) o["voterName"] = v.VoterName;
  o["selectedOptions"] = texts(v.SelectedOptions);
  o["votedAt"] = v.VotedAt.RFC3339();
  o["receivedAt"] = v.ReceivedAt.RFC3339();
  out = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& out, const VoterInfo& v) {
  json::object o{{"jid", v.Jid}};
  if (!v.Phone.empty()) o["phone"] = v.Phone;
  if (!v.Name.empty()) o["name"] = v.Name;
  o["selectedOptions"] = texts(v.SelectedOptions);
  o["votedAt"] = v.VotedAt.RFC3339();
  out = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& out, const PollResults& r) {
  json::array votes;
  for (const auto& v : r.Votes) votes.push_back(json::value_from(v));
  json::object counts;
  // The map is sorted, so the counts come out in hash order: "aa" before "bb".
  for (const auto& [hash, n] : r.OptionCounts) counts[hash] = n;
  json::array voters;
  for (const auto& v : r.Voters) voters.push_back(json::value_from(v));
  out = json::object{{"pollMessageId", r.PollMessageID},  {"pollChatJid", r.PollChatJid},
                     {"totalVotes", r.TotalVotes},        {"votes", std::move(votes)},
                     {"optionCounts", std::move(counts)}, {"voters", std::move(voters)}};
}

}  // namespace meridian::poll
