#pragma once

// The test peer as a stand-in for the whole service: the service side of every connection and
// the primary phones of any number of test accounts, driven through a loopback HTTP control
// interface. The peer program runs one; tests may run one in-process too.
//
// Control interface (JSON bodies and answers):
//   GET  /connections                 every connection: id, device, registering, refs, ended
//   GET  /devices                     every linked device: jid, lid, phone, connected, preKeys,
//                                     appStateKeys (the phone shared the account's app-state
//                                     keys with it right after linking and it synced with them)
//   POST /scan {"code", "phone"?}     the phone scans a QR code and links the device showing it;
//                                     any JSON holding a "code" (or "Code") member will do, so
//                                     the instance's QR answer can be piped in as it is
//   POST /code {"code", "phone"?}     the phone of that number enters a linking code
//   POST /pair-device {"code" | "connection", "refs"?}
//                                     sends the unlinked connection a new batch of QR refs
//   GET  /devices/{jid}/nodes         the nodes the device sent (each listed once)
//   GET  /connections/{id}/nodes      the same for one connection, linked or not
//   POST /devices/{jid}/nodes         pushes a node (the node JSON form) to the device
//   POST /groups {"subject", "creator", "participants"?}
//                                     a group of test accounts (numbers or addresses); its
//                                     members' devices get the "create" notification
//   GET  /groups/{jid}                the group: jid, subject, creator, participants
//   POST /groups/{jid}/participants {"action": "add"|"remove", "participants", "by"}
//   POST /groups/{jid}/subject {"subject", "by"}
//                                     changes pushed to the members as group notifications
//   POST /accounts/{number}/notifications {"type", "from"?, "attrs"?, "content"?}
//                                     a server notification of that type for every connected
//                                     device linked to the account (not the phone's own);
//                                     "content" is the node JSON form of its children (or
//                                     base64 bytes), "attrs" adds to or replaces the "id", "t"
//                                     and "from" it gets
//   POST /accounts/{number}/send {"to", "text" | "message" | "image" | "poll" | "vote"}
//                                     a device of the account that the stand-in runs itself
//                                     sends the content ("message": protobuf JSON; "image":
//                                     {"data" Base64, "mimetype", "caption"}; "poll": {"name",
//                                     "options"}; "vote": {"poll" id, "options"}): {"id"}
//   GET  /accounts/{number}/received  the messages that device received
//   POST /accounts/{number}/labels {"id", "name", "color"?, "deleted"?}
//                                     that device edits a label in the account's app state
//                                     (sharing its app-state key with the account's devices
//                                     first); the change is announced to them: {"id"}
//   POST /accounts/{number}/push-name {"name"}
//                                     the same for the account's push name setting
//   POST /accounts/{number}/labels {..., "badMAC": true}
//                                     the label change reaches the service with a patch MAC
//                                     that does not match (the writing device holds it as
//                                     meant): {"id", "version"}
//   POST /accounts/{number}/phone {"silent"?}
//                                     runs the account's phone (device 0): it shares the
//                                     account's app-state keys with the account's devices and
//                                     answers their key and recovery requests, unless silent:
//                                     {"jid", "silent"}
//   GET  /accounts/{number}/phone     what the phone was asked: {"recoveryRequests",
//                                     "recoveryAnswers"}
//   POST /accounts/{number}/app-state/rotate-key {"share"?}
//                                     the account's later app-state changes are made under a
//                                     new key, shared at once only with "share" (else the
//                                     phone hands it out when asked): {"id"}
//   POST /app-state/hold {"hold"}     while held, accepted app-state changes are not announced;
//                                     releasing announces every collection that changed
//   POST /app-state/snapshots {"on"}  full syncs are answered with a snapshot of the collection
//                                     on the media hosts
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
