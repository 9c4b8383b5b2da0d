/*
 * Sets up a socket test in two steps: startPeer runs the service end, then newSocket reads that
 * peer's URL and certificate authorities into a socket that is not connected yet. The peer
 * therefore comes first, and the test calls Connect itself.
 */
#pragma once

// What the socket tests share: a test peer to connect to and a frame socket aimed at it.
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

namespace parlo::socket {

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

// Bounds the wait for something that should happen, so a broken test fails after 20 seconds
// instead of hanging.
inline constexpr std::chrono::seconds kWait{20};

inline std::unique_ptr<TestPeer> startPeer(PeerOptions options = {}) {
  auto peer = TestPeer::Start(options);
  EXPECT_TRUE(peer) << peer.error().message();
  return std::move(*peer);
}

// The certificate authorities must be set before New, which takes the settings by value; without
// them the dial fails on the peer's certificate.
inline std::shared_ptr<FrameSocket> newSocket(const TestPeer& peer, std::string proxy = "") {
  HTTPClient client;
  client.TrustedCAs = peer.TrustedCAs();
  client.Proxy = std::move(proxy);
  auto fs = FrameSocket::New(util::log::Noop(), client);
  fs->URL = peer.URL();
  return fs;
}

inline Bytes bytes(std::string_view s) { return util::toBytes(s); }

}  // namespace parlo::socket
