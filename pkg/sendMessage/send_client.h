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
class Registries;
}

namespace meridian::sendmessage {

// What the send and message services use of one instance's live protocol client. The live
// form forwards to the library's client; tests put a fake in its place.
class SendClient {
 public:
  virtual ~SendClient() = default;

  virtual bool IsConnected() const = 0;
  // The device's own address; nothing before it is linked.
  virtual std::optional<parlo::types::JID> ID() const = 0;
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
};

// The live client of an instance id, or null when the instance has none.
using ClientPointer = std::function<std::shared_ptr<SendClient>(const std::string& instanceId)>;

// The library's client as a SendClient.
std::shared_ptr<SendClient> NewLiveSendClient(std::shared_ptr<parlo::Client> client);

// The live clients the instance runtime keeps in its registry.
ClientPointer RegistryClients(parlo_service::Registries& registries);

}  // namespace meridian::sendmessage
