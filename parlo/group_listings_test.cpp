// The group listings through the client against the protocol test peer: the joined groups
// and what they fill (cache, LID store, contacts), a community's subgroups and the members of
// its groups.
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
using testsupport::kids;
using testsupport::lid;
using testsupport::pn;

using testsupport::kMe;
using testsupport::kOlga;
using testsupport::kPeter;

// The device's own LID store, with a record of the sizes of its bulk writes and a count of
// its single writes.
class CountingLIDs final : public store::LIDStore {
 public:
  // The wrapped store does all the real work, so mappings stay readable in a test after they were
  // counted. Reads are forwarded without being counted.
  explicit CountingLIDs(std::shared_ptr<store::LIDStore> real) : real_(std::move(real)) {}
  Result<JID> GetLIDForPN(const Context& ctx, const JID& p) override { return real_->GetLIDForPN(ctx, p); }
  Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns) override {
    return real_->GetManyLIDsForPNs(ctx, pns);
  }
  Result<JID> GetPNForLID(const Context& ctx, const JID& l) override { return real_->GetPNForLID(ctx, l); }
  // The counter is atomic and the bulk list has its own mutex, so writes may come from other
  // threads than the one that runs the test.
  Result<void> PutLIDMapping(const Context& ctx, const JID& l, const JID& p) override {
    ++singles_;
    return real_->PutLIDMapping(ctx, l, p);
  }
  // The size is noted before the write is forwarded, so an attempt counts even when the real store
  // then fails, and a write of an empty list is recorded as 0. The lock ends with the inner block
  // and is not held during the store's own work.
  Result<void> PutManyLIDMappings(const Context& ctx, const std::vector<store::LIDMapping>& mappings) override {
    {
      std::lock_guard lk(mu_);
      bulk_.push_back(mappings.size());
    }
    return real_->PutManyLIDMappings(ctx, mappings);
  }
  // Returns a copy taken under the lock, which the caller can compare while further writes arrive.
  std::vector<size_t> bulk() const {
    std::lock_guard lk(mu_);
    return bulk_;
  }
  int singles() const { return singles_.load(); }

 private:
  std::shared_ptr<store::LIDStore> real_;
  mutable std::mutex mu_;
  std::vector<size_t> bulk_;
  std::atomic<int> singles_{0};
};

// Fixture with three known accounts, each a phone number with a LID, and a peer that serves groups
// built with held(). A test picks either options(), where the peer answers from its groups, or
// answering(), where the test writes the group answers itself. counted() is needed wherever lids
// or the log is examined.
class GroupListingsTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first; the accounts are added before a test logs in, so the peer
    // can pair a number with its LID in its answers, for example kOlga with 901.
    testsupport::ClientFixture::SetUp();
    accounts->AddAccount(kMe, lid("900"));
    accounts->AddAccount(kOlga, lid("901"));
    accounts->AddAccount(kPeter, lid("902"));
  }
  // The peer shares the fixture's accounts and groups by pointer, so groups added after login are
  // served too. An empty onIQ leaves the answers to the peer.
  peer::ServiceOptions options(std::function<peer::Reply(const Node&)> onIQ = {}) {
    peer::ServiceOptions o = stocked();
    o.accounts = accounts;
    o.groups = groups;
    o.onIQ = std::move(onIQ);
    return o;
  }
  peer::ServiceOptions answering(std::function<Node(const Node&)> answer) {
    return options([answer = std::move(answer)](const Node& iq) {
      // Queries outside the group namespace keep their default answers, so that login works as
      // usual and the scripted answer is given to group queries alone.
      if (iq.AttrGetter().OptionalString("xmlns") != "w:g2") return peer::Reply::Default();
      return peer::Reply::Answer(answer(iq));
    });
  }
  // A logged-in client whose LID store counts its writes, logging into lines.
  LoggedIn counted(peer::ServiceOptions opts) {
    // The counting store goes in after login, so bulk() starts empty and holds nothing that login
    // itself wrote. The listings fetch Store->LIDs() on each call and therefore pick up the
    // replacement. Each call of counted() makes a new counter, which keeps the cases of a table
    // apart, while the log lines are shared and need forgetLog().
    auto l = loggedIn(std::move(opts), nullptr, std::make_shared<testsupport::RecordingLogger>(lines));
    lids = std::make_shared<CountingLIDs>(l.client->Store->LIDs());
    l.client->Store->SetLIDs(lids);
    return l;
  }
  // The logger is a throwaway view: the lines live in the shared object, so a new one counts what
  // the client's logger recorded.
  size_t logged(std::string_view text) const { return testsupport::RecordingLogger(lines).count(text); }
  // Cases in a loop expect a message exactly once, so lines from the previous case must go first.
  // The lock is needed because the client logs into the same lines.
  void forgetLog() {
    std::lock_guard lk(lines->mu);
    lines->lines.clear();
  }
  // Adds a group to the peer and returns its JID. The member list must not be empty, as the first
  // member becomes the creator. A parent makes it a subgroup of that community; community marks
  // the group as a community itself.
  JID held(std::vector<peer::GroupMember> members, JID parent = {}, bool community = false) {
    peer::Group g;
    // The counter moves on here, so the lines below see the next value: the first group gets the
    // id 120363300, the subject "Group 1" and the creation time 1700000001. Distinct ids keep one
    // group from taking the place of another.
    g.jid = grp(std::to_string(120363300 + next_++));
    g.subject = "Group " + std::to_string(next_);
    g.creator = members.front().jid;
    g.created = 1700000000 + next_;
    g.members = std::move(members);
    g.linkedParent = parent;
    g.parent = community;
    groups->AddGroup(g);
    return g.jid;
  }
  static Node answerWith(const Node& iq, Node child) { return peer::ServiceSession::Result(iq, {std::move(child)}); }

  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  // Built from accounts, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::shared_ptr<peer::Groups> groups = std::make_shared<peer::Groups>(accounts);
  std::shared_ptr<testsupport::RecordingLogger::Lines> lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  std::shared_ptr<CountingLIDs> lids;
  int next_ = 0;
};

TEST_F(GroupListingsTest, JoinedGroupsListTheAccountsGroupsAndFillCacheAndStores) {
  auto l = counted(options());
  const JID first = held({{kMe, "superadmin", ""}, {kOlga, "", ""}, {lid("902"), "", "+49 ••• 00"}});
  // A group without the account, present only to show that it is left out. Were it listed, the
  // bulk write below would hold 6 mappings instead of 5.
  held({{kOlga, "superadmin", ""}});
  // Built by hand because held() sets no description. Its id lies well above the ids held() has
  // given out here, 120363300 and 120363301.
  peer::Group second;
  second.jid = grp("120363399");
  second.subject = "Second";
  second.created = 1700000500;
  second.members = {{kOlga, "superadmin", ""}, {kMe, "", ""}};
  second.description = "About us";
  second.descriptionID = "D1";
  groups->AddGroup(second);

  auto got = l.client->GetJoinedGroups({});
  ASSERT_TRUE(got) << got.error().message();
  auto iq = l.svc->NextIQ("w:g2");
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->AttrGetter().OptionalString("type"), "get");
  EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), types::GroupServerJID);
  const Node& participating = iq->GetChildByTag({"participating"});
  EXPECT_TRUE(participating.Attrs.empty());
  ASSERT_EQ(participating.GetChildren().size(), 2u);
  EXPECT_EQ(participating.GetChildren()[0].Tag, "participants");
  EXPECT_EQ(participating.GetChildren()[1].Tag, "description");

  ASSERT_EQ(got->size(), 2u) << "the group without the account is not listed";
  EXPECT_EQ((*got)[0].JID, first);
  EXPECT_EQ((*got)[1].JID, second.jid);
  EXPECT_EQ((*got)[1].GroupTopic.Topic, "About us");
  ASSERT_EQ((*got)[0].Participants.size(), 3u);
  // The group names Olga by number and Peter by LID; the listing has to give the other half of
  // each pair.
  EXPECT_EQ((*got)[0].Participants[1].LID, lid("901"));
  EXPECT_EQ((*got)[0].Participants[2].PhoneNumber, kPeter);

  // What the members revealed went into the stores, in one bulk write.
  EXPECT_EQ(lids->bulk(), std::vector<size_t>{5}) << "one slot per member of the listed groups";
  // The 5 mappings are the 3 members of the first group and the 2 of the second. Members that
  // occur in both are not merged, and none may be written on its own.
  EXPECT_EQ(lids->singles(), 0);
  EXPECT_EQ(*l.client->Store->LIDs()->GetLIDForPN({}, kOlga), lid("901"));
  EXPECT_EQ(*l.client->Store->LIDs()->GetPNForLID({}, lid("902")), kPeter);
  // The redacted phone takes a different path from the LID mappings: it is stored with the
  // contact, under the LID the member was listed with.
  auto contact = l.client->Store->Contacts()->GetContact({}, lid("902"));
  ASSERT_TRUE(contact) << contact.error().message();
  EXPECT_EQ(contact->RedactedPhone, "+49 ••• 00");

  // Both groups are cached: the send path asks the service nothing more.
  const size_t queries = groups->InfoQueries();
  for (const JID& g : {first, second.jid}) {
    auto cached = l.client->DangerousInternals().GetCachedGroupData({}, g);
    ASSERT_TRUE(cached) << cached.error().message();
    // The member count is compared with the peer's own list, so a cache entry that lost a member
    // would show up.
    EXPECT_EQ(cached->Members.size(), groups->Find(g)->members.size());
  }
  // An unchanged count proves that both lookups were answered from the cache and not by a fresh
  // query.
  EXPECT_EQ(groups->InfoQueries(), queries);
}

TEST_F(GroupListingsTest, JoinedGroupsAnswersAreReadLeniently) {
  const Node plain{"group", {{"id", std::string("120363501")}, {"subject", std::string("One")}}, {}};
  // The creation time is not a number, so parsing reports an error, yet the id has been read and
  // the group can still be listed under it.
  const Node unreadable{"group", {{"id", std::string("120363502")}, {"creation", std::string("soon")}}, {}};
  const Node withMember{"group",
                        {{"id", std::string("120363503")}},
                        kids({{"participant", {{"jid", lid("77")}, {"phone_number", pn("4977")}}, {}}})};
  struct Case {
    const char* why;
    std::optional<Node> groupsNode;  // none: an answer without "groups"
    std::vector<JID> want;
    std::vector<std::string> logs;
    std::vector<size_t> bulk;
  };
  // The bulk sizes follow from the members: a group without participants adds nothing, so the
  // second case writes 1 mapping, from withMember alone. The first and third write an empty list,
  // since the joined-groups listing does not check for one.
  const Case cases[] = {
      {"no groups: an empty list, and the bulk write still made", Node{"groups", {}, {}}, {}, {}, {0}},
      {"an unexpected child is skipped",
       Node{"groups", {}, kids({plain, {"mystery", {}, {}}, withMember})},
       {grp("120363501"), grp("120363503")},
       {"Unexpected child in group list response: "},
       {1}},
      {"a group with an unreadable attribute is kept and cached",
       Node{"groups", {}, kids({unreadable})},
       {grp("120363502")},
       {"Error parsing group 120363502@g.us: "},
       {0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    forgetLog();
    // The answer is copied into the callback, so the peer's handler holds no reference to the
    // table entry.
    std::optional<Node> answer = tc.groupsNode;
    auto l = counted(answering(
        [answer](const Node& iq) { return answer ? answerWith(iq, *answer) : peer::ServiceSession::Result(iq); }));
    auto got = l.client->GetJoinedGroups({});
    ASSERT_TRUE(got) << got.error().message();
    std::vector<JID> jids;
    for (const auto& g : *got) jids.push_back(g.JID);
    EXPECT_EQ(jids, tc.want);
    for (const auto& text : tc.logs) EXPECT_EQ(logged(text), 1u) << text;
    EXPECT_EQ(logged("Failed to store"), 0u) << "empty lists are written without complaint";
    EXPECT_EQ(lids->bulk(), tc.bulk);
    // Cached: a lookup needs no query, which this peer could not answer.
    for (const auto& jid : tc.want)
      EXPECT_TRUE(l.client->DangerousInternals().GetCachedGroupData({}, jid)) << jid.String();
  }
  // Lenient reading ends here: without the "groups" element there is nothing to list, and the call
  // fails instead of returning an empty list.
  auto l = loggedIn(answering([](const Node& iq) { return peer::ServiceSession::Result(iq); }));
  auto missing = l.client->GetJoinedGroups({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing <groups> element in response to group list query");
  // A refusal by the service reaches the caller as the IQ error itself, with its code still
  // readable.
  auto refused = loggedIn(
      answering([](const Node& iq) { return peer::ServiceSession::ErrorAnswer(iq, 500, "internal-server-error"); }));
  auto err = refused.client->GetJoinedGroups({});
  ASSERT_FALSE(err);
  const auto* iqErr = err.error().as<IQError>();
  ASSERT_NE(iqErr, nullptr) << err.error().message();
  EXPECT_EQ(iqErr->Code, 500);
}

TEST_F(GroupListingsTest, JoinedGroupsSurviveAFailingStoreWrite) {
  struct Case {
    const char* table;
    const char* log;
  };
  // Each table backs one of the two bulk writes. As a failed write is logged and passed over, the
  // first case also goes through the contacts write after the LID write has failed.
  const Case cases[] = {{"parlo_lid_map", "Failed to store LID mappings from joined groups: "},
                        {"parlo_contacts", "Failed to store redacted phones from joined groups: "}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    forgetLog();
    auto l = counted(options());
    // The member has both a LID and a redacted phone, so there is something to write to either
    // table.
    const JID g = held({{kMe, "superadmin", ""}, {lid("902"), "", "+49 ••• 00"}});
    const std::string table = tc.table;
    // Renaming the table makes the write fail in the real database. It happens after login, so
    // that only the listing meets the missing table.
    ASSERT_TRUE(container_->DB()->exec({}, "ALTER TABLE " + table + " RENAME TO " + table + "_gone"));
    auto got = l.client->GetJoinedGroups({});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(got->empty());
    // The peer keeps the group of the first case, so the second case lists two; the newest is
    // looked for at the end.
    EXPECT_EQ(got->back().JID, g);
    EXPECT_EQ(logged(tc.log), 1u);
    // The cache is filled while the answer is read, before either write, so a failing store cannot
    // keep the group out of it.
    EXPECT_TRUE(l.client->DangerousInternals().GetCachedGroupData({}, g));
    // The table gets its name back so that the next case logs in and stores against a complete
    // database.
    ASSERT_TRUE(container_->DB()->exec({}, "ALTER TABLE " + table + "_gone RENAME TO " + table));
  }
}

TEST_F(GroupListingsTest, FiveHundredJoinedGroupsAreStoredInOneBulkWrite) {
  constexpr int kGroups = 500;
  for (int i = 0; i < kGroups; ++i) {
    const JID member = pn(std::to_string(4930000 + i));
    accounts->AddAccount(member, lid(std::to_string(70000 + i)));
    held({{kMe, "superadmin", ""}, {member, "", ""}});
  }
  auto l = counted(options());
  auto got = l.client->GetJoinedGroups({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), static_cast<size_t>(kGroups));
  // Two members in each of 500 groups give 1000 mappings. The account itself is in every group and
  // is counted 500 times, because the listing gathers pairs without removing duplicates.
  EXPECT_EQ(lids->bulk(), std::vector<size_t>{2 * kGroups});
  EXPECT_EQ(lids->singles(), 0);
  // The first, a middle and the last group are sampled, to show that the single write stored the
  // list from end to end.
  for (int i : {0, 250, kGroups - 1}) {
    auto stored = l.client->Store->LIDs()->GetPNForLID({}, lid(std::to_string(70000 + i)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, pn(std::to_string(4930000 + i)));
  }
}

TEST_F(GroupListingsTest, SubGroupsFollowLinksAndUnlinks) {
  auto l = counted(options());
  const JID community = held({{kMe, "superadmin", ""}}, {}, true);
  const JID announcements = held({{kMe, "superadmin", ""}}, community);
  {
    // Copied, changed and added again under the same JID, which replaces the group; the listing
    // below still counts it once.
    auto g = *groups->Find(announcements);
    g.defaultSubGroup = true;
    groups->AddGroup(g);
  }
  const JID linked = held({{kMe, "superadmin", ""}});
  // Starts out as a subgroup, so its absence from the listing is the work of the unlink call.
  const JID unlinked = held({{kMe, "superadmin", ""}}, community);
  ASSERT_TRUE(l.client->LinkGroup({}, community, linked));
  ASSERT_TRUE(l.client->UnlinkGroup({}, community, unlinked));

  auto [subs, err] = l.client->GetSubGroups({}, community);
  ASSERT_FALSE(err) << err->message();
  // The query is picked by its child and not by namespace, because linking and unlinking have sent
  // group requests of their own before it.
  auto iq = l.svc->Next([](const Node& x) { return x.GetOptionalChildByTag({"sub_groups"}).found; });
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->AttrGetter().OptionalString("type"), "get");
  EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), community);
  EXPECT_TRUE(iq->GetChildByTag({"sub_groups"}).GetChildren().empty());
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].JID, announcements);
  EXPECT_TRUE(subs[0].GroupIsDefaultSub.IsDefaultSubGroup);
  EXPECT_EQ(subs[1].JID, linked);
  EXPECT_FALSE(subs[1].GroupIsDefaultSub.IsDefaultSubGroup);
  EXPECT_EQ(subs[1].GroupName.Name, groups->Find(linked)->subject);
  // The subject was never changed, so the time it was set is the creation time.
  EXPECT_EQ(subs[1].GroupName.NameSetAt, types::Time::Unix(groups->Find(linked)->created));

  // The service's refusals come back unchanged, with nothing listed.
  const JID foreign = held({{kOlga, "superadmin", ""}}, {}, true);
  struct Refusal {
    const char* why;
    JID community;
    const Error& answer;
  };
  const Refusal refusals[] = {{"no such community", grp("120363998"), ErrIQNotFound},
                              {"not a member", foreign, ErrIQForbidden}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.why);
    auto [none, refused] = l.client->GetSubGroups({}, r.community);
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(r.answer));
    // Other calls may give such refusals group-specific names; this one passes the plain IQ error
    // through, and callers match on that.
    EXPECT_FALSE(refused->is(ErrGroupNotFound) || refused->is(ErrNotInGroup)) << "no names are given here";
  }
}

TEST_F(GroupListingsTest, SubGroupsStopAtTheFirstGroupThatFailsToParse) {
  auto target = [](const std::string& id) {
    return Node{"group", {{"id", id}, {"subject", std::string("S" + id)}}, {}};
  };
  struct Case {
    const char* why;
    std::optional<Node> list;
    size_t want;
    std::string error;  // empty: none
    bool wrapsCause = false;
  };
  // In the first case the third group has no id. The two before it are still returned along with
  // the error, and groups 4 and 5 are never reached, hence a size of 2 and not 4.
  const Case cases[] = {
      {"the third of five fails",
       Node{"sub_groups",
            {},
            kids({target("1"), target("2"), {"group", {{"subject", std::string("x")}}, {}}, target("4"), target("5")})},
       2, "failed to parse group in subgroups list: [didn't find required attribute 'id'", true},
      {"other children are skipped silently", Node{"sub_groups", {}, kids({{"note", {}, {}}, target("1")})}, 1, ""},
      {"no sub_groups", std::nullopt, 0, "missing <sub_groups> element in response to subgroups query"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    std::optional<Node> list = tc.list;
    auto l = loggedIn(
        answering([list](const Node& iq) { return list ? answerWith(iq, *list) : peer::ServiceSession::Result(iq); }));
    auto [subs, err] = l.client->GetSubGroups({}, grp("120363001"));
    EXPECT_EQ(subs.size(), tc.want);
    // Names are checked by position: the skipped "note" leaves no gap, so "S1" is first in the
    // second case as well.
    for (size_t i = 0; i < subs.size() && tc.list; ++i) EXPECT_EQ(subs[i].GroupName.Name, "S" + std::to_string(i + 1));
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      // Only the start is compared, because the parser's own text continues after the part the
      // table gives.
      EXPECT_EQ(err->message().substr(0, tc.error.size()), tc.error) << err->message();
      if (tc.wrapsCause) {
        ASSERT_TRUE(err->cause()) << "the cause is kept for matching";
        // The wrapping puts its text and a colon before the cause, and alters nothing in the
        // cause's own message.
        EXPECT_EQ("failed to parse group in subgroups list: " + err->cause()->message(), err->message());
      } else {
        EXPECT_NE(err->as<ElementMissingError>(), nullptr);
      }
    }
  }
}

TEST_F(GroupListingsTest, LinkedGroupsParticipantsAreTheMembersOfTheCommunitysGroups) {
  auto l = counted(options());
  // Olga is in both groups below, and the second names Peter by LID. The expected answer thus has
  // three people, each once, in the order they first appear.
  const JID community = held({{kMe, "superadmin", ""}}, {}, true);
  held({{kMe, "superadmin", ""}, {kOlga, "", ""}}, community);
  held({{kOlga, "superadmin", ""}, {lid("902"), "", ""}}, community);
  // Has the account as a member but no groups linked to it, which separates the members of a
  // community from those of its groups.
  const JID lonely = held({{kMe, "superadmin", ""}}, {}, true);

  auto members = l.client->GetLinkedGroupsParticipants({}, community);
  ASSERT_TRUE(members) << members.error().message();
  auto iq = l.svc->Next([](const Node& x) { return x.GetOptionalChildByTag({"linked_groups_participants"}).found; });
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->AttrGetter().OptionalString("type"), "get");
  EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), community);
  EXPECT_TRUE(iq->GetChildByTag({"linked_groups_participants"}).GetChildren().empty());
  EXPECT_EQ(*members, (std::vector<JID>{kMe, kOlga, lid("902")}));
  EXPECT_EQ(lids->bulk(), std::vector<size_t>{3});
  EXPECT_EQ(*l.client->Store->LIDs()->GetLIDForPN({}, kOlga), lid("901"));
  // Peter was listed by LID alone, so his number can only have come from the pairing in the
  // answer, stored by the bulk write.
  EXPECT_EQ(*l.client->Store->LIDs()->GetPNForLID({}, lid("902")), kPeter);

  // A community without groups: nobody, and no write.
  auto none = l.client->GetLinkedGroupsParticipants({}, lonely);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Still the one write from the first call: this listing skips the store when no pairs came back,
  // unlike the joined-groups listing, which writes an empty list.
  EXPECT_EQ(lids->bulk().size(), 1u);

  auto refused = l.client->GetLinkedGroupsParticipants({}, grp("120363998"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrIQNotFound));

  // This peer answers group queries with an empty result, so the missing element is an error and
  // is not taken for a community without members.
  auto bare = loggedIn(answering([](const Node& iq) { return peer::ServiceSession::Result(iq); }));
  auto missing = bare.client->GetLinkedGroupsParticipants({}, community);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing <linked_groups_participants> element in response to community participants query");
}

}  // namespace
}  // namespace parlo
