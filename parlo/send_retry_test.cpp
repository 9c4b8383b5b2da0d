// Retry receipts between linked test accounts on the relay: a lost session mended by one resend
// each, and who may have a resend.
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
