// The group node and its parsers, the group cache and group notifications, parsed from node
// fixtures and driven through the protocol test peer's groups.
#include <thread>

#include "parlo/internal/account_queries.h"
#include "parlo/internals.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"

namespace parlo {
namespace {

using binary::AttrMap;
using binary::Node;
using types::JID;
namespace peer = meridian::testing::peer;

using testsupport::grp;
using testsupport::kids;
using testsupport::lid;
using testsupport::pn;
// Wraps literal text as node content. Elements such as body and member_add_mode carry their value
// as bytes, which the Node content type keeps apart from child nodes and from string attributes.
util::Bytes bytes(std::string_view s) { return util::toBytes(s); }

// Gives the tests two kinds of client. Those from offline() only parse nodes and work on their own
// cache, while loggedIn() connects one to the test service for tests that need queries answered or
// notifications delivered.
class GroupTest : public testsupport::ClientFixture {
 protected:
  // The logger is moved into the client, so a test that wants to count log lines keeps its own
  // shared_ptr and passes a copy. With no argument the client gets a null logger.
  std::shared_ptr<Client> offline(util::log::LoggerPtr log = nullptr) {
    return Client::NewClient(linkedDevice(), std::move(log));
  }
};

// Puts every attribute and child under test into one node, with different values for similar
// fields, so that a mix-up shows: the creator is lid 5 / pn 491, while the subject and the
// description were set by lid 6 / pn 492. Address attributes are given as JID values and not as
// text, because the reader treats a text address as an error.
TEST_F(GroupTest, GroupNodeAttributesAndChildrenFillTheirFields) {
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  auto log = std::make_shared<testsupport::RecordingLogger>(lines);
  auto c = offline(log);
  Node node{"group",
            {{"id", std::string("1203")},
             {"creator", lid("5")},
             {"creator_pn", pn("491")},
             {"subject", std::string("Team")},
             {"s_t", std::string("1700000000")},
             {"s_o", lid("6")},
             {"s_o_pn", pn("492")},
             {"creation", std::string("1600000000")},
             {"creator_country_code", std::string("DE")},
             {"a_v_id", std::string("av")},
             {"p_v_id", std::string("pv")},
             {"size", std::string("3")},
             {"addressing_mode", std::string("lid")}},
            kids({{"locked", {}, {}},
                  {"parent", {{"default_membership_approval_mode", std::string("request_required")}}, {}},
                  {"ephemeral", {{"expiration", std::string("4294967396")}}, {}},
                  {"incognito", {}, {}},
                  {"suspended", {}, {}},
                  {"description",
                   {{"id", std::string("d1")},
                    {"participant", lid("6")},
                    {"participant_pn", pn("492")},
                    {"t", std::string("1650000000")}},
                   kids({{"body", {}, bytes("About us")}})},
                  {"participant", {{"jid", lid("5")}, {"type", std::string("superadmin")}}, {}},
                  {"announcement", {}, {}},
                  {"linked_parent", {{"jid", grp("999")}}, {}},
                  {"member_add_mode", {}, bytes("admin_add")},
                  {"default_sub_group", {}, {}},
                  {"membership_approval_mode", {}, kids({{"group_join", {{"state", std::string("off")}}, {}}})},
                  {"mystery", {}, {}}})};
  auto [g, err] = c->DangerousInternals().ParseGroupNode(node);
  EXPECT_FALSE(err);
  EXPECT_EQ(g.JID, grp("1203"));
  EXPECT_EQ(g.OwnerJID, lid("5"));
  EXPECT_EQ(g.OwnerPN, pn("491"));
  EXPECT_EQ(g.GroupName.Name, "Team");
  EXPECT_EQ(g.GroupName.NameSetAt, types::Time::Unix(1700000000));
  EXPECT_EQ(g.GroupName.NameSetBy, lid("6"));
  EXPECT_EQ(g.GroupName.NameSetByPN, pn("492"));
  EXPECT_EQ(g.GroupCreated, types::Time::Unix(1600000000));
  EXPECT_EQ(g.CreatorCountryCode, "DE");
  EXPECT_EQ(g.GroupAnnounce.AnnounceVersionID, "av");
  EXPECT_EQ(g.ParticipantVersionID, "pv");
  // The count comes from the size attribute and not from the list: the node says 3 but holds a
  // single participant child, and both values are kept as given.
  EXPECT_EQ(g.ParticipantCount, 3);
  EXPECT_EQ(g.AddressingMode, "lid");
  EXPECT_TRUE(g.GroupLocked.IsLocked);
  EXPECT_TRUE(g.GroupParent.IsParent);
  EXPECT_EQ(g.GroupParent.DefaultMembershipApprovalMode, "request_required");
  EXPECT_TRUE(g.GroupEphemeral.IsEphemeral);
  // The fixture's 4294967396 is 2^32 + 100, so narrowing it to 32 bits leaves 100. The value is
  // neither clamped nor rejected.
  EXPECT_EQ(g.GroupEphemeral.DisappearingTimer, 100u) << "only the low 32 bits are kept";
  EXPECT_TRUE(g.GroupIncognito.IsIncognito);
  EXPECT_TRUE(g.Suspended);
  EXPECT_EQ(g.GroupTopic.Topic, "About us");
  EXPECT_EQ(g.GroupTopic.TopicID, "d1");
  EXPECT_EQ(g.GroupTopic.TopicSetBy, lid("6"));
  EXPECT_EQ(g.GroupTopic.TopicSetByPN, pn("492"));
  EXPECT_EQ(g.GroupTopic.TopicSetAt, types::Time::Unix(1650000000));
  EXPECT_FALSE(g.GroupTopic.TopicDeleted);
  ASSERT_EQ(g.Participants.size(), 1u);
  EXPECT_TRUE(g.Participants[0].IsSuperAdmin);
  EXPECT_TRUE(g.GroupAnnounce.IsAnnounce);
  EXPECT_EQ(g.GroupLinkedParent.LinkedParentJID, grp("999"));
  EXPECT_EQ(g.MemberAddMode, "admin_add");
  EXPECT_TRUE(g.GroupIsDefaultSub.IsDefaultSubGroup);
  // The fixture's group_join child says state "off", yet the flag is true in a group node. This
  // differs from a membership_approval_mode row in a change notification, where "off" gives false.
  EXPECT_TRUE(g.GroupMembershipApprovalMode.IsJoinApprovalRequired);
  // An unrecognised child costs one log line naming the group and does not fail the parse. The
  // second count shows that the known children were all read without a parse warning.
  EXPECT_EQ(log->count("Unknown element in group node 1203@g.us"), 1u);
  EXPECT_EQ(log->count("Possibly failed"), 0u);
}

// Separates the two ways a problem is reported. A bad attribute on a child is logged as a warning
// and the call still succeeds, while a bad attribute on the group element itself comes back as the
// error with no warning. In both cases the group is returned filled as far as it could be read.
TEST_F(GroupTest, GroupNodeProblemsWarnPerChildAndReturnOwnAttributeErrors) {
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  auto log = std::make_shared<testsupport::RecordingLogger>(lines);
  auto c = offline(log);
  struct Case {
    const char* why;
    Node node;
    // True when the problem lies in the group element's own attributes, which is what makes
    // ParseGroupNode return an error beside the group.
    bool ownError;
    // The number of new parse warnings this one case adds to the shared log.
    size_t warnings;
    std::function<void(const types::GroupInfo&)> check;
  };
  const Case cases[] = {
      {"a description without body sets nothing and warns of nothing",
       Node{"group", {{"id", std::string("1")}}, kids({{"description", {}, {}}})}, false, 0,
       [](const types::GroupInfo& g) { EXPECT_EQ(g.GroupTopic, types::GroupTopic{}); }},
      {"an ephemeral child without expiration is still ephemeral, timer 0, with a warning",
       Node{"group", {{"id", std::string("1")}}, kids({{"ephemeral", {}, {}}})}, false, 1,
       [](const types::GroupInfo& g) {
         EXPECT_TRUE(g.GroupEphemeral.IsEphemeral);
         // A missing expiration leaves the timer at 0 but does not undo the ephemeral flag, so the
         // element's presence alone turns it on.
         EXPECT_EQ(g.GroupEphemeral.DisappearingTimer, 0u);
       }},
      {"a participant without jid is appended with an empty address",
       Node{"group", {{"id", std::string("1")}}, kids({{"participant", {}, {}}})}, false, 1,
       [](const types::GroupInfo& g) {
         // The broken entry is kept, so the list has as many entries as there were participant
         // children, and code that walks it has to cope with an empty address.
         ASSERT_EQ(g.Participants.size(), 1u);
         EXPECT_TRUE(g.Participants[0].JID.IsEmpty());
       }},
      {"a group node without id yields an empty user on the group server and its error",
       Node{"group", {{"subject", std::string("x")}}, {}}, true, 0,
       [](const types::GroupInfo& g) {
         // The address is still built on the group server with an empty user, so it equals grp("")
         // and must not be expected to be a wholly empty JID.
         EXPECT_EQ(g.JID, grp(""));
         // The missing id does not stop the reading: attributes looked up after it still reach
         // their fields.
         EXPECT_EQ(g.GroupName.Name, "x");
       }},
      {"a creator given as text is an error of the group's own reader",
       Node{"group", {{"id", std::string("1")}, {"creator", std::string("5@lid")}}, {}}, true, 0,
       [](const types::GroupInfo& g) { EXPECT_TRUE(g.OwnerJID.IsEmpty()); }},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.why);
    // The log is shared by all the cases and keeps growing, so each case compares a difference.
    // The participant case, for example, starts at 1 because of the ephemeral case before it and
    // ends at 2, which counts as one warning.
    size_t before = log->count("Possibly failed to parse");
    auto [g, err] = c->DangerousInternals().ParseGroupNode(c2.node);
    EXPECT_EQ(err.has_value(), c2.ownError);
    if (err) {
      // The returned error has to be a binary::ErrorList, so that callers can get at the separate
      // attribute errors behind it.
      EXPECT_TRUE(err->as<binary::ErrorList>() != nullptr);
    }
    EXPECT_EQ(log->count("Possibly failed to parse") - before, c2.warnings);
    // Runs for failing cases too, since the partly filled group is part of what the parser
    // promises.
    c2.check(g);
  }
}

// Checks how one participant element becomes a struct, comparing whole values so that a field
// which should have stayed empty is caught as well. The server of jid decides whether the member's
// own address is also its LID or its phone number, and the matching attribute supplies the other
// one.
TEST_F(GroupTest, ParticipantNodeRows) {
  struct Case {
    const char* why;
    Node node;
    types::GroupParticipant want;
    // Whether parsing leaves an error in the attribute reader that the caller passed in. Problems
    // inside add_request do not count here.
    bool readerErrors;
  };
  // The initialisers are positional: address, phone number, LID, admin, super admin, display name,
  // error code, add request. For a member listed by LID the address is repeated as its LID, and
  // phone_number fills the second slot.
  types::GroupParticipant lidMember{lid("7"), pn("491"), lid("7"), false, false, "+49 ••• 91", 0, std::nullopt};
  // The mirror case: the address is repeated as the phone number and the lid attribute fills the
  // LID. It also serves the "error 0" row, where the add request has to be absent despite its
  // child element.
  types::GroupParticipant pnMember{pn("491"), pn("491"), lid("7"), true, false, "", 0, std::nullopt};
  // On a server that is neither the LID nor the phone-number one, both extra addresses stay empty
  // even though the fixture carries a lid attribute.
  types::GroupParticipant other{JID{"x", 0, 0, 0, "bot"}, {}, {}, false, false, "", 0, std::nullopt};
  // With error 403 the add request is read. Its code is missing, so that part is an empty string
  // while the expiration is still filled.
  types::GroupParticipant failed{
      pn("492"), pn("492"), {},  false,
      false,     "",        403, types::GroupParticipantAddRequest{"", types::Time::Unix(1800000000)}};
  const Case cases[] = {
      {"a LID member with phone number and display name",
       Node{"participant",
            {{"jid", lid("7")}, {"phone_number", pn("491")}, {"display_name", std::string("+49 ••• 91")}},
            {}},
       lidMember, false},
      {"a phone-number member with its LID, admin",
       Node{"participant", {{"jid", pn("491")}, {"lid", lid("7")}, {"type", std::string("admin")}}, {}}, pnMember,
       false},
      {"a member on another server has neither address, whatever attributes it carries",
       Node{"participant", {{"jid", JID{"x", 0, 0, 0, "bot"}}, {"lid", lid("7")}, {"type", std::string("member")}}, {}},
       other, false},
      {"error 0 ignores an add request",
       Node{"participant",
            {{"jid", pn("491")}, {"lid", lid("7")}, {"type", std::string("admin")}, {"error", std::string("0")}},
            kids({{"add_request", {{"code", std::string("c")}, {"expiration", std::string("1")}}, {}}})},
       pnMember, false},
      {"a non-zero error with an add request lacking code still yields the request, errors discarded",
       Node{"participant",
            {{"jid", pn("492")}, {"error", std::string("403")}},
            kids({{"add_request", {{"expiration", std::string("1800000000")}}, {}}})},
       failed, false},
      {"a missing jid lands in the caller's reader", Node{"participant", {}, {}}, types::GroupParticipant{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The caller owns the reader and parseParticipant records failures in it, which is how a
    // missing jid gets back to the caller. The node is passed as well because the add_request
    // child is reached through it and not through the attributes.
    auto ag = c.node.AttrGetter();
    EXPECT_EQ(parseParticipant(ag, c.node), c.want);
    EXPECT_EQ(!ag.OK(), c.readerErrors);
  }
}

// Covers the target of a group link and the member list of a change row. The first reports an
// error when no address can be found, while the second silently passes over entries it cannot use.
TEST_F(GroupTest, LinkedGroupAndParticipantListRows) {
  struct LinkCase {
    const char* why;
    Node node;
    JID jid;
    bool defaultSub;
    bool err;
  };
  // The target's address comes from jid first and then from id. Having to fall back must not leave
  // an error behind, so only the last row, which has neither, fails, and it still yields an empty
  // user on the group server.
  const LinkCase links[] = {
      {"jid given", Node{"group", {{"jid", grp("5")}, {"subject", std::string("Sub")}, {"s_t", std::string("9")}}, {}},
       grp("5"), false, false},
      {"id used when jid gives no address",
       Node{"group", {{"id", std::string("6")}}, kids({{"default_sub_group", {}, {}}})}, grp("6"), true, false},
      {"neither jid nor id", Node{"group", {}, {}}, grp(""), false, true},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.why);
    auto [t, err] = parseGroupLinkTargetNode(l.node);
    EXPECT_EQ(t.JID, l.jid);
    EXPECT_EQ(t.GroupIsDefaultSub.IsDefaultSubGroup, l.defaultSub);
    EXPECT_EQ(err.has_value(), l.err);
    EXPECT_TRUE(t.GroupName.NameSetBy.IsEmpty());
  }
  // Parses the first row again for the fields that the table has no column for: the subject and
  // its time, 9 seconds after the Unix epoch.
  auto [t, err] = parseGroupLinkTargetNode(links[0].node);
  EXPECT_EQ(t.GroupName.Name, "Sub");
  EXPECT_EQ(t.GroupName.NameSetAt, types::Time::Unix(9));

  // Seven children of which four count. The text address, the entry without jid and the element
  // with another tag are dropped. Member 43 has no LID, and lid 3 carries an empty phone number,
  // so both are members without a pair.
  Node list{"add",
            {},
            kids({{"participant", {{"jid", lid("1")}, {"phone_number", pn("41")}}, {}},
                  {"participant", {{"jid", pn("42")}, {"lid", lid("2")}}, {}},
                  {"participant", {{"jid", pn("43")}}, {}},
                  {"participant", {{"jid", std::string("44@s.whatsapp.net")}}, {}},
                  {"participant", {}, {}},
                  {"other", {{"jid", pn("45")}}, {}},
                  {"participant", {{"jid", lid("3")}, {"phone_number", types::EmptyJID}}, {}}})};
  auto [members, pairs] = parseParticipantList(list);
  EXPECT_EQ(members, (std::vector<JID>{lid("1"), pn("42"), pn("43"), lid("3")}));
  // A pair is stored LID first whichever address the member was listed by: lid 1 is the address of
  // its entry, while lid 2 comes from the lid attribute of pn 42. The pair list can be shorter
  // than the member list, so the two must not be matched by index.
  EXPECT_EQ(pairs, (std::vector<store::LIDMapping>{{lid("1"), pn("41")}, {lid("2"), pn("42")}}));
}

// Unlike parseParticipantList, CacheGroupInfo returns a pair list of the same length as the
// participants, with an empty entry where one of the two addresses is unknown. Code that stores
// the pairs has to expect such blanks.
TEST_F(GroupTest, CacheGroupInfoKeepsOneMappingSlotPerMember) {
  auto c = offline();
  types::GroupInfo g;
  g.JID = grp("1");
  // This flag and the default sub-group flag on the next line are both set, and together they give
  // the CommunityAnnouncementGroup value checked at the end.
  g.GroupAnnounce.IsAnnounce = true;
  g.GroupIsDefaultSub.IsDefaultSubGroup = true;
  g.Participants = {types::GroupParticipant{lid("7"), pn("491"), lid("7"), false, false, "+49", 0, {}},
                    types::GroupParticipant{pn("492"), pn("492"), {}, false, false, "shown", 0, {}}};
  auto [pairs, phones] = c->DangerousInternals().CacheGroupInfo(g, true);
  EXPECT_EQ(pairs, (std::vector<store::LIDMapping>{{lid("7"), pn("491")}, {}}));
  // Two members have a display name but only the LID member gives a redacted phone entry. The
  // other is listed by phone number and has no LID, so its "shown" is left out.
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].jid, lid("7"));
  EXPECT_EQ(phones[0].RedactedPhone, "+49");
  // The client is offline, so a successful answer can only have come from the entry that
  // CacheGroupInfo just wrote.
  auto cached = c->DangerousInternals().GetCachedGroupData({}, grp("1"));
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_TRUE(cached->CommunityAnnouncementGroup);
  EXPECT_EQ(cached->Members, (std::vector<JID>{lid("7"), pn("492")}));
}

// The test service: accounts with this client's account as a member of one group.
struct GroupWorld {
  // Must stay declared before groups. Members are initialised in declaration order, and the
  // initialiser of groups reads this pointer.
  std::shared_ptr<meridian::testing::peer::Accounts> accounts = std::make_shared<meridian::testing::peer::Accounts>();
  std::shared_ptr<meridian::testing::peer::Groups> groups = std::make_shared<meridian::testing::peer::Groups>(accounts);
  // The service receives shared pointers and not copies, so a test can still change the accounts
  // and groups after the client has connected, and can read counters such as InfoQueries from the
  // same objects.
  peer::ServiceOptions options() {
    peer::ServiceOptions o;
    o.preKeyCount = 60;
    o.accounts = accounts;
    o.groups = groups;
    return o;
  }
};

// Follows a group query through the real request path: the answer fills the group, the address
// store, the contacts and the cache, while a refusal gives an error and leaves the cache empty.
TEST_F(GroupTest, GetGroupInfoAnswersFromTheServiceAndNamesItsRefusals) {
  GroupWorld w;
  w.accounts->AddAccount(pn("4915000"), lid("900"));
  w.accounts->AddAccount(pn("4916000"), lid("901"));
  meridian::testing::peer::Group held;
  held.jid = grp("120363001");
  held.subject = "Held";
  held.creator = pn("4916000");
  held.created = 1700000000;
  // Each entry is an address, a role and a display name, where an empty role means a plain member.
  // The last one is listed by LID and has no account, so all that is known about its number is the
  // redacted text.
  held.members = {{pn("4916000"), "superadmin", ""}, {pn("4915000"), "", ""}, {lid("902"), "", "+49 ••• 02"}};
  w.groups->AddGroup(held);
  // Starts as a copy of the held group, so the address and the members have to be replaced. This
  // client's account 4915000 is left out, which is what makes the service refuse the query.
  meridian::testing::peer::Group other = held;
  other.jid = grp("120363002");
  other.members = {{pn("4916000"), "superadmin", ""}};
  w.groups->AddGroup(other);

  auto l = loggedIn(w.options());
  auto info = l.client->GetGroupInfo({}, held.jid);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->GroupName.Name, "Held");
  ASSERT_EQ(info->Participants.size(), 3u);
  // The group lists this member by phone number only. The LID comes from the account registered
  // under that number.
  EXPECT_EQ(info->Participants[1].LID, lid("900"));
  // What the members revealed reached the device store.
  auto stored = l.client->Store->LIDs()->GetLIDForPN({}, pn("4916000"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, lid("901"));
  auto contact = l.client->Store->Contacts()->GetContact({}, lid("902"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->RedactedPhone, "+49 ••• 02");

  auto notMember = l.client->GetGroupInfo({}, other.jid);
  ASSERT_FALSE(notMember);
  // One error matches both the group-level reason and the IQ error beneath it, so callers may test
  // for either. The message text is that of the group-level error.
  EXPECT_TRUE(notMember.error().is(ErrNotInGroup));
  EXPECT_TRUE(notMember.error().is(ErrIQForbidden));
  EXPECT_EQ(notMember.error().message(), "you're not participating in that group");
  // The cache read falls back to a query on a miss, so asking for a group that was never added
  // brings back the service's own refusal.
  auto missing = l.client->DangerousInternals().GetCachedGroupData({}, grp("120363404"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrGroupNotFound));
  EXPECT_TRUE(missing.error().is(ErrIQNotFound));
  // Taken after the first refusal. The same question asked again must raise the count by exactly
  // one, which it would not do if the failure had been remembered.
  size_t queries = w.groups->InfoQueries();
  EXPECT_FALSE(l.client->DangerousInternals().GetCachedGroupData({}, grp("120363404"))) << "a refusal caches nothing";
  EXPECT_EQ(w.groups->InfoQueries(), queries + 1);

  // The group info fetched above is cached: the send path's read asks nothing.
  auto cached = l.client->DangerousInternals().GetCachedGroupData({}, held.jid);
  ASSERT_TRUE(cached);
  // The cached list keeps the group's order and each member's own form of address, so phone
  // numbers and a LID can stand side by side even with addressing mode "pn".
  EXPECT_EQ(cached->Members, (std::vector<JID>{pn("4916000"), pn("4915000"), lid("902")}));
  EXPECT_EQ(cached->AddressingMode, "pn");
  EXPECT_EQ(w.groups->InfoQueries(), queries + 1);
}

TEST_F(GroupTest, CachedGroupDataFailsWhenTheFetchStoredNothingUnderTheAskedAddress) {
  GroupWorld w;
  w.accounts->AddAccount(pn("4915000"));
  meridian::testing::peer::Group held;
  held.jid = grp("120363001");
  held.members = {{pn("4915000"), "", ""}};
  w.groups->AddGroup(held);
  auto l = loggedIn(w.options());
  JID withDevice = held.jid;
  withDevice.Device = 3;
  // The fetch itself succeeds, but the entry is stored under the address in the answer, which has
  // no device. The lookup under the address with device 3 therefore finds nothing and the call
  // fails.
  EXPECT_FALSE(l.client->DangerousInternals().GetCachedGroupData({}, withDevice));
  EXPECT_TRUE(l.client->DangerousInternals().GetCachedGroupData({}, held.jid))
      << "the plain address was cached by that fetch";
  // One query covers both calls: the failed one sent it and the second was served from the entry
  // it left.
  EXPECT_EQ(w.groups->InfoQueries(), 1u);
}

// Holds back the answer to the first query while a second thread asks for the same group, then
// answers once. Both callers have to get the members from that single answer.
TEST_F(GroupTest, TwoConcurrentCacheMissesMakeOneQuery) {
  GroupWorld w;
  w.accounts->AddAccount(pn("4915000"));
  meridian::testing::peer::Group held;
  held.jid = grp("120363001");
  held.members = {{pn("4915000"), "", ""}, {pn("4916000"), "", ""}};
  w.groups->AddGroup(held);
  auto opts = w.options();
  // The first group query waits for the test's answer, so the second miss comes while it is
  // in flight.
  opts.onIQ = [](const Node& iq) {
    // Only group queries are left unanswered. Other requests get the default reply, without which
    // the login would not complete.
    return iq.AttrGetter().OptionalString("xmlns") == "w:g2" ? peer::Reply::Silent() : peer::Reply::Default();
  };
  auto l = loggedIn(opts);
  // Both start as failures marked "unset", so a thread that never stored its result is reported as
  // such and cannot pass for a success.
  Result<AccountQueries::groupMetaCache> first = util::fail(Error("unset")), second = util::fail(Error("unset"));
  std::thread a([&] { first = l.client->DangerousInternals().GetCachedGroupData({}, held.jid); });
  // Waits until the query has reached the service. The second thread is started only after that,
  // so the first miss is known to be in flight.
  auto query = l.svc->NextIQ("w:g2");
  ASSERT_TRUE(query) << query.error().message();
  std::thread b([&] { second = l.client->DangerousInternals().GetCachedGroupData({}, held.jid); });
  // Nothing signals that the second call has reached its miss, so it is given 200 ms. If it
  // started after the answer it would simply read the cache, and the overlap would not be
  // exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The same Groups object builds the answer to the captured query, with this client's own address
  // as the asker, so the content matches what an automatic reply would hold.
  auto answer = w.groups->OnNode(*query, *l.client->Store->ID());
  ASSERT_TRUE(answer);
  l.svc->SendNode(*answer);
  // Both threads write their results through references, so they must be joined before either
  // result is read.
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->Members, second->Members);
  EXPECT_EQ(first->Members.size(), 2u);
  // Watches for another 300 ms and expects no further group query, so the failed result is the
  // good outcome here.
  EXPECT_FALSE(l.svc->NextIQ("w:g2", std::chrono::milliseconds(300))) << "the second miss sent a query of its own";
}

// One change notification as the service sends it.
Node change(const JID& group, std::vector<Node> rows, AttrMap extra = {}) {
  Node n{"notification",
         {{"from", group}, {"type", std::string("w:gp2")}, {"t", std::string("1700000000")}, {"participant", pn("7")}},
         std::move(rows)};
  for (const auto& [k, v] : extra) n.Attrs.Set(k, v);
  return n;
}

// Runs one notification per case and checks the part of the event that its row fills. Optional
// parts matter here: a setting turned off is present with a false value, so a handler can tell it
// from a setting the notification did not mention.
TEST_F(GroupTest, EveryChangeRowFillsItsPartOfTheEvent) {
  auto c = offline();
  const JID g = grp("1");
  auto p = [](const JID& j) { return Node{"participant", {{"jid", j}}, {}}; };
  struct Case {
    const char* why;
    std::vector<Node> rows;
    std::function<void(const types::events::GroupInfo&)> check;
  };
  const Case cases[] = {
      {"add",
       {{"add",
         {{"reason", std::string("invite")}, {"v_id", std::string("v2")}, {"prev_v_id", std::string("v1")}},
         kids({p(pn("8"))})}},
       [](const auto& e) {
         EXPECT_EQ(e.Join, std::vector<JID>{pn("8")});
         EXPECT_EQ(e.JoinReason, "invite");
         EXPECT_EQ(e.ParticipantVersionID, "v2");
         EXPECT_EQ(e.PrevParticipantVersionID, "v1");
       }},
      {"remove",
       {{"remove", {}, kids({p(pn("8"))})}},
       [](const auto& e) { EXPECT_EQ(e.Leave, std::vector<JID>{pn("8")}); }},
      {"promote",
       {{"promote", {}, kids({p(pn("8"))})}},
       [](const auto& e) { EXPECT_EQ(e.Promote, std::vector<JID>{pn("8")}); }},
      {"demote",
       {{"demote", {}, kids({p(pn("8"))})}},
       [](const auto& e) { EXPECT_EQ(e.Demote, std::vector<JID>{pn("8")}); }},
      {"link",
       {{"link", {{"link_type", std::string("sub_group")}}, kids({{"group", {{"jid", grp("2")}}, {}}})}},
       [](const auto& e) {
         // An ASSERT inside a check only leaves that lambda, so the remaining cases still run. The
         // ASSERT on the parse result in the loop below ends the whole test.
         ASSERT_TRUE(e.Link);
         EXPECT_EQ(e.Link->Type, "sub_group");
         EXPECT_EQ(e.Link->Group.JID, grp("2"));
       }},
      {"unlink",
       {{"unlink",
         {{"unlink_type", std::string("sub_group")}, {"unlink_reason", std::string("delete")}},
         kids({{"group", {{"id", std::string("3")}}, {}}})}},
       [](const auto& e) {
         ASSERT_TRUE(e.Unlink);
         EXPECT_EQ(e.Unlink->UnlinkReason, "delete");
         // The target has only an id here, so the address comes by the same fallback as in
         // parseGroupLinkTargetNode.
         EXPECT_EQ(e.Unlink->Group.JID, grp("3"));
       }},
      {"locked", {{"locked", {}, {}}}, [](const auto& e) { EXPECT_EQ(e.Locked, types::GroupLocked{true}); }},
      {"unlocked is present and false",
       {{"unlocked", {}, {}}},
       [](const auto& e) { EXPECT_EQ(e.Locked, types::GroupLocked{false}); }},
      {"announcement",
       {{"announcement", {{"v_id", std::string("a")}}, {}}},
       [](const auto& e) {
         EXPECT_EQ(e.Announce, (types::GroupAnnounce{true, "a"}));
       }},
      {"not_announcement",
       {{"not_announcement", {{"v_id", std::string("b")}}, {}}},
       [](const auto& e) {
         EXPECT_EQ(e.Announce, (types::GroupAnnounce{false, "b"}));
       }},
      {"ephemeral keeps the low 32 bits",
       {{"ephemeral", {{"expiration", std::string("4294967297")}}, {}}},
       [](const auto& e) {
         // 4294967297 is 2^32 + 1, so the timer becomes 1, the same narrowing as for the ephemeral
         // child of a group node.
         EXPECT_EQ(e.Ephemeral, (types::GroupEphemeral{true, 1}));
       }},
      {"not_ephemeral",
       {{"not_ephemeral", {}, {}}},
       [](const auto& e) {
         EXPECT_EQ(e.Ephemeral, (types::GroupEphemeral{false, 0}));
       }},
      {"subject",
       {{"subject",
         {{"subject", std::string("New")}, {"s_t", std::string("5")}, {"s_o", pn("7")}, {"s_o_pn", pn("9")}},
         {}}},
       [](const auto& e) {
         EXPECT_EQ(e.Name, (types::GroupName{"New", types::Time::Unix(5), pn("7"), pn("9")}));
       }},
      {"description with body: set by the sender, never by its phone number",
       {{"description", {{"id", std::string("d")}}, kids({{"body", {}, bytes("text")}})}},
       [](const auto& e) {
         ASSERT_TRUE(e.Topic);
         EXPECT_EQ(e.Topic->Topic, "text");
         EXPECT_EQ(e.Topic->TopicID, "d");
         // The description row has no time or author of its own. The time is the notification's t
         // and the setter is its participant attribute.
         EXPECT_EQ(e.Topic->TopicSetAt, types::Time::Unix(1700000000));
         EXPECT_EQ(e.Topic->TopicSetBy, pn("7"));
         EXPECT_TRUE(e.Topic->TopicSetByPN.IsEmpty());
         EXPECT_FALSE(e.Topic->TopicDeleted);
       }},
      {"description deleted",
       {{"description", {{"id", std::string("d")}}, kids({{"delete", {}, {}}})}},
       [](const auto& e) {
         ASSERT_TRUE(e.Topic);
         // A delete child takes the place of the body, so the topic is present, marked as deleted
         // and has empty text.
         EXPECT_TRUE(e.Topic->TopicDeleted);
         EXPECT_EQ(e.Topic->Topic, "");
       }},
      {"delete",
       {{"delete", {{"reason", std::string("admin")}}, {}}},
       [](const auto& e) {
         EXPECT_EQ(e.Delete, (types::GroupDelete{true, "admin"}));
       }},
      {"invite: the prefix and the code, nothing between",
       {{"invite", {{"code", std::string("AbC")}}, {}}},
       [](const auto& e) { EXPECT_EQ(e.NewInviteLink, std::optional<std::string>("https://chat.whatsapp.com/AbC")); }},
      {"membership_approval_mode turned off",
       {{"membership_approval_mode", {}, kids({{"group_join", {{"state", std::string("off")}}, {}}})}},
       [](const auto& e) { EXPECT_EQ(e.MembershipApprovalMode, types::GroupMembershipApprovalMode{false}); }},
      {"membership_approval_mode turned on",
       {{"membership_approval_mode", {}, kids({{"group_join", {{"state", std::string("on")}}, {}}})}},
       [](const auto& e) { EXPECT_EQ(e.MembershipApprovalMode, types::GroupMembershipApprovalMode{true}); }},
      {"suspended", {{"suspended", {}, {}}}, [](const auto& e) { EXPECT_TRUE(e.Suspended); }},
      {"unsuspended", {{"unsuspended", {}, {}}}, [](const auto& e) { EXPECT_TRUE(e.Unsuspended); }},
      {"an unknown row is kept, and create beside another row is one",
       {{"create", {}, {}}, {"locked", {}, {}}},
       [](const auto& e) {
         ASSERT_EQ(e.UnknownChanges.size(), 1u);
         // Beside another row, create is not treated as a new group. It is kept whole under its
         // own tag, and the locked row next to it is still applied.
         EXPECT_EQ(e.UnknownChanges[0].Tag, "create");
         EXPECT_TRUE(e.Locked);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // The parser is called directly, and the event is the first half of what it returns.
    auto r = c->DangerousInternals().ParseGroupChange(change(g, tc.rows));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.JID, g);
    EXPECT_EQ(r->first.Sender, pn("7"));
    tc.check(r->first);
  }
}

// A notification has to parse completely before anything takes effect. The cache is filled with
// one member first, so that a removal applied too early would be visible at the end.
TEST_F(GroupTest, BrokenNotificationsFailWithoutEventOrCacheChange) {
  auto c = offline();
  const JID g = grp("1");
  types::GroupInfo info;
  info.JID = g;
  info.Participants = {types::GroupParticipant{pn("1"), {}, {}, false, false, "", 0, {}}};
  c->DangerousInternals().CacheGroupInfo(info, true);
  // The row itself is valid and would remove the cached member. Only the missing t makes the
  // notification fail, which shows that the attributes are checked before the cache is touched.
  Node noT = change(g, {{"remove", {}, kids({{"participant", {{"jid", pn("1")}}, {}}})}});
  noT.Attrs.Erase("t");
  Node noFrom = change(g, {});
  noFrom.Attrs.Erase("from");
  struct Case {
    const char* why;
    Node node;
    std::string text;
  };
  // The create case has no attributes at all and still fails on its missing group, so a lone
  // create is handled ahead of the checks for from and t. Where a link target has neither address,
  // the error names id, the attribute tried last.
  const Case cases[] = {
      {"create without group", Node{"notification", {}, kids({{"create", {}, {}}})},
       "group create notification didn't contain group info"},
      {"no t", noT, "group change doesn't contain required attributes: [didn't find required attribute 't']"},
      {"no from", noFrom,
       "group change doesn't contain required attributes: [didn't find required JID attribute 'from']"},
      {"link without group", change(g, {{"link", {{"link_type", std::string("sub_group")}}, {}}}),
       "missing <group> element in group link"},
      {"unlink with a broken target",
       change(g, {{"unlink",
                   {{"unlink_type", std::string("x")}, {"unlink_reason", std::string("y")}},
                   kids({{"group", {}, {}}})}}),
       "failed to parse group unlink node in group change: [didn't find required attribute 'id']"},
      {"description without content", change(g, {{"description", {{"id", std::string("d")}}, {}}}),
       "group change description has unexpected body: <description id=\"d\"/>"},
      {"description body of nodes",
       change(g, {{"description", {{"id", std::string("d")}}, kids({{"body", {}, kids({{"x", {}, {}}})}})}}),
       "group change description has unexpected body: <body><x/></body>"},
      {"deleted description still needs id", change(g, {{"description", {}, kids({{"delete", {}, {}}})}}),
       "group change description element doesn't contain required attributes: [didn't find required attribute 'id']"},
      {"invite without code", change(g, {{"invite", {}, {}}}),
       "group change invite element doesn't contain required attributes: [didn't find required attribute 'code']"},
      {"not_announcement needs v_id", change(g, {{"not_announcement", {}, {}}}),
       "group change not_announcement element doesn't contain required attributes: [didn't find required attribute "
       "'v_id']"},
      {"a later broken row discards the earlier leave",
       change(g, {{"remove", {}, kids({{"participant", {{"jid", pn("1")}}, {}}})}, {"delete", {}, {}}}),
       "group change delete element doesn't contain required attributes: [didn't find required attribute 'reason']"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto r = c->DangerousInternals().ParseGroupNotification(tc.node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.text);
  }
  // Two of the cases carry a removal of pn 1, one without t and one followed by a broken delete
  // row. The member is still there, so neither removal reached the cache.
  auto cached = c->DangerousInternals().GetCachedGroupData({}, g);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Members, std::vector<JID>{pn("1")});
}

// Starts from members 1, 2 and 3 and follows the list through several notifications. Joins are
// applied before leaves, and a leave does not keep the order, so the expected lists depend on
// exactly these steps.
TEST_F(GroupTest, ParticipantCacheFollowsJoinsThenLeaves) {
  auto c = offline();
  const JID g = grp("1");
  types::GroupInfo info;
  info.JID = g;
  for (auto u : {"1", "2", "3"}) info.Participants.push_back({pn(u), {}, {}, false, false, "", 0, {}});
  c->DangerousInternals().CacheGroupInfo(info, true);
  // Reads the cached entry anew on each call and dereferences it unchecked, which works because
  // the group was cached above and the client has no connection to fetch it from.
  auto members = [&] { return c->DangerousInternals().GetCachedGroupData({}, g)->Members; };
  auto p = [](const JID& j) { return Node{"participant", {{"jid", j}}, {}}; };

  auto before = members();
  auto r = c->DangerousInternals().ParseGroupNotification(change(g, {{"remove", {}, kids({p(pn("1"))})}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(members(), (std::vector<JID>{pn("3"), pn("2")})) << "the last member takes the removed one's place";
  EXPECT_EQ(before.size(), 3u) << "a copy handed out earlier does not change";

  // Worked through from [3, 2]: member 2 is already there and is not added twice, lid 4 goes to
  // the end, then 3 leaves and lid 4 moves into its place, giving [lid 4, 2]. The leave of 99, who
  // is no member, changes nothing.
  r = c->DangerousInternals().ParseGroupNotification(
      change(g, {{"add", {}, kids({p(pn("2")), {"participant", {{"jid", lid("4")}, {"phone_number", pn("4")}}, {}}})},
                 {"remove", {}, kids({p(pn("3")), p(pn("99"))})}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(members(), (std::vector<JID>{lid("4"), pn("2")}));
  EXPECT_TRUE(r->lidPairs.empty()) << "only the pairs of the last member-list row are returned";

  // With a single add row no later list replaces its pairs, so the mapping comes back to the
  // caller.
  r = c->DangerousInternals().ParseGroupNotification(
      change(g, {{"add", {}, kids({{"participant", {{"jid", lid("5")}, {"phone_number", pn("5")}}, {}}})}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lidPairs, (std::vector<store::LIDMapping>{{lid("5"), pn("5")}}));

  // A group that is not cached is not fetched or created by a change.
  r = c->DangerousInternals().ParseGroupNotification(change(grp("2"), {{"remove", {}, kids({p(pn("1"))})}}));
  ASSERT_TRUE(r);
}

// Runs the whole path from the service to the handlers: a notification is parsed, the cache and
// the address store are updated, and then the event is dispatched. Each step waits for the event
// before it reads the cache, because the updates happen on the client's side of the connection.
TEST_F(GroupTest, NotificationsFromTheServiceUpdateTheCacheAndReachHandlersOnce) {
  GroupWorld w;
  auto me = pn("4915000");
  w.accounts->AddAccount(me, lid("900"));
  w.accounts->AddAccount(pn("4916000"), lid("901"));
  w.accounts->SetPushName(pn("4916000"), "Olga");
  auto l = loggedIn(w.options());

  // A group made by another member reaches this account as a JoinedGroup and is cached.
  JID g = w.groups->CreateGroup("Made", pn("4916000"), {me});
  auto joined = l.events.waitFor<types::events::JoinedGroup>();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->GroupInfo.JID, g);
  EXPECT_EQ(joined->Type, "new");
  EXPECT_EQ(joined->Sender, pn("4916000"));
  EXPECT_EQ(joined->Notify, "Olga");
  auto cached = l.client->DangerousInternals().GetCachedGroupData({}, g);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Members, (std::vector<JID>{pn("4916000"), me}));
  // No group query was made, so the members cached above came from the create notification itself.
  EXPECT_EQ(w.groups->InfoQueries(), 0u);

  // The account is registered before it joins, so that the service knows its LID and the add row
  // can carry the pair checked below.
  w.accounts->AddAccount(pn("4917000"), lid("902"));
  ASSERT_TRUE(w.groups->AddParticipants(g, {pn("4917000")}, pn("4916000")));
  auto added = l.events.waitFor<types::events::GroupInfo>();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Join, std::vector<JID>{pn("4917000")});
  EXPECT_EQ(l.client->DangerousInternals().GetCachedGroupData({}, g)->Members,
            (std::vector<JID>{pn("4916000"), me, pn("4917000")}));
  // The pair the row revealed was stored before the event came.
  auto stored = l.client->Store->LIDs()->GetLIDForPN({}, pn("4917000"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, lid("902"));

  // Remembers how many events there are, so that the wait looks only at later ones. Without it,
  // the GroupInfo event of the earlier join would satisfy the wait at once.
  size_t seen = l.events.size();
  ASSERT_TRUE(w.groups->RemoveParticipants(g, {pn("4916000")}, pn("4916000")));
  auto left = l.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Leave, std::vector<JID>{pn("4916000")});
  // The first of three members left, so the last one, 4917000, moved into the first place and this
  // account stayed second.
  EXPECT_EQ(l.client->DangerousInternals().GetCachedGroupData({}, g)->Members, (std::vector<JID>{pn("4917000"), me}));

  seen = l.events.size();
  ASSERT_TRUE(w.groups->SetSubject(g, "Renamed", me));
  auto renamed = l.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(renamed->Name);
  EXPECT_EQ(renamed->Name->Name, "Renamed");

  // A broken notification from the service gives no event.
  seen = l.events.size();
  // An invite row without a code fails to parse. The absence of an event cannot be waited for, so
  // a valid locked notification is sent right after it and its event is awaited instead.
  EXPECT_EQ(w.groups->Notify(g, {Node{"invite", {}, {}}}), 1u);
  EXPECT_EQ(w.groups->Notify(g, {Node{"locked", {}, {}}}), 1u);
  auto locked = l.events.waitFor<types::events::GroupInfo>(seen);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->Locked);
  // The four are the join, the leave, the rename and the lock. The new group arrived as a
  // JoinedGroup and is not counted, and the broken invite would have made it five.
  EXPECT_EQ(l.events.count<types::events::GroupInfo>(), 4u) << "one event per good notification";
  EXPECT_EQ(w.groups->InfoQueries(), 0u);
}

}  // namespace
}  // namespace parlo
