/*
 * Puts the messaging library's client behind the SendClient interface, so that the sending code
 * depends on the interface and not on the library. RegistryClients returns a lookup that goes from
 * an instance ID to the registered client, then to its library client, and wraps that in a new
 * adapter. The adapter keeps no state of its own beyond the shared pointer, so creating one per
 * lookup is cheap and several can stand on the same library client.
 */
#include "pkg/sendMessage/send_client.h"

#include "parlo/client.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/parlo/service/registry.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage {

using parlo::util::Result;
namespace types = parlo::types;

namespace {

// Forwards each call unchanged and passes the library's result back, apart from SendMessage, which
// reshapes it. There is no null check in any method, so it must be built with a real client.
class liveSendClient final : public SendClient {
 public:
  explicit liveSendClient(std::shared_ptr<parlo::Client> c) : c_(std::move(c)) {}

  bool IsConnected() const override { return c_->IsConnected(); }
  // Read from the client's store on each call, not remembered; an empty optional means the store
  // has no ID to give.
  std::optional<types::JID> ID() const override { return c_->Store->ID(); }
  std::string GenerateMessageID() const override { return c_->GenerateMessageID(); }
  Result<parlo::SendResponse> SendMessage(const parlo::util::Context& ctx, types::JID to,
                                          WAWebProtobufsE2E::Message& message,
                                          const parlo::SendRequestExtra& extra) override {
    // The library answers with a response and an optional error side by side. They are folded into
    // one Result here, and the response is dropped whenever an error is set.
    auto [resp, err] = c_->SendMessage(ctx, std::move(to), message, {extra});
    if (err) return parlo::util::fail(*err);
    return resp;
  }
  Result<void> SendChatPresence(const parlo::util::Context& ctx, const types::JID& chat,
                                const types::ChatPresence& state, const types::ChatPresenceMedia& media) override {
    return c_->SendChatPresence(ctx, chat, state, media);
  }
  Result<void> SendPresence(const parlo::util::Context& ctx, const types::Presence& state) override {
    return c_->SendPresence(ctx, state);
  }
  Result<std::vector<types::IsOnWhatsAppResponse>> IsOnWhatsApp(const parlo::util::Context& ctx,
                                                                const std::vector<std::string>& phones) override {
    return c_->IsOnWhatsApp(ctx, phones);
  }
  Result<types::GroupInfo> GetGroupInfo(const parlo::util::Context& ctx, const types::JID& group) override {
    return c_->GetGroupInfo(ctx, group);
  }
  Result<void> MarkRead(const parlo::util::Context& ctx, const std::vector<std::string>& ids, types::Time timestamp,
                        const types::JID& chat, const types::JID& sender,
                        const std::vector<types::ReceiptType>& receiptTypeExtra) override {
    return c_->MarkRead(ctx, ids, timestamp, chat, sender, receiptTypeExtra);
  }
  Result<parlo::util::Bytes> Download(const parlo::util::Context& ctx,
                                      const google::protobuf::Message& media) override {
    return c_->Download(ctx, media);
  }
  Result<parlo::UploadResponse> Upload(const parlo::util::Context& ctx, parlo::util::ByteView plaintext,
                                       const parlo::MediaType& mediaType) override {
    return c_->Upload(ctx, plaintext, mediaType);
  }
  Result<parlo::UploadResponse> UploadNewsletter(const parlo::util::Context& ctx, parlo::util::ByteView data,
                                                 const parlo::MediaType& mediaType) override {
    return c_->UploadNewsletter(ctx, data, mediaType);
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildRevoke(const types::JID& chat, const types::JID& sender,
                                                          const std::string& id) const override {
    return c_->BuildRevoke(chat, sender, id);
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildEdit(const types::JID& chat, const std::string& id,
                                                        const WAWebProtobufsE2E::Message& newContent) const override {
    return c_->BuildEdit(chat, id, newContent);
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                                const std::vector<std::string>& optionNames,
                                                                int selectableOptionCount) const override {
    return c_->BuildPollCreation(name, optionNames, selectableOptionCount);
  }

 private:
  // Shared ownership keeps the library client alive while an adapter exists, even if the registry
  // lets go of it in the middle of a send. The pointer is const, so an adapter cannot be switched
  // to another client.
  const std::shared_ptr<parlo::Client> c_;
};

}  // namespace

// Takes the client as it is; a null one is not refused here, which is why RegistryClients tests
// for it first.
std::shared_ptr<SendClient> NewLiveSendClient(std::shared_ptr<parlo::Client> client) {
  return std::make_shared<liveSendClient>(std::move(client));
}

ClientPointer RegistryClients(parlo_service::Registries& registries) {
  // The registries are captured by reference and must outlive the returned function. The lookup is
  // repeated on every call, so a client replaced in the registry is picked up by the next one.
  return [&registries](const std::string& instanceId) -> std::shared_ptr<SendClient> {
    // A registered client without a library client behind it has nothing to send through.
    auto registered = registries.client(instanceId);
    auto library = registered ? registered->Library() : nullptr;
    // The null covers both an unknown instance and a registered one without a library client; the
    // caller cannot tell them apart and must test the result before using it.
    if (!library) return nullptr;
    return NewLiveSendClient(std::move(library));
  };
}

}  // namespace meridian::sendmessage
