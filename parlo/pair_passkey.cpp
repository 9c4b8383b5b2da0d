// Linking with a passkey of the account.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "parlo/client.h"
#include "parlo/internal/notifications.h"
#include "parlo/internal/pairing.h"
#include "parlo/protoutil/wire.h"
#include "parlo/store/client_payload.h"
#include "parlo/types/json.h"
#include "parlo/util/gcmutil.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace parlo {

namespace events = types::events;
using binary::Node;

inline constexpr util::Duration PasskeyHandoffKeyLifetime = std::chrono::seconds(300);

// Key for proving possession of the adv secret that was in force before a passkey request replaced
// it. The field hmac holds the HMAC key, not a result.
struct Linking::PasskeyHandoffKey {
  util::Digest32 hmac;
  util::TimePoint ts;
  // The bound is strict: 299 seconds after ts the key still counts, at 300 it does not.
  bool valid(util::TimePoint now) const { return now - ts < PasskeyHandoffKeyLifetime; }
};

// State of one passkey linking, from sendPasskeyResponse to sendPasskeyConfirmation. encryptionKey
// stays empty until the phone's continuation has been handled, and that emptiness is how a
// confirmation sent too early is recognised. Objects are filled before they are stored and
// replaced afterwards, not changed in place.
struct Linking::PasskeyLinkingCache {
  util::keys::KeyPair keyPair;
  std::array<uint8_t, 32> companionNonce;
  std::string pairingRef;
  int deviceType = 0;
  util::Bytes encryptionKey;
};

namespace {

constexpr std::string_view kHandoffInfo = "shortcake-passkey-handoff-v1";
constexpr std::string_view kEncryptionKeyInfo = "Pairing Information Encryption Key";

std::string asString(util::ByteView b) { return std::string(b.begin(), b.end()); }

// Copies the bytes of a direct child. A missing child and a child with other content give
// different errors; context appears in the first of them.
Result<util::Bytes> childBytes(const Node& node, std::string_view tag, std::string_view context) {
  auto child = node.GetOptionalChildByTag({tag});
  if (!child.found) return util::fail(MakeElementMissingError(std::string(tag), std::string(context)));
  const auto* b = std::get_if<util::Bytes>(&child.node.Content);
  if (!b) {
    return util::fail(
        Error(fmt::format("unexpected content type {} for <{}> node", contentTypeName(child.node.Content), tag)));
  }
  return *b;
}

// Serves the notification and the reply to getPasskeyRequestOptions alike, as both carry the
// options as JSON bytes in the same child. Bad JSON and JSON of the wrong shape fail with the same
// prefix.
Result<types::WebAuthnPublicKey> parsePasskeyNotification(const Node& node) {
  auto content = childBytes(node, "passkey_request_options", "passkey notification");
  if (!content) return util::fail(content.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(asString(*content), ec);
  if (ec) return util::fail(Error::wrap("failed to unmarshal <passkey_request_options> content", Error(ec.message())));
  auto opts = types::FromJSON<types::WebAuthnPublicKey>(v);
  if (!opts) return util::fail(Error::wrap("failed to unmarshal <passkey_request_options> content", opts.error()));
  return *opts;
}

Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const Node& node) {
  auto content = childBytes(node, "primary_ephemeral_identity", "passkey continuation notification");
  if (!content) return util::fail(content.error());
  WACompanionReg::PrimaryEphemeralIdentity identity;
  if (auto r = protoutil::unmarshal(asString(*content), identity); !r) {
    return util::fail(Error::wrap("failed to unmarshal primary ephemeral identity", r.error()));
  }
  // The continuation handler copies 32 bytes of the key and indexes the nonce without further
  // checks, so it depends on both lengths being enforced here.
  if (identity.publickey().size() != 32) {
    return util::fail(
        Error(fmt::format("unexpected public key length {} primary ephemeral identity", identity.publickey().size())));
  }
  if (identity.nonce().size() != 32) {
    return util::fail(
        Error(fmt::format("unexpected nonce length {} primary ephemeral identity", identity.nonce().size())));
  }
  return identity;
}

}  // namespace

void Notifications::handlePasskeyNotification(const Context& ctx, const NodePtr& node) {
  linking_->handlePasskeyNotification(ctx, node);
}

// Obtains the passkey options, turns the current adv secret into a handoff key, replaces that
// secret and hands the options to the application. A notification from a sender other than the
// server JID is dropped before it can touch the secret.
void Linking::handlePasskeyNotification(const Context& ctx, const NodePtr& node) {
  auto [from, ok] = node->AttrGetter().GetJID("from", true);
  if (!ok || from != types::ServerJID) {
    core_.log()->Warnf("Ignoring passkey notification from non-server JID {}", from.String());
    return;
  }
  auto opts = parsePasskeyNotification(*node);
  if (!opts) {
    core_.log()->Warnf("Failed to parse passkey notification: {}", opts.error().message());
    // An unreadable notification is not final, because the same options can be asked for by query.
    // The error event follows only when that fails too, and it carries both messages with the
    // parse error as cause.
    auto fetched = getPasskeyRequestOptions(ctx);
    if (!fetched) {
      core_.log()->Warnf("Failed to fetch passkey options: {}", fetched.error().message());
      Error err =
          Error::withCause(fmt::format("failed to parse passkey notification: {} (fetching key also failed: {})",
                                       opts.error().message(), fetched.error().message()),
                           opts.error());
      core_.dispatchEvent(events::PairPasskeyError{err, false});
      return;
    }
    core_.log()->Debugf("Successfully fetched passkey options after failing to parse notification");
    opts = std::move(fetched);
  }
  auto handoff = std::make_shared<PasskeyHandoffKey>();
  // Has to run before setAdvSecretKey below: the handoff key comes from the old secret, which is
  // gone afterwards.
  util::Bytes handoffKey = util::hkdfutil::SHA256(advSecretKey(), {}, util::asBytes(kHandoffInfo), 32);
  std::copy_n(handoffKey.begin(), 32, handoff->hmac.begin());
  handoff->ts = core_.clock().now();
  passkeyHandoffKey_.store(handoff);
  // The fresh secret is the one sendPasskeyConfirmation later sends to the phone. Both it and the
  // handoff key are in place before the event, so a handler may answer right away.
  setAdvSecretKey(util::randomBytes(32));
  core_.dispatchEvent(events::PairPasskeyRequest{*opts});
}

Result<types::WebAuthnPublicKey> Linking::getPasskeyRequestOptions(const Context& ctx) {
  auto resp = core_.sendIQ(ctx, serverQuery("md", InfoQueryType::Get, Node{"passkey_request_options", {}, {}}));
  if (!resp) return util::fail(resp.error());
  return parsePasskeyNotification(**resp);
}

// Asks the server for the ref that identifies this linking. It goes into the companion's identity
// message and later into the salt of the encryption key.
Result<std::string> Linking::getCompanionRef(const Context& ctx) {
  auto resp = core_.sendIQ(ctx, serverQuery("md", InfoQueryType::Get, Node{"ref", {}, {}}));
  if (!resp) return util::fail(resp.error());
  auto ref = childBytes(**resp, "ref", "get ref response");
  if (!ref) return util::fail(ref.error());
  return asString(*ref);
}

Result<void> Client::SendPasskeyResponse(const Context& ctx, const types::WebAuthnResponse& resp) {
  return linking_->sendPasskeyResponse(ctx, resp);
}

// Sends the assertion together with a prologue that holds the companion's ephemeral public key and
// a commitment to a nonce. The nonce itself is held back until the phone has answered with its own
// key. Each call starts over with a new ref, key pair and nonce.
Result<void> Linking::sendPasskeyResponse(const Context& ctx, const types::WebAuthnResponse& resp) {
  const std::string assertion = boost::json::serialize(types::ToJSON(resp));
  auto ref = getCompanionRef(ctx);
  if (!ref) return util::fail(Error::wrap("failed to get companion ref", ref.error()));
  auto cache = std::make_shared<PasskeyLinkingCache>();
  cache->keyPair = util::keys::NewKeyPair();
  cache->companionNonce = util::randomArray<32>();
  cache->pairingRef = *ref;
  // Kept because the number enters the key derivation later, where it must equal the one announced
  // in the identity message.
  cache->deviceType = store::DeviceProps().platformtype();

  WACompanionReg::CompanionEphemeralIdentity identity;
  identity.set_publickey(asString(cache->keyPair.Pub));
  identity.set_devicetype(static_cast<WACompanionReg::DeviceProps::PlatformType>(cache->deviceType));
  identity.set_ref(*ref);
  auto encodedIdentity = protoutil::marshal(identity);
  if (!encodedIdentity)
    return util::fail(Error::wrap("failed to marshal CompanionEphemeralIdentity", encodedIdentity.error()));
  // The commitment is SHA-256 over the encoded identity followed by the 32 nonce bytes. The same
  // encoded bytes go into the prologue, so the phone can recompute the hash without encoding
  // anything again. Being bound now, the companion cannot pick a nonce to suit the phone's key.
  util::Bytes committed = util::toBytes(*encodedIdentity);
  committed.insert(committed.end(), cache->companionNonce.begin(), cache->companionNonce.end());
  const auto commitment = util::SHA256Sum(committed);

  WACompanionReg::ProloguePayload prologue;
  prologue.set_companionephemeralidentity(*encodedIdentity);
  prologue.mutable_commitment()->set_hash(asString(commitment));
  auto encodedPrologue = protoutil::marshal(prologue);
  if (!encodedPrologue) return util::fail(Error::wrap("failed to marshal ProloguePayload", encodedPrologue.error()));
  // Stored before the send, since the phone's continuation may arrive before the query's reply has
  // been handled. After a failed send it remains until another call replaces it.
  passkeyLinkingCache_.store(cache);

  std::vector<Node> children{
      {"credential_id", {}, util::Bytes(resp.RawID.begin(), resp.RawID.end())},
      {"webauthn_assertion", {}, util::toBytes(assertion)},
      {"prologue_payload", {}, util::toBytes(*encodedPrologue)},
  };
  // Without a handoff key, or with an expired one, the response still goes out, just without the
  // proof. The flag records which case applied and reaches the application in the confirmation
  // event.
  auto handoff = passkeyHandoffKey_.load();
  if (handoff && handoff->valid(core_.clock().now())) {
    // Computed over the encoded prologue exactly as sent, which binds the proof to this key and
    // commitment.
    const auto proof = util::HMACSHA256(handoff->hmac, util::asBytes(*encodedPrologue));
    children.push_back({"pairing_handoff_proof", {}, util::Bytes(proof.begin(), proof.end())});
    passkeySkipHandoffUX_.store(true);
  } else {
    passkeySkipHandoffUX_.store(false);
  }
  auto sent =
      core_.sendIQ(ctx, serverQuery("md", InfoQueryType::Set, Node{"passkey_prologue", {}, std::move(children)}));
  if (!sent) return util::fail(Error::wrap("failed to send passkey response", sent.error()));
  // Dropped after a successful send alone, so a failed one can be repeated with a proof while the
  // key is still valid.
  passkeyHandoffKey_.store(nullptr);
  return util::ok();
}

void Notifications::tryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node) {
  linking_->tryHandlePasskeyContinuationNotification(ctx, node);
}

// Failures here reach the application as well as the log. The second field of the event is true
// for this stage, and false when the passkey request itself could not be read.
void Linking::tryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node) {
  auto [from, ok] = node->AttrGetter().GetJID("from", true);
  if (!ok || from != types::ServerJID) {
    core_.log()->Warnf("Ignoring passkey continuation notification from non-server JID {}", from.String());
    return;
  }
  if (auto r = handlePasskeyContinuationNotification(ctx, node); !r) {
    core_.log()->Warnf("Failed to handle passkey continuation notification: {}", r.error().message());
    core_.dispatchEvent(events::PairPasskeyError{r.error(), true});
  }
}

// Takes the phone's ephemeral key and nonce, reveals the companion nonce, derives the encryption
// key and raises the confirmation code. It needs the cache from sendPasskeyResponse and fails
// without one.
Result<void> Linking::handlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node) {
  auto cache = passkeyLinkingCache_.load();
  if (!cache) return util::fail(Error("received passkey continuation notification without a linking cache"));
  auto primary = parsePasskeyContinuationNotification(*node);
  if (!primary) return util::fail(Error::wrap("failed to parse passkey continuation notification", primary.error()));
  util::keys::Key32 primaryPub;
  std::copy_n(primary->publickey().begin(), 32, primaryPub.begin());
  auto shared = util::keys::SharedSecret(cache->keyPair.Priv, primaryPub);
  if (!shared) return util::fail(Error::wrap("failed to compute shared secret", shared.error()));
  // Opens the commitment made in the prologue. This waits until the phone's message has been
  // parsed and the agreement computed, so a malformed message does not draw out the nonce.
  auto sent = core_.sendIQ(
      ctx, serverQuery(
               "md", InfoQueryType::Set,
               Node{"companion_nonce", {}, util::Bytes(cache->companionNonce.begin(), cache->companionNonce.end())}));
  if (!sent) return util::fail(Error::wrap("failed to send companion nonce", sent.error()));

  // The phone has to build the same text byte for byte. Device type 1 and ref "abc" give
  // "Companion Pairing 1 with ref abc".
  const std::string salt = fmt::format("Companion Pairing {} with ref {}", cache->deviceType, cache->pairingRef);
  // Works on a copy because the stored object may be in use by another caller; the finished one is
  // then swapped in whole. This happens before the event below, so a handler can confirm at once
  // and find the key.
  auto completed = std::make_shared<PasskeyLinkingCache>(*cache);
  completed->encryptionKey =
      util::hkdfutil::SHA256(*shared, util::asBytes(salt), util::asBytes(kEncryptionKeyInfo), 32);
  passkeyLinkingCache_.store(completed);

  // The digest covers the companion nonce followed by the phone's public key, so a different key
  // in between would change the code shown.
  util::Bytes digestInput(cache->companionNonce.begin(), cache->companionNonce.end());
  digestInput.insert(digestInput.end(), primaryPub.begin(), primaryPub.end());
  const auto digest = util::SHA256Sum(digestInput);
  std::array<uint8_t, 5> codeBytes;
  // Five bytes of the phone's nonce are combined with the digest by XOR: 3c and a5 give 99. The
  // resulting 40 bits make eight characters, shown as two groups of four.
  for (size_t i = 0; i < codeBytes.size(); ++i) codeBytes[i] = static_cast<uint8_t>(primary->nonce()[i]) ^ digest[i];
  core_.dispatchEvent(
      events::PairPasskeyConfirmation{formatLinkingCode(linkingBase32(codeBytes)), passkeySkipHandoffUX_.load()});
  return util::ok();
}

Result<void> Client::SendPasskeyConfirmation(const Context& ctx) { return linking_->sendPasskeyConfirmation(ctx); }

// Last step, for when the code has been accepted: sends the companion's Noise and identity public
// keys and its adv secret, encrypted under the key from the continuation. It performs no check of
// the code itself, so the caller must do that beforehand.
Result<void> Linking::sendPasskeyConfirmation(const Context& ctx) {
  auto cache = passkeyLinkingCache_.load();
  if (!cache) return util::fail(Error("no passkey linking cache available"));
  if (cache->encryptionKey.empty())
    return util::fail(Error("passkey linking cache does not have an encryption key yet"));
  WACompanionReg::PairingRequest request;
  request.set_companionpublickey(asString(core_.store()->NoiseKey.Pub));
  request.set_companionidentitykey(asString(core_.store()->IdentityKey.Pub));
  // This is the random secret set when the request arrived, not the older one behind the handoff
  // key.
  request.set_advsecret(asString(advSecretKey()));
  auto encoded = protoutil::marshal(request);
  if (!encoded) return util::fail(Error::wrap("failed to marshal PairingRequest", encoded.error()));
  // Drawn anew per call, because a retry encrypts under the same key and GCM breaks down when a
  // key and nonce pair is reused. It is sent beside the ciphertext for decryption.
  const auto iv = util::randomArray<12>();
  auto ciphertext = util::gcmutil::Encrypt(cache->encryptionKey, iv, util::asBytes(*encoded), {});
  if (!ciphertext) return util::fail(Error::wrap("failed to encrypt PairingRequest", ciphertext.error()));
  WACompanionReg::EncryptedPairingRequest wrapped;
  wrapped.set_encryptedpayload(asString(*ciphertext));
  wrapped.set_iv(asString(iv));
  auto encodedWrapped = protoutil::marshal(wrapped);
  if (!encodedWrapped)
    return util::fail(Error::wrap("failed to marshal EncryptedPairingRequest", encodedWrapped.error()));
  auto sent = core_.sendIQ(ctx, serverQuery("md", InfoQueryType::Set,
                                            Node{"encrypted_pairing_request", {}, util::toBytes(*encodedWrapped)}));
  if (!sent) return util::fail(sent.error());
  // A failed send returns above and keeps the cache, so the confirmation can be repeated. After
  // success a second call reports that no cache is available.
  passkeyLinkingCache_.store(nullptr);
  return util::ok();
}

}  // namespace parlo
