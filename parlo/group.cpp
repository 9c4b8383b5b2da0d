// Group info: the group namespace's request path, the group node and the per-client group
// cache that sends to a group read.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/answer_reading.h"

namespace parlo {

// Queries the service for a group's state, parses the answer into a GroupInfo and keeps a smaller
// entry per group for later lookups. A forced read runs getGroupInfo, fetchGroupInfo,
// parseGroupNode and cacheGroupInfo, then writes member addresses to the store; getCachedGroupData
// queries only on a miss. The shared state is groupCache_, guarded by groupCacheLock_, and a
// caller that already holds that lock must pass lockParticipantCache as false down the chain. Two
// further parsers read link targets and participant lists without touching the cache.
Result<NodePtr> AccountQueries::sendGroupIQ(const Context& ctx, InfoQueryType type, const types::JID& jid,
                                            binary::Node content) {
  InfoQuery q;
  q.Namespace = "w:g2";
  q.Type = type;
  q.To = jid;
  q.Content = std::vector<binary::Node>{std::move(content)};
  return core_.sendIQ(ctx, std::move(q));
}

// The group's current state from the service (never from the cache); replaces the group's
// cache entry. ErrGroupNotFound and ErrNotInGroup name the two refusals of the service.
Result<types::GroupInfo> Client::GetGroupInfo(const Context& ctx, const types::JID& jid) {
  // Passes true because this path does not hold groupCacheLock_; cacheGroupInfo then takes it just
  // for the swap of the entry, not for the length of the query.
  return queries_->getGroupInfo(ctx, jid, true);
}

// Queries, parses and caches, but leaves the address lists to the caller, so that store writes can
// wait until the cache lock is released. Pass lockParticipantCache as false only while holding
// groupCacheLock_. Any error return comes before cacheGroupInfo, so a failed query or parse leaves
// the old entry in place.
Result<std::pair<types::GroupInfo, std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>>>
AccountQueries::fetchGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache) {
  auto res =
      sendGroupIQ(ctx, InfoQueryType::Get, jid, binary::Node{"query", {{"request", std::string("interactive")}}, {}});
  if (!res) {
    if (res.error().is(ErrIQNotFound)) return util::fail(wrapIQError(Error(ErrGroupNotFound), res.error()));
    if (res.error().is(ErrIQForbidden)) return util::fail(wrapIQError(Error(ErrNotInGroup), res.error()));
    return util::fail(res.error());
  }
  auto group = (*res)->GetOptionalChildByTag({"group"});
  if (!group.found) return util::fail(MakeElementMissingError("group", "response to group info query"));
  auto [info, err] = parseGroupNode(group.node);
  if (err) return util::fail(*err);
  auto lists = caches_->cacheGroupInfo(info, lockParticipantCache);
  return std::make_pair(std::move(info), std::move(lists));
}

// Best effort: a failed write is logged and the caller still gets its group info. The two writes
// are independent, so a failure of the LID mappings does not stop the redacted phones, and a store
// that is absent is skipped.
void AccountQueries::storeGroupMemberAddresses(const Context& ctx, const types::JID& jid,
                                               const std::vector<store::LIDMapping>& pairs,
                                               const std::vector<store::RedactedPhoneEntry>& phones) {
  if (auto lids = core_.store()->LIDs()) {
    if (auto r = lids->PutManyLIDMappings(ctx, pairs); !r) {
      core_.log()->Warnf("Failed to store LID mappings for members of {}: {}", jid.String(), r.error().message());
    }
  }
  if (auto contacts = core_.store()->Contacts()) {
    if (auto r = contacts->PutManyRedactedPhones(ctx, phones); !r) {
      core_.log()->Warnf("Failed to store redacted phones for members of {}: {}", jid.String(), r.error().message());
    }
  }
}

Result<types::GroupInfo> AccountQueries::getGroupInfo(const Context& ctx, const types::JID& jid,
                                                      bool lockParticipantCache) {
  auto fetched = fetchGroupInfo(ctx, jid, lockParticipantCache);
  if (!fetched) return util::fail(fetched.error());
  auto& [info, lists] = *fetched;
  storeGroupMemberAddresses(ctx, jid, lists.first, lists.second);
  // The binding names a part of fetched rather than a local variable, so without std::move the
  // whole GroupInfo would be copied.
  return std::move(info);
}

// Builds the new entry and both address lists before locking, so the lock covers the assignment
// alone when it is taken here. The key is the JID from the answer, which can differ from the
// address that was asked for.
std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> AccountCaches::cacheGroupInfo(
    const types::GroupInfo& info, bool lockParticipantCache) {
  AccountQueries::groupMetaCache entry;
  entry.AddressingMode = info.AddressingMode;
  // Needs both flags: a group with an announcement element but no default_sub_group element gives
  // false.
  entry.CommunityAnnouncementGroup = info.GroupAnnounce.IsAnnounce && info.GroupIsDefaultSub.IsDefaultSubGroup;
  entry.Members.reserve(info.Participants.size());
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(info.Participants.size());
  std::vector<store::RedactedPhoneEntry> phones;
  for (const auto& p : info.Participants) {
    entry.Members.push_back(p.JID);
    // One slot per member; an empty pair is dropped by the store.
    pairs.push_back(!p.LID.IsEmpty() && !p.PhoneNumber.IsEmpty() ? store::LIDMapping{p.LID, p.PhoneNumber}
                                                                 : store::LIDMapping{});
    // The display name is what gets stored as the redacted phone, keyed by LID; a member lacking
    // either one adds no entry, so this list can be shorter than the member list.
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) phones.push_back({p.LID, p.DisplayName});
  }
  // Deferred, so with lockParticipantCache false the guard owns nothing and its destructor leaves
  // the caller's lock alone.
  std::unique_lock lk(groupCacheLock_, std::defer_lock);
  if (lockParticipantCache) lk.lock();
  groupCache_[info.JID] = std::move(entry);
  return {std::move(pairs), std::move(phones)};
}

// Makes the next getCachedGroupData for this address query again; an address with no entry is a
// no-op. If a miss is being fetched, this waits for it and then drops the fresh entry.
void AccountCaches::forgetGroup(const types::JID& jid) {
  util::MutexLock lk(groupCacheLock_);
  groupCache_.erase(jid);
}

void AccountCaches::forgetDevices(const types::JID& user) {
  util::MutexLock lk(userDevicesCacheLock_);
  userDevicesCache_.erase(user);
}

// Hands out a copy, so the caller can use the entry after the lock is gone. A failed fetch caches
// nothing, and the next call tries again.
Result<AccountQueries::groupMetaCache> AccountCaches::getCachedGroupData(const Context& ctx, const types::JID& jid) {
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> lists;
  AccountQueries::groupMetaCache copy;
  {
    // Held across the fetch of a miss, so concurrent sends to one uncached group make one query.
    util::MutexLock lk(groupCacheLock_);
    if (auto it = groupCache_.find(jid); it != groupCache_.end()) return it->second;
    // False because groupCacheLock_ is held here; with true, cacheGroupInfo would try to lock it a
    // second time on the same thread.
    auto fetched = queries_->fetchGroupInfo(ctx, jid, false);
    if (!fetched) return util::fail(fetched.error());
    lists = std::move(fetched->second);
    auto it = groupCache_.find(jid);
    if (it == groupCache_.end()) {
      // The answer named another group, or the address carried a device part: what was
      // cached is not this address's entry.
      queries_->storeGroupMemberAddresses(ctx, jid, lists.first, lists.second);
      // Only this lookup fails: the entry stays cached under the JID from the answer.
      return util::fail(
          Error(fmt::format("group info for {} was cached under {}", jid.String(), fetched->first.JID.String())));
    }
    copy = it->second;
  }
  // Runs after the scope above has closed, so other users of the cache do not wait for these store
  // writes.
  queries_->storeGroupMemberAddresses(ctx, jid, lists.first, lists.second);
  return copy;
}

// Problems are kept at two levels. Those in the group node's own attributes land in ag and are
// returned, which makes fetchGroupInfo fail; those in a child element are only logged, and the
// group is returned with whatever could be read.
std::pair<types::GroupInfo, std::optional<Error>> AccountQueries::parseGroupNode(const binary::Node& node) const {
  types::GroupInfo g;
  auto ag = node.AttrGetter();
  g.JID = types::NewJID(ag.String("id"), types::GroupServer);
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.GroupName.Name = ag.OptionalString("subject");
  g.GroupName.NameSetAt = ag.OptionalUnixTime("s_t");
  g.GroupName.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.GroupName.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.GroupAnnounce.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = ag.OptionalInt("size");
  g.AddressingMode = ag.OptionalString("addressing_mode");

  for (const auto& child : node.GetChildren()) {
    auto childAG = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "locked") {
      g.GroupLocked.IsLocked = true;
    } else if (tag == "parent") {
      g.GroupParent.IsParent = true;
      g.GroupParent.DefaultMembershipApprovalMode = childAG.OptionalString("default_membership_approval_mode");
    } else if (tag == "ephemeral") {
      g.GroupEphemeral.IsEphemeral = true;
      g.GroupEphemeral.DisappearingTimer = static_cast<std::uint32_t>(childAG.Uint64("expiration"));
    } else if (tag == "incognito") {
      g.GroupIncognito.IsIncognito = true;
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else if (tag == "description") {
      // Without a body the other attributes are not read either, so the topic fields keep their
      // defaults.
      if (auto body = child.GetOptionalChildByTag({"body"}); body.found) {
        g.GroupTopic.Topic = contentText(body.node);
        g.GroupTopic.TopicID = childAG.String("id");
        g.GroupTopic.TopicSetBy = childAG.OptionalJIDOrEmpty("participant");
        g.GroupTopic.TopicSetByPN = childAG.OptionalJIDOrEmpty("participant_pn");
        g.GroupTopic.TopicSetAt = childAG.UnixTime("t");
      }
    } else if (tag == "participant") {
      g.Participants.push_back(parseParticipant(childAG, child));
    } else if (tag == "announcement") {
      g.GroupAnnounce.IsAnnounce = true;
    } else if (tag == "linked_parent") {
      g.GroupLinkedParent.LinkedParentJID = childAG.JID("jid");
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = contentText(child);
    } else if (tag == "default_sub_group") {
      g.GroupIsDefaultSub.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      g.GroupMembershipApprovalMode.IsJoinApprovalRequired = true;
    } else {
      core_.log()->Debugf("Unknown element in group node {}: {}", g.JID.String(), child.LogString());
    }
    // Checked after the branches because the reader collects problems as attributes are read;
    // parseParticipant gets the same reader by reference, so its failures show up here too.
    if (auto err = childAG.Error()) {
      core_.log()->Warnf("Possibly failed to parse {} element in group node: {}", tag, err->message());
    }
  }
  return {std::move(g), ag.Error()};
}

// Fills both address forms from whichever one the jid carries. A jid on HiddenUserServer becomes
// the LID and phone_number supplies the other half; on DefaultUserServer the roles swap and lid is
// read. On another server both stay empty, and cacheGroupInfo then adds an empty pair for that
// member.
types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& node) {
  types::GroupParticipant p;
  std::string type = ag.OptionalString("type");
  // A superadmin counts as an admin too: "superadmin" sets both flags, "admin" only this one.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.JID("jid");
  p.DisplayName = ag.OptionalString("display_name");
  if (p.JID.Server == types::HiddenUserServer) {
    p.LID = p.JID;
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == types::DefaultUserServer) {
    p.PhoneNumber = p.JID;
    p.LID = ag.OptionalJIDOrEmpty("lid");
  }
  // An absent error attribute and an explicit 0 are treated alike, and add_request is looked for
  // only beside a nonzero code.
  if (auto errCode = ag.OptionalInt("error"); errCode != 0) {
    p.Error = errCode;
    if (auto req = node.GetOptionalChildByTag({"add_request"}); req.found) {
      // Its problems stay out of the caller's reader.
      auto reqAG = req.node.AttrGetter();
      p.AddRequest = types::GroupParticipantAddRequest{reqAG.String("code"), reqAG.UnixTime("expiration")};
    }
  }
  return p;
}

std::pair<types::GroupLinkTarget, std::optional<Error>> parseGroupLinkTargetNode(const binary::Node& node) {
  types::GroupLinkTarget t;
  auto ag = node.AttrGetter();
  t.JID = ag.OptionalJIDOrEmpty("jid");
  // An empty server is the sign that no usable jid was given. Only then is id read, so a node with
  // a jid and no id raises no error for the missing id.
  if (t.JID.Server.empty()) t.JID = types::NewJID(ag.String("id"), types::GroupServer);
  t.GroupName.Name = ag.OptionalString("subject");
  t.GroupName.NameSetAt = ag.OptionalUnixTime("s_t");
  t.GroupIsDefaultSub.IsDefaultSubGroup = node.GetOptionalChildByTag({"default_sub_group"}).found;
  return {std::move(t), ag.Error()};
}

// Skips what it cannot use instead of reporting it: other tags, and participants for which jidAttr
// gives null. The pairs do not line up with the list by index: three participants of which one
// carries its other address give three JIDs and one pair.
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node) {
  std::vector<types::JID> list;
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    const types::JID* jid = jidAttr(child, "jid");
    if (jid == nullptr) continue;
    list.push_back(*jid);
    if (jid->Server == types::HiddenUserServer) {
      if (const auto* pn = jidAttr(child, "phone_number"); pn != nullptr && !pn->Server.empty()) {
        pairs.push_back({*jid, *pn});
      }
    } else if (jid->Server == types::DefaultUserServer) {
      if (const auto* lid = jidAttr(child, "lid"); lid != nullptr && !lid->Server.empty()) {
        // The LID goes first in both branches, so here the order is the reverse of how the node
        // presents the two addresses.
        pairs.push_back({*lid, *jid});
      }
    }
  }
  return {std::move(list), std::move(pairs)};
}

}  // namespace parlo
