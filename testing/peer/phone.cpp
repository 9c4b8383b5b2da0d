/*
 * Plays the account owner's phone in tests, answering a companion that links by QR code, by typed
 * code or by passkey. The three paths start at ScanQR, EnterCode and RequestPasskey, while OnNode
 * routes the companion's iq stanzas to the handler for each step. Each path ends by learning the
 * companion's identity key and a 32-byte secret, from which SignedIdentity and PairSuccess build
 * the pair-success stanza. Its id is remembered so that OnNode can send the companion's reply to
 * onPairDeviceSign, which checks both signatures and sets linked_. Many failed checks are recorded
 * through problem() without ending the exchange, and WaitLinked blocks until the link, a refusal
 * or a problem.
 */
#include "testing/peer/phone.h"

#include <fmt/format.h>

#include <chrono>

#include "parlo/protoutil/wire.h"
#include "parlo/util/base64.h"
#include "parlo/util/ctrutil.h"
#include "parlo/util/digest.h"
#include "parlo/util/gcmutil.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"
#include "testing/peer/service.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace meridian::testing::peer {

namespace util = parlo::util;
namespace keys = parlo::util::keys;
using parlo::types::JID;
using util::Bytes;
using util::ByteView;
using util::Error;
using util::Result;

namespace {

// Joins the parts in the order given with no separators or lengths. The results are signed, hashed
// or sliced at fixed offsets, so reordering the arguments at a call site changes the protocol.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string str(ByteView b) { return std::string(b.begin(), b.end()); }
// Input longer than 32 bytes is cut and shorter input is padded with zeros, with no error. Callers
// that take keys from the wire therefore check the length themselves.
keys::Key32 key32(ByteView b) {
  keys::Key32 k{};
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
  return k;
}
const Bytes* bytesOf(const Node& n) { return std::get_if<Bytes>(&n.Content); }
// A missing child and a child whose content is not bytes both give an empty result, so callers
// detect either case with their length checks. The bytes are copied out because the looked-up node
// is local.
Bytes childBytes(const Node& parent, std::string_view tag) {
  auto c = parent.GetOptionalChildByTag({tag});
  const Bytes* b = c.found ? bytesOf(c.node) : nullptr;
  return b ? *b : Bytes{};
}
// Text may arrive as a string or as raw bytes, so both forms are accepted. Anything else reads as
// an empty string.
std::string childText(const Node& parent, std::string_view tag) {
  auto c = parent.GetOptionalChildByTag({tag});
  if (!c.found) return {};
  if (const auto* s = std::get_if<std::string>(&c.node.Content)) return *s;
  if (const auto* b = bytesOf(c.node)) return str(*b);
  return {};
}

// The linking-code alphabet, written out here on its own so that the phone does not share
// a misreading with the companion.
std::string base32Code(ByteView five) {
  static const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
  uint64_t v = 0;
  // Five bytes make 40 bits, which split exactly into eight 5-bit digits. The digits are filled
  // from the right, so the first byte ends up leftmost: 00 00 00 00 21 is 1 * 32 + 1 and gives
  // 11111122.
  for (uint8_t b : five) v = (v << 8) | b;
  std::string out(8, '?');
  for (int i = 7; i >= 0; --i, v >>= 5) out[static_cast<size_t>(i)] = kAlphabet[v & 31];
  return out;
}

// Encrypts a public key under a key stretched from the linking code. The result is 32 bytes of
// salt, 16 of IV and 32 of ciphertext, 80 in total, which is the same layout EnterCode slices from
// the companion's side. Salt and IV are drawn anew on each call.
Bytes wrapKey(const std::string& code, const keys::Key32& pub) {
  auto salt = util::randomArray<32>();
  auto iv = util::randomArray<16>();
  auto key = util::PBKDF2SHA256(util::asBytes(code), salt, 131072);
  return concat({salt, iv, util::ctrutil::XORKeyStream(key, iv, pub).value()});
}

// Twelve random bytes become 24 hex characters.
std::string randomRef() { return util::hexEncode(util::randomBytes(12)); }

}  // namespace

Result<QRData> ParseQRCode(const std::string& code) {
  constexpr std::string_view kScheme = "https://";
  constexpr std::string_view kPath = "/settings/linked_devices#";
  if (code.rfind(kScheme, 0) != 0) return util::fail(Error("QR code is not an https link"));
  size_t path = code.find(kPath);
  if (path == std::string::npos) return util::fail(Error("QR code has no linked-devices path"));
  QRData d;
  d.host = code.substr(kScheme.size(), path - kScheme.size());
  std::vector<std::string> fields;
  std::string rest = code.substr(path + kPath.size());
  // Splits on commas and keeps empty fields, so a trailing comma adds an empty last field and
  // fails the count check below. The fragment must hold ref, noise key, identity key, secret and
  // client type, in that order.
  for (size_t start = 0;;) {
    size_t comma = rest.find(',', start);
    fields.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 5) return util::fail(Error(fmt::format("QR code has {} fields, not 5", fields.size())));
  d.ref = fields[0];
  auto noise = util::Base64Decode(fields[1]);
  auto ident = util::Base64Decode(fields[2]);
  auto adv = util::Base64Decode(fields[3]);
  // Padded Base64 of 32 bytes is 44 characters long, since 32 bytes need 11 groups of four. The
  // text length is checked as well as the decoded length so that an unpadded 43-character key is
  // refused even if the decoder accepts it.
  if (!noise || !ident || !adv || noise->size() != 32 || ident->size() != 32 || adv->size() != 32 ||
      fields[1].size() != 44 || fields[2].size() != 44 || fields[3].size() != 44) {
    return util::fail(Error("QR code keys are not 32-byte padded Base64"));
  }
  d.noisePub = key32(*noise);
  d.identityPub = key32(*ident);
  d.advSecret = *adv;
  d.clientType = fields[4];
  if (d.clientType.size() != 1) return util::fail(Error("QR client type is not one character"));
  return d;
}

// State of one typed-code link. onCodeHello creates it and fills in what the companion registered,
// EnterCode adds the two ephemeral keys, and onCodeFinish uses both halves. Handlers hold it by
// shared pointer, so a newer registration can replace code_ while an older one is still in use.
struct PrimaryPhone::CodeState {
  JID jid;
  // Salt, IV and encrypted ephemeral key, exactly 80 bytes in any state stored in code_.
  Bytes companionWrapped;
  Bytes companionNoisePub;
  std::string platformID;
  std::string platformDisplay;
  std::string ref;
  keys::KeyPair ephemeral;
  keys::Key32 companionEphemeral{};
};

// State of one passkey link, filled step by step: RequestPasskey sets the options, a ref query
// sets the ref, the prologue sets the companion's keys and commitment, and the nonce step derives
// the encryption key and the confirmation code.
struct PrimaryPhone::PasskeyState {
  std::string ref;
  std::string optionsJSON;
  // The serialized identity as it was received. The commitment is a hash over these exact bytes,
  // so they are kept rather than serialized again from the parsed message.
  Bytes companionIdentityBytes;
  Bytes commitment;
  keys::Key32 companionEphemeral{};
  int deviceType = 0;
  keys::KeyPair ephemeral;
  std::array<uint8_t, 32> nonce{};
  // Empty until onCompanionNonce has run, and onEncryptedPairingRequest relies on that to refuse a
  // request that comes too early.
  Bytes encryptionKey;
  std::string confirmationCode;
  bool handoffProof = false;
};

// Both JIDs carry the same device number. The LID user is the phone user with a 1 in front, so
// 5550100 becomes 15550100, which keeps the two identifiers distinct.
PrimaryPhone::PrimaryPhone(std::string user, uint16_t device) : AccountKey(keys::NewKeyPair()) {
  DeviceJID = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
  DeviceJID.Device = device;
  DeviceLID = parlo::types::NewJID("1" + user, parlo::types::HiddenUserServer);
  DeviceLID.Device = device;
}

// Records a failed check and lets the caller decide whether to go on. A single entry is enough to
// end WaitLinked. The lock is released before the wake-up so that the waiter can take it at once.
void PrimaryPhone::problem(std::string text) {
  {
    std::lock_guard lk(mu_);
    problems_.push_back(std::move(text));
  }
  cv_.notify_all();
}

Node PrimaryPhone::notification(const std::string& type, std::vector<Node> children) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return Node{"notification",
              {{"from", NotificationFrom}, {"type", type}, {"id", randomRef()}, {"t", std::to_string(now.count())}},
              std::move(children)};
}

// Emits one ref child per entry, in the order of the list.
Node PrimaryPhone::PairDeviceRequest(const std::vector<std::string>& refs, const std::string& id) {
  std::vector<Node> children;
  for (const auto& r : refs) children.push_back(Node{"ref", {}, util::toBytes(r)});
  return Node{
      "iq",
      {{"from", parlo::types::ServerJID}, {"type", std::string("set")}, {"id", id}, {"xmlns", std::string("md")}},
      std::vector<Node>{{"pair-device", {}, std::move(children)}}};
}

// Builds the signed device identity in three layers: the details, the account signature over them,
// and an outer container with an HMAC keyed by advSecret. The companion's identity key goes into
// the signature but not into the details, so the signature fits that one companion.
Bytes PrimaryPhone::SignedIdentity(const keys::Key32& companionIdentity, ByteView advSecret) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(0x1234);
  details.set_timestamp(static_cast<uint64_t>(now.count()));
  details.set_keyindex(KeyIndex);
  details.set_accounttype(HostedAccount ? WAAdv::HOSTED : WAAdv::E2EE);
  details.set_devicetype(HostedDevice ? WAAdv::HOSTED : WAAdv::E2EE);
  std::string detailsBytes = parlo::protoutil::marshal(details).value();
  WAAdv::ADVSignedDeviceIdentity identity;
  identity.set_accountsignaturekey(str(AccountKey.Pub));
  // The second prefix byte follows HostedDevice, while the HMAC prefix further down follows
  // HostedAccount. onPairDeviceSign must rebuild this same prefix to verify the signature.
  const uint8_t prefix[] = {0x06, static_cast<uint8_t>(HostedDevice ? 0x05 : 0x00)};
  auto sig = keys::SignMessage(AccountKey.Priv, concat({prefix, util::asBytes(detailsBytes), companionIdentity}));
  identity.set_accountsignature(str(sig));
  // The details change after signing but before the HMAC is computed. The HMAC therefore still
  // matches and the account signature alone is wrong, which isolates that check on the companion.
  if (Fault == PhoneFault::TamperedIdentity) {
    details.set_rawid(0x4321);
    detailsBytes = parlo::protoutil::marshal(details).value();
  }
  identity.set_details(detailsBytes);
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(parlo::protoutil::marshal(identity).value());
  // Kept as a named local because the view handed to the HMAC does not own its bytes.
  const Bytes wrongKey = util::randomBytes(32);
  const uint8_t hostedPrefix[] = {0x06, 0x05};
  if (HostedAccount) container.set_accounttype(WAAdv::HOSTED);
  // The MAC covers the serialized inner identity, preceded by 06 05 for a hosted account and by
  // nothing otherwise.
  auto mac = util::HMACSHA256(
      Fault == PhoneFault::WrongHMAC ? ByteView(wrongKey) : advSecret,
      concat({HostedAccount ? ByteView(hostedPrefix) : ByteView(), util::asBytes(container.details())}));
  container.set_hmac(str(mac));
  return util::toBytes(parlo::protoutil::marshal(container).value());
}

// The stanza gets a fresh id on each call. Callers read that id back into pairSuccessID_, because
// it is how OnNode recognises the companion's answer.
Node PrimaryPhone::PairSuccess(const Bytes& deviceIdentity) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return Node{"iq",
              {{"from", parlo::types::ServerJID},
               {"type", std::string("set")},
               {"id", "pair-success-" + randomRef()},
               {"xmlns", std::string("md")},
               {"t", std::to_string(now.count())}},
              std::vector<Node>{{"pair-success",
                                 {},
                                 std::vector<Node>{
                                     {"device-identity", {}, deviceIdentity},
                                     {"biz", {{"name", BusinessName}}, {}},
                                     {"device", {{"jid", DeviceJID}, {"lid", DeviceLID}}, {}},
                                     {"platform", {{"name", Platform}}, {}},
                                 }}}};
}

Result<void> PrimaryPhone::ScanQR(ServiceSession& svc, const std::string& code) {
  auto qr = ParseQRCode(code);
  if (!qr) return util::fail(qr.error());
  Node ps = PairSuccess(SignedIdentity(qr->identityPub, qr->advSecret));
  {
    std::lock_guard lk(mu_);
    companionIdentity_ = qr->identityPub;
    pairSuccessID_ = ps.AttrGetter().OptionalString("id");
  }
  svc.SendNode(ps);
  return util::ok();
}

// Opens the companion's ephemeral key with the typed code and answers with the phone's own,
// wrapped under the same code. A companion_hello must have been accepted first. Dashes are
// dropped, so ABCD-EFGH counts as eight characters, but letter case is left as typed.
Result<void> PrimaryPhone::EnterCode(ServiceSession& svc, const std::string& typed) {
  std::string code;
  for (char c : typed)
    if (c != '-') code.push_back(c);
  std::shared_ptr<CodeState> st;
  {
    std::lock_guard lk(mu_);
    st = code_;
  }
  if (!st) return util::fail(Error("no linking code was registered"));
  if (code.size() != 8) return util::fail(Error("a linking code has 8 characters"));
  // Slicing needs no length check here because onCodeHello refuses a wrapped key that is not 80
  // bytes before it stores the state.
  ByteView w(st->companionWrapped);
  auto key = util::PBKDF2SHA256(util::asBytes(code), w.subspan(0, 32), 131072);
  // CTR mode carries no authentication, so a mistyped code raises no error here and simply yields
  // a different key. The mismatch surfaces in onCodeFinish, where the shared secret is wrong.
  auto pub = util::ctrutil::XORKeyStream(key, w.subspan(32, 16), w.subspan(48, 32));
  if (!pub) return util::fail(pub.error());
  st->companionEphemeral = key32(*pub);
  // A second call replaces this pair, so a finish computed against the earlier one no longer
  // opens. Both ephemeral keys are in place before the notification goes out because the finish
  // depends on them.
  st->ephemeral = keys::NewKeyPair();
  Bytes primaryIdentity(AccountKey.Pub.begin(), AccountKey.Pub.end());
  // Sends 31 bytes instead of 32 to exercise the companion's length check.
  if (Fault == PhoneFault::ShortPrimaryKey) primaryIdentity.pop_back();
  svc.SendNode(notification(
      "link_code_companion_reg",
      {Node{"link_code_companion_reg",
            {{"stage", std::string("primary_hello")}},
            std::vector<Node>{{"link_code_pairing_ref", {}, util::toBytes(st->ref)},
                              {"link_code_pairing_wrapped_primary_ephemeral_pub", {}, wrapKey(code, st->ephemeral.Pub)},
                              {"primary_identity_pub", {}, primaryIdentity}}}}));
  return util::ok();
}

// Starts a passkey link from a fresh state, dropping any earlier one. When inNotification is
// given, it is what the notification carries, while a later passkey_request_options query is still
// answered with optionsJSON.
void PrimaryPhone::RequestPasskey(ServiceSession& svc, const std::string& optionsJSON,
                                  std::optional<std::string> inNotification) {
  {
    std::lock_guard lk(mu_);
    passkey_ = std::make_shared<PasskeyState>();
    passkey_->optionsJSON = optionsJSON;
  }
  svc.SendNode(
      notification("passkey_prologue_request",
                   {Node{"passkey_request_options", {}, util::toBytes(inNotification.value_or(optionsJSON))}}));
}

// Returns nullopt for a stanza this phone does not handle, and an empty list for one it handled
// without having anything to send back.
std::optional<std::vector<Node>> PrimaryPhone::OnNode(const Node& node) {
  if (node.Tag != "iq") return std::nullopt;
  auto ag = node.AttrGetter();
  const std::string type = ag.OptionalString("type");
  const std::string id = ag.OptionalString("id");
  {
    std::unique_lock lk(mu_);
    // The emptiness test matters because a stanza without an id also reads as an empty string and
    // would otherwise match before any pair-success was sent.
    if (!pairSuccessID_.empty() && id == pairSuccessID_) {
      // Released early because onPairDeviceSign and the error branch take mu_ themselves.
      lk.unlock();
      if (type == "result") return onPairDeviceSign(node);
      const Node& err = node.GetChildByTag({"error"});
      {
        std::lock_guard g(mu_);
        // The joining space keeps pairError_ non-empty even if the error has neither code nor
        // text, and WaitLinked depends on that to notice the refusal.
        pairError_ = err.AttrGetter().OptionalString("code") + " " + err.AttrGetter().OptionalString("text");
      }
      cv_.notify_all();
      return std::vector<Node>{};
    }
  }
  if (ag.OptionalString("xmlns") != "md" || node.GetChildren().size() != 1) return std::nullopt;
  const Node& child = node.GetChildren().front();
  if (child.Tag == "link_code_companion_reg") {
    std::string stage = child.AttrGetter().OptionalString("stage");
    if (stage == "companion_hello") return onCodeHello(node, child);
    if (stage == "companion_finish") return onCodeFinish(node, child);
    return std::nullopt;
  }
  std::shared_ptr<PasskeyState> pk;
  {
    std::lock_guard lk(mu_);
    pk = passkey_;
  }
  if (type == "get" && child.Tag == "ref" && pk) {
    // Each query mints a new ref, so the prologue has to name the latest one, and the encryption
    // key derived later depends on it too.
    pk->ref = randomRef();
    return std::vector<Node>{ServiceSession::Result(node, {Node{"ref", {}, util::toBytes(pk->ref)}})};
  }
  if (type == "get" && child.Tag == "passkey_request_options" && pk) {
    return std::vector<Node>{
        ServiceSession::Result(node, {Node{"passkey_request_options", {}, util::toBytes(pk->optionsJSON)}})};
  }
  if (child.Tag == "passkey_prologue" && pk) return onPasskeyPrologue(node, child);
  if (child.Tag == "companion_nonce" && pk) return onCompanionNonce(node, child);
  if (child.Tag == "encrypted_pairing_request" && pk) return onEncryptedPairingRequest(node, child);
  return std::nullopt;
}

// Registers a typed-code link and returns its pairing ref. Only a wrapped key of the wrong size is
// refused. The other mismatches are recorded as problems and the registration still goes ahead.
std::optional<std::vector<Node>> PrimaryPhone::onCodeHello(const Node& iq, const Node& reg) {
  auto st = std::make_shared<CodeState>();
  auto ag = reg.AttrGetter();
  st->jid = ag.OptionalJIDOrEmpty("jid");
  st->companionWrapped = childBytes(reg, "link_code_pairing_wrapped_companion_ephemeral_pub");
  st->companionNoisePub = childBytes(reg, "companion_server_auth_key_pub");
  st->platformID = childText(reg, "companion_platform_id");
  st->platformDisplay = childText(reg, "companion_platform_display");
  st->ref = randomRef();
  if (st->companionWrapped.size() != 80) problem("wrapped companion key is not 80 bytes");
  if (st->companionNoisePub.size() != 32) problem("companion noise key is not 32 bytes");
  // A missing nonce reads as empty bytes, so it is reported here as well.
  if (childBytes(reg, "link_code_pairing_nonce") != Bytes{0}) problem("linking nonce is not one zero byte");
  std::string push = ag.OptionalString("should_show_push_notification");
  if (push != "true" && push != "false") problem("push flag is neither true nor false");
  if (st->jid.Server != parlo::types::DefaultUserServer) problem("registration JID is not a phone number");
  if (st->companionWrapped.size() != 80) return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  {
    // Published only after the fields read from the stanza and the ref are set, so EnterCode does
    // not see a partly filled registration.
    std::lock_guard lk(mu_);
    code_ = st;
  }
  return std::vector<Node>{ServiceSession::Result(
      iq,
      {Node{"link_code_companion_reg", {}, std::vector<Node>{{"link_code_pairing_ref", {}, util::toBytes(st->ref)}}}})};
}

// Opens the companion's key bundle, derives the secret that a QR code would have carried directly,
// and answers with pair-success. A different ref, JID or embedded key is only recorded, and the
// exchange continues with the identity key sent beside the bundle.
std::optional<std::vector<Node>> PrimaryPhone::onCodeFinish(const Node& iq, const Node& reg) {
  std::shared_ptr<CodeState> st;
  {
    std::lock_guard lk(mu_);
    st = code_;
  }
  if (!st) {
    problem("companion_finish without a registration");
    return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  }
  Bytes bundle = childBytes(reg, "link_code_pairing_wrapped_key_bundle");
  Bytes companionIdentity = childBytes(reg, "companion_identity_public");
  if (str(childBytes(reg, "link_code_pairing_ref")) != st->ref) problem("finish carries another pairing ref");
  if (reg.AttrGetter().OptionalJIDOrEmpty("jid") != st->jid) problem("finish carries another JID");
  auto ephShared = keys::SharedSecret(st->ephemeral.Priv, st->companionEphemeral);
  // The bundle starts with a 32-byte salt and a 12-byte GCM nonce, which makes 44, and it must at
  // least hold the 16-byte tag after them. A well-formed one is 44 + 96 + 16 = 156 bytes.
  if (bundle.size() < 44 + 16 || companionIdentity.size() != 32 || !ephShared) {
    problem("finish is malformed or the companion key did not open");
    return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  }
  ByteView b(bundle);
  Bytes bundleKey = util::hkdfutil::SHA256(*ephShared, b.subspan(0, 32),
                                           util::asBytes("link_code_pairing_key_bundle_encryption_key"), 32);
  auto plain = util::gcmutil::Decrypt(bundleKey, b.subspan(32, 12), b.subspan(44), {});
  if (!plain || plain->size() != 96) {
    problem("key bundle did not open");
    return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  }
  // The 96 bytes are the companion identity, the primary identity and 32 bytes of key material
  // that go into the secret below.
  ByteView p(*plain);
  if (!std::equal(p.begin(), p.begin() + 32, companionIdentity.begin())) problem("bundle holds another companion key");
  if (!std::equal(p.begin() + 32, p.begin() + 64, AccountKey.Pub.begin())) problem("bundle holds another primary key");
  auto identityShared = keys::SharedSecret(AccountKey.Priv, key32(companionIdentity));
  if (!identityShared) return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  // Input order is fixed: ephemeral secret, identity secret, then the last 32 bytes of the bundle.
  // The companion must arrive at the same value or the HMAC in the signed identity will not match.
  Bytes adv = util::hkdfutil::SHA256(concat({*ephShared, *identityShared, p.subspan(64, 32)}), {},
                                     util::asBytes("adv_secret"), 32);
  Node ps = PairSuccess(SignedIdentity(key32(companionIdentity), adv));
  {
    std::lock_guard lk(mu_);
    companionIdentity_ = key32(companionIdentity);
    pairSuccessID_ = ps.AttrGetter().OptionalString("id");
  }
  // The iq is acknowledged first, and pair-success follows as a separate request with its own id.
  return std::vector<Node>{ServiceSession::Result(iq), ps};
}

std::optional<std::vector<Node>> PrimaryPhone::onPasskeyPrologue(const Node& iq, const Node& prologue) {
  std::shared_ptr<PasskeyState> pk;
  {
    std::lock_guard lk(mu_);
    pk = passkey_;
  }
  const auto& children = prologue.GetChildren();
  std::vector<std::string> tags;
  for (const auto& c : children) tags.push_back(c.Tag);
  // The handoff proof is an optional fourth child. It counts only when there are exactly four
  // children and it comes last.
  bool proof = tags.size() == 4 && tags[3] == "pairing_handoff_proof";
  if (tags.size() < 3 || tags[0] != "credential_id" || tags[1] != "webauthn_assertion" || tags[2] != "prologue_payload")
    problem("passkey prologue children are not in order");
  WACompanionReg::ProloguePayload payload;
  WACompanionReg::CompanionEphemeralIdentity ident;
  Bytes payloadBytes = childBytes(prologue, "prologue_payload");
  // The identity is a message nested as bytes inside the payload, so it is decoded separately. The
  // key length is checked here because key32 would silently pad or cut it.
  if (!parlo::protoutil::unmarshal(str(payloadBytes), payload) ||
      !parlo::protoutil::unmarshal(payload.companionephemeralidentity(), ident) || ident.publickey().size() != 32) {
    problem("prologue payload does not decode");
    return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  }
  if (ident.ref() != pk->ref) problem("prologue names another ref");
  pk->companionIdentityBytes = util::toBytes(payload.companionephemeralidentity());
  pk->commitment = util::toBytes(payload.commitment().hash());
  pk->companionEphemeral = key32(util::asBytes(ident.publickey()));
  pk->deviceType = ident.devicetype();
  pk->handoffProof = proof;
  pk->ephemeral = keys::NewKeyPair();
  // The companion's commitment has already arrived when this nonce is sent, so the companion
  // cannot choose its own nonce to suit the phone's.
  pk->nonce = util::randomArray<32>();
  WACompanionReg::PrimaryEphemeralIdentity primary;
  primary.set_publickey(str(pk->ephemeral.Pub));
  if (Fault == PhoneFault::ShortPrimaryKey) primary.mutable_publickey()->pop_back();
  primary.set_nonce(str(pk->nonce));
  Bytes primaryBytes = util::toBytes(parlo::protoutil::marshal(primary).value());
  return std::vector<Node>{ServiceSession::Result(iq),
                           notification("crsc_continuation", {Node{"primary_ephemeral_identity", {}, primaryBytes}})};
}

// Checks the revealed nonce against the commitment, then derives the code shown to the user and
// the key for the pairing request. A broken commitment is recorded but does not stop the
// derivation.
std::optional<std::vector<Node>> PrimaryPhone::onCompanionNonce(const Node& iq, const Node& nonceNode) {
  std::shared_ptr<PasskeyState> pk;
  {
    std::lock_guard lk(mu_);
    pk = passkey_;
  }
  const Bytes* nonce = bytesOf(nonceNode);
  if (!nonce || nonce->size() != 32) {
    problem("companion nonce is not 32 bytes");
    return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  }
  auto commitment = util::SHA256Sum(concat({pk->companionIdentityBytes, *nonce}));
  if (Bytes(commitment.begin(), commitment.end()) != pk->commitment) problem("companion nonce breaks its commitment");
  auto digest = util::SHA256Sum(concat({*nonce, pk->ephemeral.Pub}));
  uint8_t five[5];
  // The code mixes both sides: the phone's nonce is XORed with a hash of the companion's nonce and
  // the phone's ephemeral key. A nonce byte of 5A and a digest byte of 0F give 55, and five such
  // bytes become eight characters.
  for (int i = 0; i < 5; ++i) five[i] = pk->nonce[i] ^ digest[i];
  std::string code = base32Code(five);
  auto shared = keys::SharedSecret(pk->ephemeral.Priv, pk->companionEphemeral);
  if (!shared) return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  // This text is the HKDF salt and must match the companion's byte for byte. Device type 1 and ref
  // ab give "Companion Pairing 1 with ref ab".
  std::string salt = "Companion Pairing " + std::to_string(pk->deviceType) + " with ref " + pk->ref;
  {
    std::lock_guard lk(mu_);
    pk->encryptionKey =
        util::hkdfutil::SHA256(*shared, util::asBytes(salt), util::asBytes("Pairing Information Encryption Key"), 32);
    pk->confirmationCode = code.substr(0, 4) + "-" + code.substr(4);
  }
  cv_.notify_all();
  return std::vector<Node>{ServiceSession::Result(iq)};
}

// Decrypts the companion's identity key and secret, then joins the common ending with
// pair-success. It needs the key from onCompanionNonce, so a request sent before that step is
// refused.
std::optional<std::vector<Node>> PrimaryPhone::onEncryptedPairingRequest(const Node& iq, const Node& req) {
  std::shared_ptr<PasskeyState> pk;
  {
    std::lock_guard lk(mu_);
    pk = passkey_;
  }
  WACompanionReg::EncryptedPairingRequest wrapped;
  WACompanionReg::PairingRequest request;
  const Bytes* content = bytesOf(req);
  if (!content || pk->encryptionKey.empty() || !parlo::protoutil::unmarshal(str(*content), wrapped) ||
      wrapped.iv().size() != 12) {
    problem("encrypted pairing request is malformed");
    return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  }
  auto plain = util::gcmutil::Decrypt(pk->encryptionKey, util::asBytes(wrapped.iv()),
                                      util::asBytes(wrapped.encryptedpayload()), {});
  if (!plain || !parlo::protoutil::unmarshal(str(*plain), request) || request.companionidentitykey().size() != 32 ||
      request.companionpublickey().size() != 32 || request.advsecret().size() != 32) {
    problem("pairing request did not open");
    return std::vector<Node>{ServiceSession::ErrorAnswer(iq, 400, "bad-request")};
  }
  keys::Key32 companion = key32(util::asBytes(request.companionidentitykey()));
  Node ps = PairSuccess(SignedIdentity(companion, util::asBytes(request.advsecret())));
  {
    std::lock_guard lk(mu_);
    companionIdentity_ = companion;
    pairSuccessID_ = ps.AttrGetter().OptionalString("id");
  }
  return std::vector<Node>{ServiceSession::Result(iq), ps};
}

// Final check of the link: the companion must have added its device signature and left the signed
// details and account signature intact. A failure records a problem and sends nothing back, so
// linked_ stays as it was.
std::optional<std::vector<Node>> PrimaryPhone::onPairDeviceSign(const Node& iq) {
  keys::Key32 companion;
  {
    std::lock_guard lk(mu_);
    companion = companionIdentity_.value_or(keys::Key32{});
  }
  auto di = iq.GetOptionalChildByTag({"pair-device-sign", "device-identity"});
  WAAdv::ADVSignedDeviceIdentity identity;
  const Bytes* content = di.found ? bytesOf(di.node) : nullptr;
  auto fail = [&](const std::string& why) {
    problem(why);
    return std::vector<Node>{};
  };
  if (!content || !parlo::protoutil::unmarshal(str(*content), identity)) return fail("no countersigned identity");
  if (identity.has_accountsignaturekey()) return fail("countersigned identity still carries the account key");
  if (di.node.AttrGetter().OptionalString("key-index") != std::to_string(KeyIndex))
    return fail("key-index differs from the signed details");
  const uint8_t prefix[] = {0x06, 0x01};
  // The device signature covers 06 01, the details, the companion key and the account key, which
  // ties both identities together.
  if (!keys::VerifySignature(companion, concat({prefix, util::asBytes(identity.details()), companion, AccountKey.Pub}),
                             util::asBytes(identity.devicesignature()))) {
    return fail("device signature does not verify");
  }
  const uint8_t accountPrefix[] = {0x06, static_cast<uint8_t>(HostedDevice ? 0x05 : 0x00)};
  // Repeats the input signed in SignedIdentity, so a change to either the details or the signature
  // on the way back fails here.
  if (!keys::VerifySignature(AccountKey.Pub, concat({accountPrefix, util::asBytes(identity.details()), companion}),
                             util::asBytes(identity.accountsignature()))) {
    return fail("account signature came back changed");
  }
  {
    std::lock_guard lk(mu_);
    linked_ = true;
  }
  cv_.notify_all();
  // The companion logs in again as the linked device.
  return std::vector<Node>{ServiceSession::StreamError("515")};
}

// Returns linked_ and not the reason for waking, so false may mean a timeout, a refusal or a
// problem. A problem recorded earlier ends the wait at once. PairErrorAnswer and Problems tell the
// cases apart.
bool PrimaryPhone::WaitLinked(Duration timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return linked_ || !pairError_.empty() || !problems_.empty(); });
  return linked_;
}

std::string PrimaryPhone::PairErrorAnswer() const {
  std::lock_guard lk(mu_);
  return pairError_;
}

std::vector<std::string> PrimaryPhone::Problems() const {
  std::lock_guard lk(mu_);
  return problems_;
}

// Empty before RequestPasskey and until the companion's nonce has been processed. Afterwards it
// has the form XXXX-XXXX.
std::string PrimaryPhone::PasskeyConfirmationCode() const {
  std::lock_guard lk(mu_);
  return passkey_ ? passkey_->confirmationCode : std::string();
}

bool PrimaryPhone::SawHandoffProof() const {
  std::lock_guard lk(mu_);
  return passkey_ && passkey_->handoffProof;
}

}  // namespace meridian::testing::peer
