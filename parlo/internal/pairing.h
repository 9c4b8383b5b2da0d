#pragma once

// Device linking: the client's Linking, and the helpers beside it that hold no client state
// (the linking-code alphabet, the phone-code key wrapping, the signatures of the device identity).
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "parlo/binary/node.h"
#include "parlo/client.h"
#include "parlo/internal/client_core.h"
#include "parlo/util/bytes.h"
#include "parlo/util/digest.h"
#include "parlo/util/keys.h"
#include "parlo/util/mutex.h"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}

namespace parlo {

inline constexpr uint8_t AdvAccountSignaturePrefix[] = {0x06, 0x00};
inline constexpr uint8_t AdvDeviceSignaturePrefix[] = {0x06, 0x01};
inline constexpr uint8_t AdvHostedAccountSignaturePrefix[] = {0x06, 0x05};

// Base32 (RFC 4648, "=" padding) over the alphabet the service fixes for linking codes.
inline constexpr std::string_view LinkingBase32Alphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
std::string linkingBase32(util::ByteView data);
// "ABCDEFGH" as "ABCD-EFGH".
std::string formatLinkingCode(std::string_view code);

// PBKDF2 rounds of the key that wraps the ephemeral keys of phone-code linking.
inline constexpr uint32_t LinkCodeKeyIterations = 131072;
util::Digest32 linkCodeKey(std::string_view code, util::ByteView salt);

struct CompanionEphemeralKey {
  util::keys::KeyPair keyPair;
  util::Bytes wrapped;  // salt (32), IV (16), encrypted public key (32)
  std::string code;     // 8 characters, no dash
};
CompanionEphemeralKey generateCompanionEphemeralKey();

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const util::keys::KeyPair& identityKey,
                            bool hosted);
util::keys::Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                                const util::keys::KeyPair& identityKey);

// The kind of a node's content, for error texts.
std::string contentTypeName(const binary::NodeContent& content);

// The linking of one client's device to an account (QR code, phone code or passkey) and the
// state each way keeps until the pairing succeeds. Owned by the client and built with it; it
// runs on the client's tasks, which hold the client and so this object alive.
class Linking {
 public:
  Linking(ClientCore& core, Connection& conn) : core_(core), conn_(&conn) {}
  Linking(const Linking&) = delete;
  Linking& operator=(const Linking&) = delete;

  // The public linking operations of the client.
  Result<std::string> pairPhone(const Context& ctx, const std::string& phone, bool showPushNotification,
                                PairClientType clientType, const std::string& clientDisplayName);
  Result<void> sendPasskeyResponse(const Context& ctx, const types::WebAuthnResponse& resp);
  Result<void> sendPasskeyConfirmation(const Context& ctx);

  // QR linking, and the pair-success step that every way of linking ends with.
  void handlePairDevice(const Context& ctx, const NodePtr& node);
  void handlePairSuccess(const Context& ctx, const NodePtr& node);
  // Phone-code linking: the phone's answer to the code.
  void tryHandleCodePairNotification(const Context& ctx, const NodePtr& node);
  // Passkey linking.
  void handlePasskeyNotification(const Context& ctx, const NodePtr& node);
  void tryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node);
  void setAdvSecretKey(util::Bytes key);

 private:
  friend class DangerousInternalClient;
  PairClientType getQRClientType() const;
  std::string makeQRData(const std::string& ref, const PairClientType& clientType) const;
  Result<void> handlePair(const Context& ctx, const util::Bytes& deviceIdentityBytes, const std::string& reqID,
                          const std::string& businessName, const std::string& platform, const types::JID& jid,
                          const types::JID& lid);
  void sendPairError(const Context& ctx, const std::string& id, int code, const std::string& text);
  Result<void> handleCodePairNotification(const Context& ctx, const NodePtr& node);
  Result<void> handlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node);
  Result<std::string> getCompanionRef(const Context& ctx);
  Result<types::WebAuthnPublicKey> getPasskeyRequestOptions(const Context& ctx);
  // The device's ADV secret key, which the linking tasks replace and read concurrently.
  util::Bytes advSecretKey() const;
  struct PhoneLinkingCache;
  struct PasskeyHandoffKey;
  struct PasskeyLinkingCache;

  ClientCore& core_;
  Connection* conn_ = nullptr;
  // advSecretMu_ guards the device's AdvSecretKey, also while the paired device is saved.
  mutable util::Mutex advSecretMu_;
  // One pairing at a time: held for the whole of handlePair.
  util::Mutex pairMu_;
  // The linking states of the three ways of linking, each replaced whole (no lock).
  std::atomic<std::shared_ptr<PhoneLinkingCache>> phoneLinkingCache_;
  std::atomic<std::shared_ptr<PasskeyHandoffKey>> passkeyHandoffKey_;
  std::atomic<std::shared_ptr<PasskeyLinkingCache>> passkeyLinkingCache_;
  std::atomic<bool> passkeySkipHandoffUX_{false};
};

}  // namespace parlo
