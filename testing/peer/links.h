#pragma once

// What the test service keeps for the small account requests: each account's block list and
// contact link code, and the business message links a test registers; the about text goes to
// the account. Answers the "w:qr", "status" and "blocklist" requests from it. Thread-safe.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "testing/peer/accounts.h"

namespace meridian::testing::peer {

struct BusinessLink {
  JID business;
  std::string notify;
  std::string message;
  bool isSigned = false;
  std::string verifiedName;
  std::string verifiedLevel;
};

class Links {
 public:
  explicit Links(std::shared_ptr<Accounts> accounts) : accounts_(std::move(accounts)) {}

  void AddBusinessLink(const std::string& code, BusinessLink link);
  std::vector<JID> Blocked(const JID& user) const;
  // The account's live contact link code; empty before it asked for one.
  std::string ContactCode(const JID& user) const;

  // Hooked into ServiceSession: the answer to one of the requests above.
  std::optional<Node> OnNode(const Node& node, const JID& device);

 private:
  JID accountOf(const JID& device) const;
  Node listNode(const JID& account) const;

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::map<JID, std::vector<JID>> blocked_;
  std::map<JID, std::string> contactCodes_;
  std::map<std::string, BusinessLink> businessLinks_;
  int nextCode_ = 1;
};

}  // namespace meridian::testing::peer
