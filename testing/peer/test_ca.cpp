/*
 * Builds a self-signed CA and a localhost server certificate in memory with OpenSSL, and returns
 * both as PEM together with the server's private key. MakeTestCertificates generates two P-256
 * keys, makeCert fills in and signs each certificate, and pem turns the results into text. The CA
 * has to be made first, because its name and key go into signing the server certificate. The CA's
 * private key is not part of the result.
 */
#include "testing/peer/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace meridian::testing::peer {

namespace {

using parlo::util::Error;

struct Del {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Del>;

// The context gives OpenSSL the issuer and subject for values that refer to them. X509_add_ext
// stores a copy, so ext is freed here whether or not adding it worked.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  const bool good = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return good;
}

// A null issuer makes the certificate its own signer, and a null issuerKey signs with key. Returns
// null when an extension or the signature fails.
Own<X509> makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  Own<X509> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The subject must be filled in before this, since for the CA signer is cert itself and its own
  // name is copied.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool good = ca ? addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                       addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                       addExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
                       addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!good || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

template <class Write>
std::string pem(Write&& write) {
  Own<BIO> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string is built before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

parlo::util::Result<TestCertificates> MakeTestCertificates() {
  Own<EVP_PKEY> caKey(EVP_EC_gen("P-256"));
  Own<EVP_PKEY> serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return parlo::util::fail(Error("failed to generate test keys"));
  auto ca = makeCert(caKey.get(), "Meridian test CA", nullptr, nullptr, 1, true);
  if (!ca) return parlo::util::fail(Error("failed to make test CA"));
  auto server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, false);
  if (!server) return parlo::util::fail(Error("failed to make test server certificate"));
  TestCertificates out;
  out.caPem = pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
  out.serverCertPem = pem([&](BIO* b) { PEM_write_bio_X509(b, server.get()); });
  out.serverKeyPem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace meridian::testing::peer
