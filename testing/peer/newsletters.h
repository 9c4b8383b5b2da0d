#pragma once

// The channels (newsletters) the test service holds and what its accounts do with them:
// the GraphQL queries of namespace "w:mex" (metadata by address or invite, followed
// channels, creation, mute, follow, unfollow) answered from that state, message pages and
// message updates, live-update subscriptions, and the views and reactions the accounts send,
// each acknowledged and pushed as a live update to the accounts that subscribed. Posts come
// from the owners and admins (numbered and acknowledged as the service does, edited and
// revoked by their message id) or are put in by the test. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "testing/peer/accounts.h"

namespace meridian::testing::peer {

struct ChannelPost {
  int64_t serverID = 0;
  std::string id;
  std::string type = "text";
  int64_t t = 0;
  std::vector<uint8_t> plaintext;  // an encoded message
  std::set<JID> viewers;
  std::map<JID, std::string> reactions;  // account to reaction code
};

struct Channel {
  JID jid;  // on the newsletter server
  std::string name;
  std::string description;
  std::string invite;
  int64_t created = 0;
  std::string state = "ACTIVE";
  std::string verification = "UNVERIFIED";
  std::string reactionCodes = "ALL";
  std::map<JID, std::string> roles;  // account to "OWNER", "ADMIN" or "SUBSCRIBER"
  std::set<JID> muted;
  std::vector<ChannelPost> posts;
};

class Newsletters {
 public:
  explicit Newsletters(std::shared_ptr<Accounts> accounts) : accounts_(std::move(accounts)) {}

  // Holds a channel (replacing one of the same address).
  void AddChannel(Channel channel);
  std::optional<Channel> Find(const JID& channel) const;
  // Adds a post with the next server id; returns that id (0 for an unknown channel).
  int64_t Post(const JID& channel, std::vector<uint8_t> plaintext, int64_t t);
  // The query ids and variables of the GraphQL queries, in order.
  std::vector<std::pair<std::string, std::string>> Queries() const;
  // How long a live-update subscription lasts, in seconds.
  static constexpr int64_t kLiveUpdateSeconds = 300;

  // Hooked into ServiceSession: the answer to a node the device sent (an info query, or the
  // acknowledgement of a view receipt or reaction addressed to a channel).
  std::optional<Node> OnNode(const Node& node, const JID& device);

  // The channel record of the GraphQL answers as the account sees it.
  static std::string RecordJSON(const Channel& c, const JID& account, bool viewer);

 private:
  JID accountOf(const JID& device) const;
  Channel* findLocked(const JID& channel);
  Channel* findByInviteLocked(const std::string& invite);
  std::optional<Node> mexAnswer(const Node& iq, const JID& account);
  std::optional<Node> newsletterAnswer(const Node& iq, const JID& account);
  Node messagesNode(const Channel& c, int64_t count, int64_t before, int64_t after) const;
  // Sends the live update of one post to the accounts that subscribed to the channel.
  void pushLiveUpdate(const Channel& c, const ChannelPost& p);

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::vector<Channel> channels_;
  std::map<JID, std::set<JID>> liveSubscribers_;
  std::vector<std::pair<std::string, std::string>> queries_;
  uint64_t nextChannel_ = 120363100000000000ULL;
};

}  // namespace meridian::testing::peer
