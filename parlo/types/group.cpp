/*
 * Checks member-add modes and builds participant records from a member's two addresses and role
 * text.
 */
#include "parlo/types/group.h"

namespace parlo::types {

util::Result<void> CheckGroupMemberAddMode(std::string_view mode) {
  if (mode == GroupMemberAddModeAdmin || mode == GroupMemberAddModeAllMember) return util::ok();
  return util::fail(util::Error(ErrInvalidMemberAddMode));
}

GroupParticipant NewGroupParticipant(const types::JID& jid, const types::JID& alternate, std::string_view type) {
  GroupParticipant p;
  p.JID = jid;
  // A jid on the "lid" server fills LID and the alternate PhoneNumber; on other servers it is the
  // reverse.
  if (jid.Server == HiddenUserServer) {
    p.LID = jid;
    p.PhoneNumber = alternate;
  } else {
    p.PhoneNumber = jid;
    p.LID = alternate;
  }
  // A superadmin counts as an admin too; other type texts leave both flags false.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  return p;
}

}  // namespace parlo::types
