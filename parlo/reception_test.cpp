// Message reception between two linked test accounts through the protocol test peer's relay:
// the sending side encrypts with the Signal-protocol library directly over its own device
// store, the receiving client is the real one.
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "parlo/internal/reception.h"
#include "parlo/internals.h"
#include "parlo/store/signal.h"
#include "parlo/util/hkdfutil.h"
#include "testing/eventually.h"
#include "testing/parlo/client_test_support.h"
#include "testing/parlo/signal_test_support.h"
#include "testing/peer/phone_history.h"
#include "testing/peer/relay.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

using meridian::testing::eventually;

namespace parlo {
namespace {

using binary::Node;
namespace peer = meridian::testing::peer;
using testsupport::EventRecorder;
using testsupport::RecordingLogger;
using testsupport::Sealed;
using testsupport::Sender;
using types::JID;
using util::Bytes;
namespace E2E = WAWebProtobufsE2E;
namespace events = types::events;

Bytes serialize(const E2E::Message& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return util::toBytes(s);
}

E2E::Message text(const std::string& body) {
  E2E::Message m;
  m.set_conversation(body);
  return m;
}

Node encNode(const Sealed& s) { return Node{"enc", {{"v", std::string("2")}, {"type", s.type}}, s.data}; }

class ReceptionTest : public testsupport::ClientFixture {
 protected:
  struct Account {
    std::shared_ptr<Client> client;
    EventRecorder events;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    JID jid;
  };

  void SetUp() override {
    ClientFixture::SetUp();
    peer_ = startPeer();
    ASSERT_TRUE(peer_);
  }

  std::shared_ptr<store::Device> deviceFor(const std::string& user, uint16_t device) {
    auto d = container_->NewDevice();
    JID id = types::NewJID(user, types::DefaultUserServer);
    id.Device = device;
    d->SetID(id);
    d->SetAccount(meridian::testing::testAccount());
    EXPECT_TRUE(d->Save({}));
    // A device linked earlier: its next upload is a regular one, not the large first one.
    auto first = d->PreKeys()->GetOrGenPreKeys({}, 1);
    if (!first || first->empty()) {
      ADD_FAILURE() << "no pre-key generated";
    } else {
      EXPECT_TRUE(d->PreKeys()->MarkPreKeysAsUploaded({}, first->back().KeyID));
    }
    return d;
  }

  // A linked account connected through the relay, with its pre-keys uploaded there.
  std::unique_ptr<Account> connect(const std::string& user, uint16_t device = 7, bool buffer = false) {
    auto a = std::make_unique<Account>();
    auto dev = deviceFor(user, device);
    a->jid = dev->GetJID();
    a->client = newClient(*peer_, dev, a->events, a->log);
    a->client->EnableDecryptedEventBuffer = buffer;
    serve(*a);
    return a;
  }

  void serve(Account& a) {
    const size_t from = a.events.size();
    auto connected = a.client->Connect();
    EXPECT_TRUE(connected) << connected.error().message();
    auto s = peer_->NextSession();
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return;
    sessions_.push_back(relay_.Serve(*s, serveOptions_));
    EXPECT_TRUE(a.events.waitFor<events::Connected>(from));
    eventually([&] { return relay_.PreKeysHeld(a.jid) != 0; }, std::chrono::seconds(10));
    EXPECT_GT(relay_.PreKeysHeld(a.jid), 0u);
  }

  // The sender's session with the recipient, from a bundle fetched through the relay.
  void establish(Account& from, const JID& to) {
    auto bundles = from.client->DangerousInternals().FetchPreKeys({}, {to});
    ASSERT_TRUE(bundles) << bundles.error().message();
    ASSERT_EQ(bundles->count(to), 1u);
    ASSERT_TRUE(bundles->at(to).bundle);
    Sender{from.client}.buildSession(to, *bundles->at(to).bundle);
  }

  // Every recorded event of type T so far, in order.
  template <class T>
  static std::vector<T> all(EventRecorder& rec) {
    std::vector<T> out;
    auto types = rec.types();
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] != typeid(T)) continue;
      if (auto e = rec.waitFor<T>(i, std::chrono::milliseconds(0))) out.push_back(*e);
    }
    return out;
  }

  // Waits for the first event of type T that matches.
  template <class T, class Pred>
  static std::optional<T> waitMatching(EventRecorder& rec, Pred pred) {
    std::optional<T> found;
    eventually(
        [&] {
          for (auto& e : all<T>(rec)) {
            if (pred(e)) {
              found = e;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10));
    return found;
  }

  static std::optional<events::Message> waitMessage(Account& a, const std::string& id) {
    return waitMatching<events::Message>(a.events, [&](const events::Message& m) { return m.Info.ID == id; });
  }

  static size_t messagesWithID(Account& a, const std::string& id) {
    size_t n = 0;
    for (const auto& m : all<events::Message>(a.events)) n += m.Info.ID == id ? 1 : 0;
    return n;
  }

  std::optional<peer::RelayReceipt> receiptFrom(const Account& a, const std::string& id) {
    return relay_.WaitReceipt(
        [&](const auto& r) { return r.from == a.jid && r.node.AttrGetter().OptionalString("id") == id; });
  }

  std::optional<peer::RelayAck> ackFrom(const Account& a, const std::string& id) {
    return relay_.WaitAck([&](const auto& ack) { return ack.from == a.jid && ack.id == id; });
  }

  // Bob's first message opens the session and Alice's reply reaches him, so that his
  // further messages are normal ones ("msg"), as in a running conversation.
  void converse(Account& alice, Account& bob) {
    establish(bob, alice.jid);
    relay_.SendMessage(bob.jid, alice.jid,
                       Node{"message",
                            {{"id", std::string("OPEN")}},
                            std::vector<Node>{encNode(Sender{bob.client}.encrypt(alice.jid, text("open")))}});
    ASSERT_TRUE(receiptFrom(alice, "OPEN"));
    EXPECT_FALSE(Sender{bob.client}.decrypt(alice.jid, Sender{alice.client}.encrypt(bob.jid, text("reply"))).empty());
  }

  // The IDs of the message events so far in their order, an undecryptable one as "!<id>".
  static std::vector<std::string> messageOrder(EventRecorder& rec) {
    std::vector<std::string> out;
    auto types = rec.types();
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == typeid(events::Message)) {
        out.push_back(rec.waitFor<events::Message>(i, std::chrono::milliseconds(0))->Info.ID);
      } else if (types[i] == typeid(events::UndecryptableMessage)) {
        out.push_back("!" + rec.waitFor<events::UndecryptableMessage>(i, std::chrono::milliseconds(0))->Info.ID);
      }
    }
    return out;
  }

  // The IDs of the device's receipts in the order the service got them.
  std::vector<std::string> receiptOrder(const Account& a) const {
    std::vector<std::string> out;
    for (const auto& r : relay_.Receipts()) {
      if (r.from == a.jid) out.push_back(r.node.AttrGetter().OptionalString("id"));
    }
    return out;
  }

  // Holds the receiving client's node task inside the handler of one message, so that the
  // messages relayed meanwhile wait in its queue and are taken from it together.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void hold() {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
    }
    bool waitEntered() {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; });
    }
    void release() {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
  };

  // Sends "HOLD" and, while Alice's handler holds it, the given messages; then lets go.
  void sendBehindHold(Account& alice, Account& bob, Gate& gate,
                      const std::vector<std::pair<std::string, Sealed>>& run) {
    relay_.SendMessage(bob.jid, alice.jid,
                       Node{"message",
                            {{"id", std::string("HOLD")}},
                            std::vector<Node>{encNode(Sender{bob.client}.encrypt(alice.jid, text("hold")))}});
    ASSERT_TRUE(gate.waitEntered());
    for (const auto& [id, sealed] : run) {
      relay_.SendMessage(bob.jid, alice.jid, Node{"message", {{"id", id}}, std::vector<Node>{encNode(sealed)}});
    }
    // Time for them to reach Alice's queue behind the held one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate.release();
  }

  std::unique_ptr<peer::TestPeer> peer_;
  peer::Relay relay_;
  peer::ServiceOptions serveOptions_;
  std::vector<std::shared_ptr<peer::ServiceSession>> sessions_;
};

TEST_F(ReceptionTest, ADirectMessageIsDecryptedDispatchedConfirmedAndItsReplayIsRefused) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  Sealed first = Sender{bob->client}.encrypt(alice->jid, text("hello alice"));
  EXPECT_EQ(first.type, "pkmsg");
  Node node{"message",
            {{"id", std::string("M1")}, {"type", std::string("text")}, {"notify", std::string("Bob")}},
            std::vector<Node>{encNode(first)}};
  relay_.SendMessage(bob->jid, alice->jid, node);

  auto msg = waitMessage(*alice, "M1");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Message->conversation(), "hello alice");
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
  relay_.SendMessage(bob->jid, alice->jid, node);
  ASSERT_TRUE(receiptFrom(*alice, "M1-replay"));
  EXPECT_EQ(messagesWithID(*alice, "M1-replay"), 0u);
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
      nodes.push_back(Node{"message",
                           {{"id", ids.back()}},
                           std::vector<Node>{encNode(Sender{bob->client}.encrypt(alice->jid, text(ids.back())))}});
    }
    for (const auto& n : nodes) relay_.SendMessage(bob->jid, alice->jid, n);
    ASSERT_TRUE(receiptFrom(*alice, ids.back()));
    ASSERT_TRUE(waitMessage(*alice, ids.back()));

    std::vector<std::string> dispatched;
    for (const auto& m : all<events::Message>(alice->events)) {
      dispatched.push_back(m.Info.ID);
      EXPECT_EQ(m.Message->conversation(), m.Info.ID);
    }
    EXPECT_EQ(dispatched, ids);
    std::vector<std::string> confirmed;
    for (const auto& r : relay_.Receipts()) {
      if (r.from == alice->jid) confirmed.push_back(r.node.AttrGetter().OptionalString("id"));
    }
    std::sort(confirmed.begin(), confirmed.end());
    auto sortedIDs = ids;
    std::sort(sortedIDs.begin(), sortedIDs.end());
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
    converse(*alice, *bob);
    const std::string bobAddress = store::SignalAddressText(bob->jid.SignalAddress().raw());
    std::vector<std::pair<std::string, Sealed>> run;
    for (int i = 0; i < 5; ++i) {
      const std::string id = "R" + std::to_string(i);
      run.emplace_back(id, Sender{bob->client}.encrypt(alice->jid, text(id)));
      ASSERT_EQ(run.back().second.type, "msg");
    }
    Gate gate;
    std::optional<Bytes> sessionAtFirst;
    size_t bufferedAtFirst = 0;
    alice->client->AddEventHandler([&](const Event& e) {
      const auto* m = std::any_cast<events::Message>(&e);
      if (m == nullptr) return;
      if (m->Info.ID == "HOLD") gate.hold();
      if (m->Info.ID != "R0") return;
      if (auto stored = alice->client->Store->Sessions()->GetSession({}, bobAddress); stored && *stored)
        sessionAtFirst = **stored;
      for (const auto& [id, sealed] : run) {
        auto ev = alice->client->Store->EventBuf()->GetBufferedEvent(
            {}, decryptedBufferKey(sealed.data, {"normal", bob->jid.String()}));
        if (ev && *ev && !(*ev)->Plaintext.empty()) ++bufferedAtFirst;
      }
    });
    sendBehindHold(*alice, *bob, gate, run);
    ASSERT_TRUE(receiptFrom(*alice, "R4"));
    ASSERT_TRUE(waitMessage(*alice, "R4"));

    const std::vector<std::string> order{"OPEN", "HOLD", "R0", "R1", "R2", "R3", "R4"};
    EXPECT_EQ(messageOrder(alice->events), order);
    EXPECT_EQ(receiptOrder(*alice), order);
    auto final = alice->client->Store->Sessions()->GetSession({}, bobAddress);
    ASSERT_TRUE(final && *final);
    EXPECT_TRUE(sessionAtFirst == **final) << "the first message was dispatched before the run's session was stored";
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto alice = connect(c.alice, 7, /*buffer=*/true);
    auto bob = connect(c.bob);
    converse(*alice, *bob);
    std::vector<std::pair<std::string, Sealed>> run;
    for (const char* id : {"X0", "X1", "X2"}) run.emplace_back(id, Sender{bob->client}.encrypt(alice->jid, text(id)));
    if (c.garbled) run[1].second.data.back() ^= 0xFF;  // its MAC no longer matches
    Gate gate;
    std::atomic<int> middleCalls{0};
    alice->client->AddEventHandlerWithSuccessStatus([&](const Event& e) {
      const auto* m = std::any_cast<events::Message>(&e);
      if (m == nullptr) return true;
      if (m->Info.ID == "HOLD") gate.hold();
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
      EXPECT_EQ(messageOrder(alice->events), (std::vector<std::string>{"OPEN", "HOLD", "X0", "!X1", "X2"}));
      EXPECT_EQ(middleCalls.load(), 0);
      EXPECT_EQ(relay_.Unacknowledged(alice->jid), 0u);
    } else {
      EXPECT_EQ(messageOrder(alice->events), (std::vector<std::string>{"OPEN", "HOLD", "X0", "X1", "X2"}));
      EXPECT_EQ(receiptOrder(*alice), (std::vector<std::string>{"OPEN", "HOLD", "X0", "X2"}));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(relay_.Unacknowledged(alice->jid), 1u);
      alice->client->Disconnect();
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
    for (Account* to : {one.get(), two.get()}) {
      if (c.preKey) {
        establish(*bob, to->jid);
      } else {
        converse(*to, *bob);
      }
    }
    const Sealed toOne = Sender{bob->client}.encrypt(one->jid, text("to one"));
    const Sealed toTwo = Sender{bob->client}.encrypt(two->jid, text("to two"));
    ASSERT_EQ(toOne.type, c.preKey ? "pkmsg" : "msg");
    constexpr std::string_view kDecrypted = "Decrypted event, storing it";
    const size_t oneBefore = one->log->count(kDecrypted);
    const size_t twoBefore = two->log->count(kDecrypted);
    bool decryptedWhileHeld = false;
    size_t dispatchedWhileHeld = 0;
    size_t confirmedWhileHeld = 0;
    auto held = container_->DB()->doTxn({}, [&](const Context&) -> Result<void> {
      relay_.SendMessage(bob->jid, one->jid,
                         Node{"message", {{"id", std::string("W1")}}, std::vector<Node>{encNode(toOne)}});
      relay_.SendMessage(bob->jid, two->jid,
                         Node{"message", {{"id", std::string("W2")}}, std::vector<Node>{encNode(toTwo)}});
      decryptedWhileHeld =
          eventually([&] { return one->log->count(kDecrypted) > oneBefore && two->log->count(kDecrypted) > twoBefore; },
                     std::chrono::seconds(4));
      dispatchedWhileHeld = messagesWithID(*one, "W1") + messagesWithID(*two, "W2");
      for (const auto& r : relay_.Receipts()) {
        const std::string id = r.node.AttrGetter().OptionalString("id");
        confirmedWhileHeld += (r.from == one->jid && id == "W1") || (r.from == two->jid && id == "W2");
      }
      return util::ok();
    });
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(decryptedWhileHeld) << "a cipher waited for the writer";
    EXPECT_EQ(dispatchedWhileHeld, 0u);
    EXPECT_EQ(confirmedWhileHeld, 0u);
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
    auto state = [&] {
      auto session = alice->client->Store->Sessions()->GetSession({}, bobAddress);
      auto preKeys = alice->client->Store->PreKeys()->UploadedPreKeyCount({});
      EXPECT_TRUE(session && preKeys);
      return std::make_pair(session ? *session : std::nullopt, preKeys ? *preKeys : -1);
    };
    const auto before = state();
    const Sealed sealed = Sender{bob->client}.encrypt(alice->jid, text("again"));
    ASSERT_EQ(sealed.type, c.preKey ? "pkmsg" : "msg");
    sql("CREATE TRIGGER refuse_buffer BEFORE INSERT ON parlo_event_buffer BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const size_t undecryptable = alice->events.count<events::UndecryptableMessage>();
    relay_.SendMessage(bob->jid, alice->jid,
                       Node{"message", {{"id", std::string("F1")}}, std::vector<Node>{encNode(sealed)}});
    auto failed = alice->events.waitFor<events::UndecryptableMessage>(undecryptable);
    sql("DROP TRIGGER refuse_buffer");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Info.ID, "F1");
    EXPECT_EQ(state(), before);

    relay_.SendMessage(bob->jid, alice->jid,
                       Node{"message", {{"id", std::string("F1-again")}}, std::vector<Node>{encNode(sealed)}});
    auto msg = waitMessage(*alice, "F1-again");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Message->conversation(), "again");
    const auto after = state();
    EXPECT_NE(after.first, before.first);
    EXPECT_EQ(after.second, before.second - (c.preKey ? 1 : 0));
    alice->client->Disconnect();
    bob->client->Disconnect();
  }
}

TEST_F(ReceptionTest, AGroupMessageDecryptsOnceTheSenderKeyWasDistributed) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  const std::string group = "120363000000000001@g.us";
  const JID groupJID = *types::ParseJID(group);
  Sender bobSide{bob->client};
  const Bytes skdm = bobSide.distribution(group);

  // Before the distribution Alice has no sender key: undecryptable, reported unavailable,
  // plainly acknowledged.
  Sealed early = bobSide.groupEncrypt(group, text("too early"));
  Node earlyNode{"message", {{"id", std::string("G0")}, {"participant", bob->jid}}, std::vector<Node>{encNode(early)}};
  relay_.SendMessage(groupJID, alice->jid, earlyNode);
  auto undecryptable = alice->events.waitFor<events::UndecryptableMessage>();
  ASSERT_TRUE(undecryptable);
  EXPECT_EQ(undecryptable->Info.ID, "G0");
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
  Sealed pairwise = bobSide.encrypt(alice->jid, carrier);
  Sealed grouped = bobSide.groupEncrypt(group, text("hello group"));
  relay_.SendMessage(groupJID, alice->jid,
                     Node{"message",
                          {{"id", std::string("G1")}, {"participant", bob->jid}},
                          std::vector<Node>{encNode(pairwise), encNode(grouped)}});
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

TEST_F(ReceptionTest, APollVoteOpensWithTheMessageSecretOfThePoll) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  Sender bobSide{bob->client};

  // Bob's poll: its secret is kept on his side as a send keeps it, and reaches Alice inside
  // the message.
  auto poll = bob->client->BuildPollCreation("Lunch?", {"yes", "no"}, 1);
  const std::string& secret = poll->messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);
  ASSERT_TRUE(bob->client->Store->MsgSecrets()->PutMessageSecret({}, alice->jid.ToNonAD(), bob->jid, "POLL1",
                                                                 util::toBytes(secret)));
  relay_.SendMessage(
      bob->jid, alice->jid,
      Node{"message", {{"id", std::string("POLL1")}}, std::vector<Node>{encNode(bobSide.encrypt(alice->jid, *poll))}});
  ASSERT_TRUE(waitMessage(*alice, "POLL1"));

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
  EXPECT_EQ(util::toBytes(opened->get()->selectedoptions(0)), HashPollOptions({"yes"})[0]);

  // A vote that names a poll Alice never saw has no secret to open it with.
  pollInfo.ID = "POLL-UNKNOWN";
  ASSERT_TRUE(bob->client->Store->MsgSecrets()->PutMessageSecret({}, alice->jid.ToNonAD(), bob->jid, "POLL-UNKNOWN",
                                                                 util::toBytes(secret)));
  auto stray = bob->client->BuildPollVote({}, pollInfo, {"no"});
  ASSERT_TRUE(stray);
  events::Message strayEvt = *voteEvt;
  strayEvt.Message = *stray;
  auto refused = alice->client->DecryptPollVote({}, strayEvt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrOriginalMessageSecretNotFound)) << refused.error().message();
}

TEST_F(ReceptionTest, AFailedHandlerGetsTheMessageAgainOnReconnectAndOnlyOnce) {
  auto alice = connect("4915000", 7, /*buffer=*/true);
  auto bob = connect("4916000");
  establish(*bob, alice->jid);
  std::atomic<int> calls{0};
  alice->client->AddEventHandlerWithSuccessStatus([&](const Event& e) {
    const auto* m = std::any_cast<events::Message>(&e);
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
  eventually([&] { return alice->log->count("Ignoring message F1") != 0; }, std::chrono::seconds(2));
  EXPECT_GE(alice->log->count("event was already processed"), 1u);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(alice->events.count<events::UndecryptableMessage>(), 0u);
}

TEST_F(ReceptionTest, ADeviceSentCopyAndProtocolPartsAreTakenOnlyFromOwnDevices) {
  auto alice = connect("4915000");
  auto aliceDesk = connect("4915000", 9);  // another device of Alice's account
  auto bob = connect("4916000");
  establish(*aliceDesk, alice->jid);
  establish(*bob, alice->jid);
  const JID carol = types::NewJID("4917000", types::DefaultUserServer);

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
  EXPECT_EQ(own->Info.Chat, carol);
  EXPECT_EQ(own->Message->conversation(), "own");
  ASSERT_TRUE(own->Info.DeviceSentMeta);
  EXPECT_EQ(own->Info.DeviceSentMeta->DestinationJID, carol.String());
  auto ownReceipt = receiptFrom(*alice, "OWN1");
  ASSERT_TRUE(ownReceipt);
  EXPECT_EQ(ownReceipt->node.AttrGetter().OptionalString("type"), "sender");
  auto lid = alice->client->Store->LIDs()->GetLIDForPN({}, carol);
  ASSERT_TRUE(lid);
  EXPECT_EQ(lid->User, "88001");

  auto forged = waitMessage(*alice, "FORGED1");
  ASSERT_TRUE(forged);
  EXPECT_FALSE(forged->Info.IsFromMe);
  EXPECT_FALSE(forged->Info.DeviceSentMeta);
  EXPECT_FALSE(forged->RawMessage->has_devicesentmessage());
  auto notStored = alice->client->Store->LIDs()->GetLIDForPN({}, types::NewJID("4918000", types::DefaultUserServer));
  ASSERT_TRUE(notStored);
  EXPECT_TRUE(notStored->IsEmpty());
}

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
      if (id == "CUNAV") {
        EXPECT_TRUE(u->IsUnavailable);
        EXPECT_EQ(u->UnavailableType, "view_once");
      } else {
        EXPECT_FALSE(u->IsUnavailable);
      }
    }
  }
  EXPECT_EQ(alice->events.count<events::Message>(), 0u);
}

TEST_F(ReceptionTest, AChannelPostIsDispatchedUnencryptedAndOnlyAcknowledged) {
  auto alice = connect("4915000");
  const JID channel = types::NewJID("120363000000000009", types::NewsletterServer);
  relay_.SendMessage(channel, alice->jid,
                     Node{"message",
                          {{"id", std::string("N1")}, {"server_id", std::string("42")}},
                          std::vector<Node>{{"plaintext", {}, serialize(text("news"))},
                                            {"meta", {{"msg_edit_t", std::string("1700000000123")}}, {}}}});
  relay_.SendMessage(channel, alice->jid, Node{"message", {{"id", std::string("N2")}}, {}});
  auto post = waitMessage(*alice, "N1");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Message->conversation(), "news");
  EXPECT_EQ(post->Info.Chat, channel);
  EXPECT_EQ(post->Info.ServerID, 42);
  ASSERT_TRUE(post->NewsletterMeta);
  EXPECT_EQ(post->NewsletterMeta->EditTS, types::Time::UnixMilli(1700000000123));
  for (const char* id : {"N1", "N2"}) {
    auto ack = ackFrom(*alice, id);
    ASSERT_TRUE(ack) << id;
    EXPECT_EQ(ack->error, 0);
  }
  EXPECT_EQ(messagesWithID(*alice, "N2"), 0u);
  for (const auto& r : relay_.Receipts()) EXPECT_NE(r.node.AttrGetter().OptionalString("id"), "N1");
}

TEST_F(ReceptionTest, IncomingReceiptsOfEveryKindBecomeReceiptEvents) {
  auto alice = connect("4915000");
  const JID bob = types::NewJID("4916000", types::DefaultUserServer);
  JID bobPhone = bob;
  bobPhone.Device = 3;
  const JID group = types::NewJID("120363000000000003", types::GroupServer);
  auto item = [](const char* id) { return Node{"item", {{"id", std::string(id)}}, {}}; };
  auto receipt = [&](const char* id, const char* type) {
    Node n{"receipt", {{"from", bobPhone}, {"id", std::string(id)}, {"t", std::string("1700000000")}}, {}};
    if (type != nullptr) n.Attrs.Set("type", std::string(type));
    return n;
  };
  struct Case {
    Node node;
    std::string type;
    std::vector<std::string> ids;
  };
  std::vector<Case> cases;
  for (const char* type : {"read", "read-self", "played", "sender", "inactive", "peer_msg", "server-error"})
    cases.push_back({receipt((std::string("R-") + type).c_str(), type), type, {std::string("R-") + type}});
  cases.push_back({receipt("R-delivered", nullptr), "", {"R-delivered"}});
  Node listed = receipt("R-list", "read");
  listed.Content = std::vector<Node>{{"list", {}, std::vector<Node>{item("L2"), item("L3"), item("L4")}}};
  cases.push_back({listed, "read", {"R-list", "L2", "L3", "L4"}});
  Node mixed = receipt("R-mixed", "read");
  mixed.Content = std::vector<Node>{{"list", {}, std::vector<Node>{item("X2")}}, {"other", {}, {}}};
  cases.push_back({mixed, "read", {"R-mixed"}});

  for (auto& c : cases) relay_.Deliver(alice->jid, c.node);
  // A retry receipt is an event as well (its resend is the retry protocol's).
  relay_.Deliver(alice->jid, receipt("R-retry", "retry"));
  // The grouped form: one event per reader of each participants child.
  Node grouped{"receipt",
               {{"from", group},
                {"id", std::string("R-grouped")},
                {"t", std::string("1700000000")},
                {"type", std::string("read")}},
               std::vector<Node>{
                   {"participants",
                    {{"key", std::string("K1")}},
                    std::vector<Node>{{"user", {{"jid", bob}, {"t", std::string("1700000001")}}, {}},
                                      {"user",
                                       {{"jid", types::NewJID("4917000", types::DefaultUserServer)},
                                        {"t", std::string("1700000002")}},
                                       {}}}},
                   {"participants",
                    {{"key", std::string("K2")}},
                    std::vector<Node>{{"user", {{"jid", bob}, {"t", std::string("1700000003")}}, {}},
                                      {"user", {{"jid", std::string("not a jid")}}, {}}}},
               }};
  relay_.Deliver(alice->jid, grouped);
  // A group receipt without participant and without readers cannot be parsed, and is still
  // acknowledged.
  relay_.Deliver(alice->jid,
                 Node{"receipt", {{"from", group}, {"id", std::string("R-empty")}, {"t", std::string("1")}}, {}});

  ASSERT_TRUE(ackFrom(*alice, "R-empty"));
  for (const char* id : {"R-grouped", "R-retry"}) ASSERT_TRUE(ackFrom(*alice, id));
  for (auto& c : cases) ASSERT_TRUE(ackFrom(*alice, c.ids.front()));
  const size_t expected = cases.size() + 1 + 3;  // the table, the retry, three grouped readers
  std::vector<events::Receipt> got;
  eventually(
      [&] {
        got = all<events::Receipt>(alice->events);
        return got.size() >= expected;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
  EXPECT_EQ(got.size(), expected);
  auto find = [&](const std::string& id) -> const events::Receipt* {
    for (const auto& r : got) {
      if (!r.MessageIDs.empty() && r.MessageIDs.front() == id) return &r;
    }
    return nullptr;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ids.front());
    const auto* r = find(c.ids.front());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Type, c.type);
    EXPECT_EQ(r->MessageIDs, c.ids);
    EXPECT_EQ(r->Sender, bobPhone);
    EXPECT_EQ(r->Chat, bob);
    EXPECT_EQ(r->Timestamp, types::Time::Unix(1700000000));
  }
  ASSERT_NE(find("R-retry"), nullptr);
  EXPECT_EQ(find("R-retry")->Type, "retry");
  size_t k1 = 0, k2 = 0;
  for (const auto& r : got) {
    if (r.MessageIDs == std::vector<std::string>{"K1"}) ++k1;
    if (r.MessageIDs == std::vector<std::string>{"K2"}) {
      ++k2;
      EXPECT_EQ(r.Sender, bob);
      EXPECT_EQ(r.Timestamp, types::Time::Unix(1700000003));
    }
    EXPECT_NE(r.MessageIDs.front(), "R-grouped");
  }
  EXPECT_EQ(k1, 2u);
  EXPECT_EQ(k2, 1u);  // the malformed reader is skipped
  // The acknowledgement of a receipt leaves before the receipt is parsed, so the last one's
  // warning may still be on its way when every event is in.
  eventually([&] { return alice->log->count("Failed to parse receipt") != 0; }, std::chrono::seconds(20),
             std::chrono::milliseconds(10));
  EXPECT_GE(alice->log->count("Failed to parse receipt"), 1u);
}

TEST_F(ReceptionTest, MarkReadSendsOneReceiptListingTheFurtherIDs) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  const auto t = types::Time::Unix(1700000100);
  ASSERT_TRUE(alice->client->MarkRead({}, {"a", "b", "c"}, t, bob->jid.ToNonAD(), bob->jid));
  auto sent = receiptFrom(*alice, "a");
  ASSERT_TRUE(sent);
  auto ag = sent->node.AttrGetter();
  EXPECT_EQ(ag.OptionalString("type"), "read");
  EXPECT_EQ(ag.OptionalString("t"), "1700000100");
  EXPECT_FALSE(sent->node.Attrs.Find("participant"));  // one-to-one chat
  const auto& list = sent->node.GetChildByTag({"list"});
  ASSERT_EQ(list.GetChildren().size(), 2u);
  EXPECT_EQ(list.GetChildren()[0].AttrGetter().OptionalString("id"), "b");
  EXPECT_EQ(list.GetChildren()[1].AttrGetter().OptionalString("id"), "c");
  auto seen = bob->events.waitFor<events::Receipt>();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->MessageIDs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen->Type, "read");

  // In a group the author goes without device; "played" stays what it is.
  const JID group = types::NewJID("120363000000000004", types::GroupServer);
  ASSERT_TRUE(alice->client->MarkRead({}, {"g1"}, t, group, bob->jid, {std::string(types::ReceiptTypePlayed)}));
  auto played = receiptFrom(*alice, "g1");
  ASSERT_TRUE(played);
  EXPECT_EQ(played->node.AttrGetter().OptionalString("type"), "played");
  EXPECT_EQ(played->node.AttrGetter().OptionalJIDOrEmpty("participant"), bob->jid.ToNonAD());
  EXPECT_FALSE(played->node.GetOptionalChildByTag({"list"}).found);

  // A channel read becomes read-self.
  const JID channel = types::NewJID("120363000000000005", types::NewsletterServer);
  ASSERT_TRUE(alice->client->MarkRead({}, {"n1"}, t, channel, JID{}));
  auto self = receiptFrom(*alice, "n1");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->node.AttrGetter().OptionalString("type"), "read-self");

  auto none = alice->client->MarkRead({}, {}, t, bob->jid, JID{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no message IDs specified");
  auto two = alice->client->MarkRead({}, {"x"}, t, bob->jid, JID{}, {"read", "played"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "too many receipt types specified");
}

// ---- the parts that need no connection --------------------------------------------------------

TEST(PaddingTest, UnpaddingAcceptsOnlyMatchingPadBytes) {
  struct Case {
    const char* why;
    Bytes in;
    int version;
    std::optional<Bytes> out;  // nothing: the error
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a last byte 0 strips nothing", {7, 0}, 2, Bytes{7, 0}, nullptr},
      {"five bytes of 5", {1, 5, 5, 5, 5, 5}, 2, Bytes{1}, nullptr},
      {"a 5 whose run is broken", {1, 5, 4, 5, 5, 5}, 2, std::nullopt, "plaintext doesn't have expected padding"},
      {"one byte 1 unpads to nothing", {1}, 2, Bytes{}, nullptr},
      {"a pad longer than the text", {3, 3}, 2, std::nullopt, "plaintext doesn't have expected padding"},
      {"empty", {}, 2, std::nullopt, "plaintext is empty"},
      {"version 3 stays as it is", {1, 2, 3}, 3, Bytes{1, 2, 3}, nullptr},
      {"version 3 empty stays empty", {}, 3, Bytes{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = unpadMessage(c.in, c.version);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  for (int i = 0; i < 64; ++i) {
    Bytes padded = padMessage(Bytes{42});
    const size_t n = padded.size() - 1;
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, 15u);
    auto back = unpadMessage(padded, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes{42});
  }
}

TEST(DecryptedBufferKeyTest, KindAndAddressesTellEqualCiphertextsApart) {
  const Bytes c{1, 2, 3};
  const auto a = decryptedBufferKey(c, {"normal", "1@s.whatsapp.net"});
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, decryptedBufferKey(c, {"normal", "2@s.whatsapp.net"}));
  EXPECT_NE(a, decryptedBufferKey(c, {"senderkey", "g@g.us", "1@s.whatsapp.net"}));
  EXPECT_EQ(a, decryptedBufferKey(c, {"normal", "1@s.whatsapp.net"}));
  // The separators keep "ab" + "c" apart from "a" + "bc".
  EXPECT_NE(decryptedBufferKey(c, {"ab", "c"}), decryptedBufferKey(c, {"a", "bc"}));
}

TEST(MsgSecretKeyTest, DerivationIgnoresDevicesAndAddsDataOnlyForVotesAndBots) {
  const Bytes secret(32, 7);
  JID orig = types::NewJID("111", types::DefaultUserServer);
  JID origDevice = orig;
  origDevice.Device = 7;
  JID voter = types::NewJID("222", types::HiddenUserServer);
  voter.Device = 3;
  auto [k1, ad1] = generateMsgSecretKey(MsgSecretPollVote, voter, "ID1", orig, secret);
  auto [k2, ad2] = generateMsgSecretKey(MsgSecretPollVote, voter, "ID1", origDevice, secret);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(k1.size(), 32u);
  const std::string info = "ID1" + orig.String() + voter.ToNonAD().String() + "Poll Vote";
  EXPECT_EQ(k1, util::hkdfutil::SHA256(secret, {}, util::asBytes(info), 32));
  ASSERT_TRUE(ad1);
  Bytes want = util::toBytes("ID1");
  want.push_back(0);
  const std::string voterText = voter.ToNonAD().String();
  want.insert(want.end(), voterText.begin(), voterText.end());
  EXPECT_EQ(*ad1, want);
  EXPECT_FALSE(generateMsgSecretKey(MsgSecretReaction, voter, "ID1", orig, secret).second);
  EXPECT_TRUE(generateMsgSecretKey(MsgSecretBotMsg, voter, "ID1", orig, secret).second);
  EXPECT_NE(generateMsgSecretKey(MsgSecretReaction, voter, "ID1", orig, secret).first, k1);
}

TEST(MsgSecretKeyTest, AGroupKeyNamingAGroupAsSenderIsRefused) {
  events::Message m;
  m.Info.Chat = types::NewJID("120363000000000006", types::GroupServer);
  m.Info.Sender = types::NewJID("111", types::DefaultUserServer);
  WACommon::MessageKey key;
  key.set_participant("120363000000000007@g.us");
  auto r = getOrigSenderFromKey(m, key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unexpected server"), std::string::npos) << r.error().message();
  key.set_participant("333@lid");
  auto ok = getOrigSenderFromKey(m, key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Server, types::HiddenUserServer);
  key.set_fromme(true);
  EXPECT_EQ(*getOrigSenderFromKey(m, key), m.Info.Sender);
}

class MessageSourceTest : public testsupport::ClientFixture {
 protected:
  std::shared_ptr<Client> client() {
    auto d = linkedDevice("4915000");
    JID lid = types::NewJID("99001", types::HiddenUserServer);
    d->SetLID(lid);
    return Client::NewClient(d, nullptr);
  }
};

TEST_F(MessageSourceTest, AddressesAreReadAsTheStanzaKindDemands) {
  auto c = client();
  const JID group = types::NewJID("120363000000000008", types::GroupServer);
  auto jid = [](const std::string& text) { return *types::ParseJID(text); };

  // Group message without participant: an error; the receipt form takes it.
  Node groupMsg{"message", {{"from", group}, {"id", std::string("1")}, {"t", std::string("1")}}, {}};
  EXPECT_FALSE(c->DangerousInternals().ParseMessageSource(groupMsg, true));
  auto receipt = c->DangerousInternals().ParseMessageSource(groupMsg, false);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_TRUE(receipt->Sender.IsEmpty());
  EXPECT_TRUE(receipt->IsGroup);

  // From the own LID user: from-me, chat is the recipient.
  Node ownLID{"message", {{"from", jid("99001:4@lid")}, {"recipient", jid("77@lid")}}, {}};
  auto own = c->DangerousInternals().ParseMessageSource(ownLID, true);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->IsFromMe);
  EXPECT_EQ(own->Chat, jid("77@lid"));

  // Hosted senders carry the normal servers.
  auto hosted = c->DangerousInternals().ParseMessageSource(Node{"message", {{"from", jid("555:2@hosted")}}, {}}, true);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->Sender.Server, types::DefaultUserServer);
  EXPECT_EQ(hosted->Chat, jid("555@s.whatsapp.net"));
  auto hostedLID =
      c->DangerousInternals().ParseMessageSource(Node{"message", {{"from", jid("556:2@hosted.lid")}}, {}}, true);
  ASSERT_TRUE(hostedLID);
  EXPECT_EQ(hostedLID->Chat.Server, types::HiddenUserServer);

  // A sender_lid without device takes the sender's.
  auto alt = c->DangerousInternals().ParseMessageSource(
      Node{"message", {{"from", jid("555:6@s.whatsapp.net")}, {"sender_lid", jid("9@lid")}}, {}}, true);
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->SenderAlt, jid("9:6@lid"));

  // An own broadcast lists its recipients; someone else's does not.
  Node participants{
      "participants",
      {},
      std::vector<Node>{{"to", {{"jid", jid("5@lid")}, {"peer_recipient_pn", jid("55@s.whatsapp.net")}}, {}},
                        {"other", {}, {}},
                        {"to", {{"jid", jid("6@s.whatsapp.net")}}, {}}}};
  Node bcast{"message",
             {{"from", jid("status@broadcast")}, {"participant", jid("4915000:7@s.whatsapp.net")}},
             std::vector<Node>{participants}};
  auto mine = c->DangerousInternals().ParseMessageSource(bcast, true);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->BroadcastRecipients.size(), 2u);
  EXPECT_EQ(mine->BroadcastRecipients[0].LID, jid("5@lid"));
  EXPECT_EQ(mine->BroadcastRecipients[0].PN, jid("55@s.whatsapp.net"));
  EXPECT_EQ(mine->BroadcastRecipients[1].PN, jid("6@s.whatsapp.net"));
  bcast.Attrs.Set("participant", jid("123@s.whatsapp.net"));
  auto theirs = c->DangerousInternals().ParseMessageSource(bcast, true);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->BroadcastRecipients.empty());

  // A bot's chat comes from its meta child, without device.
  Node bot{"message",
           {{"from", jid("867051314767696@bot")}},
           std::vector<Node>{{"meta", {{"target_chat_jid", jid("4916000:3@s.whatsapp.net")}}, {}}}};
  auto botSrc = c->DangerousInternals().ParseMessageSource(bot, true);
  ASSERT_TRUE(botSrc);
  EXPECT_EQ(botSrc->Chat, jid("4916000@s.whatsapp.net"));

  // No own address: not logged in.
  auto unpaired = Client::NewClient(container_->NewDevice(), nullptr);
  auto r =
      unpaired->DangerousInternals().ParseMessageSource(Node{"message", {{"from", jid("1@s.whatsapp.net")}}, {}}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotLoggedIn));
}

// An app-state recovery answer of the primary phone replaces the stored collection; an answer
// no newer than the stored state is ignored.
TEST_F(ReceptionTest, ARecoveryAnswerOfThePrimaryPhoneRestoresTheCollection) {
  auto alice = connect("4915000");
  auto phone = connect("4915000", 0);
  establish(*phone, alice->jid);
  const Bytes keyID{0, 0, 0, 0, 0xA1, 0xB2};
  ASSERT_TRUE(alice->client->Store->AppStateKeys()->PutAppStateSyncKey({}, keyID, {Bytes(32, 0x42), {}, 1}));

  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery rec;
  rec.mutable_version()->set_version(3);
  rec.set_collectionname("regular_low");
  rec.set_collectionlthash(std::string(128, '\x05'));
  auto* r = rec.add_mutationrecords();
  r->mutable_value()->set_index(R"(["pin_v1","4916001@s.whatsapp.net"])");
  r->mutable_value()->set_version(5);
  r->mutable_value()->mutable_value()->mutable_pinaction()->set_pinned(true);
  r->set_keyid(std::string(keyID.begin(), keyID.end()));
  r->set_mac(std::string(32, '\x09'));
  auto answer = [&](const std::string& id) {
    E2E::Message m;
    auto* pm = m.mutable_protocolmessage();
    pm->set_type(E2E::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
    auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
    resp->set_peerdataoperationrequesttype(E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
    resp->set_stanzaid(id);
    resp->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(
        rec.SerializeAsString());
    relay_.SendMessage(
        phone->jid, alice->jid,
        Node{"message", {{"id", id}}, std::vector<Node>{encNode(Sender{phone->client}.encrypt(alice->jid, m))}});
  };

  answer("REC1");
  auto done = waitMatching<events::AppStateSyncComplete>(
      alice->events, [](const events::AppStateSyncComplete& e) { return e.Recovery; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Name, "regular_low");
  EXPECT_EQ(done->Version, 3u);
  auto stored = alice->client->Store->AppState()->GetAppStateVersion({}, "regular_low");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Version, 3u);
  EXPECT_EQ(stored->Hash[0], 0x05);
  auto pinned =
      alice->client->Store->ChatSettings()->GetChatSettings({}, types::NewJID("4916001", types::DefaultUserServer));
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->Pinned);

  answer("REC2");
  eventually([&] { return alice->log->count("Ignoring app state recovery response for REC2") != 0; },
             std::chrono::seconds(10));
  EXPECT_EQ(alice->log->count(
                "Ignoring app state recovery response for REC2 as current version 3 is newer than or equal to recovery "
                "version 3"),
            1u);
  EXPECT_EQ(alice->events.count<events::AppStateSyncComplete>(), 1u);
}

TEST_F(ReceptionTest, HistoryChunksFromTheOwnPhoneAreFetchedInflatedWithinBoundsDecodedAndDispatched) {
  auto m = peer::MediaServer::Start();
  ASSERT_TRUE(m) << m.error().message();
  std::shared_ptr<peer::MediaServer> media = std::move(*m);
  serveOptions_.media = media;
  auto alice = connect("4915000");
  socket::HTTPClient http;
  http.TrustedCAs = media->TrustedCAs();
  alice->client->SetMediaHTTPClient(http);
  alice->client->MaxHistorySyncBytes = 64 * 1024;
  auto phone = connect("4915000", 0);
  establish(*phone, alice->jid);

  // A chunk of history: one conversation whose message carries its secret, and a push name
  // chunk over the size bound.
  WAWebProtobufsHistorySync::HistorySync chunk;
  chunk.set_synctype(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
  chunk.set_chunkorder(1);
  auto* conv = chunk.add_conversations();
  const JID bob = types::NewJID("4916000", types::DefaultUserServer);
  conv->set_id(bob.String());
  auto* web = conv->add_messages()->mutable_message();
  web->mutable_key()->set_id("HIST1");
  web->mutable_key()->set_remotejid(bob.String());
  web->set_messagesecret(std::string(32, 's'));
  WAWebProtobufsHistorySync::HistorySync big;
  big.set_synctype(WAWebProtobufsHistorySync::HistorySync::PUSH_NAME);
  for (int i = 0; i < 2000; ++i) {
    auto* p = big.add_pushnames();
    p->set_id(fmt::format("49170{:05}@s.whatsapp.net", i));
    p->set_pushname(std::string(40, 'n'));
  }
  auto upload = [&](const google::protobuf::Message& record) {
    std::string encoded;
    EXPECT_TRUE(record.SerializeToString(&encoded));
    auto notif = peer::UploadHistoryChunk(*media, util::asBytes(encoded));
    EXPECT_TRUE(notif) << notif.error().message();
    return notif ? *notif : E2E::HistorySyncNotification{};
  };
  const auto tooLarge = upload(big);
  const auto fits = upload(chunk);
  ASSERT_GT(big.ByteSizeLong(), 64u * 1024);
  auto send = [&](const std::string& id, const E2E::HistorySyncNotification& notif) {
    E2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(E2E::ProtocolMessage_Type_HISTORY_SYNC_NOTIFICATION);
    *pm->mutable_historysyncnotification() = notif;
    relay_.SendMessage(phone->jid, alice->jid,
                       Node{"message",
                            {{"id", id}, {"type", std::string("protocol")}, {"category", std::string("peer")}},
                            std::vector<Node>{encNode(Sender{phone->client}.encrypt(alice->jid, msg))}});
    ASSERT_TRUE(waitMessage(*alice, id));
  };
  send("HISTBIG", tooLarge);
  send("HIST", fits);

  auto got = alice->events.waitFor<events::HistorySync>();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Data);
  EXPECT_EQ(got->Data->synctype(), WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
  ASSERT_EQ(got->Data->conversations_size(), 1);
  EXPECT_EQ(got->Data->conversations(0).messages(0).message().key().id(), "HIST1");
  // The over-large chunk was refused before the good one, and is the only thing refused.
  EXPECT_EQ(alice->events.count<events::HistorySync>(), 1u);
  EXPECT_EQ(alice->log->count("Failed to download history sync: failed to decompress: inflated payload larger than "
                              "65536 bytes"),
            1u);
  // The fetched blob is deleted from the media hosts; the refused one is kept.
  eventually([&] { return !media->Get(fits.directpath()); }, std::chrono::seconds(10));
  EXPECT_FALSE(media->Get(fits.directpath()));
  EXPECT_TRUE(media->Get(tooLarge.directpath()));
  // Its message secret is stored in the background beside the event.
  Bytes secret;
  std::string lookupError;
  eventually(
      [&] {
        auto s = alice->client->Store->MsgSecrets()->GetMessageSecret({}, bob, bob, "HIST1");
        if (!s) {
          lookupError = s.error().message();
          return true;
        }
        secret = s->Secret.value_or(Bytes{});
        return !secret.empty();
      },
      std::chrono::seconds(10));
  ASSERT_EQ(lookupError, "");
  EXPECT_EQ(secret, Bytes(32, 's'));
  // The phone is told each chunk arrived.
  EXPECT_TRUE(relay_.WaitReceipt([&](const auto& r) {
    return r.from == alice->jid && r.node.AttrGetter().OptionalString("type") == "hist_sync";
  }));
}

}  // namespace
}  // namespace parlo
