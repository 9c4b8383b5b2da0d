#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"
#include "parlo/util/serial_queue.h"
#include "testing/peer/phone.h"
#include "testing/peer/test_peer.h"

namespace meridian::testing::peer {

using parlo::binary::Node;
class Accounts;
class Groups;
class MediaServer;
class AppStateCollections;
class Privacy;
class Newsletters;
class Links;
class Pictures;

// A node's frame payload as Marshal makes it (or compressed), decoded; none when it is no node.
std::optional<Node> DecodeFrame(const parlo::util::Bytes& frame);

// What the service does with one request the client sent. Answer sends the node, Silent
// sends nothing (a test may answer later with SendNode), Default leaves it to the built-in
// answers.
struct Reply {
  enum class Kind { Default, Answer, Silent } kind = Kind::Default;
  Node node;
  static Reply Default() { return {}; }
  static Reply Silent() { return {Kind::Silent, {}}; }
  static Reply Answer(Node n) { return {Kind::Answer, std::move(n)}; }
};

struct ServiceOptions {
  // The verdict sent once the handshake is done: a "success" node by default; a "failure" or
  // "stream:error" node instead; nothing when empty Tag.
  std::optional<Node> loginNode;
  // LID written into the default "success" node (empty: none).
  std::string lid;
  // Answer keep-alive pings; false leaves them unanswered.
  bool answerPings = true;
  // One-time pre-keys the server holds; uploads add to it.
  int preKeyCount = 0;
  // Consulted first for every "iq" the client sends.
  std::function<Reply(const Node& iq)> onIQ;
  // The account's primary phone: answers the client's linking requests (after onIQ).
  std::shared_ptr<PrimaryPhone> phone;
  // The accounts and groups of the test service: the logged-in device joins its account,
  // and their queries are answered from them (after the phone).
  std::shared_ptr<Accounts> accounts;
  std::shared_ptr<Groups> groups;
  // The media hosts named in the answer to a media connection query.
  std::shared_ptr<MediaServer> media;
  // The accounts' app-state collections, answered to their devices' sync requests.
  std::shared_ptr<AppStateCollections> appState;
  // Privacy settings per account (needs accounts, which name the logged-in device).
  std::shared_ptr<Privacy> privacy;
  // Channels, their queries and the views and reactions sent to them (needs accounts).
  std::shared_ptr<Newsletters> newsletters;
  // Block lists, contact links and business links (needs accounts).
  std::shared_ptr<Links> links;
  // Profile pictures of users, groups and communities (needs accounts).
  std::shared_ptr<Pictures> pictures;
  // Told of every node the client sends that is not an "iq" (messages, receipts, acks),
  // before the node is kept for Next.
  std::function<void(const Node& node)> onNode;
  // Runs in the session's turn right after the login verdict went out.
  std::function<void()> afterLogin;
};

// The service's side of one connection above the Noise layer: decodes the client's nodes,
// sends the login verdict and answers the requests the client makes on its own (keep-alive,
// pre-key count, upload and fetch, passive mode, logout, push settings). Everything it
// receives is kept for the test to inspect. Sessions have no thread of their own: each
// handles what its client sent one node at a time, in order, on the shared worker pool, so
// that the stand-in holds many connections on a few threads.
class ServiceSession {
 public:
  static std::shared_ptr<ServiceSession> Serve(std::shared_ptr<PeerSession> session, ServiceOptions options = {});
  ~ServiceSession();
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  // The next node the client sent that matches (waiting ones first, then new ones); each node
  // is handed out once.
  parlo::util::Result<Node> Next(const std::function<bool(const Node&)>& match, Duration timeout = kWait);
  // The next "iq" of that namespace.
  parlo::util::Result<Node> NextIQ(std::string_view xmlns, Duration timeout = kWait);
  void SendNode(const Node& node);
  PeerSession& session() { return *session_; }
  int PreKeyCount() const { return preKeyCount_.load(); }
  // Keys carried by each upload, in order.
  std::vector<size_t> Uploads() const;

  // Answers to a request.
  static Node Result(const Node& iq, std::vector<Node> content = {});
  static Node ErrorAnswer(const Node& iq, int code, const std::string& text);
  // A stream error with a code and an optional conflict type.
  static Node StreamError(const std::string& code, const std::string& conflictType = "");
  static Node Failure(int reason, parlo::binary::AttrMap extra = {});

 private:
  ServiceSession(std::shared_ptr<PeerSession> session, ServiceOptions options);
  void start();
  void onFrame(const parlo::util::Bytes& frame);
  // node is the frame decoded.
  void handle(Node node, const parlo::util::Bytes& frame);
  std::optional<Node> defaultAnswer(const Node& iq);
  std::optional<Node> accountsAnswer(const Node& node);

  std::shared_ptr<PeerSession> session_;
  ServiceOptions options_;
  // The logged-in device, from the login payload (empty before login or without accounts).
  parlo::types::JID device_;
  std::atomic<int> preKeyCount_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The frames the client sent, as they came, decoded again when looked for: decoded, a
  // device's first pre-key upload alone is hundreds of kilobytes, which thousands of
  // connections cannot keep.
  std::deque<parlo::util::Bytes> received_;
  std::vector<size_t> uploads_;
  // The session's turns: the login verdict, then each frame, in order.
  parlo::util::SerialQueue turns_;
  // Set when the session goes: turns still queued then do nothing.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace meridian::testing::peer
