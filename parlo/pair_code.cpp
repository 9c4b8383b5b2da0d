// Linking by an 8-character code entered on the primary device.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/notifications.h"
#include "parlo/internal/pairing.h"
#include "parlo/util/ctrutil.h"
#include "parlo/util/gcmutil.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"

namespace parlo {

using binary::Node;

// State that pairPhone leaves for handleCodePairNotification: the private key for the ephemeral
// agreement, the code that unwraps the phone's key, and the ref the notification must repeat. A
// new pairPhone call replaces it whole, so just the latest code can be finished.
struct Linking::PhoneLinkingCache {
  types::JID jid;
  util::keys::KeyPair keyPair;
  std::string linkingCode;
  std::string pairingRef;
};

namespace {
constexpr std::string_view kKeyBundleInfo = "link_code_pairing_key_bundle_encryption_key";
constexpr std::string_view kAdvSecretInfo = "adv_secret";

// Null when the node holds children or text instead of bytes. The pointer reaches into the node,
// which therefore has to outlive it.
const util::Bytes* bytesOf(const Node& node) { return std::get_if<util::Bytes>(&node.Content); }
}  // namespace

// Reads the input as one bit string, high bits first, and emits a character for each five bits.
// Bytes ff 00 give the indexes 31, 28 and 0 with one bit left over, which the tail turns into a
// fourth character before padding to eight.
std::string linkingBase32(util::ByteView data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Bits already emitted stay above the low `bits` bits until the shift drops them; the 0x1f
    // mask keeps them out of the index.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(LinkingBase32Alphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right. One input byte leaves 3 bits after its first
  // character, so they move up by 2, and six '=' follow the two characters.
  if (bits > 0) out.push_back(LinkingBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

// Turns ABCDEFGH into ABCD-EFGH. The code needs at least four characters, because substr(4) throws
// on a shorter one; both callers pass eight. The hyphen is for display and plays no part in the
// key derivation.
std::string formatLinkingCode(std::string_view code) {
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

// Both directions use this derivation: the companion wraps its key under its own salt and unwraps
// the phone's under the salt the phone sent. The iterations make guessing costly, which matters as
// the code carries just 40 random bits.
util::Digest32 linkCodeKey(std::string_view code, util::ByteView salt) {
  return util::PBKDF2SHA256(util::asBytes(code), salt, LinkCodeKeyIterations);
}

// Makes a fresh key pair and code, and encrypts the public key under a key derived from that code.
// Whoever knows the code can recover the public key from the wrapped bytes; the code itself goes
// to the caller and not into them.
CompanionEphemeralKey generateCompanionEphemeralKey() {
  CompanionEphemeralKey k;
  k.keyPair = util::keys::NewKeyPair();
  const auto salt = util::randomArray<32>();
  const auto iv = util::randomArray<16>();
  // Five bytes are 40 bits, exactly eight base32 characters, so the code has no '=' in it.
  k.code = linkingBase32(util::randomArray<5>());
  // Cannot fail: the key and counter block have the sizes the cipher takes.
  auto encrypted = util::ctrutil::XORKeyStream(linkCodeKey(k.code, salt), iv, k.keyPair.Pub).value();
  // The layout is salt (32), counter block (16), encrypted key (32), 80 bytes together. The
  // phone's wrapped key is read back by these same offsets in handleCodePairNotification.
  k.wrapped.reserve(80);
  k.wrapped.insert(k.wrapped.end(), salt.begin(), salt.end());
  k.wrapped.insert(k.wrapped.end(), iv.begin(), iv.end());
  k.wrapped.insert(k.wrapped.end(), encrypted.begin(), encrypted.end());
  return k;
}

Result<std::string> Client::PairPhone(const Context& ctx, const std::string& phone, bool showPushNotification,
                                      PairClientType clientType, const std::string& clientDisplayName) {
  return linking_->pairPhone(ctx, phone, showPushNotification, std::move(clientType), clientDisplayName);
}

// Registers the wrapped ephemeral key with the server as companion_hello, remembers what the
// answer will need and returns the code for display. An error on the way leaves an earlier pending
// pairing in place, since the cache is written last.
Result<std::string> Linking::pairPhone(const Context& ctx, const std::string& phone, bool showPushNotification,
                                       PairClientType clientType, const std::string& clientDisplayName) {
  CompanionEphemeralKey eph = generateCompanionEphemeralKey();
  std::string digits;
  // Keeps ASCII digits alone: "+49 (151) 123-4567" becomes "491511234567".
  for (char c : phone)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // The length test has to come first, as front() on an empty string is undefined.
  if (digits.size() < 7) return util::fail(Error(ErrPhoneNumberTooShort));
  // A leading 0 means a national number, or an international one dialled with 00. The JID needs
  // the country code first.
  if (digits.front() == '0') return util::fail(Error(ErrPhoneNumberIsNotInternational));
  types::JID jid = types::NewJID(digits, types::DefaultUserServer);
  Node reg{"link_code_companion_reg",
           {{"jid", jid},
            {"stage", std::string("companion_hello")},
            {"should_show_push_notification", std::string(showPushNotification ? "true" : "false")}},
           std::vector<Node>{
               {"link_code_pairing_wrapped_companion_ephemeral_pub", {}, eph.wrapped},
               {"companion_server_auth_key_pub",
                {},
                util::Bytes(core_.store()->NoiseKey.Pub.begin(), core_.store()->NoiseKey.Pub.end())},
               {"companion_platform_id", {}, std::string(clientType)},
               {"companion_platform_display", {}, clientDisplayName},
               {"link_code_pairing_nonce", {}, util::Bytes{0}},
           }};
  auto resp = core_.sendIQ(ctx, serverQuery("md", InfoQueryType::Set, std::move(reg)));
  if (!resp) return util::fail(resp.error());
  // Walks down the path, so the ref is looked up inside link_code_companion_reg and not beside it.
  auto ref = (*resp)->GetOptionalChildByTag({"link_code_companion_reg", "link_code_pairing_ref"});
  if (!ref.found)
    return util::fail(MakeElementMissingError("link_code_pairing_ref", "code link registration response"));
  const util::Bytes* refBytes = bytesOf(ref.node);
  if (!refBytes) {
    return util::fail(Error(
        fmt::format("unexpected type {} in content of link_code_pairing_ref tag", contentTypeName(ref.node.Content))));
  }
  // Stored before the code is returned, so that nobody can enter the code on the phone while its
  // cache is still absent. The code is kept without the hyphen, the form the key was derived from.
  phoneLinkingCache_.store(std::make_shared<PhoneLinkingCache>(
      PhoneLinkingCache{jid, eph.keyPair, eph.code, std::string(refBytes->begin(), refBytes->end())}));
  return formatLinkingCode(eph.code);
}

void Notifications::tryHandleCodePairNotification(const Context& ctx, const NodePtr& node) {
  linking_->tryHandleCodePairNotification(ctx, node);
}

// Drops notifications whose sender is not the server JID, because the handler replaces the adv
// secret and answers with key material. A failure is logged and raises no event.
void Linking::tryHandleCodePairNotification(const Context& ctx, const NodePtr& node) {
  auto [from, ok] = node->AttrGetter().GetJID("from", true);
  if (!ok || from != types::ServerJID) {
    core_.log()->Warnf("Ignoring code pair notification from non-server JID {}", from.String());
    return;
  }
  if (auto r = handleCodePairNotification(ctx, node); !r) {
    core_.log()->Errorf("Failed to handle code pair notification: {}", r.error().message());
  }
}

// Checks the ref, unwraps the phone's ephemeral key with the code, and sends back a sealed bundle
// holding both identity keys and a random part. The adv secret is then derived from two key
// agreements and that random part.
Result<void> Linking::handleCodePairNotification(const Context& ctx, const NodePtr& node) {
  auto regLookup = node->GetOptionalChildByTag({"link_code_companion_reg"});
  if (!regLookup.found) return util::fail(MakeElementMissingError("link_code_companion_reg", "notification"));
  const Node& reg = regLookup.node;
  auto cache = phoneLinkingCache_.load();
  if (!cache) return util::fail(Error("received code pair notification without a pending pairing"));
  // Cleared as soon as a pending pairing is found, ahead of the checks below, so a notification
  // that fails them leaves it false as well.
  core_.paired().store(false);

  auto refNode = reg.GetOptionalChildByTag({"link_code_pairing_ref"});
  const util::Bytes* refBytes = refNode.found ? bytesOf(refNode.node) : nullptr;
  // A ref that is absent or not bytes becomes empty, and so fails the comparison with a non-empty
  // cached ref.
  const util::Bytes ref = refBytes ? *refBytes : util::Bytes{};
  if (!util::constantTimeEqual(ref, util::asBytes(cache->pairingRef))) {
    return util::fail(Error("pairing ref mismatch in code pair notification"));
  }
  auto wrappedNode = reg.GetOptionalChildByTag({"link_code_pairing_wrapped_primary_ephemeral_pub"});
  const util::Bytes* wrapped = wrappedNode.found ? bytesOf(wrappedNode.node) : nullptr;
  if (!wrapped) {
    return util::fail(MakeElementMissingError("link_code_pairing_wrapped_primary_ephemeral_pub", "notification"));
  }
  // Salt, counter block and key take 32 + 16 + 32 bytes. The subspans below rely on this check;
  // bytes past the 80th are ignored.
  if (wrapped->size() < 80) {
    return util::fail(Error(
        fmt::format("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: {}", wrapped->size())));
  }
  auto identityNode = reg.GetOptionalChildByTag({"primary_identity_pub"});
  const util::Bytes* primaryIdentity = identityNode.found ? bytesOf(identityNode.node) : nullptr;
  if (!primaryIdentity) return util::fail(MakeElementMissingError("primary_identity_pub", "notification"));
  // A key of another length would be cut or padded into some other key by the agreement.
  if (primaryIdentity->size() != 32) {
    return util::fail(Error(fmt::format("unexpected length of primary_identity_pub: {}", primaryIdentity->size())));
  }

  const auto advSecretRandom = util::randomArray<32>();
  const auto bundleSalt = util::randomArray<32>();
  const auto bundleNonce = util::randomArray<12>();

  const util::ByteView w(*wrapped);
  // Counter mode has no tag, so a mistyped code raises no error here. It yields some other 32
  // bytes and, through them, a shared secret the phone does not have.
  auto primaryEphemeral = util::ctrutil::XORKeyStream(linkCodeKey(cache->linkingCode, w.subspan(0, 32)),
                                                      w.subspan(32, 16), w.subspan(48, 32));
  if (!primaryEphemeral) return util::fail(Error::wrap("failed to create link cipher", primaryEphemeral.error()));
  util::keys::Key32 primaryEphemeralPub;
  std::copy_n(primaryEphemeral->begin(), 32, primaryEphemeralPub.begin());
  auto ephemeralShared = util::keys::SharedSecret(cache->keyPair.Priv, primaryEphemeralPub);
  if (!ephemeralShared)
    return util::fail(Error::wrap("failed to compute ephemeral shared secret", ephemeralShared.error()));

  // The salt is random per bundle and travels with it, since the phone has to derive the same key.
  util::Bytes bundleKey = util::hkdfutil::SHA256(*ephemeralShared, bundleSalt, util::asBytes(kKeyBundleInfo), 32);
  util::Bytes plain;
  // Fixed order without separators: companion identity, phone identity, random part, 32 bytes
  // each.
  plain.insert(plain.end(), core_.store()->IdentityKey.Pub.begin(), core_.store()->IdentityKey.Pub.end());
  plain.insert(plain.end(), primaryIdentity->begin(), primaryIdentity->end());
  plain.insert(plain.end(), advSecretRandom.begin(), advSecretRandom.end());
  auto sealed = util::gcmutil::Encrypt(bundleKey, bundleNonce, plain, {});
  if (!sealed) return util::fail(Error::wrap("failed to create key bundle cipher", sealed.error()));
  // Salt and nonce go in front in the clear, 44 bytes, followed by the ciphertext.
  util::Bytes bundle(bundleSalt.begin(), bundleSalt.end());
  bundle.insert(bundle.end(), bundleNonce.begin(), bundleNonce.end());
  bundle.insert(bundle.end(), sealed->begin(), sealed->end());

  util::keys::Key32 primaryIdentityPub;
  std::copy_n(primaryIdentity->begin(), 32, primaryIdentityPub.begin());
  // Agreement between the long-term identity keys, which ties the adv secret to both identities
  // and not just to the ephemeral keys.
  auto identityShared = util::keys::SharedSecret(core_.store()->IdentityKey.Priv, primaryIdentityPub);
  if (!identityShared) return util::fail(Error::wrap("failed to compute identity shared key", identityShared.error()));
  // The order ephemeral, identity, random is part of the derivation; the phone reaches the same
  // secret only by joining them the same way.
  util::Bytes advInput(ephemeralShared->begin(), ephemeralShared->end());
  advInput.insert(advInput.end(), identityShared->begin(), identityShared->end());
  advInput.insert(advInput.end(), advSecretRandom.begin(), advSecretRandom.end());
  // Set before companion_finish goes out, because the phone can carry on with the pairing once it
  // has the bundle. If the send fails, the new secret stays.
  setAdvSecretKey(util::hkdfutil::SHA256(advInput, {}, util::asBytes(kAdvSecretInfo), 32));

  Node finish{"link_code_companion_reg",
              {{"jid", cache->jid}, {"stage", std::string("companion_finish")}},
              std::vector<Node>{
                  {"link_code_pairing_wrapped_key_bundle", {}, bundle},
                  {"companion_identity_public",
                   {},
                   util::Bytes(core_.store()->IdentityKey.Pub.begin(), core_.store()->IdentityKey.Pub.end())},
                  {"link_code_pairing_ref", {}, ref},
              }};
  if (auto r = core_.sendIQ(ctx, serverQuery("md", InfoQueryType::Set, std::move(finish))); !r)
    return util::fail(r.error());
  return util::ok();
}

}  // namespace parlo
