// Group changes: creating groups and communities, linking subgroups, leaving, member changes,
// the picture, name, description and settings of a group.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/util/bytes.h"

namespace parlo {

namespace {

// Turns each change to a group into one "set" request, built as a tree of binary::Node, and turns
// the answer into a Result. Changes go out through queries_->sendGroupIQ, except the picture,
// which has its own namespace and goes through sendIQ. Where success or failure is the whole
// outcome, the answer passes through onlyError; creating a group, changing members and setting a
// picture read a child of it instead. Creating and adding members both run attachPrivacyToken per
// member before sending, so a failed lookup stops the request before it goes out.
binary::Node empty(std::string tag) { return binary::Node{std::move(tag), {}, {}}; }

binary::Node withChild(std::string tag, binary::AttrMap attrs, binary::Node child) {
  return binary::Node{std::move(tag), std::move(attrs), std::vector<binary::Node>{std::move(child)}};
}

// The error is handed on as it came, so callers can still test it with is(), for example against
// ErrIQNotFound.
Result<void> onlyError(const Result<NodePtr>& res) {
  if (!res) return util::fail(res.error());
  return {};
}

// The member's privacy token, when one is stored and unexpired, as a "privacy" child.
Result<void> attachPrivacyToken(Result<std::optional<util::Bytes>> token, const types::JID& member,
                                binary::Node& node) {
  // A failed lookup differs from having no token: it is an error here, and both callers then give
  // up the whole request.
  if (!token) {
    return util::fail(Error(
        fmt::format("failed to get privacy token for participant {}: {}", member.String(), token.error().message())));
  }
  // With no token, or one of zero length, the node keeps the content it had, and a member goes out
  // as a bare "participant".
  if (*token && !(*token)->empty()) node.Content = std::vector<binary::Node>{{"privacy", {}, std::move(**token)}};
  return {};
}

}  // namespace

// The new group's state as the service answers it, with the errors of its attributes beside
// it; the cache is not filled here.
std::pair<std::optional<types::GroupInfo>, std::optional<Error>> Client::CreateGroup(const Context& ctx,
                                                                                     ReqCreateGroup req) {
  std::vector<binary::Node> children;
  // The 5 covers the most settings one request can carry: "parent" or "linked_parent", then
  // "locked", "announcement", "ephemeral" and "membership_approval_mode".
  children.reserve(req.Participants.size() + 5);
  for (const auto& member : req.Participants) {
    binary::Node p{"participant", {{"jid", member}}, {}};
    if (auto r = attachPrivacyToken(queries_->ensureTCToken(ctx, member), member, p); !r)
      return {std::nullopt, r.error()};
    children.push_back(std::move(p));
  }
  if (req.CreateKey.empty()) req.CreateKey = GenerateMessageID();
  // A group is written as a community or as a subgroup of one, not both: with IsParent set, a
  // linked parent in the same request is ignored.
  if (req.GroupParent.IsParent) {
    std::string mode = req.GroupParent.DefaultMembershipApprovalMode;
    // An empty mode means the caller made no choice, and new members then need approval.
    if (mode.empty()) mode = "request_required";
    children.push_back({"parent", {{"default_membership_approval_mode", std::move(mode)}}, {}});
  } else if (!req.GroupLinkedParent.LinkedParentJID.Server.empty()) {
    children.push_back({"linked_parent", {{"jid", req.GroupLinkedParent.LinkedParentJID}}, {}});
  }
  // Settings are written when they are on; one that is off adds no child at all.
  if (req.GroupLocked.IsLocked) children.push_back(empty("locked"));
  if (req.GroupAnnounce.IsAnnounce) children.push_back(empty("announcement"));
  if (req.GroupEphemeral.IsEphemeral) {
    children.push_back(
        {"ephemeral",
         {{"expiration", std::to_string(req.GroupEphemeral.DisappearingTimer)}, {"trigger", std::string("1")}},
         {}});
  }
  if (req.GroupMembershipApprovalMode.IsJoinApprovalRequired) {
    children.push_back(
        withChild("membership_approval_mode", {}, binary::Node{"group_join", {{"state", std::string("on")}}, {}}));
  }
  std::string key = req.CreateKey;
  // The prefix is cut from a caller's key as well as from a generated one: "3EB0ABCDEF" is sent as
  // "ABCDEF", while "KEY1" stays whole.
  if (key.starts_with("3EB0")) key.erase(0, 4);
  // The new group has no JID yet, so the request goes to the group server.
  auto res = queries_->sendGroupIQ(
      ctx, InfoQueryType::Set, types::GroupServerJID,
      binary::Node{"create", {{"subject", req.Name}, {"key", std::move(key)}}, std::move(children)});
  if (!res) return {std::nullopt, res.error()};
  auto group = (*res)->GetOptionalChildByTag({"group"});
  if (!group.found) return {std::nullopt, MakeElementMissingError("group", "response to create group query")};
  auto [info, err] = queries_->parseGroupNode(group.node);
  // Both halves can be set at once, so a caller has to look at the error even when a group came
  // back.
  return {std::move(info), std::move(err)};
}

// The request goes to the community, and the subgroup is named inside it as links > link > group.
Result<void> Client::LinkGroup(const Context& ctx, const types::JID& parent, const types::JID& child) {
  binary::Node link =
      withChild("link", {{"link_type", std::string("sub_group")}}, binary::Node{"group", {{"jid", child}}, {}});
  return onlyError(queries_->sendGroupIQ(ctx, InfoQueryType::Set, parent, withChild("links", {}, std::move(link))));
}

// Flatter than linking: the type sits on "unlink" itself, with the "group" directly below it.
Result<void> Client::UnlinkGroup(const Context& ctx, const types::JID& parent, const types::JID& child) {
  return onlyError(queries_->sendGroupIQ(
      ctx, InfoQueryType::Set, parent,
      withChild("unlink", {{"unlink_type", std::string("sub_group")}}, binary::Node{"group", {{"jid", child}}, {}})));
}

// Leaving is addressed to the group server rather than the group, which is named by an "id"
// attribute where linking uses "jid".
Result<void> Client::LeaveGroup(const Context& ctx, const types::JID& jid) {
  return onlyError(queries_->sendGroupIQ(ctx, InfoQueryType::Set, types::GroupServerJID,
                                         withChild("leave", {}, binary::Node{"group", {{"id", jid}}, {}})));
}

// Success means that the service answered, not that the change worked for the members: each
// returned row carries its own outcome in Error, such as 409 for someone who is already in the
// group.
Result<std::vector<types::GroupParticipant>> Client::UpdateGroupParticipants(
    const Context& ctx, const types::JID& jid, const std::vector<types::JID>& participants,
    const ParticipantChange& action) {
  // The action becomes a tag of the request: only the four the service knows are written.
  if (action != ParticipantChangeAdd && action != ParticipantChangeRemove && action != ParticipantChangePromote &&
      action != ParticipantChangeDemote) {
    return util::fail(Error(fmt::format("invalid participant change '{}', must be '{}', '{}', '{}' or '{}'", action,
                                        ParticipantChangeAdd, ParticipantChangeRemove, ParticipantChangePromote,
                                        ParticipantChangeDemote)));
  }
  // Phone numbers and privacy tokens are looked up for an add alone; the other three actions send
  // bare JIDs.
  const bool add = action == ParticipantChangeAdd;
  std::vector<binary::Node> rows;
  rows.reserve(participants.size());
  for (const auto& member : participants) {
    binary::Node p{"participant", {{"jid", member}}, {}};
    if (add) {
      if (member.Server == types::HiddenUserServer) {
        // Without a LID store the lookup counts as a success with an empty JID, the same as a
        // number that is not known.
        auto phone = Store->LIDs() ? Store->LIDs()->GetPNForLID(ctx, member) : Result<types::JID>(types::JID{});
        if (!phone) {
          return util::fail(Error(
              fmt::format("failed to get phone number for LID {}: {}", member.String(), phone.error().message())));
        }
        // An unknown number is no error; the member is sent without the attribute.
        if (!phone->IsEmpty()) p.Attrs.Set("phone_number", *phone);
      }
      if (auto r = attachPrivacyToken(queries_->ensureTCToken(ctx, member), member, p); !r)
        return util::fail(r.error());
    }
    rows.push_back(std::move(p));
  }
  auto res = queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid, binary::Node{action, {}, std::move(rows)});
  if (!res) return util::fail(res.error());
  // The answer repeats the action as its tag, so an "add" is read back from an "add" child.
  auto answer = (*res)->GetOptionalChildByTag({action});
  if (!answer.found) return util::fail(MakeElementMissingError(action, "response to group participants update"));
  std::vector<types::GroupParticipant> out;
  for (const auto& child : answer.node.GetChildren()) {
    if (child.Tag != "participant") continue;
    auto ag = child.AttrGetter();
    out.push_back(parseParticipant(ag, child));
  }
  return out;
}

// No picture means removal, and the result is then the word "remove" instead of an id. A picture
// that is present but has no bytes is still sent as a picture.
Result<std::string> Client::SetGroupPhoto(const Context& ctx, const types::JID& jid,
                                          const std::optional<util::Bytes>& picture) {
  InfoQuery q;
  q.Namespace = "w:profile:picture";
  q.Type = InfoQueryType::Set;
  // The request goes to the server, and the group is carried as the target.
  q.To = types::ServerJID;
  q.Target = jid;
  if (picture) q.Content = std::vector<binary::Node>{{"picture", {{"type", std::string("image")}}, *picture}};
  auto res = sendIQ(ctx, std::move(q));
  if (!res) {
    // The wrapped error matches both ErrInvalidImageFormat and ErrIQNotAcceptable, so callers can
    // test for either.
    if (res.error().is(ErrIQNotAcceptable)) return util::fail(wrapIQError(Error(ErrInvalidImageFormat), res.error()));
    return util::fail(res.error());
  }
  // This has to come before the answer is read: a removal may be answered without a "picture"
  // child, which would otherwise end as a missing id.
  if (!picture) return std::string("remove");
  // Only the "picture" child names the new picture: the answer's own "id" is the request's.
  auto p = (*res)->GetOptionalChildByTag({"picture"});
  std::string id = p.found ? p.node.AttrGetter().OptionalString("id") : std::string();
  if (id.empty()) return util::fail(Error("didn't find picture ID in response"));
  return id;
}

Result<void> Client::SetGroupName(const Context& ctx, const types::JID& jid, const std::string& name) {
  return onlyError(
      queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid, binary::Node{"subject", {}, util::toBytes(name)}));
}

// The service checks "prev" against the description it holds and answers a stale one with a 409
// conflict. An empty previousID costs an extra GetGroupInfo call to find the current one.
Result<void> Client::SetGroupTopic(const Context& ctx, const types::JID& jid, std::string previousID, std::string newID,
                                   const std::string& topic) {
  if (previousID.empty()) {
    auto old = GetGroupInfo(ctx, jid);
    if (!old)
      return util::fail(Error(fmt::format("failed to get old group info to update topic: {}", old.error().message())));
    previousID = old->GroupTopic.TopicID;
  }
  if (newID.empty()) newID = GenerateMessageID();
  binary::Node node{"description", {{"id", std::move(newID)}}, {}};
  // The id is still empty here when the group has no description yet, and "prev" is then left out.
  if (!previousID.empty()) node.Attrs.Set("prev", std::move(previousID));
  if (!topic.empty()) {
    node.Content = std::vector<binary::Node>{{"body", {}, util::toBytes(topic)}};
  } else {
    // An empty topic is a deletion, marked by the attribute and sent without a "body".
    node.Attrs.Set("delete", std::string("true"));
    node.Content = std::vector<binary::Node>{};
  }
  return onlyError(queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid, std::move(node)));
}

// Unlike SetGroupTopic, this sends no ids and fetches nothing first. An empty text goes out as an
// empty "body", not as a deletion.
Result<void> Client::SetGroupDescription(const Context& ctx, const types::JID& jid, const std::string& description) {
  return onlyError(
      queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid,
                            withChild("description", {}, binary::Node{"body", {}, util::toBytes(description)})));
}

// The tag itself carries the new state, so turning the setting off is a different tag and not an
// attribute.
Result<void> Client::SetGroupLocked(const Context& ctx, const types::JID& jid, bool locked) {
  return onlyError(queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid, empty(locked ? "locked" : "unlocked")));
}

Result<void> Client::SetGroupAnnounce(const Context& ctx, const types::JID& jid, bool announce) {
  return onlyError(
      queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid, empty(announce ? "announcement" : "not_announcement")));
}

Result<void> Client::SetGroupJoinApprovalMode(const Context& ctx, const types::JID& jid, bool mode) {
  return onlyError(
      queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid,
                            withChild("membership_approval_mode", {},
                                      binary::Node{"group_join", {{"state", std::string(mode ? "on" : "off")}}, {}})));
}

Result<void> Client::SetGroupMemberAddMode(const Context& ctx, const types::JID& jid,
                                           const types::GroupMemberAddMode& mode) {
  // The mode becomes the content of the request, so an unknown one is refused before anything is
  // sent.
  if (auto ok = types::CheckGroupMemberAddMode(mode); !ok) return util::fail(ok.error());
  return onlyError(
      queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid, binary::Node{"member_add_mode", {}, util::toBytes(mode)}));
}

}  // namespace parlo
