#pragma once

// The plain functions of message reception: payload padding, the key derivation of message
// secrets and the named errors of Signal decryption. The client's reception methods are in
// client.h.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlo/types/events/message.h"
#include "parlo/types/jid.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace WACommon {
class MessageKey;
}

namespace parlo {

// What the Signal-protocol library reports, as errors callers can tell apart.
inline const util::ErrorCode ErrUntrustedIdentity{"untrusted identity"};
inline const util::ErrorCode ErrOldCounter{"message with old counter"};
inline const util::ErrorCode ErrNoSenderKey{"no sender key"};

// Appends 1 to 15 bytes, each holding the pad length, drawn from the secure random source.
util::Bytes padMessage(util::Bytes plaintext);
// Strips the padding of a version-2 payload; version 3 is returned unchanged.
util::Result<util::Bytes> unpadMessage(util::Bytes plaintext, int version);
bool isValidPadding(util::ByteView plaintext);

// The hash a ciphertext is kept under in the decrypted-event buffer.
util::Bytes decryptedBufferKey(util::ByteView ciphertext, const std::vector<std::string>& extra);

// The use case of a key derived from a message secret; part of the derivation input.
using MsgSecretType = std::string_view;
inline constexpr MsgSecretType MsgSecretPollVote = "Poll Vote";
inline constexpr MsgSecretType MsgSecretReaction = "Enc Reaction";
inline constexpr MsgSecretType MsgSecretComment = "Enc Comment";
inline constexpr MsgSecretType MsgSecretEventResponse = "Event Response";
inline constexpr MsgSecretType MsgSecretEventEdit = "Event Edit";
inline constexpr MsgSecretType MsgSecretMessageEdit = "Message Edit";
inline constexpr MsgSecretType MsgSecretPollEdit = "Poll Edit";
inline constexpr MsgSecretType MsgSecretReportToken = "Report Token";
inline constexpr MsgSecretType MsgSecretBotMsg = "";

// The 32-byte key of one modification and, for the use cases that have it, the additional
// data of its AES-GCM seal.
std::pair<util::Bytes, std::optional<util::Bytes>> generateMsgSecretKey(MsgSecretType modificationType,
                                                                        const types::JID& modificationSender,
                                                                        const std::string& origMsgID,
                                                                        const types::JID& origMsgSender,
                                                                        util::ByteView origMsgSecret);
// The sender of the message a modification's key points at.
util::Result<types::JID> getOrigSenderFromKey(const types::events::Message& msg, const WACommon::MessageKey& key);
// The key naming a message.
WACommon::MessageKey getKeyFromInfo(const types::MessageInfo& msgInfo);
// SHA-256 of each option name.
std::vector<util::Bytes> HashPollOptions(const std::vector<std::string>& optionNames);

}  // namespace parlo
