// Server notifications, presence, chat state and call signals pushed by the protocol test
// peer to a logged-in client: each becomes its event or changes the client's caches and store.
#include "parlo/internal/account_queries.h"
#include "parlo/internal/prekeys.h"
#include "parlo/types/events/call.h"
#include "parlo/types/events/newsletter.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {
namespace {

using binary::Node;
using testsupport::EventRecorder;
using testsupport::kids;
using testsupport::lid;
using testsupport::on;
using testsupport::pn;
using types::JID;
namespace peer = meridian::testing::peer;
namespace ev = types::events;

// Turns a string into node content: the handlers for texts and JSON accept bytes only.
util::Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
// Unix seconds, with 0 for the zero time.
int64_t unixOrZero(const types::Time& t) { return t.IsZero() ? 0 : t.Unix(); }

// Builds a notification without an id: push adds a fresh one, while a test that has to know the id
// sets it in attrs.
Node notification(std::string type, binary::AttrMap attrs, std::vector<Node> children) {
  attrs.Set("type", std::move(type));
  return Node{"notification", std::move(attrs), std::move(children)};
}

// Logs a client in against the protocol test peer and gives each test two ways to wait. push waits
// for the acknowledgement, which for types handled in a task of their own may come before the
// handling is done; such tests wait for an event instead. settle waits until the nodes handled in
// order are done, which is what makes a check that something did not happen meaningful.
class NotificationTest : public testsupport::ClientFixture {
 protected:
  // Shared with the service that answers the client, so a test can add accounts and count the
  // queries that were answered.
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  // Keeps the messages of the whole test, so counts add up over the cases of a table.
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  LoggedIn l;
  // Feeds both the ids of push and the texts of settle, so neither an id nor a marker comes twice
  // within a test.
  int seq = 0;

  // Contact 4916000 has the LID 901 and a companion device 3. The client's own LID, 555 with
  // device 7, is saved before the login so that the client starts with both of its address forms.
  void SetUp() override {
    ClientFixture::SetUp();
    accounts->AddAccount(pn("4916000"), lid("901"));
    accounts->AddDevice(pn("4916000"), 3);
    auto o = stocked();
    o.accounts = accounts;
    auto device = linkedDevice();
    device->SetLID(lid("555", 7));
    ASSERT_TRUE(device->Save({}));
    l = loggedIn(o, device, log);
  }

  // The client and its service are released before the base fixture takes down what it set up for
  // them.
  void TearDown() override {
    l = LoggedIn{};
    ClientFixture::TearDown();
  }

  // Sends the node with a fresh id and waits until the client acknowledged it.
  void push(Node node) {
    const std::string id = "N" + std::to_string(++seq);
    node.Attrs.Set("id", id);
    l.svc->SendNode(node);
    auto ack = l.svc->Next([&](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id; });
    ASSERT_TRUE(ack) << node.String();
  }
  // Nodes are handled in order: once a later about-text change is seen, every node pushed
  // before it (in the node's task) is done.
  void settle() {
    const std::string text = "mark " + std::to_string(++seq);
    // Taken before the marker is sent, so the search cannot start behind it.
    const size_t from = l.events.size();
    l.svc->SendNode(
        notification("status", {{"from", pn("1")}, {"t", std::string("1")}}, kids({{"set", {}, bytesOf(text)}})));
    // The text is compared because a test's own about texts arrive as the same event. The index
    // moves on past those until the marker is found or none arrives in time.
    for (size_t i = from;; ++i) {
      auto about = l.events.waitFor<ev::UserAbout>(i);
      ASSERT_TRUE(about) << "the marker never arrived";
      if (about->Status == text) return;
    }
  }
  // Counts the events of exactly type T from index from on. It looks once and does not wait, so a
  // count that must not grow any more needs settle before it.
  template <class T>
  size_t countSince(size_t from) {
    size_t n = 0;
    auto types = l.events.types();
    for (size_t i = from; i < types.size(); ++i) n += types[i] == typeid(T) ? 1 : 0;
    return n;
  }
};

// Runs the notification types that end in an event through one client, one case after another.
// Each check gets the number of events seen before its node was sent and looks only from there on,
// while the log counts include the earlier cases.
TEST_F(NotificationTest, EachTypeBecomesItsEvent) {
  // Three items of which the middle one has no jid: the event must keep the first and the third,
  // in that order.
  const Node blocklist{
      "blocklist",
      {{"action", std::string("modify")}, {"dhash", std::string("d2")}, {"prev_dhash", std::string("d1")}},
      kids({{"item", {{"jid", pn("4917")}, {"action", std::string("block")}}, {}},
            {"item", {{"action", std::string("block")}}, {}},
            {"item", {{"jid", lid("77")}, {"action", std::string("unblock")}}, {}}})};
  WAWebProtobufsE2E::Message text;
  text.set_conversation("channel post");
  const std::string plain = text.SerializeAsString();
  // The first message gives the same reaction code twice, with counts 3 and 4, and the later one
  // must win. The bytes of the second message do not decode as a message, and the <other> child
  // must not become a message at all.
  const Node liveUpdates{
      "live_updates",
      {},
      kids({{"message",
             {{"server_id", std::string("12")},
              {"id", std::string("M1")},
              {"type", std::string("text")},
              {"t", std::string("1700000001")}},
             kids({{"plaintext", {}, bytesOf(plain)},
                   {"reactions",
                    {},
                    kids({{"reaction", {{"code", std::string("👍")}, {"count", std::string("3")}}, {}},
                          {"reaction", {{"code", std::string("👍")}, {"count", std::string("4")}}, {}}})},
                   {"views_count", {{"count", std::string("99")}}, {}}})},
            {"message",
             {{"server_id", std::string("13")},
              {"id", std::string("M2")},
              {"type", std::string("text")},
              {"t", std::string("1700000002")}},
             kids({{"plaintext", {}, util::Bytes{0xff, 0xff}}})},
            {"other", {}, {}}})};
  // The leave stands first in the JSON, so a join in the result shows that the handler's own order
  // decides and not the document's.
  const std::string joinAndLeave =
      R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"1@newsletter","role":"subscriber"},)"
      R"("xwa2_notify_newsletter_on_join":{"id":"2@newsletter"}}})";
  // The leave's id is a number instead of a string, which makes that object fail to decode while
  // the join beside it is well formed.
  const std::string joinBesideBrokenLeave = R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"3@newsletter"},)"
                                            R"("xwa2_notify_newsletter_on_leave":{"id":17}}})";
  const std::string timelock =
      R"({"data":{"xwa2_notify_account_reachout_timelock":{"enforcement_type":"DEFAULT","is_active":true,)"
      R"("time_enforcement_ends":"1700000500"}}})";

  // The check receives the event count from before the push, so that events of earlier cases
  // cannot satisfy it.
  struct Case {
    const char* why;
    Node node;
    std::function<void(size_t from)> check;
  };
  const Case cases[] = {
      {"a picture set by someone else",
       notification("picture", {{"from", pn("4916000")}, {"t", std::string("1700000000")}},
                    kids({{"set", {{"jid", pn("4916000")}, {"author", pn("4917")}, {"id", std::string("P1")}}, {}}})),
       [&](size_t from) {
         auto p = l.events.waitFor<ev::Picture>(from);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->JID, pn("4916000"));
         EXPECT_EQ(p->Author, pn("4917"));
         EXPECT_EQ(p->PictureID, "P1");
         EXPECT_FALSE(p->Remove);
         EXPECT_EQ(p->Timestamp.Unix(), 1700000000);
       }},
      {"a deleted picture; a set without id and an unknown child give nothing",
       notification("picture", {{"from", pn("4916000")}, {"t", std::string("5")}},
                    kids({{"set", {{"jid", pn("4918")}}, {}},
                          {"other", {{"jid", pn("4919")}}, {}},
                          {"delete", {{"jid", pn("4916000")}}, {}}})),
       [&](size_t from) {
         auto p = l.events.waitFor<ev::Picture>(from);
         ASSERT_TRUE(p);
         EXPECT_TRUE(p->Remove);
         EXPECT_EQ(p->PictureID, "");
         EXPECT_TRUE(p->Author.IsEmpty());
         // The deleted picture comes from the last child, but only after the marker is it certain
         // that no further picture event follows.
         settle();
         EXPECT_EQ(countSince<ev::Picture>(from), 1u);
         EXPECT_EQ(log->count("Ignoring picture change notification with unexpected attributes"), 1u);
       }},
      {"an about text",
       notification("status", {{"from", pn("4916000")}, {"t", std::string("1700000003")}},
                    kids({{"set", {}, bytesOf("on holiday")}})),
       [&](size_t from) {
         auto a = l.events.waitFor<ev::UserAbout>(from);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->JID, pn("4916000"));
         EXPECT_EQ(a->Status, "on holiday");
         EXPECT_EQ(a->Timestamp.Unix(), 1700000003);
       }},
      {"an about text without bytes gives a warning and no event",
       notification("status", {{"from", pn("4916000")}}, kids({{"set", {}, kids({{"x", {}, {}}})}})),
       [&](size_t from) {
         settle();
         EXPECT_EQ(countSince<ev::UserAbout>(from), 1u) << "only the marker";
         EXPECT_EQ(log->count("Set status notification has unexpected content"), 1u);
       }},
      {"a block list: the item without jid is left out",
       notification("account_sync", {{"from", pn("4915000")}, {"t", std::string("9")}}, kids({blocklist})),
       [&](size_t from) {
         auto b = l.events.waitFor<ev::Blocklist>(from);
         ASSERT_TRUE(b);
         EXPECT_EQ(b->Action, "modify");
         EXPECT_EQ(b->DHash, "d2");
         EXPECT_EQ(b->PrevDHash, "d1");
         EXPECT_EQ(b->Changes, (std::vector<ev::BlocklistChange>{{pn("4917"), "block"}, {lid("77"), "unblock"}}));
         EXPECT_EQ(log->count("Unexpected data in blocklist event child"), 1u);
       }},
      {"the own picture changed on another device",
       notification("account_sync", {{"from", pn("4915000")}, {"t", std::string("11")}},
                    kids({{"picture", {{"jid", pn("4")}, {"id", std::string("X")}}, {}}})),
       [&](size_t from) {
         auto p = l.events.waitFor<ev::Picture>(from);
         ASSERT_TRUE(p);
         // The item names another jid and an id, neither of which may reach the event.
         EXPECT_EQ(p->JID, pn("4915000")) << "the own account without device";
         EXPECT_EQ(p->PictureID, "");
         EXPECT_EQ(p->Timestamp.Unix(), 11);
       }},
      {"a channel live update with counts; a message that does not decode keeps its fields",
       notification("newsletter", {{"from", on("120", types::NewsletterServer)}, {"t", std::string("1700000010")}},
                    kids({liveUpdates})),
       [&](size_t from) {
         auto u = l.events.waitFor<ev::NewsletterLiveUpdate>(from);
         ASSERT_TRUE(u);
         EXPECT_EQ(u->JID, on("120", types::NewsletterServer));
         EXPECT_EQ(u->Time.Unix(), 1700000010);
         ASSERT_EQ(u->Messages.size(), 2u);
         const auto& first = *u->Messages[0];
         EXPECT_EQ(first.MessageServerID, 12);
         EXPECT_EQ(first.MessageID, "M1");
         EXPECT_EQ(first.ViewsCount, 99);
         EXPECT_EQ(first.ReactionCounts, (std::map<std::string, int64_t>{{"👍", 4}}));
         ASSERT_TRUE(first.Message);
         EXPECT_EQ(first.Message->conversation(), "channel post");
         EXPECT_EQ(u->Messages[1]->MessageID, "M2");
         // The undecodable message stays in the list with its id and an empty Message, so the
         // update still holds two entries.
         EXPECT_FALSE(u->Messages[1]->Message);
         EXPECT_EQ(log->count("Failed to unmarshal newsletter message"), 1u);
       }},
      {"a channel notification without live_updates reads its own children",
       notification("newsletter", {{"from", on("121", types::NewsletterServer)}, {"t", std::string("3")}}, {}),
       [&](size_t from) {
         auto u = l.events.waitFor<ev::NewsletterLiveUpdate>(from);
         ASSERT_TRUE(u);
         EXPECT_EQ(u->JID, on("121", types::NewsletterServer));
         EXPECT_TRUE(u->Messages.empty());
       }},
      {"mex: bad JSON is logged, the next update still counts, join wins over leave",
       notification("mex", {{"t", std::string("1700000020")}},
                    kids({{"update", {{"op_name", std::string("A")}}, bytesOf("{not json")},
                          {"update", {{"op_name", std::string("NotificationNewsletterJoin")}}, bytesOf(joinAndLeave)},
                          {"update", {}, bytesOf(timelock)}})),
       [&](size_t from) {
         auto j = l.events.waitFor<ev::NewsletterJoin>(from);
         ASSERT_TRUE(j);
         EXPECT_EQ(j->NewsletterMetadata.ID, on("2", types::NewsletterServer));
         EXPECT_EQ(j->Mex.OpName, "NotificationNewsletterJoin");
         EXPECT_EQ(j->Mex.Timestamp.Unix(), 1700000020);
         // This event comes from the last of the three updates. Once it is here, the two updates
         // before it are done, and the count of leave events below needs no settle.
         auto t = l.events.waitFor<ev::NotifyAccountReachoutTimelock>(from);
         ASSERT_TRUE(t);
         EXPECT_TRUE(t->IsActive);
         EXPECT_EQ(t->EnforcementType, "DEFAULT");
         EXPECT_EQ(countSince<ev::NewsletterLeave>(from), 0u);
         EXPECT_EQ(log->count("Failed to unmarshal JSON in mex event"), 1u);
       }},
      {"mex: a good join beside a malformed leave fails the whole update",
       notification("mex", {{"t", std::string("1700000021")}}, kids({{"update", {}, bytesOf(joinBesideBrokenLeave)}})),
       [&](size_t from) {
         settle();
         EXPECT_EQ(countSince<ev::NewsletterJoin>(from), 0u);
         EXPECT_EQ(log->count("Failed to unmarshal JSON in mex event"), 2u) << "the earlier case logged one";
       }},
      {"an unknown type is only logged", notification("something_new", {{"from", types::ServerJID}}, {}),
       [&](size_t from) {
         settle();
         // The total number of events is compared, not one type, so an event of any kind from the
         // unknown notification would show.
         EXPECT_EQ(l.events.size(), from + 1) << "only the marker";
         EXPECT_EQ(log->count("Unhandled notification with type something_new"), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t from = l.events.size();
    push(c.node);
    c.check(from);
  }
}

// Stores keys and sessions for two address forms of one contact and for two users whose numbers
// merely begin alike, then announces a change for each form. The deletion must match the whole
// user part of an address: "4916000" takes devices 0 and 3 with it but not "49160001:0".
TEST_F(NotificationTest, IdentityChangeDropsThatUsersKeysAndSessionsOnly) {
  auto ids = l.client->Store->Identities();
  auto sessions = l.client->Store->Sessions();
  // Every address gets this key, so a different key of the same length tells below whether one is
  // still stored: it is refused where a key remains and accepted where none does.
  const util::Bytes key(32, 5);
  // The LID user "901" keeps its keys as "901_1:<device>"; "49160001" merely starts alike.
  for (const std::string a : {"4916000:0", "4916000:3", "901_1:3", "49160001:0", "9011:0"}) {
    ASSERT_TRUE(ids->PutIdentity({}, a, key));
    ASSERT_TRUE(sessions->PutSession({}, a, util::Bytes{1}));
  }
  struct Case {
    JID from;
    std::vector<std::string> gone;
  };
  // The phone number and the LID are announced separately, because each form has addresses of its
  // own. The LID case must remove "901_1:3" while "9011:0" stays.
  const Case cases[] = {{pn("4916000"), {"4916000:0", "4916000:3"}}, {lid("901"), {"901_1:3"}}};
  for (const auto& c : cases) {
    const size_t from = l.events.size();
    push(notification("encrypt", {{"from", c.from}, {"t", std::string("1700000030")}}, kids({{"identity", {}, {}}})));
    // The handler runs in a task of its own, so the acknowledgement says nothing about the
    // deletion. The event is dispatched after both deletions, which makes it the point from which
    // the stores can be read.
    auto e = l.events.waitFor<ev::IdentityChange>(from);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->JID, c.from);
    EXPECT_FALSE(e->Implicit);
    EXPECT_EQ(e->Timestamp.Unix(), 1700000030);
    for (const auto& a : c.gone) {
      auto has = sessions->HasSession({}, a);
      ASSERT_TRUE(has);
      EXPECT_FALSE(*has) << a;
    }
  }
  for (const std::string a : {"49160001:0", "9011:0"}) {
    auto has = sessions->HasSession({}, a);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << a << " belongs to another user";
    auto trusted = ids->IsTrustedIdentity({}, a, util::Bytes(32, 6));
    ASSERT_TRUE(trusted);
    EXPECT_FALSE(*trusted) << a << " still has its own key";
  }
  auto trusted = ids->IsTrustedIdentity({}, "4916000:3", util::Bytes(32, 6));
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(*trusted) << "no key left for the changed user: any key is trusted on first use";
}

// Checks the limit from both sides and the missing number: 5 keys left start no upload, a
// notification without a value only warns, and 4 start exactly one.
TEST_F(NotificationTest, PreKeyCountBelowFiveStartsAnUpload) {
  struct Case {
    Node node;
    size_t uploads;
  };
  // The order matters: the two cases without an upload run first, so the single upload at the end
  // cannot be mistaken for one of theirs.
  const Case cases[] = {
      {notification("encrypt", {{"from", types::ServerJID}}, kids({{"count", {{"value", std::string("5")}}, {}}})), 0},
      {notification("encrypt", {{"from", types::ServerJID}}, {}), 0},
      {notification("encrypt", {{"from", types::ServerJID}}, kids({{"count", {{"value", std::string("4")}}, {}}})), 1},
  };
  // Past the interval in which a fresh upload is taken for a race with the server's count. The
  // jump also lets a keepalive ping time out; without auto-reconnect that is only reported and
  // the notifications below reach this connection.
  l.client->EnableAutoReconnect = false;
  clock_.advance(MinPreKeyUploadInterval + std::chrono::minutes(1));
  // The login has uploaded keys already, so the cases are measured against this number rather than
  // against zero.
  const size_t before = l.svc->Uploads().size();
  // An upload is recognised by its request, an "iq" of type "set" in the "encrypt" namespace.
  // Other requests of the client are passed over.
  auto nextUpload = [&] {
    return l.svc->Next([](const Node& n) {
      auto ag = n.AttrGetter();
      return n.Tag == "iq" && ag.OptionalString("xmlns") == "encrypt" && ag.OptionalString("type") == "set";
    });
  };
  // Steps past the uploads made during the login; otherwise the wait for the last case could be
  // met by one of those.
  for (size_t i = 0; i < before; ++i) ASSERT_TRUE(nextUpload()) << "the uploads of the login";
  for (const auto& c : cases) {
    push(c.node);
    // Waits for the request itself because the handler runs in its own task, which settle does not
    // wait for.
    if (c.uploads) {
      ASSERT_TRUE(nextUpload());
    }
    settle();
    EXPECT_EQ(l.svc->Uploads().size(), before + c.uploads) << c.node.String();
  }
  EXPECT_EQ(log->count("Didn't get number of OTKs left in encryption notification"), 1u);
}

// Follows one contact's cached list through a matching add, a mismatching remove and an "update".
// The number of answered "usync" queries tells whether a list came from the cache or from the
// server: it grows by one in all, after the mismatch.
TEST_F(NotificationTest, DeviceListNotificationsKeepTheCacheOrDropIt) {
  const JID user = pn("4916000");
  // Asks through the public call, which uses the cache when it can. A failed call is reported and
  // gives an empty list, so the comparison fails as well.
  auto devicesOf = [&](const JID& u) {
    auto d = l.client->GetUserDevices({}, {u});
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : std::vector<JID>{};
  };
  // This first call fills the cache; without an entry the notifications below would be ignored.
  // The number of queries is taken only after it.
  ASSERT_EQ(devicesOf(user), (std::vector<JID>{pn("4916000", 0), pn("4916000", 3)}));
  const size_t asked = accounts->Answered("usync");
  // Announces one device together with the hash of the list as it should be afterwards. Passing a
  // list that does not fit the change is how a test causes a mismatch.
  auto change = [&](std::string tag, JID device, std::vector<JID> after) {
    return Node{tag, {{"device_hash", participantListHashV2(after)}}, kids({{"device", {{"jid", device}}, {}}})};
  };
  // Used twice: as the true result of adding device 4, and later as the wrong result of removing
  // device 3, which really leaves 0 and 4.
  const std::vector<JID> withFour{pn("4916000", 0), pn("4916000", 3), pn("4916000", 4)};

  // A matching add is applied without asking; the LID pair in "lid" is stored.
  push(notification("devices", {{"from", user}, {"lid", lid("901")}},
                    kids({change("add", pn("4916000", 4), withFour)})));
  settle();
  EXPECT_EQ(devicesOf(user), withFour);
  EXPECT_EQ(accounts->Answered("usync"), asked);
  auto stored = l.client->Store->LIDs()->GetLIDForPN({}, user);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, lid("901"));

  // A remove whose hash does not match drops the list: the next use asks again.
  push(notification("devices", {{"from", user}}, kids({change("remove", pn("4916000", 3), withFour)})));
  settle();
  // Device 4 is gone again because the list now comes from the test accounts, which know only
  // devices 0 and 3. That shows a new query and not a leftover of the cache.
  EXPECT_EQ(devicesOf(user), (std::vector<JID>{pn("4916000", 0), pn("4916000", 3)}));
  EXPECT_EQ(accounts->Answered("usync"), asked + 1);

  // "update" drops the entry; a later matching add in the same notification writes it again.
  push(notification("devices", {{"from", user}},
                    kids({{"update", {}, {}},
                          change("add", pn("4916000", 9), {pn("4916000", 0), pn("4916000", 3), pn("4916000", 9)})})));
  settle();
  // The handler's working copy still held 0 and 3 after "update" had erased the entry, so adding 9
  // gives the announced list. The unchanged query count below proves that it was written back.
  EXPECT_EQ(devicesOf(user), (std::vector<JID>{pn("4916000", 0), pn("4916000", 3), pn("4916000", 9)}));
  EXPECT_EQ(accounts->Answered("usync"), asked + 1);

  // A list that was never cached stays unknown.
  push(notification("devices", {{"from", pn("4918000")}}, kids({change("add", pn("4918000", 1), {pn("4918000", 1)})})));
  settle();
  EXPECT_EQ(log->count("No device list cached for 4918000@s.whatsapp.net"), 1u);

  // A consumer-application list replaces the cache without any query.
  const JID fb = on("100", types::MessengerServer);
  push(notification(
      "fbid:devices", {{"from", fb}},
      kids({{"devices",
             {{"dhash", std::string("h")}},
             kids({{"device", {{"id", std::string("0")}}, {}}, {"device", {{"id", std::string("6")}}, {}}})}})));
  settle();
  EXPECT_EQ(devicesOf(fb),
            (std::vector<JID>{on("100", types::MessengerServer, 0), on("100", types::MessengerServer, 6)}));
  EXPECT_EQ(accounts->Answered("fbid:devices"), 0u);
}

// One list sent under the phone number must serve both address forms from the cache. After that, a
// list from a stranger must leave both alone and a list with a wrong hash must drop both, seen
// again by counting the queries.
TEST_F(NotificationTest, OwnDeviceListFillsBothAddressForms) {
  auto own = [](uint16_t d) { return pn("4915000", d); };
  const std::vector<JID> list{own(0), own(7), own(12)};
  // Holds the three devices and, between them, a "key-index-list" element with a jid for device
  // 30. If the handler took that element for a device, the hash would differ and the list would be
  // dropped.
  auto devicesNode = [&](std::string dhash) {
    return Node{"devices",
                {{"dhash", std::move(dhash)}},
                kids({{"device", {{"jid", own(0)}}, {}},
                      {"device", {{"jid", own(7)}}, {}},
                      {"key-index-list", {{"jid", own(30)}}, {}},
                      {"device", {{"jid", own(12)}}, {}}})};
  };
  // account_sync runs in a task of its own: the picture child after the list tells it is done.
  const Node done{"picture", {}, {}};
  // Read again before every push, because each wait below is for the picture event of that very
  // notification.
  size_t from = l.events.size();
  push(notification("account_sync", {{"from", pn("4915000")}}, kids({devicesNode(participantListHashV2(list)), done})));
  ASSERT_TRUE(l.events.waitFor<ev::Picture>(from));
  // The LID form was not sent by anyone: its entries must have been derived from the device
  // numbers 0, 7 and 12.
  auto lidDevices = l.client->GetUserDevices({}, {lid("555")});
  ASSERT_TRUE(lidDevices);
  EXPECT_EQ(*lidDevices, (std::vector<JID>{lid("555", 0), lid("555", 7), lid("555", 12)}));
  auto pnDevices = l.client->GetUserDevices({}, {pn("4915000")});
  ASSERT_TRUE(pnDevices);
  EXPECT_EQ(*pnDevices, list);
  // No query was answered, so both lists above came from the cache.
  EXPECT_EQ(accounts->Answered("usync"), 0u);

  // A mismatching list drops both forms; a stranger's list changes nothing.
  from = l.events.size();
  push(notification("account_sync", {{"from", pn("4999")}}, kids({devicesNode("x"), done})));
  ASSERT_TRUE(l.events.waitFor<ev::Picture>(from));
  from = l.events.size();
  push(notification("account_sync", {{"from", lid("555")}}, kids({devicesNode("wrong"), done})));
  ASSERT_TRUE(l.events.waitFor<ev::Picture>(from));
  ASSERT_TRUE(l.client->GetUserDevices({}, {pn("4915000")}));
  ASSERT_TRUE(l.client->GetUserDevices({}, {lid("555")}));
  // One query for each address form, both from the two calls just above: the mismatch under the
  // LID has also dropped the phone number's list.
  EXPECT_EQ(accounts->Answered("usync"), 2u);
  EXPECT_EQ(log->count("Unexpected own device notification sender 4999@s.whatsapp.net"), 1u);
}

// Covers the three ways to the storage key: the LID in the notification, the LID known for the
// phone number and, with neither, the phone number itself. Tokens that are not for trusted
// contacts must be passed over without stopping the rest.
TEST_F(NotificationTest, PrivacyTokensAreStoredUnderTheContactsLID) {
  // Only 4917000 gets a mapping here. It is the second case's sender and has to resolve to 902,
  // while the third case's sender has none.
  ASSERT_TRUE(l.client->Store->LIDs()->PutLIDMapping({}, lid("902"), pn("4917000")));
  // The time can be left out to show that a token without "t" is still stored.
  auto token = [](std::string type, util::Bytes content, bool withTime = true) {
    Node n{"token", {{"type", std::move(type)}}, std::move(content)};
    if (withTime) n.Attrs.Set("t", std::string("1700000040"));
    return n;
  };
  struct Case {
    const char* why;
    binary::AttrMap attrs;
    std::vector<Node> tokens;
    JID storedUnder;
    util::Bytes want;
    int64_t ts;
  };
  // The middle case puts an unknown tag and an unknown token type before the usable token, so
  // finding {2} in the store proves that the loop went on past both.
  const Case cases[] = {
      {"sender_lid wins, without its device",
       {{"from", pn("4916000")}, {"sender_lid", lid("901", 2)}},
       {token("trusted_contact", {1, 1})},
       lid("901"),
       {1, 1},
       1700000040},
      {"the LID known for the phone number",
       {{"from", pn("4917000")}},
       {Node{"other", {}, {}}, token("something_else", {9}), token("trusted_contact", {2})},
       lid("902"),
       {2},
       1700000040},
      {"no LID known: the sender itself; a missing time is stored as zero",
       {{"from", pn("4918000")}},
       {token("trusted_contact", {3}, false)},
       pn("4918000"),
       {3},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    push(notification("privacy_token", c.attrs, kids({{"tokens", {}, c.tokens}})));
    settle();
    // Read from the store itself, under the expected key: a token saved under another address
    // would not be found.
    auto got = l.client->Store->PrivacyTokens()->GetPrivacyToken({}, c.storedUnder);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->Token, c.want);
    EXPECT_EQ(unixOrZero((*got)->Timestamp), c.ts);
  }
  // The three messages belong to the last two cases: an unknown tag and an unknown type in the
  // second, and the missing time in the third.
  EXPECT_EQ(log->count("privacy_token notification contained unexpected <other> tag"), 1u);
  EXPECT_EQ(log->count("privacy_token notification contained unexpected token type something_else"), 1u);
  EXPECT_EQ(log->count("privacy_token notification is missing some fields"), 1u);
}

// Sends presence and chat state nodes that are well formed, odd and broken. An unknown type or
// state is logged but still gives an event, while a node whose attributes or children cannot be
// read gives none.
TEST_F(NotificationTest, PresenceAndChatStateBecomeEvents) {
  struct PresenceCase {
    binary::AttrMap attrs;
    bool event;
    bool unavailable;
    int64_t lastSeen;
  };
  // The last-seen time is optional and may be "deny": the event then has the zero time. By
  // contrast "abc" is an error, as is a missing "from", and these two make the two parse errors
  // counted below.
  const PresenceCase presences[] = {
      {{{"from", pn("4916000")}}, true, false, 0},
      {{{"from", pn("4916000")}, {"type", std::string("unavailable")}, {"last", std::string("1700000050")}},
       true,
       true,
       1700000050},
      {{{"from", pn("4916000")}, {"type", std::string("unavailable")}, {"last", std::string("deny")}}, true, true, 0},
      {{{"from", pn("4916000")}, {"type", std::string("available")}}, true, false, 0},
      {{{"from", pn("4916000")}, {"last", std::string("abc")}}, false, false, 0},
      {{{"type", std::string("unavailable")}}, false, false, 0},
  };
  for (const auto& c : presences) {
    const size_t from = l.events.size();
    // Sent directly and not through push, which would wait for an acknowledgement of an id that
    // this node does not have.
    l.svc->SendNode(Node{"presence", c.attrs, {}});
    settle();
    // No waiting time is needed after settle: the event is either there by now or will not come.
    auto p = l.events.waitFor<ev::Presence>(from, std::chrono::milliseconds(0));
    ASSERT_EQ(p.has_value(), c.event) << Node{"presence", c.attrs, {}}.String();
    if (!p) continue;
    EXPECT_EQ(p->From, pn("4916000"));
    EXPECT_EQ(p->Unavailable, c.unavailable);
    EXPECT_EQ(unixOrZero(p->LastSeen), c.lastSeen);
  }
  EXPECT_EQ(log->count("Error parsing presence event"), 2u);
  EXPECT_EQ(log->count("Unrecognized presence type 'available'"), 1u);

  struct ChatCase {
    std::vector<Node> children;
    bool event;
    std::string state, media;
  };
  // Exactly one child is expected. Two children and none at all are both refused, which gives the
  // two messages counted below, while "recording" passes through as the state although it is
  // logged as unrecognized.
  const ChatCase states[] = {
      {kids({{"composing", {{"media", std::string("audio")}}, {}}}), true, "composing", "audio"},
      {kids({{"paused", {}, {}}}), true, "paused", ""},
      {kids({{"recording", {}, {}}}), true, "recording", ""},
      {kids({{"paused", {}, {}}, {"composing", {}, {}}}), false, "", ""},
      {{}, false, "", ""},
  };
  for (const auto& c : states) {
    const size_t from = l.events.size();
    l.svc->SendNode(Node{"chatstate", {{"from", pn("4916000")}}, c.children});
    settle();
    auto s = l.events.waitFor<ev::ChatPresence>(from, std::chrono::milliseconds(0));
    ASSERT_EQ(s.has_value(), c.event);
    if (!s) continue;
    EXPECT_EQ(s->Chat, pn("4916000"));
    EXPECT_EQ(s->Sender, pn("4916000"));
    EXPECT_EQ(s->State, c.state);
    EXPECT_EQ(s->Media, c.media);
  }
  EXPECT_EQ(log->count("Unrecognized chat presence state recording"), 1u);
  EXPECT_EQ(log->count("unexpected number of children in element"), 2u);
}

// Checks the outgoing side: a subscription with and without a stored token, the chat states with
// their media attribute, and a state that must be refused before a node is sent.
TEST_F(NotificationTest, SubscribingAndChatStateSendTheirNodes) {
  // Without a token the subscription goes out bare, or is refused when the option asks so.
  ASSERT_TRUE(l.client->SubscribePresence({}, pn("4916000")));
  auto bare = l.svc->Next([](const Node& n) { return n.Tag == "presence"; });
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->AttrGetter().String("type"), "subscribe");
  EXPECT_EQ(bare->AttrGetter().JID("to"), pn("4916000"));
  EXPECT_TRUE(bare->GetChildren().empty());

  auto now = types::Time::FromSystem(clock_.wallNow());
  // The token lies under the phone number, because no LID is known for this contact in the test.
  // Another contact than above is used, so the bare subscription cannot be confused with this one.
  ASSERT_TRUE(l.client->Store->PrivacyTokens()->PutPrivacyTokens({}, {{pn("4917000"), util::Bytes{7, 7}, now, {}}}));
  ASSERT_TRUE(l.client->SubscribePresence({}, pn("4917000")));
  auto withToken = l.svc->Next([](const Node& n) { return n.Tag == "presence"; });
  ASSERT_TRUE(withToken);
  auto tc = withToken->GetOptionalChildByTag({"tctoken"});
  ASSERT_TRUE(tc.found);
  EXPECT_EQ(std::get<util::Bytes>(tc.node.Content), (util::Bytes{7, 7}));

  struct Case {
    std::string state, media;
    std::optional<std::string> wantMedia;  // nothing: no "media" attribute
  };
  // Media is sent only beside "composing" and only when it is not empty: for "paused" the given
  // "audio" must disappear.
  const Case cases[] = {
      {"composing", "audio", "audio"}, {"composing", "", std::nullopt}, {"paused", "audio", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_TRUE(l.client->SendChatPresence({}, pn("4916000"), c.state, c.media));
    auto n = l.svc->Next([](const Node& x) { return x.Tag == "chatstate"; });
    ASSERT_TRUE(n);
    EXPECT_EQ(n->AttrGetter().JID("from"), pn("4915000", 7));
    EXPECT_EQ(n->AttrGetter().JID("to"), pn("4916000"));
    ASSERT_EQ(n->GetChildren().size(), 1u);
    const auto& child = n->GetChildren()[0];
    EXPECT_EQ(child.Tag, c.state);
    // The flag tells an absent attribute from an empty one, so sending media="" would fail the
    // second case.
    auto media = child.AttrGetter().GetString("media", false);
    EXPECT_EQ(media.second ? std::optional(media.first) : std::nullopt, c.wantMedia);
  }
  // A state that is not one of the known ones never becomes an element name.
  auto bad = l.client->SendChatPresence({}, pn("4916000"), "bad tag", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown chat presence state \"bad tag\"");
}

// With the option set, a missing token turns into an error instead of a bare subscription. The
// message names the contact without the device 4 that was passed in.
TEST_F(NotificationTest, SubscribeWithoutTokenRefusedWhenAsked) {
  l.client->ErrorOnSubscribePresenceWithoutToken = true;
  auto r = l.client->SubscribePresence({}, pn("4916000", 4));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoPrivacyToken));
  EXPECT_EQ(r.error().message(), "no privacy token stored for 4916000@s.whatsapp.net");
  // Nothing may arrive, so the wait is kept short; it runs its full time whenever the test passes.
  EXPECT_FALSE(l.svc->Next([](const Node& n) { return n.Tag == "presence"; }, std::chrono::milliseconds(200)));
}

// Sends each kind of call signal as the only child of a <call> node and checks the fields they
// share, then rejects a call with and without a stored token. An unknown signal, or two signals in
// one node, must come out as UnknownCallEvent with the whole node.
TEST_F(NotificationTest, CallSignalsBecomeEventsAndAnOfferCanBeRejected) {
  // The sender has a device, 901 with device 3, so the checks can tell it from the call's creator,
  // which has none.
  auto call = [](binary::AttrMap extra, std::vector<Node> children) {
    binary::AttrMap attrs{{"from", lid("901", 3)}, {"t", std::string("1700000060")}};
    for (const auto& [k, v] : extra) attrs.Set(k, v);
    return Node{"call", std::move(attrs), std::move(children)};
  };
  // Every signal starts with the same call id and creator; a case adds only what is particular to
  // its kind.
  auto child = [](std::string tag, binary::AttrMap extra = {}) {
    binary::AttrMap attrs{{"call-id", std::string("C1")}, {"call-creator", lid("901")}};
    for (const auto& [k, v] : extra) attrs.Set(k, v);
    return Node{std::move(tag), std::move(attrs), {}};
  };
  // The common fields of the first signal of each kind.
  auto meta = [&]<class T>(size_t from) -> std::optional<T> {
    auto e = l.events.waitFor<T>(from);
    EXPECT_TRUE(e);
    if (!e) return e;
    EXPECT_EQ(e->From, lid("901", 3));
    EXPECT_EQ(e->Timestamp.Unix(), 1700000060);
    EXPECT_EQ(e->CallCreator, lid("901"));
    EXPECT_EQ(e->CallID, "C1");
    EXPECT_TRUE(e->Data);
    return e;
  };
  struct Case {
    const char* why;
    Node node;
    std::function<void(size_t)> check;
  };
  // The offer carries both caller_pn and caller_lid. As its creator is a LID, the alternative
  // address must be the phone number, and the "1" in caller_lid must not show up.
  const Case cases[] = {
      {"offer from a LID caller with its phone number and platform",
       call({{"platform", std::string("android")}, {"version", std::string("2.24")}},
            kids({child("offer", {{"caller_pn", pn("4916000")}, {"caller_lid", lid("1")}})})),
       [&](size_t from) {
         auto e = meta.operator()<ev::CallOffer>(from);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->CallCreatorAlt, pn("4916000"));
         EXPECT_EQ(e->RemotePlatform, "android");
         EXPECT_EQ(e->RemoteVersion, "2.24");
         EXPECT_TRUE(e->GroupJID.IsEmpty());
         EXPECT_EQ(e->Data->Tag, "offer");
       }},
      {"offer notice in a group", call({}, kids({child("offer_notice", {{"media", std::string("video")},
                                                                         {"type", std::string("group")},
                                                                         {"group-jid", testsupport::grp("1-2")}})})),
       [&](size_t from) {
         auto e = meta.operator()<ev::CallOfferNotice>(from);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->Media, "video");
         EXPECT_EQ(e->Type, "group");
         EXPECT_EQ(e->GroupJID, testsupport::grp("1-2"));
         EXPECT_TRUE(e->CallCreatorAlt.IsEmpty());
       }},
      {"accept", call({}, kids({child("accept")})), [&](size_t f) { meta.operator()<ev::CallAccept>(f); }},
      {"preaccept", call({}, kids({child("preaccept")})), [&](size_t f) { meta.operator()<ev::CallPreAccept>(f); }},
      {"transport", call({}, kids({child("transport")})), [&](size_t f) { meta.operator()<ev::CallTransport>(f); }},
      {"relay latency", call({}, kids({child("relaylatency")})),
       [&](size_t f) { meta.operator()<ev::CallRelayLatency>(f); }},
      {"reject", call({}, kids({child("reject")})), [&](size_t f) { meta.operator()<ev::CallReject>(f); }},
      {"terminate with its reason", call({}, kids({child("terminate", {{"reason", std::string("timeout")}})})),
       [&](size_t from) {
         auto e = meta.operator()<ev::CallTerminate>(from);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->Reason, "timeout");
       }},
      {"an unknown signal", call({}, kids({child("video")})),
       [&](size_t from) {
         auto e = l.events.waitFor<ev::UnknownCallEvent>(from);
         ASSERT_TRUE(e);
         // The event holds the outer node and not the signal, so a handler still sees who sent it.
         EXPECT_EQ(e->Node->Tag, "call");
       }},
      {"two signals at once", call({}, kids({child("offer"), child("accept")})),
       [&](size_t from) {
         auto e = l.events.waitFor<ev::UnknownCallEvent>(from);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->Node->GetChildren().size(), 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t from = l.events.size();
    push(c.node);
    c.check(from);
  }

  // The rejection names the caller without device and carries the caller's token when one
  // is stored.
  for (bool withToken : {false, true}) {
    // The run without a token comes first, since nothing here removes a token once it is stored.
    if (withToken) {
      auto now = types::Time::FromSystem(clock_.wallNow());
      ASSERT_TRUE(l.client->Store->PrivacyTokens()->PutPrivacyTokens({}, {{lid("901"), util::Bytes{4, 2}, now, {}}}));
    }
    // Called with the caller's device 3, while "to" and "call-creator" must name 901 without it.
    // "from" is likewise the own account without its device 7.
    ASSERT_TRUE(l.client->RejectCall({}, lid("901", 3), "C1"));
    auto n = l.svc->Next([](const Node& x) { return x.Tag == "call"; });
    ASSERT_TRUE(n);
    auto ag = n->AttrGetter();
    EXPECT_FALSE(ag.String("id").empty());
    EXPECT_EQ(ag.JID("from"), pn("4915000"));
    EXPECT_EQ(ag.JID("to"), lid("901"));
    const auto& reject = n->GetChildByTag({"reject"});
    auto rag = reject.AttrGetter();
    EXPECT_EQ(rag.String("call-id"), "C1");
    EXPECT_EQ(rag.JID("call-creator"), lid("901"));
    EXPECT_EQ(rag.String("count"), "0");
    auto tc = reject.GetOptionalChildByTag({"tctoken"});
    ASSERT_EQ(tc.found, withToken);
    if (withToken) {
      EXPECT_EQ(std::get<util::Bytes>(tc.node.Content), (util::Bytes{4, 2}));
    }
  }
}

// Uses a client of its own whose handler refuses group events, and sends three notifications: one
// refused, one that gives no event and one of another type. Only the refused one may lack its
// acknowledgement, as that is what makes the server deliver it again.
TEST_F(NotificationTest, WithSynchronousAckAGroupChangeThatAHandlerRefusedIsNotAcknowledged) {
  EventRecorder events;
  // A separate recorder keeps the events of this client apart from those of the fixture's client,
  // which stays logged in.
  auto c = newClient(*l.peer, linkedDevice(), events);
  c->SynchronousAck = true;
  // Returns false for GroupInfo and true for everything else, so a refusal can come only from the
  // group change.
  c->AddEventHandlerWithSuccessStatus([](const Event& e) { return e.type() != typeid(ev::GroupInfo); });
  ASSERT_TRUE(c->Connect());
  auto svc = serveNext(*l.peer, stocked());
  ASSERT_TRUE(svc);
  ASSERT_TRUE(events.waitFor<ev::Connected>());
  // Takes its id from the case, because the test later looks for the acknowledgement of exactly
  // that id.
  auto change = [](std::string id, std::vector<Node> rows) {
    return Node{"notification",
                {{"id", std::move(id)},
                 {"from", testsupport::grp("120363001")},
                 {"type", std::string("w:gp2")},
                 {"t", std::string("1700000000")},
                 {"participant", pn("4916000")}},
                std::move(rows)};
  };
  struct Case {
    const char* why;
    Node node;
    bool acknowledged;
  };
  // The status notification has to stay last: its acknowledgement is the sign that the two group
  // changes before it are done.
  const Case cases[] = {
      {"a change whose event was refused", change("G1", kids({{"locked", {}, {}}})), false},
      {"a change that cannot be parsed gives no event to refuse", change("G2", kids({{"invite", {}, {}}})), true},
      {"another type is acknowledged after handling",
       notification("status", {{"id", std::string("S1")}, {"from", pn("1")}, {"t", std::string("1")}},
                    kids({{"set", {}, bytesOf("away")}})),
       true},
  };
  for (const auto& tc : cases) svc->SendNode(tc.node);
  // Nodes of the node's task are handled, and so acknowledged, in order: once the last case's
  // acknowledgement is in, every earlier one that was coming has come.
  ASSERT_TRUE(svc->Next([](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == "S1"; }));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string id = tc.node.AttrGetter().OptionalString("id");
    // The wait above has already taken this acknowledgement, so it would not be found a second
    // time.
    if (id == "S1") continue;
    auto ack = svc->Next([&](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id; },
                         std::chrono::milliseconds(0));
    EXPECT_EQ(static_cast<bool>(ack), tc.acknowledged);
  }
  // Rules out the other explanation for the missing acknowledgement, that the change was never
  // handled. The count of one also shows that the unparsable change gave no event.
  EXPECT_EQ(events.count<ev::GroupInfo>(), 1u) << "the refused change did reach the handlers";
}

// A device fresh from the container has no account yet, and this client is never connected. Both
// calls must answer ErrNotLoggedIn, so a caller can tell this state from a failed send.
TEST_F(NotificationTest, NothingIsSentWithoutALinkedDevice) {
  auto unlinked = newClient(*l.peer, container_->NewDevice(), l.events);
  auto r = unlinked->RejectCall({}, pn("4916000"), "C1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotLoggedIn));
  auto c = unlinked->SendChatPresence({}, pn("4916000"), "composing", "");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrNotLoggedIn));
}

}  // namespace
}  // namespace parlo
