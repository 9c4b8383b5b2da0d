// QR linking and the pair-success step that every way of linking ends with.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/pairing.h"
#include "parlo/protoutil/wire.h"
#include "parlo/store/client_payload.h"
#include "parlo/util/base64.h"
#include "parlo/util/worker_pool.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo {

namespace events = types::events;
using binary::Node;

namespace {

// Concatenates the parts in argument order, with no separators or lengths between them. The order
// at each call is therefore part of what gets signed or authenticated. An empty view adds nothing,
// which handlePair uses for accounts that are not hosted.
util::Bytes joined(std::initializer_list<util::ByteView> parts) {
  util::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A copy of an attribute exactly as received (an address stays an address).
binary::AttrValue attrAsReceived(const Node& node, std::string_view name) {
  // A missing attribute gives a default-constructed value, so the caller can build its reply
  // without a separate check.
  const binary::AttrValue* v = node.Attrs.Find(name);
  return v ? *v : binary::AttrValue{};
}

}  // namespace

// Turns the index of the variant's active alternative into a readable type name for the warning in
// handlePairDevice. The case numbers follow the order in which NodeContent lists its alternatives,
// so a change there must be repeated here.
std::string contentTypeName(const binary::NodeContent& content) {
  switch (content.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "[]binary.Node";
    case 2:
      return "[]uint8";
    case 3:
      return "string";
    case 4:
      return "types.JID";
    case 5:
      return "int64";
    case 6:
      return "uint64";
    default:
      return "bool";
  }
}

// Checks the account's signature over the prefix, the identity details and this device's own
// public identity key. Since that key is in the message, a signature made for another device's key
// does not verify here. The account key comes from the identity itself, so what ties it to this
// linking attempt is the HMAC check that handlePair makes first.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const util::keys::KeyPair& identityKey,
                            bool hosted) {
  // The lengths are checked before the copy below, which reads exactly 32 bytes whatever the field
  // holds.
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64) return false;
  util::keys::Key32 accountKey;
  std::copy_n(identity.accountsignaturekey().begin(), 32, accountKey.begin());
  util::Bytes message =
      joined({hosted ? util::ByteView(AdvHostedAccountSignaturePrefix) : util::ByteView(AdvAccountSignaturePrefix),
              util::asBytes(identity.details()), identityKey.Pub});
  return util::keys::VerifySignature(accountKey, message, util::asBytes(identity.accountsignature()));
}

// Signs the same details and device key as the account did, under a different prefix and with the
// account's key appended. It must run while the identity still carries accountsignaturekey;
// handlePair clears that field afterwards.
util::keys::Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                                const util::keys::KeyPair& identityKey) {
  util::Bytes message = joined({AdvDeviceSignaturePrefix, util::asBytes(identity.details()), identityKey.Pub,
                                util::asBytes(identity.accountsignaturekey())});
  return util::keys::SignMessage(identityKey.Priv, message);
}

// Returns a copy made under the lock, so the caller can go on using it while setAdvSecretKey
// replaces the stored key.
util::Bytes Linking::advSecretKey() const {
  util::MutexLock lk(advSecretMu_);
  return core_.store()->AdvSecretKey;
}

// Takes the same lock as the reader and as the save in handlePair, so neither can meet a
// half-replaced key.
void Linking::setAdvSecretKey(util::Bytes key) {
  util::MutexLock lk(advSecretMu_);
  core_.store()->AdvSecretKey = std::move(key);
}

// Stores server time minus local time in nanoseconds, from whole seconds on both sides. With the
// server at 1005 and the local clock at 1000 the offset is 5,000,000,000; it is negative when the
// local clock is ahead.
void Client::updateServerTimeOffset(int64_t serverUnix) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().wallNow().time_since_epoch());
  serverTimeOffset_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(serverUnix) - now).count());
}

// Passes linking requests on to Linking. A node that has no child or several, that does not come
// from the server's own address, or whose child has another tag is ignored without a reply.
void Client::handleIQ(const Context& ctx, const NodePtr& node) {
  const auto& children = node->GetChildren();
  if (children.size() != 1) return;
  auto [from, ok] = node->AttrGetter().GetJID("from", true);
  if (!ok || from != types::ServerJID) return;
  const std::string& tag = children.front().Tag;
  if (tag == "pair-device") {
    linking_->handlePairDevice(ctx, node);
  } else if (tag == "pair-success") {
    linking_->handlePairSuccess(ctx, node);
  }
}

// Acknowledges the request, then turns each usable ref into one QR string and reports them all in
// a single event, in the order received.
void Linking::handlePairDevice(const Context& ctx, const NodePtr& node) {
  core_.paired().store(false);
  Node ack{
      "iq",
      {{"to", attrAsReceived(*node, "from")}, {"id", attrAsReceived(*node, "id")}, {"type", std::string("result")}},
      {}};
  // A failed acknowledgement is only logged; the codes are still built and reported.
  if (auto r = core_.sendNode(ctx, ack); !r) {
    core_.log()->Warnf("Failed to send acknowledgement for pair-device request: {}", r.error().message());
  }
  events::QR evt;
  const PairClientType clientType = getQRClientType();
  const auto& refs = node->GetChildByTag({"pair-device"}).GetChildren();
  // An unusable child is logged and skipped rather than ending the loop: five good refs and one
  // unknown tag give five codes. The logged index is the position in the node, not in evt.Codes.
  for (size_t i = 0; i < refs.size(); ++i) {
    const Node& child = refs[i];
    if (child.Tag != "ref") {
      core_.log()->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
    } else if (const auto* ref = std::get_if<util::Bytes>(&child.Content)) {
      evt.Codes.push_back(makeQRData(std::string(ref->begin(), ref->end()), clientType));
    } else {
      core_.log()->Warnf("pair-device node contains unexpected child content type {} at index {}",
                         contentTypeName(child.Content), i);
    }
  }
  core_.dispatchEvent(evt);
}

// Picks the client type in three steps: the configured option, then the device's platform type,
// then the user agent's platform. CHROME gives "1" without a look at the user agent, while an
// unlisted platform type with a WEB user agent gives "9", and "0" is left when nothing matches.
PairClientType Linking::getQRClientType() const {
  if (!core_.options().QRClientType.empty()) return core_.options().QRClientType;
  switch (store::DeviceProps().platformtype()) {
    case WACompanionReg::DeviceProps::CHROME:
      return "1";
    case WACompanionReg::DeviceProps::EDGE:
      return "2";
    case WACompanionReg::DeviceProps::FIREFOX:
      return "3";
    case WACompanionReg::DeviceProps::IE:
      return "4";
    case WACompanionReg::DeviceProps::OPERA:
      return "5";
    case WACompanionReg::DeviceProps::SAFARI:
      return "6";
    case WACompanionReg::DeviceProps::UWP:
      return "8";
    case WACompanionReg::DeviceProps::ANDROID_PHONE:
      return "e";
    default:
      break;
  }
  switch (store::BaseClientPayload().useragent().platform()) {
    case WAWebProtobufsWa6::ClientPayload::UserAgent::WEB:
      return "9";
    case WAWebProtobufsWa6::ClientPayload::UserAgent::MACOS:
      return "c";
    default:
      return "0";
  }
}

// Puts the ref, both public keys, the shared secret and the client type behind the "#", separated
// by commas in this fixed order. The string contains the secret that later keys the HMAC check in
// handlePair, so it must be kept out of logs, and a change of that secret invalidates codes
// already shown.
std::string Linking::makeQRData(const std::string& ref, const PairClientType& clientType) const {
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", core_.environment().Service.QRLinkHost, ref,
                     util::Base64Encode(core_.store()->NoiseKey.Pub),
                     util::Base64Encode(core_.store()->IdentityKey.Pub), util::Base64Encode(advSecretKey()),
                     clientType);
}

// Reads all it needs from the node first, then runs the pairing in a spawned task and reports the
// outcome as a PairSuccess or PairError event.
void Linking::handlePairSuccess(const Context& ctx, const NodePtr& node) {
  const binary::AttrValue* idAttr = node->Attrs.Find("id");
  const std::string* id = idAttr ? std::get_if<std::string>(idAttr) : nullptr;
  if (id == nullptr) {
    // Without a text id no answer can reach the server; the request is dropped unanswered.
    core_.log()->Warnf("Ignoring pair-success request without a text id");
    return;
  }
  const Node& ps = node->GetChildByTag({"pair-success"});
  // Stays empty when the device-identity child is missing or does not hold bytes; judging the
  // input is left to handlePair.
  util::Bytes identityBytes;
  if (auto di = ps.GetOptionalChildByTag({"device-identity"}); di.found) {
    if (const auto* b = std::get_if<util::Bytes>(&di.node.Content)) identityBytes = *b;
  }
  auto attrOf = [&ps](std::string_view tag, std::string_view attr) {
    auto c = ps.GetOptionalChildByTag({tag});
    return c.found ? c.node.AttrGetter().OptionalString(attr) : std::string();
  };
  auto jidOf = [&ps](std::string_view attr) {
    auto c = ps.GetOptionalChildByTag({"device"});
    return c.found ? c.node.AttrGetter().OptionalJIDOrEmpty(attr) : types::JID{};
  };
  std::string businessName = attrOf("biz", "name");
  std::string platform = attrOf("platform", "name");
  types::JID jid = jidOf("jid");
  types::JID lid = jidOf("lid");
  if (auto [t, hasT] = node->AttrGetter().GetUnixTime("t", false); hasT) core_.updateServerTimeOffset(t.Unix());
  // The task captures copies of the values and not the node, because attrOf, jidOf and ps all
  // refer into it. It uses a raw this, so self holds the result of keepAlive() until the task
  // ends.
  util::spawn([this, self = core_.keepAlive(), ctx, identityBytes = std::move(identityBytes), reqID = *id, businessName,
               platform, jid, lid] {
    auto r = handlePair(ctx, identityBytes, reqID, businessName, platform, jid, lid);
    if (!r) {
      core_.log()->Errorf("Failed to pair device: {}", r.error().message());
      // A linked device keeps its session: only a linking attempt ends with a disconnect.
      if (!r.error().is(ErrPairAlreadyLinked)) conn_->disconnect();
      core_.dispatchEvent(events::PairError{jid, lid, businessName, platform, r.error()});
      return;
    }
    core_.log()->Infof("Successfully paired {}", core_.store()->GetJID().String());
    // Runs as a task of its own, so the success event does not wait for it.
    util::spawn([this, self] { core_.sendUnifiedSession(); });
    core_.dispatchEvent(events::PairSuccess{jid, lid, businessName, platform});
  });
}

// Verifies the identity from the outside in, countersigns it, saves the device and then confirms
// to the server. Failures before the confirmation are answered with sendPairError; a failed
// confirmation is only returned. Nothing in the store changes until all checks have passed.
Result<void> Linking::handlePair(const Context& ctx, const util::Bytes& deviceIdentityBytes, const std::string& reqID,
                                 const std::string& businessName, const std::string& platform, const types::JID& jid,
                                 const types::JID& lid) {
  // One pairing at a time, and none for a device that already has its identity.
  util::MutexLock pairing(pairMu_);
  // Checked under pairMu_, so a second request that waited for a successful pairing finds the ID
  // set and is refused.
  if (core_.store()->ID()) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(Error(ErrPairAlreadyLinked));
  }
  // The server gets a generic text, while the caller gets the step that failed and its cause.
  auto protoFailure = [&](const char* message, const Error& err) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(MakePairProtoError(message, err));
  };

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (auto r = protoutil::unmarshal(
          std::string_view(reinterpret_cast<const char*>(deviceIdentityBytes.data()), deviceIdentityBytes.size()),
          container);
      !r) {
    return protoFailure("failed to parse device identity container in pair success message", r.error());
  }
  const bool hostedAccount = container.accounttype() == WAAdv::HOSTED;
  // For a hosted account the MAC covers the prefix and the details, otherwise the details alone.
  util::Bytes macInput = joined({hostedAccount ? util::ByteView(AdvHostedAccountSignaturePrefix) : util::ByteView(),
                                 util::asBytes(container.details())});
  // The key is the secret placed in the QR string, so a match shows that the sender knows it. The
  // comparison takes constant time, so its duration does not tell how many bytes agreed.
  if (!util::constantTimeEqual(util::HMACSHA256(advSecretKey(), macInput), util::asBytes(container.hmac()))) {
    core_.log()->Warnf("Invalid HMAC from pair success message");
    sendPairError(ctx, reqID, 401, "hmac-mismatch");
    return util::fail(Error(ErrPairInvalidDeviceIdentityHMAC));
  }
  WAAdv::ADVSignedDeviceIdentity identity;
  if (auto r = protoutil::unmarshal(container.details(), identity); !r) {
    return protoFailure("failed to parse signed device identity in pair success message", r.error());
  }
  WAAdv::ADVDeviceIdentity details;
  if (auto r = protoutil::unmarshal(identity.details(), details); !r) {
    return protoFailure("failed to parse device identity details in pair success message", r.error());
  }
  // Here the hosted prefix depends on the device type in the innermost details, not on the
  // container's account type used for the MAC. That is why the details are parsed before this
  // signature is checked.
  if (!verifyAccountSignature(identity, core_.store()->IdentityKey, details.devicetype() == WAAdv::HOSTED)) {
    sendPairError(ctx, reqID, 401, "signature-mismatch");
    return util::fail(Error(ErrPairInvalidDeviceSignature));
  }
  const auto deviceSig = generateDeviceSignature(identity, core_.store()->IdentityKey);
  identity.set_devicesignature(std::string(deviceSig.begin(), deviceSig.end()));
  // Runs after both checks and before any store change, so a refusal needs no rollback. pairMu_ is
  // held meanwhile, so the callback must not wait for another pairing on this object.
  if (core_.options().PrePairCallback && !core_.options().PrePairCallback(jid, platform, businessName)) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(Error(ErrPairRejectedLocally));
  }
  // The stored copy keeps the account's key, whereas the one sent back goes without it. Both this
  // copy and mainDeviceKey must be taken before the field is cleared.
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>(identity);
  const std::string mainDeviceKey = identity.accountsignaturekey();
  identity.clear_accountsignaturekey();
  // Encoded before the device changes, so a failure here leaves nothing half set.
  auto selfSigned = protoutil::marshal(identity);
  if (!selfSigned) return protoFailure("failed to marshal self-signed device identity", selfSigned.error());

  // Kept for the rollback if the save fails. The ID needs no saved value, as it was checked to be
  // unset above.
  const auto prevAccount = core_.store()->Account();
  const types::JID prevLID = core_.store()->LID();
  const std::string prevBusinessName = core_.store()->BusinessName();
  const std::string prevPlatform = core_.store()->Platform();
  const bool wasInitialized = core_.store()->Initialized();
  core_.store()->SetAccount(account);
  core_.store()->SetID(jid);
  core_.store()->SetLID(lid);
  core_.store()->SetBusinessName(businessName);
  core_.store()->SetPlatform(platform);
  Result<void> saved;
  {
    // Holds off setAdvSecretKey while the record, which includes that key, is being saved.
    util::MutexLock lk(advSecretMu_);
    saved = core_.store()->Save(ctx);
  }
  if (!saved) {
    // What is not on disk is not in memory either: the device stays unlinked.
    core_.store()->SetID(std::nullopt);
    core_.store()->SetAccount(prevAccount);
    core_.store()->SetLID(prevLID);
    core_.store()->SetBusinessName(prevBusinessName);
    core_.store()->SetPlatform(prevPlatform);
    // The save attached stores keyed by the address that was not saved; a later pairing
    // must get stores of its own address.
    if (!wasInitialized) {
      core_.store()->SetAllStores(nullptr);
      core_.store()->SetLIDs(nullptr);
      core_.store()->SetInitialized(false);
    }
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(MakePairDatabaseError("failed to save device store", saved.error()));
  }
  core_.storeLIDPNMapping(ctx, lid, jid);
  // For failures after the save, when restoring fields in memory would no longer be enough. A
  // failed delete is only logged, so the caller still gets the error that led here.
  auto deleteDevice = [&] {
    if (auto r = core_.store()->Delete(ctx); !r)
      core_.log()->Errorf("Failed to delete device after failed pairing: {}", r.error().message());
  };
  // Files the account's signing key as the identity of device 0 under the LID user.
  if (auto r = core_.store()->Identities()->PutIdentity(ctx, lid.SignalAddressUser() + ":0",
                                                        util::Bytes(mainDeviceKey.begin(), mainDeviceKey.end()));
      !r) {
    deleteDevice();
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(MakePairDatabaseError("failed to store main device identity", r.error()));
  }
  // These flags are set before the answer goes out, so a disconnect that follows it at once
  // already finds them in place.
  conn_->forceAutoReconnect_.store(false);
  conn_->expectedDisconnect_.set();
  core_.paired().store(true);
  Node answer{"iq",
              {{"to", types::ServerJID}, {"type", std::string("result")}, {"id", reqID}},
              std::vector<Node>{{"pair-device-sign",
                                 {},
                                 std::vector<Node>{{"device-identity",
                                                    {{"key-index", static_cast<std::uint64_t>(details.keyindex())}},
                                                    util::toBytes(*selfSigned)}}}}};
  // No error node follows here, unlike the earlier failures: the saved device is deleted and the
  // send error is returned.
  if (auto r = core_.sendNodeAndGetData(ctx, answer); !r) {
    deleteDevice();
    return util::fail(Error::wrap("failed to send pairing confirmation", r.error()));
  }
  return util::ok();
}

// Answers the request under its own id, with 401 for a failed HMAC or signature and 500 for the
// other failures. A send failure is only logged, so handlePair still returns the original cause.
void Linking::sendPairError(const Context& ctx, const std::string& id, int code, const std::string& text) {
  Node n{"iq",
         {{"to", types::ServerJID}, {"type", std::string("error")}, {"id", id}},
         std::vector<Node>{{"error", {{"code", static_cast<std::int64_t>(code)}, {"text", text}}, {}}}};
  if (auto r = core_.sendNodeAndGetData(ctx, n); !r)
    core_.log()->Errorf("Failed to send pair error node: {}", r.error().message());
}

}  // namespace parlo
