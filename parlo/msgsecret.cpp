// Message secrets: the keys derived from the secret of an original message, with which votes,
// encrypted reactions, comments, edits and bot replies that refer to it are sealed.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/reception.h"
#include "parlo/util/digest.h"
#include "parlo/util/gcmutil.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {

using types::JID;
using util::Bytes;
using util::Error;
using util::fail;
namespace E2E = WAWebProtobufsE2E;

// Derives a key for each modification from the original message's secret, and seals or opens the
// modification with it. Both directions look up the stored secret by chat, original sender and
// message id, then call generateMsgSecretKey, so sender and receiver must feed it identical
// values. The Client methods wrap this for each kind of modification: the Decrypt ones check the
// message type, open the payload and parse it, and the Encrypt ones serialise, seal and attach the
// key of the original message. Bot replies take a secret passed in by the caller instead of a
// stored one.
std::pair<Bytes, std::optional<Bytes>> generateMsgSecretKey(MsgSecretType modificationType,
                                                            const JID& modificationSender, const std::string& origMsgID,
                                                            const JID& origMsgSender, util::ByteView origMsgSecret) {
  // Device parts are dropped, so all devices of one user derive the same key.
  const std::string origSenderStr = origMsgSender.ToNonAD().String();
  const std::string modSenderStr = modificationSender.ToNonAD().String();
  // The parts are joined without separators, and their order is fixed: message id, original
  // sender, modification sender, type. Any change of order or form gives another key, and existing
  // payloads no longer open.
  std::string info = origMsgID + origSenderStr + modSenderStr + std::string(modificationType);
  Bytes key = util::hkdfutil::SHA256(origMsgSecret, {}, util::asBytes(info), 32);
  std::optional<Bytes> ad;
  // For these three types the id and the modification's sender are also bound as additional data:
  // id, a zero byte, sender. An id of 20 characters and a sender of 28 make 49 bytes. Other types
  // return no value, which the callers turn into empty additional data, so a type moved in or out
  // of this list fails authentication with its peers.
  if (modificationType == MsgSecretPollVote || modificationType == MsgSecretEventResponse ||
      modificationType == MsgSecretBotMsg) {
    Bytes a = util::toBytes(origMsgID);
    a.push_back(0);
    a.insert(a.end(), modSenderStr.begin(), modSenderStr.end());
    ad = std::move(a);
  }
  return {std::move(key), std::move(ad)};
}

Result<JID> getOrigSenderFromKey(const types::events::Message& msg, const WACommon::MessageKey& key) {
  // The key was written by the sender of the modification, so "from me" means that person, not the
  // local account.
  if (key.fromme()) return msg.Info.Sender;
  // In a direct chat the other party is the chat address itself; elsewhere the author is named in
  // participant.
  const bool direct =
      msg.Info.Chat.Server == types::DefaultUserServer || msg.Info.Chat.Server == types::HiddenUserServer;
  const std::string& text = direct ? key.remotejid() : key.participant();
  auto parsed = types::ParseJID(text);
  // A participant must be a user address, by phone number or LID. A parsed address on another
  // server is turned into an error here so that the check below reports both cases alike.
  if (parsed && !direct && parsed->Server != types::DefaultUserServer && parsed->Server != types::HiddenUserServer)
    parsed = fail(Error("unexpected server"));
  if (!parsed)
    return fail(
        Error::wrap(fmt::format("failed to parse JID \"{}\" of original message sender", text), parsed.error()));
  return *parsed;
}

// The participant is set for groups only; in a direct chat, chat address and fromMe flag already
// identify the author.
WACommon::MessageKey getKeyFromInfo(const types::MessageInfo& msgInfo) {
  WACommon::MessageKey key;
  key.set_remotejid(msgInfo.Chat.String());
  key.set_fromme(msgInfo.IsFromMe);
  key.set_id(msgInfo.ID);
  if (msgInfo.IsGroup) key.set_participant(msgInfo.Sender.String());
  return key;
}

// Gives one SHA-256 digest of 32 bytes per name, in the order of the names. A vote refers to
// options by these digests, so a name must match the poll's option byte for byte; a different case
// or an extra space selects nothing.
std::vector<Bytes> HashPollOptions(const std::vector<std::string>& optionNames) {
  std::vector<Bytes> out;
  out.reserve(optionNames.size());
  for (const auto& name : optionNames) {
    auto d = util::SHA256Sum(util::asBytes(name));
    out.emplace_back(d.begin(), d.end());
  }
  return out;
}

namespace {

Result<Bytes> gcmOpen(util::ByteView key, util::ByteView iv, util::ByteView payload, const std::optional<Bytes>& ad) {
  // The IV comes from a received message, so its length is checked before it reaches the cipher.
  if (iv.size() != util::gcmutil::kNonceSize) return fail(Error("invalid IV length"));
  return util::gcmutil::Decrypt(key, iv, payload, ad ? util::ByteView(*ad) : util::ByteView());
}

}  // namespace

// Finds who wrote the original, fetches its secret, and opens the payload with the derived key.
// msg is the modification, not the original: its chat is used for the lookup and its sender goes
// into the key.
Result<Bytes> Receiver::decryptMsgSecret(const Context& ctx, const types::events::Message& msg,
                                         std::string_view useCase, util::ByteView iv, util::ByteView payload,
                                         const WACommon::MessageKey& origMsgKey) {
  auto origSender = getOrigSenderFromKey(msg, origMsgKey);
  if (!origSender) return fail(origSender.error());
  auto secret = core_.store()->MsgSecrets()->GetMessageSecret(ctx, msg.Info.Chat, *origSender, origMsgKey.id());
  if (!secret) return fail(Error::wrap("failed to get original message secret key", secret.error()));
  // The lookup can succeed without finding a secret, and that case gets an error of its own.
  if (!secret->Secret) return fail(ErrOriginalMessageSecretNotFound);
  auto [key, ad] = generateMsgSecretKey(useCase, msg.Info.Sender, origMsgKey.id(), *origSender, *secret->Secret);
  auto plain = gcmOpen(key, iv, payload, ad);
  // The store may know the original's author by another address than the message key gives, and
  // that address is part of the derived key. So a failed authentication is tried once more with
  // RealSender. Other errors, such as a bad IV length, would not change with another key, and an
  // equal address would derive the same key again.
  if (!plain && plain.error().is(util::gcmutil::ErrMessageAuthenticationFailed) && !secret->RealSender.IsEmpty() &&
      secret->RealSender != *origSender) {
    auto [key2, ad2] =
        generateMsgSecretKey(useCase, msg.Info.Sender, origMsgKey.id(), secret->RealSender, *secret->Secret);
    plain = gcmOpen(key2, iv, payload, ad2);
  }
  if (!plain) {
    return fail(
        Error::withCause(fmt::format("failed to decrypt secret message: {} (sender: {}, orig sender: {} and {})",
                                     plain.error().message(), msg.Info.Sender.String(), origSender->String(),
                                     secret->RealSender.String()),
                         plain.error()));
  }
  return plain;
}

// Returns the ciphertext first and the IV second. ownID enters the key as the modification's
// sender, so it must be the address under which recipients will see the sender.
Result<std::pair<Bytes, Bytes>> Receiver::encryptMsgSecret(const Context& ctx, const JID& ownID, const JID& chat,
                                                           const JID& origSender, const std::string& origMsgID,
                                                           std::string_view useCase, util::ByteView plaintext) {
  if (ownID.IsEmpty()) return fail(ErrNotLoggedIn);
  auto secret = core_.store()->MsgSecrets()->GetMessageSecret(ctx, chat, origSender, origMsgID);
  if (!secret) return fail(Error::wrap("failed to get original message secret key", secret.error()));
  if (!secret->Secret) return fail(ErrOriginalMessageSecretNotFound);
  // The address stored with the secret takes precedence over the one passed in; decryptMsgSecret
  // tries that address too, as its second attempt.
  const JID& storedSender = secret->RealSender.IsEmpty() ? origSender : secret->RealSender;
  auto [key, ad] = generateMsgSecretKey(useCase, ownID, origMsgID, storedSender, *secret->Secret);
  // The key depends only on the message, the two users and the type, so two votes by one user in
  // the same poll share it. A fresh IV for every call is what keeps GCM from repeating a key and
  // IV pair.
  Bytes iv = util::randomBytes(util::gcmutil::kNonceSize);
  auto sealed = util::gcmutil::Encrypt(key, iv, plaintext, ad ? util::ByteView(*ad) : util::ByteView());
  if (!sealed) return fail(Error::wrap("failed to encrypt secret message", sealed.error()));
  return std::pair<Bytes, Bytes>(std::move(*sealed), std::move(iv));
}

// Derives in two steps: the message secret is first turned into a bot secret under its own label,
// and that result goes into generateMsgSecretKey as the original secret. Leaving out the first
// step gives a different key. The bot is the modification's sender, and targetSenderJID stands for
// the original's author.
Result<Bytes> Receiver::decryptBotMessage(const Context&, util::ByteView messageSecret, util::ByteView iv,
                                          util::ByteView payload, const std::string& messageID,
                                          const JID& targetSenderJID, const types::MessageInfo& info) {
  Bytes secret = util::hkdfutil::SHA256(messageSecret, {}, util::asBytes("Bot Message"), 32);
  auto [key, ad] = generateMsgSecretKey(MsgSecretBotMsg, info.Sender, messageID, targetSenderJID, secret);
  auto plain = gcmOpen(key, iv, payload, ad);
  if (!plain) return fail(Error::wrap("failed to decrypt secret message", plain.error()));
  return plain;
}

// ---- opening received modifications -----------------------------------------------------------

// Opening and building the modifications (votes, reactions, comments, edits) of a message
// that carries a message secret.
Result<std::shared_ptr<E2E::PollVoteMessage>> Client::DecryptPollVote(const Context& ctx,
                                                                      const types::events::Message& vote) {
  // An event without a message, or with one of another kind, is refused before any lookup.
  if (!vote.Message || !vote.Message->has_pollupdatemessage()) return fail(ErrNotPollUpdateMessage);
  const auto& upd = vote.Message->pollupdatemessage();
  // The whole event is passed on because its chat and sender are needed to find the secret and
  // derive the key.
  auto plain = receiver_->decryptMsgSecret(ctx, vote, MsgSecretPollVote, util::asBytes(upd.vote().enciv()),
                                           util::asBytes(upd.vote().encpayload()), upd.pollcreationmessagekey());
  if (!plain) return fail(Error::wrap("failed to decrypt poll vote", plain.error()));
  auto out = std::make_shared<E2E::PollVoteMessage>();
  // Decryption has authenticated the bytes by now, so a failure here means that the sealed content
  // is not a valid vote.
  if (!out->ParseFromArray(plain->data(), static_cast<int>(plain->size())))
    return fail(Error("failed to decode poll vote protobuf: invalid protobuf"));
  return out;
}

Result<std::shared_ptr<E2E::ReactionMessage>> Client::DecryptReaction(const Context& ctx,
                                                                      const types::events::Message& reaction) {
  // Covers only reactions that arrive encrypted; a plain reaction message ends in this error.
  if (!reaction.Message || !reaction.Message->has_encreactionmessage()) return fail(ErrNotEncryptedReactionMessage);
  const auto& enc = reaction.Message->encreactionmessage();
  auto plain = receiver_->decryptMsgSecret(ctx, reaction, MsgSecretReaction, util::asBytes(enc.enciv()),
                                           util::asBytes(enc.encpayload()), enc.targetmessagekey());
  if (!plain) return fail(Error::wrap("failed to decrypt reaction", plain.error()));
  // The result has no key of the target message if it was built by EncryptReaction, which strips
  // it; the target is then found in the enclosing message.
  auto out = std::make_shared<E2E::ReactionMessage>();
  if (!out->ParseFromArray(plain->data(), static_cast<int>(plain->size())))
    return fail(Error("failed to decode reaction protobuf: invalid protobuf"));
  return out;
}

Result<std::shared_ptr<E2E::Message>> Client::DecryptComment(const Context& ctx,
                                                             const types::events::Message& comment) {
  // The comment is sealed as a complete Message, so the result may hold any kind of content that
  // type allows.
  if (!comment.Message || !comment.Message->has_enccommentmessage()) return fail(ErrNotEncryptedCommentMessage);
  const auto& enc = comment.Message->enccommentmessage();
  auto plain = receiver_->decryptMsgSecret(ctx, comment, MsgSecretComment, util::asBytes(enc.enciv()),
                                           util::asBytes(enc.encpayload()), enc.targetmessagekey());
  if (!plain) return fail(Error::wrap("failed to decrypt comment", plain.error()));
  auto out = std::make_shared<E2E::Message>();
  if (!out->ParseFromArray(plain->data(), static_cast<int>(plain->size())))
    return fail(Error("failed to decode comment protobuf: invalid protobuf"));
  return out;
}

Result<std::shared_ptr<E2E::Message>> Client::DecryptSecretEncryptedMessage(const Context& ctx,
                                                                            const types::events::Message& evt) {
  if (!evt.Message || !evt.Message->has_secretencryptedmessage()) return fail(ErrNotSecretEncryptedMessage);
  const auto& enc = evt.Message->secretencryptedmessage();
  MsgSecretType useCase;
  // The type chooses the label that goes into the key, so a wrong mapping shows up as a failed
  // authentication. Editing a poll and adding an option to it share one label.
  switch (enc.secretenctype()) {
    case E2E::SecretEncryptedMessage::EVENT_EDIT:
      useCase = MsgSecretEventEdit;
      break;
    case E2E::SecretEncryptedMessage::MESSAGE_EDIT:
      useCase = MsgSecretMessageEdit;
      break;
    case E2E::SecretEncryptedMessage::POLL_EDIT:
    case E2E::SecretEncryptedMessage::POLL_ADD_OPTION:
      useCase = MsgSecretPollEdit;
      break;
    // Without a label no key can be derived, so an unlisted type stops here.
    default:
      return fail(Error(fmt::format("unsupported secret enc type: {}",
                                    E2E::SecretEncryptedMessage::SecretEncType_Name(enc.secretenctype()))));
  }
  auto plain = receiver_->decryptMsgSecret(ctx, evt, useCase, util::asBytes(enc.enciv()),
                                           util::asBytes(enc.encpayload()), enc.targetmessagekey());
  if (!plain) return fail(plain.error());
  auto out = std::make_shared<E2E::Message>();
  if (!out->ParseFromArray(plain->data(), static_cast<int>(plain->size())))
    return fail(Error("failed to decode message protobuf: invalid protobuf"));
  // Context info may sit on the outer message only. It is copied inward when the decrypted message
  // has none; context info that was sealed inside wins.
  if (!out->has_messagecontextinfo() && evt.Message->has_messagecontextinfo())
    *out->mutable_messagecontextinfo() = evt.Message->messagecontextinfo();
  return out;
}

// ---- building modifications -------------------------------------------------------------------

Result<std::shared_ptr<E2E::PollUpdateMessage>> Client::EncryptPollVote(const Context& ctx,
                                                                        const types::MessageInfo& pollInfo,
                                                                        const E2E::PollVoteMessage& vote) {
  std::string plaintext;
  if (!vote.SerializeToString(&plaintext)) return fail(Error("failed to marshal poll vote protobuf: encoding failed"));
  // The vote is sealed under the same kind of address as the poll's author uses: phone number for
  // a phone number, LID for the rest. The address is part of the key and of the additional data,
  // so the wrong kind would make the vote unreadable to others.
  const JID ownID = pollInfo.Sender.Server == types::DefaultUserServer ? Store->GetJID() : Store->GetLID();
  auto sealed = receiver_->encryptMsgSecret(ctx, ownID, pollInfo.Chat, pollInfo.Sender, pollInfo.ID, MsgSecretPollVote,
                                            util::asBytes(plaintext));
  if (!sealed) return fail(Error::wrap("failed to encrypt poll vote", sealed.error()));
  auto out = std::make_shared<E2E::PollUpdateMessage>();
  *out->mutable_pollcreationmessagekey() = getKeyFromInfo(pollInfo);
  out->mutable_vote()->set_encpayload(std::string(sealed->first.begin(), sealed->first.end()));
  out->mutable_vote()->set_enciv(std::string(sealed->second.begin(), sealed->second.end()));
  // The time travels outside the sealed vote, in milliseconds.
  out->set_sendertimestampms(types::Time::FromSystem(clock().wallNow()).UnixMilli());
  return out;
}

// The key inside the reaction goes out as the target key, while the secret is looked up by
// rootMsgInfo. Both must name the same message, because the receiver derives its key from the
// target key.
Result<std::shared_ptr<E2E::EncReactionMessage>> Client::EncryptReaction(const Context& ctx,
                                                                         const types::MessageInfo& rootMsgInfo,
                                                                         const E2E::ReactionMessage& reaction) {
  // Works on a copy, as the caller's reaction is const. The key has to be saved before it is
  // cleared, and it is cleared so that it is carried once, outside the ciphertext, where the
  // receiver needs it to find the secret.
  E2E::ReactionMessage body = reaction;
  WACommon::MessageKey key = body.key();
  body.clear_key();
  std::string plaintext;
  if (!body.SerializeToString(&plaintext)) return fail(Error("failed to marshal reaction protobuf: encoding failed"));
  // The sender is the account's LID whatever address the chat uses. An account without one gets
  // ErrNotLoggedIn from encryptMsgSecret.
  auto sealed = receiver_->encryptMsgSecret(ctx, Store->GetLID(), rootMsgInfo.Chat, rootMsgInfo.Sender, rootMsgInfo.ID,
                                            MsgSecretReaction, util::asBytes(plaintext));
  if (!sealed) return fail(Error::wrap("failed to encrypt reaction", sealed.error()));
  auto out = std::make_shared<E2E::EncReactionMessage>();
  *out->mutable_targetmessagekey() = std::move(key);
  out->set_encpayload(std::string(sealed->first.begin(), sealed->first.end()));
  out->set_enciv(std::string(sealed->second.begin(), sealed->second.end()));
  return out;
}

// Seals a whole message as a comment on rootMsgInfo, under the account's LID as with reactions.
Result<std::shared_ptr<E2E::Message>> Client::EncryptComment(const Context& ctx, const types::MessageInfo& rootMsgInfo,
                                                             const E2E::Message& comment) {
  std::string plaintext;
  if (!comment.SerializeToString(&plaintext)) return fail(Error("failed to marshal comment protobuf: encoding failed"));
  auto sealed = receiver_->encryptMsgSecret(ctx, Store->GetLID(), rootMsgInfo.Chat, rootMsgInfo.Sender, rootMsgInfo.ID,
                                            MsgSecretComment, util::asBytes(plaintext));
  if (!sealed) return fail(Error::wrap("failed to encrypt comment", sealed.error()));
  auto out = std::make_shared<E2E::Message>();
  auto* enc = out->mutable_enccommentmessage();
  auto* key = enc->mutable_targetmessagekey();
  key->set_remotejid(rootMsgInfo.Chat.String());
  // The author is named in every kind of chat and without a device, unlike in getKeyFromInfo,
  // which sets it for groups and leaves the device in place.
  key->set_participant(rootMsgInfo.Sender.ToNonAD().String());
  key->set_fromme(rootMsgInfo.IsFromMe);
  key->set_id(rootMsgInfo.ID);
  enc->set_encpayload(std::string(sealed->first.begin(), sealed->first.end()));
  enc->set_enciv(std::string(sealed->second.begin(), sealed->second.end()));
  return out;
}

// Turns option names into digests and seals them as a vote. The names are not compared with the
// poll's options, which are not at hand here. An empty list gives a vote with nothing selected.
Result<std::shared_ptr<E2E::Message>> Client::BuildPollVote(const Context& ctx, const types::MessageInfo& pollInfo,
                                                            const std::vector<std::string>& optionNames) {
  E2E::PollVoteMessage vote;
  for (const auto& h : HashPollOptions(optionNames)) vote.add_selectedoptions(std::string(h.begin(), h.end()));
  auto upd = EncryptPollVote(ctx, pollInfo, vote);
  if (!upd) return fail(upd.error());
  auto out = std::make_shared<E2E::Message>();
  *out->mutable_pollupdatemessage() = **upd;
  return out;
}

// Creates a poll with a new random secret of 32 bytes. The secret travels in the message's context
// info, and the votes on the poll are sealed with keys derived from it, so a poll sent without it
// could not take votes.
std::shared_ptr<E2E::Message> Client::BuildPollCreation(const std::string& name,
                                                        const std::vector<std::string>& optionNames,
                                                        int selectableOptionCount) {
  Bytes secret = util::randomBytes(32);
  // A count that does not fit the options becomes 0. With three options, 3 is kept, while 4 and -1
  // both turn into 0; after this the cast to unsigned below cannot wrap.
  if (selectableOptionCount < 0 || static_cast<size_t>(selectableOptionCount) > optionNames.size())
    selectableOptionCount = 0;
  auto out = std::make_shared<E2E::Message>();
  auto* poll = out->mutable_pollcreationmessage();
  poll->set_name(name);
  for (const auto& o : optionNames) poll->add_options()->set_optionname(o);
  poll->set_selectableoptionscount(static_cast<uint32_t>(selectableOptionCount));
  out->mutable_messagecontextinfo()->set_messagesecret(std::string(secret.begin(), secret.end()));
  return out;
}

}  // namespace parlo
