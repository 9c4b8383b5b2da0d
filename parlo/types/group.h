/*
 * Models a group's state, its members and the changes made to it, as value structs described to
 * Boost.Describe. GroupInfo is put together from small records such as GroupName and GroupTopic,
 * which PARLO_JSON_EMBEDDED marks for writing at the outer level. The group event in
 * events/group.h reuses several of these records as optional parts, so changing one alters both.
 * NewGroupParticipant builds a member, and CheckGroupMemberAddMode tests a mode string. A field
 * added to a struct must also go into its BOOST_DESCRIBE_STRUCT list, or code that relies on
 * reflection won't see it.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/json_embedded.h"
#include "parlo/types/message.h"
#include "parlo/types/time.h"

namespace parlo::types {

// The small records a GroupInfo embeds: their fields are written at GroupInfo's own level.
struct GroupName {
  // Embedded fields share one JSON level with GroupInfo's own, so a field name must not occur
  // twice among these records: NameSetAt and TopicSetAt could not both be called SetAt.
  std::string Name;
  Time NameSetAt;
  JID NameSetBy;
  JID NameSetByPN;
  bool operator==(const GroupName&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupName, (), (Name, NameSetAt, NameSetBy, NameSetByPN))

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  Time TopicSetAt;
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;
  bool operator==(const GroupTopic&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupTopic, (), (Topic, TopicID, TopicSetAt, TopicSetBy, TopicSetByPN, TopicDeleted))

struct GroupLocked {
  bool IsLocked = false;
  bool operator==(const GroupLocked&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupLocked, (), (IsLocked))

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
  bool operator==(const GroupAnnounce&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupAnnounce, (), (IsAnnounce, AnnounceVersionID))

struct GroupEphemeral {
  bool IsEphemeral = false;
  std::uint32_t DisappearingTimer = 0;  // seconds
  bool operator==(const GroupEphemeral&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupEphemeral, (), (IsEphemeral, DisappearingTimer))

struct GroupIncognito {
  bool IsIncognito = false;
  bool operator==(const GroupIncognito&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupIncognito, (), (IsIncognito))

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
  bool operator==(const GroupParent&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupParent, (), (IsParent, DefaultMembershipApprovalMode))

struct GroupLinkedParent {
  JID LinkedParentJID;
  bool operator==(const GroupLinkedParent&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupLinkedParent, (), (LinkedParentJID))

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
  bool operator==(const GroupIsDefaultSub&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupIsDefaultSub, (), (IsDefaultSubGroup))

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
  bool operator==(const GroupMembershipApprovalMode&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupMembershipApprovalMode, (), (IsJoinApprovalRequired))

// Who may add members.
using GroupMemberAddMode = std::string;
// The mode is a plain string, so the compiler accepts other text too; CheckGroupMemberAddMode
// compares it with these two constants exactly, case included.
inline constexpr std::string_view GroupMemberAddModeAdmin = "admin_add";
inline constexpr std::string_view GroupMemberAddModeAllMember = "all_member_add";
// Being inline, this is one object shared by the whole program, however many files include the
// header.
inline const util::ErrorCode ErrInvalidMemberAddMode{"invalid mode, must be 'admin_add' or 'all_member_add'"};
// Refuses every mode but the two above.
util::Result<void> CheckGroupMemberAddMode(std::string_view mode);

struct GroupParticipantAddRequest {
  std::string Code;
  Time Expiration;
  bool operator==(const GroupParticipantAddRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupParticipantAddRequest, (), (Code, Expiration))

struct GroupParticipant {
  // The address the group names the member by. NewGroupParticipant also copies it into PhoneNumber
  // or LID, so one of those equals it.
  types::JID JID;
  types::JID PhoneNumber;
  types::JID LID;
  // Also true for a superadmin, so test IsSuperAdmin to tell the two apart.
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  // NewGroupParticipant leaves this at 0, DisplayName empty and AddRequest unset; a caller that
  // has such data fills them in afterwards.
  std::int64_t Error = 0;
  std::optional<GroupParticipantAddRequest> AddRequest;
  bool operator==(const GroupParticipant&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupParticipant, (),
                      (JID, PhoneNumber, LID, IsAdmin, IsSuperAdmin, DisplayName, Error, AddRequest))

// Fills JID, PhoneNumber and LID of a member from the address the group names it by and
// the alternate address the service gives, and the admin flags from its "type".
GroupParticipant NewGroupParticipant(const types::JID& jid, const types::JID& alternate, std::string_view type);

struct GroupParticipantRequest {
  types::JID JID;
  Time RequestedAt;
  bool operator==(const GroupParticipantRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupParticipantRequest, (), (JID, RequestedAt))

// A group's state as the server reports it.
struct GroupInfo {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  // The types:: prefix is needed because the member has the same name as its type and hides it
  // inside the struct.
  types::GroupName GroupName;
  types::GroupTopic GroupTopic;
  types::GroupLocked GroupLocked;
  types::GroupAnnounce GroupAnnounce;
  types::GroupEphemeral GroupEphemeral;
  types::GroupIncognito GroupIncognito;
  types::GroupParent GroupParent;
  types::GroupLinkedParent GroupLinkedParent;
  types::GroupIsDefaultSub GroupIsDefaultSub;
  types::GroupMembershipApprovalMode GroupMembershipApprovalMode;
  types::AddressingMode AddressingMode;
  Time GroupCreated;
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  // Held apart from Participants; nothing in this struct keeps it equal to the list's size.
  std::int64_t ParticipantCount = 0;
  types::GroupMemberAddMode MemberAddMode;
  bool Suspended = false;
  // Participants are compared in order, so the same members listed differently make two states
  // unequal.
  bool operator==(const GroupInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupInfo, (),
                      (JID, OwnerJID, OwnerPN, GroupName, GroupTopic, GroupLocked, GroupAnnounce, GroupEphemeral,
                       GroupIncognito, GroupParent, GroupLinkedParent, GroupIsDefaultSub, GroupMembershipApprovalMode,
                       AddressingMode, GroupCreated, CreatorCountryCode, ParticipantVersionID, Participants,
                       ParticipantCount, MemberAddMode, Suspended))

PARLO_JSON_EMBEDDED(GroupName);
// A new record in GroupInfo needs a line of its own here to be written at the outer level like the
// others.
PARLO_JSON_EMBEDDED(GroupTopic);
PARLO_JSON_EMBEDDED(GroupLocked);
PARLO_JSON_EMBEDDED(GroupAnnounce);
PARLO_JSON_EMBEDDED(GroupEphemeral);
PARLO_JSON_EMBEDDED(GroupIncognito);
PARLO_JSON_EMBEDDED(GroupParent);
PARLO_JSON_EMBEDDED(GroupLinkedParent);
PARLO_JSON_EMBEDDED(GroupIsDefaultSub);
PARLO_JSON_EMBEDDED(GroupMembershipApprovalMode);

using GroupLinkChangeType = std::string;
inline constexpr std::string_view GroupLinkChangeTypeSub = "sub_group";
using GroupUnlinkReason = std::string;

struct GroupLinkTarget {
  types::JID JID;
  types::GroupName GroupName;
  types::GroupIsDefaultSub GroupIsDefaultSub;
  bool operator==(const GroupLinkTarget&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupLinkTarget, (), (JID, GroupName, GroupIsDefaultSub))

struct GroupLinkChange {
  GroupLinkChangeType Type;
  // The group event uses this record for both Link and Unlink, so the reason may be empty.
  GroupUnlinkReason UnlinkReason;
  GroupLinkTarget Group;
  bool operator==(const GroupLinkChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupLinkChange, (), (Type, UnlinkReason, Group))

struct GroupDelete {
  // Part of the group event but not of types::GroupInfo, so a group's state alone doesn't show a
  // deletion.
  bool Deleted = false;
  std::string DeleteReason;
  bool operator==(const GroupDelete&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupDelete, (), (Deleted, DeleteReason))

}  // namespace parlo::types
