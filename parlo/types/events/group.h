#pragma once

// Group events.
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/binary/node.h"
#include "parlo/types/group.h"
#include "parlo/types/jid.h"
#include "parlo/types/json_keys.h"
#include "parlo/types/time.h"

namespace parlo::types::events {

// A change to a group; each part is present only when the notification carried it.
struct GroupInfo {
  types::JID JID;
  std::string Notify;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  Time Timestamp;
  std::optional<GroupName> Name;
  std::optional<GroupTopic> Topic;
  std::optional<GroupLocked> Locked;
  std::optional<GroupAnnounce> Announce;
  std::optional<GroupEphemeral> Ephemeral;
  std::optional<GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<GroupDelete> Delete;
  std::optional<GroupLinkChange> Link;
  std::optional<GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;
  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;
  std::vector<binary::Node> UnknownChanges;
};
BOOST_DESCRIBE_STRUCT(GroupInfo, (),
                      (JID, Notify, Sender, SenderPN, Timestamp, Name, Topic, Locked, Announce, Ephemeral,
                       MembershipApprovalMode, Delete, Link, Unlink, NewInviteLink, PrevParticipantVersionID,
                       ParticipantVersionID, JoinReason, Join, Leave, Promote, Demote, Suspended, Unsuspended,
                       UnknownChanges))

// This account was added to a group or created one; the group's full state follows the
// notification's data at the event's own level.
struct JoinedGroup {
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  std::string Notify;
  types::GroupInfo GroupInfo;
  static constexpr JSONField kJSONFields[] = {{"GroupInfo", "", true}};
};
BOOST_DESCRIBE_STRUCT(JoinedGroup, (), (Reason, Type, CreateKey, Sender, SenderPN, Notify, GroupInfo))

}  // namespace parlo::types::events
