// Re-upload requests for media the server no longer has, and their answers.
#include "parlo/mediaretry.h"

#include "parlo/client.h"
#include "parlo/internal/notifications.h"
#include "parlo/protoutil/wire.h"
#include "parlo/util/gcmutil.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace parlo {

using util::Bytes;
using util::ByteView;
using util::fail;

// Builds the sealed request, sends it, and turns the later answer into an event.
// SendMediaRetryReceipt has encryptMediaRetryReceipt seal the message id, then wraps ciphertext
// and IV in a receipt node addressed to the user's own account. The answer comes separately
// through handleMediaRetryNotification, which parses the node and dispatches the result. Nothing
// here links the two in memory, so a listener matches them by message id and needs the media key
// again to open the answer.
Result<std::pair<Bytes, Bytes>> encryptMediaRetryReceipt(const std::string& messageID, ByteView mediaKey) {
  WAMmsRetry::ServerErrorReceipt receipt;
  receipt.set_stanzaid(messageID);
  auto plaintext = protoutil::marshal(receipt);
  if (!plaintext) return fail(Error::wrap("failed to marshal payload", plaintext.error()));
  Bytes iv = util::randomBytes(util::gcmutil::kNonceSize);
  Bytes key = util::hkdfutil::SHA256(mediaKey, {}, util::asBytes("WhatsApp Media Retry Notification"), 32);
  auto sealed = util::gcmutil::Encrypt(key, iv, util::asBytes(*plaintext), util::asBytes(messageID));
  if (!sealed) return fail(sealed.error());
  return std::pair{std::move(*sealed), std::move(iv)};
}

// Asks for the media of a received message to be uploaded again; the answer arrives as a
// MediaRetry event.
Result<void> Client::SendMediaRetryReceipt(const Context& ctx, const types::MessageInfo& message, ByteView mediaKey) {
  auto enc = encryptMediaRetryReceipt(message.ID, mediaKey);
  if (!enc) return fail(Error::wrap("failed to prepare encrypted retry receipt", enc.error()));
  // The receipt goes to the account itself, so the device part is dropped and a store without an
  // id ends in ErrNotLoggedIn before anything is sent.
  auto own = Store->ID();
  types::JID ownID = own ? own->ToNonAD() : types::JID();
  if (ownID.IsEmpty()) return fail(ErrNotLoggedIn);
  binary::Node rmr{"rmr", {{"jid", message.Chat}, {"from_me", message.IsFromMe}}, {}};
  // In a group the chat address alone does not tell whose message is meant, so the sender is
  // added.
  if (message.IsGroup) rmr.Attrs.Set("participant", message.Sender);
  binary::Node node{"receipt",
                    {{"id", message.ID}, {"to", ownID}, {"type", std::string("server-error")}},
                    std::vector<binary::Node>{{"encrypt",
                                               {},
                                               std::vector<binary::Node>{{"enc_p", {}, std::move(enc->first)},
                                                                         {"enc_iv", {}, std::move(enc->second)}}},
                                              std::move(rmr)}};
  auto sent = sendNodeAndGetData(ctx, node);
  if (!sent) return fail(sent.error());
  return util::ok();
}

// Yields one of two kinds of event: one with Error set and no ciphertext, or one with Ciphertext
// and IV still sealed. Decryption is left to the receiver of the event, as the media key is not
// known here.
Result<types::events::MediaRetry> parseMediaRetryNotification(const binary::Node& node) {
  types::events::MediaRetry evt;
  auto ag = node.AttrGetter();
  evt.Timestamp = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  if (auto err = ag.Error()) return fail(*err);
  auto rmr = node.GetOptionalChildByTag({"rmr"});
  if (!rmr.found) return fail(MakeElementMissingError("rmr", "retry notification"));
  auto rg = rmr.node.AttrGetter();
  evt.ChatID = rg.JID("jid");
  evt.FromMe = rg.Bool("from_me");
  evt.SenderID = rg.OptionalJIDOrEmpty("participant");
  if (auto err = rg.Error()) return fail(Error::wrap("missing attributes in <rmr> tag", *err));
  // An error answer ends the parse early. It has to be tested before the encrypted part, whose
  // absence would otherwise be reported as a missing element.
  if (auto e = node.GetOptionalChildByTag({"error"}); e.found) {
    auto eg = e.node.AttrGetter();
    evt.Error = types::events::MediaRetryError{eg.OptionalInt("code")};
    return evt;
  }
  std::string ctxText = "retry notification " + evt.MessageID;
  auto encP = node.GetOptionalChildByTag({"encrypt", "enc_p"});
  // A missing element and one whose content is not bytes both give a null pointer, and so the same
  // error.
  const auto* ciphertext = encP.found ? std::get_if<Bytes>(&encP.node.Content) : nullptr;
  if (ciphertext == nullptr) return fail(MakeElementMissingError("enc_p", ctxText));
  evt.Ciphertext = *ciphertext;
  auto encIV = node.GetOptionalChildByTag({"encrypt", "enc_iv"});
  const auto* iv = encIV.found ? std::get_if<Bytes>(&encIV.node.Content) : nullptr;
  if (iv == nullptr) return fail(MakeElementMissingError("enc_iv", ctxText));
  evt.IV = *iv;
  return evt;
}

void Notifications::handleMediaRetryNotification(const Context&, const NodePtr& node) {
  auto evt = parseMediaRetryNotification(*node);
  if (!evt) {
    core_.log()->Warnf("Failed to parse media retry notification: {}", evt.error().message());
    return;
  }
  core_.dispatchEvent(*evt);
}

}  // namespace parlo
