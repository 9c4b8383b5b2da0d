// Business profiles, verified names, push names and business names.
#include "parlo/internal/account_queries.h"
#include "parlo/internals.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace parlo {
namespace {

using binary::Node;
using types::JID;
namespace peer = meridian::testing::peer;

using testsupport::kids;
using testsupport::lid;
using testsupport::pn;
// Wraps the content as bytes, the form in which a node carries character data here. The
// VerifiedName rows put a std::string in the same place to get the other kind of content.
Node text(std::string tag, std::string_view content) { return Node{std::move(tag), {}, util::toBytes(content)}; }

class NamesTest : public testsupport::ClientFixture {
 protected:
  // A client over a linked device that is never connected. That is enough for tests that call the
  // parsers and store updates directly through DangerousInternals. Without an argument the logger
  // handed over is null.
  std::shared_ptr<Client> offline(util::log::LoggerPtr log = nullptr) {
    return Client::NewClient(linkedDevice(), std::move(log));
  }
};

// Feeds the parser three shapes of answer: a full profile, a profile without profile_options, and
// an element that is itself the profile.
TEST_F(NamesTest, BusinessProfileRows) {
  auto c = offline();
  // The "note" child sits between two config rows to show that other tags are passed over without
  // ending the list. The second row has just a day, so its mode and both times must come out as
  // empty strings.
  Node hours{"business_hours",
             {{"timezone", std::string("Europe/Berlin")}},
             kids({{"business_hours_config",
                    {{"day_of_week", std::string("mon")},
                     {"mode", std::string("specific_hours")},
                     {"open_time", std::string("540")},
                     {"close_time", std::string("1080")}},
                    {}},
                   {"note", {}, {}},
                   {"business_hours_config", {{"day_of_week", std::string("tue")}}, {}}})};
  // Holds the edge cases of the child lists: a non-category child among the categories, the option
  // "commerce" given twice, and the option "cart" without content.
  Node full{
      "business_profile",
      {},
      kids(
          {{"profile",
            {{"jid", pn("4916000")}},
            kids({text("address", "Main St 1"),
                  hours,
                  {"categories",
                   {},
                   kids({{"category", {{"id", std::string("1")}}, util::toBytes("Shop")}, text("x", "y")})},
                  {"profile_options", {}, kids({text("commerce", "a"), text("commerce", "b"), {"cart", {}, {}}})}})}})};
  auto p = c->DangerousInternals().ParseBusinessProfile(full);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->JID, pn("4916000"));
  EXPECT_EQ(p->Address, "Main St 1");
  EXPECT_EQ(p->Email, "") << "no email child: the profile's own content is no text";
  EXPECT_EQ(p->BusinessHoursTimeZone, "Europe/Berlin");
  // The rows keep the order of the children, monday before tuesday, and times stay the strings
  // that were sent: "540" is not turned into a number.
  EXPECT_EQ(p->BusinessHours,
            (std::vector<types::BusinessHoursConfig>{{"mon", "specific_hours", "540", "1080"}, {"tue", "", "", ""}}));
  EXPECT_EQ(p->Categories, (std::vector<types::Category>{{"1", "Shop"}}));
  // For a repeated option the later child wins: "commerce" is first "a", then "b", and "b" stays.
  // An option without content is kept with an empty value, not dropped.
  EXPECT_EQ(p->ProfileOptions, (std::map<std::string, std::string>{{"commerce", "b"}, {"cart", ""}}));

  // Without profile_options, every child of profile is an option.
  Node bare{"business_profile",
            {},
            kids({{"profile", {{"jid", pn("1")}}, kids({text("address", "A"), {"categories", {}, {}}})}})};
  auto b = c->DangerousInternals().ParseBusinessProfile(bare);
  ASSERT_TRUE(b);
  // Both children show up as options although "address" and "categories" also have fields of their
  // own. "categories" has no content, so its value is empty.
  EXPECT_EQ(b->ProfileOptions, (std::map<std::string, std::string>{{"address", "A"}, {"categories", ""}}));

  // Without profile the element itself is read; without a jid there the call fails.
  auto self = c->DangerousInternals().ParseBusinessProfile(Node{"business_profile", {{"jid", pn("2")}}, {}});
  ASSERT_TRUE(self);
  EXPECT_EQ(self->JID, pn("2"));
  auto nojid = c->DangerousInternals().ParseBusinessProfile(Node{"business_profile", {}, {}});
  // The address is the one attribute these cases show to be required. The element with a jid and
  // no children parsed well just before.
  ASSERT_FALSE(nojid);
  EXPECT_EQ(nojid.error().message(), "missing jid in business profile");
}

// Runs the whole path: the client sends the query, the peer answers from the stored profile data,
// and the client parses that answer. The rows above cover the parser alone.
TEST_F(NamesTest, GetBusinessProfileAsksTheService) {
  auto accounts = std::make_shared<peer::Accounts>();
  accounts->AddAccount(pn("4916000"));
  peer::BusinessProfileData data;
  data.Address = "Main St 1";
  data.Email = "shop@example.com";
  data.Categories = {{"7", "Bakery"}};
  data.TimeZone = "UTC";
  // Just two attributes are given, so the parsed row below has empty opening and closing times.
  data.Hours = {{{"day_of_week", "sun"}, {"mode", "open_24h"}}};
  accounts->SetBusinessProfile(pn("4916000"), data);
  auto opts = stocked();
  // The accounts have to be in the options before loggedIn, which takes the options to set up the
  // service side of the session.
  opts.accounts = accounts;
  auto l = loggedIn(opts);
  auto p = l.client->GetBusinessProfile({}, pn("4916000"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Email, "shop@example.com");
  EXPECT_EQ(p->Categories, (std::vector<types::Category>{{"7", "Bakery"}}));
  EXPECT_EQ(p->BusinessHours, (std::vector<types::BusinessHoursConfig>{{"sun", "open_24h", "", ""}}));
  // Reads back the request the service received. The version attribute is compared as a string, so
  // a change of the version the client sends has to be made here too.
  auto iq = l.svc->NextIQ("w:biz");
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->GetChildByTag({"business_profile"}).AttrGetter().OptionalString("v"), "244");
  // This number was not added to the accounts. The failure must be recognizable as ErrIQNotFound,
  // so that callers can tell an absent profile from other errors.
  auto none = l.client->GetBusinessProfile({}, pn("4917000"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrIQNotFound));
}

// A plain TEST without the fixture, as parseVerifiedName is a free function that takes nothing but
// a node.
TEST(VerifiedName, Rows) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details details;
  details.set_verifiedname("Shop");
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  // The details are serialized on their own and then stored as the content of a field of the
  // certificate. Decoding therefore takes two steps, and each can fail separately; the last two
  // rows cover one failure each.
  cert.set_details(details.SerializeAsString());
  std::string good = cert.SerializeAsString();
  WAWebProtobufsVnameCert::VerifiedNameCertificate noDetails;
  // The signature gives this certificate some content while details stays unset, so the row tests
  // absent details and not an empty input.
  noDetails.set_signature("s");
  std::string bare = noDetails.SerializeAsString();
  WAWebProtobufsVnameCert::VerifiedNameCertificate badDetails;
  // Both bytes have the continuation bit set, so a protobuf parser runs out of input before the
  // first tag ends. This makes the inner message undecodable.
  badDetails.set_details("\xff\xff");
  std::string broken = badDetails.SerializeAsString();

  struct Case {
    const char* why;
    Node node;
    bool err;
    // Unset means that the node yields no verified name, which is a success and differs from an
    // empty string. The "no details" row expects a present record whose name is "".
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"a certificate", Node{"business", {}, kids({{"verified_name", {}, util::toBytes(good)}})}, false, "Shop"},
      {"no details: empty details", Node{"business", {}, kids({{"verified_name", {}, util::toBytes(bare)}})}, false,
       ""},
      {"text content is no certificate", Node{"business", {}, kids({{"verified_name", {}, std::string("Shop")}})},
       false, std::nullopt},
      {"another tag", Node{"contact", {}, kids({{"verified_name", {}, util::toBytes(good)}})}, false, std::nullopt},
      {"no verified_name child", Node{"business", {}, {}}, false, std::nullopt},
      {"undecodable certificate", Node{"business", {}, kids({{"verified_name", {}, util::Bytes{0xff}}})}, true,
       std::nullopt},
      {"undecodable details", Node{"business", {}, kids({{"verified_name", {}, util::toBytes(broken)}})}, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = parseVerifiedName(c.node);
    // Compares failure with the expected failure. As a fatal assertion it leaves the test
    // function, so the rows after a mismatch are not run.
    ASSERT_EQ(!r, c.err);
    if (!r) continue;
    ASSERT_EQ(r->has_value(), c.name.has_value());
    // The first star opens the Result, the second the optional inside it.
    if (*r) {
      EXPECT_EQ((**r).Details->verifiedname(), *c.name);
    }
  }
}

// Covers the change check, the pairing of phone number and LID, and the difference in how push
// names and business names treat the device part.
TEST_F(NamesTest, PushNameChangeIsStoredOnceAndDispatchedOnce) {
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  auto device = linkedDevice();
  auto c = Client::NewClient(device, std::make_shared<testsupport::RecordingLogger>(lines));
  testsupport::EventRecorder events;
  // The handler records into its own copy, while the test reads from the original. This works
  // because copies of the recorder share what they recorded.
  c->AddEventHandler([events](const Event& e) mutable { events.record(e); });
  // The mapping has to be in the store before the update, since the alternate address of the event
  // and the second contact entry come from it.
  ASSERT_TRUE(device->LIDs()->PutLIDMapping({}, lid("901"), pn("4916000")));

  types::MessageInfo info;
  info.ID = "m1";
  c->DangerousInternals().UpdatePushName({}, pn("4916000", 5), {}, info, "Olga");
  // Same user and same name from another device. Device 2 after device 5 must count as no change,
  // hence the single event below.
  c->DangerousInternals().UpdatePushName({}, pn("4916000", 2), {}, info, "Olga");
  ASSERT_EQ(events.count<types::events::PushName>(), 1u);
  auto evt = events.waitFor<types::events::PushName>();
  EXPECT_EQ(evt->JID, pn("4916000")) << "stored and named without the device part";
  EXPECT_EQ(evt->JIDAlt, lid("901")) << "the known LID is the alternate";
  EXPECT_EQ(evt->OldPushName, "");
  EXPECT_EQ(evt->NewPushName, "Olga");
  ASSERT_TRUE(evt->Message);
  EXPECT_EQ(evt->Message->ID, "m1");
  // The name was given for the phone number, yet it must also be found under the mapped LID.
  auto underLID = device->Contacts()->GetContact({}, lid("901"));
  ASSERT_TRUE(underLID);
  EXPECT_EQ(underLID->PushName, "Olga");

  // No mapping exists for this user and no message info is passed, so both the alternate and the
  // message of the event stay empty.
  c->DangerousInternals().UpdatePushName({}, pn("4917000"), {}, std::nullopt, "Ivan");
  // The argument is a zero-based index: 1 asks for the second push name event, after Olga's.
  auto second = events.waitFor<types::events::PushName>(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->JIDAlt.IsEmpty());
  EXPECT_FALSE(second->Message);

  c->DangerousInternals().UpdateBusinessName({}, pn("4916000", 5), {}, std::nullopt, "Shop");
  auto business = events.waitFor<types::events::BusinessName>();
  ASSERT_TRUE(business);
  EXPECT_EQ(business->JID, pn("4916000", 5)) << "the business name keeps the address as given";
  EXPECT_EQ(business->NewBusinessName, "Shop");
}

TEST_F(NamesTest, HistoricalPushNamesAreStoredWithoutEvents) {
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  // This logger and the client's write to the same lines, so counting here sees what the client
  // logged.
  testsupport::RecordingLogger log(lines);
  auto device = linkedDevice();
  auto c = Client::NewClient(device, std::make_shared<testsupport::RecordingLogger>(lines));
  testsupport::EventRecorder events;
  c->AddEventHandler([events](const Event& e) mutable { events.record(e); });
  std::vector<WAWebProtobufsHistorySync::Pushname> names(3);
  names[0].set_id("4916000@s.whatsapp.net");
  // A name of "-" is treated as no name: the entry is left out without creating a contact.
  names[0].set_pushname("-");
  // The user part has too many dots to parse. The bad entry stands before a good one to show that
  // a failure does not stop the loop.
  names[1].set_id("1.2.3@s.whatsapp.net");
  names[1].set_pushname("Bad");
  names[2].set_id("4917000@s.whatsapp.net");
  names[2].set_pushname("Ivan");
  c->DangerousInternals().HandleHistoricalPushNames({}, names);
  // The logged count is the size of the input, 3, although just one of the names ends up stored.
  EXPECT_EQ(log.count("Updating contact store with 3 push names from history sync"), 1u);
  EXPECT_EQ(log.count("Failed to parse user ID '1.2.3@s.whatsapp.net' in push name history sync"), 1u);
  auto ivan = device->Contacts()->GetContact({}, pn("4917000"));
  ASSERT_TRUE(ivan);
  EXPECT_EQ(ivan->PushName, "Ivan");
  auto skipped = device->Contacts()->GetContact({}, pn("4916000"));
  // Looking up an unknown contact succeeds. Its absence shows in Found, which is why both are
  // checked.
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->Found);
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(NamesTest, PushNamesSetByTheServiceAccountsComeBackFromThePeer) {
  // A name this device announces becomes its account's name at the service.
  auto accounts = std::make_shared<peer::Accounts>();
  auto opts = stocked();
  opts.accounts = accounts;
  auto device = linkedDevice();
  // Set before the login and before the presence is sent, because the announced name is read from
  // the device.
  device->SetPushName("Alice");
  auto l = loggedIn(opts, device);
  ASSERT_TRUE(l.client->SendPresence({}, "available"));
  // Waits until the service has received the presence. Reading the account earlier could miss the
  // name.
  ASSERT_TRUE(l.svc->Next([](const Node& n) { return n.Tag == "presence"; }));
  auto account = accounts->Find(pn("4915000"));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->PushName, "Alice");
  EXPECT_EQ(account->Devices, (std::vector<uint16_t>{0, 7})) << "the device that logged in joined its account";
}

}  // namespace
}  // namespace parlo
