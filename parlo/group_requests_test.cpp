// Group changes made through the client against the protocol test peer's groups: the request
// each operation sends, how the answer is read, and each refusal.
#include <regex>

#include "parlo/types/events/group.h"
#include "testing/eventually.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"

using meridian::testing::eventually;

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

// Drives the client's group operations against a test peer that holds groups in memory, and checks
// three things: the request that was sent, the result the caller gets and the state the peer holds
// afterwards. The fixture owns the accounts and groups and passes the same objects to each
// session, so one client's change is visible to the test and to other sessions. Tests run tables
// of cases, and several tables change one group step by step, so their order matters. Requests are
// read from the session in the order they were sent, which is why a test takes one request after
// each call.
std::vector<std::string> tags(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}

std::string text(const Node& n) {
  const auto* b = std::get_if<binary::Bytes>(&n.Content);
  return b == nullptr ? std::string("<none>") : std::string(b->begin(), b->end());
}

// Holds the peer's accounts and groups for one test. Register groups with held(), log in with
// options(), and read what the client sent with nextSet().
class GroupRequestsTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    testsupport::ClientFixture::SetUp();
    // Pairs each phone number with a LID on the peer's side. The client's own LID store is
    // separate, and a test that needs a mapping there has to put it in.
    accounts->AddAccount(kMe, lid("900"));
    accounts->AddAccount(kOlga, lid("901"));
    accounts->AddAccount(kPeter, lid("902"));
  }
  // A test can pass onIQ to answer queries itself; returning Reply::Default() from it leaves a
  // query to the peer's normal handling.
  peer::ServiceOptions options(std::function<peer::Reply(const Node&)> onIQ = {}) {
    peer::ServiceOptions o = stocked();
    o.accounts = accounts;
    o.groups = groups;
    o.onIQ = std::move(onIQ);
    return o;
  }
  // The next change request the client sent.
  Node nextSet(LoggedIn& l) {
    // Filters on namespace and type, so requests such as the info fetch before a topic change or a
    // picture request are passed over.
    auto n = l.svc->Next([](const Node& x) {
      return x.Tag == "iq" && x.AttrGetter().OptionalString("xmlns") == "w:g2" &&
             x.AttrGetter().OptionalString("type") == "set";
    });
    // An EXPECT, because ASSERT macros need a function that returns void. On failure the empty
    // Node below lets the caller's own checks fail instead of reading a missing value.
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : Node{};
  }
  // Adds a group to the peer directly, without a request, and returns its JID. The counter keeps
  // JIDs apart within a test: the first is 120363100, the next 120363101.
  JID held(std::vector<peer::GroupMember> members, bool parent = false) {
    peer::Group g;
    g.jid = grp(std::to_string(120363100 + next_++));
    g.subject = "Held";
    g.creator = kMe;
    g.created = 1700000000;
    g.members = std::move(members);
    g.parent = parent;
    groups->AddGroup(g);
    return g.jid;
  }

  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  // Must stay below accounts: members are initialised in the order they are declared, and this one
  // is built from it.
  std::shared_ptr<peer::Groups> groups = std::make_shared<peer::Groups>(accounts);
  int next_ = 0;
};

// The cases create separate groups, so they do not depend on each other; the one shared piece is
// the community that the subgroup is linked to.
TEST_F(GroupRequestsTest, CreateGroupWritesKeyAndSettingsAndReadsTheNewGroup) {
  auto l = loggedIn(options());
  const auto now = types::Time::FromSystem(clock_.wallNow());
  // Olga alone gets a stored token, dated now so that it has not expired. Peter has none, which
  // lets one request show both forms of a participant.
  ASSERT_TRUE(l.client->Store->PrivacyTokens()->PutPrivacyTokens({}, {{kOlga, util::Bytes{7, 7}, now, {}}}));
  const JID community = held({{kMe, "superadmin", ""}}, true);

  ReqCreateGroup all;
  all.Name = "All on";
  all.Participants = {kOlga, kPeter};
  // Starts with the prefix that CreateGroup cuts off, so the key expected in the request is
  // "ABCDEF".
  all.CreateKey = "3EB0ABCDEF";
  all.GroupLocked.IsLocked = true;
  all.GroupAnnounce.IsAnnounce = true;
  all.GroupEphemeral = {true, 86400};
  all.GroupMembershipApprovalMode.IsJoinApprovalRequired = true;
  // The approval mode is left empty so that the default, "request_required", has to be filled in.
  all.GroupParent = {true, ""};
  // Set together with GroupParent on purpose: the expected children hold "parent" and no
  // "linked_parent".
  all.GroupLinkedParent.LinkedParentJID = community;
  ReqCreateGroup sub;
  sub.Name = "Sub";
  sub.CreateKey = "KEY1";
  sub.GroupLinkedParent.LinkedParentJID = community;
  // Has no key and no settings, so the key has to be generated and the participant is the one
  // child.
  ReqCreateGroup plain;
  plain.Name = "Plain";
  plain.Participants = {kPeter};

  struct Case {
    const char* why;
    ReqCreateGroup req;
    std::vector<std::string> children;
    std::function<void(const Node& create, const types::GroupInfo&)> check;
  };
  // The child lists follow the order in which CreateGroup appends them, and the checks index by
  // it: 0 and 1 are the participants, 2 is "parent", 5 is "ephemeral" and 6 is
  // "membership_approval_mode".
  const Case cases[] = {
      {"every setting, parent wins over linked parent",
       all,
       {"participant", "participant", "parent", "locked", "announcement", "ephemeral", "membership_approval_mode"},
       [&](const Node& create, const types::GroupInfo& g) {
         EXPECT_EQ(create.AttrGetter().OptionalString("key"), "ABCDEF");
         const auto& kids = create.GetChildren();
         EXPECT_EQ(text(kids[0].GetChildByTag({"privacy"})), std::string("\x07\x07"));
         EXPECT_TRUE(kids[1].GetChildren().empty()) << "no stored token: a bare participant";
         EXPECT_EQ(kids[2].AttrGetter().OptionalString("default_membership_approval_mode"), "request_required");
         EXPECT_EQ(kids[5].AttrGetter().OptionalString("expiration"), "86400");
         EXPECT_EQ(kids[5].AttrGetter().OptionalString("trigger"), "1");
         EXPECT_EQ(kids[6].GetChildByTag({"group_join"}).AttrGetter().OptionalString("state"), "on");
         EXPECT_TRUE(g.GroupParent.IsParent);
         EXPECT_TRUE(g.GroupLocked.IsLocked);
         EXPECT_TRUE(g.GroupAnnounce.IsAnnounce);
         EXPECT_EQ(g.GroupEphemeral.DisappearingTimer, 86400u);
         EXPECT_TRUE(g.GroupMembershipApprovalMode.IsJoinApprovalRequired);
         // The two invited members plus the creator, whom the peer lists first and as super admin.
         ASSERT_EQ(g.Participants.size(), 3u);
         EXPECT_TRUE(g.Participants[0].IsSuperAdmin);
       }},
      {"a subgroup under a community, key kept",
       sub,
       {"linked_parent"},
       [&](const Node& create, const types::GroupInfo& g) {
         EXPECT_EQ(create.AttrGetter().OptionalString("key"), "KEY1");
         EXPECT_EQ(g.GroupLinkedParent.LinkedParentJID, community);
       }},
      {"a generated key without its prefix",
       plain,
       {"participant"},
       [&](const Node& create, const types::GroupInfo& g) {
         // The whole key has to match, so a key that kept its four-character prefix would be 22
         // characters long and fail.
         EXPECT_TRUE(std::regex_match(create.AttrGetter().OptionalString("key"), std::regex("[0-9A-F]{18}")))
             << create.AttrGetter().OptionalString("key");
         EXPECT_EQ(g.GroupName.Name, "Plain");
         EXPECT_FALSE(g.GroupLocked.IsLocked);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto [info, err] = l.client->CreateGroup({}, tc.req);
    ASSERT_FALSE(err) << err->message();
    ASSERT_TRUE(info);
    // Taken in each round, so that the next case does not read this case's request.
    Node iq = nextSet(l);
    EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), types::GroupServerJID);
    const Node& create = iq.GetChildByTag({"create"});
    EXPECT_EQ(create.AttrGetter().OptionalString("subject"), tc.req.Name);
    EXPECT_EQ(tags(create), tc.children);
    // Looks the group up in the peer's own store, so the test does not rest on the answer alone.
    auto stored = groups->Find(info->JID);
    ASSERT_TRUE(stored) << "the service holds the new group";
    EXPECT_EQ(stored->subject, tc.req.Name);
    tc.check(create, *info);
  }

  // A subgroup under a group that is no community is refused by the service.
  ReqCreateGroup orphan;
  orphan.Name = "Orphan";
  orphan.GroupLinkedParent.LinkedParentJID = grp("1");
  // The group grp("1") was not added to the peer, so there is nothing to link under and the
  // creation fails with no group returned.
  auto [none, err] = l.client->CreateGroup({}, orphan);
  EXPECT_FALSE(none);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(ErrIQNotFound)) << err->message();
}

TEST_F(GroupRequestsTest, CreateGroupWithoutGroupInTheAnswerIsAnElementMissingError) {
  auto l = loggedIn(options([](const Node& iq) {
    // The group namespace alone gets the bare result; other queries, such as those of the login,
    // keep their default answers.
    if (iq.AttrGetter().OptionalString("xmlns") != "w:g2") return peer::Reply::Default();
    return peer::Reply::Answer(peer::ServiceSession::Result(iq));
  }));
  ReqCreateGroup req;
  req.Name = "x";
  auto [info, err] = l.client->CreateGroup({}, req);
  EXPECT_FALSE(info);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "missing <group> element in response to create group query");
  // The same bare answer to a member change: the element reported as missing is named after the
  // action, here "add".
  auto res = l.client->UpdateGroupParticipants({}, grp("1"), {kOlga}, std::string(ParticipantChangeAdd));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "missing <add> element in response to group participants update");
}

// One group goes through all the cases in turn. It starts with two members, has four after the
// add, sees the third promoted and demoted, and is back to two after the removal.
TEST_F(GroupRequestsTest, MemberChangesReportEachMembersOutcome) {
  auto l = loggedIn(options());
  // Gives the client a number for 902 and none for 903, so the add shows a LID with "phone_number"
  // and one without.
  ASSERT_TRUE(l.client->Store->LIDs()->PutLIDMapping({}, lid("902"), kPeter));
  // The peer will not add this number directly: the row comes back with error 403 and an add
  // request that holds a code.
  groups->RefuseAdds(pn("4918000"));
  const JID g = held({{kMe, "superadmin", ""}, {kOlga, "", ""}});

  struct Case {
    const char* why;
    std::string action;
    std::vector<JID> members;
    // What the request wrote per member: its phone number, if any.
    std::vector<JID> phoneNumbers;
    // Runs parallel to members, like phoneNumbers: 0 is success, 403 a refused add, 409 already a
    // member and 404 not in the group.
    std::vector<std::int64_t> errors;
    std::function<void(const std::vector<types::GroupParticipant>&, const peer::Group&)> check;
  };
  // Do not reorder these: promote, demote and remove work on the members that the first case adds.
  const Case cases[] = {
      {"add: a LID member with a known number, one without, one refused, one already in",
       "add",
       {lid("902"), lid("903"), pn("4918000"), kOlga},
       {kPeter, {}, {}, {}},
       {0, 0, 403, 409},
       [](const auto& got, const peer::Group& held) {
         ASSERT_TRUE(got[2].AddRequest);
         EXPECT_FALSE(got[2].AddRequest->Code.empty());
         EXPECT_FALSE(got[0].AddRequest);
         EXPECT_EQ(got[0].LID, lid("902"));
         // Two members at the start plus 902 and 903; the refused number and Olga, who was already
         // in, add nobody.
         EXPECT_EQ(held.members.size(), 4u);
       }},
      {"promote: no lookups even for a LID member",
       "promote",
       {lid("902"), pn("4919000")},
       {{}, {}},
       {0, 404},
       [](const auto&, const peer::Group& held) { EXPECT_EQ(held.members[2].type, "admin"); }},
      {"demote",
       "demote",
       {lid("902")},
       {{}},
       {0},
       [](const auto&, const peer::Group& held) { EXPECT_EQ(held.members[2].type, ""); }},
      {"remove",
       "remove",
       {lid("902"), lid("903")},
       {{}, {}},
       {0, 0},
       [](const auto&, const peer::Group& held) { EXPECT_EQ(held.members.size(), 2u); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto got = l.client->UpdateGroupParticipants({}, g, tc.members, tc.action);
    // The call succeeds even when single members fail; their failures are checked row by row
    // below.
    ASSERT_TRUE(got) << got.error().message();
    Node iq = nextSet(l);
    EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), g);
    const Node& change = iq.GetChildByTag({tc.action});
    // Both sizes are asserted before the loop, which indexes the request and the result by the
    // position in members.
    ASSERT_EQ(change.GetChildren().size(), tc.members.size());
    ASSERT_EQ(got->size(), tc.members.size());
    for (size_t i = 0; i < tc.members.size(); ++i) {
      auto ag = change.GetChildren()[i].AttrGetter();
      EXPECT_EQ(ag.OptionalJIDOrEmpty("jid"), tc.members[i]);
      // A missing attribute reads as an empty JID, so {} in the table means that no number was
      // written.
      EXPECT_EQ(ag.OptionalJIDOrEmpty("phone_number"), tc.phoneNumbers[i]) << i;
      EXPECT_EQ((*got)[i].JID, tc.members[i]);
      EXPECT_EQ((*got)[i].Error, tc.errors[i]) << i;
    }
    tc.check(*got, *groups->Find(g));
  }

  // An action the service does not know never becomes a tag of a request.
  for (const std::string bad : {"ban", "add><x", ""}) {
    auto refusedAction = l.client->UpdateGroupParticipants({}, g, {kPeter}, bad);
    ASSERT_FALSE(refusedAction) << bad;
    EXPECT_NE(refusedAction.error().message().find("invalid participant change"), std::string::npos);
  }

  // The service's refusal of the whole request comes back unchanged.
  const JID notAdmin = held({{kOlga, "superadmin", ""}, {kMe, "", ""}});
  auto refused = l.client->UpdateGroupParticipants({}, notAdmin, {kPeter}, std::string(ParticipantChangeAdd));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrIQNotAuthorized)) << refused.error().message();
  // The group grp("1") is not held by the peer, which gives a different refusal: not found instead
  // of not authorized.
  auto missing = l.client->UpdateGroupParticipants({}, grp("1"), {kPeter}, std::string(ParticipantChangeRemove));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrIQNotFound)) << missing.error().message();
}

// Runs the operations that return no data through one table. Each case names the call, the address
// it goes to, the content sent and the state the peer should hold afterwards.
TEST_F(GroupRequestsTest, SettingsChangeTheHeldGroup) {
  auto l = loggedIn(options());
  const JID community = held({{kMe, "superadmin", ""}}, true);
  const JID g = held({{kMe, "superadmin", ""}, {kOlga, "", ""}});
  auto c = l.client;
  struct Case {
    const char* why;
    std::function<Result<void>()> call;
    // Usually the group itself; linking and unlinking go to the community, although it is the
    // subgroup whose state changes.
    JID to;
    std::function<void(const Node& content)> sent;
    std::function<void(const peer::Group& group, const peer::Group& parent)> held;
  };
  // The cases share one group and run in pairs: "locked" comes before "unlocked" and "link" before
  // "unlink", so that the second of each pair has something to undo.
  const Case cases[] = {
      {"name", [&] { return c->SetGroupName({}, g, "Renamed"); }, g,
       [](const Node& n) {
         EXPECT_EQ(n.Tag, "subject");
         EXPECT_EQ(text(n), "Renamed");
       },
       [](const peer::Group& h, const peer::Group&) { EXPECT_EQ(h.subject, "Renamed"); }},
      {"description without ids", [&] { return c->SetGroupDescription({}, g, "About"); }, g,
       [](const Node& n) {
         EXPECT_EQ(n.Tag, "description");
         // The attributes must be empty: this call sends neither "id" nor "prev", unlike
         // SetGroupTopic.
         EXPECT_TRUE(n.Attrs.empty());
         EXPECT_EQ(text(n.GetChildByTag({"body"})), "About");
       },
       [](const peer::Group& h, const peer::Group&) { EXPECT_EQ(h.description, "About"); }},
      {"locked", [&] { return c->SetGroupLocked({}, g, true); }, g, [](const Node& n) { EXPECT_EQ(n.Tag, "locked"); },
       [](const peer::Group& h, const peer::Group&) { EXPECT_TRUE(h.locked); }},
      {"unlocked", [&] { return c->SetGroupLocked({}, g, false); }, g,
       [](const Node& n) { EXPECT_EQ(n.Tag, "unlocked"); },
       [](const peer::Group& h, const peer::Group&) { EXPECT_FALSE(h.locked); }},
      {"announcement", [&] { return c->SetGroupAnnounce({}, g, true); }, g,
       [](const Node& n) { EXPECT_EQ(n.Tag, "announcement"); },
       [](const peer::Group& h, const peer::Group&) { EXPECT_TRUE(h.announce); }},
      {"not_announcement", [&] { return c->SetGroupAnnounce({}, g, false); }, g,
       [](const Node& n) { EXPECT_EQ(n.Tag, "not_announcement"); },
       [](const peer::Group& h, const peer::Group&) { EXPECT_FALSE(h.announce); }},
      {"approval on", [&] { return c->SetGroupJoinApprovalMode({}, g, true); }, g,
       [](const Node& n) {
         EXPECT_EQ(n.Tag, "membership_approval_mode");
         EXPECT_EQ(n.GetChildByTag({"group_join"}).AttrGetter().OptionalString("state"), "on");
       },
       [](const peer::Group& h, const peer::Group&) { EXPECT_TRUE(h.joinApproval); }},
      {"approval off", [&] { return c->SetGroupJoinApprovalMode({}, g, false); }, g,
       [](const Node& n) { EXPECT_EQ(n.GetChildByTag({"group_join"}).AttrGetter().OptionalString("state"), "off"); },
       [](const peer::Group& h, const peer::Group&) { EXPECT_FALSE(h.joinApproval); }},
      {"member add mode", [&] { return c->SetGroupMemberAddMode({}, g, "all_member_add"); }, g,
       [](const Node& n) {
         EXPECT_EQ(n.Tag, "member_add_mode");
         EXPECT_EQ(text(n), "all_member_add");
       },
       [](const peer::Group& h, const peer::Group&) { EXPECT_EQ(h.memberAddMode, "all_member_add"); }},
      {"link", [&] { return c->LinkGroup({}, community, g); }, community,
       [&](const Node& n) {
         EXPECT_EQ(n.Tag, "links");
         const Node& link = n.GetChildByTag({"link"});
         EXPECT_EQ(link.AttrGetter().OptionalString("link_type"), "sub_group");
         EXPECT_EQ(link.GetChildByTag({"group"}).AttrGetter().OptionalJIDOrEmpty("jid"), g);
       },
       [&](const peer::Group& h, const peer::Group&) { EXPECT_EQ(h.linkedParent, community); }},
      {"unlink", [&] { return c->UnlinkGroup({}, community, g); }, community,
       [&](const Node& n) {
         EXPECT_EQ(n.Tag, "unlink");
         EXPECT_EQ(n.AttrGetter().OptionalString("unlink_type"), "sub_group");
         EXPECT_EQ(n.GetChildByTag({"group"}).AttrGetter().OptionalJIDOrEmpty("jid"), g);
       },
       [](const peer::Group& h, const peer::Group&) { EXPECT_TRUE(h.linkedParent.IsEmpty()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto r = tc.call();
    ASSERT_TRUE(r) << r.error().message();
    Node iq = nextSet(l);
    EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), tc.to);
    // One operation is one child in the request, which makes it right for the checks to look at
    // the first child alone.
    ASSERT_EQ(iq.GetChildren().size(), 1u);
    tc.sent(iq.GetChildren()[0]);
    // Both groups are looked up again after the call, so the checks see the state after the
    // change.
    tc.held(*groups->Find(g), *groups->Find(community));
  }

  // A mode other than the two is refused before anything is sent: the next request seen is
  // the valid one after it.
  for (const char* bad : {"", "everyone", "ADMIN_ADD"}) {
    // The comparison is exact: "ADMIN_ADD" is refused although "admin_add" is valid.
    auto r = c->SetGroupMemberAddMode({}, g, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid mode, must be 'admin_add' or 'all_member_add'");
  }
  ASSERT_TRUE(c->SetGroupMemberAddMode({}, g, "admin_add"));
  // Had one of the refused modes been sent, it would be read here in place of "admin_add".
  EXPECT_EQ(text(nextSet(l).GetChildByTag({"member_add_mode"})), "admin_add");

  // Unlinking a group that is not linked is the service's refusal, returned unchanged.
  auto r = c->UnlinkGroup({}, community, g);
  // The last case of the table already unlinked the group, so this second unlink finds no link.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrIQNotFound)) << r.error().message();
}

// The cases form a chain on one group: each id that is written becomes the previous id the next
// case has to send, from D1 to D2 to D3.
TEST_F(GroupRequestsTest, TopicFetchesThePreviousIdAndDeletesWithEmptyText) {
  auto l = loggedIn(options());
  const JID g = held({{kMe, "superadmin", ""}});
  struct Case {
    const char* why;
    std::string prev, id, topic;
    std::string sentPrev;  // "" when no "prev" is written
    bool deleted;
    std::string heldText;
  };
  // The first two cases pass no previous id, so the client fetches it: the first finds none, the
  // second finds the D1 that the first wrote. The later two pass it themselves.
  const Case cases[] = {
      {"no description yet: fetched, no prev", "", "D1", "First", "", false, "First"},
      {"prev fetched from the group", "", "D2", "Second", "D1", false, "Second"},
      {"given ids", "D2", "D3", "Third", "D2", false, "Third"},
      {"empty text deletes, id generated", "D3", "", "", "D3", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto r = l.client->SetGroupTopic({}, g, tc.prev, tc.id, tc.topic);
    ASSERT_TRUE(r) << r.error().message();
    Node iq = nextSet(l);
    const Node& d = iq.GetChildByTag({"description"});
    auto ag = d.AttrGetter();
    // The last case leaves the id to the client, so its value cannot be known here; the check
    // below just asks that there is one.
    if (!tc.id.empty()) {
      EXPECT_EQ(ag.OptionalString("id"), tc.id);
    }
    EXPECT_FALSE(ag.OptionalString("id").empty());
    EXPECT_EQ(ag.OptionalString("prev"), tc.sentPrev);
    // An absent attribute reads as an empty string, so this also shows that an ordinary change
    // carries no "delete".
    EXPECT_EQ(ag.OptionalString("delete"), tc.deleted ? "true" : "");
    EXPECT_EQ(d.GetOptionalChildByTag({"body"}).found, !tc.deleted);
    EXPECT_EQ(groups->Find(g)->description, tc.heldText);
  }
  // A stale previous id is the service's conflict; an unknown group fails the fetch first.
  auto stale = l.client->SetGroupTopic({}, g, "D1", "D9", "Late");
  ASSERT_FALSE(stale);
  const auto* iqErr = stale.error().as<IQError>();
  // Stops the test when the error is not an IQError, because the next line reads through the
  // pointer.
  ASSERT_NE(iqErr, nullptr) << stale.error().message();
  EXPECT_EQ(iqErr->Code, 409);
  // The empty previous id forces the fetch, and that is where an unknown group fails, before any
  // change is sent.
  auto unknown = l.client->SetGroupTopic({}, grp("1"), "", "D9", "x");
  ASSERT_FALSE(unknown);
  // With a start position of 0, rfind can match at the beginning alone, so this is a test for the
  // prefix; the cause after it is left open.
  EXPECT_EQ(unknown.error().message().rfind("failed to get old group info to update topic: ", 0), 0u)
      << unknown.error().message();
}

TEST_F(GroupRequestsTest, GroupPhotoSetsRemovesAndNamesABadImage) {
  // Stands in for the picture service, with the picture's text choosing the answer: "42" gives the
  // id "pic-42", "not an image" a 406, and "no id" a result without a picture. A request without a
  // picture, meaning a removal, also gets the bare result.
  auto l = loggedIn(options([](const Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") != "w:profile:picture") return peer::Reply::Default();
    auto pic = iq.GetOptionalChildByTag({"picture"});
    if (!pic.found) return peer::Reply::Answer(peer::ServiceSession::Result(iq));
    std::string body = text(pic.node);
    if (body == "not an image")
      return peer::Reply::Answer(peer::ServiceSession::ErrorAnswer(iq, 406, "not-acceptable"));
    if (body == "no id") return peer::Reply::Answer(peer::ServiceSession::Result(iq));
    return peer::Reply::Answer(
        peer::ServiceSession::Result(iq, {Node{"picture", {{"id", std::string("pic-" + body)}}, {}}}));
  }));
  // Reads by the picture namespace, since nextSet() looks at group requests alone.
  auto seen = [&] {
    auto n = l.svc->NextIQ("w:profile:picture");
    EXPECT_TRUE(n);
    return n ? *n : Node{};
  };
  const JID g = grp("120363777");
  auto set = l.client->SetGroupPhoto({}, g, util::toBytes("42"));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, "pic-42");
  Node iq = seen();
  EXPECT_EQ(iq.AttrGetter().OptionalString("type"), "set");
  EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), types::ServerJID);
  EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("target"), g);
  EXPECT_EQ(iq.GetChildByTag({"picture"}).AttrGetter().OptionalString("type"), "image");

  // An empty JID means the own picture: the request then has no "target" attribute, which is
  // checked below.
  auto removed = l.client->SetGroupPhoto({}, types::EmptyJID, std::nullopt);
  ASSERT_TRUE(removed) << removed.error().message();
  // The peer's answer to a removal holds no picture, so this word comes from the client and not
  // from the service.
  EXPECT_EQ(*removed, "remove");
  iq = seen();
  EXPECT_FALSE(iq.Attrs.Find("target")) << "no target for the own picture";
  EXPECT_FALSE(iq.GetOptionalChildByTag({"picture"}).found);

  auto bad = l.client->SetGroupPhoto({}, g, util::toBytes("not an image"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the given data is not a valid image");
  EXPECT_TRUE(bad.error().is(ErrInvalidImageFormat));
  // Both checks hold for one error, because the image error wraps the service's refusal instead of
  // replacing it.
  EXPECT_TRUE(bad.error().is(ErrIQNotAcceptable));
  // The service accepts the picture here but names no id, which the client reports as an error and
  // not as an empty string.
  auto noID = l.client->SetGroupPhoto({}, g, util::toBytes("no id"));
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().message(), "didn't find picture ID in response");
}

// A change made through one linked account reaches another member's linked device as its
// group event, and leaving tells the member who stays.
TEST_F(GroupRequestsTest, ChangesReachAnotherMembersDeviceAsEvents) {
  // Both sessions are built from the fixture's options, so they share the groups, and the peer can
  // tell one of what the other changed.
  auto me = loggedIn(options());
  auto olga = loggedIn(options(), linkedDevice("4916000"));
  ReqCreateGroup req;
  req.Name = "Shared";
  req.Participants = {kOlga};
  auto [info, err] = me.client->CreateGroup({}, req);
  ASSERT_FALSE(err) << err->message();
  // Events arrive on their own time after the call returns, so the test waits for them instead of
  // reading at once.
  auto joined = olga.events.waitFor<types::events::JoinedGroup>();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->GroupInfo.JID, info->JID);
  EXPECT_EQ(joined->GroupInfo.GroupName.Name, "Shared");

  // Taken before the change: waiting from this position skips older events, and one that arrives
  // before the wait begins still counts.
  size_t seen = olga.events.size();
  ASSERT_TRUE(me.client->SetGroupName({}, info->JID, "Renamed"));
  auto renamed = olga.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(renamed->Name);
  EXPECT_EQ(renamed->Name->Name, "Renamed");
  EXPECT_EQ(renamed->Sender, kMe);

  seen = olga.events.size();
  ASSERT_TRUE(me.client->SetGroupLocked({}, info->JID, true));
  auto locked = olga.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(locked);
  // Checks that the setting is present before reading it; an event about some other change would
  // leave it unset.
  EXPECT_TRUE(locked->Locked && locked->Locked->IsLocked);

  // Add someone and hand the group to Olga before leaving it; she hears of both changes.
  const size_t infos = olga.events.count<types::events::GroupInfo>();
  auto added = me.client->UpdateGroupParticipants({}, info->JID, {lid("905")}, std::string(ParticipantChangeAdd));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->at(0).Error, 0);
  auto promoted = me.client->UpdateGroupParticipants({}, info->JID, {kOlga}, std::string(ParticipantChangePromote));
  ASSERT_TRUE(promoted) << promoted.error().message();
  // Polls every 10 milliseconds for up to 10 seconds. Both events have to be in before the leave
  // below, or a late one could be taken for it.
  eventually([&] { return olga.events.count<types::events::GroupInfo>() >= infos + 2; }, std::chrono::seconds(10),
             std::chrono::milliseconds(10));
  // Fails if the wait ran out, and also if more than the two expected events came.
  ASSERT_EQ(olga.events.count<types::events::GroupInfo>(), infos + 2);

  seen = olga.events.size();
  ASSERT_TRUE(me.client->LeaveGroup({}, info->JID));
  // The name, lock and member requests have not been read from this session, so the filter passes
  // over them to reach the leave.
  auto leave = me.svc->Next([](const Node& x) { return x.GetOptionalChildByTag({"leave"}).found; });
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->AttrGetter().OptionalJIDOrEmpty("to"), types::GroupServerJID);
  EXPECT_EQ(leave->GetChildByTag({"leave", "group"}).AttrGetter().OptionalJIDOrEmpty("id"), info->JID);
  auto left = olga.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(left);
  // Lists the account that left, which is how the remaining member learns who is gone.
  EXPECT_EQ(left->Leave, std::vector<JID>{kMe});
  // What the peer holds afterwards: Olga, now an admin, and the one added.
  const auto group = groups->Find(info->JID);
  ASSERT_TRUE(group);
  const auto& held = group->members;
  ASSERT_EQ(held.size(), 2u);
  // The creator was first in the list and has left, so Olga moves up to the front, followed by the
  // member added later.
  EXPECT_EQ(held[0].jid, kOlga);
  EXPECT_EQ(held[0].type, "admin");
  EXPECT_EQ(held[1].jid, lid("905"));
}

}  // namespace
}  // namespace parlo
