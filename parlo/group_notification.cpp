// Group notifications ("w:gp2"): each becomes one event, and the group cache follows the
// joins and leaves before the event is handed out.
#include <algorithm>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"

namespace parlo {

// Returns false when the node can't be parsed, otherwise whatever dispatching the event returns.
// The stores are written before the event goes out, so a handler can already look up the members
// it names. A failed write is logged and does not hold the event back.
bool AccountQueries::handleGroupNotification(const Context& ctx, const NodePtr& node) {
  auto parsed = parseGroupNotification(*node);
  if (!parsed) {
    // Redelivery would bring the same broken node back: it is acknowledged.
    core_.log()->Errorf("Failed to parse group notification: {}", parsed.error().message());
    return false;
  }
  if (auto lids = core_.store()->LIDs()) {
    if (auto r = lids->PutManyLIDMappings(ctx, parsed->lidPairs); !r) {
      core_.log()->Errorf("Failed to store LID mappings from group notification: {}", r.error().message());
    }
  }
  // Redacted phones come only with a create notification; for a change the list is empty and the
  // write is skipped.
  if (auto contacts = core_.store()->Contacts(); contacts && !parsed->redactedPhones.empty()) {
    if (auto r = contacts->PutManyRedactedPhones(ctx, parsed->redactedPhones); !r) {
      core_.log()->Errorf("Failed to store redacted phones from group notification: {}", r.error().message());
    }
  }
  return core_.dispatchEvent(parsed->event);
}

// Splits notifications in two: a lone "create" child becomes a JoinedGroup event, everything else
// a GroupInfo event. A "create" next to other children goes the second way and ends among the
// unknown changes.
Result<AccountQueries::GroupNotification> AccountQueries::parseGroupNotification(const binary::Node& node) {
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "create") return parseGroupCreate(node, children[0]);
  auto change = parseGroupChange(node);
  if (!change) return util::fail(change.error());
  // Runs only once the whole node has been parsed, so a broken notification leaves the cache as it
  // was. It must also come before the event is moved out below, as it reads the join and leave
  // lists from it.
  caches_->updateGroupParticipantCache(change->first);
  AccountQueries::GroupNotification out;
  out.lidPairs = std::move(change->second);
  out.event = std::move(change->first);
  return out;
}

// Builds the event for a new group and puts the group into the cache. The attributes of the node
// and of "create" are all optional; only a missing or unreadable "group" fails.
Result<AccountQueries::GroupNotification> AccountQueries::parseGroupCreate(const binary::Node& node,
                                                                           const binary::Node& create) {
  auto group = create.GetOptionalChildByTag({"group"});
  if (!group.found) return util::fail(Error("group create notification didn't contain group info"));
  types::events::JoinedGroup evt;
  auto ag = node.AttrGetter();
  auto createAG = create.AttrGetter();
  evt.Reason = createAG.OptionalString("reason");
  evt.CreateKey = createAG.OptionalString("key");
  evt.Type = createAG.OptionalString("type");
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Notify = ag.OptionalString("notify");
  auto [info, err] = parseGroupNode(group.node);
  // Stricter than the joined-groups listing, which logs the same error and keeps the group: here
  // neither the cache nor the event sees a group that was read in part.
  if (err) return util::fail(Error::wrap("failed to parse group info in create notification", *err));
  evt.GroupInfo = std::move(info);
  // Caching also yields the LID pairs and redacted phones of the members, which the caller stores.
  // It works on evt.GroupInfo, so the event is moved out only afterwards.
  auto [pairs, phones] = caches_->cacheGroupInfo(evt.GroupInfo, true);
  AccountQueries::GroupNotification out;
  out.lidPairs = std::move(pairs);
  out.redactedPhones = std::move(phones);
  out.event = std::move(evt);
  return out;
}

namespace {

// The four tags whose children are participants; they share the version ids read in
// parseGroupChange.
bool isMemberListTag(std::string_view tag) {
  return tag == "add" || tag == "remove" || tag == "promote" || tag == "demote";
}

// Reads the group that "link" and "unlink" have in common. The kind serves only the error texts;
// Type and UnlinkReason stay unset for the caller to fill in, since their attribute names differ
// between the two.
Result<types::GroupLinkChange> parseLinkChange(const binary::Node& child, std::string_view kind) {
  auto group = child.GetOptionalChildByTag({"group"});
  if (!group.found) return util::fail(MakeElementMissingError("group", fmt::format("group {}", kind)));
  auto [target, err] = parseGroupLinkTargetNode(group.node);
  if (err) return util::fail(Error::wrap(fmt::format("failed to parse group {} node in group change", kind), *err));
  types::GroupLinkChange change;
  change.Group = std::move(target);
  return change;
}

}  // namespace

// Folds all children of one notification into a single event, each tag filling its own field. It
// changes neither cache nor stores, and the first error discards everything gathered so far.
Result<std::pair<types::events::GroupInfo, std::vector<store::LIDMapping>>> AccountQueries::parseGroupChange(
    const binary::Node& node) const {
  types::events::GroupInfo evt;
  auto ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Timestamp = ag.UnixTime("t");
  // The getter collects errors while attributes are read, so one check covers "from" and "t". The
  // Optional reads before it do not fail on a missing attribute.
  if (auto err = ag.Error()) return util::fail(Error::wrap("group change doesn't contain required attributes", *err));

  std::vector<store::LIDMapping> pairs;
  for (const auto& child : node.GetChildren()) {
    // Each child has its own getter. The branches below read required attributes without checking
    // them, because the check at the end of the loop body catches whatever was missing before the
    // event can be returned.
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (isMemberListTag(tag)) {
      evt.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt.ParticipantVersionID = cag.OptionalString("v_id");
    }
    if (tag == "add") {
      evt.JoinReason = cag.OptionalString("reason");
      std::tie(evt.Join, pairs) = parseParticipantList(child);
    } else if (tag == "remove") {
      std::tie(evt.Leave, pairs) = parseParticipantList(child);
    } else if (tag == "promote") {
      std::tie(evt.Promote, pairs) = parseParticipantList(child);
    } else if (tag == "demote") {
      std::tie(evt.Demote, pairs) = parseParticipantList(child);
    } else if (tag == "link") {
      std::string type = cag.String("link_type");
      auto change = parseLinkChange(child, "link");
      if (!change) return util::fail(change.error());
      change->Type = std::move(type);
      evt.Link = std::move(*change);
    } else if (tag == "unlink") {
      std::string type = cag.String("unlink_type");
      std::string reason = cag.String("unlink_reason");
      auto change = parseLinkChange(child, "unlink");
      if (!change) return util::fail(change.error());
      change->Type = std::move(type);
      change->UnlinkReason = std::move(reason);
      evt.Unlink = std::move(*change);
    } else if (tag == "locked") {
      evt.Locked = types::GroupLocked{true};
    } else if (tag == "unlocked") {
      evt.Locked = types::GroupLocked{false};
    } else if (tag == "announcement") {
      evt.Announce = types::GroupAnnounce{true, cag.String("v_id")};
    } else if (tag == "not_announcement") {
      evt.Announce = types::GroupAnnounce{false, cag.String("v_id")};
    } else if (tag == "ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{true, static_cast<std::uint32_t>(cag.Uint64("expiration"))};
    } else if (tag == "not_ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{false, 0};
    } else if (tag == "subject") {
      types::GroupName name;
      name.Name = cag.String("subject");
      name.NameSetAt = cag.UnixTime("s_t");
      name.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt.Name = std::move(name);
    } else if (tag == "description") {
      types::GroupTopic topic;
      if (child.GetOptionalChildByTag({"delete"}).found) {
        topic.TopicDeleted = true;
      } else {
        // The text has to be raw bytes. A body with content of another kind fails the whole
        // notification, so it can't pass for a topic that was set to nothing.
        auto body = child.GetOptionalChildByTag({"body"});
        const auto* bytes = std::get_if<binary::Bytes>(&body.node.Content);
        if (bytes == nullptr) {
          return util::fail(Error(fmt::format("group change description has unexpected body: {}", body.node.String())));
        }
        topic.Topic.assign(bytes->begin(), bytes->end());
      }
      // Needed for a deletion as well as for a new text. Time and author are not on the child:
      // they come from the notification itself, which is why its attributes are read before the
      // loop.
      topic.TopicID = cag.String("id");
      topic.TopicSetAt = evt.Timestamp;
      topic.TopicSetBy = evt.Sender.value_or(types::EmptyJID);
      evt.Topic = std::move(topic);
    } else if (tag == "delete") {
      evt.Delete = types::GroupDelete{true, cag.String("reason")};
    } else if (tag == "invite") {
      evt.NewInviteLink = core_.environment().Service.GroupInviteLinkPrefix + cag.String("code");
    } else if (tag == "membership_approval_mode") {
      // The change names the new state; a change that turns approval off must not read as on.
      auto join = child.GetOptionalChildByTag({"group_join"});
      // Only an explicit "off" turns approval off: a missing "group_join", a missing state or any
      // other state reads as on. For example, state "off" gives false and no state gives true.
      const bool on = !join.found || join.node.AttrGetter().OptionalString("state") != "off";
      evt.MembershipApprovalMode = types::GroupMembershipApprovalMode{on};
    } else if (tag == "suspended") {
      evt.Suspended = true;
    } else if (tag == "unsuspended") {
      evt.Unsuspended = true;
    } else {
      // Kept whole, so a handler can still examine a change this code has no field for, and it
      // does not fail the known changes beside it.
      evt.UnknownChanges.push_back(child);
    }
    if (auto err = cag.Error()) {
      return util::fail(
          Error::wrap(fmt::format("group change {} element doesn't contain required attributes", tag), *err));
    }
  }
  return std::make_pair(std::move(evt), std::move(pairs));
}

// Applies joins and leaves to a cached group. Promotions and demotions return early, as the cached
// member list is not changed by them.
void AccountCaches::updateGroupParticipantCache(const types::events::GroupInfo& evt) {
  if (evt.Join.empty() && evt.Leave.empty()) return;
  util::MutexLock lk(groupCacheLock_);
  auto it = groupCache_.find(evt.JID);
  // A group that isn't cached is left out: the event holds only the difference, and an entry made
  // from it would pass for the full member list.
  if (it == groupCache_.end()) return;
  // Readers hold copies handed out under the lock, so the list is edited in place.
  auto& members = it->second.Members;
  // Joins that are already in the list are skipped, so applying the same notification twice adds
  // nobody twice. A JID in both lists ends up removed, because leaves come second.
  for (const auto& jid : evt.Join) {
    if (std::find(members.begin(), members.end(), jid) == members.end()) members.push_back(jid);
  }
  // The last member takes the place of the one who left and the end is dropped, so nothing has to
  // be shifted but the order changes: with A, B, C, D, removing B leaves A, D, C. Someone not in
  // the list is passed over.
  for (const auto& jid : evt.Leave) {
    auto m = std::find(members.begin(), members.end(), jid);
    if (m == members.end()) continue;
    *m = members.back();
    members.pop_back();
  }
}

}  // namespace parlo
