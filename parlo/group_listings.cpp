// Group listings: every group the account takes part in, the groups linked to a community and
// the members of all of them. The joined-groups listing also fills the group cache.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"

namespace parlo {

// Every group of the account, in answer order; each replaces its cache entry, and what the
// members revealed is stored with one bulk write per store (failures only logged).
Result<std::vector<types::GroupInfo>> Client::GetJoinedGroups(const Context& ctx) {
  binary::Node participating{
      "participating", {}, std::vector<binary::Node>{{"participants", {}, {}}, {"description", {}, {}}}};
  auto res = queries_->sendGroupIQ(ctx, InfoQueryType::Get, types::GroupServerJID, std::move(participating));
  if (!res) return util::fail(res.error());
  auto list = (*res)->GetOptionalChildByTag({"groups"});
  if (!list.found) return util::fail(MakeElementMissingError("groups", "response to group list query"));

  std::vector<types::GroupInfo> groups;
  groups.reserve(list.node.GetChildren().size());
  // Gathered over all groups and written once each: a listing of many groups is one write.
  std::vector<store::LIDMapping> pairs;
  std::vector<store::RedactedPhoneEntry> phones;
  for (const auto& child : list.node.GetChildren()) {
    if (child.Tag != "group") {
      Log->Debugf("Unexpected child in group list response: {}", child.LogString());
      continue;
    }
    auto [info, err] = queries_->parseGroupNode(child);
    if (err) Log->Warnf("Error parsing group {}: {}", info.JID.String(), err->message());
    auto [groupPairs, groupPhones] = caches_->cacheGroupInfo(info, true);
    pairs.insert(pairs.end(), std::make_move_iterator(groupPairs.begin()), std::make_move_iterator(groupPairs.end()));
    phones.insert(phones.end(), std::make_move_iterator(groupPhones.begin()),
                  std::make_move_iterator(groupPhones.end()));
    groups.push_back(std::move(info));
  }
  if (auto lids = Store->LIDs()) {
    if (auto r = lids->PutManyLIDMappings(ctx, pairs); !r) {
      Log->Warnf("Failed to store LID mappings from joined groups: {}", r.error().message());
    }
  }
  if (auto contacts = Store->Contacts()) {
    if (auto r = contacts->PutManyRedactedPhones(ctx, std::move(phones)); !r) {
      Log->Warnf("Failed to store redacted phones from joined groups: {}", r.error().message());
    }
  }
  return groups;
}

std::pair<std::vector<types::GroupLinkTarget>, std::optional<Error>> Client::GetSubGroups(const Context& ctx,
                                                                                          const types::JID& community) {
  auto res = queries_->sendGroupIQ(ctx, InfoQueryType::Get, community, binary::Node{"sub_groups", {}, {}});
  if (!res) return {{}, res.error()};
  auto list = (*res)->GetOptionalChildByTag({"sub_groups"});
  if (!list.found) return {{}, MakeElementMissingError("sub_groups", "response to subgroups query")};
  std::vector<types::GroupLinkTarget> out;
  for (const auto& child : list.node.GetChildren()) {
    if (child.Tag != "group") continue;
    auto [target, err] = parseGroupLinkTargetNode(child);
    if (err) return {std::move(out), Error::wrap("failed to parse group in subgroups list", *err)};
    out.push_back(std::move(target));
  }
  return {std::move(out), std::nullopt};
}

Result<std::vector<types::JID>> Client::GetLinkedGroupsParticipants(const Context& ctx, const types::JID& community) {
  auto res =
      queries_->sendGroupIQ(ctx, InfoQueryType::Get, community, binary::Node{"linked_groups_participants", {}, {}});
  if (!res) return util::fail(res.error());
  auto list = (*res)->GetOptionalChildByTag({"linked_groups_participants"});
  if (!list.found) {
    return util::fail(
        MakeElementMissingError("linked_groups_participants", "response to community participants query"));
  }
  auto [members, pairs] = parseParticipantList(list.node);
  if (auto lids = Store->LIDs(); lids && !pairs.empty()) {
    if (auto r = lids->PutManyLIDMappings(ctx, pairs); !r) {
      Log->Warnf("Failed to store LID mappings for community participants: {}", r.error().message());
    }
  }
  return std::move(members);
}

}  // namespace parlo
