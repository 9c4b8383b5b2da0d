/*
 * Holds the groups in one vector behind one mutex, and turns requests and direct calls into
 * changes of that state plus notifications. OnNode is the way in for requests: it offers them
 * first to the invite and listing handlers, then to the change handlers, and answers plain info
 * queries itself. Methods ending in Locked expect the mutex to be held already, while the public
 * ones that read or change groups take it themselves. Changes are made first and pushed
 * afterwards, so recipients are taken from the new member list, with people who left passed
 * separately.
 */
#include "testing/peer/groups.h"

#include <algorithm>
#include <chrono>

#include "parlo/util/bytes.h"
#include "parlo/util/random.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

namespace util = parlo::util;
namespace types = parlo::types;

// Compares addresses exactly, so callers must strip a device part first. The pointer is good only
// while the lock is held and until groups_ grows.
Group* Groups::findLocked(const JID& group) {
  for (auto& g : groups_) {
    if (g.jid == group) return &g;
  }
  return nullptr;
}

void Groups::AddGroup(Group group) {
  std::lock_guard lk(mu_);
  if (Group* g = findLocked(group.jid)) {
    *g = std::move(group);
  } else {
    groups_.push_back(std::move(group));
  }
}

std::optional<Group> Groups::Find(const JID& group) const {
  std::lock_guard lk(mu_);
  // The cast only reuses the lookup, and nothing is modified. A copy is returned because a pointer
  // would outlive the lock.
  if (const Group* g = const_cast<Groups*>(this)->findLocked(group)) return *g;
  return std::nullopt;
}

// Follows the same matching as memberLocked, for callers that need only yes or no or hold a const
// group. The two must change together, or a person could be a member for one request and a
// stranger for another.
bool Groups::isMember(const Group& g, const JID& user) const {
  auto account = accounts_->Find(user);
  JID u = user.ToNonAD();
  for (const auto& m : g.members) {
    if (m.jid == u) return true;
    if (account && (m.jid == account->PN || (!account->LID.IsEmpty() && m.jid == account->LID))) return true;
  }
  return false;
}

// Builds the node from the group alone, with no account lookup, so it carries only the address
// each member is held under. Flags appear as child nodes only when set, and their absence means
// off.
Node Groups::GroupNode(const Group& g) {
  Node n{"group",
         {{"id", g.jid.User},
          {"subject", g.subject},
          {"s_t", std::to_string(g.created)},
          {"creation", std::to_string(g.created)},
          {"size", std::to_string(g.members.size())},
          {"addressing_mode", g.addressingMode}},
         {}};
  if (!g.creator.IsEmpty()) {
    n.Attrs.Set("creator", g.creator);
    n.Attrs.Set("s_o", g.creator);
  }
  std::vector<Node> children;
  for (const auto& m : g.members) {
    Node p{"participant", {{"jid", m.jid}}, {}};
    if (!m.type.empty()) p.Attrs.Set("type", m.type);
    if (!m.displayName.empty()) p.Attrs.Set("display_name", m.displayName);
    children.push_back(std::move(p));
  }
  if (g.locked) children.push_back({"locked", {}, {}});
  if (g.announce) children.push_back({"announcement", {}, {}});
  // Zero stands for no expiration, so the node is left out and not sent with a value of 0.
  if (g.ephemeral != 0) children.push_back({"ephemeral", {{"expiration", std::to_string(g.ephemeral)}}, {}});
  if (!g.description.empty()) {
    children.push_back({"description",
                        {{"id", g.descriptionID}, {"t", std::to_string(g.created)}},
                        std::vector<Node>{{"body", {}, util::toBytes(g.description)}}});
  }
  if (g.defaultSubGroup) children.push_back({"default_sub_group", {}, {}});
  if (g.joinApproval) {
    children.push_back(
        {"membership_approval_mode", {}, std::vector<Node>{{"group_join", {{"state", std::string("on")}}, {}}}});
  }
  if (!g.memberAddMode.empty()) children.push_back({"member_add_mode", {}, util::toBytes(g.memberAddMode)});
  if (g.parent) {
    children.push_back({"parent", {{"default_membership_approval_mode", std::string("request_required")}}, {}});
  }
  if (!g.linkedParent.IsEmpty()) children.push_back({"linked_parent", {{"jid", g.linkedParent}}, {}});
  n.Content = std::move(children);
  return n;
}

// Sends one and the same node, id included, to all recipients and adds up what SendToAccount
// returns. Callers change the group first; anyone no longer in g.members has to be listed in
// alsoTo to hear of it.
size_t Groups::pushLocked(const Group& g, std::vector<Node> changes, const std::optional<JID>& by,
                          const std::vector<JID>& alsoTo) {
  Node n{"notification",
         {{"from", g.jid},
          {"type", std::string("w:gp2")},
          {"id", util::hexEncode(util::randomBytes(8))},
          {"t", std::to_string(nowUnix())}},
         std::move(changes)};
  if (by) {
    n.Attrs.Set("participant", *by);
    // The name is added only if the account is known and has one; the participant address is set
    // regardless.
    if (auto a = accounts_->Find(*by); a && !a->PushName.empty()) n.Attrs.Set("notify", a->PushName);
  }
  size_t sent = 0;
  for (const auto& m : g.members) sent += accounts_->SendToAccount(m.jid, n);
  for (const auto& j : alsoTo) sent += accounts_->SendToAccount(j, n);
  return sent;
}

namespace {

// A member's other address, as the service reveals it to members.
void addAlternate(Accounts& accounts, Node& participant, JID jid) {
  auto a = accounts.Find(jid);
  if (!a) return;
  // Each address form reveals the other: a phone number row gains lid and a LID row gains
  // phone_number. An account without a LID adds nothing.
  if (jid.Server == types::DefaultUserServer && !a->LID.IsEmpty()) participant.Attrs.Set("lid", a->LID);
  if (jid.Server == types::HiddenUserServer) participant.Attrs.Set("phone_number", a->PN);
}

std::vector<Node> participantRows(Accounts& accounts, const std::vector<JID>& jids) {
  std::vector<Node> rows;
  for (const auto& j : jids) {
    Node p{"participant", {{"jid", j}}, {}};
    addAlternate(accounts, p, j);
    rows.push_back(std::move(p));
  }
  return rows;
}

}  // namespace

JID Groups::CreateGroup(const std::string& subject, const JID& creator, const std::vector<JID>& others) {
  std::lock_guard lk(mu_);
  Group g;
  g.subject = subject;
  g.creator = creator.ToNonAD();
  // Entered first and with the top rank, so the new group has someone who passes the admin checks.
  g.members.push_back({g.creator, "superadmin", ""});
  for (const auto& o : others) g.members.push_back({o.ToNonAD(), "", ""});
  // No request supplies a key here, so a random one of 12 hex digits fills the place it has in a
  // requested creation.
  return createLocked(std::move(g), util::hexEncode(util::randomBytes(6)));
}

JID Groups::createLocked(Group g, const std::string& key) {
  // Numbers count upwards and are not reused: the first group gets 120363000000000000 and the next
  // 120363000000000001. An address already set in g is overwritten.
  g.jid = types::NewJID(std::to_string(nextGroup_++), types::GroupServer);
  g.created = nowUnix();
  // Stored as a copy, since g is still needed below for the notification and the returned address.
  groups_.push_back(g);
  Node create{"create", {{"type", std::string("new")}, {"key", key}}, std::vector<Node>{GroupNode(g)}};
  pushLocked(g, {std::move(create)}, g.creator, {});
  return g.jid;
}

std::vector<Node> Groups::rows(const std::vector<JID>& jids) const { return participantRows(*accounts_, jids); }

// Returns false only for a group that is not held. Addresses are compared and stored as given, so
// they should come without a device part. Unlike a member's request, this call does not consult
// the accounts that refuse adds.
bool Groups::AddParticipants(const JID& group, const std::vector<JID>& jids, const JID& by) {
  std::lock_guard lk(mu_);
  Group* g = findLocked(group);
  if (g == nullptr) return false;
  for (const auto& j : jids) {
    // Avoids a second entry for someone already in the group.
    bool known = std::any_of(g->members.begin(), g->members.end(), [&](const GroupMember& m) { return m.jid == j; });
    if (!known) g->members.push_back({j, "", ""});
  }
  pushLocked(*g, {Node{"add", {{"reason", std::string("invite")}}, participantRows(*accounts_, jids)}}, by, {});
  return true;
}

bool Groups::RemoveParticipants(const JID& group, const std::vector<JID>& jids, const JID& by) {
  std::lock_guard lk(mu_);
  Group* g = findLocked(group);
  if (g == nullptr) return false;
  auto& ms = g->members;
  ms.erase(
      std::remove_if(ms.begin(), ms.end(),
                     [&](const GroupMember& m) { return std::find(jids.begin(), jids.end(), m.jid) != jids.end(); }),
      ms.end());
  // The removed people are passed as extra recipients, because the erase above has taken them out
  // of the member list.
  pushLocked(*g, {Node{"remove", {}, participantRows(*accounts_, jids)}}, by, jids);
  return true;
}

bool Groups::SetSubject(const JID& group, const std::string& subject, const JID& by) {
  std::lock_guard lk(mu_);
  Group* g = findLocked(group);
  if (g == nullptr) return false;
  g->subject = subject;
  Node row{"subject", {{"subject", subject}, {"s_t", std::to_string(nowUnix())}, {"s_o", by}}, {}};
  pushLocked(*g, {std::move(row)}, by, {});
  return true;
}

// Useful for notifications that no other call produces. Returns 0 for an unknown group, the same
// as when no session was reached.
size_t Groups::Notify(const JID& group, std::vector<Node> changes, const std::optional<JID>& by) {
  std::lock_guard lk(mu_);
  Group* g = findLocked(group);
  if (g == nullptr) return 0;
  return pushLocked(*g, std::move(changes), by, {});
}

std::optional<Node> Groups::OnNode(const Node& node, const JID& device) {
  if (node.Tag != "iq") return std::nullopt;
  auto ag = node.AttrGetter();
  if (ag.OptionalString("xmlns") != "w:g2") return std::nullopt;
  // Must run before the lock below, since onInvites takes the same mutex and releases it on
  // return. It also has to come before the set branch, because joins and link resets are sets that
  // onChange would refuse.
  if (auto answered = onInvites(node, device)) return answered;
  if (ag.OptionalString("type") == "set") {
    const auto* kids = std::get_if<std::vector<Node>>(&node.Content);
    // A change request carries a single child that names the change; none, several or plain bytes
    // give 400.
    if (kids == nullptr || kids->size() != 1) return ServiceSession::ErrorAnswer(node, 400, "bad-request");
    return onChange(node, kids->front(), device);
  }
  if (ag.OptionalString("type") != "get") return std::nullopt;
  auto query = node.GetOptionalChildByTag({"query"});
  // Other queries are left unanswered here, so the caller can offer them elsewhere.
  if (!query.found || query.node.AttrGetter().OptionalString("request") != "interactive") return std::nullopt;
  // The service answers about the group whatever device part the address carries.
  JID to = ag.OptionalJIDOrEmpty("to").ToNonAD();
  std::lock_guard lk(mu_);
  // Counted before the checks, so queries refused with 404 or 403 are included in InfoQueries.
  ++infoQueries_;
  const Group* g = findLocked(to);
  if (g == nullptr) return ServiceSession::ErrorAnswer(node, 404, "item-not-found");
  if (!isMember(*g, device)) return ServiceSession::ErrorAnswer(node, 403, "forbidden");
  return ServiceSession::Result(node, {memberViewLocked(*g)});
}

// Starts from GroupNode and adds the second address to the participant rows in place. Used where
// the asker is known to be a member; link and direct invite previews use the plain GroupNode.
Node Groups::memberViewLocked(const Group& g) const {
  Node group = GroupNode(g);
  auto& children = std::get<std::vector<Node>>(group.Content);
  for (auto& c : children) {
    // Relies on GroupNode giving each participant a jid attribute stored as a JID. Storing it
    // there as text would make this get throw.
    if (c.Tag == "participant") addAlternate(*accounts_, c, std::get<JID>(*c.Attrs.Find("jid")));
  }
  return group;
}

size_t Groups::InfoQueries() const {
  std::lock_guard lk(mu_);
  return infoQueries_;
}

}  // namespace meridian::testing::peer
