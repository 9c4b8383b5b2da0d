// The frame socket and the Noise channel against the protocol test peer over TLS on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "parlo/socket/frame_socket.h"
#include "parlo/socket/noise_handshake.h"
#include "parlo/socket/noise_socket.h"
#include "parlo/util/channel.h"
#include "testing/eventually.h"
#include "testing/peer/local_proxy.h"
#include "testing/peer/test_peer.h"
#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

using meridian::testing::eventually;

namespace parlo::socket {
namespace {

using meridian::testing::peer::CertFault;
using meridian::testing::peer::HelloFault;
using meridian::testing::peer::LocalProxy;
using meridian::testing::peer::PeerOptions;
using meridian::testing::peer::PeerSession;
using meridian::testing::peer::TestPeer;
using util::Bytes;
using util::ByteView;
using util::Channel;
using util::Error;
using util::Result;
namespace keys = util::keys;

constexpr std::chrono::seconds kWait{20};

std::unique_ptr<TestPeer> startPeer(PeerOptions options = {}) {
  auto peer = TestPeer::Start(options);
  EXPECT_TRUE(peer) << peer.error().message();
  return std::move(*peer);
}

std::shared_ptr<FrameSocket> newSocket(const TestPeer& peer, std::string proxy = "") {
  HTTPClient client;
  client.TrustedCAs = peer.TrustedCAs();
  client.Proxy = std::move(proxy);
  auto fs = FrameSocket::New(util::log::Noop(), client);
  fs->URL = peer.URL();
  return fs;
}

Bytes bytes(std::string_view s) { return util::toBytes(s); }

// --- Frame socket -------------------------------------------------------------------------

TEST(FrameSocket, HeaderOnceOriginAndFramesBothWays) {
  auto peer = startPeer({.noise = false});
  auto fs = newSocket(*peer);
  ASSERT_TRUE(fs->Connect({}));
  auto session = peer->NextSession();
  ASSERT_TRUE(session);
  for (std::string_view s : {"hello", "", "x"}) ASSERT_TRUE(fs->SendFrame(bytes(s)));
  EXPECT_TRUE(fs->Header.empty());
  for (std::string_view s : {"hello", "", "x"}) {
    auto got = (*session)->Receive();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, bytes(s));
  }
  auto headers = (*session)->RequestHeaders();
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>{"origin", "https://web.whatsapp.com"}),
            headers.end());
  EXPECT_EQ((*session)->RequestTarget(), "/ws/chat");

  (*session)->Send(bytes("back"));
  auto back = fs->ReceiveFrame(kWait);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->copy(), bytes("back"));
  EXPECT_EQ(fs->Connect({}).error().message(), "frame socket is already open");
  fs->Close(1000);
}

// Connections opened together land on different I/O loops of both ends; each must get
// through, however its accept and its session's start interleave.
TEST(FrameSocket, ConnectionsOpenedTogetherAllGetThrough) {
  auto peer = startPeer({.noise = false});
  constexpr int kConnections = 24;
  std::vector<std::shared_ptr<FrameSocket>> sockets;
  for (int i = 0; i < kConnections; ++i) sockets.push_back(newSocket(*peer));
  std::atomic<int> connected{0};
  std::vector<std::thread> dialers;
  for (auto& fs : sockets) {
    dialers.emplace_back([&connected, fs] {
      if (auto r = fs->Connect({}); r) {
        ++connected;
      } else {
        ADD_FAILURE() << r.error().message();
      }
    });
  }
  for (auto& t : dialers) t.join();
  EXPECT_EQ(connected.load(), kConnections);
  // The peer's list of sessions holds each until it is taken.
  for (int i = 0; i < connected.load(); ++i) EXPECT_TRUE(peer->NextSession()) << i;
  for (auto& fs : sockets) {
    EXPECT_TRUE(fs->IsConnected());
    fs->Close(1000);
  }
}

// Whether Nagle's algorithm is off on every TCP socket of this process with an end at the
// port: the client's (the port is its peer's) and the service's (the port is its own); how many
// there are of each.
struct NoDelay {
  int client = 0, service = 0;
  bool allOn = true;
};
NoDelay noDelayAt(uint16_t port) {
  NoDelay out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0)
      continue;
    const bool client = ntohs(remote.sin_port) == port, service = ntohs(local.sin_port) == port;
    if (!client && !service) continue;
    (client ? out.client : out.service)++;
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0 || on == 0) out.allOn = false;
  }
  return out;
}

// A frame written while the one before is unacknowledged goes out at once on both ends, instead
// of after the other side's delayed acknowledgement (tens of milliseconds a frame).
TEST(FrameSocket, BothEndsSendSmallFramesWithoutWaitingForAcknowledgements) {
  auto peer = startPeer({.noise = false});
  auto fs = newSocket(*peer);
  ASSERT_TRUE(fs->Connect({}));
  ASSERT_TRUE(peer->NextSession());
  const NoDelay ends = noDelayAt(peer->Port());
  EXPECT_EQ(ends.client, 1);
  EXPECT_EQ(ends.service, 1);
  EXPECT_TRUE(ends.allOn);
  fs->Close(1000);
}

// A frame longer than the buffer a client masks its writes through goes out in pieces: every
// byte must still arrive in place, at the sizes around the buffer's and far past it.
TEST(FrameSocket, FramesLongerThanTheWriteBufferArriveWhole) {
  auto peer = startPeer({.noise = false});
  auto fs = newSocket(*peer);
  ASSERT_TRUE(fs->Connect({}));
  auto session = peer->NextSession();
  ASSERT_TRUE(session);
  const std::vector<size_t> sizes = {1017, 1020, 1021, 1022, 2045, 4096, 70001};
  auto body = [](size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + size);
    return b;
  };
  for (size_t size : sizes) ASSERT_TRUE(fs->SendFrame(body(size)));
  for (size_t size : sizes) {
    auto got = (*session)->Receive();
    ASSERT_TRUE(got) << size << ": " << got.error().message();
    EXPECT_EQ(*got, body(size)) << size;
  }
  fs->Close(1000);
}

TEST(FrameSocket, FramesCutAtEveryByteBoundaryReassemble) {
  auto peer = startPeer({.noise = false});
  auto fs = newSocket(*peer);
  ASSERT_TRUE(fs->Connect({}));
  auto session = peer->NextSession();
  ASSERT_TRUE(session);
  const std::vector<Bytes> frames = {bytes("first"), Bytes{}, bytes("third frame"), Bytes(300, 0x5a)};
  Bytes stream;
  for (const auto& f : frames) {
    stream.insert(stream.end(), {static_cast<uint8_t>(f.size() >> 16), static_cast<uint8_t>(f.size() >> 8),
                                 static_cast<uint8_t>(f.size())});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    (*session)->SendMessage(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    // A text message between the pieces is dropped without disturbing reassembly.
    if (cut % 50 == 0) (*session)->SendText("noise");
    (*session)->SendMessage(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
    for (const auto& want : frames) {
      auto got = fs->ReceiveFrame(kWait);
      ASSERT_TRUE(got) << "cut " << cut << ": " << got.error().message();
      ASSERT_EQ(got->copy(), want) << "cut " << cut;
    }
  }
  fs->Close(1000);
}

TEST(FrameSocket, SizeLimitsBothWays) {
  auto peer = startPeer({.noise = false});
  auto fs = newSocket(*peer);
  Channel<bool> remote = Channel<bool>::unbounded();
  fs->SetOnDisconnect([remote](const util::Context&, bool r) mutable { remote.send(r); });
  ASSERT_TRUE(fs->Connect({}));
  auto session = peer->NextSession();
  ASSERT_TRUE(session);

  // Sending: the largest frame goes out, one byte more is refused before anything is sent.
  auto tooLarge = fs->SendFrame(Bytes(FrameMaxSize, 1));
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(tooLarge.error().is(ErrFrameTooLarge));
  EXPECT_EQ(tooLarge.error().message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  ASSERT_TRUE(fs->SendFrame(Bytes(FrameMaxSize - 1, 2)));
  auto big = (*session)->Receive();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), FrameMaxSize - 1);

  // Receiving: a message of exactly the maximum is read; one byte more ends the connection.
  Bytes max(FrameMaxSize, 3);
  const size_t body = FrameMaxSize - 3;
  max[0] = static_cast<uint8_t>(body >> 16);
  max[1] = static_cast<uint8_t>(body >> 8);
  max[2] = static_cast<uint8_t>(body);
  (*session)->SendMessage(max);
  auto got = fs->ReceiveFrame(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, body);
  (*session)->SendMessage(Bytes(FrameMaxSize + 1, 0));
  auto r = remote.receiveFor(kWait);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_TRUE(fs->SendFrame(bytes("late")).error().is(ErrSocketClosed));
}

TEST(FrameSocket, AServiceThatStopsReadingFailsWritesInsteadOfHoldingThem) {
  auto peer = startPeer({.noise = false});
  struct Case {
    const char* why;
    size_t queueLimit;
    std::chrono::milliseconds writeTimeout;
    const util::ErrorCode& expected;
  };
  const Case cases[] = {
      {"the waiting messages pass the queue's bound", 4u << 20, std::chrono::minutes(10), ErrWriteQueueFull},
      {"the write under way outlasts its time-out", size_t{1} << 40, std::chrono::milliseconds(100), ErrWriteTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HTTPClient client;
    client.TrustedCAs = peer->TrustedCAs();
    client.WriteQueueLimit = c.queueLimit;
    client.WriteTimeout = c.writeTimeout;
    auto fs = FrameSocket::New(util::log::Noop(), client);
    fs->URL = peer->URL();
    Channel<bool> remote = Channel<bool>::unbounded();
    fs->SetOnDisconnect([remote](const util::Context&, bool r) mutable { remote.send(r); });
    ASSERT_TRUE(fs->Connect({}));
    auto session = peer->NextSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(fs->SendFrame(bytes("first")));
    ASSERT_TRUE((*session)->Receive());
    (*session)->PauseReading(true);

    // Frames go out without waiting until the socket buffers are full and the queue builds up;
    // the sending stops at the first failure, well before the bound of this loop.
    // Each answer comes with the number of its write: answers of writes made after the drop
    // can overtake the failure of the write that caused it.
    Channel<std::pair<size_t, Result<void>>> results = Channel<std::pair<size_t, Result<void>>>::unbounded();
    const Bytes chunk(256u << 10, 7);
    size_t queued = 0;
    std::atomic<bool> failed{false};
    for (; queued < 1024 && !failed.load(); ++queued) {
      fs->SendFrameAsync(
          chunk.size(),
          [&](util::MutableByteView out) {
            std::copy(chunk.begin(), chunk.end(), out.begin());
            return util::ok();
          },
          [results, &failed, queued](Result<void> r) mutable {
            if (!r) failed.store(true);
            results.send({queued, std::move(r)});
          });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_LT(queued, 1024u) << "no write failed";
    // Every write is answered; those not written fail, the first of them with the named error.
    std::optional<std::pair<size_t, Error>> firstFailure;
    for (size_t i = 0; i < queued; ++i) {
      auto r = results.receiveFor(kWait);
      ASSERT_TRUE(r) << "a write was never answered";
      if (!r->second && (!firstFailure || r->first < firstFailure->first))
        firstFailure.emplace(r->first, r->second.error());
    }
    ASSERT_TRUE(firstFailure);
    EXPECT_TRUE(firstFailure->second.is(c.expected)) << firstFailure->second.message();
    // The connection is dropped with them, and later frames fail the same way.
    auto r = remote.receiveFor(kWait);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs->IsConnected());
    (*session)->PauseReading(false);
    ASSERT_TRUE((*session)->WaitEnded());
  }
}

TEST(FrameSocket, CloseReportsWhoEndedTheConnection) {
  auto peer = startPeer({.noise = false});
  struct Case {
    const char* name;
    std::function<void(FrameSocket&, PeerSession&, util::CancelFunc&)> end;
    bool remote;
    int peerSeesCode;
  };
  const Case cases[] = {
      {"close 1000", [](FrameSocket& fs, PeerSession&, util::CancelFunc&) { fs.Close(1000); }, false, 1000},
      {"drop", [](FrameSocket& fs, PeerSession&, util::CancelFunc&) { fs.Close(0); }, true, 0},
      {"peer drops", [](FrameSocket&, PeerSession& s, util::CancelFunc&) { s.Close(0); }, true, 0},
      {"peer closes", [](FrameSocket&, PeerSession& s, util::CancelFunc&) { s.Close(1001); }, true, 0},
      {"context cancelled", [](FrameSocket&, PeerSession&, util::CancelFunc& c) { c(); }, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = newSocket(*peer);
    Channel<bool> remote = Channel<bool>::unbounded();
    fs->SetOnDisconnect([remote](const util::Context&, bool r) mutable { remote.send(r); });
    auto [ctx, cancel] = util::withCancel(util::Context::background());
    ASSERT_TRUE(fs->Connect(ctx));
    auto session = peer->NextSession();
    ASSERT_TRUE(session);
    c.end(*fs, **session, cancel);
    auto r = remote.receiveFor(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.remote);
    EXPECT_TRUE(fs->context().done());
    EXPECT_FALSE(fs->IsConnected());
    ASSERT_TRUE((*session)->WaitEnded());
    if (c.peerSeesCode != 0) {
      EXPECT_EQ((*session)->CloseCode(), c.peerSeesCode);
    }
    // A second close does nothing and calls nobody.
    fs->Close(1000);
    EXPECT_FALSE(remote.receiveFor(std::chrono::milliseconds(200)));
    cancel();
  }
}

TEST(FrameSocket, RefusedUpgradeReportsItsStatus) {
  for (int status : {403, 429, 503}) {
    auto peer = startPeer({.refuseUpgradeStatus = status});
    auto fs = newSocket(*peer);
    auto r = fs->Connect({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDialFailed));
    EXPECT_EQ(r.error().message().rfind("failed to dial whatsapp web websocket: ", 0), 0u) << r.error().message();
    auto* detail = r.error().as<ErrWithStatusCode>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->StatusCode, status);
    EXPECT_FALSE(fs->IsConnected());
    EXPECT_EQ(peer->Refused(), 1);
  }
}

TEST(FrameSocket, UntrustedCertificateIsRefused) {
  auto peer = startPeer({.noise = false});
  auto fs = FrameSocket::New(util::log::Noop(), HTTPClient{});
  fs->URL = peer->URL();
  auto r = fs->Connect({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDialFailed));
  EXPECT_EQ(r.error().as<ErrWithStatusCode>(), nullptr);
}

// A service that takes the connection and never answers holds the dial until its time-out;
// a Close meanwhile ends it at once, as a failed dial, and leaves the socket closed.
TEST(FrameSocket, CloseDuringTheDialEndsIt) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto fs = FrameSocket::New(util::log::Noop(), HTTPClient{});
  fs->URL = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws/chat";
  Channel<Result<void>> dialed(1);
  fs->ConnectAsync({}, [dialed](Result<void> r) mutable { dialed.trySend(std::move(r)); });
  EXPECT_FALSE(dialed.receiveFor(std::chrono::milliseconds(300))) << "the dial ended by itself";
  fs->Close(0);
  auto r = dialed.receiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(r) << "the dial went on after the close";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(ErrDialFailed)) << r->error().message();
  EXPECT_FALSE(fs->IsConnected());
}

TEST(FrameSocket, WorksThroughSocks5AndHttpProxies) {
  auto peer = startPeer({.noise = false});
  struct Case {
    LocalProxy::Kind kind;
    std::string user;
  };
  for (const auto& c : {Case{LocalProxy::Kind::Socks5, ""}, Case{LocalProxy::Kind::Socks5, "meridian"},
                        Case{LocalProxy::Kind::HttpConnect, ""}, Case{LocalProxy::Kind::HttpConnect, "meridian"}}) {
    auto proxy = LocalProxy::Start(c.kind, c.user, "s3cret");
    ASSERT_TRUE(proxy) << proxy.error().message();
    SCOPED_TRACE((*proxy)->URL() + (c.user.empty() ? "" : " with credentials"));
    if (!c.user.empty()) {
      auto refused = newSocket(*peer, (*proxy)->URLWithCredentials(c.user, "wrong"));
      auto r = refused->Connect({});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrDialFailed));
      // The SOCKS5 refusal has a name callers test for; the HTTP one is a status.
      EXPECT_EQ(r.error().is(ErrProxyAuthFailed), c.kind == LocalProxy::Kind::Socks5) << r.error().message();
    }
    auto fs = newSocket(*peer, c.user.empty() ? (*proxy)->URL() : (*proxy)->URLWithCredentials(c.user, "s3cret"));
    auto connected = fs->Connect({});
    ASSERT_TRUE(connected) << connected.error().message();
    auto session = peer->NextSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(fs->SendFrame(bytes("via proxy")));
    auto got = (*session)->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes("via proxy"));
    (*session)->Send(bytes("and back"));
    auto back = fs->ReceiveFrame(kWait);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->copy(), bytes("and back"));
    fs->Close(1000);
  }
}

// --- Noise channel ----------------------------------------------------------------------------

// The client's side of the service's handshake, in the service's order: the first message
// carries only the ephemeral key; the server proves its static key with a chain from the root.
struct ClientSide {
  keys::KeyPair ephemeral = keys::NewKeyPair();
  keys::KeyPair noiseKey = keys::NewKeyPair();
  Bytes payload = bytes("client payload");
  Bytes hash;
};

Result<void> verifyChain(ByteView chainBytes, const keys::Key32& root, ByteView serverStatic) {
  WACert::CertChain chain;
  if (!chain.ParseFromArray(chainBytes.data(), static_cast<int>(chainBytes.size())))
    return util::fail(Error("failed to unmarshal noise certificate"));
  if (!chain.has_intermediate() || !chain.has_leaf()) return util::fail(Error("missing parts of noise certificate"));
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  if (inter.signature().size() != 64) return util::fail(Error("unexpected length of intermediate cert signature"));
  if (!keys::VerifySignature(root, util::asBytes(inter.details()), util::asBytes(inter.signature())))
    return util::fail(Error("failed to verify intermediate cert signature"));
  WACert::CertChain_NoiseCertificate_Details id;
  WACert::CertChain_NoiseCertificate_Details ld;
  id.ParseFromString(inter.details());
  ld.ParseFromString(leaf.details());
  if (id.issuerserial() != 0) return util::fail(Error("unexpected intermediate issuer serial"));
  if (id.key().size() != 32) return util::fail(Error("unexpected length of intermediate cert key"));
  keys::Key32 ik;
  std::copy_n(id.key().begin(), 32, ik.begin());
  if (!keys::VerifySignature(ik, util::asBytes(leaf.details()), util::asBytes(leaf.signature())))
    return util::fail(Error("failed to verify leaf cert signature"));
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  if (now < id.notbefore() || now > id.notafter()) return util::fail(Error("intermediate cert not valid"));
  if (ld.issuerserial() != id.serial()) return util::fail(Error("unexpected leaf issuer serial"));
  if (!util::constantTimeEqual(util::asBytes(ld.key()), serverStatic))
    return util::fail(Error("cert key doesn't match decrypted static"));
  if (now < ld.notbefore() || now > ld.notafter()) return util::fail(Error("leaf cert not valid"));
  return util::ok();
}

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
  auto frame = fs->ReceiveFrame(std::chrono::milliseconds(2000));
  if (!frame) return util::fail(Error("timed out waiting for handshake response"));
  WAWebProtobufsWa6::HandshakeMessage answer;
  const Bytes raw = frame->copy();
  if (!answer.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
    return util::fail(Error("failed to unmarshal handshake response"));
  const auto& sh = answer.serverhello();
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload())
    return util::fail(Error("missing parts of handshake response"));
  keys::Key32 serverEphemeral;
  std::copy_n(sh.ephemeral().begin(), 32, serverEphemeral.begin());
  hs.Authenticate(serverEphemeral);
  if (auto r = hs.MixSharedSecretIntoKey(c.ephemeral.Priv, serverEphemeral); !r) return util::fail(r.error());
  auto serverStatic = hs.Decrypt(util::asBytes(sh.static_()));
  if (!serverStatic) return util::fail(Error::wrap("failed to decrypt server static ciphertext", serverStatic.error()));
  if (serverStatic->size() != 32)
    return util::fail(Error("unexpected length of server static plaintext " + std::to_string(serverStatic->size()) +
                            " (expected 32)"));
  keys::Key32 ss;
  std::copy_n(serverStatic->begin(), 32, ss.begin());
  if (auto r = hs.MixSharedSecretIntoKey(c.ephemeral.Priv, ss); !r) return util::fail(r.error());
  auto chain = hs.Decrypt(util::asBytes(sh.payload()));
  if (!chain) return util::fail(chain.error());
  if (auto r = verifyChain(*chain, root, *serverStatic); !r)
    return util::fail(Error::wrap("failed to verify server cert", r.error()));
  auto encStatic = hs.Encrypt(c.noiseKey.Pub);
  if (auto r = hs.MixSharedSecretIntoKey(c.noiseKey.Priv, serverEphemeral); !r) return util::fail(r.error());
  auto encPayload = hs.Encrypt(c.payload);
  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(encStatic->data(), encStatic->size());
  finish.mutable_clientfinish()->set_payload(encPayload->data(), encPayload->size());
  finish.SerializeToString(&out);
  if (auto r = fs->SendFrame(util::asBytes(out)); !r) return util::fail(r.error());
  c.hash = util::toBytes(hs.hash());
  return hs.Finish(ctx, fs, std::move(onFrame), std::move(onDisconnect));
}

struct Connected {
  std::unique_ptr<TestPeer> peer;
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<NoiseSocket> ns;
  std::shared_ptr<PeerSession> session;
  Channel<Bytes> frames = Channel<Bytes>::unbounded();
  Channel<bool> disconnects = Channel<bool>::unbounded();
  ClientSide client;
};

std::unique_ptr<Connected> connectNoise(util::Context ctx = {}) {
  auto c = std::make_unique<Connected>();
  c->peer = startPeer();
  c->fs = newSocket(*c->peer);
  EXPECT_TRUE(c->fs->Connect({}));
  auto frames = c->frames;
  auto disconnects = c->disconnects;
  auto ns = clientHandshake(
      c->client, c->fs, c->peer->RootKey().Pub,
      [frames](const util::Context&, util::MutableByteView f) mutable { frames.send(Bytes(f.begin(), f.end())); },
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
  EXPECT_EQ(c->session->ClientStatic(), c->client.noiseKey.Pub);
  EXPECT_EQ(c->session->ClientPayload(), c->client.payload);
  EXPECT_EQ(c->session->HandshakeHash(), c->client.hash);
  EXPECT_TRUE(c->ns->IsConnected());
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
    SCOPED_TRACE(c.error);
    auto peer = startPeer(c.options);
    auto fs = newSocket(*peer);
    ASSERT_TRUE(fs->Connect({}));
    ClientSide client;
    auto r = clientHandshake(client, fs, peer->RootKey().Pub, nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    fs->Close(0);
  }
}

TEST(NoiseSocket, UndecryptableFrameIsDroppedAndTheNextDelivered) {
  auto c = connectNoise();
  ASSERT_TRUE(c->session);
  c->session->SendCorrupted(bytes("bad"));
  c->session->Send(bytes("good"));
  auto got = c->frames.receiveFor(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("good"));
  EXPECT_FALSE(c->frames.tryReceive());
  c->ns->Stop(true, false);
}

TEST(NoiseSocket, SendWithEndedContextOrClosedSocket) {
  auto c = connectNoise();
  ASSERT_TRUE(c->session);
  auto [ctx, cancel] = util::withCancel(util::Context::background());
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
  c->ns->QueueFrame(ended, bytes("never"), report);
  ASSERT_TRUE(c->ns->SendFrame({}, bytes("s1")));
  c->ns->QueueFrame({}, bytes("q2"), report);
  c->ns->QueueFrame({}, bytes("q3"), nullptr);  // nobody to tell
  for (const char* want : {"q0", "s1", "q2", "q3"}) {
    auto got = c->session->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes(want));
  }
  int written = 0;
  int refused = 0;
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
        if ((i + t) % 2 == 0) canceller = std::thread([cancel = cancel] { cancel(); });
        auto r = c->ns->SendFrame(ctx, Bytes(1000 + i, static_cast<uint8_t>(t)));
        if (r) sent++;
        if (canceller.joinable()) canceller.join();
        cancel();
      }
    });
  }
  for (auto& s : senders) s.join();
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
  EXPECT_GE(received, sent.load());
  EXPECT_FALSE(c->session->Ended());
  c->ns->Stop(true, false);
}

TEST(NoiseSocket, NonceExhaustionEndsTheConnection) {
  {
    auto c = connectNoise();
    ASSERT_TRUE(c->session);
    const uint64_t last = std::numeric_limits<uint32_t>::max();
    c->ns->setCountersForTesting(last, 0);
    c->session->SetCountersForTesting(last, 0);
    ASSERT_TRUE(c->ns->SendFrame({}, bytes("last nonce")));
    auto got = c->session->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes("last nonce"));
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
    c->ns->setCountersForTesting(0, last);
    c->session->SetCountersForTesting(0, last);
    c->session->Send(bytes("last nonce"));
    auto got = c->frames.receiveFor(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes("last nonce"));
    // Every receive nonce is used now; the next frame could only be read by repeating one.
    c->session->SetCountersForTesting(0, 0);
    c->session->Send(bytes("would wrap"));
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
    ASSERT_TRUE(c->ns->SendFrame({}, bytes("sending still works")));
    ASSERT_TRUE(c->session->Receive());
    c->session->Close(1000);
    EXPECT_TRUE(
        eventually([&] { return !c->ns->IsConnected(); }, std::chrono::seconds(20), std::chrono::milliseconds(10)));
    EXPECT_FALSE(c->disconnects.receiveFor(std::chrono::milliseconds(200)));
    EXPECT_FALSE(c->frames.tryReceive());
  }
  {
    // (true, true): closed with 1000 and exactly one callback, local.
    auto c = connectNoise();
    ASSERT_TRUE(c->session);
    c->ns->Stop(true, true);
    c->ns->Stop(true, true);
    auto remote = c->disconnects.receiveFor(kWait);
    ASSERT_TRUE(remote);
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
    cancel();
    for (int i = 0; i < 3; ++i) c->session->Send(bytes("after the end"));
    c->session->Close(0);
    auto remote = c->disconnects.receiveFor(kWait);
    ASSERT_TRUE(remote);
    EXPECT_TRUE(*remote);
    EXPECT_FALSE(c->frames.tryReceive());
  }
}

}  // namespace
}  // namespace parlo::socket
