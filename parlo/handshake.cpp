/*
 * Runs the client side of a Noise handshake over a frame socket and, once it succeeds, installs
 * the encrypted socket. The handshake method sends the hello and arms a timeout, onServerHello
 * checks the answer and sends the finish, and installNoiseSocketLocked turns the result into
 * socket_. These steps share one PendingConnect, whose Noise state moves on as keys and data are
 * fed in, so those calls must stay in the order the server follows. The outcome travels through
 * the sent callback, on which doHandshake blocks for callers that want a plain result. Trust in
 * the server comes from verifyServerCert, which links its static key to the root key.
 */
#include <ctime>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/connection.h"
#include "parlo/protoutil/wire.h"
#include "parlo/socket/noise_handshake.h"
#include "parlo/util/bytes.h"
#include "parlo/util/channel.h"
#include "parlo/util/worker_pool.h"
#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo {

namespace {
// Bounds the hello write plus the wait for the answer. The timer is cancelled before onServerHello
// runs, so checking the answer does not count against it.
constexpr auto kHandshakeResponseTimeout = std::chrono::seconds(20);
constexpr uint32_t kIntermediateIssuerSerial = 0;

// Borrows the string's bytes without copying them, so the string has to outlive the view.
util::ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Formats for error messages only; the validity checks compare plain Unix seconds and do not
// depend on the time zone.
std::string localTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// Both ends of the period are inclusive, in whole seconds. With notBefore 1000 and notAfter 2000,
// the times 1000 and 2000 pass while 999 and 2001 fail; 2000.9 is cut to 2000 and still passes.
Result<void> checkCertValidity(const WACert::CertChain::NoiseCertificate::Details& d, util::WallTime now) {
  int64_t current = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto notBefore = static_cast<int64_t>(d.notbefore());
  auto notAfter = static_cast<int64_t>(d.notafter());
  if (current < notBefore) {
    return util::fail(Error(fmt::format("certificate not valid yet (current time {} is before {})", localTime(current),
                                        localTime(notBefore))));
  }
  if (current > notAfter) {
    return util::fail(Error(
        fmt::format("certificate expired (current time {} is after {})", localTime(current), localTime(notAfter))));
  }
  return util::ok();
}
}  // namespace

// Walks the chain from the top down: the root key vouches for the intermediate, the intermediate's
// key for the leaf, and the leaf for staticKey. Details are parsed only after the signature over
// them has been verified, so no field of an unsigned certificate is acted on. The first failing
// check ends the walk with its own message.
Result<void> verifyServerCert(util::ByteView certChain, util::ByteView staticKey, const util::keys::Key32& rootKey,
                              util::WallTime now) {
  WACert::CertChain chain;
  std::string_view raw(reinterpret_cast<const char*>(certChain.data()), certChain.size());
  if (auto r = protoutil::unmarshal(raw, chain); !r)
    return util::fail(Error::wrap("failed to unmarshal noise certificate", r.error()));
  // Presence is tested up front because protobuf getters return empty defaults for absent fields,
  // which would otherwise surface later as a misleading length or signature error.
  if (!chain.intermediate().has_details() || !chain.intermediate().has_signature() || !chain.leaf().has_details() ||
      !chain.leaf().has_signature()) {
    return util::fail(Error("missing parts of noise certificate"));
  }
  const std::string& interSig = chain.intermediate().signature();
  const std::string& leafSig = chain.leaf().signature();
  if (interSig.size() != 64) {
    return util::fail(
        Error(fmt::format("unexpected length of intermediate cert signature {} (expected 64)", interSig.size())));
  }
  if (leafSig.size() != 64) {
    return util::fail(Error(fmt::format("unexpected length of leaf cert signature {} (expected 64)", leafSig.size())));
  }
  // Signatures are checked over the details exactly as received.
  if (!util::keys::VerifySignature(rootKey, view(chain.intermediate().details()), view(interSig))) {
    return util::fail(Error("failed to verify intermediate cert signature"));
  }
  WACert::CertChain::NoiseCertificate::Details inter;
  if (auto r = protoutil::unmarshal(chain.intermediate().details(), inter); !r) {
    return util::fail(Error::wrap("failed to unmarshal noise certificate details", r.error()));
  }
  if (inter.issuerserial() != kIntermediateIssuerSerial) {
    return util::fail(Error(fmt::format("unexpected intermediate issuer serial {} (expected {})", inter.issuerserial(),
                                        kIntermediateIssuerSerial)));
  }
  // The length must be known before the copy below, which writes into a fixed 32-byte array.
  if (inter.key().size() != 32) {
    return util::fail(
        Error(fmt::format("unexpected length of intermediate cert key {} (expected 32)", inter.key().size())));
  }
  util::keys::Key32 interKey{};
  std::copy(inter.key().begin(), inter.key().end(), interKey.begin());
  if (!util::keys::VerifySignature(interKey, view(chain.leaf().details()), view(leafSig))) {
    return util::fail(Error("failed to verify leaf cert signature"));
  }
  if (auto r = checkCertValidity(inter, now); !r) {
    return util::fail(Error::withCause("intermediate cert " + r.error().message(), r.error()));
  }
  WACert::CertChain::NoiseCertificate::Details leaf;
  if (auto r = protoutil::unmarshal(chain.leaf().details(), leaf); !r) {
    return util::fail(Error::wrap("failed to unmarshal noise certificate details", r.error()));
  }
  // The leaf has to name this very intermediate as its issuer, in addition to carrying a signature
  // made with its key.
  if (leaf.issuerserial() != inter.serial()) {
    return util::fail(
        Error(fmt::format("unexpected leaf issuer serial {} (expected {})", leaf.issuerserial(), inter.serial())));
  }
  // A valid chain alone proves nothing about this connection. Comparing the leaf's key with the
  // static key decrypted in the handshake binds the certificate to the peer at the other end.
  if (!util::constantTimeEqual(view(leaf.key()), staticKey)) {
    return util::fail(Error("cert key doesn't match decrypted static"));
  }
  if (auto r = checkCertValidity(leaf, now); !r) {
    return util::fail(Error::withCause("leaf cert cert " + r.error().message(), r.error()));
  }
  return util::ok();
}

namespace {
// Start has to come first, since it sets up the state that the ephemeral key is then authenticated
// into. The same public key goes into the message, so that both sides take in identical bytes.
Result<util::Bytes> clientHello(socket::NoiseHandshake& nh, util::ByteView header,
                                const util::keys::KeyPair& ephemeral) {
  nh.Start(socket::NoiseStartPattern, header);
  nh.Authenticate(ephemeral.Pub);
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(std::string(ephemeral.Pub.begin(), ephemeral.Pub.end()));
  auto helloBytes = protoutil::marshal(hello);
  if (!helloBytes) return util::fail(Error::wrap("failed to marshal handshake message", helloBytes.error()));
  return util::Bytes(helloBytes->begin(), helloBytes->end());
}
}  // namespace

// Returns without waiting for the server; the result arrives through sent. Three events can end
// the wait: an incoming frame or receive error, the timeout, and a failed hello write. Whichever
// sets answerTaken first reports the outcome and the others do nothing, so sent is not called
// twice. If the hello cannot be built, sent runs before this method returns.
void Connection::handshake(const std::shared_ptr<PendingConnect>& c, ConnectDone sent) {
  auto hello = clientHello(c->nh, c->fs->Header, c->ephemeral);
  if (!hello) return sent(util::fail(hello.error()));
  auto take = [this, c, sent](Result<socket::Frame> frame) {
    if (c->answerTaken.exchange(true)) return;
    {
      // The timer is assigned under this same lock, so even an answer or timeout that comes very
      // early finds answerTimer already set when it cancels it.
      util::MutexLock lk(c->timerMu);
      c->answerTimer.cancel();
    }
    // The answer is checked and the finish built on a task: the I/O thread only hands it on.
    util::spawn([this, c, sent, frame = std::move(frame)] { onServerHello(c, frame, sent); });
  };
  {
    // The wait is fixed: the service answers at once or not at all. It starts before the hello
    // goes out, so it also bounds a write that never completes, and whoever sees the hello
    // arrive sees the wait already under way.
    util::MutexLock lk(c->timerMu);
    c->answerTimer =
        core_.clock().scheduleAfter(kHandshakeResponseTimeout, [take] { take(util::fail(util::ErrTimeout)); });
  }
  // Reading starts only after the hello has been written. A write error goes through the same
  // answerTaken exchange as take, because the timeout may have reported already.
  c->fs->SendFrameAsync(*hello, [c, sent = std::move(sent), take](Result<void> r) {
    if (r) return c->fs->ReceiveFrameAsync(take);
    if (c->answerTaken.exchange(true)) return;
    {
      util::MutexLock lk(c->timerMu);
      c->answerTimer.cancel();
    }
    sent(util::fail(Error::wrap("failed to send handshake message", r.error())));
  });
}

// Continues the handshake with the server's answer. Each decryption relies on the key mixed in
// just before it: the ephemeral secret opens the server's static key, and the secret from that
// static key opens the certificate. Our own static key and payload are encrypted only after the
// certificate has passed, so a server that fails the check learns neither.
void Connection::onServerHello(const std::shared_ptr<PendingConnect>& c, Result<socket::Frame> frame,
                               const ConnectDone& sent) {
  if (!frame && frame.error().is(util::ErrTimeout))
    return sent(util::fail(Error("timed out waiting for handshake response")));
  // A connection that ended meanwhile says why, so callers can tell a close from silence.
  if (!frame) return sent(util::fail(Error::wrap("failed to receive handshake response", frame.error())));
  auto& nh = c->nh;
  const auto& ephemeral = c->ephemeral;
  WAWebProtobufsWa6::HandshakeMessage resp;
  util::Bytes respBytes = frame->copy();
  if (auto r = protoutil::unmarshal(std::string_view(reinterpret_cast<const char*>(respBytes.data()), respBytes.size()),
                                    resp);
      !r) {
    return sent(util::fail(Error::wrap("failed to unmarshal handshake response", r.error())));
  }
  const auto& sh = resp.serverhello();
  // The ephemeral key is sent in the clear, so its length can be checked here. The static key is
  // still encrypted; its length is checked after decryption.
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload()) {
    return sent(util::fail(Error("missing parts of handshake response")));
  }
  util::keys::Key32 serverEphemeral{};
  std::copy(sh.ephemeral().begin(), sh.ephemeral().end(), serverEphemeral.begin());
  nh.Authenticate(serverEphemeral);
  if (auto r = nh.MixSharedSecretIntoKey(ephemeral.Priv, serverEphemeral); !r) {
    return sent(util::fail(Error::wrap("failed to mix server ephemeral key in", r.error())));
  }
  auto staticDecrypted = nh.Decrypt(view(sh.static_()));
  if (!staticDecrypted)
    return sent(util::fail(Error::wrap("failed to decrypt server static ciphertext", staticDecrypted.error())));
  if (staticDecrypted->size() != 32) {
    return sent(util::fail(
        Error(fmt::format("unexpected length of server static plaintext {} (expected 32)", staticDecrypted->size()))));
  }
  util::keys::Key32 serverStatic{};
  std::copy(staticDecrypted->begin(), staticDecrypted->end(), serverStatic.begin());
  if (auto r = nh.MixSharedSecretIntoKey(ephemeral.Priv, serverStatic); !r) {
    return sent(util::fail(Error::wrap("failed to mix server static key in", r.error())));
  }
  auto certDecrypted = nh.Decrypt(view(sh.payload()));
  if (!certDecrypted)
    return sent(util::fail(Error::wrap("failed to decrypt noise certificate ciphertext", certDecrypted.error())));
  if (auto r = verifyServerCert(*certDecrypted, serverStatic, core_.environment().Service.CertRootKey,
                                core_.clock().wallNow());
      !r) {
    return sent(util::fail(Error::wrap("failed to verify server cert", r.error())));
  }
  // Our public key is encrypted before our private key is mixed in, since the server needs that
  // public key to derive the same next secret. The payload below is then encrypted under the newer
  // key.
  auto encryptedPub = nh.Encrypt(core_.store()->NoiseKey.Pub);
  if (!encryptedPub) return sent(util::fail(encryptedPub.error()));
  if (auto r = nh.MixSharedSecretIntoKey(core_.store()->NoiseKey.Priv, serverEphemeral); !r) {
    return sent(util::fail(Error::wrap("failed to mix noise private key in", r.error())));
  }
  auto payload =
      core_.options().GetClientPayload ? core_.options().GetClientPayload() : core_.store()->GetClientPayload();
  if (!payload) return sent(util::fail(Error::wrap("failed to marshal client finish payload", payload.error())));
  auto payloadBytes = protoutil::marshal(*payload);
  if (!payloadBytes)
    return sent(util::fail(Error::wrap("failed to marshal client finish payload", payloadBytes.error())));
  auto encryptedPayload = nh.Encrypt(view(*payloadBytes));
  if (!encryptedPayload) return sent(util::fail(encryptedPayload.error()));

  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(std::string(encryptedPub->begin(), encryptedPub->end()));
  finish.mutable_clientfinish()->set_payload(std::string(encryptedPayload->begin(), encryptedPayload->end()));
  auto finishBytes = protoutil::marshal(finish);
  if (!finishBytes)
    return sent(util::fail(Error::wrap("failed to marshal handshake finish message", finishBytes.error())));
  // Success is reported only once the finish frame is written, so doHandshake does not switch to
  // the Noise socket while a handshake frame is still going out.
  c->fs->SendFrameAsync(view(*finishBytes), [sent](Result<void> r) {
    if (!r) return sent(util::fail(Error::wrap("failed to send handshake finish message", r.error())));
    sent(util::ok());
  });
}

// The caller must hold socketLock_ for writing, as socket_ is replaced here, and the handshake
// must have completed. On failure socket_ keeps its old value.
Result<void> Connection::installNoiseSocketLocked(PendingConnect& c) {
  // The socket's callbacks hold the client weakly. A strong reference would let the socket, which
  // this connection owns, keep its own client alive; events that come after the client is gone are
  // dropped.
  std::weak_ptr<void> weak = core_.weakKeepAlive();
  auto ns = c.nh.Finish(
      c.ctx, c.fs,
      [this, weak](const Context& ctx, util::MutableByteView data) {
        if (auto self = weak.lock()) handleFrame(ctx, data);
      },
      [this, weak](const Context& ctx, std::shared_ptr<socket::NoiseSocket> s, bool remote) {
        if (auto self = weak.lock()) onDisconnect(ctx, s, remote);
      });
  if (!ns) return util::fail(Error::wrap("failed to create noise socket", ns.error()));
  socket_ = std::move(*ns);
  return util::ok();
}

// Blocking form of the handshake, which must not run on a thread that the answer needs in order to
// arrive.
Result<void> Connection::doHandshake(const Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs,
                                     const util::keys::KeyPair& ephemeral) {
  auto c = std::make_shared<PendingConnect>();
  c->ctx = ctx;
  c->fs = fs;
  c->client = core_.keepAlive();
  c->ephemeral = ephemeral;
  // Room for one result lets the callback deliver without a waiting receiver, which matters when
  // handshake fails at once and calls back before receive is reached.
  util::Channel<Result<void>> sent(1);
  handshake(c, [sent](Result<void> r) mutable { sent.trySend(std::move(r)); });
  auto r = *sent.receive();
  if (!r) return r;
  util::WriterLock lk(socketLock_);
  return installNoiseSocketLocked(*c);
}

}  // namespace parlo
