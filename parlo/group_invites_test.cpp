// The ways into a group through the client against the protocol test peer: invite links,
// joins by link and by direct invite, membership requests, and each refusal's name.
#include "parlo/internals.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"

namespace parlo {
namespace {

using binary::Node;
using types::JID;
namespace peer = meridian::testing::peer;

using testsupport::grp;
using testsupport::lid;
using testsupport::pn;

using testsupport::kMe;
using testsupport::kOlga;
using testsupport::kPeter;
// Expected links are built from it, and its length is what the tests cut off a link to get the
// code.
const std::string kPrefix = "https://chat.whatsapp.com/";

// Holds one account store and one group store for the whole test. Each peer built by options()
// gets the same two, so several clients logged in by one test see each other's joins, resets and
// requests.
class GroupInvitesTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    testsupport::ClientFixture::SetUp();
    accounts->AddAccount(kMe, lid("900"));
    accounts->AddAccount(kOlga, lid("901"));
    accounts->AddAccount(kPeter, lid("902"));
  }
  // Starts from the stocked options and puts the shared stores over them. With no onIQ the peer
  // answers from those stores.
  peer::ServiceOptions options(std::function<peer::Reply(const Node&)> onIQ = {}) {
    peer::ServiceOptions o = stocked();
    o.accounts = accounts;
    o.groups = groups;
    o.onIQ = std::move(onIQ);
    return o;
  }
  // A peer whose group requests are all answered with answer(iq).
  peer::ServiceOptions answering(std::function<Node(const Node&)> answer) {
    // The lambda owns the answer, because it is called long after this method has returned.
    // Requests outside the group namespace get the default reply, so only group queries are faked.
    return options([answer = std::move(answer)](const Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") != "w:g2") return peer::Reply::Default();
      return peer::Reply::Answer(answer(iq));
    });
  }
  // The next group request the client sent with content of this tag.
  static Node nextGroupIQ(LoggedIn& l, std::string tag) {
    auto n = l.svc->Next([&](const Node& x) {
      return x.Tag == "iq" && x.AttrGetter().OptionalString("xmlns") == "w:g2" && x.GetChildren().size() == 1 &&
             x.GetChildren()[0].Tag == tag;
    });
    EXPECT_TRUE(n) << tag << ": " << n.error().message();
    return n ? *n : Node{};
  }
  // Adds a group to the shared store and returns its address. The first member becomes the
  // creator, so the list must not be empty.
  JID held(std::vector<peer::GroupMember> members, bool joinApproval = false) {
    peer::Group g;
    // The counter rises here, before the subject is built: the first group gets 120363200 and
    // "Held 1", the second 120363201 and "Held 2".
    g.jid = grp(std::to_string(120363200 + next_++));
    g.subject = "Held " + std::to_string(next_);
    g.creator = members.front().jid;
    g.created = 1700000000;
    g.members = std::move(members);
    g.joinApproval = joinApproval;
    groups->AddGroup(g);
    return g.jid;
  }
  // Looks in the peer's own record, which shows what the service holds and not what a client
  // believes.
  static bool hasMember(const peer::Group& g, const JID& jid) {
    return std::any_of(g.members.begin(), g.members.end(), [&](const peer::GroupMember& m) { return m.jid == jid; });
  }

  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  // Built from accounts, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  std::shared_ptr<peer::Groups> groups = std::make_shared<peer::Groups>(accounts);
  int next_ = 0;
};

TEST_F(GroupInvitesTest, InviteLinkIsIssuedResetAndRefusedByName) {
  auto l = loggedIn(options());
  // The three groups differ only in the standing of the asking account: superadmin here, plain
  // member in the next, absent from the last.
  const JID g = held({{kMe, "superadmin", ""}, {kOlga, "", ""}});
  const JID notAdmin = held({{kOlga, "superadmin", ""}, {kMe, "", ""}});
  const JID notMine = held({{kOlga, "superadmin", ""}});

  // Asking twice gives the same link; a reset gives a new one and revokes the old.
  std::string first;
  struct Ask {
    const char* why;
    bool reset;
    const char* type;
    bool sameAsFirst;
  };
  // The rows run in this order on one group and build on each other. The reset has to come last,
  // since the second row expects the code still to be the first one.
  const Ask asks[] = {
      {"issued on first ask", false, "get", true}, {"asked again", false, "get", true}, {"reset", true, "set", false}};
  for (const auto& a : asks) {
    SCOPED_TRACE(a.why);
    auto link = l.client->GetGroupInviteLink({}, g, a.reset);
    ASSERT_TRUE(link) << link.error().message();
    Node iq = nextGroupIQ(l, "invite");
    EXPECT_EQ(iq.AttrGetter().OptionalString("type"), a.type);
    EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), g);
    ASSERT_EQ(iq.GetChildren().size(), 1u);
    EXPECT_EQ(iq.GetChildren()[0].Tag, "invite");
    EXPECT_TRUE(iq.GetChildren()[0].Attrs.empty());
    EXPECT_EQ(*link, kPrefix + groups->Find(g)->inviteCode);
    // Filled on the first pass only, so that row compares the link with itself; the comparison
    // starts to mean something with the second row.
    if (first.empty()) first = *link;
    EXPECT_EQ(*link == first, a.sameAsFirst);
  }
  // Exactly one code is revoked, which also shows that asking a second time without a reset did
  // not replace the link.
  EXPECT_EQ(groups->Find(g)->revokedCodes, std::vector<std::string>{first.substr(kPrefix.size())});

  struct Refusal {
    const char* why;
    JID group;
    std::string text;
    // The name the caller tests for; the field below is the service's answer. Each refusal has to
    // match both, which is the promise nameRefusal keeps by wrapping.
    const ErrorCode& human;
    const Error& answer;
  };
  const Refusal refusals[] = {
      {"not an admin", notAdmin, "you don't have the permission to get the group's invite link",
       ErrGroupInviteLinkUnauthorized, ErrIQNotAuthorized},
      {"no such group", grp("120363999"), "that group does not exist", ErrGroupNotFound, ErrIQNotFound},
      {"not a member", notMine, "you're not participating in that group", ErrNotInGroup, ErrIQForbidden},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.why);
    // The refusals are named the same whether the link is read or reset, since both go through one
    // query and one table of names.
    for (bool reset : {false, true}) {
      auto link = l.client->GetGroupInviteLink({}, r.group, reset);
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().message(), r.text);
      EXPECT_TRUE(link.error().is(r.human));
      EXPECT_TRUE(link.error().is(r.answer)) << "the answer error stays inside";
    }
  }
  // Neither refused ask, plain or reset, made the peer create a code for this group.
  EXPECT_TRUE(groups->Find(notAdmin)->inviteCode.empty());
}

TEST_F(GroupInvitesTest, InviteLinkAnswersWithoutTheInviteChild) {
  struct Case {
    const char* why;
    std::function<Node(const Node&)> answer;
    std::string want;  // empty: the missing-code error
  };
  // Answers the real store would not give. The first puts the code on the answer node and is still
  // accepted, because the child lookup falls back to that node.
  const Case cases[] = {
      {"the code on the answer itself",
       [](const Node& iq) {
         Node n = peer::ServiceSession::Result(iq);
         n.Attrs.Set("code", std::string("SELF"));
         return n;
       },
       kPrefix + "SELF"},
      {"no code anywhere", [](const Node& iq) { return peer::ServiceSession::Result(iq); }, ""},
      {"an empty code",
       [](const Node& iq) {
         return peer::ServiceSession::Result(iq, {Node{"invite", {{"code", std::string()}}, {}}});
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // A new login for each row, because a peer's answer is fixed when its options are made.
    auto l = loggedIn(answering(tc.answer));
    auto link = l.client->GetGroupInviteLink({}, grp("120363001"), false);
    if (tc.want.empty()) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().message(), "didn't find invite code in response");
    } else {
      ASSERT_TRUE(link) << link.error().message();
      EXPECT_EQ(*link, tc.want);
    }
  }
}

TEST_F(GroupInvitesTest, LinksAreCutToTheirCodeAndRefusalsNamed) {
  auto l = loggedIn(options());
  const JID g = held({{kMe, "superadmin", ""}});
  auto link = l.client->GetGroupInviteLink({}, g, false);
  ASSERT_TRUE(link) << link.error().message();
  // Taken before the reset below, so this is the code that will be refused as revoked, while the
  // one cut from the second link is valid.
  const std::string code = link->substr(kPrefix.size());
  auto revoked = l.client->GetGroupInviteLink({}, g, true);
  ASSERT_TRUE(revoked);
  const std::string current = revoked->substr(kPrefix.size());
  // Takes the two link requests made above off the peer's record. Without this, the loop's first
  // look for an invite request would find one of them instead of its own.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(nextGroupIQ(l, "invite").AttrGetter().OptionalJIDOrEmpty("to"), g);

  struct Case {
    const char* why;
    std::string given;
    std::optional<std::string> sent;  // none: no "code" attribute at all
    const ErrorCode* refusal;         // null: the group is found
    const Error* answer;
  };
  // The query part is cut only from text that starts with the prefix: prefix + code + "?utm=1"
  // sends the code, while a bare code + "?x" is sent whole and refused. The prefix alone leaves
  // nothing to send, so the attribute is left out and the peer refuses that as invalid.
  const Case cases[] = {
      {"a link with a query part", kPrefix + current + "?utm=1", current, nullptr, nullptr},
      {"a bare code", current, current, nullptr, nullptr},
      {"a bare code keeps its question mark", current + "?x", current + "?x", &ErrInviteLinkInvalid,
       &ErrIQNotAcceptable},
      {"the prefix alone: no code written", kPrefix, std::nullopt, &ErrInviteLinkInvalid, &ErrIQNotAcceptable},
      {"a code that was reset", kPrefix + code, code, &ErrInviteLinkRevoked, &ErrIQGone},
      {"an unknown code", "NOPE", "NOPE", &ErrInviteLinkInvalid, &ErrIQNotAcceptable},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto [info, err] = l.client->GetGroupInfoFromLink({}, tc.given);
    Node iq = nextGroupIQ(l, "invite");
    auto ag = iq.AttrGetter();
    EXPECT_EQ(ag.OptionalString("type"), "get");
    EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), types::GroupServerJID);
    const Node& invite = iq.GetChildByTag({"invite"});
    // Checked first, since a lookup that finds no child can give back the node it was asked on,
    // and the attributes read next would then belong to the wrong node.
    EXPECT_EQ(invite.Tag, "invite");
    const auto* sent = invite.Attrs.Find("code");
    EXPECT_EQ(sent != nullptr, tc.sent.has_value());
    // The line above already records a mismatch; this guard only keeps the test from reading a
    // value that is not there.
    if (sent != nullptr && tc.sent) {
      EXPECT_EQ(invite.AttrGetter().OptionalString("code"), *tc.sent);
    }
    if (tc.refusal == nullptr) {
      ASSERT_FALSE(err) << err->message();
      ASSERT_TRUE(info);
      EXPECT_EQ(info->JID, g);
      EXPECT_EQ(info->GroupName.Name, groups->Find(g)->subject);
    } else {
      EXPECT_FALSE(info);
      ASSERT_TRUE(err);
      // The message is the human one alone, although the answer error can still be found inside.
      EXPECT_EQ(err->message(), Error(*tc.refusal).message());
      EXPECT_TRUE(err->is(*tc.refusal));
      EXPECT_TRUE(err->is(*tc.answer));
    }
    // The join by the same text is the same request as a change, refused alike.
    auto joined = l.client->JoinGroupWithLink({}, tc.given);
    // Has to be taken on every pass, also when the join is refused, so that the next row's first
    // request is its own.
    Node join = nextGroupIQ(l, "invite");
    EXPECT_EQ(join.AttrGetter().OptionalString("type"), "set");
    EXPECT_EQ(join.GetChildByTag({"invite"}).Attrs.Find("code") != nullptr, tc.sent.has_value());
    if (tc.refusal == nullptr) {
      ASSERT_TRUE(joined) << joined.error().message();
      EXPECT_EQ(*joined, g) << "already a member: the group is named";
    } else {
      ASSERT_FALSE(joined);
      EXPECT_TRUE(joined.error().is(*tc.refusal));
      EXPECT_TRUE(joined.error().is(*tc.answer));
    }
  }
  // Other refusals pass unchanged.
  auto l2 =
      loggedIn(answering([](const Node& iq) { return peer::ServiceSession::ErrorAnswer(iq, 404, "item-not-found"); }));
  // 404 is not among the answers linkRefusal knows, so the error must keep its own text and must
  // not gain a link name.
  auto [none, err] = l2.client->GetGroupInfoFromLink({}, "X");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(ErrIQNotFound));
  EXPECT_FALSE(err->is(ErrInviteLinkInvalid));
  EXPECT_EQ(err->message(), Error(ErrIQNotFound).message());
}

TEST_F(GroupInvitesTest, AnswersWithoutTheirElementNameIt) {
  struct Case {
    const char* why;
    std::function<Node(const Node&)> answer;
    // The methods return different types, so each call is reduced to its error, or to none if it
    // succeeded.
    std::function<std::optional<Error>(Client&)> call;
    std::string text;
  };
  auto empty = [](const Node& iq) { return peer::ServiceSession::Result(iq); };
  // The inner lambda copies the tag, because it is kept in the table after this call has ended.
  auto withChild = [](std::string tag) {
    return [tag](const Node& iq) { return peer::ServiceSession::Result(iq, {Node{tag, {}, {}}}); };
  };
  const JID g = grp("120363001");
  // The texts tell apart answers that lack the same element: <group> is missing in three of the
  // queries, and only the end of the message says which. The last two rows cover both levels of
  // the approval answer, first without the outer element, then with the wrong action inside it.
  const Case cases[] = {
      {"info by link", empty, [](Client& c) { return c.GetGroupInfoFromLink({}, "CODE").second; },
       "missing <group> element in response to group link info query"},
      {"join by link", empty,
       [](Client& c) -> std::optional<Error> {
         auto r = c.JoinGroupWithLink({}, "CODE");
         if (r) return std::nullopt;
         return r.error();
       },
       "missing <group> element in response to group link join query"},
      {"info by direct invite", empty, [g](Client& c) { return c.GetGroupInfoFromInvite({}, g, kOlga, "C", 1).second; },
       "missing <group> element in response to invite group info query"},
      {"pending requests", empty,
       [g](Client& c) -> std::optional<Error> {
         auto r = c.GetGroupRequestParticipants({}, g);
         if (r) return std::nullopt;
         return r.error();
       },
       "missing <membership_approval_requests> element in response to group request participants query"},
      {"approval without its outer element", withChild("approve"),
       [g](Client& c) -> std::optional<Error> {
         auto r = c.UpdateGroupRequestParticipants({}, g, {kOlga}, std::string(ParticipantChangeApprove));
         if (r) return std::nullopt;
         return r.error();
       },
       "missing <membership_requests_action> element in response to group request participants update"},
      {"approval answered for the other action",
       [](const Node& iq) {
         return peer::ServiceSession::Result(
             iq, {Node{"membership_requests_action", {}, std::vector<Node>{{"reject", {}, {}}}}});
       },
       [g](Client& c) -> std::optional<Error> {
         auto r = c.UpdateGroupRequestParticipants({}, g, {kOlga}, std::string(ParticipantChangeApprove));
         if (r) return std::nullopt;
         return r.error();
       },
       "missing <approve> element in response to group request participants update"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto l = loggedIn(answering(tc.answer));
    auto err = tc.call(*l.client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), tc.text);
    // The error also keeps its type, so a caller can test for a missing element without comparing
    // text.
    EXPECT_NE(err->as<ElementMissingError>(), nullptr);
  }

  // A pending join names the group even though nothing else says so; an unreadable address
  // is the empty one without an error.
  struct Join {
    const char* why;
    Node child;
    JID want;
  };
  // In the first two rows the same address comes back from different elements, so waiting and
  // joined look alike to the caller. The last two give the empty address as a success.
  const Join joins[] = {
      {"waits for approval", {"membership_approval_request", {{"jid", g}}, {}}, g},
      {"joined", {"group", {{"jid", g}}, {}}, g},
      {"joined, no address", {"group", {}, {}}, JID{}},
      {"joined, unreadable address", {"group", {{"jid", std::string("not@a@jid")}}, {}}, JID{}},
  };
  for (const auto& j : joins) {
    SCOPED_TRACE(j.why);
    auto l = loggedIn(answering([&](const Node& iq) { return peer::ServiceSession::Result(iq, {j.child}); }));
    auto joined = l.client->JoinGroupWithLink({}, "CODE");
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, j.want);
  }
}

// An add the invitee's privacy refused leaves an invitation the invitee can read and accept.
TEST_F(GroupInvitesTest, DirectInviteIsReadAndAcceptedByTheInvitee) {
  // Set before the add below: the peer then answers that add with an invitation for the account
  // instead of making it a member.
  groups->RefuseAdds(kOlga);
  auto me = loggedIn(options());
  auto olga = loggedIn(options(), linkedDevice("4916000"));
  // Made after both logins and still seen by both peers, because they share the group store.
  const JID g = held({{kMe, "superadmin", ""}});
  auto added = me.client->UpdateGroupParticipants({}, g, {kOlga}, std::string(ParticipantChangeAdd));
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(added->size(), 1u);
  // The row of the refused member carries the invitation, while the call as a whole succeeds.
  ASSERT_TRUE((*added)[0].AddRequest);
  const std::string code = (*added)[0].AddRequest->Code;
  // Turned back into whole seconds, the form in which both invite methods take it and send it as
  // text.
  const std::int64_t expiration = (*added)[0].AddRequest->Expiration.Unix();

  auto [info, err] = olga.client->GetGroupInfoFromInvite({}, g, kMe, code, expiration);
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->JID, g);
  Node iq = nextGroupIQ(olga, "query");
  EXPECT_EQ(iq.AttrGetter().OptionalString("type"), "get");
  EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), g);
  const Node& query = iq.GetChildByTag({"query"});
  EXPECT_TRUE(query.Attrs.empty()) << "not the interactive info query";
  auto req = iq.GetChildByTag({"query", "add_request"}).AttrGetter();
  EXPECT_EQ(req.OptionalString("code"), code);
  EXPECT_EQ(req.OptionalString("expiration"), std::to_string(expiration));
  EXPECT_EQ(req.OptionalJIDOrEmpty("admin"), kMe);

  // The service's refusals of a direct invite are not link refusals: they pass unchanged.
  struct Bad {
    const char* why;
    JID admin;
    std::string code;
    std::int64_t expiration;
  };
  // Each row changes one of the three values and keeps the other two right, so a refusal shows
  // that the peer checks that value. One second added to the expiration is enough.
  const Bad bad[] = {{"another code", kMe, "BAD", expiration},
                     {"another admin", kPeter, code, expiration},
                     {"another expiration", kMe, code, expiration + 1}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    auto joined = olga.client->JoinGroupWithInvite({}, g, b.admin, b.code, b.expiration);
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is(ErrIQNotAcceptable));
    // The link methods would give this same answer the name ErrInviteLinkInvalid. Its absence here
    // shows that linkRefusal is kept out of direct invites.
    EXPECT_FALSE(joined.error().is(ErrInviteLinkInvalid));
    EXPECT_FALSE(hasMember(*groups->Find(g), kOlga));
    // Also takes this refused attempt off the record, so that the search after the loop finds the
    // accept that worked.
    const Node sentIQ = nextGroupIQ(olga, "accept");
    auto sent = sentIQ.GetChildByTag({"accept"}).AttrGetter();
    EXPECT_EQ(sent.OptionalString("code"), b.code);
    EXPECT_EQ(sent.OptionalString("expiration"), std::to_string(b.expiration));
    EXPECT_EQ(sent.OptionalJIDOrEmpty("admin"), b.admin);
  }
  // Counted before the join, so the wait further down looks only at events that arrive after this
  // point and cannot miss a quick one.
  size_t seen = me.events.size();
  ASSERT_TRUE(olga.client->JoinGroupWithInvite({}, g, kMe, code, expiration));
  Node accept = nextGroupIQ(olga, "accept");
  EXPECT_EQ(accept.AttrGetter().OptionalString("type"), "set");
  const Node& a = accept.GetChildByTag({"accept"});
  EXPECT_TRUE(a.GetChildren().empty());
  EXPECT_EQ(a.AttrGetter().OptionalString("code"), code);
  EXPECT_EQ(a.AttrGetter().OptionalString("expiration"), std::to_string(expiration));
  EXPECT_EQ(a.AttrGetter().OptionalJIDOrEmpty("admin"), kMe);
  EXPECT_TRUE(hasMember(*groups->Find(g), kOlga));
  auto joinedEvt = me.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(joinedEvt);
  // The inviting client learns of the join from the event; it sent no request of its own for it.
  EXPECT_EQ(joinedEvt->Join, std::vector<JID>{kOlga});
  // The invitation is spent.
  auto again = olga.client->JoinGroupWithInvite({}, g, kMe, code, expiration);
  // The same three values that worked a moment ago are refused now, so accepting an invite is not
  // something a caller can repeat.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrIQNotAcceptable));
}

// A second linked account joins by the first one's link; the first sees the join, and a
// reset reaches the new member as the group's new link.
TEST_F(GroupInvitesTest, JoinByLinkReachesTheAdminAsAGroupEvent) {
  auto me = loggedIn(options());
  auto olga = loggedIn(options(), linkedDevice("4916000"));
  const JID g = held({{kMe, "superadmin", ""}, {kPeter, "", ""}});
  auto link = me.client->GetGroupInviteLink({}, g, false);
  ASSERT_TRUE(link) << link.error().message();

  auto [preview, err] = olga.client->GetGroupInfoFromLink({}, *link);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(preview->JID, g);
  EXPECT_FALSE(hasMember(*groups->Find(g), kOlga)) << "reading the link joins nobody";

  // Both counts are taken before the join, since the admin and the joiner are each told of it and
  // either event may arrive before the test starts to wait.
  size_t seen = me.events.size();
  const size_t olgaBefore = olga.events.size();
  auto joined = olga.client->JoinGroupWithLink({}, *link);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, g);
  EXPECT_TRUE(hasMember(*groups->Find(g), kOlga));
  auto evt = me.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->JID, g);
  EXPECT_EQ(evt->Join, std::vector<JID>{kOlga});
  // The event tells how the member came in, and the sender checked below is the joiner, not the
  // admin whose link was used.
  EXPECT_EQ(evt->JoinReason, "invite_link");
  EXPECT_EQ(evt->Sender, kOlga);
  // Joining fills no cache: the joiner's first send to the group asks for it.
  const size_t queries = groups->InfoQueries();
  auto cached = olga.client->DangerousInternals().GetCachedGroupData({}, g);
  ASSERT_TRUE(cached) << cached.error().message();
  // A group already in the cache would leave the count unchanged. One more query shows that
  // neither the preview nor the join stored anything.
  EXPECT_EQ(groups->InfoQueries(), queries + 1);

  // The new member hears of its own join first.
  auto own = olga.events.waitFor<types::events::GroupInfo>(olgaBefore);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Join, std::vector<JID>{kOlga});
  // Counted again only after the joiner's own event has arrived. Otherwise the next wait could
  // return that join, which carries no new link.
  seen = olga.events.size();
  auto reset = me.client->GetGroupInviteLink({}, g, true);
  ASSERT_TRUE(reset);
  auto renewed = olga.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(renewed);
  // The event holds the full link with its prefix, in the same form the reset returned to the
  // admin.
  EXPECT_EQ(renewed->NewInviteLink, std::optional<std::string>(*reset));
  // The account is a member by now, yet the old link is still refused: the code is judged, not the
  // membership.
  auto stale = olga.client->JoinGroupWithLink({}, *link);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "that group invite link has been revoked");
  EXPECT_TRUE(stale.error().is(ErrIQGone));
}

TEST_F(GroupInvitesTest, MembershipRequestIsListedAndApproved) {
  auto me = loggedIn(options());
  auto olga = loggedIn(options(), linkedDevice("4916000"));
  auto peter = loggedIn(options(), linkedDevice("4917000"));
  // The second argument turns on approval, so a join through the link leaves a request instead of
  // a member.
  const JID g = held({{kMe, "superadmin", ""}}, true);
  auto link = me.client->GetGroupInviteLink({}, g, false);
  ASSERT_TRUE(link);

  // Lower bound for the request times. It is read before the first join, and the upper bound is
  // read after the list has come back.
  const auto before = peer::nowUnix();
  // The order matters: the pending list is expected to name the accounts in the order in which
  // they asked.
  for (auto* who : {&olga, &peter}) {
    auto joined = who->client->JoinGroupWithLink({}, *link);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, g) << "the pending request names the group";
  }
  EXPECT_FALSE(hasMember(*groups->Find(g), kOlga)) << "waiting for approval";

  auto pending = me.client->GetGroupRequestParticipants({}, g);
  ASSERT_TRUE(pending) << pending.error().message();
  Node iq = nextGroupIQ(me, "membership_approval_requests");
  EXPECT_EQ(iq.AttrGetter().OptionalString("type"), "get");
  EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), g);
  EXPECT_TRUE(iq.GetChildByTag({"membership_approval_requests"}).GetChildren().empty());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].JID, kOlga);
  EXPECT_EQ((*pending)[1].JID, kPeter);
  EXPECT_GE((*pending)[0].RequestedAt.Unix(), before);
  EXPECT_LE((*pending)[0].RequestedAt.Unix(), peer::nowUnix());

  // Only the two known actions become a request.
  for (const char* bad : {"", "promote", "APPROVE"}) {
    auto r = me.client->UpdateGroupRequestParticipants({}, g, {kOlga}, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string("invalid request participant change '") + bad + "', must be 'approve' or 'reject'");
  }

  struct Case {
    const char* why;
    std::string action;
    std::vector<JID> requesters;
    std::vector<std::int64_t> errors;
    bool olgaMember, peterMember;
  };
  // The rows run in order on one group, and each leaves its state to the next. The first approves
  // one requester and gives 404 to an account that never asked. After the second has rejected the
  // other, approving that one gives 404 too, because its request is gone.
  const Case cases[] = {
      {"approve one, one never asked", "approve", {kOlga, pn("4919000")}, {0, 404}, true, false},
      {"reject the other", "reject", {kPeter}, {0}, true, false},
      {"nothing left to approve", "approve", {kPeter}, {404}, true, false},
  };
  // Taken before the first approval; the wait after the loop would otherwise have no sure starting
  // point for the event that approval causes.
  size_t olgaSeen = olga.events.size();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto got = me.client->UpdateGroupRequestParticipants({}, g, tc.requesters, tc.action);
    ASSERT_TRUE(got) << got.error().message();
    Node set = nextGroupIQ(me, "membership_requests_action");
    EXPECT_EQ(set.AttrGetter().OptionalString("type"), "set");
    const Node& outer = set.GetChildByTag({"membership_requests_action"});
    EXPECT_TRUE(outer.Attrs.empty());
    ASSERT_EQ(outer.GetChildren().size(), 1u);
    const Node& act = outer.GetChildren()[0];
    EXPECT_EQ(act.Tag, tc.action);
    ASSERT_EQ(act.GetChildren().size(), tc.requesters.size());
    // The result has one row for each member asked for, in the same order. The loop below indexes
    // both lists together, so a difference in size has to stop the test here.
    ASSERT_EQ(got->size(), tc.requesters.size());
    for (size_t i = 0; i < tc.requesters.size(); ++i) {
      EXPECT_EQ(act.GetChildren()[i].Tag, "participant");
      EXPECT_EQ(act.GetChildren()[i].Attrs.size(), 1u) << "the address alone";
      EXPECT_EQ(act.GetChildren()[i].AttrGetter().OptionalJIDOrEmpty("jid"), tc.requesters[i]);
      EXPECT_EQ((*got)[i].JID, tc.requesters[i]);
      // A refused member shows up only in this code: the call itself succeeded, so a caller has to
      // look at every row.
      EXPECT_EQ((*got)[i].Error, tc.errors[i]) << i;
    }
    EXPECT_EQ(hasMember(*groups->Find(g), kOlga), tc.olgaMember);
    EXPECT_EQ(hasMember(*groups->Find(g), kPeter), tc.peterMember);
  }
  // Approving and rejecting both take a request off the list, so nothing is left after one of
  // each.
  EXPECT_TRUE(groups->Find(g)->pendingRequests.empty());
  // The approved account's device learns that it is in.
  auto in = olga.events.waitFor<types::events::GroupInfo>(olgaSeen);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->JID, g);
  EXPECT_EQ(in->Join, std::vector<JID>{kOlga});
  // The approved account can now read the group itself, which confirms the membership from its own
  // side.
  auto info = olga.client->GetGroupInfo({}, g);
  ASSERT_TRUE(info) << info.error().message();

  // A member who is no admin may not see or answer the requests.
  auto listed = olga.client->GetGroupRequestParticipants({}, g);
  ASSERT_FALSE(listed);
  // This query gives its refusals no name of their own, so the service's plain answer is what a
  // caller tests for.
  EXPECT_TRUE(listed.error().is(ErrIQNotAuthorized));
}

}  // namespace
}  // namespace parlo
