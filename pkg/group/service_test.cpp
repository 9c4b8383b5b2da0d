/*
 * Checks how the group service lists, approves and rejects requests to join, using a real library
 * client logged in to a test peer. The fixture hands the same accounts_ and groups_ objects to the
 * peer, so a test puts a group in directly, acts through service_, and then reads from groups_
 * what the peer holds. The service finds its client through registries_ under the id that inst_
 * carries, so both must be set before the first call. Refusals are checked by their exact text and
 * by the group staying unchanged.
 */
#include "pkg/group/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "parlo/client.h"
#include "pkg/config/config.h"
#include "testing/instance/instance_fixture.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"
#include "testing/skipping_clock.h"

namespace meridian::group {
namespace {

namespace peer = meridian::testing::peer;
using parlo::types::JID;

JID pn(const std::string& user) { return parlo::types::NewJID(user, parlo::types::DefaultUserServer); }

// A registered client whose library client is a real one logged in to the test peer.
class LibraryClient : public instance::testing::FakeClient {
 public:
  explicit LibraryClient(std::shared_ptr<parlo::Client> c) : c_(std::move(c)) {}
  // Replaces the library client alone; the rest of the behaviour stays that of FakeClient. Sharing
  // c_ keeps the client alive as long as this wrapper is registered.
  std::shared_ptr<parlo::Client> Library() const override { return c_; }

 private:
  std::shared_ptr<parlo::Client> c_;
};

// The two request operations no route reaches, against the groups the test peer holds.
class GroupRequests : public parlo::testsupport::ClientFixture {
 protected:
  // The base fixture comes first because dir_ is used right after it. The accounts are added
  // before the login, and the client is registered before the service is asked anything. kStranger
  // gets no account here.
  void SetUp() override {
    ClientFixture::SetUp();
    logDir_ = std::filesystem::path(dir_) / "logs";
    cfg_.LogDirectory = logDir_.string();
    loggers_ = logger::NewLoggerManager(cfg_);
    accounts_->AddAccount(kMe, parlo::types::NewJID("900", parlo::types::HiddenUserServer));
    accounts_->AddAccount(kOlga, parlo::types::NewJID("901", parlo::types::HiddenUserServer));
    accounts_->AddAccount(kPeter, parlo::types::NewJID("902", parlo::types::HiddenUserServer));
    // The stocked options get the fixture's own accounts and groups in place of their own, so what
    // the service changes at the peer can be read back through groups_.
    peer::ServiceOptions o = stocked();
    o.accounts = accounts_;
    o.groups = groups_;
    me_ = loggedIn(std::move(o));
    registries_.setClient(kId, std::make_shared<LibraryClient>(me_.client));
    inst_.Id = kId;
    service_ = NewGroupService(feature::Services{registries_, runtime_, *loggers_, skip_});
  }
  // Takes things down against the order of SetUp. The service goes before the loggers it was built
  // with, and the registry gives up its share of the client before me_ is reset, so the client
  // does not outlive the login state.
  void TearDown() override {
    service_.reset();
    registries_.removeClient(kId);
    me_ = LoggedIn{};
    loggers_.reset();
    ClientFixture::TearDown();
  }

  // A group of the account with requests to join waiting.
  JID waiting(std::vector<peer::JoinRequest> requests) {
    // The account is the sole member and a superadmin, and joinApproval is on, so the requesters
    // wait instead of being members. The requests keep the order in which the test gave them.
    peer::Group g;
    g.jid = parlo::types::NewJID("120363555", parlo::types::GroupServer);
    g.subject = "Club";
    g.creator = kMe;
    g.created = 1700000000;
    g.members = {{kMe, "superadmin", ""}};
    g.joinApproval = true;
    g.pendingRequests = std::move(requests);
    groups_->AddGroup(g);
    return g.jid;
  }

  static constexpr const char* kId = "6f1c1d0e-0000-4000-8000-0000000000a7";
  const JID kMe = pn("4915000"), kOlga = pn("4916000"), kPeter = pn("4917000"), kStranger = pn("4918000");
  std::shared_ptr<peer::Accounts> accounts_ = std::make_shared<peer::Accounts>();
  // Built from accounts_, so it has to be declared after it: members are initialised in the order
  // of declaration. The same holds for runtime_ and registries_ below.
  std::shared_ptr<peer::Groups> groups_ = std::make_shared<peer::Groups>(accounts_);
  LoggedIn me_;
  std::filesystem::path logDir_;
  config::Config cfg_;
  std::unique_ptr<logger::LoggerManager> loggers_;
  parlo_service::Registries registries_;
  instance::testing::RecordingRuntime runtime_{registries_};
  meridian::testing::SkippingClock skip_;
  instance::Instance inst_;
  std::unique_ptr<GroupService> service_;
};

// The three requesters cover the name choices: kOlga has a push name and a full name, kPeter has a
// full name alone, and kStranger has neither and gets an empty name.
TEST_F(GroupRequests, EachPendingRequestKeepsItsPlaceAndTimeAndGetsTheBestNameKnown) {
  const JID g = waiting({{kOlga, 1700000100}, {kPeter, 1700000200}, {kStranger, 1700000300}});
  auto contacts = me_.client->Store->Contacts();
  ASSERT_TRUE(contacts->PutPushName({}, kOlga, "Olga"));
  ASSERT_TRUE(contacts->PutContactName({}, kOlga, "O", "Olga Full"));
  ASSERT_TRUE(contacts->PutContactName({}, kPeter, "P", "Peter Full"));

  auto got = service_->GetGroupRequestParticipants({g.String()}, inst_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const std::tuple<JID, int64_t, std::string> want[] = {
      {kOlga, 1700000100, "Olga"},  // the push name comes before the contact's full name
      {kPeter, 1700000200, "Peter Full"},
      {kStranger, 1700000300, ""},
  };
  // Comparing by index also fixes the order: the answer follows the order of the pending requests,
  // not that of the names.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*got)[i].JID, std::get<0>(want[i])) << i;
    EXPECT_EQ((*got)[i].RequestedAt.Unix(), std::get<1>(want[i])) << i;
    EXPECT_EQ((*got)[i].PushName, std::get<2>(want[i])) << i;
  }
  auto bad = service_->GetGroupRequestParticipants({"abc"}, inst_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid group jid");
}

TEST_F(GroupRequests, ApproveAndRejectChangeTheGroupAndAnythingElseIsRefusedBeforeSending) {
  const JID g = waiting({{kOlga, 1700000100}, {kPeter, 1700000200}});
  struct Refusal {
    UpdateGroupRequestParticipantsStruct req;
    std::string error;
  };
  // Actions are case-sensitive, so "Approve" fails. In the fourth case a valid participant comes
  // before the bad one, which shows that the list is checked whole before anything is sent. An
  // empty participant leaves nothing after the colon in the message.
  const Refusal refusals[] = {
      {{"abc", "approve", {kOlga.String()}}, "invalid group jid"},
      {{g.String(), "Approve", {kOlga.String()}}, "invalid action. Valid actions: approve, reject"},
      {{g.String(), "add", {kOlga.String()}}, "invalid action. Valid actions: approve, reject"},
      {{g.String(), "approve", {kOlga.String(), "abc"}}, "invalid participant jid: abc"},
      {{g.String(), "reject", {""}}, "invalid participant jid: "},
  };
  for (const auto& r : refusals) {
    auto got = service_->UpdateGroupRequestParticipants(r.req, inst_);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().message(), r.error);
  }
  // Both requests still wait, so none of the refusals reached the group, not even the one that
  // named kOlga correctly.
  EXPECT_EQ(groups_->Find(g)->pendingRequests.size(), 2u) << "nothing was sent";

  // A bare phone number works as well as a whole address: "4916000" is answered as kOlga's JID.
  auto approved = service_->UpdateGroupRequestParticipants({g.String(), "approve", {"4916000"}}, inst_);
  ASSERT_TRUE(approved) << approved.error().message();
  ASSERT_EQ(approved->size(), 1u);
  EXPECT_EQ((*approved)[0].JID, kOlga);
  EXPECT_EQ((*approved)[0].Error, 0);
  auto rejected = service_->UpdateGroupRequestParticipants({g.String(), "reject", {kPeter.String()}}, inst_);
  ASSERT_TRUE(rejected) << rejected.error().message();
  // Read after both calls, because the state checked here is the result of the approval and the
  // rejection together.
  const auto held = groups_->Find(g);
  EXPECT_TRUE(held->pendingRequests.empty());
  std::vector<JID> members;
  for (const auto& m : held->members) members.push_back(m.jid);
  // The approved requester is appended behind the existing member. The rejected one has left the
  // pending list without becoming a member.
  EXPECT_EQ(members, (std::vector<JID>{kMe, kOlga}));
}

}  // namespace
}  // namespace meridian::group
