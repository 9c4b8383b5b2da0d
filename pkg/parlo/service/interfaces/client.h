#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/media_types.h"
#include "parlo/send_types.h"
#include "parlo/types/group.h"
#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/types/passkey.h"
#include "parlo/types/user.h"
#include "parlo/util/bytes.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace google::protobuf {
class Message;
}
namespace WAWebProtobufsE2E {
class Message;
}
namespace parlo {
class Client;
}

namespace meridian::parlo_service {

// What the gateway's services use of one instance's protocol client: the one seam between
// them and the client. The runtime registers the live client of each running instance; tests
// register a fake (testing/instance/fake_client.h).
//
// Services that branch on the client's answers (instance, send, message) use this interface,
// so that their tests can make the client answer anything, a failure included. Feature
// services that pass a request through to the library and its answer back call the library
// client (Library()) and are tested against the test peer instead: a fake there would only
// repeat what the test expects.
class InstanceClient {
 public:
  virtual ~InstanceClient() = default;

  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;
  // Closes the connection at the caller's request; no automatic reconnection follows.
  virtual void Disconnect() = 0;
  // Unlinks the device on the server, disconnects and deletes its keys.
  virtual parlo::util::Result<void> Logout(const parlo::util::Context& ctx) = 0;
  // The 8-character linking code with a hyphen after the fourth character.
  virtual parlo::util::Result<std::string> PairPhone(const parlo::util::Context& ctx, const std::string& phone,
                                                     bool showPushNotification, const std::string& clientType,
                                                     const std::string& clientDisplayName) = 0;
  // The steps of passkey linking: the browser's assertion, then the confirmation.
  virtual parlo::util::Result<void> SendPasskeyResponse(const parlo::util::Context& ctx,
                                                        const parlo::types::WebAuthnResponse& resp) = 0;
  virtual parlo::util::Result<void> SendPasskeyConfirmation(const parlo::util::Context& ctx) = 0;
  // The device's own address (nothing until linked) and the account's display name.
  virtual std::optional<parlo::types::JID> ID() const = 0;
  virtual std::string PushName() const = 0;

  virtual std::string GenerateMessageID() const = 0;
  // Encrypts, sends and waits for the server's acknowledgement.
  virtual parlo::util::Result<parlo::SendResponse> SendMessage(const parlo::util::Context& ctx, parlo::types::JID to,
                                                               WAWebProtobufsE2E::Message& message,
                                                               const parlo::SendRequestExtra& extra) = 0;
  virtual parlo::util::Result<void> SendChatPresence(const parlo::util::Context& ctx, const parlo::types::JID& chat,
                                                     const parlo::types::ChatPresence& state,
                                                     const parlo::types::ChatPresenceMedia& media) = 0;
  virtual parlo::util::Result<void> SendPresence(const parlo::util::Context& ctx,
                                                 const parlo::types::Presence& state) = 0;
  virtual parlo::util::Result<std::vector<parlo::types::IsOnWhatsAppResponse>> IsOnWhatsApp(
      const parlo::util::Context& ctx, const std::vector<std::string>& phones) = 0;
  virtual parlo::util::Result<parlo::types::GroupInfo> GetGroupInfo(const parlo::util::Context& ctx,
                                                                    const parlo::types::JID& group) = 0;
  virtual parlo::util::Result<void> MarkRead(const parlo::util::Context& ctx, const std::vector<std::string>& ids,
                                             parlo::types::Time timestamp, const parlo::types::JID& chat,
                                             const parlo::types::JID& sender,
                                             const std::vector<parlo::types::ReceiptType>& receiptTypeExtra) = 0;
  // Downloads and decrypts the media of an image, audio, document, video or sticker message.
  virtual parlo::util::Result<parlo::util::Bytes> Download(const parlo::util::Context& ctx,
                                                           const google::protobuf::Message& media) = 0;
  virtual parlo::util::Result<parlo::UploadResponse> Upload(const parlo::util::Context& ctx,
                                                            parlo::util::ByteView plaintext,
                                                            const parlo::MediaType& mediaType) = 0;
  virtual parlo::util::Result<parlo::UploadResponse> UploadNewsletter(const parlo::util::Context& ctx,
                                                                      parlo::util::ByteView data,
                                                                      const parlo::MediaType& mediaType) = 0;
  // An empty sender names one of the account's own messages.
  virtual std::shared_ptr<WAWebProtobufsE2E::Message> BuildRevoke(const parlo::types::JID& chat,
                                                                  const parlo::types::JID& sender,
                                                                  const std::string& id) const = 0;
  // A poll with a fresh message secret; a selectable count outside 0..options means any.
  virtual std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                                        const std::vector<std::string>& optionNames,
                                                                        int selectableOptionCount) const = 0;
  virtual std::shared_ptr<WAWebProtobufsE2E::Message> BuildEdit(const parlo::types::JID& chat, const std::string& id,
                                                                const WAWebProtobufsE2E::Message& newContent) const = 0;

  // The library client behind this one, for the account features that call it directly;
  // none for a stand-in that has no library client.
  virtual std::shared_ptr<parlo::Client> Library() const { return nullptr; }
};

// The registered client of an instance id, or null when the instance has none.
using ClientPointer = std::function<std::shared_ptr<InstanceClient>(const std::string& instanceId)>;

}  // namespace meridian::parlo_service
