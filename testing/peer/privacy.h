#pragma once

// The privacy settings the test service keeps per account: answered to the account's
// "privacy" queries, changed one category at a time (a value the category does not take is
// refused with 400), and the default disappearing timer of new chats. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "testing/peer/accounts.h"

namespace meridian::testing::peer {

class Privacy {
 public:
  explicit Privacy(std::shared_ptr<Accounts> accounts) : accounts_(std::move(accounts)) {}

  // Category name to value for the account of user (the defaults until changed).
  std::map<std::string, std::string> Settings(const JID& user) const;
  // Whether the service takes value for category.
  static bool Accepts(const std::string& category, const std::string& value);
  // Sets a category without a request (for a notification a test pushes afterwards).
  void Set(const JID& user, const std::string& category, const std::string& value);
  // The disappearing timer last set by the account, in seconds; none before.
  std::optional<int64_t> DisappearingTimer(const JID& user) const;
  // The audience of the account's status posts: exactly these users. Until set, the
  // account's contacts.
  void SetStatusAudience(const JID& user, std::vector<JID> audience);
  // How many "privacy" reads were answered.
  size_t Reads() const;

  // Hooked into ServiceSession: the answer to a "privacy", "disappearing_mode" or status
  // audience ("status" holding "privacy") request.
  std::optional<Node> OnNode(const Node& node, const JID& device);

 private:
  JID accountOf(const JID& device) const;
  std::map<std::string, std::string>& settingsLocked(const JID& account);

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::map<JID, std::map<std::string, std::string>> settings_;
  std::map<JID, int64_t> timers_;
  std::map<JID, std::vector<JID>> statusAudience_;
  size_t reads_ = 0;
};

}  // namespace meridian::testing::peer
