#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/socket/websocket.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "parlo/util/keys.h"
#include "testing/peer/cert_chain.h"
#include "testing/peer/test_ca.h"

namespace meridian::testing::peer {

// Ways the peer can break its handshake answer.
enum class HelloFault {
  None,
  ShortEphemeral,       // 31-byte ephemeral key
  LongEphemeral,        // 33-byte ephemeral key
  MissingStatic,        // no encrypted static key
  MissingPayload,       // no encrypted certificate chain
  LongStaticPlaintext,  // the static key encrypted with one byte too many
  CorruptStatic,        // a static ciphertext that does not open
  NoAnswer,             // never answers the client hello
  CloseOnHello,         // closes the connection (no TLS or WebSocket close) on the client hello
  ResetOnHello,         // resets the connection on the client hello
};

struct PeerOptions {
  // Answer the opening request with this HTTP status instead of upgrading (0: upgrade).
  int refuseUpgradeStatus = 0;
  // Run the Noise responder; without it the peer exchanges plain frames after the header.
  bool noise = true;
  HelloFault helloFault = HelloFault::None;
  CertFault certFault = CertFault::None;
  // Client hellos wait unanswered until ReleaseHellos(): a connect held open in its handshake.
  bool holdHellos = false;
  // Port on 127.0.0.1 (0: one the system chooses).
  uint16_t port = 0;
  // Kept from an earlier run, so that clients that trust it still do; new ones when unset.
  std::optional<parlo::util::keys::KeyPair> rootKey{}, staticKey{};
  std::optional<TestCertificates> certificates{};
};

using Duration = std::chrono::milliseconds;
inline constexpr Duration kWait{20000};

// One client connection as the peer sees it. Thread-safe.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  // The next frame from the client: decrypted after the handshake, plain without Noise.
  virtual parlo::util::Result<parlo::util::Bytes> Receive(Duration timeout = kWait) = 0;
  // Hands the client's frames to onFrame instead of Receive, the ones not received yet first,
  // and calls onEnd once when the client's side is gone, so that a connection is served
  // without a thread waiting on it. They run one call at a time, on the connection's I/O
  // thread (the frames already waiting on the caller's), and must not block. Empty functions
  // go back to Receive; once that call returns, neither of the earlier ones runs again.
  virtual void Deliver(std::function<void(parlo::util::Bytes)> onFrame, std::function<void()> onEnd) = 0;
  // Sends one frame (encrypted after the handshake).
  virtual void Send(parlo::util::ByteView frame) = 0;
  // Sends one encrypted frame with a damaged tag; it still uses up a nonce.
  virtual void SendCorrupted(parlo::util::ByteView frame) = 0;
  // Moves the responder's receive and send counters (to meet a client moved the same way).
  virtual void SetCountersForTesting(uint64_t receive, uint64_t send) = 0;
  // Sends bytes as one binary WebSocket message, with no framing added.
  virtual void SendMessage(parlo::util::Bytes message) = 0;
  virtual void SendText(std::string text) = 0;
  // 0 drops the TCP connection; a positive code sends a WebSocket close.
  virtual void Close(int code) = 0;
  // Stops (true) or resumes (false) reading the client's messages, so that the client's writes
  // pile up as behind a service that stopped reading. Takes effect after the message being
  // read, if one is; the session cannot notice the client's end while it does not read.
  virtual void PauseReading(bool paused) = 0;
  // True once the client's side is gone (read failed or closed).
  virtual bool Ended() const = 0;
  // Waits until Ended (false when it did not happen in time).
  virtual bool WaitEnded(Duration timeout = kWait) = 0;
  // The close code the client sent (0 when the connection ended without one).
  virtual int CloseCode() const = 0;

  // What the opening request carried, with header names in lower case.
  virtual std::vector<std::pair<std::string, std::string>> RequestHeaders() const = 0;
  virtual std::string RequestTarget() const = 0;
  // What the handshake delivered (empty before it completes).
  virtual parlo::util::keys::Key32 ClientStatic() const = 0;
  virtual parlo::util::Bytes ClientPayload() const = 0;
  // The handshake hash as the responder computed it.
  virtual parlo::util::Bytes HandshakeHash() const = 0;
};

// A loopback TLS WebSocket server with a test CA that speaks the service's side: strips the
// connection header, frames with 3-byte lengths and answers the Noise XX handshake with a
// certificate chain rooted in its own test root key. Runs on the shared I/O runtime.
class TestPeer {
 public:
  // webVersionScript is served as the web client's script for a plain GET of "/sw.js" on the
  // same port (empty: not served).
  static parlo::util::Result<std::unique_ptr<TestPeer>> Start(PeerOptions options = {},
                                                              std::string webVersionScript = {});
  virtual ~TestPeer() = default;

  // "wss://127.0.0.1:<port>/ws/chat".
  virtual std::string URL() const = 0;
  virtual uint16_t Port() const = 0;
  // The CA to trust for the peer's TLS certificate (PEM).
  virtual const std::string& TrustedCAs() const = 0;
  // The CA and the TLS certificate and key it serves with (PEM).
  virtual const TestCertificates& Certificates() const = 0;
  virtual const parlo::util::keys::KeyPair& RootKey() const = 0;
  virtual const parlo::util::keys::KeyPair& StaticKey() const = 0;
  // The next connection that completed the handshake (or the upgrade, without Noise).
  virtual parlo::util::Result<std::shared_ptr<PeerSession>> NextSession(Duration timeout = kWait) = 0;
  // How many opening requests were refused.
  virtual int Refused() const = 0;
  // With holdHellos: waits until n client hellos have been held (false when not in time).
  virtual bool WaitHeldHellos(size_t n, Duration timeout = kWait) = 0;
  // Answers the hellos held so far, and every later one at once.
  virtual void ReleaseHellos() = 0;
  // How a client in this process connects without a socket (its HTTPClient's Dial): the
  // session runs the same handshake and comes out of NextSession as any other, and the
  // pair holds no descriptor.
  virtual parlo::socket::DialFunction InProcessDial() = 0;
};

}  // namespace meridian::testing::peer
