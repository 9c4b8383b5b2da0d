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

namespace parlo {
namespace {

// The relay fixture, its helpers and the names the send tests share.
using namespace testsupport::sending;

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
  http.TrustedCAs = std::string(std::istreambuf_iterator<char>(ca), {});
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

}  // namespace
}  // namespace parlo
