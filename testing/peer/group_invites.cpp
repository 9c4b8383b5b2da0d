// The ways into the test service's groups and its group listings: invite links (issued,
// reset and revoked), joins by link and by direct invite, requests that wait for an admin,
// the account's groups, a community's subgroups and their members. Each is answered from
// and applied to the held groups, with the notifications the members would get.
#include <algorithm>

#include "parlo/util/bytes.h"
#include "parlo/util/random.h"
#include "testing/peer/groups.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

namespace util = parlo::util;

namespace {

// Eleven random bytes make a code of 22 hex digits.
std::string newCode() { return util::hexEncode(util::randomBytes(11)); }

// Both "admin" and "superadmin" pass, as only an ordinary member has an empty type.
bool isAdmin(const GroupMember* m) { return m != nullptr && !m->type.empty(); }

}  // namespace

// Using one preferred address keeps a person from being queued twice when they ask once by LID and
// once by phone number. An unknown account falls back to the device's own bare address.
JID Groups::joinerLocked(const JID& device) const {
  auto account = accounts_->Find(device);
  return account ? account->PN : device.ToNonAD();
}

// Returning nothing means the request is not one of these, and OnNode then tries it as a change or
// an info query. An answer node, errors included, ends the handling.
std::optional<Node> Groups::onInvites(const Node& iq, const JID& device) {
  auto ag = iq.AttrGetter();
  const bool set = ag.OptionalString("type") == "set";
  const auto& kids = iq.GetChildren();
  // Anything but a single child is left to the caller, which refuses it if it is a set.
  if (kids.size() != 1) return std::nullopt;
  const Node& req = kids.front();
  const JID to = ag.OptionalJIDOrEmpty("to").ToNonAD();
  std::lock_guard lk(mu_);
  if (to.User.empty()) {
    // A link code does not tell which group it belongs to, so it is sent to the service address. A
    // get previews the group and a set joins it.
    if (req.Tag == "invite") return onLinkInvite(iq, req, device, set);
    if (req.Tag == "participating" && !set) {
      std::vector<Node> listed;
      for (const auto& g : groups_) {
        if (isMember(g, device)) listed.push_back(memberViewLocked(g));
      }
      return ServiceSession::Result(iq, {Node{"groups", {}, std::move(listed)}});
    }
    return std::nullopt;
  }
  // A query is taken only with an add_request child. A plain info query has none and must fall
  // through to the end of OnNode.
  const bool directInfo = !set && req.Tag == "query" && req.GetOptionalChildByTag({"add_request"}).found;
  const bool directJoin = set && req.Tag == "accept";
  const bool inviteLink = req.Tag == "invite";
  const bool requests =
      (!set && req.Tag == "membership_approval_requests") || (set && req.Tag == "membership_requests_action");
  const bool listing = !set && (req.Tag == "sub_groups" || req.Tag == "linked_groups_participants");
  // Decided before the group lookup, so requests meant for onChange are handed on instead of being
  // answered with 404 here.
  if (!directInfo && !directJoin && !inviteLink && !requests && !listing) return std::nullopt;

  Group* g = findLocked(to);
  if (g == nullptr) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
  // A direct invite is for someone who is not a member yet.
  if (directInfo) return onDirectInvite(iq, *g, req.GetChildByTag({"add_request"}), device, false);
  // These three skip the admin check below: the invitee is not a member yet, and listings are open
  // to ordinary members.
  if (directJoin) return onDirectInvite(iq, *g, req, device, true);
  if (listing) return onListing(iq, *g, req.Tag, device);
  GroupMember* me = memberLocked(*g, device);
  if (me == nullptr) return ServiceSession::ErrorAnswer(iq, 403, "forbidden");
  // From here on only link codes and join requests remain, and both are reserved for admins.
  if (!isAdmin(me)) return ServiceSession::ErrorAnswer(iq, 401, "not-authorized");
  const JID by = me->jid;
  if (inviteLink) {
    // A get returns the current code and creates one only if there is none; a set always replaces
    // it. With code X held, a get answers X, while a set moves X to revokedCodes and answers a new
    // one.
    if (set || g->inviteCode.empty()) {
      // The first code replaces nothing, and an empty string must not enter the revoked list, or a
      // request without a code would be answered as revoked.
      if (!g->inviteCode.empty()) g->revokedCodes.push_back(g->inviteCode);
      g->inviteCode = newCode();
      // Members are told of a reset only. Issuing the first code on a get stays silent.
      if (set) pushLocked(*g, {Node{"invite", {{"code", g->inviteCode}}, {}}}, by, {});
    }
    return ServiceSession::Result(iq, {Node{"invite", {{"code", g->inviteCode}}, {}}});
  }
  if (!set) {
    std::vector<Node> pending;
    for (const auto& r : g->pendingRequests) {
      pending.push_back(
          {"membership_approval_request", {{"jid", r.jid}, {"request_time", std::to_string(r.requestedAt)}}, {}});
    }
    return ServiceSession::Result(iq, {Node{"membership_approval_requests", {}, std::move(pending)}});
  }
  const auto& actions = req.GetChildren();
  // The approve or reject node is the one expected child, with the participants inside it.
  if (actions.size() != 1) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  return onRequestsAction(iq, *g, actions.front(), by);
}

// Looks through all held groups for the code, then either previews the group, joins it, or queues
// a request when the group wants approval.
Node Groups::onLinkInvite(const Node& iq, const Node& invite, const JID& device, bool join) {
  const std::string code = invite.AttrGetter().OptionalString("code");
  Group* g = nullptr;
  bool revoked = false;
  for (auto& held : groups_) {
    // Groups that never issued a link hold an empty code, so without the check a request lacking a
    // code would match one of them.
    if (!code.empty() && held.inviteCode == code) g = &held;
    const auto& old = held.revokedCodes;
    // Revocation is collected across groups, since a revoked code no longer points to the group it
    // came from.
    revoked = revoked || std::find(old.begin(), old.end(), code) != old.end();
  }
  // Reached only without a current match: a replaced code gives 410 and one never issued gives
  // 406.
  if (g == nullptr && revoked) return ServiceSession::ErrorAnswer(iq, 410, "gone");
  if (g == nullptr) return ServiceSession::ErrorAnswer(iq, 406, "not-acceptable");
  if (!join) return ServiceSession::Result(iq, {GroupNode(*g)});
  Node joined{"group", {{"jid", g->jid}}, {}};
  // Joining again is answered like a fresh join, but adds no second entry and sends no
  // notification.
  if (isMember(*g, device)) return ServiceSession::Result(iq, {std::move(joined)});
  const JID joiner = joinerLocked(device);
  if (g->joinApproval) {
    auto& pending = g->pendingRequests;
    // Asking twice keeps the first request and its time, and the answer is the same both times.
    if (std::none_of(pending.begin(), pending.end(), [&](const JoinRequest& r) { return r.jid == joiner; })) {
      pending.push_back({joiner, nowUnix()});
    }
    // The different tag tells the joiner that the request is waiting and that they are not a
    // member yet.
    return ServiceSession::Result(iq, {Node{"membership_approval_request", {{"jid", g->jid}}, {}}});
  }
  // Added before the push, so the joiner's own sessions receive the notification as well.
  g->members.push_back({joiner, "", ""});
  pushLocked(*g, {Node{"add", {{"reason", std::string("invite_link")}}, rows({joiner})}}, joiner, {});
  return ServiceSession::Result(iq, {std::move(joined)});
}

// Serves both the preview and the acceptance of an invitation made by directInviteLocked. Both run
// the same checks, and only acceptance uses the invitation up.
Node Groups::onDirectInvite(const Node& iq, Group& g, const Node& invite, const JID& device, bool join) {
  auto ag = invite.AttrGetter();
  const std::string code = ag.OptionalString("code");
  const std::string expiration = ag.OptionalString("expiration");
  const JID admin = ag.OptionalJIDOrEmpty("admin").ToNonAD();
  const JID joiner = joinerLocked(device);
  auto account = accounts_->Find(device);
  auto it = std::find_if(g.directInvites.begin(), g.directInvites.end(), [&](const DirectInvite& d) {
    // The invitation may have been made out to the phone number or the LID, so either address of
    // the account will do.
    bool mine = d.invitee == joiner || (account && !account->LID.IsEmpty() && d.invitee == account->LID);
    // Code, admin and expiration must all be repeated as issued. Expiration is compared as text,
    // so a changed or missing value fails with 406 and cannot extend the invitation.
    return mine && d.code == code && d.admin == admin && std::to_string(d.expiration) == expiration;
  });
  if (it == g.directInvites.end()) return ServiceSession::ErrorAnswer(iq, 406, "not-acceptable");
  // The final second still counts: with expiration 1259200 it works at 1259200 and is gone at
  // 1259201.
  if (it->expiration < nowUnix()) return ServiceSession::ErrorAnswer(iq, 410, "gone");
  if (!join) return ServiceSession::Result(iq, {GroupNode(g)});
  // Copied before the erase invalidates it. The member is then held under the address that was
  // invited, which may be the LID.
  const JID invitee = it->invitee;
  g.directInvites.erase(it);
  // Someone who got in another way meanwhile, such as by link, still uses up the invitation but is
  // not added or announced again.
  if (!isMember(g, device)) {
    g.members.push_back({invitee, "", ""});
    pushLocked(g, {Node{"add", {{"reason", std::string("invite")}}, rows({invitee})}}, invitee, {});
  }
  return ServiceSession::Result(iq);
}

// Settles waiting requests one by one. A participant with no request gets 404 in its row while the
// rest go ahead.
Node Groups::onRequestsAction(const Node& iq, Group& g, const Node& action, const JID& by) {
  const std::string& tag = action.Tag;
  if (tag != "approve" && tag != "reject") return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  std::vector<Node> answered;
  std::vector<JID> approved;
  auto& pending = g.pendingRequests;
  for (const auto& c : action.GetChildren()) {
    if (c.Tag != "participant") continue;
    const JID jid = c.AttrGetter().OptionalJIDOrEmpty("jid").ToNonAD();
    Node row{"participant", {{"jid", jid}}, {}};
    auto it = std::find_if(pending.begin(), pending.end(), [&](const JoinRequest& r) { return r.jid == jid; });
    if (it == pending.end()) {
      row.Attrs.Set("error", std::string("404"));
    } else {
      // Removed for approve and reject alike, so a second decision about the same person finds
      // nothing.
      pending.erase(it);
      if (tag == "approve") {
        g.members.push_back({jid, "", ""});
        approved.push_back(jid);
      }
    }
    answered.push_back(std::move(row));
  }
  // One notification covers all approved people, sent in the admin's name. Rejections are not
  // announced.
  if (!approved.empty()) pushLocked(g, {Node{"add", {}, rows(approved)}}, by, {});
  return ServiceSession::Result(
      iq, {Node{"membership_requests_action", {}, std::vector<Node>{{tag, {}, std::move(answered)}}}});
}

Node Groups::onListing(const Node& iq, const Group& g, const std::string& what, const JID& device) {
  if (!g.parent) return ServiceSession::ErrorAnswer(iq, 400, "bad-request");
  // The pointers stay valid because the lock is held and nothing here changes groups_.
  std::vector<const Group*> linked;
  for (const auto& held : groups_) {
    if (held.linkedParent == g.jid) linked.push_back(&held);
  }
  // A community is seen by its own members and by those of its groups.
  bool seen = isMember(g, device) ||
              std::any_of(linked.begin(), linked.end(), [&](const Group* s) { return isMember(*s, device); });
  if (!seen) return ServiceSession::ErrorAnswer(iq, 403, "forbidden");
  if (what == "sub_groups") {
    std::vector<Node> targets;
    for (const Group* s : linked) {
      Node t{"group", {{"id", s->jid.User}, {"subject", s->subject}, {"s_t", std::to_string(s->created)}}, {}};
      if (s->defaultSubGroup) t.Content = std::vector<Node>{{"default_sub_group", {}, {}}};
      targets.push_back(std::move(t));
    }
    return ServiceSession::Result(iq, {Node{"sub_groups", {}, std::move(targets)}});
  }
  std::vector<JID> members;
  for (const Group* s : linked) {
    for (const auto& m : s->members) {
      // A person in several subgroups is listed once, at the first place found: groups with A, B
      // and B, C give A, B, C. Members of the community alone are not included.
      if (std::find(members.begin(), members.end(), m.jid) == members.end()) members.push_back(m.jid);
    }
  }
  return ServiceSession::Result(iq, {Node{"linked_groups_participants", {}, rows(members)}});
}

}  // namespace meridian::testing::peer
