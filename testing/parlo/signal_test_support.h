/*
 * Builds pairwise and group sessions in a client's own Signal store and seals or opens payloads
 * with them. Each store operation works out the address, runs a callback with the library's
 * contexts through the store's Run, and copies the bytes out before releasing the library objects.
 * The library's status code is the callback's return value, and a failure ends as a gtest failure
 * at the caller. Pairwise sends need a session for the address, which buildSession makes; group
 * sends need a sender key, which distribution makes.
 */
#pragma once

// A sending device driven through the Signal-protocol library directly over its client's
// device store, for tests that need payloads no client would send.
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <gtest/gtest.h>

#include "parlo/client.h"
#include "parlo/internal/reception.h"
#include "parlo/store/signal.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo::testsupport {

using types::JID;
using util::Bytes;
namespace E2E = WAWebProtobufsE2E;

// EXPECT is used because gtest's ASSERT macros return without a value, which only a void function
// allows. After a failure the test goes on with whatever was serialized.
inline Bytes messageBytes(const E2E::Message& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return util::toBytes(s);
}

// Copies the contents, so the result stays valid after the caller releases the library object that
// owns the buffer.
inline Bytes bufferBytes(const signal_buffer* b) {
  const auto* p = signal_buffer_const_data(b);
  return Bytes(p, p + signal_buffer_len(b));
}

// One payload as the sending device sealed it.
struct Sealed {
  std::string type;  // "pkmsg", "msg" or "skmsg"
  Bytes data;
};

// The sending side: the other account's device store driven through the library directly,
// under the same session lock the client takes.
struct Sender {
  std::shared_ptr<Client> client;

  store::SignalStore& signal() { return **client->Store->Signal(); }
  JID own() const { return client->Store->GetJID(); }

  // Prepares the store to encrypt to `to` from that device's key bundle. On failure ASSERT_TRUE
  // leaves only this method, so the calling test runs on unless it checks for fatal failures
  // itself.
  void buildSession(const JID& to, const PreKeyBundle& b) {
    const auto addr = to.SignalAddress();
    const auto raw = addr.raw();
    auto locks = signal().LockSessions({store::SignalAddressText(raw)});
    auto r = signal().Run({}, [&](signal_protocol_store_context* st, signal_context* g) {
      auto point = [&](const util::keys::Key32& k) {
        // The library reads a public key as one type byte followed by the 32 key bytes, 33 in all,
        // so the type goes in front.
        std::uint8_t buf[33] = {util::keys::kDjbType};
        std::copy(k.begin(), k.end(), buf + 1);
        ec_public_key* out = nullptr;
        curve_decode_point(&out, buf, sizeof buf, g);
        return out;
      };
      // The one-time pre-key is optional: without it the library gets a null key and skips that
      // part of the agreement.
      ec_public_key* pre = b.PreKeyPublic ? point(*b.PreKeyPublic) : nullptr;
      ec_public_key* spk = point(b.SignedPreKeyPublic);
      ec_public_key* ident = point(b.IdentityKey);
      session_pre_key_bundle* bundle = nullptr;
      int rc =
          session_pre_key_bundle_create(&bundle, b.RegistrationID, static_cast<int>(b.DeviceID), b.PreKeyID.value_or(0),
                                        pre, b.SignedPreKeyID, spk, b.SignedPreKeySignature.data(), 64, ident);
      session_builder* builder = nullptr;
      // Each step runs only while rc is not negative, and the cleanup below runs either way. The
      // bundle holds its own references to the keys, so the ones taken here can be dropped.
      if (rc >= 0) rc = session_builder_create(&builder, st, &raw, g);
      if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
      session_builder_free(builder);
      if (bundle != nullptr) SIGNAL_UNREF(bundle);
      if (pre != nullptr) SIGNAL_UNREF(pre);
      SIGNAL_UNREF(spk);
      SIGNAL_UNREF(ident);
      return rc;
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  // Adds the message padding first, which encryptBytes leaves to its caller.
  Sealed encrypt(const JID& to, const E2E::Message& msg) { return encryptBytes(to, padMessage(messageBytes(msg))); }

  // Any plaintext, sealed as it is.
  Sealed encryptBytes(const JID& to, const Bytes& plain) {
    Sealed out;
    withSessionCipher(to, [&](session_cipher* cipher, signal_context*) {
      ciphertext_message* m = nullptr;
      int rc = session_cipher_encrypt(cipher, plain.data(), plain.size(), &m);
      if (rc >= 0) {
        // A session built from a bundle yields pre-key messages until a reply from the peer has
        // been decrypted. The type must travel with the bytes, because decrypt chooses its parser
        // by it.
        out.type = ciphertext_message_get_type(m) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg";
        out.data = bufferBytes(ciphertext_message_get_serialized(m));
        SIGNAL_UNREF(m);
      }
      return rc;
    });
    return out;
  }

  // Opens a pairwise message from `from`, as the receiving side of the library does.
  Bytes decrypt(const JID& from, const Sealed& sealed) {
    // Stays empty when parsing or decryption fails, which withSessionCipher also reports. Padding
    // is not removed from a successful result.
    Bytes out;
    withSessionCipher(from, [&](session_cipher* cipher, signal_context* g) {
      signal_buffer* plain = nullptr;
      int rc = 0;
      if (sealed.type == "pkmsg") {
        pre_key_signal_message* m = nullptr;
        rc = pre_key_signal_message_deserialize(&m, sealed.data.data(), sealed.data.size(), g);
        // Decrypting a pre-key message also creates the receiving session, so a first message
        // needs no buildSession on this side. The other branch needs a session that already
        // exists.
        if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
        if (m != nullptr) SIGNAL_UNREF(m);
      } else {
        signal_message* m = nullptr;
        rc = signal_message_deserialize(&m, sealed.data.data(), sealed.data.size(), g);
        if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
        if (m != nullptr) SIGNAL_UNREF(m);
      }
      if (plain != nullptr) {
        out = bufferBytes(plain);
        signal_buffer_free(plain);
      }
      return rc;
    });
    return out;
  }

  // Runs use with a session cipher for the address, under that address's session lock, as
  // the library's own sends and receipts take it.
  template <typename Use>
  void withSessionCipher(const JID& jid, Use use) {
    const auto addr = jid.SignalAddress();
    // The cipher keeps a pointer to raw and does not copy it, so raw has to outlive the cipher.
    const auto raw = addr.raw();
    auto locks = signal().LockSessions({store::SignalAddressText(raw)});
    auto r = signal().Run({}, [&](signal_protocol_store_context* st, signal_context* g) {
      session_cipher* cipher = nullptr;
      int rc = session_cipher_create(&cipher, st, &raw, g);
      if (rc < 0) return rc;
      // The status is held until the cipher is freed, so success and failure both release it.
      rc = use(cipher, g);
      session_cipher_free(cipher);
      return rc;
    });
    EXPECT_TRUE(r) << r.error().message();
  }

  // The own sender key of a group and its distribution message.
  Bytes distribution(const std::string& group) {
    const auto me = own().SignalAddress();
    const signal_protocol_sender_key_name name{group.data(), group.size(), me.raw()};
    Bytes out;
    auto r = signal().Run({}, [&](signal_protocol_store_context* st, signal_context* g) {
      group_session_builder* builder = nullptr;
      int rc = group_session_builder_create(&builder, st, g);
      if (rc < 0) return rc;
      sender_key_distribution_message* skdm = nullptr;
      // Creates a sender key if the store has none under this name, and otherwise describes the
      // current one. The message carries the chain's present position, so a receiver who first
      // gets it after some groupEncrypt calls cannot open those earlier messages.
      rc = group_session_builder_create_session(builder, &skdm, &name);
      if (rc >= 0) {
        // The library's message structs begin with a ciphertext_message, which is what lets the
        // shared accessor read this one.
        out = bufferBytes(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(skdm)));
        SIGNAL_UNREF(skdm);
      }
      group_session_builder_free(builder);
      return rc;
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  Sealed groupEncrypt(const std::string& group, const E2E::Message& msg) {
    return groupEncryptBytes(group, padMessage(messageBytes(msg)));
  }

  // Fails when the store holds no sender key for the group. The result then still says "skmsg" but
  // has no data, so look at data and not at type.
  Sealed groupEncryptBytes(const std::string& group, const Bytes& plain) {
    const auto me = own().SignalAddress();
    const signal_protocol_sender_key_name name{group.data(), group.size(), me.raw()};
    Sealed out{"skmsg", {}};
    auto r = signal().Run({}, [&](signal_protocol_store_context* st, signal_context* g) {
      group_cipher* cipher = nullptr;
      int rc = group_cipher_create(&cipher, st, &name, g);
      if (rc < 0) return rc;
      ciphertext_message* m = nullptr;
      rc = group_cipher_encrypt(cipher, plain.data(), plain.size(), &m);
      if (rc >= 0) {
        out.data = bufferBytes(ciphertext_message_get_serialized(m));
        SIGNAL_UNREF(m);
      }
      group_cipher_free(cipher);
      return rc;
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
};

}  // namespace parlo::testsupport
