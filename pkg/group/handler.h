#pragma once

#include <memory>

#include <boost/json/value.hpp>

#include "pkg/group/service.h"
#include "pkg/server/context.h"

namespace meridian::group {

// The answers of the twelve /group routes.
class GroupHandler {
 public:
  virtual ~GroupHandler() = default;
  virtual void CreateGroup(server::Context& c) = 0;
  virtual void GetGroupInfo(server::Context& c) = 0;
  virtual void GetGroupInviteLink(server::Context& c) = 0;
  virtual void GetMyGroups(server::Context& c) = 0;
  virtual void JoinGroupLink(server::Context& c) = 0;
  virtual void LeaveGroup(server::Context& c) = 0;
  virtual void ListGroups(server::Context& c) = 0;
  virtual void SetGroupDescription(server::Context& c) = 0;
  virtual void SetGroupName(server::Context& c) = 0;
  virtual void SetGroupPhoto(server::Context& c) = 0;
  virtual void UpdateGroupSettings(server::Context& c) = 0;
  virtual void UpdateParticipant(server::Context& c) = 0;
};

std::unique_ptr<GroupHandler> NewGroupHandler(GroupService& service);

// {"jid", "name", "owner", "added", "failed"}: "failed" is null when no member was refused.
boost::json::value createGroupJSON(const CreateGroupResult& r);

}  // namespace meridian::group
