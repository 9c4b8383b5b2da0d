#pragma once

// The message side of the service for several linked test accounts: it keeps the pre-keys
// each device uploads and hands them out to pre-key fetches, carries message and receipt
// nodes between the devices as the service does (a device that is not connected gets what
// it missed when it connects again, and whatever it did not acknowledge is delivered again
// on its next connection), and records every acknowledgement and receipt the devices send.
// Thread-safe; the connections' service threads and the test call it at once.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

using parlo::types::JID;

// One acknowledgement a device sent.
struct RelayAck {
  JID from;               // the device
  std::string nodeClass;  // the tag it acknowledges ("message", "receipt", ...)
  std::string id;
  std::string type;  // copied from the node, when the device sent one
  int error = 0;     // 0: a plain acknowledgement
};

// One receipt a device sent, as it sent it.
struct RelayReceipt {
  JID from;  // the device
  Node node;
};

class Accounts;
class Groups;

// The keys one device uploaded, as the service holds them.
struct RelayKeys {
  JID device;
  parlo::util::Bytes registration, identity;
  std::optional<Node> signedPreKey;
  std::vector<Node> oneTime;  // not handed out yet
};

// One change of a device's keys: an upload (keys.oneTime added to the one-time keys held,
// the rest replaced) or, with taken set, that many one-time keys handed out, oldest first.
struct RelayKeysChange {
  RelayKeys keys;
  size_t taken = 0;
};

// One-time keys, oldest first, encoded back to back in one buffer, each after its length in
// two bytes, and decoded when handed out: a device uploads hundreds, and as nodes (or as a
// buffer each) the keys of a fleet of devices would take most of the stand-in's memory.
class HeldKeys {
 public:
  // Keys that cannot be encoded, or whose encoding is past 64 KiB, are not held.
  void add(const std::vector<Node>& keys);
  // The oldest key, taken; none when none is held.
  std::optional<Node> take();
  size_t size() const { return count_; }

 private:
  parlo::util::Bytes bytes_;
  size_t head_ = 0;  // where the oldest key's length starts
  size_t count_ = 0;
};

class Relay {
 public:
  Relay() = default;
  // With the accounts, a direct message's acknowledgement carries the hash of the device
  // lists the service knows for the recipient and the sender, and a group message's that of
  // its members' devices (with the groups), so a sender whose cached lists are out of date
  // learns it; relayed messages carry their sender's push name.
  explicit Relay(std::shared_ptr<Accounts> accounts, std::shared_ptr<const Groups> groups = nullptr)
      : accounts_(std::move(accounts)), groups_(std::move(groups)) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Serves a connection that completed its handshake. The device is the one named in the
  // connection's login payload; whatever waits for it (missed or unacknowledged nodes) is
  // delivered right after the login verdict. options.onIQ is asked first for every request;
  // the relay answers pre-key fetches and keeps uploads.
  std::shared_ptr<ServiceSession> Serve(std::shared_ptr<PeerSession> session, ServiceOptions options = {});

  // Delivers a "message" node from one device to another (a device JID) as the service
  // does: "from" is set to the sender, "t" and "id" are filled when missing. Queued while
  // the recipient is offline. Returns the message ID.
  std::string SendMessage(const JID& from, const JID& to, Node message);
  // Delivers any node to a device as it is (queued while offline; kept until acknowledged
  // when it is a "message", "receipt", "notification" or "call").
  void Deliver(const JID& to, Node node);

  // While set, the device's messages are relayed but never acknowledged to it, as when a
  // connection drops before the server's answer.
  void WithholdAcks(const JID& device, bool withhold);

  // What the devices sent so far.
  std::vector<RelayAck> Acks() const;
  std::vector<RelayReceipt> Receipts() const;
  // Whether the device sent a receipt for the message id that was no retry receipt.
  bool Receipted(const JID& device, const std::string& id) const;
  // Waits for the first acknowledgement / receipt that matches.
  std::optional<RelayAck> WaitAck(const std::function<bool(const RelayAck&)>& match, Duration timeout = kWait) const;
  std::optional<RelayReceipt> WaitReceipt(const std::function<bool(const RelayReceipt&)>& match,
                                          Duration timeout = kWait) const;
  // How many nodes wait for the device's acknowledgement (delivered or not).
  size_t Unacknowledged(const JID& device) const;
  // The one-time pre-keys the relay still holds for a device.
  size_t PreKeysHeld(const JID& device) const;
  // Whether the device has a live connection.
  bool Connected(const JID& device) const;
  // Takes back the keys kept over a restart.
  void RestoreKeys(const std::vector<RelayKeys>& keys);
  // From now on every change of the keys is recorded, in order, until taken: a keeper then
  // writes only what changed, where the keys of thousands of devices would be megabytes.
  void RecordKeyChanges();
  std::vector<RelayKeysChange> TakeKeyChanges();

 private:
  struct Keys {
    parlo::util::Bytes registration, identity;
    std::optional<Node> signedPreKey;
    HeldKeys oneTime;
  };
  struct Device {
    std::weak_ptr<ServiceSession> session;
    std::optional<Keys> keys;
    // Nodes awaiting the device's acknowledgement, oldest first.
    std::deque<Node> outbox;
  };

  std::optional<Reply> onIQ(const JID& device, const Node& iq);
  void onNode(const JID& device, const Node& node);
  void relayMessage(const JID& from, const Node& node);
  void relayReceipt(const JID& from, const Node& node);
  void relayChatState(const JID& from, const Node& node);
  // Sends to the device when connected; mu_ must not be held.
  void push(const JID& to, const Node& node);
  // The device a device address names, or every device of the user an address without a
  // device names (the phone, device 0, among them). mu_ held.
  std::vector<JID> devicesOf(const JID& jid) const;
  // The participant-list hash of a direct or group message node as the service sees it;
  // empty when the relay has no accounts (or groups) or the node is neither.
  std::string participantHash(const JID& from, const Node& node) const;

  const std::shared_ptr<Accounts> accounts_;
  const std::shared_ptr<const Groups> groups_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<JID, Device> devices_;
  std::vector<RelayAck> acks_;
  std::set<JID> ackless_;
  std::vector<RelayReceipt> receipts_;
  std::set<std::pair<JID, std::string>> receipted_;  // device and message id of each receipt
  uint64_t nextID_ = 1;
  bool recordingKeys_ = false;
  std::vector<RelayKeysChange> keyChanges_;
};

}  // namespace meridian::testing::peer
