/*
 * Adapts a library client to the InstanceClient interface, so that services can work against the
 * interface without holding the library type. The object has no state besides one shared pointer,
 * set at construction, and its overrides forward through that pointer. Code that needs more than
 * the interface offers takes the library client itself from Library(). Both ways reach the same
 * client, so a disconnect made through one is seen through the other.
 */
#pragma once

#include <memory>

#include "pkg/parlo/service/interfaces/client.h"

namespace meridian::parlo_service {

// The live client of one instance as the gateway's services see it: every operation is the
// library client's own.
class LiveClient final : public InstanceClient {
 public:
  // The pointer must not be null: the forwarding methods dereference it without a check. Being
  // explicit, the constructor keeps a plain client pointer from turning into an adapter unnoticed.
  explicit LiveClient(std::shared_ptr<parlo::Client> c) : c_(std::move(c)) {}

  bool IsConnected() const override;
  bool IsLoggedIn() const override;
  // Returns nothing, unlike Logout, so a caller that wants to know the state afterwards has to ask
  // IsConnected.
  void Disconnect() override;
  parlo::util::Result<void> Logout(const parlo::util::Context& ctx) override;
  parlo::util::Result<std::string> PairPhone(const parlo::util::Context& ctx, const std::string& phone,
                                             bool showPushNotification, const std::string& clientType,
                                             const std::string& clientDisplayName) override;
  parlo::util::Result<void> SendPasskeyResponse(const parlo::util::Context& ctx,
                                                const parlo::types::WebAuthnResponse& resp) override;
  parlo::util::Result<void> SendPasskeyConfirmation(const parlo::util::Context& ctx) override;
  // Empty when the device store holds no address, so callers must test it before use.
  std::optional<parlo::types::JID> ID() const override;
  std::string PushName() const override;
  std::string GenerateMessageID() const override;
  // The recipient is taken by value and moved on to the library, while the message is the caller's
  // own object and must stay alive for the whole call.
  parlo::util::Result<parlo::SendResponse> SendMessage(const parlo::util::Context& ctx, parlo::types::JID to,
                                                       WAWebProtobufsE2E::Message& message,
                                                       const parlo::SendRequestExtra& extra) override;
  parlo::util::Result<void> SendChatPresence(const parlo::util::Context& ctx, const parlo::types::JID& chat,
                                             const parlo::types::ChatPresence& state,
                                             const parlo::types::ChatPresenceMedia& media) override;
  parlo::util::Result<void> SendPresence(const parlo::util::Context& ctx, const parlo::types::Presence& state) override;
  parlo::util::Result<std::vector<parlo::types::IsOnWhatsAppResponse>> IsOnWhatsApp(
      const parlo::util::Context& ctx, const std::vector<std::string>& phones) override;
  parlo::util::Result<parlo::types::GroupInfo> GetGroupInfo(const parlo::util::Context& ctx,
                                                            const parlo::types::JID& group) override;
  parlo::util::Result<void> MarkRead(const parlo::util::Context& ctx, const std::vector<std::string>& ids,
                                     parlo::types::Time timestamp, const parlo::types::JID& chat,
                                     const parlo::types::JID& sender,
                                     const std::vector<parlo::types::ReceiptType>& receiptTypeExtra) override;
  parlo::util::Result<parlo::util::Bytes> Download(const parlo::util::Context& ctx,
                                                   const google::protobuf::Message& media) override;
  parlo::util::Result<parlo::UploadResponse> Upload(const parlo::util::Context& ctx, parlo::util::ByteView plaintext,
                                                    const parlo::MediaType& mediaType) override;
  parlo::util::Result<parlo::UploadResponse> UploadNewsletter(const parlo::util::Context& ctx,
                                                              parlo::util::ByteView data,
                                                              const parlo::MediaType& mediaType) override;
  // The builders are const and return the message to the caller; passing it to SendMessage is a
  // separate step.
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildRevoke(const parlo::types::JID& chat,
                                                          const parlo::types::JID& sender,
                                                          const std::string& id) const override;
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                                const std::vector<std::string>& optionNames,
                                                                int selectableOptionCount) const override;
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildEdit(const parlo::types::JID& chat, const std::string& id,
                                                        const WAWebProtobufsE2E::Message& newContent) const override;
  // Returns a copy of the shared pointer, so the library client stays alive for as long as the
  // caller keeps it, even after this adapter is gone. It gives non-const access even through a
  // const adapter.
  std::shared_ptr<parlo::Client> Library() const override { return c_; }

 private:
  // Const, so the adapter stays with one client for life and the pointer can be read from several
  // threads without a lock. It also rules out assignment: another client needs another adapter.
  const std::shared_ptr<parlo::Client> c_;
};

}  // namespace meridian::parlo_service
