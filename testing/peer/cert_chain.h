#pragma once

#include <cstdint>

#include "parlo/util/bytes.h"
#include "parlo/util/keys.h"

namespace meridian::testing::peer {

// Ways the peer can break the certificate chain it sends, one at a time.
enum class CertFault {
  None,
  IntermediateSignature,       // intermediate signature does not verify under the root
  LeafSignature,               // leaf signature does not verify under the intermediate key
  ShortIntermediateSignature,  // 63-byte intermediate signature
  IntermediateIssuerSerial,    // intermediate issuer serial 7 instead of 0
  LeafIssuerSerial,            // leaf issuer serial differs from the intermediate serial
  ShortIntermediateKey,        // 31-byte intermediate key
  LeafKeyMismatch,             // leaf key differs from the server static key in one byte
  LeafExpired,                 // leaf has no end of validity (the epoch)
  IntermediateNotYetValid,     // intermediate valid only from tomorrow
  MissingLeaf,                 // chain without a leaf certificate
  Garbage,                     // bytes that are no chain at all
};

// Serial numbers of the chain the peer makes.
inline constexpr uint32_t kIntermediateSerial = 1;
inline constexpr uint32_t kLeafSerial = 2;

// The serialised certificate chain for a server static key: an intermediate signed by root,
// a leaf for the static key signed by the intermediate, both valid around now (Unix seconds).
parlo::util::Bytes MakeCertChain(const parlo::util::keys::KeyPair& root, const parlo::util::keys::Key32& serverStatic,
                                 uint64_t now, CertFault fault = CertFault::None);

}  // namespace meridian::testing::peer
