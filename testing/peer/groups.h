#pragma once

// The groups the test service holds: their members and settings, answered to the group-info
// query ("w:g2") of a member (404 for a group it does not hold, 403 for a non-member), and
// changed through calls that also push the matching "w:gp2" notification to the sessions of
// the members. Invite links, joins, requests to join and the group listings are answered from
// the same state. Thread-safe.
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

// An invitation the service sent for an add the invitee's privacy refused.
struct DirectInvite {
  JID invitee;
  std::string code;
  int64_t expiration = 0;  // Unix seconds
  JID admin;
};

// A request to join that waits for an admin.
struct JoinRequest {
  JID jid;
  int64_t requestedAt = 0;  // Unix seconds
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
  bool joinApproval = false;
  std::string memberAddMode;
  // A community: its subgroups name it as their linked parent.
  bool parent = false;
  JID linkedParent;
  // The link code admins share (issued on first ask); codes it replaced are refused as revoked.
  std::string inviteCode;
  std::vector<std::string> revokedCodes;
  std::vector<DirectInvite> directInvites;
  std::vector<JoinRequest> pendingRequests;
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
  // Accounts whose privacy keeps others from adding them: an add is refused with an invitation.
  void RefuseAdds(const JID& user);
  // How many group-info queries were answered.
  size_t InfoQueries() const;
  // The group node as a member sees it.
  static Node GroupNode(const Group& g);

 private:
  size_t pushLocked(const Group& g, std::vector<Node> changes, const std::optional<JID>& by,
                    const std::vector<JID>& alsoTo);
  Group* findLocked(const JID& group);
  bool isMember(const Group& g, const JID& user) const;
  // The changes a member asks for ("set" in "w:g2"), answered from and applied to the groups.
  Node onChange(const Node& iq, const Node& change, const JID& device);
  Node onCreate(const Node& iq, const Node& create, const JID& device);
  Node onLeave(const Node& iq, const Node& leave, const JID& device);
  Node onMembers(const Node& iq, Group& g, const Node& change, const JID& by);
  // The invitation the service sends in place of an add the invitee's privacy refused: held
  // in g, and its "add_request" row.
  Node directInviteLocked(Group& g, const JID& invitee, const JID& by);
  // Holds g under a fresh address and tells its members; its address.
  JID createLocked(Group g, const std::string& key);
  std::vector<Node> rows(const std::vector<JID>& jids) const;
  // The member entry of the device's account in g, or null.
  GroupMember* memberLocked(Group& g, const JID& user);
  // The group node as the service answers it to a member: each member's other address added.
  Node memberViewLocked(const Group& g) const;
  // Invite links and codes, direct invites, membership requests and the listings; none for
  // a request these do not answer.
  std::optional<Node> onInvites(const Node& iq, const JID& device);
  Node onLinkInvite(const Node& iq, const Node& invite, const JID& device, bool join);
  Node onDirectInvite(const Node& iq, Group& g, const Node& invite, const JID& device, bool join);
  Node onRequestsAction(const Node& iq, Group& g, const Node& action, const JID& by);
  Node onListing(const Node& iq, const Group& g, const std::string& what, const JID& device);
  // The address a joining account is held under: its phone number when known.
  JID joinerLocked(const JID& device) const;

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::vector<Group> groups_;
  size_t infoQueries_ = 0;
  std::vector<JID> refuseAdds_;
  uint64_t nextGroup_ = 120363000000000000ULL;
};

}  // namespace meridian::testing::peer
