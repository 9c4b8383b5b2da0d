// Sending between linked test accounts through the protocol test peer's relay: every side is
// a real client, so what one encrypts the others must decrypt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>

#include "parlo/internal/account_queries.h"
#include "parlo/internal/reception.h"
#include "parlo/internals.h"
#include "parlo/send_types.h"
#include "parlo/util/digest.h"
#include "testing/eventually.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/parlo/send_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"
#include "testing/peer/relay.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

using meridian::testing::eventually;

namespace parlo {
namespace {

using binary::Node;
namespace peer = meridian::testing::peer;
using testsupport::EventRecorder;
using testsupport::lid;
using testsupport::pn;
using types::JID;
using util::Bytes;
namespace E2E = WAWebProtobufsE2E;
namespace events = types::events;

E2E::Message plainText(const std::string& body) {
  E2E::Message m;
  m.set_conversation(body);
  return m;
}

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

using SendTest = testsupport::RelayFixture;

TEST_F(SendTest, ADirectMessageDecryptsAtTheRecipientAndAtTheSendersOtherDevice) {
  auto alice = connect("4915000", 7);
  auto alice2 = connect("4915000", 8);
  auto bob = connect("4916000", 7);

  auto [resp, err] = send(*alice, bob->jid.ToNonAD(), plainText("hello bob"));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(resp.ID.size(), 22u);
  EXPECT_EQ(resp.ID.rfind("3EB0", 0), 0u);
  EXPECT_EQ(resp.Sender, alice->jid);
  EXPECT_FALSE(resp.Timestamp.IsZero());

  auto atBob = waitMessage(*bob, resp.ID);
  ASSERT_TRUE(atBob);
  EXPECT_EQ(atBob->Message->conversation(), "hello bob");
  EXPECT_EQ(atBob->Info.Sender, alice->jid);
  EXPECT_FALSE(atBob->Info.IsFromMe);
  auto atAlice2 = waitMessage(*alice2, resp.ID);
  ASSERT_TRUE(atAlice2);
  EXPECT_EQ(atAlice2->Message->conversation(), "hello bob");
  EXPECT_TRUE(atAlice2->Info.IsFromMe);
  EXPECT_EQ(atAlice2->Info.Chat, bob->jid.ToNonAD());

  // The first send started the sessions with pre-key messages and carried the identity; the
  // sending device itself got nothing, and the phones without keys were skipped.
  auto first = sentNode(*alice, resp.ID);
  ASSERT_TRUE(first);
  EXPECT_EQ(encType(*first, bob->jid), "pkmsg");
  EXPECT_EQ(encType(*first, alice2->jid), "pkmsg");
  EXPECT_EQ(encType(*first, alice->jid), "");
  EXPECT_TRUE(first->GetOptionalChildByTag({"device-identity"}).found);
  EXPECT_EQ(alice->client->DangerousInternals().GetRecentMessage(bob->jid.ToNonAD(), resp.ID).wa->conversation(),
            "hello bob");

  // Bob answers on the session alice's message started, and alice's next message goes on it
  // as a plain one: the sessions were stored after the first send.
  auto [back, backErr] = send(*bob, alice->jid.ToNonAD(), plainText("hello alice"));
  ASSERT_FALSE(backErr) << backErr->message();
  auto atAlice = waitMessage(*alice, back.ID);
  ASSERT_TRUE(atAlice);
  EXPECT_EQ(atAlice->Message->conversation(), "hello alice");
  auto [second, secondErr] = send(*alice, bob->jid.ToNonAD(), plainText("again"));
  ASSERT_FALSE(secondErr) << secondErr->message();
  auto node = sentNode(*alice, second.ID);
  ASSERT_TRUE(node);
  EXPECT_EQ(encType(*node, bob->jid), "msg");
  ASSERT_TRUE(waitMessage(*bob, second.ID));
  EXPECT_EQ(bob->events.count<events::UndecryptableMessage>(), 0u);
}

// The own chat: each other own device is listed once and gets one envelope, so the session
// the sender keeps is the one the device decrypted with, and the next message decrypts too.
TEST_F(SendTest, MessagesToTheOwnChatReachEachOwnDeviceOnce) {
  auto alice = connect("4915000", 7);
  auto alice2 = connect("4915000", 8);
  for (const std::string body : {"note to self", "and another"}) {
    SCOPED_TRACE(body);
    auto [resp, err] = send(*alice, alice->jid.ToNonAD(), plainText(body));
    ASSERT_FALSE(err) << err->message();
    auto node = sentNode(*alice, resp.ID);
    ASSERT_TRUE(node);
    std::vector<JID> listed;
    for (const auto& to : node->GetChildByTag({"participants"}).GetChildren())
      listed.push_back(to.AttrGetter().OptionalJIDOrEmpty("jid"));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), alice2->jid), 1) << "listed once";
    auto got = waitMessage(*alice2, resp.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Message->conversation(), body);
    EXPECT_TRUE(got->Info.IsFromMe);
  }
  EXPECT_EQ(alice2->events.count<events::UndecryptableMessage>(), 0u);
}

TEST_F(SendTest, EditsRevokesAndReactionsArriveAsSuch) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  const JID chat = bob->jid.ToNonAD();
  auto [orig, err] = send(*alice, chat, plainText("tpyo"));
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(waitMessage(*bob, orig.ID));

  struct Case {
    std::string name;
    std::shared_ptr<E2E::Message> msg;
    std::string edit;  // the node's "edit" attribute
    std::function<void(const events::Message&)> check;
  };
  const std::vector<Case> cases{
      {"edit", alice->client->BuildEdit(chat, orig.ID, plainText("typo")), "1",
       [&](const events::Message& m) {
         EXPECT_TRUE(m.IsEdit);
         EXPECT_EQ(m.Message->protocolmessage().type(), E2E::ProtocolMessage_Type_MESSAGE_EDIT);
         EXPECT_EQ(m.Message->protocolmessage().key().id(), orig.ID);
         EXPECT_EQ(m.Message->protocolmessage().editedmessage().conversation(), "typo");
       }},
      {"reaction", alice->client->BuildReaction(chat, JID{}, orig.ID, "👍"), "",
       [&](const events::Message& m) {
         EXPECT_EQ(m.Message->reactionmessage().text(), "👍");
         EXPECT_EQ(m.Message->reactionmessage().key().id(), orig.ID);
         EXPECT_TRUE(m.Message->reactionmessage().key().fromme());
         EXPECT_EQ(m.Info.Type, "reaction");
       }},
      {"reaction removed", alice->client->BuildReaction(chat, JID{}, orig.ID, ""), "7",
       [&](const events::Message& m) { EXPECT_EQ(m.Message->reactionmessage().text(), ""); }},
      {"revoke", alice->client->BuildRevoke(chat, JID{}, orig.ID), "7",
       [&](const events::Message& m) {
         EXPECT_EQ(m.Message->protocolmessage().type(), E2E::ProtocolMessage_Type_REVOKE);
         EXPECT_EQ(m.Message->protocolmessage().key().id(), orig.ID);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, sendErr] = send(*alice, chat, *c.msg);
    ASSERT_FALSE(sendErr) << sendErr->message();
    auto node = sentNode(*alice, resp.ID);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->AttrGetter().OptionalString("edit"), c.edit);
    auto m = waitMessage(*bob, resp.ID);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Info.Edit, c.edit);
    c.check(*m);
  }
}

TEST_F(SendTest, AGroupMessageReachesEveryParticipantDevice) {
  auto alice = connect("4915000", 7);
  auto alice2 = connect("4915000", 8);
  auto bob = connect("4916000", 7);
  auto carol = connect("4917000", 7);
  auto carol2 = connect("4917000", 9);
  const JID group = groups_->CreateGroup("Team", alice->jid.ToNonAD(), {bob->jid.ToNonAD(), carol->jid.ToNonAD()});

  for (const std::string body : {"first", "second"}) {
    auto [resp, err] = send(*alice, group, plainText(body));
    ASSERT_FALSE(err) << err->message();
    for (Account* member : {alice2.get(), bob.get(), carol.get(), carol2.get()}) {
      auto m = waitMessage(*member, resp.ID, body);
      ASSERT_TRUE(m) << member->jid.String() << " got no " << body;
      EXPECT_EQ(m->Info.Chat, group);
      EXPECT_EQ(m->Info.Sender, alice->jid);
      EXPECT_TRUE(m->Info.IsGroup);
    }
    // Every listed device got the sender key, the sender's other device included; the hash
    // covers the devices it was encrypted for, phones included.
    auto node = sentNode(*alice, resp.ID);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->GetChildByTag({"enc"}).AttrGetter().OptionalString("type"), "skmsg");
    std::vector<JID> devices{pn("4915000", 0), alice->jid,       alice2->jid, pn("4916000", 0),
                             bob->jid,         pn("4917000", 0), carol->jid,  carol2->jid};
    EXPECT_EQ(node->AttrGetter().OptionalString("phash"), participantListHashV2(devices));
    EXPECT_EQ(node->GetChildByTag({"participants"}).GetChildren().size(), 4u);
  }
  for (Account* member : {alice2.get(), bob.get(), carol.get(), carol2.get()})
    EXPECT_EQ(member->events.count<events::UndecryptableMessage>(), 0u);
}

// A direct message carries the contact's privacy token when one is stored, else a cs token
// keyed with the NCT salt over the contact's LID; the own token is issued after the send,
// and with reporting tokens on the content gets a secret and a reporting token.
TEST_F(SendTest, DirectMessagesCarryTheirTokens) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  auto carol = connect("4917000");
  const Context ctx;
  auto& store = *alice->client->Store;
  const Bytes bobToken{1, 2, 3, 4};
  const auto now = types::Time::FromSystem(clock_.wallNow());
  ASSERT_TRUE(store.PrivacyTokens()->PutPrivacyTokens(ctx, {{bob->jid.ToNonAD(), bobToken, now, {}}}));
  const Bytes salt(16, 0x5A);
  ASSERT_TRUE(alice->client->DangerousInternals().StoreNCTSalt(ctx, salt));
  const JID carolLID = lid("777000111");
  ASSERT_TRUE(store.LIDs()->PutLIDMapping(ctx, carolLID, carol->jid.ToNonAD()));
  alice->client->SendReportingTokens = true;

  auto [toBob, err] = send(*alice, bob->jid.ToNonAD(), plainText("with token"));
  ASSERT_FALSE(err) << err->message();
  auto node = sentNode(*alice, toBob.ID);
  ASSERT_TRUE(node);
  std::vector<std::string> tags;
  for (const auto& c : node->GetChildren()) tags.push_back(c.Tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"participants", "device-identity", "reporting", "tctoken"}));
  EXPECT_EQ(std::get<Bytes>(node->GetChildByTag({"tctoken"}).Content), bobToken);
  auto secret = store.MsgSecrets()->GetMessageSecret(ctx, bob->jid.ToNonAD(), alice->jid, toBob.ID);
  ASSERT_TRUE(secret);
  ASSERT_TRUE(secret->Secret);
  EXPECT_EQ(secret->Secret->size(), 32u);
  auto atBob = waitMessage(*bob, toBob.ID);
  ASSERT_TRUE(atBob);
  EXPECT_EQ(atBob->Message->conversation(), "with token");
  EXPECT_EQ(atBob->Message->messagecontextinfo().messagesecret(),
            std::string(secret->Secret->begin(), secret->Secret->end()));

  // The own token goes out once, and the stored record learns when.
  auto issue = alice->svc->NextIQ("privacy");
  ASSERT_TRUE(issue) << issue.error().message();
  const Node& token = issue->GetChildByTag({"tokens", "token"});
  EXPECT_EQ(token.AttrGetter().OptionalJIDOrEmpty("jid"), bob->jid.ToNonAD());
  EXPECT_EQ(token.AttrGetter().OptionalString("type"), "trusted_contact");
  EXPECT_TRUE(eventually(
      [&] {
        auto rec = store.PrivacyTokens()->GetPrivacyToken(ctx, bob->jid.ToNonAD());
        return rec && *rec && !(*rec)->SenderTimestamp.IsZero();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10)));

  // No privacy token for carol: the cs token over her LID, whatever device form is used.
  auto reaction = alice->client->BuildReaction(carol->jid.ToNonAD(), JID{}, toBob.ID, "x");
  auto [toCarol, carolErr] = send(*alice, carol->jid.ToNonAD(), *reaction);
  ASSERT_FALSE(carolErr) << carolErr->message();
  auto carolNode = sentNode(*alice, toCarol.ID);
  ASSERT_TRUE(carolNode);
  EXPECT_FALSE(carolNode->GetOptionalChildByTag({"tctoken"}).found);
  EXPECT_FALSE(carolNode->GetOptionalChildByTag({"reporting"}).found);  // a reaction has its own key
  auto mac = util::HMACSHA256(salt, util::asBytes("777000111@lid"));
  EXPECT_EQ(std::get<Bytes>(carolNode->GetChildByTag({"cstoken"}).Content), Bytes(mac.begin(), mac.end()));
  EXPECT_EQ(alice->client->DangerousInternals().GenerateCsToken(ctx, pn("4917000", 9)), Bytes(mac.begin(), mac.end()));
  EXPECT_TRUE(alice->client->DangerousInternals().GenerateCsToken(ctx, pn("4919999")).empty());  // no LID known
  ASSERT_TRUE(waitMessage(*carol, toCarol.ID));
}

// A status post goes to the audience the account's status privacy names: its contacts with
// a full name (the default), only a whitelist, or the contacts but a blacklist; and the own
// devices always.
TEST_F(SendTest, AStatusPostReachesTheAudienceOfTheStatusPrivacy) {
  std::mutex mu;
  std::optional<Node> privacy;  // the answer's "privacy" child; none: not found
  auto answer = [&](const Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") != "status") return peer::Reply::Default();
    std::lock_guard lk(mu);
    if (!privacy) return peer::Reply::Answer(peer::ServiceSession::ErrorAnswer(iq, 404, "item-not-found"));
    return peer::Reply::Answer(peer::ServiceSession::Result(iq, {*privacy}));
  };
  auto alice = connect("4915000", 7, answer);
  auto alice2 = connect("4915000", 8);
  auto bob = connect("4916000");
  auto carol = connect("4917000");
  auto dave = connect("4918000");
  const Context ctx;
  auto contacts = alice->client->Store->Contacts();
  ASSERT_TRUE(contacts->PutContactName(ctx, bob->jid.ToNonAD(), "Bob", "Bob B"));
  ASSERT_TRUE(contacts->PutContactName(ctx, carol->jid.ToNonAD(), "Carol", "Carol C"));
  ASSERT_TRUE(contacts->PutPushName(ctx, dave->jid.ToNonAD(), "Dave"));  // no saved name
  auto list = [](std::string type, std::vector<JID> users, bool isDefault) {
    std::vector<Node> children;
    for (const auto& u : users) children.push_back(Node{"user", {{"jid", u}}, {}});
    binary::AttrMap attrs{{"type", std::move(type)}};
    if (isDefault) attrs.Set("default", std::string("true"));
    return Node{"list", std::move(attrs), std::move(children)};
  };
  struct Case {
    std::string name;
    std::optional<Node> privacy;
    std::vector<Account*> audience;
    std::vector<Account*> outside;
  };
  const std::vector<Case> cases{
      {"not found: all named contacts", std::nullopt, {bob.get(), carol.get()}, {dave.get()}},
      {"whitelist",
       Node{"privacy", {}, std::vector<Node>{list("whitelist", {carol->jid.ToNonAD(), dave->jid.ToNonAD()}, false)}},
       {carol.get(), dave.get()},
       {bob.get()}},
      {"the default list decides, wherever it stands",
       Node{"privacy",
            {},
            std::vector<Node>{list("whitelist", {dave->jid.ToNonAD()}, false),
                              list("blacklist", {carol->jid.ToNonAD()}, true)}},
       {bob.get()},
       {carol.get(), dave.get()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      privacy = c.privacy;
    }
    auto [resp, err] = send(*alice, types::StatusBroadcastJID, plainText(c.name));
    ASSERT_FALSE(err) << err->message();
    std::vector<Account*> reached = c.audience;
    reached.push_back(alice2.get());
    for (Account* a : reached) {
      auto m = waitMessage(*a, resp.ID, c.name);
      ASSERT_TRUE(m) << a->jid.String();
      EXPECT_EQ(m->Info.Chat, types::StatusBroadcastJID);
    }
    auto node = sentNode(*alice, resp.ID);
    ASSERT_TRUE(node);
    std::vector<JID> listed;
    for (const auto& to : node->GetChildByTag({"participants"}).GetChildren())
      listed.push_back(to.AttrGetter().OptionalJIDOrEmpty("jid"));
    for (Account* a : c.outside) EXPECT_EQ(std::count(listed.begin(), listed.end(), a->jid), 0) << a->jid.String();
    EXPECT_EQ(listed.size(), reached.size());
  }
  // A whitelist naming nobody leaves only the own devices: still delivered to them.
  {
    std::lock_guard lk(mu);
    privacy = Node{"privacy", {}, std::vector<Node>{list("whitelist", {}, false)}};
  }
  auto [own, ownErr] = send(*alice, types::StatusBroadcastJID, plainText("only me"));
  ASSERT_FALSE(ownErr) << ownErr->message();
  ASSERT_TRUE(waitMessage(*alice2, own.ID, "only me"));
  // A list without its type is refused, and so is the post.
  {
    std::lock_guard lk(mu);
    privacy = Node{"privacy", {}, std::vector<Node>{Node{"list", {}, {}}}};
  }
  auto [bad, badErr] = send(*alice, types::StatusBroadcastJID, plainText("never"));
  ASSERT_TRUE(badErr);
  EXPECT_EQ(badErr->message().rfind("failed to get broadcast list members: failed to get status privacy: ", 0), 0u)
      << badErr->message();
}

// A send that reaches nobody is an error, and the response still names the id.
TEST_F(SendTest, ASendThatReachesNoDeviceIsAnError) {
  auto alice = connect("4915000");
  accounts_->AddAccount(pn("4918000"));  // a phone that never uploaded keys
  auto [resp, err] = send(*alice, pn("4918000"), plainText("anyone?"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(ErrNoDevicesReached)) << err->message();
  EXPECT_FALSE(resp.ID.empty());
}

// Sends and receptions on one session at once: each side's session is read and stored under
// the session lock, so neither overwrites the other's advance and every message decrypts.
TEST_F(SendTest, SendsRacingReceptionsOnOneSessionKeepItInStep) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  auto [hello, err] = send(*alice, bob->jid.ToNonAD(), plainText("hello"));
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(waitMessage(*bob, hello.ID));
  auto [reply, replyErr] = send(*bob, alice->jid.ToNonAD(), plainText("hi"));
  ASSERT_FALSE(replyErr) << replyErr->message();
  ASSERT_TRUE(waitMessage(*alice, reply.ID));

  constexpr int kBurst = 25;
  std::vector<std::string> fromAlice(kBurst), fromBob(kBurst);
  std::thread a([&] {
    for (int i = 0; i < kBurst; ++i) {
      auto [r, e] = send(*alice, bob->jid.ToNonAD(), plainText("a" + std::to_string(i)));
      EXPECT_FALSE(e) << e->message();
      fromAlice[i] = r.ID;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kBurst; ++i) {
      auto [r, e] = send(*bob, alice->jid.ToNonAD(), plainText("b" + std::to_string(i)));
      EXPECT_FALSE(e) << e->message();
      fromBob[i] = r.ID;
    }
  });
  a.join();
  b.join();
  for (int i = 0; i < kBurst; ++i) {
    auto atBob = waitMessage(*bob, fromAlice[i]);
    ASSERT_TRUE(atBob) << i;
    EXPECT_EQ(atBob->Message->conversation(), "a" + std::to_string(i));
    auto atAlice = waitMessage(*alice, fromBob[i]);
    ASSERT_TRUE(atAlice) << i;
    EXPECT_EQ(atAlice->Message->conversation(), "b" + std::to_string(i));
  }
  EXPECT_EQ(alice->events.count<events::UndecryptableMessage>(), 0u);
  EXPECT_EQ(bob->events.count<events::UndecryptableMessage>(), 0u);
  // Both sessions still work after the burst.
  auto [last, lastErr] = send(*alice, bob->jid.ToNonAD(), plainText("after"));
  ASSERT_FALSE(lastErr) << lastErr->message();
  auto after = waitMessage(*bob, last.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Message->conversation(), "after");
}

// Sends to two chats from several threads at once, with no session set up yet: the chats
// share the sessions of the own other device, which every message must still decrypt at.
TEST_F(SendTest, ConcurrentSendsToSeveralChatsAllDecryptEverywhere) {
  auto alice = connect("4915000", 7);
  auto alice2 = connect("4915000", 8);
  auto bob = connect("4916000", 7);
  auto carol = connect("4917000", 7);
  constexpr int kThreads = 3, kEach = 4;
  struct Sent {
    Account* to;
    std::string id, text;
  };
  std::vector<std::vector<Sent>> sent(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      Account* to = t % 2 == 0 ? bob.get() : carol.get();
      for (int i = 0; i < kEach; ++i) {
        const std::string text = "m" + std::to_string(t) + "." + std::to_string(i);
        auto [r, e] = send(*alice, to->jid.ToNonAD(), plainText(text));
        EXPECT_FALSE(e) << e->message();
        sent[t].push_back(Sent{to, r.ID, text});
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& ofThread : sent) {
    for (const auto& m : ofThread) {
      EXPECT_TRUE(waitMessage(*m.to, m.id, m.text)) << m.text;
      EXPECT_TRUE(waitMessage(*alice2, m.id, m.text)) << m.text;
    }
  }
  for (Account* a : {bob.get(), carol.get(), alice2.get()})
    EXPECT_EQ(a->events.count<events::UndecryptableMessage>(), 0u) << a->jid.String();
  for (const auto& r : relay_.Receipts())
    EXPECT_NE(r.node.AttrGetter().OptionalString("type"), "retry") << r.from.String();
}

// ---- a sender killed in the middle of a burst ---------------------------------------------------

// The child side of the burst test: a linked device in its own store file that connects to
// the parent's test service and sends to one recipient until it is killed.
TEST(SendBurstChild, SendsUntilKilled) {
  const char* db = std::getenv("PARLO_BURST_DB");
  if (db == nullptr) GTEST_SKIP() << "runs only as the child process of the burst test";
  auto c = store::sqlstore::Container::New({}, "sqlite3", std::string("file:") + db + "?_pragma=foreign_keys(1)");
  ASSERT_TRUE(c) << c.error().message();
  auto device = (*c)->GetFirstDevice({});
  ASSERT_TRUE(device && *device);
  ClientEnvironment env;
  env.Service.WebSocketURL = std::getenv("PARLO_BURST_URL");
  Bytes root;
  ASSERT_TRUE(util::hexDecode(std::getenv("PARLO_BURST_ROOT"), root));
  ASSERT_EQ(root.size(), env.Service.CertRootKey.size());
  std::copy(root.begin(), root.end(), env.Service.CertRootKey.begin());
  auto client = Client::NewClient(*device, nullptr, env);
  socket::HTTPClient http;
  std::ifstream ca(std::getenv("PARLO_BURST_CA"));
  http.TrustedCAs.assign(std::istreambuf_iterator<char>(ca), {});
  client->SetWebsocketHTTPClient(http);
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->WaitForConnection(std::chrono::seconds(20)));
  const JID to = *types::ParseJID(std::getenv("PARLO_BURST_TO"));
  // Bounded, should the parent never kill it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < end; ++i) {
    E2E::Message m = plainText("burst " + std::to_string(i));
    (void)client->SendMessage({}, to, m);
  }
}

// Killed with SIGKILL in the middle of a burst, the sender loses no session state: after a
// restart both sides go on without a new session and without retry receipts.
TEST_F(SendTest, ASenderKilledInABurstGoesOnWithItsSessionsAfterARestart) {
  auto bob = connect("4916000");
  const std::string aliceDB = dir_ + "/alice.db";
  const std::string url = "file:" + aliceDB + "?_pragma=foreign_keys(1)";
  JID aliceJID = pn("4915000", 7);
  {
    auto c = store::sqlstore::Container::New({}, "sqlite3", url);
    ASSERT_TRUE(c) << c.error().message();
    auto d = (*c)->NewDevice();
    d->SetID(aliceJID);
    d->SetAccount(meridian::testing::testAccount());
    ASSERT_TRUE(d->Save({}));
    auto first = d->PreKeys()->GetOrGenPreKeys({}, 1);
    ASSERT_TRUE(first && !first->empty());
    ASSERT_TRUE(d->PreKeys()->MarkPreKeysAsUploaded({}, first->back().KeyID));
    ASSERT_TRUE((*c)->Close());
  }
  const std::string caPath = dir_ + "/ca.pem";
  std::ofstream(caPath) << peer_->TrustedCAs();
  const auto& root = peer_->RootKey().Pub;
  const std::string rootHex = util::hexEncode(util::ByteView(root.data(), root.size()));
  const std::string filter = "--gtest_filter=SendBurstChild.SendsUntilKilled";
  std::vector<std::string> envs{"PARLO_BURST_DB=" + aliceDB, "PARLO_BURST_URL=" + peer_->URL(),
                                "PARLO_BURST_ROOT=" + rootHex, "PARLO_BURST_CA=" + caPath,
                                "PARLO_BURST_TO=" + bob->jid.ToNonAD().String()};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  // The child's connection is served like any other; once bob has taken in a dozen of its
  // messages, it is killed wherever it is.
  auto s = peer_->NextSession();
  ASSERT_TRUE(s) << s.error().message();
  peer::ServiceOptions opts;
  opts.accounts = accounts_;
  opts.groups = groups_;
  auto childSvc = relay_.Serve(*s, opts);
  const bool enough = eventually([&] { return all<events::Message>(bob->events).size() >= 12; },
                                 std::chrono::seconds(30), std::chrono::milliseconds(10));
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(enough) << "the child sent too little";
  EXPECT_TRUE(WIFSIGNALED(status));

  // The restarted sender: the same store file, a new client.
  auto c = store::sqlstore::Container::New({}, "sqlite3", url);
  ASSERT_TRUE(c) << c.error().message();
  restarted_ = *c;
  auto device = restarted_->GetFirstDevice({});
  ASSERT_TRUE(device && *device);
  Account alice;
  alice.jid = aliceJID;
  alice.client = newClient(*peer_, *device, alice.events);
  ASSERT_TRUE(alice.client->Connect());
  auto s2 = peer_->NextSession();
  ASSERT_TRUE(s2) << s2.error().message();
  alice.svc = relay_.Serve(*s2, opts);
  ASSERT_TRUE(alice.events.waitFor<events::Connected>());
  // A new session would take one of bob's pre-keys; the stored one carries on instead.
  const size_t bobKeys = relay_.PreKeysHeld(bob->jid);
  auto [resp, err] = send(alice, bob->jid.ToNonAD(), plainText("after the restart"));
  ASSERT_FALSE(err) << err->message();
  auto atBob = waitMessage(*bob, resp.ID);
  ASSERT_TRUE(atBob);
  EXPECT_EQ(atBob->Message->conversation(), "after the restart");
  EXPECT_EQ(relay_.PreKeysHeld(bob->jid), bobKeys);
  auto [back, backErr] = send(*bob, aliceJID.ToNonAD(), plainText("welcome back"));
  ASSERT_FALSE(backErr) << backErr->message();
  auto atAlice = waitMessage(alice, back.ID);
  ASSERT_TRUE(atAlice);
  EXPECT_EQ(atAlice->Message->conversation(), "welcome back");
  // With bob's answer taken in, alice's next message is an ordinary one of the same session.
  auto [next, nextErr] = send(alice, bob->jid.ToNonAD(), plainText("and on"));
  ASSERT_FALSE(nextErr) << nextErr->message();
  auto node = sentNode(alice, next.ID);
  ASSERT_TRUE(node);
  EXPECT_EQ(encType(*node, bob->jid), "msg");
  ASSERT_TRUE(waitMessage(*bob, next.ID, "and on"));
  EXPECT_EQ(relay_.PreKeysHeld(bob->jid), bobKeys);
  EXPECT_EQ(bob->events.count<events::UndecryptableMessage>(), 0u);
  EXPECT_EQ(alice.events.count<events::UndecryptableMessage>(), 0u);
  for (const auto& r : relay_.Receipts())
    EXPECT_NE(r.node.AttrGetter().OptionalString("type"), "retry") << r.from.String();
}

// ---- one client against a bare service session -----------------------------------------------

class SendAckTest : public testsupport::ClientFixture {};

TEST_F(SendAckTest, TheAcknowledgementFillsTheResponseAndIsAwaitedSeventyFiveSeconds) {
  auto l = loggedIn();
  const JID channel = testsupport::on("1203630001", types::NewsletterServer);

  // An acknowledgement with an error code: the error and the filled response together.
  std::optional<Client::SendOutcome> out;
  std::thread t([&] { out = l.client->SendMessage({}, channel, *std::make_shared<E2E::Message>(plainText("post"))); });
  auto node = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->AttrGetter().OptionalString("type"), "text");
  const std::string id = node->AttrGetter().OptionalString("id");
  l.svc->SendNode(Node{"ack",
                       {{"class", std::string("message")},
                        {"id", id},
                        {"t", std::string("1700000000")},
                        {"server_id", std::string("42")},
                        {"error", std::string("479")}},
                       {}});
  t.join();
  ASSERT_TRUE(out->second);
  EXPECT_TRUE(out->second->is(ErrServerReturnedError));
  EXPECT_EQ(out->second->message(), "server returned error 479");
  EXPECT_EQ(out->first.ServerID, 42);
  EXPECT_EQ(out->first.Timestamp.Unix(), 1700000000);

  // No acknowledgement: the send gives up after 75 seconds of the client's clock.
  std::atomic<bool> done{false};
  std::optional<Client::SendOutcome> timedOut;
  std::thread t2([&] {
    timedOut = l.client->SendMessage({}, channel, *std::make_shared<E2E::Message>(plainText("unanswered")));
    done = true;
  });
  ASSERT_TRUE(l.svc->Next([](const Node& n) { return n.Tag == "message"; }));
  clock_.advance(std::chrono::seconds(74));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(advanceUntil([&] { return done.load(); }));
  t2.join();
  ASSERT_TRUE(timedOut->second);
  EXPECT_TRUE(timedOut->second->is(ErrMessageTimedOut));
}

// A connection that drops before the acknowledgement: the frame goes out once more on the
// next connection, and that wait is bounded like the first, so the send lock is free again.
TEST_F(SendAckTest, AResendAfterADroppedConnectionIsBoundedAndFreesTheSendLock) {
  auto l = loggedIn();
  const JID channel = testsupport::on("1203630001", types::NewsletterServer);
  std::atomic<bool> done{false};
  std::optional<Client::SendOutcome> out;
  std::thread t([&] {
    out = l.client->SendMessage({}, channel, *std::make_shared<E2E::Message>(plainText("cut off")));
    done = true;
  });
  auto first = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(first);
  const std::string id = first->AttrGetter().OptionalString("id");
  l.svc->session().Close(1000);
  auto again = serveNext(*l.peer, stocked());
  ASSERT_TRUE(again);
  auto resent = again->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(resent) << resent.error().message();
  EXPECT_EQ(resent->AttrGetter().OptionalString("id"), id);
  EXPECT_TRUE(advanceUntil([&] { return done.load(); }));
  t.join();
  ASSERT_TRUE(out->second);
  EXPECT_EQ(out->first.ID, id);

  // The next send is not held up by the first.
  std::optional<Client::SendOutcome> next;
  std::thread t2(
      [&] { next = l.client->SendMessage({}, channel, *std::make_shared<E2E::Message>(plainText("next"))); });
  auto node = again->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(node);
  again->SendNode(Node{"ack",
                       {{"class", std::string("message")},
                        {"id", node->AttrGetter().OptionalString("id")},
                        {"t", std::string("1700000001")}},
                       {}});
  t2.join();
  EXPECT_FALSE(next->second) << next->second->message();
}

// Sends of one client started from several threads, each awaited on a thread of its own;
// what is left unanswered when a test stops early times out on the fake clock.
struct ParallelSends {
  using AdvanceUntil = std::function<bool(const std::function<bool()>&)>;
  ParallelSends(Client& c, AdvanceUntil a) : client(c), advanceUntil(std::move(a)) {}
  ~ParallelSends() {
    (void)advanceUntil([&] { return finished() == threads.size(); });
    for (auto& t : threads) t.join();
  }
  // Starts a send to `to` and gives back the next message frame the service gets.
  util::Result<Node> start(peer::ServiceSession& svc, const JID& to) {
    auto& slot = outcomes.emplace_back();
    threads.emplace_back([this, to, &slot] {
      slot.outcome = client.SendMessage({}, to, *std::make_shared<E2E::Message>(plainText("to " + to.User)));
      slot.done = true;
    });
    return svc.Next([](const Node& n) { return n.Tag == "message"; });
  }
  std::size_t finished() const {
    return static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.done.load(); }));
  }
  struct Slot {
    std::atomic<bool> done{false};
    std::optional<Client::SendOutcome> outcome;
  };
  Client& client;
  AdvanceUntil advanceUntil;
  std::deque<Slot> outcomes;
  std::vector<std::thread> threads;
};

void ack(peer::ServiceSession& svc, const Node& message) {
  svc.SendNode(Node{"ack",
                    {{"class", std::string("message")},
                     {"id", message.AttrGetter().OptionalString("id")},
                     {"t", std::string("1700000000")}},
                    {}});
}

// A send waits for no acknowledgement of another chat, and a chat's next message goes out
// before the previous one is acknowledged.
TEST_F(SendAckTest, SendsGoOutWithoutWaitingForTheAcknowledgementOfAnother) {
  auto l = loggedIn();
  const JID a = testsupport::on("1203630001", types::NewsletterServer);
  const JID b = testsupport::on("1203630002", types::NewsletterServer);
  ParallelSends sends(*l.client, [this](const std::function<bool()>& done) { return advanceUntil(done); });
  auto first = sends.start(*l.svc, a);
  ASSERT_TRUE(first) << first.error().message();
  auto other = sends.start(*l.svc, b);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->AttrGetter().OptionalJIDOrEmpty("to"), b);
  ack(*l.svc, *other);
  ASSERT_TRUE(eventually([&] { return sends.outcomes[1].done.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(sends.outcomes[1].outcome->second);
  EXPECT_FALSE(sends.outcomes[0].done.load());

  auto second = sends.start(*l.svc, a);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->AttrGetter().OptionalJIDOrEmpty("to"), a);
  EXPECT_NE(second->AttrGetter().OptionalString("id"), first->AttrGetter().OptionalString("id"));
  ack(*l.svc, *second);
  ack(*l.svc, *first);
  ASSERT_TRUE(eventually([&] { return sends.finished() == 3; }, std::chrono::seconds(10)));
  for (const auto& o : sends.outcomes) EXPECT_FALSE(o.outcome->second) << o.outcome->second->message();
}

// The messages of a chat that a dropped connection took unanswered go out again on the next
// one in their first order, and a message sent meanwhile goes out behind them.
TEST_F(SendAckTest, AChatsUnansweredMessagesGoOutAgainInOrderBeforeNewerOnes) {
  auto l = loggedIn();
  const JID a = testsupport::on("1203630001", types::NewsletterServer);
  ParallelSends sends(*l.client, [this](const std::function<bool()>& done) { return advanceUntil(done); });
  std::vector<std::string> order;
  for (int i = 0; i < 2; ++i) {
    auto sent = sends.start(*l.svc, a);
    ASSERT_TRUE(sent) << sent.error().message();
    order.push_back(sent->AttrGetter().OptionalString("id"));
  }
  l.svc->session().Close(1000);
  auto again = serveNext(*l.peer, stocked());
  ASSERT_TRUE(again);
  // The newer send starts once the connection is back; the first frame on it is a resend.
  auto resent = sends.start(*again, a);
  ASSERT_TRUE(resent) << resent.error().message();
  std::vector<std::string> seen{resent->AttrGetter().OptionalString("id")};
  ack(*again, *resent);
  for (int i = 0; i < 2; ++i) {
    auto next = again->Next([](const Node& n) { return n.Tag == "message"; });
    ASSERT_TRUE(next) << next.error().message();
    seen.push_back(next->AttrGetter().OptionalString("id"));
    ack(*again, *next);
  }
  ASSERT_TRUE(eventually([&] { return sends.finished() == 3; }, std::chrono::seconds(10)));
  order.push_back(sends.outcomes[2].outcome->first.ID);
  EXPECT_EQ(seen, order);
  for (const auto& o : sends.outcomes) EXPECT_FALSE(o.outcome->second) << o.outcome->second->message();
}

// A group's timer is a group request; a refused timer is told apart from other failures.
TEST_F(SendAckTest, AGroupsDisappearingTimerIsSetByRequest) {
  auto opts = stocked();
  opts.onIQ = [](const Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") != "w:g2") return peer::Reply::Default();
    const auto& child = iq.GetChildren().front();
    if (child.Tag == "ephemeral" && child.AttrGetter().OptionalString("expiration") == "1")
      return peer::Reply::Answer(peer::ServiceSession::ErrorAnswer(iq, 400, "bad-request"));
    return peer::Reply::Answer(peer::ServiceSession::Result(iq));
  };
  auto l = loggedIn(opts);
  const JID group = testsupport::grp("1203630009");
  struct Case {
    std::string name;
    util::Duration timer;
    std::string tag, expiration;
    bool refused;
  };
  const std::vector<Case> cases{
      {"seven days", std::chrono::hours(24 * 7), "ephemeral", "604800", false},
      {"fraction truncated", std::chrono::milliseconds(90900), "ephemeral", "90", false},
      {"off", util::Duration::zero(), "not_ephemeral", "", false},
      {"refused", std::chrono::seconds(1), "ephemeral", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = l.client->SetDisappearingTimer({}, group, c.timer, {});
    auto iq = l.svc->NextIQ("w:g2");
    ASSERT_TRUE(iq);
    const Node& child = iq->GetChildren().front();
    EXPECT_EQ(child.Tag, c.tag);
    EXPECT_EQ(child.AttrGetter().OptionalString("expiration"), c.expiration);
    EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), group);
    ASSERT_EQ(!r, c.refused);
    if (c.refused) {
      EXPECT_TRUE(r.error().is(ErrInvalidDisappearingTimer));
      EXPECT_TRUE(r.error().is(ErrIQBadRequest));
    }
  }
}

TEST_F(SendAckTest, NewsletterEditsAndRevokesTakeTheTargetIDAndItsEditCode) {
  auto l = loggedIn();
  const JID channel = testsupport::on("1203630001", types::NewsletterServer);
  struct Case {
    std::string name;
    std::shared_ptr<E2E::Message> msg;
    std::string edit;
    std::string plaintext;  // the conversation inside, empty for none
  };
  const std::vector<Case> cases{
      {"revoke", l.client->BuildRevoke(channel, JID{}, "SRV-1"), "8", ""},
      {"edit", l.client->BuildEdit(channel, "SRV-2", plainText("fixed")), "3", "fixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRequestExtra extra;
    extra.ID = "CALLER-ID";
    std::thread t([&] { (void)l.client->SendMessage({}, channel, *c.msg, {extra}); });
    auto node = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
    ASSERT_TRUE(node);
    const std::string id = node->AttrGetter().OptionalString("id");
    EXPECT_EQ(id, c.name == "revoke" ? "SRV-1" : "SRV-2");
    EXPECT_EQ(node->AttrGetter().OptionalString("edit"), c.edit);
    const auto* plain = std::get_if<Bytes>(&node->GetChildByTag({"plaintext"}).Content);
    ASSERT_NE(plain, nullptr);
    E2E::Message inside;
    ASSERT_TRUE(inside.ParseFromArray(plain->data(), static_cast<int>(plain->size())));
    EXPECT_EQ(inside.conversation(), c.plaintext);
    EXPECT_EQ(plain->empty(), c.plaintext.empty());
    l.svc->SendNode(Node{"ack", {{"class", std::string("message")}, {"id", id}, {"t", std::string("1")}}, {}});
    t.join();
  }
}

TEST_F(SendAckTest, RequestsThatCannotBeSentFailBeforeAnythingIsSent) {
  auto unlinked = newClient(*startPeer(), container_->NewDevice(), *std::make_unique<EventRecorder>());
  auto l = loggedIn();
  E2E::Message msg = plainText("x");
  struct Case {
    std::string name;
    std::shared_ptr<Client> client;
    JID to;
    std::vector<SendRequestExtra> extra;
    std::string error;
  };
  SendRequestExtra notABot;
  notABot.InlineBotJID = pn("4915");
  const std::vector<Case> cases{
      {"two extras",
       l.client,
       pn("4916"),
       {SendRequestExtra{}, SendRequestExtra{}},
       "only one extra parameter may be provided to SendMessage"},
      {"device recipient", l.client, pn("4916", 3), {}, Error(ErrRecipientADJID).message()},
      {"not logged in", unlinked, pn("4916"), {}, Error(ErrNotLoggedIn).message()},
      {"inline bot that is no bot", l.client, pn("4916"), {notABot}, Error(ErrInvalidInlineBotID).message()},
      {"unknown server",
       l.client,
       testsupport::on("77", types::HostedServer),
       {},
       "can't send message to unknown server hosted"},
      {"other broadcast list",
       l.client,
       testsupport::on("123", types::BroadcastServer),
       {},
       "failed to get broadcast list members: " + Error(ErrBroadcastListUnsupported).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, err] = c.client->SendMessage({}, c.to, msg, c.extra);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.error);
    // Only a send that got as far as choosing its route is kept for retries.
    EXPECT_EQ(c.client->DangerousInternals().GetRecentMessage(c.to, resp.ID).IsEmpty(), c.name != "unknown server");
  }
  auto [peerResp, peerErr] = unlinked->SendPeerMessage({}, msg);
  ASSERT_TRUE(peerErr);
  EXPECT_TRUE(peerErr->is(ErrNotLoggedIn));
}

// Sends to a server no route serves fail after they were kept, so they fill the ring of sent
// messages without any traffic: it holds the last 256, and a reused id replaces its entry.
TEST_F(SendAckTest, TheRingKeepsTheLast256SentMessages) {
  auto l = loggedIn();
  const JID to = testsupport::on("77", types::HostedServer);
  std::vector<std::string> ids;
  for (size_t i = 0; i < RecentMessagesSize + 1; ++i) {
    E2E::Message m = plainText("m" + std::to_string(i));
    auto [resp, err] = l.client->SendMessage({}, to, m);
    ASSERT_TRUE(err && err->is(ErrUnknownServer));
    ids.push_back(resp.ID);
  }
  EXPECT_TRUE(l.client->DangerousInternals().GetRecentMessage(to, ids[0]).IsEmpty());
  EXPECT_EQ(l.client->DangerousInternals().GetRecentMessage(to, ids[1]).wa->conversation(), "m1");
  EXPECT_EQ(l.client->DangerousInternals().GetRecentMessage(to, ids.back()).wa->conversation(), "m256");
  EXPECT_TRUE(
      l.client->DangerousInternals().GetRecentMessage(testsupport::on("78", types::HostedServer), ids[1]).IsEmpty());
  SendRequestExtra again;
  again.ID = ids[1];
  E2E::Message replaced = plainText("replaced");
  (void)l.client->SendMessage({}, to, replaced, {again});
  EXPECT_EQ(l.client->DangerousInternals().GetRecentMessage(to, ids[1]).wa->conversation(), "replaced");
}

// ---- pure rules --------------------------------------------------------------------------------

TEST(MessageIDTest, IDsHaveTheirFixedForms) {
  EXPECT_EQ(makeMessageID(1700000000, std::nullopt, {}), "3EB0D0CA29646E22025521");
  EXPECT_EQ(makeFacebookMessageID(1700000000123, 0x01020304), 7130316800516031236);
  EXPECT_NE(makeMessageID(1700000000, pn("4915000", 7), {}), "3EB0D0CA29646E22025521");
  // The own device number does not enter the id.
  EXPECT_EQ(makeMessageID(1700000000, pn("4915000", 7), {}), makeMessageID(1700000000, pn("4915000", 2), {}));
  const std::int64_t fb = GenerateFacebookMessageID();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(ms.count() - (fb >> 22), 5000);
}

TEST(MessageDebugTimingsTest, TheLogTextNamesTheStepsInOrderAndOptionalOnesOnlyWhenTheyRan) {
  MessageDebugTimings t;
  t.Queue = std::chrono::milliseconds(2);
  EXPECT_EQ(t.LogText(), "queue=2ms marshal=0ms get_devices=0ms peer_encrypt=0ms send=0ms resp=0ms");
  t.LIDFetch = std::chrono::microseconds(1500);
  t.GroupEncrypt = std::chrono::milliseconds(3);
  t.Retry = std::chrono::milliseconds(4);
  t.GetParticipants = std::chrono::milliseconds(5);
  EXPECT_EQ(t.LogText(),
            "lid_fetch=1.5ms queue=2ms marshal=0ms get_participants=5ms get_devices=0ms group_encrypt=3ms "
            "peer_encrypt=0ms send=0ms resp=0ms retry=4ms");
}

TEST(ParticipantHashTest, HashesFollowTheDeviceTextsNotTheirOrder) {
  EXPECT_EQ(participantListHashV2({lid("123456", 0), lid("123456", 2)}), "2:HtKdnJH+");
  EXPECT_EQ(participantListHashV2({lid("123456", 2), lid("123456", 0)}), "2:HtKdnJH+");
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
  JID agent = lid("123456", 2);
  agent.RawAgent = 1;
  EXPECT_NE(participantListHashV2({lid("123456", 0), agent}), "2:HtKdnJH+");
}

TEST(ReportingTokenTest, ContentKeepsOnlyTheListedFieldsInFieldOrder) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"conversation", "0a 03 61 62 63", "0a 03 61 62 63"},
      {"context info reduced", "32 0d 0a 02 68 69 8a 01 06 0a 01 78 b0 01 01", "32 0a 0a 02 68 69 8a 01 03 b0 01 01"},
      {"unlisted fields only (message context info)", "9a 02 02 1a 00", ""},
      {"context info with nothing listed drops its tag", "32 07 0a 02 68 69 8a 01 00", "32 04 0a 02 68 69"},
      {"ordered by field number", "32 04 0a 02 68 69 0a 01 61", "0a 01 61 32 04 0a 02 68 69"},
      {"a group wire type empties the level", "0a 01 61 0b 0c", ""},
      {"nested message contributes its own fields", "aa 02 05 0a 03 0a 01 7a", "aa 02 05 0a 03 0a 01 7a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::hexEncode(getReportingToken(hex(c.in))), util::hexEncode(hex(c.out)));
  }
}

TEST(ReportingTokenTest, TheTokenIsTheTruncatedDigestUnderTheSecretsKey) {
  auto device = std::make_shared<store::Device>();
  auto client = Client::NewClient(device, nullptr);
  E2E::Message msg = plainText("abc");
  msg.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x07'));
  std::string plain;
  ASSERT_TRUE(msg.SerializeToString(&plain));
  const JID sender = pn("4915000", 7), chat = pn("4916000");
  Node n = client->DangerousInternals().GetMessageReportingToken(util::asBytes(plain), msg, sender, chat, "3EB0AA");
  ASSERT_EQ(n.Tag, "reporting");
  const Node& token = n.GetChildByTag({"reporting_token"});
  EXPECT_EQ(token.AttrGetter().OptionalString("v"), "2");
  auto key = generateMsgSecretKey(MsgSecretReportToken, chat, "3EB0AA", sender,
                                  util::asBytes(msg.messagecontextinfo().messagesecret()))
                 .first;
  auto mac = util::HMACSHA256(key, hex("0a 03 61 62 63"));
  EXPECT_EQ(std::get<Bytes>(token.Content), Bytes(mac.begin(), mac.begin() + 16));
  // The secret itself takes no part: another serialisation with the same content gives the
  // same token.
  E2E::Message other = plainText("abc");
  std::string otherPlain;
  ASSERT_TRUE(other.SerializeToString(&otherPlain));
  EXPECT_EQ(
      client->DangerousInternals().GetMessageReportingToken(util::asBytes(otherPlain), msg, sender, chat, "3EB0AA"), n);
}

TEST(MessageNodeAttributesTest, TypeMediaTypeEditAndButtonsFollowTheMessage) {
  struct Case {
    std::string name;
    std::function<void(E2E::Message&)> build;
    std::string type, media, edit, button;
  };
  const std::vector<Case> cases{
      {"text", [](E2E::Message& m) { m.set_conversation("x"); }, "text", "", "", ""},
      {"link title set empty", [](E2E::Message& m) { m.mutable_extendedtextmessage()->set_title(""); }, "media", "url",
       "", ""},
      {"voice note", [](E2E::Message& m) { m.mutable_audiomessage()->set_ptt(true); }, "media", "ptt", "", ""},
      {"gif", [](E2E::Message& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", "", ""},
      {"removed reaction inside ephemeral",
       [](E2E::Message& m) { m.mutable_ephemeralmessage()->mutable_message()->mutable_reactionmessage(); }, "reaction",
       "", "", ""},
      {"poll vote", [](E2E::Message& m) { m.mutable_pollupdatemessage(); }, "poll", "", "", ""},
      {"poll v2 is text", [](E2E::Message& m) { m.mutable_pollcreationmessagev2(); }, "text", "", "", ""},
      {"admin revoke", [](E2E::Message& m) { m.mutable_protocolmessage()->mutable_key()->set_fromme(false); }, "text",
       "", "8", ""},
      {"other protocol type beats a pin",
       [](E2E::Message& m) {
         m.mutable_protocolmessage()->mutable_key();
         m.mutable_protocolmessage()->set_type(E2E::ProtocolMessage_Type_EPHEMERAL_SETTING);
         m.mutable_pininchatmessage();
       },
       "text", "", "", ""},
      {"pin", [](E2E::Message& m) { m.mutable_pininchatmessage(); }, "text", "", "2", ""},
      {"undo keep for all",
       [](E2E::Message& m) {
         m.mutable_keepinchatmessage()->mutable_key()->set_fromme(true);
         m.mutable_keepinchatmessage()->set_keeptype(E2E::UNDO_KEEP_FOR_ALL);
       },
       "text", "", "7", ""},
      {"list in view-once",
       [](E2E::Message& m) {
         m.mutable_viewoncemessage()->mutable_message()->mutable_listmessage()->set_listtype(
             E2E::ListMessage_ListType_SINGLE_SELECT);
       },
       "media", "list", "", "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E::Message m;
    c.build(m);
    EXPECT_EQ(getTypeFromMessage(m), c.type);
    EXPECT_EQ(getMediaTypeFromMessage(m), c.media);
    EXPECT_EQ(getEditAttribute(m), c.edit);
    EXPECT_EQ(getButtonTypeFromMessage(m), c.button);
  }
  E2E::Message list;
  list.mutable_viewoncemessage()->mutable_message()->mutable_listmessage()->set_listtype(
      E2E::ListMessage_ListType_SINGLE_SELECT);
  EXPECT_EQ(getButtonAttributes(list),
            (binary::AttrMap{{"v", std::string("2")}, {"type", std::string("single_select")}}));
}

TEST(MessageBuilderTest, KeysNameTheAuthorAsTheChatKindNeeds) {
  auto device = std::make_shared<store::Device>();
  device->SetID(pn("4915000", 7));
  device->SetLID(lid("99887766", 7));
  auto client = Client::NewClient(device, nullptr);
  const JID group = testsupport::grp("1203630009");
  struct Case {
    std::string name;
    JID chat, sender;
    bool fromMe;
    std::string participant;
  };
  const std::vector<Case> cases{
      {"own message", group, JID{}, true, ""},
      {"own LID with a device", group, lid("99887766", 3), true, ""},
      {"member of a group", group, pn("4916000", 4), false, "4916000@s.whatsapp.net"},
      {"other party of a chat", pn("4916000"), pn("4916000", 4), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = client->BuildMessageKey(c.chat, c.sender, "ID1");
    EXPECT_EQ(key->remotejid(), c.chat.String());
    EXPECT_EQ(key->fromme(), c.fromMe);
    EXPECT_EQ(key->has_participant(), !c.participant.empty());
    EXPECT_EQ(key->participant(), c.participant);
  }
  types::MessageInfo info;
  info.Chat = pn("4916000");
  info.ID = "OLD";
  info.Timestamp = types::Time::Unix(1700000000);
  auto req = client->BuildHistorySyncRequest(info, 50);
  const auto& h = req->protocolmessage().peerdataoperationrequestmessage().historysyncondemandrequest();
  EXPECT_EQ(h.oldestmsgtimestampms(), 1700000000);
  EXPECT_EQ(h.ondemandmsgcount(), 50);
  auto edit = client->BuildEdit(group, "ID2", plainText("new"));
  const auto& pm = edit->editedmessage().message().protocolmessage();
  EXPECT_TRUE(pm.key().fromme());
  EXPECT_FALSE(pm.key().has_participant());
  EXPECT_EQ(pm.editedmessage().conversation(), "new");
  auto unavailable = client->BuildUnavailableMessageRequest(group, pn("4916000", 4), "ID3");
  EXPECT_EQ(unavailable->protocolmessage()
                .peerdataoperationrequestmessage()
                .placeholdermessageresendrequest(0)
                .messagekey()
                .participant(),
            "4916000@s.whatsapp.net");
  auto err = client->SetDisappearingTimer({}, testsupport::on("1", types::NewsletterServer), std::chrono::hours(1), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "can't set disappearing time in a newsletter chat");
}

TEST(PrivacyTokenRulesTest, OwnTokensAreIssuedOncePerSevenDayBucket) {
  // 2023-11-15 is a Wednesday; buckets start on Thursdays 00:00 UTC.
  const auto wednesday2359 = types::Time::Unix(1700092740);
  const auto thursday0001 = types::Time::Unix(1700092860);
  const auto wednesdayMorning = types::Time::Unix(1700038800);
  EXPECT_TRUE(shouldSendNewTCToken(types::Time{}, wednesday2359));
  EXPECT_FALSE(shouldSendNewTCToken(wednesdayMorning, wednesday2359));
  EXPECT_TRUE(shouldSendNewTCToken(wednesdayMorning, thursday0001));
  EXPECT_EQ(currentTCTokenCutoffTimestamp(thursday0001).Unix(), 1700092800 - 3 * 604800);
  for (const auto& [jid, qualifies] :
       std::vector<std::pair<JID, bool>>{{pn("4916000", 5), true},
                                         {lid("998877"), true},
                                         {types::PSAJID, false},
                                         {testsupport::grp("1203630009"), false},
                                         {testsupport::on("1313", types::BotServer), false}}) {
    SCOPED_TRACE(jid.String());
    EXPECT_EQ(shouldSendTCTokenInChatAction(jid), qualifies);
    EXPECT_EQ(shouldSendCsToken(jid), qualifies);
  }
}

// ---- the retry protocol ------------------------------------------------------------------------

class RetryTest : public SendTest {
 protected:
  // Alice and Bob with sessions in both directions, so Alice's next message is a plain one.
  void SetUp() override {
    SendTest::SetUp();
    alice = connect("4915000", 7);
    bob = connect("4916000", 7);
    auto [first, err] = send(*alice, bob->jid.ToNonAD(), plainText("one"));
    ASSERT_FALSE(err) << err->message();
    ASSERT_TRUE(waitMessage(*bob, first.ID));
    auto [back, backErr] = send(*bob, alice->jid.ToNonAD(), plainText("back"));
    ASSERT_FALSE(backErr) << backErr->message();
    ASSERT_TRUE(waitMessage(*alice, back.ID));
  }

  void TearDown() override {
    alice.reset();
    bob.reset();
    SendTest::TearDown();
  }

  // Bob loses his session with Alice, so nothing she sends on it decrypts.
  void dropBobsSession() {
    const std::string addr = fmt::format("{}:{}", alice->jid.SignalAddressUser(), alice->jid.Device);
    ASSERT_TRUE(bob->client->Store->Sessions()->DeleteSession({}, addr));
  }

  std::vector<Node> retryReceiptsFor(const JID& from, const std::string& id) {
    std::vector<Node> out;
    for (const auto& r : relay_.Receipts()) {
      auto ag = r.node.AttrGetter();
      if (r.from == from && ag.OptionalString("id") == id && ag.OptionalString("type") == "retry")
        out.push_back(r.node);
    }
    return out;
  }

  // The events of a message that carried the group's sender key.
  static size_t withSenderKey(Account& a, const std::string& id, const JID& group) {
    size_t n = 0;
    for (const auto& m : all<events::Message>(a.events))
      n += m.Info.ID == id && m.Message->senderkeydistributionmessage().groupid() == group.String() ? 1 : 0;
    return n;
  }

  static size_t messagesWithID(Account& a, const std::string& id) {
    size_t n = 0;
    for (const auto& m : all<events::Message>(a.events)) n += m.Info.ID == id ? 1 : 0;
    return n;
  }

  std::unique_ptr<Account> alice, bob;
};

TEST_F(RetryTest, ALostSessionIsMendedByRetryReceiptsAndOneResendEach) {
  dropBobsSession();
  auto [sent, err] = send(*alice, bob->jid.ToNonAD(), plainText("two"));
  ASSERT_FALSE(err) << err->message();

  // The first receipt asks on the old session; the resend fails there too, so the second
  // hands over a fresh bundle and the resend built from it decrypts.
  auto atBob = waitMessage(*bob, sent.ID, "two");
  ASSERT_TRUE(atBob);
  EXPECT_EQ(atBob->Info.Sender, alice->jid);
  EXPECT_EQ(bob->events.count<events::UndecryptableMessage>(), 2u);
  auto receipts = retryReceiptsFor(bob->jid, sent.ID);
  ASSERT_EQ(receipts.size(), 2u);
  for (size_t i = 0; i < receipts.size(); ++i) {
    SCOPED_TRACE(i);
    const Node& r = receipts[i];
    auto retry = r.GetChildByTag({"retry"}).AttrGetter();
    EXPECT_EQ(retry.OptionalInt("count"), static_cast<int64_t>(i + 1));
    EXPECT_EQ(retry.OptionalString("id"), sent.ID);
    const auto* reg = std::get_if<Bytes>(&r.GetChildByTag({"registration"}).Content);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(*reg, util::bigEndian(bob->client->Store->RegistrationID, 4));
    auto keys = r.GetOptionalChildByTag({"keys"});
    ASSERT_EQ(keys.found, i == 1);
    if (!keys.found) continue;
    std::vector<std::string> tags;
    for (const auto& c : keys.node.GetChildren()) tags.push_back(c.Tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
    EXPECT_EQ(std::get<Bytes>(keys.node.GetChildByTag({"identity"}).Content).size(), 32u);
  }

  // Each receipt got one resend to Bob's device alone, counted and under the same ID.
  std::vector<std::string> resendTypes;
  for (int i = 0; i < 3 && resendTypes.size() < 2; ++i) {
    auto n = alice->svc->Next(
        [&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == sent.ID; });
    if (!n) break;
    if (!n->GetOptionalChildByTag({"enc"}).found) continue;  // the original send
    auto ag = n->AttrGetter();
    EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), bob->jid);
    EXPECT_FALSE(ag.Bool("device_fanout"));
    auto enc = n->GetChildByTag({"enc"}).AttrGetter();
    EXPECT_EQ(enc.OptionalInt("count"), static_cast<int64_t>(resendTypes.size() + 1));
    resendTypes.push_back(enc.OptionalString("type"));
  }
  EXPECT_EQ(resendTypes, (std::vector<std::string>{"msg", "pkmsg"}));
  EXPECT_EQ(messagesWithID(*bob, sent.ID), 1u);
}

TEST_F(RetryTest, ARetryReceiptFromAUserTheMessageWasNotSentToGetsNoResend) {
  auto carol = connect("4917000", 7);
  struct Case {
    const char* why;
    bool hookFindsByIDAlone;
  };
  const Case cases[] = {
      {"the kept message is looked up under the requester's chat and missed", false},
      // Such a hook would hand out any message: the chat the ring kept it under refuses Carol.
      {"an application hook finds the message by its id alone", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string text = std::string("for bob only: ") + tc.why;
    auto [sent, err] = send(*alice, bob->jid.ToNonAD(), plainText(text));
    ASSERT_FALSE(err) << err->message();
    ASSERT_TRUE(waitMessage(*bob, sent.ID));
    if (tc.hookFindsByIDAlone) {
      alice->client->GetMessageForRetry =
          [id = sent.ID, text](const JID&, const JID&, const std::string& asked) -> std::shared_ptr<E2E::Message> {
        return asked == id ? std::make_shared<E2E::Message>(plainText(text)) : nullptr;
      };
    }
    const size_t failuresBefore = alice->log->count("Failed to handle retry receipt");
    const size_t refusalsBefore = alice->log->count("which was not sent to it");
    // Carol asks for Bob's message, naming Bob as the chat, with a bundle for a fresh session.
    Node forged{
        "receipt",
        {{"id", sent.ID}, {"to", alice->jid}, {"type", std::string("retry")}, {"recipient", bob->jid.ToNonAD()}},
        std::vector<Node>{
            Node{"retry",
                 {{"count", int64_t{2}}, {"id", sent.ID}, {"t", std::string("1700000000")}, {"v", int64_t{1}}},
                 {}},
            Node{"registration", {}, util::bigEndian(carol->client->Store->RegistrationID, 4)}}};
    ASSERT_TRUE(carol->client->DangerousInternals().SendNodeAndGetData({}, forged));
    eventually([&] { return alice->log->count("Failed to handle retry receipt") != failuresBefore; },
               std::chrono::seconds(10), std::chrono::milliseconds(10));
    EXPECT_EQ(alice->log->count("Failed to handle retry receipt"), failuresBefore + 1);
    EXPECT_EQ(alice->log->count("which was not sent to it"), refusalsBefore + 1);
    EXPECT_EQ(alice->log->count("Sent retry #"), 0u);
    // The handler has ended: nothing went to Carol.
    EXPECT_FALSE(alice->svc->Next(
        [&](const Node& n) {
          return n.Tag == "message" && n.AttrGetter().OptionalJIDOrEmpty("to").User == carol->jid.User;
        },
        std::chrono::milliseconds(0)));
  }
}

// Once a message has left the ring of recent sends, a one-to-one receipt names no chat but its
// requester's. Only the retry store still knows whom the message went to; without it, even an
// application hook that has the message resends nothing.
TEST_F(RetryTest, BeyondTheRingOnlyTheRetryStoreTellsWhomAMessageWasSentTo) {
  auto carol = connect("4917000", 7);
  // A retry receipt of `from` for the id, under its own chat, on the session it has.
  auto askFor = [&](Account& from, const std::string& id) {
    Node r{
        "receipt",
        {{"id", id}, {"to", alice->jid}, {"type", std::string("retry")}},
        std::vector<Node>{
            Node{"retry", {{"count", int64_t{1}}, {"id", id}, {"t", std::string("1700000000")}, {"v", int64_t{1}}}, {}},
            Node{"registration", {}, util::bigEndian(from.client->Store->RegistrationID, 4)}}};
    ASSERT_TRUE(from.client->DangerousInternals().SendNodeAndGetData({}, r));
  };
  struct Case {
    const char* why;
    bool retryStore;
    // Resends logged after Bob's and after Carol's request.
    size_t afterBob, afterCarol;
  };
  const Case cases[] = {
      {"an application hook finds the message by its id alone", false, 0, 0},
      {"the retry store keeps the message under Bob's chat", true, 1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    alice->client->UseRetryMessageStore = tc.retryStore;
    const std::string text = std::string("long ago, for bob: ") + tc.why;
    auto [sent, err] = send(*alice, bob->jid.ToNonAD(), plainText(text));
    ASSERT_FALSE(err) << err->message();
    ASSERT_TRUE(waitMessage(*bob, sent.ID));
    alice->client->GetMessageForRetry =
        [id = sent.ID, text](const JID&, const JID&, const std::string& asked) -> std::shared_ptr<E2E::Message> {
      return asked == id ? std::make_shared<E2E::Message>(plainText(text)) : nullptr;
    };
    // Sends to a server no route serves are kept and go nowhere: they push the message out.
    const JID nowhere = testsupport::on("77", types::HostedServer);
    for (size_t i = 0; i < RecentMessagesSize; ++i) {
      E2E::Message filler = plainText("filler");
      (void)alice->client->SendMessage({}, nowhere, filler);
    }
    ASSERT_TRUE(alice->client->DangerousInternals().GetRecentMessage(bob->jid.ToNonAD(), sent.ID).IsEmpty());

    const size_t resendsBefore = alice->log->count("Sent retry #");
    const size_t handledBefore = alice->log->count("Failed to handle retry receipt") + resendsBefore;
    askFor(*bob, sent.ID);
    eventually(
        [&] {
          return alice->log->count("Failed to handle retry receipt") + alice->log->count("Sent retry #") >
                 handledBefore;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    EXPECT_EQ(alice->log->count("Sent retry #"), resendsBefore + tc.afterBob);
    askFor(*carol, sent.ID);
    eventually(
        [&] {
          return alice->log->count("Failed to handle retry receipt") + alice->log->count("Sent retry #") >
                 handledBefore + 1;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    EXPECT_EQ(alice->log->count("Sent retry #"), resendsBefore + tc.afterCarol);
    EXPECT_EQ(alice->log->count("No resend of " + sent.ID), tc.retryStore ? 0u : 2u);
    EXPECT_FALSE(alice->svc->Next(
        [&](const Node& n) {
          return n.Tag == "message" && n.AttrGetter().OptionalJIDOrEmpty("to").User == carol->jid.User;
        },
        std::chrono::milliseconds(0)));
  }
}

TEST_F(RetryTest, InAGroupOnlyMembersGetTheResendAndItCarriesTheSenderKey) {
  auto carol = connect("4917000", 7);
  const JID group = groups_->CreateGroup("Team", alice->jid.ToNonAD(), {bob->jid.ToNonAD()});
  auto [sent, err] = send(*alice, group, plainText("team news"));
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(waitMessage(*bob, sent.ID, "team news"));
  const size_t keysBefore = withSenderKey(*bob, sent.ID, group);

  // Carol is no member: her request is refused before anything is encrypted for her.
  ASSERT_TRUE(carol->client->DangerousInternals().SendNodeAndGetData(
      {}, testsupport::groupRetry(group, alice->jid, sent.ID, 1)));
  eventually([&] { return alice->log->count("Failed to handle retry receipt") != 0; }, std::chrono::seconds(10),
             std::chrono::milliseconds(10));
  EXPECT_EQ(alice->log->count("which was not sent to it"), 1u);

  // Bob is: he gets the message again, for his device alone and with the sender key.
  ASSERT_TRUE(bob->client->DangerousInternals().SendNodeAndGetData(
      {}, testsupport::groupRetry(group, alice->jid, sent.ID, bob->client->Store->RegistrationID)));
  std::optional<Node> resend;
  for (int i = 0; i < 3 && !resend; ++i) {
    auto n = alice->svc->Next(
        [&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == sent.ID; });
    if (!n) break;
    if (n->GetOptionalChildByTag({"enc"}).found && !n->GetOptionalChildByTag({"participants"}).found) resend = *n;
  }
  ASSERT_TRUE(resend);
  auto ag = resend->AttrGetter();
  EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), group);
  EXPECT_EQ(ag.OptionalJIDOrEmpty("participant"), bob->jid);
  EXPECT_EQ(resend->Attrs.Find("device_fanout"), nullptr);
  EXPECT_EQ(resend->GetChildByTag({"enc"}).AttrGetter().OptionalInt("count"), 1);
  // Bob decrypts it: one more event of that message carrying the group's sender key.
  EXPECT_TRUE(eventually([&] { return withSenderKey(*bob, sent.ID, group) > keysBefore; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(10)));
  EXPECT_FALSE(alice->svc->Next(
      [&](const Node& n) {
        return n.Tag == "message" && n.AttrGetter().OptionalJIDOrEmpty("participant") == carol->jid;
      },
      std::chrono::milliseconds(0)));
}

TEST_F(RetryTest, DisconnectCancelsTheWaitingRequestToThePhone) {
  struct Delay {
    util::Duration saved = RequestFromPhoneDelay;
    ~Delay() { RequestFromPhoneDelay = saved; }
  } restore;
  // Long enough that only the cancellation can end the wait.
  RequestFromPhoneDelay = std::chrono::hours(1);
  bob->client->AutomaticMessageRerequestFromPhone = true;
  dropBobsSession();
  auto [sent, err] = send(*alice, bob->jid.ToNonAD(), plainText("lost"));
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(relay_.WaitReceipt(
      [&](const auto& r) { return r.from == bob->jid && r.node.AttrGetter().OptionalString("type") == "retry"; }));
  bob->client->Disconnect();
  const std::string cancelled = fmt::format("Cancelled delayed request for message {} from phone", sent.ID);
  eventually([&] { return bob->log->count(cancelled) != 0; }, std::chrono::seconds(10), std::chrono::milliseconds(10));
  EXPECT_EQ(bob->log->count(cancelled), 1u);
  EXPECT_EQ(bob->log->count("Requested message"), 0u);
}

}  // namespace
}  // namespace parlo
