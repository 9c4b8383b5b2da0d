#pragma once

// Devices of test accounts that the stand-in itself runs with the client library, so that a
// test can make an account send messages (text, media, polls and any other content) to the
// accounts linked to the system under test, and read what that account received.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parlo/client.h"
#include "parlo/types/jid.h"
#include "parlo/util/error.h"
#include "testing/peer/media_server.h"
#include "testing/peer/relay.h"
#include "testing/peer/test_peer.h"

namespace parlo::store::sqlstore {
class Container;
}

namespace meridian::testing::peer {

// A message the device received. A medium is kept as its message, so that its bytes can be
// fetched when asked for: kind ("image", "video", "audio", "document", "sticker"; empty for
// none) and mimetype as the message names them.
struct SenderInbox {
  std::string id, chat, sender, text;
  std::string kind, mimetype;
  std::shared_ptr<const WAWebProtobufsE2E::Message> media;
};

// A chat state the device was shown: "composing" or "paused", with "audio" as media while
// recording.
struct SenderChatState {
  std::string chat, sender, state, media;
};

// An app-state change the device learnt from the account's other devices (or made itself):
// its kind ("Pin", "Mute", "Archive", "LabelEdit", "LabelAssociationChat",
// "LabelAssociationMessage", "PushNameSetting"), the chat, the label, the message and the
// action's values.
struct SenderAppStateEvent {
  std::string type, jid, labelId, messageId;
  std::map<std::string, std::string> values;
};

class AccountSender {
 public:
  AccountSender(std::shared_ptr<parlo::Client> client, JID device) : client_(std::move(client)), device_(device) {}
  ~AccountSender();

  parlo::Client& Client() { return *client_; }
  const JID& Device() const { return device_; }
  std::vector<SenderInbox> Received() const;
  void Receive(SenderInbox m);
  std::vector<SenderAppStateEvent> AppStateEvents() const;
  void Note(SenderAppStateEvent e);
  std::vector<SenderChatState> ChatStates() const;
  void Show(SenderChatState s);
  // The decrypted bytes of a received medium, downloaded on first use; fails for a message
  // that is unknown or holds no medium.
  parlo::util::Result<parlo::util::Bytes> Media(const std::string& id);

  // An image uploaded to the media hosts, as the content of a message.
  parlo::util::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> Image(const parlo::util::Bytes& data,
                                                                         const std::string& mimetype,
                                                                         const std::string& caption);

 private:
  std::shared_ptr<parlo::Client> client_;
  JID device_;
  mutable std::mutex mu_;
  std::vector<SenderInbox> received_;
  std::vector<SenderAppStateEvent> appState_;
  std::vector<SenderChatState> chatStates_;
  std::map<std::string, parlo::util::Bytes> downloaded_;
};

// One text of a burst, and what became of it: its id, when its send began and, when it
// failed, why.
struct BurstText {
  std::shared_ptr<AccountSender> from;
  JID to;
  std::string text;
};
struct BurstSent {
  std::string id;
  std::chrono::steady_clock::time_point began;
  std::string error;
};

// Sends the texts from `threads` threads at once, each taking the next text not yet taken: a
// device has as many texts in flight as the threads hold of its, each waiting for its own
// acknowledgement, and texts to one chat may go in any order. The outcomes in the order given.
std::vector<BurstSent> SendBurst(const std::vector<BurstText>& texts, int threads);

class Senders {
 public:
  // The devices' stores are kept in the SQLite file at storePath; in memory without one.
  Senders(TestPeer& peer, const std::string& mediaCAs, Relay& relay, std::string storePath = {});
  ~Senders();

  // Links (directly, without a phone) and connects the device, and waits until the service
  // holds its pre-keys; a device kept in the store from an earlier run connects as it was.
  // The device must be known to the service before. Starts of different devices may run at
  // once; a device's caller makes sure it is started once.
  parlo::util::Result<std::shared_ptr<AccountSender>> Start(const JID& device);

 private:
  TestPeer& peer_;
  const std::string mediaCAs_;
  Relay& relay_;
  const std::string storePath_;
  std::mutex containerMu_;
  std::shared_ptr<parlo::store::sqlstore::Container> container_;  // under containerMu_, made on first use
};

}  // namespace meridian::testing::peer
