// The frame socket against the protocol test peer over TLS on loopback.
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

#include "parlo/socket/connection_fixture_test.h"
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

// --- Connection settings -------------------------------------------------------------------

// Settings are copied into every client and connection: the copies read the same text and
// hold one buffer of it between them, which a later assignment to one copy leaves alone.
TEST(HTTPClientSettings, CopiesShareTheTrustedCertificatesText) {
  HTTPClient original;
  EXPECT_TRUE(original.TrustedCAs.empty());
  original.TrustedCAs = std::string(2000, 'c');
  const HTTPClient copy = original;
  const std::string& copied = copy.TrustedCAs;
  const std::string& first = original.TrustedCAs;
  EXPECT_EQ(copied, std::string(2000, 'c'));
  EXPECT_EQ(copied.data(), first.data()) << "the copy holds a buffer of its own";
  original.TrustedCAs = std::string("other");
  const std::string& changed = original.TrustedCAs;
  EXPECT_EQ(changed, "other");
  const std::string& kept = copy.TrustedCAs;
  EXPECT_EQ(kept, std::string(2000, 'c'));
}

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

// A target port past 16 bits names no port: through a SOCKS5 proxy it is refused, not cut to
// the port its low 16 bits name (here the peer's own, which would answer).
TEST(FrameSocket, ATargetPortPastSixteenBitsIsRefusedThroughSocks5) {
  auto peer = startPeer({.noise = false});
  auto proxy = LocalProxy::Start(LocalProxy::Kind::Socks5, "", "");
  ASSERT_TRUE(proxy) << proxy.error().message();
  auto fs = newSocket(*peer, (*proxy)->URL());
  const std::string port = std::to_string(peer->Port());
  const std::string url = peer->URL();
  const auto at = url.find(":" + port + "/");
  ASSERT_NE(at, std::string::npos) << url;
  fs->URL = url.substr(0, at + 1) + std::to_string(peer->Port() + 65536) + url.substr(at + 1 + port.size());
  auto r = fs->Connect({});
  ASSERT_FALSE(r) << fs->URL;
  EXPECT_TRUE(r.error().is(ErrDialFailed)) << r.error().message();
  EXPECT_NE(r.error().message().find("invalid port"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace parlo::socket
