/*
 * Checks the digest, CTR, HKDF, GCM and CBC helpers against fixed vectors or against OpenSSL
 * called directly, then feeds them input they must refuse. Inputs are mostly written as hex and
 * decoded by a small helper, while the CBC tests build theirs and compare with a reference
 * encryption made here. In-memory reader and writer classes stand at the two ends of the streaming
 * encryption, and a temporary file serves the in-place decryption. Where a message is compared in
 * full, its wording is part of what the test fixes.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "parlo/util/bytes.h"
#include "parlo/util/cbcutil.h"
#include "parlo/util/ctrutil.h"
#include "parlo/util/digest.h"
#include "parlo/util/gcmutil.h"
#include "parlo/util/hkdfutil.h"

namespace parlo::util {
namespace {

// A malformed string is reported through EXPECT_TRUE, which does not stop the test, so later
// failures may only follow from it.
Bytes hex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(hexDecode(h, b)) << h;
  return b;
}

TEST(Digest, PublishedVectors) {
  EXPECT_EQ(hexEncode(SHA256Sum(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(SHA256Sum({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, case 2.
  EXPECT_EQ(hexEncode(HMACSHA256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexEncode(PBKDF2SHA256(asBytes("password"), asBytes("salt"), 1)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(hexEncode(PBKDF2SHA256(asBytes("password"), asBytes("salt"), 4096)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

TEST(Ctr, Sp80038aVectorAndSizes) {
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  auto enc = ctrutil::XORKeyStream(key, iv, plain);
  ASSERT_TRUE(enc);
  EXPECT_EQ(hexEncode(*enc), "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
  // CTR XORs the data with a keystream that depends on key and IV alone, so applying it a second
  // time restores the plaintext.
  EXPECT_EQ(ctrutil::XORKeyStream(key, iv, *enc).value(), plain);
  // A 16-byte key is valid for AES-128, yet this helper refuses it, as it does an IV shorter than
  // the 16-byte block.
  EXPECT_FALSE(ctrutil::XORKeyStream(Bytes(16), iv, plain));
  EXPECT_FALSE(ctrutil::XORKeyStream(key, Bytes(12), plain));
}

TEST(Hkdf, Rfc5869Cases) {
  struct Case {
    std::string ikm, salt, info;
    uint8_t length;
    std::string okm;
  };
  const std::string ikm(44, 'b');  // 22 bytes of 0x0b
  std::string ikmHex;
  for (int i = 0; i < 22; ++i) ikmHex += "0b";
  const Case cases[] = {
      {ikmHex, "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikmHex, "", "", 42, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(hkdfutil::SHA256(hex(c.ikm), hex(c.salt), hex(c.info), c.length)), c.okm);
  }
  const Bytes key = hex(ikmHex);
  EXPECT_TRUE(hkdfutil::SHA256(key, {}, {}, 0).empty());
  // 255 is the largest length a uint8_t can carry. It takes eight 32-byte HMAC blocks, the last
  // one cut short, while 40 bytes take two.
  const Bytes longer = hkdfutil::SHA256(key, {}, asBytes("x"), 255);
  const Bytes shorter = hkdfutil::SHA256(key, {}, asBytes("x"), 40);
  ASSERT_EQ(longer.size(), 255u);
  // HKDF derives each block from the one before and not from the requested length, so a shorter
  // output must be a prefix of a longer one.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
  EXPECT_EQ(hkdfutil::SHA256(key, {}, asBytes("x"), 40), shorter);
}

TEST(Gcm, KnownVectorAndTampering) {
  // The AES-128 test case 3 of the published GCM test vectors.
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308");
  const Bytes iv = hex("cafebabefacedbaddecaf888");
  const Bytes pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255");
  auto ct = gcmutil::Encrypt(key, iv, pt, {});
  ASSERT_TRUE(ct);
  EXPECT_EQ(
      hexEncode(*ct),
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
      "73d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4");
  // The 16 extra bytes are the authentication tag after the ciphertext: 64 bytes of plaintext give
  // 80.
  EXPECT_EQ(ct->size(), pt.size() + 16);
  auto back = gcmutil::Decrypt(key, iv, *ct, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pt);

  // One prepared key seals and opens in turn, a refused message among them: every call sets
  // its own direction and leaves the key as it was.
  auto aead = gcmutil::Prepare(key);
  ASSERT_TRUE(aead);
  Bytes forged = *ct;
  // One changed bit in the ciphertext is enough for the tag check to fail.
  forged.front() ^= 1;
  for (int round = 0; round < 2; ++round) {
    auto sealedAgain = aead->Seal(iv, pt, {});
    ASSERT_TRUE(sealedAgain);
    EXPECT_EQ(*sealedAgain, *ct);
    // The refused message sits between a seal and a good open, so state left behind by the failure
    // would show in the next call or the next round.
    EXPECT_FALSE(aead->Open(iv, forged, {}));
    auto opened = aead->Open(iv, *ct, {});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
  }

  const Bytes key256(32, 7);
  auto sealed = gcmutil::Encrypt(key256, iv, pt, asBytes("ad"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(gcmutil::Decrypt(key256, iv, *sealed, asBytes("ad")));
  // Additional data is authenticated but not part of the output, so the opener must supply the
  // same bytes; a change of case is a mismatch.
  auto wrongAd = gcmutil::Decrypt(key256, iv, *sealed, asBytes("AD"));
  ASSERT_FALSE(wrongAd);
  EXPECT_TRUE(wrongAd.error().is(gcmutil::ErrMessageAuthenticationFailed));
  Bytes flipped = *sealed;
  // The last byte belongs to the tag, so this covers a damaged tag where the forged message above
  // had damaged ciphertext.
  flipped.back() ^= 1;
  EXPECT_FALSE(gcmutil::Decrypt(key256, iv, flipped, asBytes("ad")));
  // 15 bytes cannot even hold the 16-byte tag, so the input must be refused before any split into
  // ciphertext and tag.
  EXPECT_FALSE(gcmutil::Decrypt(key256, iv, ByteView(*sealed).first(15), {}));

  auto badKey = gcmutil::Prepare(Bytes(15, 0));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message(), "failed to initialize AES cipher: crypto/aes: invalid key size 15");
}

// The reference: OpenSSL's own CBC with PKCS#7 padding.
Bytes referenceCbc(ByteView key, ByteView iv, ByteView pt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // PKCS#7 adds between 1 and 16 bytes, so 16 spare bytes are enough for every length.
  Bytes out(pt.size() + 16);
  int n = 0;
  int m = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(pt.size()));
  // Update holds back an incomplete block; Final pads it and writes it after the n bytes already
  // produced, so the real length is n + m.
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(Cbc, EncryptMatchesReferenceAndRoundTrips) {
  const Bytes key(32, 0x11);
  const Bytes iv(16, 0x22);
  // The lengths sit on both sides of the block boundary, where the amount of padding changes.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Bytes pt(len);
    for (size_t i = 0; i < len; ++i) pt[i] = static_cast<uint8_t>(i * 7);
    auto ct = cbcutil::Encrypt(key, ByteView(iv), pt);
    ASSERT_TRUE(ct);
    EXPECT_EQ(*ct, referenceCbc(key, iv, pt)) << len;
    // A full block of padding is added when the plaintext already fits: 16 gives 16 - 0 + 16 = 32,
    // 15 gives 15 - 15 + 16 = 16, and empty input gives 16.
    EXPECT_EQ(ct->size(), len - len % 16 + 16);
    // Callers can append the 10-byte MAC without a reallocation.
    EXPECT_GE(ct->capacity(), ct->size() + 10);
    // Decrypt overwrites its buffer and returns a view into it, so it works on a copy that must
    // stay alive while plain is read.
    auto copy = *ct;
    auto plain = cbcutil::Decrypt(key, iv, copy);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(plain->begin(), plain->end()), pt);

    auto withIV = cbcutil::Encrypt(key, std::nullopt, pt);
    ASSERT_TRUE(withIV);
    EXPECT_EQ(withIV->size(), ct->size() + 16);
    // The drawn IV is the first 16 bytes; it is cut off here and passed separately, as Decrypt
    // expects the bare chain.
    Bytes rest(withIV->begin() + 16, withIV->end());
    auto plain2 = cbcutil::Decrypt(key, ByteView(*withIV).first(16), rest);
    ASSERT_TRUE(plain2);
    EXPECT_EQ(Bytes(plain2->begin(), plain2->end()), pt);
  }
}

TEST(Cbc, DecryptErrors) {
  const Bytes key(32, 0x11);
  const Bytes iv(16, 0x22);
  struct Case {
    size_t length;
    std::string error;
  };
  // Zero is a multiple of 16, but empty input has no padding to read and is refused with the same
  // message.
  for (const auto& c : {Case{0, "ciphertext isn't a multiple of block size: 0 / 16"},
                        Case{15, "ciphertext isn't a multiple of block size: 15 / 16"}}) {
    Bytes data(c.length);
    auto r = cbcutil::Decrypt(key, iv, data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A block whose last plaintext byte is 0 keeps all 16 bytes; 17 is more than there is.
  for (uint8_t last : {uint8_t{0}, uint8_t{17}}) {
    Bytes block(16, 0x41);
    block[15] = last;
    auto ct = cbcutil::Encrypt(key, ByteView(iv), block);
    // Encrypt adds a whole padding block after these 16 bytes. Dropping it makes Decrypt take the
    // chosen byte at index 15 for the padding length.
    Bytes firstBlock(ct->begin(), ct->begin() + 16);
    auto r = cbcutil::Decrypt(key, iv, firstBlock);
    if (last == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), 16u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "padding is greater then the length: 17 / 16");
    }
  }
  Bytes data(16);
  EXPECT_FALSE(cbcutil::Decrypt(Bytes(10, 0), iv, data));
}

class BytesReader : public cbcutil::Reader {
 public:
  // Only the view is kept, so the bytes must outlive the reader.
  explicit BytesReader(ByteView d) : d_(d) {}
  Result<size_t> Read(MutableByteView out) override {
    // Short reads, as sockets and pipes give them.
    size_t n = std::min<size_t>({out.size(), d_.size() - pos_, 1000});
    std::copy_n(d_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    // n is capped by what remains, so pos_ never passes the end, and once it gets there Read
    // returns 0, the end of input.
    pos_ += n;
    return n;
  }

 private:
  ByteView d_;
  size_t pos_ = 0;
};
class BytesWriter : public cbcutil::Writer {
 public:
  Result<void> Write(ByteView data) override {
    out.insert(out.end(), data.begin(), data.end());
    return ok();
  }
  Bytes out;
};

// Calls OpenSSL directly, so the expected sums do not depend on the project's own digest helper.
std::array<uint8_t, 32> sha256(ByteView d) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

TEST(Cbc, EncryptStreamMediaFormat) {
  const Bytes key(32, 0x31);
  const Bytes iv(16, 0x32);
  const Bytes macKey(32, 0x33);
  // BytesReader gives at most 1000 bytes a call, which is 62 blocks and 8 bytes, so the longer
  // inputs also check that partial blocks are carried from one read to the next.
  for (size_t len : {size_t{0}, size_t{5}, size_t{32768}, size_t{70000}}) {
    Bytes pt(len);
    for (size_t i = 0; i < len; ++i) pt[i] = static_cast<uint8_t>(i);
    BytesReader in(pt);
    BytesWriter out;
    auto r = cbcutil::EncryptStream(key, iv, macKey, in, out);
    ASSERT_TRUE(r);
    const Bytes chain = referenceCbc(key, iv, pt);
    // For 5 bytes the chain is one block of 16 and the output 26 bytes.
    ASSERT_EQ(out.out.size(), chain.size() + 10) << len;
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), out.out.begin()));
    // The MAC covers the IV ahead of the chain, although the IV itself is not written to the
    // output.
    Bytes macInput = iv;
    macInput.insert(macInput.end(), chain.begin(), chain.end());
    uint8_t mac[32];
    size_t macLen = 0;
    char digest[] = "SHA256";
    EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, macKey.data(), macKey.size(), macInput.data(), macInput.size(),
              mac, sizeof mac, &macLen);
    // Only the first 10 of the 32 HMAC bytes are stored.
    EXPECT_TRUE(std::equal(mac, mac + 10, out.out.end() - 10));
    EXPECT_EQ(r->PlaintextLength, len);
    EXPECT_EQ(r->CiphertextLength, out.out.size());
    EXPECT_EQ(r->PlaintextSHA256, sha256(pt));
    // This sum runs over the chain and the 10 MAC bytes, not the chain alone.
    EXPECT_EQ(r->CiphertextSHA256, sha256(out.out));
  }
}

TEST(Cbc, DecryptFileInPlace) {
  const Bytes key(32, 0x41);
  const Bytes iv(16, 0x42);
  // The process id keeps test processes running at the same time from sharing one file.
  const std::string path = ::testing::TempDir() + "cbc_file_" + std::to_string(::getpid());
  // The stream is a temporary, so the data is flushed and the file closed before PosixFile opens
  // it.
  auto write = [&](ByteView data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  };
  auto read = [&] {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  };
  // The longest case is 65541 bytes, padded with 11 to 65552: two full 32 KiB chunks and a last
  // one of 16 bytes, of which 5 remain.
  for (size_t len : {size_t{0}, size_t{100}, size_t{32768 * 2 + 5}}) {
    Bytes pt(len, 0x5a);
    // For length 0 the file is truly empty, without even a padding block, and DecryptFile must
    // accept it and leave it empty.
    write(len == 0 ? Bytes{} : *cbcutil::Encrypt(key, ByteView(iv), pt));
    auto f = cbcutil::PosixFile::Open(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(cbcutil::DecryptFile(key, iv, *f)) << len;
    EXPECT_EQ(read(), pt);
  }
  const Bytes odd(20, 1);
  write(odd);
  auto f = cbcutil::PosixFile::Open(path);
  auto r = cbcutil::DecryptFile(key, iv, *f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file size is not a multiple of the block size: 20 / 16");
  // The size is refused before anything is written, so the file keeps its bytes.
  EXPECT_EQ(read(), odd);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace parlo::util
