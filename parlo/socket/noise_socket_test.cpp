// The Noise channel against the protocol test peer over TLS on loopback.
#include "parlo/socket/connection_fixture_test.h"
#include "parlo/util/io_runtime.h"

using meridian::testing::eventually;

namespace parlo::socket {
namespace {

// --- Noise channel ----------------------------------------------------------------------------

// The client's side of the service's handshake, in the service's order: the first message
// carries only the ephemeral key; the server proves its static key with a chain from the root.
struct ClientSide {
  // Its public half is sent in clear in the first message. Its private half is mixed twice, with
  // the server's ephemeral key and then with its static key.
  keys::KeyPair ephemeral = keys::NewKeyPair();
  keys::KeyPair noiseKey = keys::NewKeyPair();
  Bytes payload = bytes("client payload");
  // Filled only after the finish message was sent, so it stays empty when the handshake fails
  // earlier.
  Bytes hash;
};

// Walks the chain from the root: the root key signs the intermediate's details, the intermediate's
// key signs the leaf's, and the leaf must carry the static key the server used in this handshake.
// The first failed check decides the error, and the table of broken answers expects those exact
// messages, so reordering the checks can change which one a fault reports.
Result<void> verifyChain(ByteView chainBytes, const keys::Key32& root, ByteView serverStatic) {
  WACert::CertChain chain;
  if (!chain.ParseFromArray(chainBytes.data(), static_cast<int>(chainBytes.size())))
    return util::fail(Error("failed to unmarshal noise certificate"));
  // An unset submessage reads as an empty default, so without this test a missing leaf would only
  // show up later, under a misleading message.
  if (!chain.has_intermediate() || !chain.has_leaf()) return util::fail(Error("missing parts of noise certificate"));
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  if (inter.signature().size() != 64) return util::fail(Error("unexpected length of intermediate cert signature"));
  // The signature covers the serialized details exactly as received, which is why details stays a
  // byte string until it is parsed below.
  if (!keys::VerifySignature(root, util::asBytes(inter.details()), util::asBytes(inter.signature())))
    return util::fail(Error("failed to verify intermediate cert signature"));
  WACert::CertChain_NoiseCertificate_Details id;
  WACert::CertChain_NoiseCertificate_Details ld;
  // The leaf's fields are parsed here, but none is read until the leaf's signature has been
  // checked against the intermediate's key.
  id.ParseFromString(inter.details());
  ld.ParseFromString(leaf.details());
  if (id.issuerserial() != 0) return util::fail(Error("unexpected intermediate issuer serial"));
  // The copy below reads exactly 32 bytes, so a shorter key must be refused first.
  if (id.key().size() != 32) return util::fail(Error("unexpected length of intermediate cert key"));
  keys::Key32 ik;
  std::copy_n(id.key().begin(), 32, ik.begin());
  if (!keys::VerifySignature(ik, util::asBytes(leaf.details()), util::asBytes(leaf.signature())))
    return util::fail(Error("failed to verify leaf cert signature"));
  // Unix time in seconds, read once so both certificates are judged at the same moment. Both
  // bounds are inclusive: a certificate whose notafter equals now still passes.
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  if (now < id.notbefore() || now > id.notafter()) return util::fail(Error("intermediate cert not valid"));
  if (ld.issuerserial() != id.serial()) return util::fail(Error("unexpected leaf issuer serial"));
  // Ties the chain to this connection. A chain that is valid in every other way but issued for
  // another key fails here.
  if (!util::constantTimeEqual(util::asBytes(ld.key()), serverStatic))
    return util::fail(Error("cert key doesn't match decrypted static"));
  if (now < ld.notbefore() || now > ld.notafter()) return util::fail(Error("leaf cert not valid"));
  return util::ok();
}

// Runs the three messages (hello, the server's answer, finish) over a connected socket. Both sides
// must feed the same values to their handshake state in the same order, or the next decryption
// fails. The handlers are handed over only in the last step, so after an error neither is ever
// called.
Result<std::shared_ptr<NoiseSocket>> clientHandshake(ClientSide& c, const std::shared_ptr<FrameSocket>& fs,
                                                     const keys::Key32& root, FrameHandler onFrame,
                                                     DisconnectHandler onDisconnect, util::Context ctx = {}) {
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, fs->Header);
  hs.Authenticate(c.ephemeral.Pub);
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(c.ephemeral.Pub.data(), 32);
  std::string out;
  hello.SerializeToString(&out);
  if (auto r = fs->SendFrame(util::asBytes(out)); !r) return util::fail(r.error());
  // Frames can be pulled by hand here because no consumer is installed until Finish creates the
  // NoiseSocket. An answer that never comes costs the full two seconds.
  auto frame = fs->ReceiveFrame(std::chrono::milliseconds(2000));
  if (!frame) return util::fail(Error("timed out waiting for handshake response"));
  WAWebProtobufsWa6::HandshakeMessage answer;
  const Bytes raw = frame->copy();
  if (!answer.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
    return util::fail(Error("failed to unmarshal handshake response"));
  const auto& sh = answer.serverhello();
  // One condition covers a short, long or absent ephemeral key as well as a missing static key or
  // payload. An answer with no server hello at all also ends here, since its ephemeral key reads
  // as empty.
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload())
    return util::fail(Error("missing parts of handshake response"));
  keys::Key32 serverEphemeral;
  std::copy_n(sh.ephemeral().begin(), 32, serverEphemeral.begin());
  hs.Authenticate(serverEphemeral);
  // Ephemeral with ephemeral. The server encrypted its static key under the result, so this has to
  // come before the decryption below.
  if (auto r = hs.MixSharedSecretIntoKey(c.ephemeral.Priv, serverEphemeral); !r) return util::fail(r.error());
  auto serverStatic = hs.Decrypt(util::asBytes(sh.static_()));
  if (!serverStatic) return util::fail(Error::wrap("failed to decrypt server static ciphertext", serverStatic.error()));
  // Decryption proves the bytes are intact, not that they are a key: a 33-byte plaintext opens
  // correctly and is refused here, before 32 bytes are copied out.
  if (serverStatic->size() != 32)
    return util::fail(Error("unexpected length of server static plaintext " + std::to_string(serverStatic->size()) +
                            " (expected 32)"));
  keys::Key32 ss;
  std::copy_n(serverStatic->begin(), 32, ss.begin());
  // Client ephemeral with server static. The payload opens only if the server derived the same
  // secret, which takes the private half of the static key it sent.
  if (auto r = hs.MixSharedSecretIntoKey(c.ephemeral.Priv, ss); !r) return util::fail(r.error());
  auto chain = hs.Decrypt(util::asBytes(sh.payload()));
  if (!chain) return util::fail(chain.error());
  // Comes before anything about the client is encrypted, so a server that fails verification
  // receives neither the client's static key nor its payload.
  if (auto r = verifyChain(*chain, root, *serverStatic); !r)
    return util::fail(Error::wrap("failed to verify server cert", r.error()));
  // Encrypted before the next mix, because the server needs this public key to compute that same
  // mix. The payload follows the mix and is therefore also bound to the client's private key.
  auto encStatic = hs.Encrypt(c.noiseKey.Pub);
  if (auto r = hs.MixSharedSecretIntoKey(c.noiseKey.Priv, serverEphemeral); !r) return util::fail(r.error());
  auto encPayload = hs.Encrypt(c.payload);
  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(encStatic->data(), encStatic->size());
  finish.mutable_clientfinish()->set_payload(encPayload->data(), encPayload->size());
  finish.SerializeToString(&out);
  if (auto r = fs->SendFrame(util::asBytes(out)); !r) return util::fail(r.error());
  // Taken after both encryptions, so it covers the whole exchange and can be compared with the
  // hash the peer arrived at.
  c.hash = util::toBytes(hs.hash());
  return hs.Finish(ctx, fs, std::move(onFrame), std::move(onDisconnect));
}

// What one test holds of a connection. Members are destroyed in reverse order, so the session, the
// NoiseSocket and the FrameSocket are let go before the peer they talk to.
struct Connected {
  std::unique_ptr<TestPeer> peer;
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<NoiseSocket> ns;
  std::shared_ptr<PeerSession> session;
  // Unbounded, so the frame handler does not wait for the test to read while it occupies the
  // thread that delivers frames.
  Channel<Bytes> frames = Channel<Bytes>::unbounded();
  // Per delivered frame: whether it was handled on an I/O thread.
  Channel<bool> onIoThread = Channel<bool>::unbounded();
  Channel<bool> disconnects = Channel<bool>::unbounded();
  ClientSide client;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// result is only partly filled, so callers check session before use; it is set after ns, so a
// non-null session implies a non-null ns.
std::unique_ptr<Connected> connectNoise(util::Context ctx = {}) {
  auto c = std::make_unique<Connected>();
  c->peer = startPeer();
  c->fs = newSocket(*c->peer);
  EXPECT_TRUE(c->fs->Connect({}));
  // The handlers capture copies of the channels, which share their queues, and not c itself. A
  // callback that runs late then does not touch a destroyed Connected.
  auto frames = c->frames;
  auto onIoThread = c->onIoThread;
  auto disconnects = c->disconnects;
  auto ns = clientHandshake(
      c->client, c->fs, c->peer->RootKey().Pub,
      [frames, onIoThread](const util::Context&, util::MutableByteView f) mutable {
        onIoThread.send(util::IoRuntime::shared().onIoThread());
        // Copied because the view is valid only during the call.
        frames.send(Bytes(f.begin(), f.end()));
      },
      [disconnects](const util::Context&, std::shared_ptr<NoiseSocket>, bool remote) mutable {
        disconnects.send(remote);
      },
      ctx);
  EXPECT_TRUE(ns) << ns.error().message();
  if (!ns) return c;
  c->ns = *ns;
  auto session = c->peer->NextSession();
  EXPECT_TRUE(session);
  if (session) c->session = *session;
  return c;
}

TEST(NoiseSocket, HandshakeWithThePeerAndFramesBothWays) {
  auto c = connectNoise();
  ASSERT_TRUE(c->ns && c->session);
  // The peer learns the first two values only by decrypting the finish message, and the hashes
  // agree only if both sides processed the same transcript.
  EXPECT_EQ(c->session->ClientStatic(), c->client.noiseKey.Pub);
  EXPECT_EQ(c->session->ClientPayload(), c->client.payload);
  EXPECT_EQ(c->session->HandshakeHash(), c->client.hash);
  EXPECT_TRUE(c->ns->IsConnected());
  // SendFrame returns once the write is done, not once the peer has read it, so all five can be
  // sent before the first Receive. Several frames are needed to show that the counters advance in
  // step.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->ns->SendFrame({}, bytes("to peer " + std::to_string(i))));
  for (int i = 0; i < 5; ++i) {
    auto got = c->session->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes("to peer " + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) c->session->Send(bytes("to client " + std::to_string(i)));
  for (int i = 0; i < 5; ++i) {
    auto got = c->frames.receiveFor(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes("to client " + std::to_string(i)));
  }
  c->ns->Stop(true, false);
}

TEST(NoiseSocket, BrokenHandshakeAnswersAreRejected) {
  struct Case {
    PeerOptions options;
    std::string error;
  };
  // Each row plants a single fault and expects the full message, which shows that the intended
  // check refused it and not an earlier or later one.
  const Case cases[] = {
      {{.helloFault = HelloFault::ShortEphemeral}, "missing parts of handshake response"},
      {{.helloFault = HelloFault::LongEphemeral}, "missing parts of handshake response"},
      {{.helloFault = HelloFault::MissingStatic}, "missing parts of handshake response"},
      {{.helloFault = HelloFault::MissingPayload}, "missing parts of handshake response"},
      {{.helloFault = HelloFault::LongStaticPlaintext},
       "unexpected length of server static plaintext 33 (expected 32)"},
      {{.helloFault = HelloFault::CorruptStatic},
       "failed to decrypt server static ciphertext: cipher: message authentication failed"},
      {{.helloFault = HelloFault::NoAnswer}, "timed out waiting for handshake response"},
      {{.certFault = CertFault::IntermediateSignature},
       "failed to verify server cert: failed to verify intermediate cert signature"},
      {{.certFault = CertFault::ShortIntermediateSignature},
       "failed to verify server cert: unexpected length of intermediate cert signature"},
      {{.certFault = CertFault::LeafSignature}, "failed to verify server cert: failed to verify leaf cert signature"},
      {{.certFault = CertFault::IntermediateIssuerSerial},
       "failed to verify server cert: unexpected intermediate issuer serial"},
      {{.certFault = CertFault::ShortIntermediateKey},
       "failed to verify server cert: unexpected length of intermediate cert key"},
      {{.certFault = CertFault::LeafIssuerSerial}, "failed to verify server cert: unexpected leaf issuer serial"},
      {{.certFault = CertFault::LeafKeyMismatch},
       "failed to verify server cert: cert key doesn't match decrypted static"},
      {{.certFault = CertFault::LeafExpired}, "failed to verify server cert: leaf cert not valid"},
      {{.certFault = CertFault::IntermediateNotYetValid}, "failed to verify server cert: intermediate cert not valid"},
      {{.certFault = CertFault::MissingLeaf}, "failed to verify server cert: missing parts of noise certificate"},
      {{.certFault = CertFault::Garbage}, "failed to verify server cert: failed to unmarshal noise certificate"},
  };
  for (const auto& c : cases) {
    // All rows run through the same statements, so the trace is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.error);
    auto peer = startPeer(c.options);
    auto fs = newSocket(*peer);
    ASSERT_TRUE(fs->Connect({}));
    ClientSide client;
    // Null handlers are enough, since no row should get as far as Finish.
    auto r = clientHandshake(client, fs, peer->RootKey().Pub, nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // No NoiseSocket was made that could close the connection, so the FrameSocket is closed
    // directly.
    fs->Close(0);
  }
}

// A small frame is handled on the I/O thread that read it, with no hand-off to the pool; a
// large one goes to the pool, so decrypting and decoding it holds up no other connection. Either
// way the frames arrive in order.
TEST(NoiseSocket, SmallFramesAreHandledWhereTheyWereReadLargeOnesOnThePool) {
  auto c = connectNoise();
  ASSERT_TRUE(c->session);
  const size_t big = FrameSocket::kInlineDeliveryBytes + 1024;
  // The flag is the expected answer to "was it handled on an I/O thread". The order covers small
  // to large, large to small and large to large, where a change of thread could let one frame
  // overtake another.
  const std::vector<std::pair<Bytes, bool>> sent = {
      {bytes("ack"), true},     {Bytes(big, 'x'), false}, {bytes("receipt"), true}, {Bytes(big, 'y'), false},
      {Bytes(big, 'z'), false}, {bytes("message"), true}, {Bytes(2000, 'm'), true},
  };
  for (const auto& [frame, small] : sent) c->session->Send(frame);
  for (const auto& [frame, small] : sent) {
    auto got = c->frames.receiveFor(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame);
    // The handler sends one flag per frame, in the same order, so the flag read here belongs to
    // the frame just compared.
    auto onIo = c->onIoThread.receiveFor(kWait);
    ASSERT_TRUE(onIo);
    EXPECT_EQ(*onIo, small) << "frame of " << frame.size() << " bytes";
  }
  c->ns->Stop(true, false);
}

TEST(NoiseSocket, UndecryptableFrameIsDroppedAndTheNextDelivered) {
  auto c = connectNoise();
  ASSERT_TRUE(c->session);
  // The next frame opens only if the failed one left the client's read counter in step with the
  // peer's write counter.
  c->session->SendCorrupted(bytes("bad"));
  c->session->Send(bytes("good"));
  auto got = c->frames.receiveFor(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("good"));
  // No wait is needed: frames are delivered in order, so the corrupted one would have been queued
  // ahead of "good".
  EXPECT_FALSE(c->frames.tryReceive());
  c->ns->Stop(true, false);
}

TEST(NoiseSocket, SendWithEndedContextOrClosedSocket) {
  auto c = connectNoise();
  ASSERT_TRUE(c->session);
  auto [ctx, cancel] = util::withCancel(util::Context::background());
  // Cancelled before the call, so queueLocked returns at its first check and the write key is not
  // touched.
  cancel();
  auto r = c->ns->SendFrame(ctx, bytes("never"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(util::ErrCanceled));
  // No nonce was used: the next frame opens at the peer.
  ASSERT_TRUE(c->ns->SendFrame({}, bytes("next")));
  auto got = c->session->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("next"));

  c->fs->Close(1000);
  // When queueLocked finds the socket disconnected it spends a nonce through Skip before refusing,
  // unlike the ended context above.
  auto closed = c->ns->SendFrame({}, bytes("late"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrSocketClosed));
}

// Queued frames take their turn with waited-for ones; each one's outcome reaches its callback,
// a refusal (an ended context, a closed socket) at once and without using a nonce.
TEST(NoiseSocket, QueuedFramesLeaveInTurnAndReportTheirOutcome) {
  auto c = connectNoise();
  ASSERT_TRUE(c->session);
  auto outcomes = Channel<util::Result<void>>::unbounded();
  auto report = [outcomes](util::Result<void> r) mutable { outcomes.send(std::move(r)); };
  auto [ended, cancel] = util::withCancel(util::Context::background());
  cancel();
  c->ns->QueueFrame({}, bytes("q0"), report);
  // The refusal is reported from inside QueueFrame on this thread, so it may reach the channel
  // before the outcome of q0. That is why outcomes are counted below and not matched by position.
  c->ns->QueueFrame(ended, bytes("never"), report);
  ASSERT_TRUE(c->ns->SendFrame({}, bytes("s1")));
  c->ns->QueueFrame({}, bytes("q2"), report);
  c->ns->QueueFrame({}, bytes("q3"), nullptr);  // nobody to tell
  // The refused frame leaves no gap: these four take consecutive nonces.
  for (const char* want : {"q0", "s1", "q2", "q3"}) {
    auto got = c->session->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes(want));
  }
  int written = 0;
  int refused = 0;
  // Five frames were offered, but only three outcomes come here: q0 and q2 written, "never"
  // refused. SendFrame returned the result of s1 directly, and q3 had no callback.
  for (int i = 0; i < 3; ++i) {
    auto r = outcomes.receiveFor(kWait);
    ASSERT_TRUE(r);
    if (*r) {
      ++written;
    } else {
      EXPECT_TRUE(r->error().is(util::ErrCanceled)) << r->error().message();
      ++refused;
    }
  }
  EXPECT_EQ(written, 2);
  EXPECT_EQ(refused, 1);

  c->fs->Close(1000);
  c->ns->QueueFrame({}, bytes("late"), report);
  auto closed = outcomes.receiveFor(kWait);
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_TRUE(closed->error().is(ErrSocketClosed));
}

// Six threads send 40 frames each, 240 in all, and half of the waits race with a cancellation. A
// cancel that lands before queueing refuses the frame and uses no nonce; one that lands later ends
// only the wait, and the frame still leaves.
TEST(NoiseSocket, FramesKeepNonceOrderWhenSendersStopWaiting) {
  auto c = connectNoise();
  ASSERT_TRUE(c->session);
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto [ctx, cancel] = util::withCancel(util::Context::background());
        // Give up the wait at once on every other frame, from another thread.
        std::thread canceller;
        // Thread 0 cancels its even frames and thread 1 its odd ones, so cancelled and patient
        // senders are mixed at any time.
        if ((i + t) % 2 == 0) canceller = std::thread([cancel = cancel] { cancel(); });
        auto r = c->ns->SendFrame(ctx, Bytes(1000 + i, static_cast<uint8_t>(t)));
        if (r) sent++;
        // Destroying a std::thread that is still joinable would terminate the process.
        if (canceller.joinable()) canceller.join();
        cancel();
      }
    });
  }
  for (auto& s : senders) s.join();
  // Sent after every sender has been joined, so it takes the last nonce and marks the end of the
  // stream.
  ASSERT_TRUE(c->ns->SendFrame({}, bytes("end")));
  // The peer closes the connection at the first frame that does not open, so reaching the
  // last frame proves every queued frame arrived in nonce order.
  int received = 0;
  for (;;) {
    auto got = c->session->Receive();
    ASSERT_TRUE(got) << "after " << received << " frames";
    if (*got == bytes("end")) break;
    ++received;
  }
  // Not an equality: a sender that gave up counts as failed although its frame may have arrived.
  EXPECT_GE(received, sent.load());
  EXPECT_FALSE(c->session->Ended());
  c->ns->Stop(true, false);
}

TEST(NoiseSocket, NonceExhaustionEndsTheConnection) {
  {
    auto c = connectNoise();
    ASSERT_TRUE(c->session);
    // The last usable counter value, 4294967295: exactly one more frame can be sealed or opened.
    const uint64_t last = std::numeric_limits<uint32_t>::max();
    c->ns->setCountersForTesting(last, 0);
    // The peer takes its arguments in the same order as the client: first the counter for frames
    // from client to peer, then the one for the other direction.
    c->session->SetCountersForTesting(last, 0);
    ASSERT_TRUE(c->ns->SendFrame({}, bytes("last nonce")));
    auto got = c->session->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes("last nonce"));
    // queueLocked sees the exhausted key, closes the socket and returns the error without sealing
    // anything, so the peer sees the connection end.
    auto r = c->ns->SendFrame({}, bytes("would wrap"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrNonceExhausted));
    EXPECT_TRUE(c->session->WaitEnded());
    auto remote = c->disconnects.receiveFor(kWait);
    ASSERT_TRUE(remote);
  }
  {
    auto c = connectNoise();
    ASSERT_TRUE(c->session);
    const uint64_t last = std::numeric_limits<uint32_t>::max();
    // The read key belongs to the consumer and has no lock. It can be moved from this thread
    // because the peer has not sent any frame yet.
    c->ns->setCountersForTesting(0, last);
    c->session->SetCountersForTesting(0, last);
    c->session->Send(bytes("last nonce"));
    auto got = c->frames.receiveFor(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes("last nonce"));
    // Every receive nonce is used now; the next frame could only be read by repeating one.
    c->session->SetCountersForTesting(0, 0);
    c->session->Send(bytes("would wrap"));
    // This time the closing comes from receive(), which ends the connection on ErrNonceExhausted
    // but merely logs other decryption errors.
    EXPECT_TRUE(c->session->WaitEnded());
    auto remote = c->disconnects.receiveFor(kWait);
    ASSERT_TRUE(remote);
    EXPECT_FALSE(c->frames.tryReceive());
  }
}

TEST(NoiseSocket, StopVariants) {
  {
    // (false, false): the WebSocket stays open, no callback follows, and the reader keeps
    // reading without a consumer, so the peer's later close is still noticed.
    auto c = connectNoise();
    ASSERT_TRUE(c->session);
    c->ns->Stop(false, false);
    EXPECT_TRUE(c->ns->IsConnected());
    for (int i = 0; i < 3; ++i) c->session->Send(bytes("unread"));
    // Stop ends only the receiving side. The send path checks the context, the key and the
    // connection, not whether Stop was called.
    ASSERT_TRUE(c->ns->SendFrame({}, bytes("sending still works")));
    ASSERT_TRUE(c->session->Receive());
    c->session->Close(1000);
    EXPECT_TRUE(
        eventually([&] { return !c->ns->IsConnected(); }, std::chrono::seconds(20), std::chrono::milliseconds(10)));
    // The handler was removed by allowOnDisconnect being false, so the closed connection is found
    // by polling, and this short wait checks that no callback follows.
    EXPECT_FALSE(c->disconnects.receiveFor(std::chrono::milliseconds(200)));
    EXPECT_FALSE(c->frames.tryReceive());
  }
  {
    // (true, true): closed with 1000 and exactly one callback, local.
    auto c = connectNoise();
    ASSERT_TRUE(c->session);
    c->ns->Stop(true, true);
    // Returns at the atomic exchange, so it neither closes again nor causes a second callback.
    c->ns->Stop(true, true);
    auto remote = c->disconnects.receiveFor(kWait);
    ASSERT_TRUE(remote);
    // False because this side began the close.
    EXPECT_FALSE(*remote);
    ASSERT_TRUE(c->session->WaitEnded());
    EXPECT_EQ(c->session->CloseCode(), 1000);
    EXPECT_FALSE(c->disconnects.receiveFor(std::chrono::milliseconds(200)));
  }
  {
    // Ending the consumer's context stops delivery but not reading.
    auto [ctx, cancel] = util::withCancel(util::Context::background());
    auto c = connectNoise(ctx);
    ASSERT_TRUE(c->session);
    // Runs the registration made in New, which discards frames but leaves the socket open and the
    // disconnect handler in place.
    cancel();
    for (int i = 0; i < 3; ++i) c->session->Send(bytes("after the end"));
    c->session->Close(0);
    // The close was sent behind three unread frames, so this callback arrives only if the reader
    // went on past them.
    auto remote = c->disconnects.receiveFor(kWait);
    ASSERT_TRUE(remote);
    EXPECT_TRUE(*remote);
    EXPECT_FALSE(c->frames.tryReceive());
  }
}

}  // namespace
}  // namespace parlo::socket
