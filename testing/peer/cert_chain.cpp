/*
 * Builds a two-level certificate chain for a server key, with at most one chosen fault in it. Each
 * certificate's details are filled in, serialised and only then signed, so a fault in the details
 * still carries a matching signature and shows up alone. The intermediate key is new on every
 * call; only root and the server key come from the caller.
 */
#include "testing/peer/cert_chain.h"

#include "waCert/WACert.pb.h"

namespace meridian::testing::peer {

using parlo::util::Bytes;
using parlo::util::keys::KeyPair;

namespace {

std::string serialize(const google::protobuf::MessageLite& m) {
  std::string out;
  m.SerializePartialToString(&out);
  return out;
}

void sign(WACert::CertChain_NoiseCertificate& cert, const parlo::util::keys::Key32& priv, bool corrupt) {
  auto sig = parlo::util::keys::SignMessage(priv, parlo::util::asBytes(cert.details()));
  // Changes one bit and keeps the length, so the signature fails on verification, not on its size.
  if (corrupt) sig[10] ^= 0x01;
  cert.set_signature(sig.data(), sig.size());
}

}  // namespace

Bytes MakeCertChain(const KeyPair& root, const parlo::util::keys::Key32& serverStatic, uint64_t now, CertFault fault) {
  if (fault == CertFault::Garbage) return Bytes{0xff, 0xff, 0xff, 0x01};
  const KeyPair intermediateKey = parlo::util::keys::NewKeyPair();

  WACert::CertChain_NoiseCertificate_Details inter;
  inter.set_serial(kIntermediateSerial);
  inter.set_issuerserial(fault == CertFault::IntermediateIssuerSerial ? 7 : 0);
  // Passing 31 as the length drops the key's last byte.
  inter.set_key(intermediateKey.Pub.data(), fault == CertFault::ShortIntermediateKey ? 31 : 32);
  inter.set_notbefore(fault == CertFault::IntermediateNotYetValid ? now + 86400 : now - 3600);
  inter.set_notafter(now + 30 * 86400);

  WACert::CertChain_NoiseCertificate_Details leaf;
  leaf.set_serial(kLeafSerial);
  leaf.set_issuerserial(fault == CertFault::LeafIssuerSerial ? kIntermediateSerial + 5 : kIntermediateSerial);
  auto key = serverStatic;
  // Alters the local copy, so the caller's key stays as it was.
  if (fault == CertFault::LeafKeyMismatch) key[31] ^= 0x01;
  leaf.set_key(key.data(), key.size());
  leaf.set_notbefore(now - 3600);
  if (fault != CertFault::LeafExpired) leaf.set_notafter(now + 7 * 86400);

  WACert::CertChain chain;
  auto* i = chain.mutable_intermediate();
  i->set_details(serialize(inter));
  sign(*i, root.Priv, fault == CertFault::IntermediateSignature);
  // Must follow sign, which sets the whole signature anew.
  if (fault == CertFault::ShortIntermediateSignature) i->mutable_signature()->resize(63);
  if (fault != CertFault::MissingLeaf) {
    auto* l = chain.mutable_leaf();
    l->set_details(serialize(leaf));
    sign(*l, intermediateKey.Priv, fault == CertFault::LeafSignature);
  }
  return parlo::util::toBytes(serialize(chain));
}

}  // namespace meridian::testing::peer
