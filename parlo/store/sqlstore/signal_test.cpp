/*
 * Two paired devices, Alice and Bob, exchange real libsignal messages while their sessions,
 * identities, pre-keys and sender keys live in the SQL store under test. The helpers encrypt and
 * decrypt run the library's ciphers inside SignalStore::Run, and the context they are given
 * decides whether reads and writes go straight to the database, through a session cache, into a
 * transaction or into a staging. Tests first call establish, which builds Alice's session from
 * Bob's pre-keys, because neither side can encrypt to the other before that. Peers share no state
 * but the database, so whatever a newly loaded one knows was stored before. Where a test looks at
 * what is really stored, it asks the device's stores with an empty context.
 */
#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "parlo/store/signal.h"
#include "testing/sqlstore/engine_fixture.h"

namespace parlo::store::sqlstore {
namespace {

using testsupport::EngineTest;
using types::JID;

// Copies by length, not up to a terminator, so a zero byte inside a plaintext survives and the
// buffer can be freed afterwards.
std::string text(const signal_buffer* b) {
  return std::string(reinterpret_cast<const char*>(signal_buffer_const_data(b)), signal_buffer_len(b));
}

// A copy as well: callers drop the message that owns the buffer right after this.
Bytes bytesOf(const signal_buffer* b) {
  const auto* p = signal_buffer_const_data(b);
  return Bytes(p, p + signal_buffer_len(b));
}

// One side of the conversation as a restarted process sees it: a new container on the
// same database and the device loaded from it.
struct Peer {
  std::shared_ptr<Container> container;
  std::shared_ptr<Device> device;
  // Borrowed from device->Signal() and never freed here; the device is kept beside it for as long
  // as the peer is used.
  SignalStore* signal = nullptr;
  types::SignalProtocolAddress address;  // this device's own address, as peers name it
};

struct Encrypted {
  // The library's ciphertext type. It has to travel with the bytes, since decrypt picks the parser
  // by it.
  int type = 0;
  Bytes data;
};

// Needs a session with `to` that an earlier step built, either establish or the decryption of a
// pre-key message. The library loads that session through the store, advances its sending chain
// and stores it again before Run returns, so two calls on the same context never start from the
// same state.
Result<Encrypted> encrypt(Peer& from, const Context& ctx, const types::SignalProtocolAddress& to,
                          const std::string& msg) {
  Encrypted out;
  // Kept in a local for the whole run, because the cipher holds on to the pointer it is given
  // instead of copying the address.
  const auto addr = to.raw();
  auto r = from.signal->Run(ctx, [&](signal_protocol_store_context* store, signal_context* g) {
    session_cipher* cipher = nullptr;
    int rc = session_cipher_create(&cipher, store, &addr, g);
    if (rc < 0) return rc;
    ciphertext_message* m = nullptr;
    rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), &m);
    if (rc >= 0) {
      out.type = ciphertext_message_get_type(m);
      // The serialized buffer belongs to m, so it is copied before the reference is dropped.
      out.data = bytesOf(ciphertext_message_get_serialized(m));
      SIGNAL_UNREF(m);
    }
    session_cipher_free(cipher);
    return rc;
  });
  // An error from Run wins over whatever the callback left in out.
  if (!r) return util::fail(r.error());
  return out;
}

Result<std::string> decrypt(Peer& to, const Context& ctx, const types::SignalProtocolAddress& from,
                            const Encrypted& e) {
  std::string out;
  const auto addr = from.raw();
  auto r = to.signal->Run(ctx, [&](signal_protocol_store_context* store, signal_context* g) {
    session_cipher* cipher = nullptr;
    int rc = session_cipher_create(&cipher, store, &addr, g);
    if (rc < 0) return rc;
    signal_buffer* plain = nullptr;
    // The two message types have different wire formats. A pre-key message also carries what the
    // receiver needs to build the session, so it can be read with no session stored; a plain
    // signal message needs an existing one.
    if (e.type == CIPHERTEXT_PREKEY_TYPE) {
      pre_key_signal_message* m = nullptr;
      rc = pre_key_signal_message_deserialize(&m, e.data.data(), e.data.size(), g);
      // The null argument is the context for a decryption callback, and no such callback is set on
      // this cipher.
      if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
      // m is still null when parsing failed; the error then reaches the caller through rc.
      if (m != nullptr) SIGNAL_UNREF(m);
    } else {
      signal_message* m = nullptr;
      rc = signal_message_deserialize(&m, e.data.data(), e.data.size(), g);
      if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
      if (m != nullptr) SIGNAL_UNREF(m);
    }
    if (plain != nullptr) {
      out = text(plain);
      signal_buffer_free(plain);
    }
    session_cipher_free(cipher);
    return rc;
  });
  if (!r) return util::fail(r.error());
  return out;
}

// Fixture with two devices saved in the engine's database. Only their JIDs are kept, so a test
// must load a peer from storage before it can use one.
class SignalTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it is
    // checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // User and device number make up the addresses that the tests spell out: "4911111:0" for Alice
    // and "4922222:3" for Bob.
    alice_ = pairedDevice("4911111", 0)->GetJID();
    bob_ = pairedDevice("4922222", 3)->GetJID();
  }

  Peer load(const JID& jid) {
    Peer p;
    p.container = reopen();
    auto d = p.container->GetDevice({}, jid);
    // EXPECT and not ASSERT, here and in establish: a fatal assertion returns void, which a helper
    // with a result cannot do. Two things are checked, that the lookup succeeded and that it found
    // a device.
    EXPECT_TRUE(d && *d);
    p.device = *d;
    auto s = p.device->Signal();
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    p.signal = *s;
    p.address = jid.SignalAddress();
    return p;
  }

  // Alice fetches Bob's bundle (one uploaded one-time pre-key and his signed pre-key) and
  // sends the first message.
  Encrypted establish(const std::string& first) {
    Peer bob = load(bob_);
    auto keys = bob.device->PreKeys()->GetOrGenPreKeys({}, 1);
    EXPECT_TRUE(keys);
    // A reference into keys, which therefore has to outlive the callback below.
    const util::keys::PreKey& otk = keys->front();
    // Counts the key as uploaded, so that tests can watch UploadedPreKeyCount go from 1 to 0 when
    // Bob uses it up.
    EXPECT_TRUE(bob.device->PreKeys()->MarkPreKeysAsUploaded({}, otk.KeyID));

    Peer alice = load(alice_);
    const auto bobAddr = bob.address.raw();
    auto r = alice.signal->Run({}, [&](signal_protocol_store_context* store, signal_context* g) {
      // The stores hold bare 32-byte keys, while the library decodes a point from 33 bytes: the
      // type byte first, then the key.
      auto point = [&](const util::keys::Key32& k) {
        std::uint8_t b[33] = {util::keys::kDjbType};
        std::copy(k.begin(), k.end(), b + 1);
        ec_public_key* out = nullptr;
        curve_decode_point(&out, b, sizeof b, g);
        return out;
      };
      ec_public_key* pre = point(otk.Pub);
      ec_public_key* spk = point(bob.device->SignedPreKey.Pub);
      ec_public_key* ident = point(bob.device->IdentityKey.Pub);
      session_pre_key_bundle* bundle = nullptr;
      // The device id in the bundle must be Bob's own, 3, as in the address the session is built
      // for. 64 is the length of the signature over the signed pre-key.
      int rc = session_pre_key_bundle_create(&bundle, bob.device->RegistrationID, bobAddr.device_id, otk.KeyID, pre,
                                             bob.device->SignedPreKey.KeyID, spk,
                                             bob.device->SignedPreKey.Signature->data(), 64, ident);
      session_builder* builder = nullptr;
      if (rc >= 0) rc = session_builder_create(&builder, store, &bobAddr, g);
      // Checks that signature against Bob's identity key and then stores a fresh session for his
      // address. This is the step that lets the encrypt below, a separate Run, find a session.
      if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
      session_builder_free(builder);
      if (bundle != nullptr) SIGNAL_UNREF(bundle);
      // The bundle took references of its own to the three keys; these calls give back the ones
      // that point returned.
      SIGNAL_UNREF(pre);
      SIGNAL_UNREF(spk);
      SIGNAL_UNREF(ident);
      return rc;
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    auto e = encrypt(alice, {}, bob.address, first);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    // After a failure that was already reported, callers get an empty message and not a
    // dereferenced error.
    return e ? *e : Encrypted{};
  }

  JID alice_, bob_;
};

// Each step loads a new Peer, so the session, the pinned identity and the sender key must all pass
// through the database to reach the next step.
TEST_P(SignalTest, SessionAndGroupMessagesSurviveRestartsBetweenSteps) {
  const Encrypted first = establish("hello bob");
  EXPECT_EQ(first.type, CIPHERTEXT_PREKEY_TYPE);

  {  // Bob, restarted, reads the first message; his one-time pre-key is used up.
    Peer bob = load(bob_);
    auto plain = decrypt(bob, {}, alice_.SignalAddress(), first);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, "hello bob");
    // establish left one uploaded key; reading the pre-key message removes it, which gives 0.
    EXPECT_EQ(*bob.device->PreKeys()->UploadedPreKeyCount({}), 0);
    EXPECT_TRUE(*bob.device->Sessions()->HasSession({}, "4911111:0"));
    EXPECT_FALSE(
        *bob.device->Identities()->IsTrustedIdentity({}, "4911111:0", Bytes(32, 0)));  // Alice's identity is now pinned
  }
  Encrypted reply;
  {
    Peer bob = load(bob_);
    auto e = encrypt(bob, {}, alice_.SignalAddress(), "hi alice");
    ASSERT_TRUE(e) << e.error().message();
    // Bob's session came from a message he received, so his answer needs no pre-key part.
    EXPECT_EQ(e->type, CIPHERTEXT_SIGNAL_TYPE);
    reply = *e;
  }
  {
    Peer alice = load(alice_);
    auto plain = decrypt(alice, {}, bob_.SignalAddress(), reply);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, "hi alice");
  }

  // A group message under Alice's sender key.
  const std::string group = "120363000000000001@g.us";
  const auto aliceAddr = alice_.SignalAddress();
  // The name points into group and does not copy it, so group must stay alive and unchanged until
  // the last use below.
  const signal_protocol_sender_key_name name{group.data(), group.size(), aliceAddr.raw()};
  Bytes distribution;
  {
    Peer alice = load(alice_);
    auto r = alice.signal->Run({}, [&](signal_protocol_store_context* store, signal_context* g) {
      group_session_builder* b = nullptr;
      int rc = group_session_builder_create(&b, store, g);
      sender_key_distribution_message* m = nullptr;
      // Creates Alice's sender key for the group, stores it and returns the message that hands it
      // to the members. The check after the run reads the stored key back.
      if (rc >= 0) rc = group_session_builder_create_session(b, &m, &name);
      if (rc >= 0) {
        // The cast is valid because the library's distribution message begins with the common
        // ciphertext_message part.
        distribution = bytesOf(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(m)));
        SIGNAL_UNREF(m);
      }
      group_session_builder_free(b);
      return rc;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*alice.device->SenderKeys()->GetSenderKey({}, group, "4911111:0"));
  }
  Bytes groupMessage;
  {
    Peer alice = load(alice_);
    auto r = alice.signal->Run({}, [&](signal_protocol_store_context* store, signal_context* g) {
      group_cipher* c = nullptr;
      int rc = group_cipher_create(&c, store, &name, g);
      ciphertext_message* m = nullptr;
      const std::string msg = "hello group";
      // Starts from the sender key that the previous step stored; this peer never saw it in
      // memory.
      if (rc >= 0) rc = group_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), &m);
      if (rc >= 0) {
        groupMessage = bytesOf(ciphertext_message_get_serialized(m));
        SIGNAL_UNREF(m);
      }
      group_cipher_free(c);
      return rc;
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  {
    Peer bob = load(bob_);
    auto r = bob.signal->Run({}, [&](signal_protocol_store_context* store, signal_context* g) {
      group_session_builder* b = nullptr;
      int rc = group_session_builder_create(&b, store, g);
      sender_key_distribution_message* m = nullptr;
      if (rc >= 0) rc = sender_key_distribution_message_deserialize(&m, distribution.data(), distribution.size(), g);
      // Files the key under the same group and sender that Alice used. Without this step Bob would
      // have no sender key, and the decryption below would fail.
      if (rc >= 0) rc = group_session_builder_process_session(b, &name, m);
      if (m != nullptr) SIGNAL_UNREF(m);
      group_session_builder_free(b);
      return rc;
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  {
    Peer bob = load(bob_);
    std::string plain;
    auto r = bob.signal->Run({}, [&](signal_protocol_store_context* store, signal_context* g) {
      group_cipher* c = nullptr;
      int rc = group_cipher_create(&c, store, &name, g);
      sender_key_message* m = nullptr;
      if (rc >= 0) rc = sender_key_message_deserialize(&m, groupMessage.data(), groupMessage.size(), g);
      signal_buffer* out = nullptr;
      if (rc >= 0) rc = group_cipher_decrypt(c, m, nullptr, &out);
      if (out != nullptr) {
        plain = text(out);
        signal_buffer_free(out);
      }
      // Cleanup runs whatever the outcome: m and out are null when their step failed or was
      // skipped.
      if (m != nullptr) SIGNAL_UNREF(m);
      group_cipher_free(c);
      return rc;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(plain, "hello group");
  }
}

TEST_P(SignalTest, SessionCacheWritesBackOnlyAtPut) {
  const Encrypted first = establish("one");
  Peer bob = load(bob_);
  ASSERT_TRUE(decrypt(bob, {}, alice_.SignalAddress(), first));

  Peer alice = load(alice_);
  const std::string bobText = "4922222:3";
  // One dereference for the Result and one for the optional. The bytes serve as a baseline: an
  // encryption advances the sending chain, so a write of the session would change them.
  const Bytes before = **alice.device->Sessions()->GetSession({}, bobText);
  auto cached = alice.signal->WithCachedSessions({}, {bobText, "4933333:0"});
  ASSERT_TRUE(cached) << cached.error().message();
  // The prefetch answers for both addresses asked for, and the one with no stored session is
  // marked false instead of being left out.
  EXPECT_EQ(cached->existing, (std::unordered_map<std::string, bool>{{bobText, true}, {"4933333:0", false}}));
  auto e1 = encrypt(alice, cached->ctx, bob.address, "two");
  // Has to continue from the session that "two" left in the cache. Starting from the stored one
  // would use the same message key again, and Bob could not read both messages.
  auto e2 = encrypt(alice, cached->ctx, bob.address, "three");
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(**alice.device->Sessions()->GetSession({}, bobText), before) << "nothing written before the put";
  ASSERT_TRUE(alice.signal->PutCachedSessions(cached->ctx));
  EXPECT_NE(**alice.device->Sessions()->GetSession({}, bobText), before);
  EXPECT_EQ(*decrypt(bob, {}, alice_.SignalAddress(), *e1), "two");
  EXPECT_EQ(*decrypt(bob, {}, alice_.SignalAddress(), *e2), "three");

  // No cache: nothing to write; an empty list creates none.
  EXPECT_TRUE(alice.signal->PutCachedSessions({}));
  auto none = alice.signal->WithCachedSessions({}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->existing.empty());
  ASSERT_TRUE(alice.signal->PutCachedSessions(none->ctx));

  // The signed pre-key of another id is no record, not an error; a missing session is empty.
  EXPECT_FALSE(*alice.signal->LoadSignedPreKey(2));
  EXPECT_TRUE(*alice.signal->LoadSignedPreKey(1));
  const auto nobody = JID{"4999999", 0, 0, 0, "s.whatsapp.net"}.SignalAddress();
  EXPECT_FALSE(*alice.signal->LoadSession({}, nobody.raw()));
}

TEST_P(SignalTest, CorruptRecordsAreErrors) {
  Peer alice = load(alice_);
  // PutSession stores bytes without looking at them, so a broken record first shows when it is
  // loaded.
  ASSERT_TRUE(alice.device->Sessions()->PutSession({}, "4955555:0", Bytes{0xff, 0x01, 0x02}));
  ASSERT_TRUE(alice.device->SenderKeys()->PutSenderKey({}, "g@g.us", "4955555:0", Bytes{0xff, 0x07}));
  const auto who = JID{"4955555", 0, 0, 0, "s.whatsapp.net"}.SignalAddress();
  auto load = alice.signal->LoadSession({}, who.raw());
  ASSERT_FALSE(load);
  // rfind with position 0 tests for a prefix; the text that follows, such as the parser's own
  // reason, is left open.
  EXPECT_EQ(load.error().message().rfind("failed to deserialize session with 4955555:0", 0), 0u);
  // Library callbacks can hand back no more than an int, yet the error that leaves Run must still
  // name the address.
  auto e = encrypt(alice, {}, who, "x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("failed to deserialize session with 4955555:0", 0), 0u);

  // Left out of the prefetch, so its later load fails with the address named.
  auto cached = alice.signal->WithCachedSessions({}, {"4955555:0"});
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->existing.empty());

  const std::string group = "g@g.us";
  const signal_protocol_sender_key_name name{group.data(), group.size(), who.raw()};
  auto sk = alice.signal->LoadSenderKey({}, name);
  ASSERT_FALSE(sk);
  // For a sender key the error names both the sender and the group, since a record belongs to the
  // pair.
  EXPECT_EQ(sk.error().message().rfind("failed to deserialize sender key from 4955555:0 for g@g.us", 0), 0u);
}

// Several sends to one device at once, each through its own session cache: with the
// session locks held from load to store, every message advances the one session and the
// receiver reads them all; a stale write-back would repeat a message key.
// A record is taken back as this store wrote it while storage holds those bytes; once
// something else replaced them with bytes of the same length the library cannot read, the
// record is checked again, in the prefetch and in a plain load.
TEST_P(SignalTest, RecordsReplacedBehindTheStoreAreCheckedAgain) {
  const Encrypted first = establish("one");
  Peer alice = load(alice_);
  const std::string bobText = "4922222:3";
  const auto bobAddr = bob_.SignalAddress();
  auto cached = alice.signal->WithCachedSessions({}, {bobText});
  ASSERT_TRUE(cached) << cached.error().message();
  // Makes the store itself write the record, which is the case where it may take the bytes back
  // without checking them.
  ASSERT_TRUE(encrypt(alice, cached->ctx, bobAddr, "two"));
  ASSERT_TRUE(alice.signal->PutCachedSessions(cached->ctx));
  const Bytes written = **alice.device->Sessions()->GetSession({}, bobText);
  const std::unordered_map<std::string, bool> found{{bobText, true}};
  auto again = alice.signal->WithCachedSessions({}, {bobText});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->existing, found);
  ASSERT_TRUE(alice.signal->LoadSession({}, bobAddr.raw()));

  // Same length, different content: comparing sizes would not notice the change.
  ASSERT_TRUE(alice.device->Sessions()->PutSession({}, bobText, Bytes(written.size(), 0xff)));
  auto replaced = alice.signal->WithCachedSessions({}, {bobText});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->existing.empty());
  auto load = alice.signal->LoadSession({}, bobAddr.raw());
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message().rfind("failed to deserialize session with 4922222:3", 0), 0u);

  // With the original bytes back the session is found again, so the earlier failure must not stick
  // to the address.
  ASSERT_TRUE(alice.device->Sessions()->PutSession({}, bobText, written));
  auto restored = alice.signal->WithCachedSessions({}, {bobText});
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->existing, found);
  auto e = encrypt(alice, restored->ctx, bobAddr, "three");
  ASSERT_TRUE(e) << e.error().message();
}

// Four threads send five messages each, 20 in all, over one session.
TEST_P(SignalTest, ConcurrentCachedSendsNeverWriteBackAStaleSession) {
  const Encrypted first = establish("start");
  Peer bob = load(bob_);
  ASSERT_TRUE(decrypt(bob, {}, alice_.SignalAddress(), first));
  {  // Bob answers once so Alice's session leaves the pre-key stage.
    Peer b = load(bob_);
    auto reply = encrypt(b, {}, alice_.SignalAddress(), "ok");
    Peer a = load(alice_);
    ASSERT_TRUE(decrypt(a, {}, bob_.SignalAddress(), *reply));
  }
  Peer alice = load(alice_);
  const std::string bobText = "4922222:3";
  std::mutex mu;
  std::vector<std::pair<std::string, Encrypted>> sent;
  // A fatal assertion in a thread would leave only its lambda, so errors are collected under mu
  // and checked after the join.
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string msg = fmt::format("m{}-{}", t, i);
        // Taken before the prefetch and held to the end of the iteration, past the put. Released
        // earlier, another thread could load the session before this one's change was stored.
        auto locks = alice.signal->LockSessions({bobText});
        auto cached = alice.signal->WithCachedSessions({}, {bobText});
        if (!cached) {
          std::lock_guard l(mu);
          errors.push_back(cached.error().message());
          return;
        }
        auto e = encrypt(alice, cached->ctx, bob.address, msg);
        auto put = alice.signal->PutCachedSessions(cached->ctx);
        std::lock_guard l(mu);
        if (!e || !put) {
          errors.push_back(!e ? e.error().message() : put.error().message());
          return;
        }
        // Still under the session locks, so sent lists the messages in the order in which the
        // session produced them.
        sent.emplace_back(msg, *e);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(sent.size(), 20u);
  Peer receiver = load(bob_);
  for (const auto& [msg, e] : sent) {
    auto plain = decrypt(receiver, {}, alice_.SignalAddress(), e);
    ASSERT_TRUE(plain) << msg << ": " << plain.error().message();
    EXPECT_EQ(*plain, msg);
  }
}

// Reception: the session change of a decryption and the buffered plaintext commit
// together, so a failure after decrypting leaves the message decryptable again.
TEST_P(SignalTest, DecryptionAndItsBufferCommitTogether) {
  const Encrypted first = establish("one");
  Peer bob = load(bob_);
  ASSERT_TRUE(decrypt(bob, {}, alice_.SignalAddress(), first));
  Peer alice = load(alice_);
  auto second = encrypt(alice, {}, bob_.SignalAddress(), "two");
  ASSERT_TRUE(second);

  const std::string aliceText = "4911111:0";
  const Bytes hash(32, 0x42);
  const Bytes before = **bob.device->Sessions()->GetSession({}, aliceText);
  // One reception as a transaction: session locks first, then decrypt and buffer. With
  // handlerFails it returns an error after both writes were made, which has to undo them both.
  auto receive = [&](bool handlerFails) {
    auto locks = bob.signal->LockSessions({aliceText});
    return bob.device->EventBuf()->DoDecryptionTxn({}, [&](const Context& tx) -> Result<void> {
      // Passing tx is what puts the session change into the transaction; with an empty context a
      // rollback would not cover it.
      auto plain = decrypt(bob, tx, alice_.SignalAddress(), *second);
      if (!plain) return util::fail(plain.error());
      if (auto r = bob.device->EventBuf()->PutBufferedEvent(tx, hash, util::toBytes(*plain), types::Time::Unix(1));
          !r) {
        return r;
      }
      if (handlerFails) return util::fail(util::Error("handler failed"));
      return util::ok();
    });
  };
  ASSERT_FALSE(receive(true));
  EXPECT_EQ(**bob.device->Sessions()->GetSession({}, aliceText), before);
  EXPECT_FALSE(*bob.device->EventBuf()->GetBufferedEvent({}, hash));

  // The same ciphertext again. It can be read because the rollback brought back the session that
  // still holds its message key.
  auto ok = receive(false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*bob.device->EventBuf()->GetBufferedEvent({}, hash))->Plaintext, util::toBytes("two"));
  EXPECT_NE(**bob.device->Sessions()->GetSession({}, aliceText), before);
}

// A decryption with its writes staged: the stores keep what they held, reads through the
// staging see what it holds (the second pre-key message of the session finds the session the
// first one built, not the one-time pre-key it used up), and only the put stores it all. A
// staging that is dropped leaves the message to be decrypted again.
TEST_P(SignalTest, StagedDecryptionWritesNothingUntilThePut) {
  const Encrypted first = establish("one");
  Encrypted second;
  {
    Peer alice = load(alice_);
    auto e = encrypt(alice, {}, bob_.SignalAddress(), "two");
    ASSERT_TRUE(e) << e.error().message();
    // Alice has had no answer yet, so her second message is of the pre-key type too and names the
    // same one-time pre-key as the first.
    ASSERT_EQ(e->type, CIPHERTEXT_PREKEY_TYPE);
    second = *e;
  }
  const std::string aliceText = "4911111:0";
  const auto aliceAddr = alice_.SignalAddress();
  // A key that is not Alice's, in the library's 33-byte form; stores() asks about the same key as
  // 32 bare bytes.
  Bytes otherKey33(33, 0x07);
  otherKey33[0] = util::keys::kDjbType;
  Peer bob = load(bob_);
  // Looks beneath the staging: whether a session is stored, how many uploaded pre-keys are left,
  // and whether the foreign key would be trusted.
  auto stores = [&] {
    return std::make_tuple(*bob.device->Sessions()->HasSession({}, aliceText),
                           *bob.device->PreKeys()->UploadedPreKeyCount({}),
                           *bob.device->Identities()->IsTrustedIdentity({}, aliceText, Bytes(32, 0x07)));
  };
  // No session, the one-time pre-key still there, and the foreign key trusted because no identity
  // is stored to compare it with.
  const auto untouched = std::make_tuple(false, 1, true);
  // The dropped round comes first, so the second round also shows that both messages can be
  // decrypted again from unchanged stores.
  for (const bool put : {false, true}) {
    SCOPED_TRACE(put ? "put" : "dropped");
    const Context staged = bob.signal->WithStagedWrites({});
    auto one = decrypt(bob, staged, aliceAddr, first);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, "one");
    auto two = decrypt(bob, staged, aliceAddr, second);
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(*two, "two");
    EXPECT_EQ(stores(), untouched);
    EXPECT_TRUE(*bob.signal->ContainsSession(staged, aliceAddr.raw()));
    EXPECT_FALSE(*bob.signal->IsTrustedIdentity(staged, aliceAddr.raw(), otherKey33));
    if (!put) continue;
    // The transaction starts from the staged context, so tx carries the staging that
    // PutCachedSessions writes out.
    auto stored = bob.device->EventBuf()->DoDecryptionTxn(
        staged, [&](const Context& tx) { return bob.signal->PutCachedSessions(tx); });
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // Session stored, one-time pre-key gone, and the foreign key refused now that Alice's is pinned.
  EXPECT_EQ(stores(), std::make_tuple(true, 0, false));

  // Deletions are staged as well, and a staged deletion reads as no record.
  const Context staged = bob.signal->WithStagedWrites({});
  ASSERT_TRUE(bob.signal->DeleteIdentity(staged, aliceText));
  ASSERT_TRUE(bob.signal->DeleteSession(staged, aliceText));
  EXPECT_FALSE(*bob.signal->ContainsSession(staged, aliceAddr.raw()));
  EXPECT_FALSE(*bob.signal->LoadSession(staged, aliceAddr.raw()));
  // With the identity deleted in the staging there is nothing to compare with, so another key is
  // accepted again, while the stores still refuse it.
  EXPECT_TRUE(*bob.signal->IsTrustedIdentity(staged, aliceAddr.raw(), otherKey33));
  EXPECT_EQ(stores(), std::make_tuple(true, 0, false));
  ASSERT_TRUE(bob.signal->PutCachedSessions(staged));
  // The middle value stays 0: deleting the session and identity does not bring back the used
  // pre-key.
  EXPECT_EQ(stores(), std::make_tuple(false, 0, true));
}

TEST_P(SignalTest, UnsavedDeviceHasNoSignalStore) {
  auto fresh = container().NewDevice();
  EXPECT_FALSE(fresh->Signal());
}

// Tests written with TEST_P run only once their suite is instantiated, so the cases above depend
// on this line.
PARLO_ENGINE_SUITE(SignalTest);

}  // namespace
}  // namespace parlo::store::sqlstore
