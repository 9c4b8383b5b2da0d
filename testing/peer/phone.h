#pragma once

// The account's primary phone as the service relays it: it scans the QR code a companion
// shows, answers a linking code typed on it and completes a passkey linking, each time
// computing on its own what the companion must have sent and checking it, and then signs
// the companion's identity, sends "pair-success" and, once the companion's countersigned
// identity checks out, the 515 stream restart.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "parlo/util/keys.h"
#include "testing/peer/test_peer.h"

namespace meridian::testing::peer {

using parlo::binary::Node;
class ServiceSession;

// The fields of a QR payload.
struct QRData {
  std::string host;
  std::string ref;
  parlo::util::keys::Key32 noisePub{};
  parlo::util::keys::Key32 identityPub{};
  parlo::util::Bytes advSecret;
  std::string clientType;
};
parlo::util::Result<QRData> ParseQRCode(const std::string& code);

// Ways the phone can break its part, for the companion's checks.
enum class PhoneFault {
  None,
  TamperedIdentity,  // the signed details change after the account signature
  WrongHMAC,         // the container's HMAC is made with another key
  ShortPrimaryKey,   // a 31-byte primary key: identity key (code), ephemeral key (passkey)
};

class PrimaryPhone {
 public:
  explicit PrimaryPhone(std::string user = "4915112345", uint16_t device = 3);

  parlo::util::keys::KeyPair AccountKey;  // the primary device's identity key
  parlo::types::JID DeviceJID;            // what the companion becomes
  parlo::types::JID DeviceLID;
  uint32_t KeyIndex = 1;
  std::string BusinessName = "Test Shop";
  std::string Platform = "android";
  PhoneFault Fault = PhoneFault::None;
  // A hosted account: the container's HMAC covers 0x06 0x05 and the details.
  bool HostedAccount = false;
  // A hosted device: the account signature starts with 0x06 0x05.
  bool HostedDevice = false;
  // The sender of the notifications the phone's answers arrive in.
  parlo::types::JID NotificationFrom = parlo::types::ServerJID;

  // Hooked into ServiceSession (ServiceOptions::phone): the nodes to send for a node the
  // companion sent, when it belongs to linking; nothing otherwise.
  std::optional<std::vector<Node>> OnNode(const Node& node);

  // The server's request that makes an unlinked companion show QR codes.
  static Node PairDeviceRequest(const std::vector<std::string>& refs, const std::string& id = "pair-device-1");
  // Scans a QR code: checks it and sends the signed identity for its keys.
  parlo::util::Result<void> ScanQR(ServiceSession& svc, const std::string& code);
  // Types the companion's code (with or without the dash) after PairPhone registered it.
  parlo::util::Result<void> EnterCode(ServiceSession& svc, const std::string& code);
  // Asks the companion for a passkey assertion with these request options (JSON); the
  // notification may carry other bytes, the options query then answers with the options.
  void RequestPasskey(ServiceSession& svc, const std::string& optionsJSON,
                      std::optional<std::string> inNotification = std::nullopt);

  // A pair-success request carrying identity bytes for a companion.
  Node PairSuccess(const parlo::util::Bytes& deviceIdentity) const;
  // The signed identity container for a companion identity key under an ADV secret key.
  parlo::util::Bytes SignedIdentity(const parlo::util::keys::Key32& companionIdentity,
                                    parlo::util::ByteView advSecret) const;

  // Waits until the companion's countersigned identity checked out (true), or until it
  // answered the pair-success with an error or the time passed (false).
  bool WaitLinked(Duration timeout = kWait);
  // The companion's error answer to the pair-success ("<code> <text>"), once one came.
  std::string PairErrorAnswer() const;
  // What the phone found wrong in the companion's messages.
  std::vector<std::string> Problems() const;
  // The code the phone shows during a passkey linking, once the companion nonce came.
  std::string PasskeyConfirmationCode() const;
  // Whether the passkey prologue carried a handoff proof.
  bool SawHandoffProof() const;

 private:
  struct CodeState;
  struct PasskeyState;
  void problem(std::string text);
  Node notification(const std::string& type, std::vector<Node> children) const;
  std::optional<std::vector<Node>> onCodeHello(const Node& iq, const Node& reg);
  std::optional<std::vector<Node>> onCodeFinish(const Node& iq, const Node& reg);
  std::optional<std::vector<Node>> onPasskeyPrologue(const Node& iq, const Node& prologue);
  std::optional<std::vector<Node>> onCompanionNonce(const Node& iq, const Node& nonce);
  std::optional<std::vector<Node>> onEncryptedPairingRequest(const Node& iq, const Node& req);
  std::optional<std::vector<Node>> onPairDeviceSign(const Node& iq);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<parlo::util::keys::Key32> companionIdentity_;  // of the pair-success sent
  std::string pairSuccessID_;
  int pairSuccessCount_ = 0;
  bool linked_ = false;
  std::string pairError_;
  std::vector<std::string> problems_;
  std::shared_ptr<CodeState> code_;
  std::shared_ptr<PasskeyState> passkey_;
};

}  // namespace meridian::testing::peer
