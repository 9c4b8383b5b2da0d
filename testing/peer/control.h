#pragma once

// The test peer as a stand-in for the whole service: the service side of every connection and
// the primary phones of any number of test accounts, driven through a loopback HTTP control
// interface. The peer program runs one; tests may run one in-process too.
//
// The control interface and every route's body and answer are described in
// testing/peer/README.md, with what the stand-in keeps across restarts.
// Logged-in devices join their accounts; user and group queries are answered from those
// accounts (names set with presence) and the groups. Media connection queries name the
// stand-in's two HTTPS media hosts, which keep what devices upload.
// A new kind of traffic (messages between accounts, media, app state) is one more route on
// the same engine.
#include <cstdint>
#include <memory>
#include <string>

#include "parlo/util/error.h"
#include "testing/peer/test_peer.h"

namespace meridian::testing::peer {

class MediaServer;

struct StandInOptions {
  PeerOptions peer;
  // QR refs in the batch an unlinked connection receives.
  int refs = 6;
  // The client revision the web client's script announces.
  int64_t webRevision = 1019999999;
  // Port of the control interface on 127.0.0.1 (0: one the system chooses).
  uint16_t controlPort = 0;
  // The folder the stand-in keeps its accounts, devices and keys in, so that a restart finds
  // them again (empty: nothing outlives it).
  std::string stateDir;
};

class StandIn {
 public:
  static parlo::util::Result<std::unique_ptr<StandIn>> Start(StandInOptions options = {});
  virtual ~StandIn() = default;

  virtual TestPeer& Peer() = 0;
  virtual MediaServer& Media() = 0;
  // "http://127.0.0.1:<port>".
  virtual std::string ControlURL() const = 0;
  // "https://127.0.0.1:<port>/sw.js": the web client's script, on the peer's TLS port.
  virtual std::string WebVersionURL() const = 0;
};

}  // namespace meridian::testing::peer
