#pragma once

// Device linking helpers that hold no client state: the linking-code alphabet, the
// phone-code key wrapping and the signatures of the device identity.
#include <string>
#include <string_view>

#include "parlo/binary/node.h"
#include "parlo/util/bytes.h"
#include "parlo/util/digest.h"
#include "parlo/util/keys.h"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}

namespace parlo {

inline constexpr uint8_t AdvAccountSignaturePrefix[] = {0x06, 0x00};
inline constexpr uint8_t AdvDeviceSignaturePrefix[] = {0x06, 0x01};
inline constexpr uint8_t AdvHostedAccountSignaturePrefix[] = {0x06, 0x05};

// Base32 (RFC 4648, "=" padding) over the alphabet the service fixes for linking codes.
inline constexpr std::string_view LinkingBase32Alphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
std::string linkingBase32(util::ByteView data);
// "ABCDEFGH" as "ABCD-EFGH".
std::string formatLinkingCode(std::string_view code);

// PBKDF2 rounds of the key that wraps the ephemeral keys of phone-code linking.
inline constexpr uint32_t LinkCodeKeyIterations = 131072;
util::Digest32 linkCodeKey(std::string_view code, util::ByteView salt);

struct CompanionEphemeralKey {
  util::keys::KeyPair keyPair;
  util::Bytes wrapped;  // salt (32), IV (16), encrypted public key (32)
  std::string code;     // 8 characters, no dash
};
CompanionEphemeralKey generateCompanionEphemeralKey();

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const util::keys::KeyPair& identityKey,
                            bool hosted);
util::keys::Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                                const util::keys::KeyPair& identityKey);

// The kind of a node's content, for error texts.
std::string contentTypeName(const binary::NodeContent& content);

}  // namespace parlo
