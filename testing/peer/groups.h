#pragma once

// The groups the test service holds: their members and settings, answered to the group-info
// query ("w:g2") of a member (404 for a group it does not hold, 403 for a non-member), and
// changed through calls that also push the matching "w:gp2" notification to the sessions of
// the members. Thread-safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"
#include "testing/peer/accounts.h"

namespace meridian::testing::peer {

struct GroupMember {
  JID jid;                  // as the group names it (a phone number or a LID)
  std::string type;         // "", "admin" or "superadmin"
  std::string displayName;  // shown for LID members
};

struct Group {
  JID jid;  // on the group server
  std::string subject;
  JID creator;
  int64_t created = 0;
  std::string addressingMode = "pn";
  std::vector<GroupMember> members;
  bool locked = false;
  bool announce = false;
  uint32_t ephemeral = 0;
  std::string description;
  std::string descriptionID;
  bool defaultSubGroup = false;
};

class Groups {
 public:
  explicit Groups(std::shared_ptr<Accounts> accounts) : accounts_(std::move(accounts)) {}

  // Holds the group (replacing one of the same address) without telling anyone.
  void AddGroup(Group group);
  std::optional<Group> Find(const JID& group) const;
  // Makes a new group with creator as super admin and the others as members, and sends the
  // "create" notification to every member.
  JID CreateGroup(const std::string& subject, const JID& creator, const std::vector<JID>& others);
  // Member changes; each pushes its notification (by the acting member) to the members,
  // those who left included.
  bool AddParticipants(const JID& group, const std::vector<JID>& jids, const JID& by);
  bool RemoveParticipants(const JID& group, const std::vector<JID>& jids, const JID& by);
  bool SetSubject(const JID& group, const std::string& subject, const JID& by);
  // Pushes a notification of the group with these change rows as it stands, changing nothing;
  // how many sessions got it.
  size_t Notify(const JID& group, std::vector<Node> changes, const std::optional<JID>& by = std::nullopt);

  // Hooked into ServiceSession: the answer to a group-info query of the device.
  std::optional<Node> OnNode(const Node& node, const JID& device);
  // How many group-info queries were answered.
  size_t InfoQueries() const;
  // The group node as a member sees it.
  static Node GroupNode(const Group& g);

 private:
  size_t pushLocked(const Group& g, std::vector<Node> changes, const std::optional<JID>& by,
                    const std::vector<JID>& alsoTo);
  Group* findLocked(const JID& group);
  bool isMember(const Group& g, const JID& user) const;

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::vector<Group> groups_;
  size_t infoQueries_ = 0;
  uint64_t nextGroup_ = 120363000000000000ULL;
};

}  // namespace meridian::testing::peer
