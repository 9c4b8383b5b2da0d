#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/types/group.h"
#include "parlo/types/jid.h"
#include "parlo/types/time.h"
#include "parlo/util/error.h"
#include "pkg/feature/client_check.h"
#include "pkg/feature/picture.h"
#include "pkg/instance/model.h"

namespace meridian::group {

struct GetGroupInfoStruct {
  std::string GroupJID;
};
struct GetGroupInviteLinkStruct {
  std::string GroupJID;
  bool Reset = false;
};
struct SetGroupPhotoStruct {
  std::string GroupJID;
  std::string Image;  // an http(s) URL or a JPEG or PNG data URL
};
struct SetGroupNameStruct {
  std::string GroupJID;
  std::string Name;
};
struct SetGroupDescriptionStruct {
  std::string GroupJID;
  std::string Description;
};
struct CreateGroupStruct {
  std::string GroupName;
  std::vector<std::string> Participants;
};
struct AddParticipantStruct {
  parlo::types::JID GroupJID;
  std::vector<std::string> Participants;
  std::string Action;
};
struct JoinGroupStruct {
  std::string Code;  // an invite code or a whole invite link
};
struct LeaveGroupStruct {
  parlo::types::JID GroupJID;
};
struct UpdateGroupSettingsStruct {
  std::string GroupJID;
  std::string Action;
};
struct GetGroupRequestParticipantsStruct {
  std::string GroupJID;
};
struct UpdateGroupRequestParticipantsStruct {
  std::string GroupJID;
  std::string Action;
  std::vector<std::string> Participants;
};

// One pending request to join, with the best name known for the requester.
struct EnrichedGroupParticipantRequest {
  parlo::types::JID JID;
  parlo::types::Time RequestedAt;
  std::string PushName;
};

// What a creation answers: the new group's address, subject and owner, every member the
// group has afterwards, and the members the service refused (none: no list).
struct CreateGroupResult {
  std::string JID;
  std::string Name;
  std::string Owner;
  std::vector<std::string> Added;
  std::optional<std::vector<std::string>> Failed;
};

inline const parlo::util::ErrorCode ErrInvalidGroupJID{"invalid group jid"};
inline const parlo::util::ErrorCode ErrInvalidPhoneNumber{"invalid phone number"};
inline const parlo::util::ErrorCode ErrInvalidSettingsAction{
    "invalid action. Valid actions: announcement, not_announcement, locked, unlocked, approval_on, approval_off, "
    "admin_add, all_member_add"};
inline const parlo::util::ErrorCode ErrInvalidRequestAction{"invalid action. Valid actions: approve, reject"};
inline const parlo::util::ErrorCode ErrInvalidImageSource{
    "image data should be a valid URL or start with \"data:image/jpeg;base64,\""};
inline const parlo::util::ErrorCode ErrImageTooLarge{"image data is too large"};
// A connected client that has no own address yet has not been linked to an account.
inline const parlo::util::ErrorCode ErrNoOwnAddress{"the instance is not linked to an account yet"};
// Some members of a membership change were refused by the service.
inline const parlo::util::ErrorCode ErrParticipantsRefused{"the service refused participants"};

// The account's groups on its connected client; each operation starts with the client check.
class GroupService {
 public:
  virtual ~GroupService() = default;
  virtual parlo::util::Result<CreateGroupResult> CreateGroup(const CreateGroupStruct& data,
                                                             const instance::Instance& inst) = 0;
  virtual parlo::util::Result<parlo::types::GroupInfo> GetGroupInfo(const GetGroupInfoStruct& data,
                                                                    const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::string> GetGroupInviteLink(const GetGroupInviteLinkStruct& data,
                                                              const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::vector<EnrichedGroupParticipantRequest>> GetGroupRequestParticipants(
      const GetGroupRequestParticipantsStruct& data, const instance::Instance& inst) = 0;
  // The groups the account's own phone number created; none: no list.
  virtual parlo::util::Result<std::optional<std::vector<parlo::types::GroupInfo>>> GetMyGroups(
      const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> JoinGroupLink(const JoinGroupStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> LeaveGroup(const LeaveGroupStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::vector<parlo::types::GroupInfo>> ListGroups(const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> SetGroupDescription(const SetGroupDescriptionStruct& data,
                                                        const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> SetGroupName(const SetGroupNameStruct& data, const instance::Instance& inst) = 0;
  // The new picture's id.
  virtual parlo::util::Result<std::string> SetGroupPhoto(const SetGroupPhotoStruct& data,
                                                         const instance::Instance& inst) = 0;
  // The service's outcome per requester.
  virtual parlo::util::Result<std::vector<parlo::types::GroupParticipant>> UpdateGroupRequestParticipants(
      const UpdateGroupRequestParticipantsStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> UpdateGroupSettings(const UpdateGroupSettingsStruct& data,
                                                        const instance::Instance& inst) = 0;
  // Fails naming every member the service refused, also when others were changed.
  virtual parlo::util::Result<void> UpdateParticipant(const AddParticipantStruct& data,
                                                      const instance::Instance& inst) = 0;
};

// The picture limits bound downloads and data URLs alike.
std::unique_ptr<GroupService> NewGroupService(feature::Services services, feature::PictureDownload photo = {});

// The client call a settings action stands for, or none for an action not in the table.
struct SettingsChange {
  enum class Kind { Announce, Locked, JoinApproval, MemberAddMode } kind;
  bool on = false;
  std::string_view memberAddMode;
};
std::optional<SettingsChange> settingsChangeFor(std::string_view action);

// The picture a photo source names: a data URL decoded (bounded by maxBytes), an http(s) URL
// downloaded; any other text fails with ErrInvalidImageSource.
parlo::util::Result<parlo::util::Bytes> decodeDataURLImage(std::string_view image, size_t maxBytes);

}  // namespace meridian::group
