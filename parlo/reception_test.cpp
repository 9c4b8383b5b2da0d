// Message reception between two linked test accounts through the protocol test peer's relay:
// the sending side encrypts with the Signal-protocol library directly over its own device
// store, the receiving client is the real one (the fixture: testing/parlo/reception_test_support.h).
#include <gtest/gtest.h>

#include "testing/parlo/reception_test_support.h"

namespace parlo {
namespace {

// The fixture, its helpers and the names the reception tests share.
using namespace testsupport::reception;
using testsupport::Sender;  // the Signal-library sender, not the client's part of that name

// Follows one message from the sender's cipher through decryption, event and receipt to the
// sender's own event. The same ciphertext is then sent again, and a second message shows that the
// session still works.
TEST_F(ReceptionTest, ADirectMessageIsDecryptedDispatchedConfirmedAndItsReplayIsRefused) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  // The first encryption after establish gives a pre-key message, which is what lets Alice set up
  // her side of the session.
  Sealed first = Sender{bob->client}.encrypt(alice->jid, text("hello alice"));
  EXPECT_EQ(first.type, "pkmsg");
  Node node{"message",
            {{"id", std::string("M1")}, {"type", std::string("text")}, {"notify", std::string("Bob")}},
            std::vector<Node>{encNode(first)}};
  relay_.SendMessage(bob->jid, alice->jid, node);

  auto msg = waitMessage(*alice, "M1");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Message->conversation(), "hello alice");
  // The sender keeps its device, while the chat is the bare user, so messages from several devices
  // of Bob fall into one chat.
  EXPECT_EQ(msg->Info.Sender, bob->jid);
  EXPECT_EQ(msg->Info.Chat, bob->jid.ToNonAD());
  EXPECT_FALSE(msg->Info.IsFromMe);
  EXPECT_FALSE(msg->Info.IsGroup);
  EXPECT_EQ(msg->Info.PushName, "Bob");
  EXPECT_EQ(msg->Info.Type, "text");
  EXPECT_EQ(msg->RetryCount, 0);

  // Confirmed with a delivery receipt, typed inactive before any presence; it reaches Bob
  // as his Receipt event.
  auto receipt = receiptFrom(*alice, "M1");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->node.AttrGetter().OptionalString("type"), "inactive");
  EXPECT_EQ(receipt->node.AttrGetter().OptionalJIDOrEmpty("to"), bob->jid);
  auto seen = bob->events.waitFor<events::Receipt>();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->MessageIDs, std::vector<std::string>{"M1"});
  EXPECT_EQ(seen->Type, "inactive");
  EXPECT_EQ(seen->Sender, alice->jid);
  EXPECT_EQ(relay_.Unacknowledged(alice->jid), 0u);

  // The same ciphertext once more: the library refuses the used message key, no second
  // event, and the node is still confirmed so the service stops sending it.
  node.Attrs.Set("id", std::string("M1-replay"));
  // The ID is new but the ciphertext is not, so the refusal has to come from the cipher and not
  // from a comparison of IDs.
  relay_.SendMessage(bob->jid, alice->jid, node);
  ASSERT_TRUE(receiptFrom(*alice, "M1-replay"));
  EXPECT_EQ(messagesWithID(*alice, "M1-replay"), 0u);
  // A replay is not reported as undecryptable either; the application hears nothing of it and only
  // the log mentions it.
  EXPECT_EQ(alice->events.count<events::UndecryptableMessage>(), 0u);
  EXPECT_GE(alice->log->count("Ignoring message M1-replay"), 1u);

  // The session goes on: a second message of the same session decrypts.
  Sealed second = Sender{bob->client}.encrypt(alice->jid, text("second"));
  relay_.SendMessage(bob->jid, alice->jid,
                     Node{"message", {{"id", std::string("M2")}}, std::vector<Node>{encNode(second)}});
  auto msg2 = waitMessage(*alice, "M2");
  ASSERT_TRUE(msg2);
  EXPECT_EQ(msg2->Message->conversation(), "second");
}

// A burst relayed at once: every message is dispatched once and in order, and each is
// confirmed once, with or without the decrypted-event buffer.
TEST_F(ReceptionTest, ABurstIsDispatchedInArrivalOrderAndEachIsConfirmedOnce) {
  // Each round has its own phone numbers, so the buffered run starts with accounts and sessions
  // that the first run has not touched.
  for (const bool buffer : {false, true}) {
    SCOPED_TRACE(buffer ? "with the buffer" : "without the buffer");
    auto alice = connect(buffer ? "4915001" : "4915000", 7, buffer);
    auto bob = connect(buffer ? "4916001" : "4916000");
    establish(*bob, alice->jid);
    constexpr int kBurst = 12;
    std::vector<Node> nodes;
    std::vector<std::string> ids;
    for (int i = 0; i < kBurst; ++i) {
      ids.push_back("B" + std::to_string(i));
      // The whole burst is encrypted before anything is sent, so the nodes can follow each other
      // without a pause. The text equals the ID, which exposes a payload dispatched under another
      // message's ID.
      nodes.push_back(Node{"message",
                           {{"id", ids.back()}},
                           std::vector<Node>{encNode(Sender{bob->client}.encrypt(alice->jid, text(ids.back())))}});
    }
    for (const auto& n : nodes) relay_.SendMessage(bob->jid, alice->jid, n);
    // Waiting for the last message is enough, because the messages before it must have been
    // dispatched by then if the order is kept.
    ASSERT_TRUE(receiptFrom(*alice, ids.back()));
    ASSERT_TRUE(waitMessage(*alice, ids.back()));

    std::vector<std::string> dispatched;
    for (const auto& m : all<events::Message>(alice->events)) {
      dispatched.push_back(m.Info.ID);
      EXPECT_EQ(m.Message->conversation(), m.Info.ID);
    }
    // Compared unsorted, since the order of dispatch is part of the promise. The confirmations
    // below are sorted on both sides, as text, so B10 comes before B2 in each list.
    EXPECT_EQ(dispatched, ids);
    std::vector<std::string> confirmed;
    for (const auto& r : relay_.Receipts()) {
      if (r.from == alice->jid) confirmed.push_back(r.node.AttrGetter().OptionalString("id"));
    }
    std::sort(confirmed.begin(), confirmed.end());
    auto sortedIDs = ids;
    std::sort(sortedIDs.begin(), sortedIDs.end());
    // Full lists are compared and not sets, so a message confirmed twice fails here as well as one
    // that was not confirmed.
    EXPECT_EQ(confirmed, sortedIDs);
    EXPECT_EQ(relay_.Unacknowledged(alice->jid), 0u);
    EXPECT_EQ(alice->events.count<events::UndecryptableMessage>(), 0u);
    alice->client->Disconnect();
    bob->client->Disconnect();
  }
}

// Messages that queued up while the node task was busy are decrypted together: when the first
// of them is dispatched, the stored session (and, with the buffer, every decrypted entry)
// already holds all of them, and they are dispatched and confirmed in arrival order.
TEST_F(ReceptionTest, QueuedMessagesAreCommittedTogetherBeforeAnyIsDispatchedOrConfirmed) {
  for (const bool buffer : {false, true}) {
    SCOPED_TRACE(buffer ? "with the buffer" : "without the buffer");
    auto alice = connect(buffer ? "4915002" : "4915003", 7, buffer);
    auto bob = connect(buffer ? "4916002" : "4916003");
    // Takes the sessions past their pre-key stage, which the assertion on the type "msg" in the
    // loop below relies on.
    converse(*alice, *bob);
    const std::string bobAddress = store::SignalAddressText(bob->jid.SignalAddress().raw());
    std::vector<std::pair<std::string, Sealed>> run;
    for (int i = 0; i < 5; ++i) {
      const std::string id = "R" + std::to_string(i);
      run.emplace_back(id, Sender{bob->client}.encrypt(alice->jid, text(id)));
      ASSERT_EQ(run.back().second.type, "msg");
    }
    // The handler blocks in this gate on the message HOLD, which keeps the node task busy while R0
    // to R4 queue up behind it.
    Gate gate;
    std::optional<Bytes> sessionAtFirst;
    size_t bufferedAtFirst = 0;
    alice->client->AddEventHandler([&](const Event& e) {
      const auto* m = std::any_cast<events::Message>(&e);
      if (m == nullptr) return;
      if (m->Info.ID == "HOLD") gate.hold();
      // Everything below runs once, at the moment the first message of the run is dispatched, and
      // records what the store holds then. The checks come later, on the test's own thread.
      if (m->Info.ID != "R0") return;
      // The lookup can fail and can also succeed without finding a session, so both layers are
      // tested before the bytes are copied.
      if (auto stored = alice->client->Store->Sessions()->GetSession({}, bobAddress); stored && *stored)
        sessionAtFirst = **stored;
      for (const auto& [id, sealed] : run) {
        // The lookup has to build its key just as the client does: kind "normal" and Bob's address
        // with its device. Any difference would give another key and count as not buffered.
        auto ev = alice->client->Store->EventBuf()->GetBufferedEvent(
            {}, decryptedBufferKey(sealed.data, {"normal", bob->jid.String()}));
        if (ev && *ev && !(*ev)->Plaintext.empty()) ++bufferedAtFirst;
      }
    });
    // Sends the run while the gate is closed. OPEN and HOLD in the expected order are not in run;
    // they are messages of the shared helpers.
    sendBehindHold(*alice, *bob, gate, run);
    ASSERT_TRUE(receiptFrom(*alice, "R4"));
    ASSERT_TRUE(waitMessage(*alice, "R4"));

    const std::vector<std::string> order{"OPEN", "HOLD", "R0", "R1", "R2", "R3", "R4"};
    EXPECT_EQ(messageOrder(alice->events), order);
    EXPECT_EQ(receiptOrder(*alice), order);
    auto final = alice->client->Store->Sessions()->GetSession({}, bobAddress);
    ASSERT_TRUE(final && *final);
    // The session seen at R0 must equal the one left after R4. Every decryption changes the
    // session, so equal bytes mean that all five were stored before the first dispatch.
    EXPECT_TRUE(sessionAtFirst == **final) << "the first message was dispatched before the run's session was stored";
    // With the buffer all five plaintexts must be stored by then; without it there must be none.
    EXPECT_EQ(bufferedAtFirst, buffer ? run.size() : 0u);
    EXPECT_EQ(relay_.Unacknowledged(alice->jid), 0u);
    alice->client->Disconnect();
    bob->client->Disconnect();
  }
}

// A message of such a run that fails touches no other: one that does not decrypt gets its
// retry receipt and acknowledgement between its neighbours' receipts; one whose handler fails
// stays unconfirmed, is delivered again on the next connection and then handled once.
TEST_F(ReceptionTest, AFailureInsideARunTouchesOnlyItsOwnMessage) {
  struct Case {
    const char* why;
    const char* alice;
    const char* bob;
    bool garbled;  // else its handler fails the first time
  };
  const Case cases[] = {
      {"the middle message does not decrypt", "4915004", "4916004", true},
      {"the handler of the middle message fails once", "4915005", "4916005", false},
  };
  // Both cases send X0, X1 and X2 as one run and spoil only X1, once in the cipher and once in the
  // handler. The neighbours must come through the same way in both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto alice = connect(c.alice, 7, /*buffer=*/true);
    auto bob = connect(c.bob);
    converse(*alice, *bob);
    std::vector<std::pair<std::string, Sealed>> run;
    for (const char* id : {"X0", "X1", "X2"}) run.emplace_back(id, Sender{bob->client}.encrypt(alice->jid, text(id)));
    // Flipping all bits of the last byte is sure to change it, whatever value it had.
    if (c.garbled) run[1].second.data.back() ^= 0xFF;  // its MAC no longer matches
    Gate gate;
    std::atomic<int> middleCalls{0};
    alice->client->AddEventHandlerWithSuccessStatus([&](const Event& e) {
      const auto* m = std::any_cast<events::Message>(&e);
      if (m == nullptr) return true;
      if (m->Info.ID == "HOLD") gate.hold();
      // The first call makes the counter 1 and returns false, the second makes it 2 and returns
      // true. The handler therefore fails exactly the first delivery of X1.
      if (m->Info.ID == "X1") return ++middleCalls > 1;
      return true;
    });
    sendBehindHold(*alice, *bob, gate, run);
    ASSERT_TRUE(receiptFrom(*alice, "X2"));
    ASSERT_TRUE(waitMessage(*alice, "X2"));

    if (c.garbled) {
      auto ack = ackFrom(*alice, "X1");
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->error, 0);
      auto retry = receiptFrom(*alice, "X1");
      ASSERT_TRUE(retry);
      EXPECT_EQ(retry->node.AttrGetter().OptionalString("type"), "retry");
      // The entry "!X1" stands for the undecryptable event, which keeps its place between X0 and
      // X2.
      EXPECT_EQ(messageOrder(alice->events), (std::vector<std::string>{"OPEN", "HOLD", "X0", "!X1", "X2"}));
      // The handler counts message events only, so a garbled message must leave the counter at
      // zero.
      EXPECT_EQ(middleCalls.load(), 0);
      EXPECT_EQ(relay_.Unacknowledged(alice->jid), 0u);
    } else {
      // The event list has X1 even though its handler failed, because the event was dispatched;
      // only the receipt is held back.
      EXPECT_EQ(messageOrder(alice->events), (std::vector<std::string>{"OPEN", "HOLD", "X0", "X1", "X2"}));
      EXPECT_EQ(receiptOrder(*alice), (std::vector<std::string>{"OPEN", "HOLD", "X0", "X2"}));
      // A confirmation that must not come cannot be polled for, so the test gives it a fixed time
      // to show up before counting.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(relay_.Unacknowledged(alice->jid), 1u);
      alice->client->Disconnect();
      // Connects the same account again, upon which the relay delivers the one node still
      // unacknowledged. X1 therefore appears a second time at the end of the event order.
      serve(*alice);
      ASSERT_TRUE(receiptFrom(*alice, "X1"));
      EXPECT_EQ(middleCalls.load(), 2);
      EXPECT_EQ(messageOrder(alice->events), (std::vector<std::string>{"OPEN", "HOLD", "X0", "X1", "X2", "X1"}));
      EXPECT_EQ(relay_.Unacknowledged(alice->jid), 0u);
    }
    alice->client->Disconnect();
    bob->client->Disconnect();
  }
}

// Devices sharing the store's file decrypt while another transaction holds its one writer:
// their ciphers run outside it, and each waits only to store what it wrote. Neither message is
// dispatched or confirmed before that, and both are once the writer is free.
TEST_F(ReceptionTest, DecryptionsOfTwoDevicesRunWhileAnotherHoldsTheStoresWriter) {
  struct Case {
    const char* why;
    const char* one;
    const char* two;
    const char* bob;
    bool preKey;  // else the sessions are past their pre-key stage
  };
  const Case cases[] = {
      {"pre-key messages", "4915020", "4915021", "4916020", true},
      {"normal messages", "4915022", "4915023", "4916022", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto one = connect(c.one, 7, /*buffer=*/true);
    auto two = connect(c.two, 7, /*buffer=*/true);
    auto bob = connect(c.bob);
    // The two setups decide the type of the next message: establish alone leaves the session at
    // pkmsg, while converse brings it to msg.
    for (Account* to : {one.get(), two.get()}) {
      if (c.preKey) {
        establish(*bob, to->jid);
      } else {
        converse(*to, *bob);
      }
    }
    // Both ciphertexts are made before the transaction begins, so that only reception has to run
    // while the writer is taken.
    const Sealed toOne = Sender{bob->client}.encrypt(one->jid, text("to one"));
    const Sealed toTwo = Sender{bob->client}.encrypt(two->jid, text("to two"));
    ASSERT_EQ(toOne.type, c.preKey ? "pkmsg" : "msg");
    constexpr std::string_view kDecrypted = "Decrypted event, storing it";
    // The setup may have written this log line already, so the counts are taken first and only an
    // increase is read as a new decryption.
    const size_t oneBefore = one->log->count(kDecrypted);
    const size_t twoBefore = two->log->count(kDecrypted);
    bool decryptedWhileHeld = false;
    size_t dispatchedWhileHeld = 0;
    size_t confirmedWhileHeld = 0;
    // The writer stays taken for as long as this callback runs. The messages are sent and the
    // state is sampled inside it, and returning frees the writer.
    auto held = container_->DB()->doTxn({}, [&](const Context&) -> Result<void> {
      relay_.SendMessage(bob->jid, one->jid,
                         Node{"message", {{"id", std::string("W1")}}, std::vector<Node>{encNode(toOne)}});
      relay_.SendMessage(bob->jid, two->jid,
                         Node{"message", {{"id", std::string("W2")}}, std::vector<Node>{encNode(toTwo)}});
      // The wait is bounded at four seconds, so a cipher that needs the writer gives false here
      // instead of a deadlock. The result is kept and asserted only after the transaction has
      // ended.
      decryptedWhileHeld =
          eventually([&] { return one->log->count(kDecrypted) > oneBefore && two->log->count(kDecrypted) > twoBefore; },
                     std::chrono::seconds(4));
      // Sampled before the callback returns, since the messages may be dispatched and confirmed as
      // soon as the writer is free.
      dispatchedWhileHeld = messagesWithID(*one, "W1") + messagesWithID(*two, "W2");
      for (const auto& r : relay_.Receipts()) {
        const std::string id = r.node.AttrGetter().OptionalString("id");
        // The condition adds 1 when a receipt belongs to one of the two messages and 0 otherwise,
        // so receipts from the setup do not count.
        confirmedWhileHeld += (r.from == one->jid && id == "W1") || (r.from == two->jid && id == "W2");
      }
      return util::ok();
    });
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(decryptedWhileHeld) << "a cipher waited for the writer";
    EXPECT_EQ(dispatchedWhileHeld, 0u);
    EXPECT_EQ(confirmedWhileHeld, 0u);
    // With the writer free again, both messages must now arrive and be confirmed without having
    // been sent a second time.
    auto first = waitMessage(*one, "W1");
    auto second = waitMessage(*two, "W2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Message->conversation(), "to one");
    EXPECT_EQ(second->Message->conversation(), "to two");
    EXPECT_TRUE(receiptFrom(*one, "W1"));
    EXPECT_TRUE(receiptFrom(*two, "W2"));
    for (Account* a : {one.get(), two.get(), bob.get()}) a->client->Disconnect();
  }
}

// A decryption whose buffer row the store refuses stores nothing of it either: the session
// (and, for a pre-key message, the one-time pre-key) stays as it was, and the same ciphertext
// decrypts when it comes again.
TEST_F(ReceptionTest, ADecryptionWhoseRowIsRefusedLeavesTheSessionForTheNextDelivery) {
  struct Case {
    const char* why;
    const char* alice;
    const char* bob;
    bool preKey;
  };
  const Case cases[] = {
      {"pre-key message", "4915024", "4916024", true},
      {"normal message", "4915025", "4916025", false},
  };
  // Runs one statement on the shared database. A failed assertion leaves only this lambda, not the
  // test around it.
  auto sql = [&](const std::string& statement) {
    auto r = store::sqlstore::execute(*container_->DB(), {}, statement);
    ASSERT_TRUE(r) << r.error().message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto alice = connect(c.alice, 7, /*buffer=*/true);
    auto bob = connect(c.bob);
    if (c.preKey) {
      establish(*bob, alice->jid);
    } else {
      converse(*alice, *bob);
    }
    const std::string bobAddress = store::SignalAddressText(bob->jid.SignalAddress().raw());
    // Captures Bob's session in Alice's store and her count of uploaded pre-keys as a pair, so
    // that one comparison covers both. A failed lookup is reported and gives an empty session or
    // -1.
    auto state = [&] {
      auto session = alice->client->Store->Sessions()->GetSession({}, bobAddress);
      auto preKeys = alice->client->Store->PreKeys()->UploadedPreKeyCount({});
      EXPECT_TRUE(session && preKeys);
      return std::make_pair(session ? *session : std::nullopt, preKeys ? *preKeys : -1);
    };
    const auto before = state();
    const Sealed sealed = Sender{bob->client}.encrypt(alice->jid, text("again"));
    ASSERT_EQ(sealed.type, c.preKey ? "pkmsg" : "msg");
    // The trigger makes each insert into the buffer table fail while the rest of the database
    // keeps working. In SQLite this abort undoes only the failing statement, so the session change
    // is gone only if the client rolls back the transaction around it.
    sql("CREATE TRIGGER refuse_buffer BEFORE INSERT ON parlo_event_buffer BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Taken before the send, so that the wait is for a new event and not for one left from the
    // setup.
    const size_t undecryptable = alice->events.count<events::UndecryptableMessage>();
    relay_.SendMessage(bob->jid, alice->jid,
                       Node{"message", {{"id", std::string("F1")}}, std::vector<Node>{encNode(sealed)}});
    auto failed = alice->events.waitFor<events::UndecryptableMessage>(undecryptable);
    // Dropped before the outcome is asserted, because the second delivery needs the table to
    // accept rows again.
    sql("DROP TRIGGER refuse_buffer");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Info.ID, "F1");
    // Neither the session nor the pre-key count may have moved. Had the session been stored, its
    // message key would be used up and the next delivery refused.
    EXPECT_EQ(state(), before);

    relay_.SendMessage(bob->jid, alice->jid,
                       Node{"message", {{"id", std::string("F1-again")}}, std::vector<Node>{encNode(sealed)}});
    auto msg = waitMessage(*alice, "F1-again");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Message->conversation(), "again");
    const auto after = state();
    EXPECT_NE(after.first, before.first);
    // A pre-key message uses up one one-time pre-key when it is finally stored, a normal message
    // uses none. The session has to change in both cases.
    EXPECT_EQ(after.second, before.second - (c.preKey ? 1 : 0));
    alice->client->Disconnect();
    bob->client->Disconnect();
  }
}

// A group message first arrives without the sender key it needs, then another arrives together
// with that key. The first must fail cleanly and must not spoil the second.
TEST_F(ReceptionTest, AGroupMessageDecryptsOnceTheSenderKeyWasDistributed) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  const std::string group = "120363000000000001@g.us";
  const JID groupJID = *types::ParseJID(group);
  Sender bobSide{bob->client};
  // Created before either group message is encrypted. A receiver can step a sender key forward but
  // not back, so a distribution from this point also opens the second message, even though the
  // first was never read.
  const Bytes skdm = bobSide.distribution(group);

  // Before the distribution Alice has no sender key: undecryptable, reported unavailable,
  // plainly acknowledged.
  Sealed early = bobSide.groupEncrypt(group, text("too early"));
  Node earlyNode{"message", {{"id", std::string("G0")}, {"participant", bob->jid}}, std::vector<Node>{encNode(early)}};
  relay_.SendMessage(groupJID, alice->jid, earlyNode);
  auto undecryptable = alice->events.waitFor<events::UndecryptableMessage>();
  ASSERT_TRUE(undecryptable);
  EXPECT_EQ(undecryptable->Info.ID, "G0");
  // The missing sender key is reported as unavailable, unlike a broken pairwise payload, and the
  // acknowledgement carries error 0.
  EXPECT_TRUE(undecryptable->IsUnavailable);
  auto ack = ackFrom(*alice, "G0");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->error, 0);
  EXPECT_EQ(ack->nodeClass, "message");

  // The distribution arrives pairwise next to the group payload, as senders send it.
  E2E::Message carrier;
  carrier.mutable_senderkeydistributionmessage()->set_groupid(group);
  carrier.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(skdm.begin(), skdm.end()));
  // The node built from these holds the pairwise payload first and the group payload second. The
  // sender key must be taken from the first before the second can be opened.
  Sealed pairwise = bobSide.encrypt(alice->jid, carrier);
  Sealed grouped = bobSide.groupEncrypt(group, text("hello group"));
  relay_.SendMessage(groupJID, alice->jid,
                     Node{"message",
                          {{"id", std::string("G1")}, {"participant", bob->jid}},
                          std::vector<Node>{encNode(pairwise), encNode(grouped)}});
  // Matched by text as well as by ID, because the pairwise carrier shares the ID G1 and has no
  // text of its own.
  auto hello = waitMatching<events::Message>(alice->events, [](const events::Message& m) {
    return m.Info.ID == "G1" && m.Message->conversation() == "hello group";
  });
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->Info.IsGroup);
  EXPECT_EQ(hello->Info.Chat, groupJID);
  EXPECT_EQ(hello->Info.Sender, bob->jid);
  auto receipt = receiptFrom(*alice, "G1");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->node.AttrGetter().OptionalJIDOrEmpty("participant"), bob->jid);
}

// A poll's secret travels in the poll message, and a vote is encrypted with a key derived from it.
// Alice can open a vote only because her client kept the secret when the poll arrived.
TEST_F(ReceptionTest, APollVoteOpensWithTheMessageSecretOfThePoll) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  Sender bobSide{bob->client};

  // Bob's poll: its secret is kept on his side as a send keeps it, and reaches Alice inside
  // the message.
  auto poll = bob->client->BuildPollCreation("Lunch?", {"yes", "no"}, 1);
  // This refers into the poll message, so poll has to live as long as the secret is used, which is
  // until the second poll is stored below.
  const std::string& secret = poll->messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);
  // Filed under chat, sender and message ID. The poll info below repeats these three values, and
  // building the vote depends on finding the secret under them.
  ASSERT_TRUE(bob->client->Store->MsgSecrets()->PutMessageSecret({}, alice->jid.ToNonAD(), bob->jid, "POLL1",
                                                                 util::toBytes(secret)));
  relay_.SendMessage(
      bob->jid, alice->jid,
      Node{"message", {{"id", std::string("POLL1")}}, std::vector<Node>{encNode(bobSide.encrypt(alice->jid, *poll))}});
  ASSERT_TRUE(waitMessage(*alice, "POLL1"));

  // Describes the poll as Bob sees it: the chat is Alice and the message is his own.
  types::MessageInfo pollInfo;
  pollInfo.Chat = alice->jid.ToNonAD();
  pollInfo.Sender = bob->jid;
  pollInfo.IsFromMe = true;
  pollInfo.ID = "POLL1";
  auto vote = bob->client->BuildPollVote({}, pollInfo, {"yes"});
  ASSERT_TRUE(vote) << vote.error().message();
  relay_.SendMessage(
      bob->jid, alice->jid,
      Node{"message", {{"id", std::string("VOTE1")}}, std::vector<Node>{encNode(bobSide.encrypt(alice->jid, **vote))}});
  auto voteEvt = waitMessage(*alice, "VOTE1");
  ASSERT_TRUE(voteEvt);
  auto opened = alice->client->DecryptPollVote({}, *voteEvt);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->get()->selectedoptions_size(), 1);
  // A vote does not carry the option texts but their hashes, so the selected option is compared
  // with the hash of "yes".
  EXPECT_EQ(util::toBytes(opened->get()->selectedoptions(0)), HashPollOptions({"yes"})[0]);

  // A vote that names a poll Alice never saw has no secret to open it with.
  pollInfo.ID = "POLL-UNKNOWN";
  // Bob's store gets a secret for the unknown poll too, otherwise building the vote would already
  // fail and Alice's lookup would not be reached.
  ASSERT_TRUE(bob->client->Store->MsgSecrets()->PutMessageSecret({}, alice->jid.ToNonAD(), bob->jid, "POLL-UNKNOWN",
                                                                 util::toBytes(secret)));
  auto stray = bob->client->BuildPollVote({}, pollInfo, {"no"});
  ASSERT_TRUE(stray);
  // The event of the real vote is reused with only its message replaced, so the stray vote needs
  // no trip through the relay and the poll ID it names is what makes the difference.
  events::Message strayEvt = *voteEvt;
  strayEvt.Message = *stray;
  auto refused = alice->client->DecryptPollVote({}, strayEvt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrOriginalMessageSecretNotFound)) << refused.error().message();
}

TEST_F(ReceptionTest, AFailedHandlerGetsTheMessageAgainOnReconnectAndOnlyOnce) {
  // The buffer is needed here. The second delivery brings a ciphertext whose message key is
  // already used, so the text has to come from the stored decryption.
  auto alice = connect("4915000", 7, /*buffer=*/true);
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  // Atomic because the handler and the test body may touch the counter on different threads.
  std::atomic<int> calls{0};
  alice->client->AddEventHandlerWithSuccessStatus([&](const Event& e) {
    const auto* m = std::any_cast<events::Message>(&e);
    // Other events report success, so that only F1 is left unconfirmed.
    if (m == nullptr || m->Info.ID != "F1") return true;
    return ++calls > 1;  // the first delivery fails
  });
  Node node{"message",
            {{"id", std::string("F1")}},
            std::vector<Node>{encNode(Sender{bob->client}.encrypt(alice->jid, text("fragile")))}};
  relay_.SendMessage(bob->jid, alice->jid, node);
  eventually([&] { return calls.load() != 0; }, std::chrono::seconds(10));
  ASSERT_EQ(calls.load(), 1);
  // Nothing confirmed it: the service keeps it for the next connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(relay_.Unacknowledged(alice->jid), 1u);

  alice->client->Disconnect();
  serve(*alice);
  ASSERT_TRUE(receiptFrom(*alice, "F1"));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(relay_.Unacknowledged(alice->jid), 0u);

  // Once handled, a further copy of the same ciphertext is known as processed.
  relay_.SendMessage(bob->jid, alice->jid, node);
  // This time the connection stays up and the handler has already succeeded, so the copy must end
  // in the log. The call count remains at 2 and no undecryptable event appears.
  eventually([&] { return alice->log->count("Ignoring message F1") != 0; }, std::chrono::seconds(2));
  EXPECT_GE(alice->log->count("event was already processed"), 1u);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(alice->events.count<events::UndecryptableMessage>(), 0u);
}

// The same kind of message comes once from another device of Alice's account and once from Bob.
// The wrapper and the LID mapping inside may take effect only in the first case.
TEST_F(ReceptionTest, ADeviceSentCopyAndProtocolPartsAreTakenOnlyFromOwnDevices) {
  auto alice = connect("4915000");
  auto aliceDesk = connect("4915000", 9);  // another device of Alice's account
  auto bob = connect("4916000");
  establish(*aliceDesk, alice->jid);
  establish(*bob, alice->jid);
  const JID carol = types::NewJID("4917000", types::DefaultUserServer);

  // Builds a device-sent copy addressed to Carol that holds a text and a LID mapping. The body
  // also selects the mapping, 4917000 to 88001 for "own" and 4918000 to 88002 otherwise, so the
  // store shows whose mapping was taken.
  auto copyOf = [&](const std::string& body) {
    E2E::Message m;
    m.mutable_devicesentmessage()->set_destinationjid(carol.String());
    *m.mutable_devicesentmessage()->mutable_message() = text(body);
    auto* pm = m.mutable_devicesentmessage()->mutable_message();
    WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload mapping;
    auto* pair = mapping.add_pntolidmappings();
    pair->set_pn(body == "own" ? 4917000 : 4918000);
    pair->set_assignedlid(body == "own" ? 88001 : 88002);
    std::string encoded;
    mapping.SerializeToString(&encoded);
    pm->mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(encoded);
    return m;
  };
  relay_.SendMessage(aliceDesk->jid, alice->jid,
                     Node{"message",
                          {{"id", std::string("OWN1")}, {"recipient", carol}},
                          std::vector<Node>{encNode(Sender{aliceDesk->client}.encrypt(alice->jid, copyOf("own")))}});
  relay_.SendMessage(bob->jid, alice->jid,
                     Node{"message",
                          {{"id", std::string("FORGED1")}},
                          std::vector<Node>{encNode(Sender{bob->client}.encrypt(alice->jid, copyOf("forged")))}});

  auto own = waitMessage(*alice, "OWN1");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->Info.IsFromMe);
  // The message was sent to Carol from the other device, so it belongs in her chat although it
  // reached Alice from her own account.
  EXPECT_EQ(own->Info.Chat, carol);
  EXPECT_EQ(own->Message->conversation(), "own");
  ASSERT_TRUE(own->Info.DeviceSentMeta);
  EXPECT_EQ(own->Info.DeviceSentMeta->DestinationJID, carol.String());
  auto ownReceipt = receiptFrom(*alice, "OWN1");
  ASSERT_TRUE(ownReceipt);
  // A message from an own device is confirmed with type "sender", not with the plain delivery
  // type.
  EXPECT_EQ(ownReceipt->node.AttrGetter().OptionalString("type"), "sender");
  auto lid = alice->client->Store->LIDs()->GetLIDForPN({}, carol);
  ASSERT_TRUE(lid);
  EXPECT_EQ(lid->User, "88001");

  auto forged = waitMessage(*alice, "FORGED1");
  ASSERT_TRUE(forged);
  EXPECT_FALSE(forged->Info.IsFromMe);
  EXPECT_FALSE(forged->Info.DeviceSentMeta);
  // Bob's wrapper must be gone even from the raw message, so that a handler reading it cannot
  // mistake it for a copy of an own message.
  EXPECT_FALSE(forged->RawMessage->has_devicesentmessage());
  auto notStored = alice->client->Store->LIDs()->GetLIDForPN({}, types::NewJID("4918000", types::DefaultUserServer));
  // The lookup itself must succeed; an empty address is how it says that no mapping is known for
  // the number.
  ASSERT_TRUE(notStored);
  EXPECT_TRUE(notStored->IsEmpty());
}

// Each case sends one node that yields no message and fixes how it is answered: an acknowledgement
// with a code, or a receipt. The answer matters because an unanswered node would be delivered
// again.
TEST_F(ReceptionTest, NodesWithoutAUsablePayloadGetTheirCodedAcknowledgement) {
  auto alice = connect("4915000");
  const JID bob = types::NewJID("4916000", types::DefaultUserServer);
  const JID group = types::NewJID("120363000000000002", types::GroupServer);
  struct Case {
    const char* why;
    JID from;
    Node node;
    int ackError;        // -1: a delivery receipt instead of an ack
    bool undecryptable;  // an UndecryptableMessage event follows
  };
  std::vector<Case> cases = {
      {"a group message names no participant", group, Node{"message", {{"id", std::string("C487")}}, {}}, 487, false},
      {"no payload at all", bob, Node{"message", {{"id", std::string("C488")}}, {}}, 488, false},
      {"only the unavailable marker", bob,
       Node{"message",
            {{"id", std::string("CUNAV")}},
            std::vector<Node>{{"unavailable", {{"type", std::string("view_once")}}, {}}}},
       0, true},
      {"a payload of an unknown kind", bob,
       Node{"message",
            {{"id", std::string("CUNK")}},
            std::vector<Node>{{"enc", {{"v", std::string("2")}, {"type", std::string("frob")}}, Bytes{1, 2}}}},
       -1, false},
      {"a payload without type", bob,
       Node{"message",
            {{"id", std::string("CNOTYPE")}},
            std::vector<Node>{{"enc", {{"v", std::string("2")}}, Bytes{1}}}},
       -1, false},
      {"a pairwise payload that is not a Signal message", bob,
       Node{"message",
            {{"id", std::string("CBAD")}},
            std::vector<Node>{{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, Bytes{9, 9, 9}}}},
       0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = c.node.AttrGetter().OptionalString("id");
    relay_.SendMessage(c.from, alice->jid, c.node);
    // A code of 0 or more asks for an acknowledgement with exactly that error. The two payloads
    // whose kind is unknown or absent have -1 and must be confirmed by a receipt instead.
    if (c.ackError >= 0) {
      auto ack = ackFrom(*alice, id);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->error, c.ackError);
      EXPECT_TRUE(ack->type.empty());  // message acks never carry the type
    } else {
      auto receipt = receiptFrom(*alice, id);
      ASSERT_TRUE(receipt);
    }
    if (c.undecryptable) {
      auto u = waitMatching<events::UndecryptableMessage>(
          alice->events, [&](const events::UndecryptableMessage& e) { return e.Info.ID == id; });
      ASSERT_TRUE(u);
      // Both nodes lead to the same event type, and the flag tells them apart: the marker says
      // that the content was withheld, while the three stray bytes are a payload that failed to
      // decrypt.
      if (id == "CUNAV") {
        EXPECT_TRUE(u->IsUnavailable);
        EXPECT_EQ(u->UnavailableType, "view_once");
      } else {
        EXPECT_FALSE(u->IsUnavailable);
      }
    }
  }
  // Counted once after the loop, so it covers all six nodes together.
  EXPECT_EQ(alice->events.count<events::Message>(), 0u);
}

}  // namespace
}  // namespace parlo
