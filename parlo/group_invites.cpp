// The ways into a group: its invite link, direct invites sent in messages, invite codes and
// links, and the membership requests that wait for an admin's approval.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"

namespace parlo {

namespace {

// The service's refusal under the name a caller tests for; the answer error stays inside.
struct RefusalName {
  // Both members are references, so an entry is meant to name error objects that outlive the call,
  // as the ErrXxx globals do; nothing is copied when a table is written inline.
  const Error& answer;
  const ErrorCode& human;
};

// Tries the pairs in order and lets the first match win. The wrapped result answers is() for both
// the human name and the answer error; an error that matches no pair comes back as it was.
Error nameRefusal(const Error& err, std::initializer_list<RefusalName> names) {
  for (const auto& n : names) {
    if (err.is(n.answer)) return wrapIQError(Error(n.human), err);
  }
  return err;
}

// Shared by reading and joining through a link, so both name a reset code and an unknown code
// alike. Direct invites do not use it: their "not acceptable" has nothing to do with a link.
Error linkRefusal(const Error& err) {
  return nameRefusal(err, {{ErrIQGone, ErrInviteLinkRevoked}, {ErrIQNotAcceptable, ErrInviteLinkInvalid}});
}

// One builder for reading and accepting a direct invite, so both send the same three values. The
// expiration goes out as decimal text, for example 1700000000 as "1700000000".
binary::AttrMap directInviteAttrs(const types::JID& inviter, const std::string& code, std::int64_t expiration) {
  return {{"code", code}, {"expiration", std::to_string(expiration)}, {"admin", inviter}};
}

// Text without the link prefix is taken as a bare code, so callers may pass either form.
std::string inviteCode(const socket::ServiceSettings& service, const std::string& codeOrLink) {
  return stripURLPrefix(codeOrLink, {service.GroupInviteLinkPrefix});
}

}  // namespace

// Ways into a group. The refusals come back named (ErrNotInGroup, ErrInviteLinkRevoked, ...)
// and still match the answer's error; nothing here touches the group cache.
Result<std::string> Client::GetGroupInviteLink(const Context& ctx, const types::JID& jid, bool reset) {
  // Reading and resetting send the same empty invite node; only the query type differs, and a Set
  // makes the service issue a new code.
  auto res =
      queries_->sendGroupIQ(ctx, reset ? InfoQueryType::Set : InfoQueryType::Get, jid, binary::Node{"invite", {}, {}});
  if (!res) {
    return util::fail(nameRefusal(res.error(), {{ErrIQNotAuthorized, ErrGroupInviteLinkUnauthorized},
                                                {ErrIQNotFound, ErrGroupNotFound},
                                                {ErrIQForbidden, ErrNotInGroup}}));
  }
  // When the answer has no invite child, the lookup falls back to the answer node itself, so a
  // code written there is read too. A missing code and an empty one both end as the error below.
  std::string code = (*res)->GetChildByTag({"invite"}).AttrGetter().OptionalString("code");
  if (code.empty()) return util::fail(Error("didn't find invite code in response"));
  // The same prefix is cut again by inviteCode, so this result can be handed straight to the link
  // methods.
  return environment().Service.GroupInviteLinkPrefix + code;
}

// A direct invite from a message: the inviting admin, its code and its expiration (sent
// unchanged). The group's info comes with the errors of its attributes beside it.
std::pair<std::optional<types::GroupInfo>, std::optional<Error>> Client::GetGroupInfoFromInvite(
    const Context& ctx, const types::JID& jid, const types::JID& inviter, const std::string& code,
    std::int64_t expiration) {
  // The invite travels as an add_request inside a query node that has no attributes of its own.
  binary::Node query{
      "query", {}, std::vector<binary::Node>{{"add_request", directInviteAttrs(inviter, code, expiration), {}}}};
  auto res = queries_->sendGroupIQ(ctx, InfoQueryType::Get, jid, std::move(query));
  if (!res) return {std::nullopt, res.error()};
  auto group = (*res)->GetOptionalChildByTag({"group"});
  if (!group.found) return {std::nullopt, MakeElementMissingError("group", "response to invite group info query")};
  auto [info, err] = queries_->parseGroupNode(group.node);
  // Both halves may be set at once, so a caller has to look at the error even when there is info.
  // Without the moves, the braced return would copy them.
  return {std::move(info), std::move(err)};
}

Result<void> Client::JoinGroupWithInvite(const Context& ctx, const types::JID& jid, const types::JID& inviter,
                                         const std::string& code, std::int64_t expiration) {
  // Only the absence of an error tells that the join worked: the content of the answer is not
  // read.
  auto res = queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid,
                                   binary::Node{"accept", directInviteAttrs(inviter, code, expiration), {}});
  if (!res) return util::fail(res.error());
  return {};
}

std::pair<std::optional<types::GroupInfo>, std::optional<Error>> Client::GetGroupInfoFromLink(
    const Context& ctx, const std::string& codeOrLink) {
  // Sent to the group server and not to a group, because the code is all the caller has until the
  // answer names the group.
  auto res =
      queries_->sendGroupIQ(ctx, InfoQueryType::Get, types::GroupServerJID,
                            binary::Node{"invite", {{"code", inviteCode(environment().Service, codeOrLink)}}, {}});
  if (!res) return {std::nullopt, linkRefusal(res.error())};
  auto group = (*res)->GetOptionalChildByTag({"group"});
  if (!group.found) return {std::nullopt, MakeElementMissingError("group", "response to group link info query")};
  auto [info, err] = queries_->parseGroupNode(group.node);
  return {std::move(info), std::move(err)};
}

Result<types::JID> Client::JoinGroupWithLink(const Context& ctx, const std::string& codeOrLink) {
  auto res =
      queries_->sendGroupIQ(ctx, InfoQueryType::Set, types::GroupServerJID,
                            binary::Node{"invite", {{"code", inviteCode(environment().Service, codeOrLink)}}, {}});
  if (!res) return util::fail(linkRefusal(res.error()));
  // A group that asks for approval names itself in the pending request: not a member yet.
  if (auto pending = (*res)->GetOptionalChildByTag({"membership_approval_request"}); pending.found) {
    // A pending request and a finished join return the same kind of value, so the JID alone does
    // not tell the caller which one happened.
    return pending.node.AttrGetter().OptionalJIDOrEmpty("jid");
  }
  auto group = (*res)->GetOptionalChildByTag({"group"});
  if (!group.found) return util::fail(MakeElementMissingError("group", "response to group link join query"));
  // A missing or unreadable address gives the empty JID, not an error.
  return group.node.AttrGetter().OptionalJIDOrEmpty("jid");
}

Result<std::vector<types::GroupParticipantRequest>> Client::GetGroupRequestParticipants(const Context& ctx,
                                                                                        const types::JID& jid) {
  auto res = queries_->sendGroupIQ(ctx, InfoQueryType::Get, jid, binary::Node{"membership_approval_requests", {}, {}});
  if (!res) return util::fail(res.error());
  auto list = (*res)->GetOptionalChildByTag({"membership_approval_requests"});
  if (!list.found) {
    return util::fail(
        MakeElementMissingError("membership_approval_requests", "response to group request participants query"));
  }
  std::vector<types::GroupParticipantRequest> out;
  for (const auto& child : list.node.GetChildren()) {
    // Children with other tags are skipped, and the rows keep the order of the answer. An empty
    // list is a success with no rows.
    if (child.Tag != "membership_approval_request") continue;
    auto ag = child.AttrGetter();
    out.push_back({ag.OptionalJIDOrEmpty("jid"), ag.OptionalUnixTime("request_time")});
  }
  return out;
}

Result<std::vector<types::GroupParticipant>> Client::UpdateGroupRequestParticipants(
    const Context& ctx, const types::JID& jid, const std::vector<types::JID>& participants,
    const ParticipantRequestChange& action) {
  // The action becomes a tag of the request: only the two the service knows are written.
  if (action != ParticipantChangeApprove && action != ParticipantChangeReject) {
    return util::fail(Error(fmt::format("invalid request participant change '{}', must be '{}' or '{}'", action,
                                        ParticipantChangeApprove, ParticipantChangeReject)));
  }
  // An empty participant list is not refused here: the request then goes out with an action that
  // has no rows.
  std::vector<binary::Node> rows;
  rows.reserve(participants.size());
  for (const auto& member : participants) rows.push_back({"participant", {{"jid", member}}, {}});
  binary::Node change{"membership_requests_action", {}, std::vector<binary::Node>{{action, {}, std::move(rows)}}};
  auto res = queries_->sendGroupIQ(ctx, InfoQueryType::Set, jid, std::move(change));
  if (!res) return util::fail(res.error());
  constexpr std::string_view context = "response to group request participants update";
  auto outer = (*res)->GetOptionalChildByTag({"membership_requests_action"});
  if (!outer.found) return util::fail(MakeElementMissingError("membership_requests_action", std::string(context)));
  // The answer must repeat the action that was asked. A "reject" element in reply to "approve"
  // counts as a missing element.
  auto answer = outer.node.GetOptionalChildByTag({action});
  if (!answer.found) return util::fail(MakeElementMissingError(action, std::string(context)));
  std::vector<types::GroupParticipant> out;
  for (const auto& child : answer.node.GetChildren()) {
    if (child.Tag != "participant") continue;
    auto ag = child.AttrGetter();
    // Each row carries its own error code, so a success here may still hold refused members:
    // approving one who asked and one who never did gives codes 0 and 404.
    out.push_back(parseParticipant(ag, child));
  }
  return out;
}

}  // namespace parlo
