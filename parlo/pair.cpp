// QR linking and the pair-success step that every way of linking ends with.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/connection.h"
#include "parlo/pairing.h"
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

util::Bytes joined(std::initializer_list<util::ByteView> parts) {
  util::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A copy of an attribute exactly as received (an address stays an address).
binary::AttrValue attrAsReceived(const Node& node, std::string_view name) {
  const binary::AttrValue* v = node.Attrs.Find(name);
  return v ? *v : binary::AttrValue{};
}

}  // namespace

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

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const util::keys::KeyPair& identityKey,
                            bool hosted) {
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64) return false;
  util::keys::Key32 accountKey;
  std::copy_n(identity.accountsignaturekey().begin(), 32, accountKey.begin());
  util::Bytes message =
      joined({hosted ? util::ByteView(AdvHostedAccountSignaturePrefix) : util::ByteView(AdvAccountSignaturePrefix),
              util::asBytes(identity.details()), identityKey.Pub});
  return util::keys::VerifySignature(accountKey, message, util::asBytes(identity.accountsignature()));
}

util::keys::Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                                const util::keys::KeyPair& identityKey) {
  util::Bytes message = joined({AdvDeviceSignaturePrefix, util::asBytes(identity.details()), identityKey.Pub,
                                util::asBytes(identity.accountsignaturekey())});
  return util::keys::SignMessage(identityKey.Priv, message);
}

util::Bytes Linking::advSecretKey() const {
  util::MutexLock lk(advSecretMu_);
  return client_.Store->AdvSecretKey;
}

void Linking::setAdvSecretKey(util::Bytes key) {
  util::MutexLock lk(advSecretMu_);
  client_.Store->AdvSecretKey = std::move(key);
}

void Client::updateServerTimeOffset(int64_t serverUnix) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().wallNow().time_since_epoch());
  serverTimeOffset_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(serverUnix) - now).count());
}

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

void Linking::handlePairDevice(const Context& ctx, const NodePtr& node) {
  client_.paired_.store(false);
  Node ack{
      "iq",
      {{"to", attrAsReceived(*node, "from")}, {"id", attrAsReceived(*node, "id")}, {"type", std::string("result")}},
      {}};
  if (auto r = client_.sendNode(ctx, ack); !r) {
    client_.Log->Warnf("Failed to send acknowledgement for pair-device request: {}", r.error().message());
  }
  events::QR evt;
  const PairClientType clientType = getQRClientType();
  const auto& refs = node->GetChildByTag({"pair-device"}).GetChildren();
  for (size_t i = 0; i < refs.size(); ++i) {
    const Node& child = refs[i];
    if (child.Tag != "ref") {
      client_.Log->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
    } else if (const auto* ref = std::get_if<util::Bytes>(&child.Content)) {
      evt.Codes.push_back(makeQRData(std::string(ref->begin(), ref->end()), clientType));
    } else {
      client_.Log->Warnf("pair-device node contains unexpected child content type {} at index {}",
                         contentTypeName(child.Content), i);
    }
  }
  client_.dispatchEvent(evt);
}

PairClientType Linking::getQRClientType() const {
  if (!client_.QRClientType.empty()) return client_.QRClientType;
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

std::string Linking::makeQRData(const std::string& ref, const PairClientType& clientType) const {
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", client_.env_.Service.QRLinkHost, ref,
                     util::Base64Encode(client_.Store->NoiseKey.Pub),
                     util::Base64Encode(client_.Store->IdentityKey.Pub), util::Base64Encode(advSecretKey()),
                     clientType);
}

void Linking::handlePairSuccess(const Context& ctx, const NodePtr& node) {
  const binary::AttrValue* idAttr = node->Attrs.Find("id");
  const std::string* id = idAttr ? std::get_if<std::string>(idAttr) : nullptr;
  if (id == nullptr) {
    // Without a text id no answer can reach the server; the request is dropped unanswered.
    client_.Log->Warnf("Ignoring pair-success request without a text id");
    return;
  }
  const Node& ps = node->GetChildByTag({"pair-success"});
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
  if (auto [t, hasT] = node->AttrGetter().GetUnixTime("t", false); hasT) client_.updateServerTimeOffset(t.Unix());
  util::spawn([self = client_.shared_from_this(), ctx, identityBytes = std::move(identityBytes), reqID = *id,
               businessName, platform, jid, lid] {
    auto r = self->linking_->handlePair(ctx, identityBytes, reqID, businessName, platform, jid, lid);
    if (!r) {
      self->Log->Errorf("Failed to pair device: {}", r.error().message());
      // A linked device keeps its session: only a linking attempt ends with a disconnect.
      if (!r.error().is(ErrPairAlreadyLinked)) self->Disconnect();
      self->dispatchEvent(events::PairError{jid, lid, businessName, platform, r.error()});
      return;
    }
    self->Log->Infof("Successfully paired {}", self->Store->GetJID().String());
    util::spawn([self] { self->sendUnifiedSession(); });
    self->dispatchEvent(events::PairSuccess{jid, lid, businessName, platform});
  });
}

Result<void> Linking::handlePair(const Context& ctx, const util::Bytes& deviceIdentityBytes, const std::string& reqID,
                                 const std::string& businessName, const std::string& platform, const types::JID& jid,
                                 const types::JID& lid) {
  // One pairing at a time, and none for a device that already has its identity.
  util::MutexLock pairing(pairMu_);
  if (client_.Store->ID()) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(Error(ErrPairAlreadyLinked));
  }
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
  util::Bytes macInput = joined({hostedAccount ? util::ByteView(AdvHostedAccountSignaturePrefix) : util::ByteView(),
                                 util::asBytes(container.details())});
  if (!util::constantTimeEqual(util::HMACSHA256(advSecretKey(), macInput), util::asBytes(container.hmac()))) {
    client_.Log->Warnf("Invalid HMAC from pair success message");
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
  if (!verifyAccountSignature(identity, client_.Store->IdentityKey, details.devicetype() == WAAdv::HOSTED)) {
    sendPairError(ctx, reqID, 401, "signature-mismatch");
    return util::fail(Error(ErrPairInvalidDeviceSignature));
  }
  const auto deviceSig = generateDeviceSignature(identity, client_.Store->IdentityKey);
  identity.set_devicesignature(std::string(deviceSig.begin(), deviceSig.end()));
  if (client_.PrePairCallback && !client_.PrePairCallback(jid, platform, businessName)) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(Error(ErrPairRejectedLocally));
  }
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>(identity);
  const std::string mainDeviceKey = identity.accountsignaturekey();
  identity.clear_accountsignaturekey();
  // Encoded before the device changes, so a failure here leaves nothing half set.
  auto selfSigned = protoutil::marshal(identity);
  if (!selfSigned) return protoFailure("failed to marshal self-signed device identity", selfSigned.error());

  const auto prevAccount = client_.Store->Account();
  const types::JID prevLID = client_.Store->LID();
  const std::string prevBusinessName = client_.Store->BusinessName();
  const std::string prevPlatform = client_.Store->Platform();
  const bool wasInitialized = client_.Store->Initialized();
  client_.Store->SetAccount(account);
  client_.Store->SetID(jid);
  client_.Store->SetLID(lid);
  client_.Store->SetBusinessName(businessName);
  client_.Store->SetPlatform(platform);
  Result<void> saved;
  {
    util::MutexLock lk(advSecretMu_);
    saved = client_.Store->Save(ctx);
  }
  if (!saved) {
    // What is not on disk is not in memory either: the device stays unlinked.
    client_.Store->SetID(std::nullopt);
    client_.Store->SetAccount(prevAccount);
    client_.Store->SetLID(prevLID);
    client_.Store->SetBusinessName(prevBusinessName);
    client_.Store->SetPlatform(prevPlatform);
    // The save attached stores keyed by the address that was not saved; a later pairing
    // must get stores of its own address.
    if (!wasInitialized) {
      client_.Store->SetAllStores(nullptr);
      client_.Store->SetLIDs(nullptr);
      client_.Store->SetInitialized(false);
    }
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(MakePairDatabaseError("failed to save device store", saved.error()));
  }
  client_.StoreLIDPNMapping(ctx, lid, jid);
  auto deleteDevice = [&] {
    if (auto r = client_.Store->Delete(ctx); !r)
      client_.Log->Errorf("Failed to delete device after failed pairing: {}", r.error().message());
  };
  if (auto r = client_.Store->Identities()->PutIdentity(ctx, lid.SignalAddressUser() + ":0",
                                                        util::Bytes(mainDeviceKey.begin(), mainDeviceKey.end()));
      !r) {
    deleteDevice();
    sendPairError(ctx, reqID, 500, "internal-error");
    return util::fail(MakePairDatabaseError("failed to store main device identity", r.error()));
  }
  client_.conn_->forceAutoReconnect_.store(false);
  client_.conn_->expectedDisconnect_.set();
  client_.paired_.store(true);
  Node answer{"iq",
              {{"to", types::ServerJID}, {"type", std::string("result")}, {"id", reqID}},
              std::vector<Node>{{"pair-device-sign",
                                 {},
                                 std::vector<Node>{{"device-identity",
                                                    {{"key-index", static_cast<std::uint64_t>(details.keyindex())}},
                                                    util::toBytes(*selfSigned)}}}}};
  if (auto r = client_.sendNodeAndGetData(ctx, answer); !r) {
    deleteDevice();
    return util::fail(Error::wrap("failed to send pairing confirmation", r.error()));
  }
  return util::ok();
}

void Linking::sendPairError(const Context& ctx, const std::string& id, int code, const std::string& text) {
  Node n{"iq",
         {{"to", types::ServerJID}, {"type", std::string("error")}, {"id", id}},
         std::vector<Node>{{"error", {{"code", static_cast<std::int64_t>(code)}, {"text", text}}, {}}}};
  if (auto r = client_.sendNodeAndGetData(ctx, n); !r)
    client_.Log->Errorf("Failed to send pair error node: {}", r.error().message());
}

}  // namespace parlo
