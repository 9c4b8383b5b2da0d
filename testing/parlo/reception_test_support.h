#pragma once

// The reception tests' fixture: linked clients on the protocol test peer's relay, with the
// helpers that seal, send and hold back messages between them.
#include <gtest/gtest.h>

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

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

namespace parlo::testsupport::reception {

using binary::Node;
using meridian::testing::eventually;
namespace peer = meridian::testing::peer;
using testsupport::EventRecorder;
using testsupport::RecordingLogger;
using testsupport::Sealed;
using testsupport::Sender;
using types::JID;
using util::Bytes;
namespace E2E = WAWebProtobufsE2E;
namespace events = types::events;

inline Bytes serialize(const E2E::Message& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return util::toBytes(s);
}

inline E2E::Message text(const std::string& body) {
  E2E::Message m;
  m.set_conversation(body);
  return m;
}

inline Node encNode(const Sealed& s) { return Node{"enc", {{"v", std::string("2")}, {"type", s.type}}, s.data}; }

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

}  // namespace parlo::testsupport::reception
