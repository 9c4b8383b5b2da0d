// User sync, the registration check, user information and device lists: the parsers from
// node fixtures, and the queries against the protocol test peer's accounts.
#include "parlo/internal/account_queries.h"
#include "parlo/internals.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace parlo {
namespace {

using binary::Node;
using types::JID;
namespace peer = meridian::testing::peer;

using testsupport::kids;
using testsupport::lid;
using testsupport::on;
using testsupport::pn;
// Builds one device row for the parser fixtures. The id is text, so a row can also carry an id
// that is no number or is too large for 16 bits, and extra adds attributes such as is_hosted.
Node dev(std::string id, binary::AttrMap extra = {}) {
  Node n{"device", {{"id", std::move(id)}}, {}};
  for (const auto& [k, v] : extra) n.Attrs.Set(k, v);
  return n;
}

// A verified-name certificate in wire form. The details are serialized first and placed in the
// outer message as bytes, so a reader has to parse twice before it reaches the name.
std::vector<uint8_t> certificate(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details details;
  details.set_verifiedname(name);
  details.set_serial(7);
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  cert.set_details(details.SerializeAsString());
  cert.set_signature("sig");
  std::string out = cert.SerializeAsString();
  return {out.begin(), out.end()};
}

// Table test of the user sync parser. Each row gives the asked user, the node and the addresses
// wanted; the result takes its user part from the argument, since the nodes carry device ids and
// no address.
TEST(ParseDeviceList, Rows) {
  struct Case {
    const char* why;
    JID user;
    Node node;
    std::vector<JID> want;
  };
  // In the first row 65537 is 0x10001, so its low 16 bits give device 1. The key-index element has
  // a readable id of 4 and still adds nothing, because the tag decides what counts as a device.
  const Case cases[] = {
      {"devices in order; id above 16 bits keeps the low bits; unreadable ids and other tags skipped",
       pn("1"),
       Node{"devices",
            {},
            kids({{"device-list",
                   {},
                   kids({dev("0"),
                         dev("65537"),
                         dev("x"),
                         {"device", {}, {}},
                         {"key-index", {{"id", std::string("4")}}, {}},
                         dev("9")})}})},
       {pn("1", 0), pn("1", 1), pn("1", 9)}},
      {"hosted devices move to hosted (phone number) and hosted.lid (LID); false stays",
       lid("2"),
       Node{"devices",
            {},
            kids({{"device-list",
                   {},
                   kids({dev("3", {{"is_hosted", std::string("true")}}),
                         dev("4", {{"is_hosted", std::string("false")}})})}})},
       {on("2", types::HostedLIDServer, 3), lid("2", 4)}},
      {"hosted on a phone-number user",
       pn("3"),
       Node{"devices", {}, kids({{"device-list", {}, kids({dev("5", {{"is_hosted", std::string("1")}})})}})},
       {on("3", types::HostedServer, 5)}},
      {"not a devices element (a missing child's lookup gives the user)",
       pn("4"),
       Node{"user", {}, kids({{"device-list", {}, kids({dev("1")})}})},
       {}},
      {"no device-list", pn("5"), Node{"devices", {}, kids({dev("1")})}, {}},
  };
  // The trace names the row in a failure, and EXPECT lets the later rows run after one has failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parseDeviceList(c.user, c.node), c.want);
  }
}

// The messenger form differs from the user sync form: the devices are direct children of the node
// handed in, the tag of that node does not matter, and the list comes with a hash.
TEST(ParseFBDeviceList, Rows) {
  JID u = on("100", types::MessengerServer);
  auto list = parseFBDeviceList(u, Node{"anything",
                                        {{"dhash", std::string("h1")}},
                                        kids({dev("2"),
                                              dev("65538", {{"is_hosted", std::string("true")}}),
                                              dev("no"),
                                              {"other", {{"id", std::string("4")}}, {}}})});
  // 65538 is 0x10002 and is cut to device 2, the same as the first row, and both stay because the
  // parser does not remove duplicates. The is_hosted mark leaves the server unchanged here, unlike
  // in parseDeviceList.
  EXPECT_EQ(list.devices,
            (std::vector<JID>{on("100", types::MessengerServer, 2), on("100", types::MessengerServer, 2)}));
  EXPECT_EQ(list.dhash, "h1");
  // A missing dhash reads as empty text and is no error.
  EXPECT_EQ(parseFBDeviceList(u, Node{"devices", {}, {}}).dhash, "");
}

// The addresses are passed unsorted on purpose: the hash is taken over the sorted texts, so the
// order of the argument must not change the result.
TEST(ParticipantListHash, MatchesTheServiceFormat) {
  // Computed independently with Python's hashlib and base64 over the sorted texts.
  EXPECT_EQ(participantListHashV2({on("77", types::HostedLIDServer, 5), pn("4915", 3), pn("4915")}), "2:B5jgxC47");
  // An empty list still gets a full hash after the "2:" prefix, and not an empty text. Eight
  // base64 letters stand for six bytes.
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
}

// Logs a client in against a test peer whose accounts the test controls. The accounts object is
// shared with the running service, so a test can change it after login and the next query sees the
// change; Answered then tells how many requests really reached the peer.
class UsyncTest : public testsupport::ClientFixture {
 protected:
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  // Builds on the stocked options and only swaps in the shared accounts. Tests that need their own
  // answers set onIQ on the returned copy before they log in.
  peer::ServiceOptions options() {
    auto o = stocked();
    o.accounts = accounts;
    return o;
  }
};

// Turns an attribute into text that keeps its kind visible. An address gets the prefix "jid:", so
// a comparison fails if the client sends the same address as plain text, and a missing attribute
// shows as "<absent>" in the failure message.
std::string attr(const Node& n, std::string_view name) {
  const auto* v = n.Attrs.Find(name);
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return "jid:" + j->String();
  return "<other>";
}

// Checks the request node itself first, then the calls that must be refused locally, and last,
// with a second client, how bad answers are reported.
TEST_F(UsyncTest, RequestCarriesModeContextQueryAndOneUserPerAddress) {
  auto l = loggedIn(options());
  // A token that is still live goes with the user-info query; an expired one does not.
  auto now = types::Time::FromSystem(clock_.wallNow());
  ASSERT_TRUE(l.client->Store->PrivacyTokens()->PutPrivacyTokens(
      {}, {{pn("4920"), util::Bytes{1, 2}, now, {}}, {pn("4921"), util::Bytes{3}, types::Time::Unix(1000), {}}}));
  // The four addresses cover one case each: a device address whose user has a live token, a LID
  // without a token, a user with an expired token, and a bot.
  auto info = l.client->GetUserInfo({}, {pn("4920", 4), lid("88"), pn("4921"), pn("13135550002")});
  ASSERT_TRUE(info) << info.error().message();
  auto iq = l.svc->NextIQ("usync");
  ASSERT_TRUE(iq);
  EXPECT_EQ(attr(*iq, "to"), "jid:s.whatsapp.net");
  const Node& usync = iq->GetChildByTag({"usync"});
  EXPECT_EQ(attr(usync, "mode"), "full");
  EXPECT_EQ(attr(usync, "context"), "background");
  EXPECT_EQ(attr(usync, "last"), "true");
  EXPECT_EQ(attr(usync, "index"), "0");
  EXPECT_NE(attr(usync, "sid"), attr(*iq, "id")) << "the sid is a request id of its own";
  // The tags are collected in order, so the comparison fixes the sequence of the query elements as
  // well as their presence.
  std::vector<std::string> query;
  for (const auto& q : usync.GetChildByTag({"query"}).GetChildren()) query.push_back(q.Tag);
  EXPECT_EQ(query, (std::vector<std::string>{"business", "status", "picture", "devices", "lid"}));
  const auto& users = usync.GetChildByTag({"list"}).GetChildren();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(attr(users[0], "jid"), "jid:4920@s.whatsapp.net") << "a device address asks about its user";
  EXPECT_EQ(users[0].GetChildByTag({"tctoken"}).Content, binary::NodeContent(util::Bytes{1, 2}));
  EXPECT_EQ(attr(users[1], "jid"), "jid:88@lid");
  EXPECT_TRUE(users[1].GetChildren().empty());
  EXPECT_TRUE(users[2].GetChildren().empty()) << "an expired token is not sent";
  EXPECT_EQ(users[3].GetChildByTag({"bot", "profile"}).Tag, "profile") << "a bot gets its profile request";
  // Looking up a child that does not exist hands back the node it was asked on. Getting "user"
  // here therefore means that the bot's entry has no tctoken.
  EXPECT_EQ(users[3].GetChildByTag({"tctoken"}).Tag, "user");

  // Refused before anything is sent.
  auto bot = l.client->GetUserInfo({}, {on("1", types::BotServer)});
  ASSERT_FALSE(bot);
  EXPECT_EQ(bot.error().message(), "unknown user server 'bot'");
  // Two entries in the last argument are one too many. The call goes through the internals because
  // the limit belongs to the shared query function and not to one public method.
  auto two = l.client->DangerousInternals().Usync({}, {pn("1")}, "query", "interactive", {}, {{}, {}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "only one extra parameter may be provided to usync()");
  // The request from GetUserInfo was taken off the queue above, so one that turned up within these
  // 200 ms could only come from the two refused calls.
  EXPECT_FALSE(l.svc->NextIQ("usync", std::chrono::milliseconds(200)));

  // An error answer is wrapped; an answer without the list is a missing element.
  auto opts = options();
  // Counts user sync queries alone; other queries get the default answer, so the login is not
  // disturbed. The first one gets the error and the second a usync element without a list.
  int calls = 0;
  opts.onIQ = [&calls](const Node& q) {
    if (q.AttrGetter().OptionalString("xmlns") != "usync") return peer::Reply::Default();
    return ++calls == 1 ? peer::Reply::Answer(peer::ServiceSession::ErrorAnswer(q, 500, "internal-server-error"))
                        : peer::Reply::Answer(peer::ServiceSession::Result(q, {Node{"usync", {}, {}}}));
  };
  // onIQ is part of the options given at login, so the scripted answers need a client of their
  // own.
  auto l2 = loggedIn(opts);
  auto failed = l2.client->IsOnWhatsApp({}, {"+1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to send usync query: info query returned status 500: internal-server-error");
  auto noList = l2.client->IsOnWhatsApp({}, {"+1"});
  ASSERT_FALSE(noList);
  EXPECT_EQ(noList.error().message(), "missing <list> element in response to usync query");
}

// Covers the three outcomes of the registration check: an account with a business name, an account
// without one, and a number the service does not know.
TEST_F(UsyncTest, IsOnWhatsAppAnswersWhatTheServiceHolds) {
  accounts->AddAccount(pn("4916000"), lid("901"));
  accounts->SetVerifiedName(pn("4916000"), certificate("Shop"));
  accounts->AddAccount(pn("4917000"));
  auto l = loggedIn(options());
  auto none = l.client->IsOnWhatsApp({}, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // This also takes the empty query off the queue, so the NextIQ further down returns the query
  // with the three numbers.
  ASSERT_TRUE(l.svc->NextIQ("usync")) << "an empty list still asks";

  // The first number is written with blanks and a plus sign on purpose. Query must give it back as
  // typed, while JID holds the normal form 4916000 from the answer.
  auto r = l.client->IsOnWhatsApp({}, {"+49 160 00", "4917000", "4999"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Query, "+49 160 00");
  EXPECT_EQ((*r)[0].JID, pn("4916000"));
  EXPECT_TRUE((*r)[0].IsIn);
  ASSERT_TRUE((*r)[0].VerifiedName);
  EXPECT_EQ((*r)[0].VerifiedName->Details->verifiedname(), "Shop");
  EXPECT_EQ((*r)[1].JID, pn("4917000"));
  EXPECT_TRUE((*r)[1].IsIn);
  EXPECT_FALSE((*r)[1].VerifiedName);
  // An unknown number still gets a row, with IsIn false, so the caller can match the answers to
  // the numbers asked.
  EXPECT_EQ((*r)[2].Query, "4999");
  EXPECT_FALSE((*r)[2].IsIn);
  auto iq = l.svc->NextIQ("usync");
  ASSERT_TRUE(iq);
  const auto& users = iq->GetChildByTag({"usync", "list"}).GetChildren();
  ASSERT_EQ(users.size(), 3u);
  // The number goes out exactly as typed with "@c.us" added; the client does not strip the blanks,
  // and the service does the matching.
  EXPECT_EQ(users[0].GetChildByTag({"contact"}).Content, binary::NodeContent(util::toBytes("+49 160 00@c.us")));
}

// Feeds hand-written rows to the client to fix what it tolerates: missing parts give default
// values, a broken certificate costs the name but not the row, and rows without a usable address
// are dropped.
TEST_F(UsyncTest, IsOnWhatsAppReadsAnswerRowsLeniently) {
  auto opts = options();
  opts.onIQ = [](const Node& q) {
    if (q.AttrGetter().OptionalString("xmlns") != "usync") return peer::Reply::Default();
    // Both bytes have the continuation bit set, so they are an unfinished varint and the
    // certificate cannot be parsed.
    Node broken{"business", {}, kids({{"verified_name", {}, util::Bytes{0xff, 0xff}}})};
    // The last two rows must vanish: one has the wrong tag, and the other holds its address as
    // text where a JID value is needed. The fourth has no contact element at all.
    std::vector<Node> rows{
        {"user", {{"jid", pn("1")}}, kids({{"contact", {{"type", std::string("in")}}, util::toBytes("+1@c.us")}})},
        {"user", {{"jid", pn("2")}}, kids({{"contact", {{"type", std::string("out")}}, util::toBytes("+2")}, broken})},
        {"user", {{"jid", pn("3")}}, kids({{"contact", {}, util::toBytes("3@c.us")}})},
        {"user", {{"jid", pn("4")}}, {}},
        {"other", {{"jid", pn("5")}}, {}},
        {"user", {{"jid", std::string("6@s.whatsapp.net")}}, {}},
    };
    return peer::Reply::Answer(
        peer::ServiceSession::Result(q, {Node{"usync", {}, kids({{"list", {}, std::move(rows)}})}}));
  };
  // The logger given to the client and the one built at the end write to and read from the same
  // lines, which is how the warning can be counted.
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  auto l = loggedIn(opts, nullptr, std::make_shared<testsupport::RecordingLogger>(lines));
  auto r = l.client->IsOnWhatsApp({}, {"x"});
  ASSERT_TRUE(r) << r.error().message();
  struct Want {
    std::string query;
    JID jid;
    bool in;
  };
  const Want want[] = {{"+1", pn("1"), true}, {"+2", pn("2"), false}, {"3", pn("3"), false}, {"", pn("4"), false}};
  ASSERT_EQ(r->size(), std::size(want)) << "rows that are no user or carry no address are skipped";
  for (size_t i = 0; i < r->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*r)[i].Query, want[i].query);
    EXPECT_EQ((*r)[i].JID, want[i].jid);
    EXPECT_EQ((*r)[i].IsIn, want[i].in);
    EXPECT_FALSE((*r)[i].VerifiedName);
  }
  EXPECT_EQ(testsupport::RecordingLogger(lines).count("Failed to parse 2@s.whatsapp.net's verified name details"), 1u);
}

// User information has side effects besides its return value: the LID mapping is stored, the
// business name is saved with the contact, and an event reports the new name.
TEST_F(UsyncTest, GetUserInfoStoresLIDsAndBusinessNames) {
  accounts->AddAccount(pn("4916000"), lid("901"));
  accounts->AddDevice(pn("4916000"), 2);
  accounts->SetStatus(pn("4916000"), "Hey there");
  accounts->SetPictureID(pn("4916000"), "pic1");
  accounts->SetVerifiedName(pn("4916000"), certificate("Shop"));
  accounts->AddAccount(pn("4917000"));
  auto l = loggedIn(options());
  auto info = l.client->GetUserInfo({}, {pn("4916000"), pn("4917000"), pn("4999")});
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->size(), 2u) << "a user the answer does not name has no entry";
  const auto& a = info->at(pn("4916000"));
  EXPECT_EQ(a.Status, "Hey there");
  EXPECT_EQ(a.PictureID, "pic1");
  // The account counts as device 0 from the start, so adding device 2 gives the two entries 0 and
  // 2.
  EXPECT_EQ(a.Devices, (std::vector<JID>{pn("4916000", 0), pn("4916000", 2)}));
  EXPECT_EQ(a.LID, lid("901"));
  const auto& b = info->at(pn("4917000"));
  EXPECT_TRUE(b.LID.IsEmpty());
  EXPECT_FALSE(b.VerifiedName);
  // Read from the store and not from the answer, to show that the mapping outlives the call.
  auto stored = l.client->Store->LIDs()->GetLIDForPN({}, pn("4916000"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, lid("901"));
  auto name = l.events.waitFor<types::events::BusinessName>();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->JID, pn("4916000"));
  EXPECT_EQ(name->NewBusinessName, "Shop");
  // The name was learned from a query and not from a received message, so the event has no message
  // to point to.
  EXPECT_FALSE(name->Message);
  auto contact = l.client->Store->Contacts()->GetContact({}, lid("901"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->BusinessName, "Shop") << "stored under the LID as well";
}

// Follows the device cache through several calls. The Answered counters show which users were
// really asked about, so the order of the calls matters: each count builds on the one before.
TEST_F(UsyncTest, GetUserDevicesReturnsWhatTheServiceHoldsInOrder) {
  accounts->AddAccount(pn("4916000"), lid("901"));
  accounts->AddDevice(pn("4916000"), 3);
  accounts->AddDevice(pn("4916000"), 5, true);
  accounts->AddAccount(pn("4917000"), lid("902"));
  // The device is added through the LID of 4917000. The later lookup also uses the LID, and the
  // addresses in the answer stay in LID form.
  accounts->AddDevice(lid("902"), 2, true);
  accounts->AddMessengerUser(on("100", types::MessengerServer), {0, 4}, "mh");
  auto l = loggedIn(options());
  // This account's own devices: the phone and the linked device itself.
  auto own = l.client->GetUserDevices({}, {pn("4915000")});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, (std::vector<JID>{pn("4915000", 0), pn("4915000", 7)}));
  EXPECT_EQ(accounts->Answered("usync"), 1u);
  ASSERT_TRUE(l.svc->NextIQ("usync"));

  auto devices = l.client->GetUserDevices(
      {}, {on("100", types::MessengerServer), pn("4916000"), pn("13135550002"), lid("902"), pn("4915000")});
  ASSERT_TRUE(devices) << devices.error().message();
  // The result is grouped by source, not by argument: bots and cached users come first, then the
  // user sync answer, then messenger users. User 100 is asked for first and still ends up last.
  EXPECT_EQ(*devices, (std::vector<JID>{
                          pn("13135550002"),  // a bot is itself
                          pn("4915000", 0),
                          pn("4915000", 7),  // cached
                          pn("4916000", 0),
                          pn("4916000", 3),
                          on("4916000", types::HostedServer, 5),  // user sync
                          lid("902", 0),
                          on("902", types::HostedLIDServer, 2),  // in answer order
                          on("100", types::MessengerServer, 0),
                          on("100", types::MessengerServer, 4),
                      }));
  EXPECT_EQ(accounts->Answered("usync"), 2u);
  EXPECT_EQ(accounts->Answered("fbid:devices"), 1u);
  // Searches by context, because the request for device lists uses "message" where the user
  // information query uses "background".
  auto iq = l.svc->Next([](const Node& n) {
    return n.Tag == "iq" && n.AttrGetter().OptionalString("xmlns") == "usync" &&
           n.GetChildByTag({"usync"}).AttrGetter().OptionalString("context") == "message";
  });
  ASSERT_TRUE(iq);
  // Of the five addresses, 4916000 and 902 remain: the bot needs no lookup, the own account is
  // cached, and the messenger user goes out in a separate query.
  EXPECT_EQ(iq->GetChildByTag({"usync", "list"}).GetChildren().size(), 2u) << "only uncached users are asked";

  // Everything is cached now: no request at all.
  auto again = l.client->GetUserDevices({}, {lid("902"), on("100", types::MessengerServer), pn("4916000")});
  ASSERT_TRUE(again);
  // Two devices for 902, two for user 100 and three for 4916000.
  EXPECT_EQ(again->size(), 7u);
  EXPECT_EQ(accounts->Answered("usync"), 2u);
  EXPECT_EQ(accounts->Answered("fbid:devices"), 1u);

  // A device address matches no cache key and is asked about as its user every time.
  ASSERT_TRUE(l.client->GetUserDevices({}, {pn("4916000", 3)}));
  // The count rises from 2 to 4 over these two calls, one request for each, although the user
  // 4916000 itself is cached.
  ASSERT_TRUE(l.client->GetUserDevices({}, {pn("4916000", 3)}));
  EXPECT_EQ(accounts->Answered("usync"), 4u);

  // Servers user sync does not ask about fail the whole call.
  for (auto bad : {on("1", types::HostedServer), on("1", types::GroupServer)}) {
    auto r = l.client->GetUserDevices({}, {pn("4916000"), bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown user server '" + bad.Server + "'");
  }
}

// Guards against caching a negative answer, which would hide a device that is linked later.
TEST_F(UsyncTest, UnknownUsersAndEmptyListsAreAskedAgain) {
  accounts->AddAccount(pn("4916000"));
  // Leaves an account that exists but has no devices, next to 4999, which has no account.
  accounts->RemoveDevice(pn("4916000"), 0);
  auto l = loggedIn(options());
  auto first = l.client->GetUserDevices({}, {pn("4916000"), pn("4999")});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = l.client->GetUserDevices({}, {pn("4916000"), pn("4999")});
  ASSERT_TRUE(second);
  EXPECT_EQ(accounts->Answered("usync"), 2u);
  // The device is found by the third call because the empty list before it was not kept.
  accounts->AddDevice(pn("4916000"), 1);
  auto third = l.client->GetUserDevices({}, {pn("4916000")});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, std::vector<JID>{pn("4916000", 1)});
}

// With 31 users the chunks are 15, 15 and 1. The first call fails at the second chunk, and the
// repeated call must go on from what was already cached.
TEST_F(UsyncTest, MessengerUsersGoFifteenToARequestAndEarlierChunksStayCached) {
  std::vector<JID> users;
  // User 1000 + i gets device i, so each address in the result shows which user it came from.
  for (int i = 0; i < 31; ++i) {
    users.push_back(on(std::to_string(1000 + i), types::MessengerServer));
    accounts->AddMessengerUser(users.back(), {static_cast<uint16_t>(i)}, "h");
  }
  auto opts = options();
  // The handler and the test body share these values, hence the atomics and the lock around sizes.
  std::atomic<int> fbid{0};
  std::atomic<bool> failSecond{true};
  std::vector<size_t> sizes;
  std::mutex mu;
  opts.onIQ = [&](const Node& q) {
    if (q.AttrGetter().OptionalString("xmlns") != "fbid:devices") return peer::Reply::Default();
    {
      std::lock_guard lk(mu);
      sizes.push_back(q.GetChildByTag({"users"}).GetChildren().size());
    }
    // The count covers the whole test and not one call, so just the second messenger request is
    // refused.
    if (++fbid == 2 && failSecond) return peer::Reply::Answer(peer::ServiceSession::ErrorAnswer(q, 500, "boom"));
    return peer::Reply::Default();
  };
  auto l = loggedIn(opts);
  // The first chunk is answered and cached, the second fails, and the call ends there without
  // sending the third.
  auto failed = l.client->GetUserDevices({}, users);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to send usync query: info query returned status 500: boom");
  failSecond = false;
  auto r = l.client->GetUserDevices({}, users);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 31u);
  EXPECT_EQ((*r)[0], on("1000", types::MessengerServer, 0)) << "the first chunk came from the cache";
  EXPECT_EQ((*r)[30], on("1030", types::MessengerServer, 30));
  std::lock_guard lk(mu);
  // The first two sizes belong to the failed call. The repeated call has 31 - 15 = 16 users left
  // and sends them as 15 and 1.
  EXPECT_EQ(sizes, (std::vector<size_t>{15, 15, 15, 1})) << "the cached first 15 were not asked again";
}

}  // namespace
}  // namespace parlo
