// Sending against a scripted service session: the acknowledgement, resends after a dropped
// connection, sends that go out side by side or in order, and the message builders.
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

// The clock_ and container_ the tests use are inherited. advanceUntil moves that clock, so waits
// of more than a minute end in little real time.
class SendAckTest : public testsupport::ClientFixture {};

TEST_F(SendAckTest, TheAcknowledgementFillsTheResponseAndIsAwaitedSeventyFiveSeconds) {
  auto l = loggedIn();
  const JID channel = testsupport::on("1203630001", types::NewsletterServer);

  // An acknowledgement with an error code: the error and the filled response together.
  std::optional<Client::SendOutcome> out;
  // SendMessage blocks until the acknowledgement or the timeout, so it runs on a thread of its own
  // while the test thread plays the service. The temporary shared pointer turns the built message
  // into an lvalue and keeps it alive until the call returns.
  std::thread t([&] { out = l.client->SendMessage({}, channel, *std::make_shared<E2E::Message>(plainText("post"))); });
  auto node = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->AttrGetter().OptionalString("type"), "text");
  const std::string id = node->AttrGetter().OptionalString("id");
  // The acknowledgement must repeat the id taken from the frame, since that is how it finds its
  // waiting send. The attributes go out as strings and come back typed: "1700000000" as the
  // timestamp in seconds, "42" as the integer ServerID and "479" as part of the error text.
  l.svc->SendNode(Node{"ack",
                       {{"class", std::string("message")},
                        {"id", id},
                        {"t", std::string("1700000000")},
                        {"server_id", std::string("42")},
                        {"error", std::string("479")}},
                       {}});
  // The sending thread writes `out` without a lock, so it may only be read after the join.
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
  // Taking the frame first makes sure the message has gone out before the clock moves. Otherwise
  // the 74 seconds could pass before the send has begun to wait.
  ASSERT_TRUE(l.svc->Next([](const Node& n) { return n.Tag == "message"; }));
  clock_.advance(std::chrono::seconds(74));
  // 74 seconds is one short of the limit. The fake clock moves at once but the sending thread
  // needs real time to react, so this short pause gives a send that ends too early the chance to
  // show itself in `done`.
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
  // The first frame is read and left unanswered, so the send is waiting for its acknowledgement
  // when the session closes.
  auto first = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(first);
  const std::string id = first->AttrGetter().OptionalString("id");
  l.svc->session().Close(1000);
  // The client reconnects by itself. This serves its next connection and gives a new session,
  // which must be used from here on because l.svc is the closed one.
  auto again = serveNext(*l.peer, stocked());
  ASSERT_TRUE(again);
  auto resent = again->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(resent) << resent.error().message();
  // The same id shows that this is the first message once more and not a new one.
  EXPECT_EQ(resent->AttrGetter().OptionalString("id"), id);
  // The resent frame gets no acknowledgement either, so only the passing of the client's clock can
  // end the send. The outcome then carries an error and still names the id that was used.
  EXPECT_TRUE(advanceUntil([&] { return done.load(); }));
  t.join();
  ASSERT_TRUE(out->second);
  EXPECT_EQ(out->first.ID, id);

  // The next send is not held up by the first.
  std::optional<Client::SendOutcome> next;
  // If the first send still held the send lock, this one would never put a frame on the wire and
  // the wait for it below would fail.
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
  // The text after << is evaluated only when the check fails, which is the case where the optional
  // error holds a value to dereference.
  EXPECT_FALSE(next->second) << next->second->message();
}

// Sends of one client started from several threads, each awaited on a thread of its own;
// what is left unanswered when a test stops early times out on the fake clock.
struct ParallelSends {
  using AdvanceUntil = std::function<bool(const std::function<bool()>&)>;
  ParallelSends(Client& c, AdvanceUntil a) : client(c), advanceUntil(std::move(a)) {}
  // Unanswered sends would block the joins, so the clock is first advanced until as many sends are
  // done as threads were started. The joins must follow, because destroying a joinable std::thread
  // ends the process. Tests declare this object after the logged-in client, so it is destroyed
  // first and no thread outlives the client it refers to.
  ~ParallelSends() {
    (void)advanceUntil([&] { return finished() == threads.size(); });
    for (auto& t : threads) t.join();
  }
  // Starts a send to `to` and gives back the next message frame the service gets.
  util::Result<Node> start(peer::ServiceSession& svc, const JID& to) {
    // The thread keeps a reference to its slot while later calls add more. A deque leaves
    // references to its elements valid when it grows at the end; a vector would move them, and a
    // slot with an atomic cannot be moved at all.
    auto& slot = outcomes.emplace_back();
    // `to` is captured by value because the caller's reference may end before the thread runs. The
    // outcome is stored before `done` is set, so whoever sees `done` as true can read the outcome
    // without joining the thread.
    threads.emplace_back([this, to, &slot] {
      slot.outcome = client.SendMessage({}, to, *std::make_shared<E2E::Message>(plainText("to " + to.User)));
      slot.done = true;
    });
    // The frame is the next one on this session, whichever send it belongs to. Waiting for it also
    // orders the sends: the test cannot start another before a frame has arrived.
    return svc.Next([](const Node& n) { return n.Tag == "message"; });
  }
  // Only the atomic flags are read, so this may be called while sends are still running.
  std::size_t finished() const {
    return static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.done.load(); }));
  }
  // A slot belongs to one send and has the same index as its thread, so outcomes[1] is the second
  // send started. The outcome stays empty until the send returns.
  struct Slot {
    std::atomic<bool> done{false};
    std::optional<Client::SendOutcome> outcome;
  };
  // Held by reference: the client must live until the destructor has joined the threads.
  Client& client;
  AdvanceUntil advanceUntil;
  std::deque<Slot> outcomes;
  std::vector<std::thread> threads;
};

// Acknowledges the message with no error attribute, so the send that waits for this id returns
// without an error.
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
  // Only the second chat's message is acknowledged. Its send must finish while the first, in slot
  // 0, is still waiting, which shows that the acknowledgement reached the right send and that the
  // chats do not block each other.
  ack(*l.svc, *other);
  ASSERT_TRUE(eventually([&] { return sends.outcomes[1].done.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(sends.outcomes[1].outcome->second);
  EXPECT_FALSE(sends.outcomes[0].done.load());

  // The first message to this chat is still unacknowledged here. A frame with a different id
  // proves that a new message went out and not a repeat of the first.
  auto second = sends.start(*l.svc, a);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->AttrGetter().OptionalJIDOrEmpty("to"), a);
  EXPECT_NE(second->AttrGetter().OptionalString("id"), first->AttrGetter().OptionalString("id"));
  // The acknowledgements come in reverse order, so matching them to sends by arrival instead of by
  // id would not do.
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
  // The second send starts only after the service has the first frame, so `order` holds the ids in
  // the order they went out.
  for (int i = 0; i < 2; ++i) {
    auto sent = sends.start(*l.svc, a);
    ASSERT_TRUE(sent) << sent.error().message();
    order.push_back(sent->AttrGetter().OptionalString("id"));
  }
  // Neither message has been acknowledged, so both sends are still waiting when the connection
  // goes.
  l.svc->session().Close(1000);
  auto again = serveNext(*l.peer, stocked());
  ASSERT_TRUE(again);
  // The newer send starts once the connection is back; the first frame on it is a resend.
  auto resent = sends.start(*again, a);
  ASSERT_TRUE(resent) << resent.error().message();
  // `seen` gathers the ids as they arrive on the new connection. With two messages taken by the
  // drop and one new send, three frames are expected: the one `start` returned and two more from
  // the loop below.
  std::vector<std::string> seen{resent->AttrGetter().OptionalString("id")};
  ack(*again, *resent);
  for (int i = 0; i < 2; ++i) {
    auto next = again->Next([](const Node& n) { return n.Tag == "message"; });
    ASSERT_TRUE(next) << next.error().message();
    seen.push_back(next->AttrGetter().OptionalString("id"));
    ack(*again, *next);
  }
  ASSERT_TRUE(eventually([&] { return sends.finished() == 3; }, std::chrono::seconds(10)));
  // The id of the newest message has to come from its outcome, because the frame that `start`
  // returned was a resend. It is read only after all three sends are finished. Comparing the whole
  // lists then checks the order and that nothing was lost or sent twice.
  order.push_back(sends.outcomes[2].outcome->first.ID);
  EXPECT_EQ(seen, order);
  for (const auto& o : sends.outcomes) EXPECT_FALSE(o.outcome->second) << o.outcome->second->message();
}

// A group's timer is a group request; a refused timer is told apart from other failures.
TEST_F(SendAckTest, AGroupsDisappearingTimerIsSetByRequest) {
  auto opts = stocked();
  // Requests outside "w:g2" keep the default reply, so the login still works. Within it, an
  // expiration of "1" is the one value refused, with a 400, and every other request gets an empty
  // result.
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
  // The timer is sent in whole seconds: seven days is 7 * 24 * 3600 = 604800, and 90900 ms becomes
  // 90 because the fraction is cut off, not rounded. Zero changes the tag to not_ephemeral and
  // sends no expiration, which reads back as an empty string.
  const std::vector<Case> cases{
      {"seven days", std::chrono::hours(24 * 7), "ephemeral", "604800", false},
      {"fraction truncated", std::chrono::milliseconds(90900), "ephemeral", "90", false},
      {"off", util::Duration::zero(), "not_ephemeral", "", false},
      {"refused", std::chrono::seconds(1), "ephemeral", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No extra thread is needed, since onIQ answers the request without the test's help. The
    // request is read afterwards from what the session received.
    auto r = l.client->SetDisappearingTimer({}, group, c.timer, {});
    auto iq = l.svc->NextIQ("w:g2");
    ASSERT_TRUE(iq);
    const Node& child = iq->GetChildren().front();
    EXPECT_EQ(child.Tag, c.tag);
    EXPECT_EQ(child.AttrGetter().OptionalString("expiration"), c.expiration);
    EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), group);
    // A result that is false holds an error. The assertion stops the test on a mismatch, so
    // r.error() below is only read when there is one.
    ASSERT_EQ(!r, c.refused);
    if (c.refused) {
      // The error matches both the specific timer error and the bad request beneath it, so callers
      // can test for either.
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
  // Each message is built against a target id, SRV-1 or SRV-2. That id must end up as the id of
  // the outgoing frame, with edit code 8 for the revoke and 3 for the edit.
  const std::vector<Case> cases{
      {"revoke", l.client->BuildRevoke(channel, JID{}, "SRV-1"), "8", ""},
      {"edit", l.client->BuildEdit(channel, "SRV-2", plainText("fixed")), "3", "fixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRequestExtra extra;
    // An id set by the caller loses to the target's id in a channel, so CALLER-ID must not appear
    // on the wire.
    extra.ID = "CALLER-ID";
    // The thread refers to `extra` and `c` of this round; the join at the end of the round keeps
    // both alive for as long as it runs.
    std::thread t([&] { (void)l.client->SendMessage({}, channel, *c.msg, {extra}); });
    auto node = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
    ASSERT_TRUE(node);
    const std::string id = node->AttrGetter().OptionalString("id");
    EXPECT_EQ(id, c.name == "revoke" ? "SRV-1" : "SRV-2");
    EXPECT_EQ(node->AttrGetter().OptionalString("edit"), c.edit);
    // A channel message travels unencrypted in a plaintext child, so its bytes parse directly as a
    // message. get_if gives null if the content is of another kind.
    const auto* plain = std::get_if<Bytes>(&node->GetChildByTag({"plaintext"}).Content);
    ASSERT_NE(plain, nullptr);
    E2E::Message inside;
    ASSERT_TRUE(inside.ParseFromArray(plain->data(), static_cast<int>(plain->size())));
    EXPECT_EQ(inside.conversation(), c.plaintext);
    // Zero bytes also parse as a valid, empty message, so the conversation check alone could not
    // show that a revoke carries no payload at all.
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
  // An ordinary phone number user, so the check that the inline bot is really a bot must refuse
  // it.
  SendRequestExtra notABot;
  notABot.InlineBotJID = pn("4915");
  // Each case breaks one rule. The broadcast list is refused while its members are looked up,
  // before the message is kept, whereas the unknown server is noticed only when the route is
  // chosen, after it was kept.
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
    // The call is made on the test thread because each of these sends returns its error without
    // waiting for the service.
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
  // One send more than the ring holds: 257 messages, m0 to m256. The last one overwrites the
  // oldest entry, so m0 is gone and m1 is the oldest still found.
  for (size_t i = 0; i < RecentMessagesSize + 1; ++i) {
    E2E::Message m = plainText("m" + std::to_string(i));
    auto [resp, err] = l.client->SendMessage({}, to, m);
    ASSERT_TRUE(err && err->is(ErrUnknownServer));
    ids.push_back(resp.ID);
  }
  EXPECT_TRUE(l.client->DangerousInternals().GetRecentMessage(to, ids[0]).IsEmpty());
  EXPECT_EQ(l.client->DangerousInternals().GetRecentMessage(to, ids[1]).wa->conversation(), "m1");
  EXPECT_EQ(l.client->DangerousInternals().GetRecentMessage(to, ids.back()).wa->conversation(), "m256");
  // An entry is found by chat and id together, so a known id under another chat gives an empty
  // result.
  EXPECT_TRUE(
      l.client->DangerousInternals().GetRecentMessage(testsupport::on("78", types::HostedServer), ids[1]).IsEmpty());
  // Reusing the id of m1 must change what is found under it. A lookup that still gave "m1" would
  // make a retry send the old content.
  SendRequestExtra again;
  again.ID = ids[1];
  E2E::Message replaced = plainText("replaced");
  (void)l.client->SendMessage({}, to, replaced, {again});
  EXPECT_EQ(l.client->DangerousInternals().GetRecentMessage(to, ids[1]).wa->conversation(), "replaced");
}

// ---- pure rules --------------------------------------------------------------------------------

TEST(MessageIDTest, IDsHaveTheirFixedForms) {
  // With no own JID and no random bytes the id depends on the time alone, which makes it a fixed
  // value to compare with.
  EXPECT_EQ(makeMessageID(1700000000, std::nullopt, {}), "3EB0D0CA29646E22025521");
  // The milliseconds sit above the low 22 bits, which are filled from the random number.
  // 1700000000123 * 4194304 is 7130316800515899392; of 0x01020304 only the low 22 bits, 0x020304 =
  // 131844, are added, which gives 7130316800516031236.
  EXPECT_EQ(makeFacebookMessageID(1700000000123, 0x01020304), 7130316800516031236);
  EXPECT_NE(makeMessageID(1700000000, pn("4915000", 7), {}), "3EB0D0CA29646E22025521");
  // The own device number does not enter the id.
  EXPECT_EQ(makeMessageID(1700000000, pn("4915000", 7), {}), makeMessageID(1700000000, pn("4915000", 2), {}));
  const std::int64_t fb = GenerateFacebookMessageID();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Shifting right by 22 drops the random bits and gives back the creation time in milliseconds,
  // which may lie at most five seconds before the clock reading taken after it.
  EXPECT_LE(ms.count() - (fb >> 22), 5000);
}

TEST(MessageDebugTimingsTest, TheLogTextNamesTheStepsInOrderAndOptionalOnesOnlyWhenTheyRan) {
  MessageDebugTimings t;
  t.Queue = std::chrono::milliseconds(2);
  EXPECT_EQ(t.LogText(), "queue=2ms marshal=0ms get_devices=0ms peer_encrypt=0ms send=0ms resp=0ms");
  // The four steps set from here on were absent from the first text because they were zero. They
  // are set in another order than they are printed, so the text follows its own fixed order; 1500
  // microseconds print as 1.5ms.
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
  // The same two devices the other way round give the same hash, so callers need not sort the
  // list. An empty list still gives a prefixed hash, and the agent number counts because it is
  // part of the device's text.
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
  // Input and expected output are protobuf wire bytes. Lengths are rewritten when inner fields go:
  // in the reduced context info three bytes are dropped, so the inner length falls from 06 to 03
  // and the outer one from 0d to 0a. A group wire type discards even the valid field before it.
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
  // The secret is needed to derive the key, and it also becomes part of the serialised message,
  // where the filter must leave it out of the token's content.
  msg.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x07'));
  std::string plain;
  ASSERT_TRUE(msg.SerializeToString(&plain));
  const JID sender = pn("4915000", 7), chat = pn("4916000");
  Node n = client->DangerousInternals().GetMessageReportingToken(util::asBytes(plain), msg, sender, chat, "3EB0AA");
  ASSERT_EQ(n.Tag, "reporting");
  const Node& token = n.GetChildByTag({"reporting_token"});
  EXPECT_EQ(token.AttrGetter().OptionalString("v"), "2");
  // The expected key is derived separately from the secret, the chat, the message id and the
  // sender, so a change to any of these inputs gives another token.
  auto key = generateMsgSecretKey(MsgSecretReportToken, chat, "3EB0AA", sender,
                                  util::asBytes(msg.messagecontextinfo().messagesecret()))
                 .first;
  // These are the bytes of the conversation field alone, without the message context info that
  // `plain` also contains. The token is the first 16 of the digest's 32 bytes.
  auto mac = util::HMACSHA256(key, hex("0a 03 61 62 63"));
  EXPECT_EQ(std::get<Bytes>(token.Content), Bytes(mac.begin(), mac.begin() + 16));
  // The secret itself takes no part: another serialisation with the same content gives the
  // same token.
  E2E::Message other = plainText("abc");
  std::string otherPlain;
  ASSERT_TRUE(other.SerializeToString(&otherPlain));
  // `msg` is still passed beside the other bytes, because the key comes from its secret; only the
  // serialised content differs.
  EXPECT_EQ(
      client->DangerousInternals().GetMessageReportingToken(util::asBytes(otherPlain), msg, sender, chat, "3EB0AA"), n);
}

TEST(MessageNodeAttributesTest, TypeMediaTypeEditAndButtonsFollowTheMessage) {
  struct Case {
    std::string name;
    std::function<void(E2E::Message&)> build;
    std::string type, media, edit, button;
  };
  // The fields are judged by presence, not content: a link title set to an empty string already
  // makes the message media of kind url. Wrappers such as ephemeral and view-once are looked
  // through to the message inside.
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
         // A protocol message of a type other than revoke has no edit code, and the pin beside it
         // is not consulted. The admin revoke above sets no type and gets its 8 from the default
         // type and a key that is not from the sender.
         m.mutable_protocolmessage()->mutable_key();
         m.mutable_protocolmessage()->set_type(E2E::ProtocolMessage_Type_EPHEMERAL_SETTING);
         m.mutable_pininchatmessage();
       },
       "text", "", "", ""},
      {"pin", [](E2E::Message& m) { m.mutable_pininchatmessage(); }, "text", "", "2", ""},
      {"undo keep for all",
       [](E2E::Message& m) {
         // Code 7 needs both parts: the key marked as the sender's own and the undo keep type.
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
  // The button's attributes are also read through the view-once wrapper; single_select names the
  // list type.
  EXPECT_EQ(getButtonAttributes(list),
            (binary::AttrMap{{"v", std::string("2")}, {"type", std::string("single_select")}}));
}

// The own devices' copy wraps the message as a device-sent message with the chat and the
// message's context info beside it, byte for byte as the message types would write it; a
// group's or a channel's send has none.
TEST(MarshalMessageTest, TheOwnDevicesCopyIsTheDeviceSentMessageOfTheChat) {
  struct Case {
    std::string name;
    JID to;
    std::function<void(E2E::Message&)> build;
  };
  const JID user = testsupport::on("5511999990001", types::DefaultUserServer);
  const JID lid = testsupport::on("100000000000001", types::HiddenUserServer);
  const std::vector<Case> cases{
      {"empty message", user, [](E2E::Message&) {}},
      {"text", user, [](E2E::Message& m) { m.set_conversation("hello"); }},
      {"context info set empty", lid,
       [](E2E::Message& m) {
         m.set_conversation("x");
         // Calling the mutable accessor marks the context info as present although it is empty.
         // The copy must then carry an empty one too, since leaving it out would change the bytes.
         m.mutable_messagecontextinfo();
       }},
      {"secret and a long text (lengths of several bytes)", user,
       [](E2E::Message& m) {
         // Protobuf lengths take one byte up to 127 and two up to 16383, so a text of 20000 needs
         // three. The wrapper's own length must count them correctly.
         m.mutable_extendedtextmessage()->set_text(std::string(20000, 't'));
         m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
       }},
      {"image with caption", lid,
       [](E2E::Message& m) {
         m.mutable_imagemessage()->set_caption(std::string(200, 'c'));
         m.mutable_imagemessage()->set_mimetype("image/jpeg");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E::Message m;
    c.build(m);
    auto got = marshalMessage(c.to, &m);
    ASSERT_TRUE(got) << got.error().message();
    std::string plain;
    ASSERT_TRUE(m.SerializeToString(&plain));
    EXPECT_EQ(got->plaintext, util::toBytes(plain));
    E2E::Message dsm;
    // The expected bytes come from the generated protobuf types, so the copy has to match their
    // field order and lengths exactly. The inner message stays whole, and its context info is
    // repeated on the outer one only when it is present.
    dsm.mutable_devicesentmessage()->set_destinationjid(c.to.String());
    *dsm.mutable_devicesentmessage()->mutable_message() = m;
    if (m.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = m.messagecontextinfo();
    std::string want;
    ASSERT_TRUE(dsm.SerializeToString(&want));
    EXPECT_EQ(got->dsmPlaintext, util::toBytes(want));
    E2E::Message parsed;
    // Parsing the copy again shows that it is well formed and that the message inside it
    // serialises to the same bytes as the plain one.
    ASSERT_TRUE(parsed.ParseFromArray(got->dsmPlaintext.data(), static_cast<int>(got->dsmPlaintext.size())));
    EXPECT_EQ(parsed.devicesentmessage().destinationjid(), c.to.String());
    EXPECT_EQ(parsed.devicesentmessage().message().SerializeAsString(), plain);
  }
  E2E::Message text;
  text.set_conversation("to a group");
  auto group = marshalMessage(testsupport::on("120363000000001", types::GroupServer), &text);
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->dsmPlaintext.empty());
  EXPECT_FALSE(group->plaintext.empty());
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
  // The edit is nested: the outer edited message holds a message whose protocol message carries
  // the key and the new content. The key is marked as own, so even in a group it has no
  // participant.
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
  // This client was never connected, so the refusal has to come from the check of the chat's kind,
  // before any request is made.
  auto err = client->SetDisappearingTimer({}, testsupport::on("1", types::NewsletterServer), std::chrono::hours(1), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "can't set disappearing time in a newsletter chat");
}

TEST(PrivacyTokenRulesTest, OwnTokensAreIssuedOncePerSevenDayBucket) {
  // 2023-11-15 is a Wednesday; buckets start on Thursdays 00:00 UTC.
  const auto wednesday2359 = types::Time::Unix(1700092740);
  const auto thursday0001 = types::Time::Unix(1700092860);
  // The same bucket as Wednesday 23:59, which is 53940 seconds later. Thursday 00:01 is only 120
  // seconds after that and already in the next one.
  const auto wednesdayMorning = types::Time::Unix(1700038800);
  // A zero time stands for no token issued yet and always asks for one. After that the bucket
  // decides and not the age: about 15 hours within one bucket give no new token, while nearly the
  // same span across Thursday 00:00 does.
  EXPECT_TRUE(shouldSendNewTCToken(types::Time{}, wednesday2359));
  EXPECT_FALSE(shouldSendNewTCToken(wednesdayMorning, wednesday2359));
  EXPECT_TRUE(shouldSendNewTCToken(wednesdayMorning, thursday0001));
  // The cutoff is the start of the current bucket less three more: 1700092800 is 2811 * 604800, so
  // the result is the start of bucket 2808. The minute past midnight does not count.
  EXPECT_EQ(currentTCTokenCutoffTimestamp(thursday0001).Unix(), 1700092800 - 3 * 604800);
  // Both rules must agree for each JID: single users qualify by phone number, even with a device,
  // and by LID, while the PSA account, groups and bots do not.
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

}  // namespace
}  // namespace parlo
