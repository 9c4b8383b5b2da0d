// The changes members ask of the test service's groups: creation, leaving, member changes,
// subject, description, settings and subgroup links. Each applies to the held group and
// pushes the notification the members would get.
#include <algorithm>

#include "parlo/util/bytes.h"
#include "parlo/util/random.h"
#include "testing/peer/groups.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

namespace util = parlo::util;
namespace types = parlo::types;

namespace {

// Content is a variant, so a node holding child nodes or nothing gives an empty string. Callers
// that need a value check for empty instead of handling an error.
std::string text(const Node& n) {
  const auto* b = std::get_if<parlo::binary::Bytes>(&n.Content);
  return b == nullptr ? std::string() : std::string(b->begin(), b->end());
}

}  // namespace

// Finds the entry by the device's bare address first, then by either address of its account, so a
// device that connects under its LID is matched to a member held by phone number and the reverse.
// The pointer leads into g.members and dies as soon as that vector grows or shrinks, so callers
// copy what they need before changing it.
GroupMember* Groups::memberLocked(Group& g, const JID& user) {
  auto account = accounts_->Find(user);
  JID u = user.ToNonAD();
  for (auto& m : g.members) {
    if (m.jid == u) return &m;
    // An account without a LID must not be compared by it, or an empty address would count as a
    // match for an empty member address.
    if (account && (m.jid == account->PN || (!account->LID.IsEmpty() && m.jid == account->LID))) return &m;
  }
  return nullptr;
}

// Works in two stages: requests to the service itself are routed by tag, and requests to a group
// pass the membership and admin checks before one branch changes the group and fills changes. A
// branch that refuses returns before the push at the end, so a refused request tells nobody.
Node Groups::onChange(const Node& iq, const Node& change, const JID& device) {
  JID to = iq.AttrGetter().OptionalJIDOrEmpty("to").ToNonAD();
  // The mutex is not recursive. Handlers called from here must use the Locked helpers and never a
  // public method such as Find, which would lock again and hang.
  std::lock_guard lk(mu_);
  // Creating has no group to address yet, and leaving names its groups in child rows, so both go
  // to an address without a user part. Other tags sent there are refused with 400.
  if (to.User.empty()) {
    if (change.Tag == "create") return onCreate(iq, change, device);
    if (change.Tag == "leave") return onLeave(iq, change, device);
    return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  }
  Group* g = findLocked(to);
  if (g == nullptr) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
  GroupMember* me = memberLocked(*g, device);
  if (me == nullptr) return ServiceSession::ErrorAnswer(iq, 403, "forbidden");
  // An empty type is an ordinary member. A non-member gets 403 and an ordinary member 401, and
  // this holds for all the group changes below, settings and member changes alike.
  if (me->type.empty()) return ServiceSession::ErrorAnswer(iq, 401, "not-authorized");
  // Copied and not referenced, because onMembers may add or erase entries and so move or destroy
  // the one me points to.
  const JID by = me->jid;
  const std::string& tag = change.Tag;
  if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") return onMembers(iq, *g, change, by);
  auto cag = change.AttrGetter();
  std::vector<Node> changes;
  if (tag == "subject") {
    g->subject = text(change);
    changes.push_back({"subject", {{"subject", g->subject}, {"s_t", std::to_string(nowUnix())}, {"s_o", by}}, {}});
  } else if (tag == "description") {
    // A change made against an older description than the current one is refused.
    if (std::string prev = cag.OptionalString("prev"); !prev.empty() && prev != g->descriptionID) {
      return ServiceSession::ErrorAnswer(iq, 409, "conflict");
    }
    std::string id = cag.OptionalString("id");
    // Eight random bytes give an id of 16 hex digits when the request brings none. The id matters
    // even after a deletion, since the next change's prev is compared with it.
    if (id.empty()) id = util::hexEncode(util::randomBytes(8));
    // Deleting empties the text but still stores the new id. GroupNode then leaves the description
    // out, while a later change that names an older id as prev is still refused with 409.
    if (cag.OptionalString("delete") == "true") {
      g->description.clear();
      g->descriptionID = id;
      changes.push_back({"description", {{"id", id}}, std::vector<Node>{{"delete", {}, {}}}});
    } else {
      auto body = change.GetOptionalChildByTag({"body"});
      if (!body.found || text(body.node).empty()) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
      g->description = text(body.node);
      g->descriptionID = id;
      changes.push_back({"description", {{"id", id}}, std::vector<Node>{{"body", {}, util::toBytes(g->description)}}});
    }
  } else if (tag == "locked" || tag == "unlocked") {
    // One branch serves both tags of a pair: "locked" sets the flag to true and "unlocked" to
    // false, and the tag itself becomes the notification row.
    g->locked = tag == "locked";
    changes.push_back({tag, {}, {}});
  } else if (tag == "announcement" || tag == "not_announcement") {
    g->announce = tag == "announcement";
    changes.push_back({tag, {{"v_id", std::to_string(nowUnix())}}, {}});
  } else if (tag == "membership_approval_mode") {
    auto join = change.GetOptionalChildByTag({"group_join"});
    std::string state = join.found ? join.node.AttrGetter().OptionalString("state") : "";
    // A missing group_join child leaves state empty, so it is refused here like an unknown value,
    // before the setting is touched.
    if (state != "on" && state != "off") return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
    g->joinApproval = state == "on";
    changes.push_back(change);
  } else if (tag == "member_add_mode") {
    std::string mode = text(change);
    // The check comes before the assignment because GroupNode later repeats the stored text as it
    // is. The accepted request node is also pushed unchanged as the notification row.
    if (mode != "admin_add" && mode != "all_member_add") return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
    g->memberAddMode = mode;
    changes.push_back(change);
  } else if (tag == "links" || tag == "unlink") {
    const bool link = tag == "links";
    // The two requests nest differently: links wraps its group in a link child, while unlink holds
    // the group directly. Either way a single row is looked up.
    auto row = link ? change.GetOptionalChildByTag({"link", "group"}) : change.GetOptionalChildByTag({"group"});
    // Only a community can link or unlink, so a group whose parent flag is false gets 400 even
    // when the row is well formed.
    if (!row.found || !g->parent) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
    Group* sub = findLocked(row.node.AttrGetter().OptionalJIDOrEmpty("jid"));
    if (sub == nullptr) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
    // A group may be unlinked only by the community it is linked to now. If it names community B,
    // an unlink sent to community A gets 404 and the link to B stays.
    if (!link && sub->linkedParent != g->jid) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
    // The link is stored on the subgroup alone; the community keeps no list, and onListing finds
    // its subgroups by scanning for this field. An empty address means not linked.
    sub->linkedParent = link ? g->jid : JID{};
    Node target{"group", {{"jid", sub->jid}, {"subject", sub->subject}}, {}};
    if (link) {
      changes.push_back({"link", {{"link_type", std::string("sub_group")}}, std::vector<Node>{std::move(target)}});
    } else {
      changes.push_back({"unlink",
                         {{"unlink_type", std::string("sub_group")}, {"unlink_reason", std::string("unlink_group")}},
                         std::vector<Node>{std::move(target)}});
    }
  } else {
    return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  }
  // Sent after the change is in place, to the members of the addressed group. For a link that is
  // the community, not the subgroup.
  pushLocked(*g, std::move(changes), by, {});
  return ServiceSession::Result(iq);
}

// Builds the group in a local variable, so a refusal while the rows are read leaves nothing held
// and nobody notified. Only createLocked makes it visible, after which the invitations for refused
// members are added.
Node Groups::onCreate(const Node& iq, const Node& create, const JID& device) {
  auto cag = create.AttrGetter();
  Group g;
  std::vector<JID> refused;
  g.subject = cag.OptionalString("subject");
  auto account = accounts_->Find(device);
  // The creator is held under the account's phone number when the account is known, even if the
  // device connected by its LID.
  g.creator = account ? account->PN : device.ToNonAD();
  g.members.push_back({g.creator, "superadmin", ""});
  for (const auto& c : create.GetChildren()) {
    auto ag = c.AttrGetter();
    if (c.Tag == "participant") {
      JID j = ag.OptionalJIDOrEmpty("jid").ToNonAD();
      if (j.IsEmpty()) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
      // The list holds bare addresses, which is why j was stripped of its device part before this
      // search.
      if (std::find(refuseAdds_.begin(), refuseAdds_.end(), j) != refuseAdds_.end()) {
        refused.push_back(j);
      } else {
        g.members.push_back({j, "", ""});
      }
    } else if (c.Tag == "parent") {
      g.parent = true;
    } else if (c.Tag == "linked_parent") {
      Group* parent = findLocked(ag.OptionalJIDOrEmpty("jid"));
      // The named group must exist and be a community itself; otherwise the whole creation fails
      // with 404.
      if (parent == nullptr || !parent->parent) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
      // Only the address is kept. The parent pointer would not survive createLocked, which appends
      // to groups_ and may move its elements.
      g.linkedParent = parent->jid;
    } else if (c.Tag == "locked") {
      g.locked = true;
    } else if (c.Tag == "announcement") {
      g.announce = true;
    } else if (c.Tag == "ephemeral") {
      g.ephemeral = static_cast<uint32_t>(ag.OptionalInt("expiration"));
    } else if (c.Tag == "membership_approval_mode") {
      g.joinApproval = true;
    }
  }
  if (g.subject.empty()) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  JID jid = createLocked(std::move(g), cag.OptionalString("key"));
  // createLocked stored its own copy, so the held group has to be looked up again. Invitations
  // must be recorded on that copy for onDirectInvite to find them later.
  Group* made = findLocked(jid);
  Node group = GroupNode(*made);
  // A member whose privacy refuses the add is named in the answer with its error and the
  // invitation the service sent instead.
  auto kids = group.GetChildren();
  // Refused people appear only in this answer. With a creator, two accepted and one refused, size
  // is 3 while four participant rows are returned.
  for (const auto& j : refused) {
    kids.push_back({"participant",
                    {{"jid", j}, {"error", std::string("403")}},
                    std::vector<Node>{directInviteLocked(*made, j, made->creator)}});
  }
  group.Content = std::move(kids);
  return ServiceSession::Result(iq, {std::move(group)});
}

// Each group row is answered on its own, so one request can leave some groups and report 404 or
// 403 for others.
Node Groups::onLeave(const Node& iq, const Node& leave, const JID& device) {
  std::vector<Node> answered;
  for (const auto& c : leave.GetChildren()) {
    if (c.Tag != "group") continue;
    JID jid = c.AttrGetter().OptionalJIDOrEmpty("id");
    Node row{"group", {{"id", jid}}, {}};
    Group* g = findLocked(jid);
    GroupMember* m = g == nullptr ? nullptr : memberLocked(*g, device);
    if (g == nullptr) {
      row.Attrs.Set("error", std::string("404"));
    } else if (m == nullptr) {
      row.Attrs.Set("error", std::string("403"));
    } else {
      // Copied before the erase, which destroys the entry m points to.
      JID left = m->jid;
      g->members.erase(g->members.begin() + (m - g->members.data()));
      // The leaver is no longer in members by now, so the address is passed separately to let
      // those sessions learn of it too.
      pushLocked(*g, {Node{"remove", {}, rows({left})}}, left, {left});
    }
    answered.push_back(std::move(row));
  }
  return ServiceSession::Result(iq, {Node{"leave", {}, std::move(answered)}});
}

// Handles each participant separately and then sends one notification for those that succeeded.
// Adding A who is already in, B who is new and C who refuses adds answers 409 for A, a plain row
// for B and 403 with an invitation for C, and the notification names only B.
Node Groups::onMembers(const Node& iq, Group& g, const Node& change, const JID& by) {
  const std::string& action = change.Tag;
  std::vector<Node> answered;
  std::vector<JID> done;
  for (const auto& c : change.GetChildren()) {
    if (c.Tag != "participant") continue;
    JID jid = c.AttrGetter().OptionalJIDOrEmpty("jid").ToNonAD();
    if (jid.IsEmpty()) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
    auto it = std::find_if(g.members.begin(), g.members.end(), [&](const GroupMember& m) { return m.jid == jid; });
    std::vector<Node> rowKids;
    int error = 0;
    if (action == "add") {
      if (it != g.members.end()) {
        error = 409;
      } else if (std::find(refuseAdds_.begin(), refuseAdds_.end(), jid) != refuseAdds_.end()) {
        error = 403;
        // The invitation travels inside the refused row, so the admin who asked receives the code
        // and expiration to pass on.
        rowKids.push_back(directInviteLocked(g, jid, by));
      } else {
        g.members.push_back({jid, "", ""});
      }
    } else if (it == g.members.end()) {
      error = 404;
    } else if (action == "remove") {
      g.members.erase(it);
    } else {
      it->type = action == "promote" ? "admin" : "";
    }
    Node row = rows({jid}).front();
    if (error != 0) {
      row.Attrs.Set("error", std::to_string(error));
      if (!rowKids.empty()) row.Content = std::move(rowKids);
    } else {
      done.push_back(jid);
    }
    answered.push_back(std::move(row));
  }
  // If no row succeeded, nothing changed and no notification goes out.
  if (!done.empty()) {
    Node notice{action, {}, rows(done)};
    if (action == "add") notice.Attrs.Set("reason", std::string("invite"));
    // Removed members have left g.members already and are reached only through this extra list.
    // For the other actions the people concerned are still members.
    pushLocked(g, {std::move(notice)}, by, action == "remove" ? done : std::vector<JID>{});
  }
  return ServiceSession::Result(iq, {Node{action, {}, std::move(answered)}});
}

Node Groups::directInviteLocked(Group& g, const JID& invitee, const JID& by) {
  // The code is 12 hex digits and the invitation lasts 259200 seconds: issued at 1000000, it
  // expires at 1259200.
  DirectInvite invite{invitee, util::hexEncode(util::randomBytes(6)), nowUnix() + 3 * 24 * 3600, by};
  // The row must be built before the invitation is moved into the group, as the move may empty its
  // code.
  Node row{"add_request", {{"code", invite.code}, {"expiration", std::to_string(invite.expiration)}}, {}};
  g.directInvites.push_back(std::move(invite));
  return row;
}

void Groups::RefuseAdds(const JID& user) {
  std::lock_guard lk(mu_);
  // Stored without the device part so that it equals the bare addresses the add paths search for.
  refuseAdds_.push_back(user.ToNonAD());
}

}  // namespace meridian::testing::peer
