/*
 * Carries out the instance client's operations by passing them to the library client held in c_.
 * Arguments and results go through as they are, so errors reach the caller in the library's own
 * Result. SendMessage is the exception: it turns the library's pair of response and error into one
 * Result. Identity is read from the client's device store, not from the connection. Nothing is
 * cached, locked or retried here, so timing and failures are those of the library call.
 */
#include "pkg/parlo/service/live_client.h"

#include "parlo/client.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::parlo_service {

using parlo::util::Context;
using parlo::util::Result;
namespace types = parlo::types;

// Asked of the library at the moment of the call, so the answer can be outdated by the time the
// caller acts on it.
bool LiveClient::IsConnected() const { return c_->IsConnected(); }
bool LiveClient::IsLoggedIn() const { return c_->IsLoggedIn(); }
void LiveClient::Disconnect() { c_->Disconnect(); }
Result<void> LiveClient::Logout(const Context& ctx) { return c_->Logout(ctx); }
Result<std::string> LiveClient::PairPhone(const Context& ctx, const std::string& phone, bool showPushNotification,
                                          const std::string& clientType, const std::string& clientDisplayName) {
  return c_->PairPhone(ctx, phone, showPushNotification, clientType, clientDisplayName);
}
Result<void> LiveClient::SendPasskeyResponse(const Context& ctx, const types::WebAuthnResponse& resp) {
  return c_->SendPasskeyResponse(ctx, resp);
}
Result<void> LiveClient::SendPasskeyConfirmation(const Context& ctx) { return c_->SendPasskeyConfirmation(ctx); }
// Goes through the client's Store, which must be present because it is dereferenced without a
// check. An empty optional means that the store holds no address, the same condition
// MyClient::linked() tests for.
std::optional<types::JID> LiveClient::ID() const { return c_->Store->ID(); }
std::string LiveClient::PushName() const { return c_->Store->PushName(); }
std::string LiveClient::GenerateMessageID() const { return c_->GenerateMessageID(); }
// The message is taken by non-const reference, so a caller that needs its own content unchanged
// should pass a copy.
Result<parlo::SendResponse> LiveClient::SendMessage(const Context& ctx, types::JID to,
                                                    WAWebProtobufsE2E::Message& message,
                                                    const parlo::SendRequestExtra& extra) {
  auto [resp, err] = c_->SendMessage(ctx, std::move(to), message, {extra});
  // The error is tested before the response is used: a failed send returns only the error, and
  // whatever the response holds then is dropped.
  if (err) return parlo::util::fail(*err);
  return resp;
}
Result<void> LiveClient::SendChatPresence(const Context& ctx, const types::JID& chat, const types::ChatPresence& state,
                                          const types::ChatPresenceMedia& media) {
  return c_->SendChatPresence(ctx, chat, state, media);
}
Result<void> LiveClient::SendPresence(const Context& ctx, const types::Presence& state) {
  return c_->SendPresence(ctx, state);
}
Result<std::vector<types::IsOnWhatsAppResponse>> LiveClient::IsOnWhatsApp(const Context& ctx,
                                                                          const std::vector<std::string>& phones) {
  return c_->IsOnWhatsApp(ctx, phones);
}
Result<types::GroupInfo> LiveClient::GetGroupInfo(const Context& ctx, const types::JID& group) {
  return c_->GetGroupInfo(ctx, group);
}
// An outcome comes back for the whole list of ids, not per id, so a caller cannot tell from a
// failure which ids it concerns.
Result<void> LiveClient::MarkRead(const Context& ctx, const std::vector<std::string>& ids, types::Time timestamp,
                                  const types::JID& chat, const types::JID& sender,
                                  const std::vector<types::ReceiptType>& receiptTypeExtra) {
  return c_->MarkRead(ctx, ids, timestamp, chat, sender, receiptTypeExtra);
}
Result<parlo::util::Bytes> LiveClient::Download(const Context& ctx, const google::protobuf::Message& media) {
  return c_->Download(ctx, media);
}
Result<parlo::UploadResponse> LiveClient::Upload(const Context& ctx, parlo::util::ByteView plaintext,
                                                 const parlo::MediaType& mediaType) {
  return c_->Upload(ctx, plaintext, mediaType);
}
Result<parlo::UploadResponse> LiveClient::UploadNewsletter(const Context& ctx, parlo::util::ByteView data,
                                                           const parlo::MediaType& mediaType) {
  return c_->UploadNewsletter(ctx, data, mediaType);
}
// Like the other two builders, this hands back a shared, non-const message, which fits
// SendMessage's non-const parameter once dereferenced.
std::shared_ptr<WAWebProtobufsE2E::Message> LiveClient::BuildRevoke(const types::JID& chat, const types::JID& sender,
                                                                    const std::string& id) const {
  return c_->BuildRevoke(chat, sender, id);
}
std::shared_ptr<WAWebProtobufsE2E::Message> LiveClient::BuildPollCreation(const std::string& name,
                                                                          const std::vector<std::string>& optionNames,
                                                                          int selectableOptionCount) const {
  return c_->BuildPollCreation(name, optionNames, selectableOptionCount);
}
std::shared_ptr<WAWebProtobufsE2E::Message> LiveClient::BuildEdit(const types::JID& chat, const std::string& id,
                                                                  const WAWebProtobufsE2E::Message& newContent) const {
  return c_->BuildEdit(chat, id, newContent);
}

}  // namespace meridian::parlo_service
