// Privacy settings against the protocol test peer, which keeps them per account: reads and
// the cache, changes of every category, refusals, the disappearing timer and the change
// notification.
#include "testing/peer/privacy.h"
#include "parlo/types/json.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"

namespace parlo {
namespace {

using binary::Node;
using testsupport::kids;
using testsupport::pn;
namespace peer = meridian::testing::peer;

// Holds the service's side of the settings next to the logged-in client, so a test can read or
// alter what the service stores without going through the client. GoogleTest builds a new fixture
// for each test, so stored settings and the Reads() count start afresh.
class PrivacyTest : public testsupport::ClientFixture {
 protected:
  // Must stay declared ahead of `privacy`: members are initialised in declaration order, and the
  // initialiser of `privacy` takes this pointer.
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  std::shared_ptr<peer::Privacy> privacy = std::make_shared<peer::Privacy>(accounts);
  // Key for looking into the service's per-account state; it has to be the account that
  // loggedIn(options()) logs in, or the checks would look at another account's settings.
  const types::JID account = pn("4915000");

  // Replaces both services of the stocked options together, because `privacy` was built on this
  // very `accounts` object and the test inspects the same pair.
  peer::ServiceOptions options() {
    auto o = stocked();
    o.accounts = accounts;
    o.privacy = privacy;
    return o;
  }

  static Node accountSync(std::vector<Node> categories) {
    return Node{"notification",
                {{"id", std::string("n1")}, {"type", std::string("account_sync")}, {"from", types::ServerJID}},
                kids({{"privacy", {}, std::move(categories)}})};
  }
  static Node category(std::string name, std::string value) {
    return Node{"category", {{"name", std::move(name)}, {"value", std::move(value)}}, {}};
  }
};

// The cases run on one client, so each starts from the settings the earlier ones left. Each takes
// a baseline from the service, makes the change, compares the returned and the cached settings,
// and then reads the service again.
TEST_F(PrivacyTest, EveryCategoryRoundTripsThroughTheService) {
  auto l = loggedIn(options());
  struct Case {
    std::string_view name;
    std::string value;
    // Pointer to the member that mirrors the category, which lets one loop read and write a
    // different field for each case.
    types::PrivacySetting types::PrivacySettings::*field;
    bool cachedBySet;  // the last three are learnt back from the service
  };
  const Case cases[] = {
      {types::PrivacySettingTypeGroupAdd, "contacts", &types::PrivacySettings::GroupAdd, true},
      {types::PrivacySettingTypeLastSeen, "contact_blacklist", &types::PrivacySettings::LastSeen, true},
      {types::PrivacySettingTypeStatus, "all", &types::PrivacySettings::Status, true},
      {types::PrivacySettingTypeProfile, "none", &types::PrivacySettings::Profile, true},
      {types::PrivacySettingTypeReadReceipts, "none", &types::PrivacySettings::ReadReceipts, true},
      {types::PrivacySettingTypeCallAdd, "known", &types::PrivacySettings::CallAdd, true},
      {types::PrivacySettingTypeOnline, "match_last_seen", &types::PrivacySettings::Online, true},
      {types::PrivacySettingTypeMessages, "contacts", &types::PrivacySettings::Messages, false},
      {types::PrivacySettingTypeDefense, "on_standard", &types::PrivacySettings::Defense, false},
      {types::PrivacySettingTypeStickers, "none", &types::PrivacySettings::Stickers, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto before = l.client->TryFetchPrivacySettings({}, true);
    ASSERT_TRUE(before) << before.error().message();
    // Without a real difference, the later checks would also pass if the change had done nothing.
    ASSERT_NE((*before).*(c.field), c.value) << "the case must change the value";
    auto after = l.client->SetPrivacySetting({}, std::string(c.name), c.value);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(privacy->Settings(account).at(std::string(c.name)), c.value);
    // Starting from a copy of the old settings makes the comparison cover the other fields too.
    // For "last" the expected LastSeen becomes "contact_blacklist"; for "messages" the expectation
    // stays equal to `before`, although the service already holds "contacts".
    auto want = *before;
    if (c.cachedBySet) want.*(c.field) = c.value;
    EXPECT_EQ(*after, want);
    EXPECT_EQ(l.client->GetPrivacySettings({}), want) << "the change replaces the cache";
    // Ignoring the cache is what brings in the last three categories, whose new value the
    // preceding set did not put there.
    auto fresh = l.client->TryFetchPrivacySettings({}, true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh).*(c.field), c.value);
  }
}

TEST_F(PrivacyTest, RefusedChangeIsAnErrorAndKeepsTheCache) {
  auto l = loggedIn(options());
  // Fills the cache before the refusals, so that the comparison after the loop has a known state
  // to hold against.
  auto before = l.client->TryFetchPrivacySettings({}, false);
  ASSERT_TRUE(before);
  const std::pair<std::string, std::string> refused[] = {
      {"readreceipts", "contacts"},  // a value of another category
      {"last", "everyone"},          // no such value
      {"colour", "all"},             // no such category
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name + "=" + value);
    auto r = l.client->SetPrivacySetting({}, name, value);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrIQBadRequest)) << r.error().message();
  }
  EXPECT_EQ(l.client->GetPrivacySettings({}), *before);
  // The two existing categories still have their stocked value at the service; the third pair
  // names no category, so there is nothing to look up for it.
  EXPECT_EQ(privacy->Settings(account).at("readreceipts"), "all");
  EXPECT_EQ(privacy->Settings(account).at("last"), "all");
}

// Issuing the own privacy token to a contact is a privacy set too, of tokens: the service takes
// it without touching a setting, and the client remembers when it issued it, so that the next
// send to the contact in the same period issues none.
TEST_F(PrivacyTest, IssuingTheOwnPrivacyTokenIsNoSettingChange) {
  auto l = loggedIn(options());
  const auto before = privacy->Settings(account);
  const types::JID contact = pn("4916000");
  const auto now = types::Time::FromSystem(clock_.wallNow());
  // The first call hands back the service's answer, which can be checked. The second yields
  // nothing the test looks at, so its effect is read back as the remembered issue time, which must
  // equal the `now` passed in.
  auto issued = l.client->DangerousInternals().IssuePrivacyToken({}, contact, now);
  ASSERT_TRUE(issued) << issued.error().message();
  l.client->DangerousInternals().IssuePrivacyTokenAndSave(contact, now);
  EXPECT_EQ(l.client->DangerousInternals().GetTCTokenSenderTS(contact), now);
  EXPECT_EQ(privacy->Settings(account), before);
}

TEST_F(PrivacyTest, ReadsComeFromTheCacheUnlessIgnored) {
  auto l = loggedIn(options());
  auto first = l.client->GetPrivacySettings({});
  auto second = l.client->GetPrivacySettings({});
  EXPECT_EQ(first.Status, "contacts");
  EXPECT_EQ(first.Defense, "off");
  EXPECT_EQ(first, second);
  // Two calls but one read: the first filled the cache and the second was answered from it.
  EXPECT_EQ(privacy->Reads(), 1u);
  // Changes the stored value directly at the service, not through the client, so the cached
  // "contacts" is out of date until a read ignores the cache.
  privacy->Set(account, "status", "none");
  auto fresh = l.client->TryFetchPrivacySettings({}, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Status, "none");
  EXPECT_EQ(privacy->Reads(), 2u);
  EXPECT_EQ(l.client->GetPrivacySettings({}).Status, "none") << "the fresh read replaced the cache";
  EXPECT_EQ(privacy->Reads(), 2u);
}

TEST_F(PrivacyTest, MessengerClientReadsNothing) {
  auto l = loggedIn(options());
  // Set after login and before the first settings call; from then on the default settings come
  // back without a request.
  l.client->MessengerConfig = parlo::MessengerConfig{};
  EXPECT_EQ(l.client->GetPrivacySettings({}), types::PrivacySettings{});
  EXPECT_EQ(privacy->Reads(), 0u);
}

TEST_F(PrivacyTest, FailedReadsAreErrorsAndGetPrivacySettingsLogsThem) {
  struct Case {
    const char* why;
    std::function<Node(const Node&)> answer;
    std::string text;
  };
  const Case cases[] = {
      {"an error answer", [](const Node& iq) { return peer::ServiceSession::ErrorAnswer(iq, 500, "internal-error"); },
       "internal-error"},
      {"an answer without the privacy element", [](const Node& iq) { return peer::ServiceSession::Result(iq); },
       "missing <privacy> element in response to privacy settings query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto opts = options();
    // Replaces the answer to privacy queries alone; other requests, such as those a login may
    // need, keep the default handling. The lambda refers to `c`, which outlives the client of this
    // round.
    opts.onIQ = [&c](const Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") == "privacy") return peer::Reply::Answer(c.answer(iq));
      return peer::Reply::Default();
    };
    // A new recorder for each case keeps the count of logged failures from carrying over.
    auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
    auto log = std::make_shared<testsupport::RecordingLogger>(lines);
    auto l = loggedIn(opts, nullptr, log);
    auto r = l.client->TryFetchPrivacySettings({}, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    EXPECT_EQ(l.client->GetPrivacySettings({}), types::PrivacySettings{});
    // Exactly one line after a failed TryFetchPrivacySettings and a failed GetPrivacySettings: the
    // first reports through its result, the second returns default settings and logs.
    EXPECT_EQ(log->count("Failed to fetch privacy settings: "), 1u);
    auto set = l.client->SetPrivacySetting({}, "last", "none");
    ASSERT_FALSE(set) << "nothing is changed without the current settings";
    // Searches what the client sent for a privacy change, without waiting: SetPrivacySetting has
    // already returned with its error.
    EXPECT_FALSE(l.svc->Next(
        [](const Node& n) {
          return n.GetOptionalChildByTag({"privacy", "category"}).found;
        },
        std::chrono::milliseconds(0)));
    l.client->Disconnect();
  }
}

TEST_F(PrivacyTest, ReadReceiptsOffMakesReadReceiptsReadSelf) {
  auto l = loggedIn(options());
  // Set at the service before the client has read any settings in this test, so MarkRead cannot go
  // by an older cached value.
  privacy->Set(account, "readreceipts", "none");
  ASSERT_TRUE(l.client->MarkRead({}, {"M1"}, types::Time::Unix(1700000000), pn("4916000"), {}));
  auto receipt = l.svc->Next([](const Node& n) { return n.Tag == "receipt"; });
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->AttrGetter().OptionalString("type"), "read-self");
}

TEST_F(PrivacyTest, DefaultDisappearingTimerIsSentInWholeSeconds) {
  auto l = loggedIn(options());
  // Fractions are cut off, not rounded: 1900 ms is stored as 1, not 2. The zero comes last so that
  // it must overwrite the 1 and cannot pass by not being sent.
  const std::pair<util::Duration, int64_t> cases[] = {
      {std::chrono::seconds(86400), 86400},
      {std::chrono::milliseconds(1900), 1},
      {util::Duration(0), 0},
  };
  for (const auto& [timer, want] : cases) {
    ASSERT_TRUE(l.client->SetDefaultDisappearingTimer({}, timer));
    EXPECT_EQ(privacy->DisappearingTimer(account), want);
  }
  EXPECT_EQ(privacy->Reads(), 0u) << "the timer neither reads nor changes the settings";
}

TEST_F(PrivacyTest, ChangeNotificationUpdatesTheCacheAndFlagsWhatChanged) {
  auto l = loggedIn(options());
  // The one read that the final count allows; the notifications are then applied on top of these
  // cached settings.
  ASSERT_TRUE(l.client->TryFetchPrivacySettings({}, false));
  struct Case {
    const char* why;
    std::vector<Node> categories;
    std::function<void(const types::events::PrivacySettings&)> check;
  };
  // The order matters: the first case sets Online to "match_last_seen" and the last expects to
  // find it still there.
  const Case cases[] = {
      {"one known category sets its field and its flag alone",
       {category("online", "match_last_seen")},
       [](const types::events::PrivacySettings& e) {
         // NewSettings is copied from the event, so the JSON comparison tests the rest of it: a
         // flag set besides OnlineChanged would make the texts differ.
         types::events::PrivacySettings want;
         want.OnlineChanged = true;
         want.NewSettings = e.NewSettings;
         EXPECT_EQ(types::ToJSON(e), types::ToJSON(want));
         EXPECT_EQ(e.NewSettings.Online, "match_last_seen");
       }},
      {"a category the client does not know flags nothing",
       {category("wallpaper", "all"), Node{"other", {{"name", std::string("last")}}, {}}},
       [](const types::events::PrivacySettings& e) {
         types::events::PrivacySettings want;
         want.NewSettings = e.NewSettings;
         EXPECT_EQ(types::ToJSON(e), types::ToJSON(want));
       }},
      {"a category the client does not cache on change is learnt here",
       {category("defense", "on_standard"), category("last", "none")},
       [](const types::events::PrivacySettings& e) {
         EXPECT_TRUE(e.DefenseChanged);
         EXPECT_TRUE(e.LastSeenChanged);
         EXPECT_FALSE(e.OnlineChanged);
         EXPECT_EQ(e.NewSettings.Defense, "on_standard");
         EXPECT_EQ(e.NewSettings.Online, "match_last_seen") << "earlier notifications stay applied";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Taken before sending, so that waitFor starts at this position and cannot return the event of
    // an earlier case.
    const size_t from = l.events.size();
    l.svc->SendNode(accountSync(c.categories));
    auto evt = l.events.waitFor<types::events::PrivacySettings>(from);
    ASSERT_TRUE(evt);
    c.check(*evt);
    // By the time the event is seen the cache must already hold the settings it carries.
    EXPECT_EQ(l.client->GetPrivacySettings({}), evt->NewSettings);
  }
  EXPECT_EQ(privacy->Reads(), 1u) << "notifications apply to the cached settings";
}

}  // namespace
}  // namespace parlo
