/*
 * Encrypts and decrypts with AES-CBC in three ways: a buffer in memory, a file in place, and a
 * stream that is hashed and authenticated as it passes. The operations get their context from
 * cbcCipher, which checks key and IV sizes, and feed cbcBlocks whole 16-byte blocks in order,
 * because the context carries the chain from one chunk to the next. Padding is added or removed by
 * hand around those calls, and failures come back as Result errors.
 */
#include "parlo/util/cbcutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "parlo/util/random.h"

namespace parlo::util::cbcutil {

namespace {

constexpr size_t kBlock = 16;
// Must stay a multiple of kBlock: a full chunk goes to the cipher without padding, and DecryptFile
// expects as many bytes out as it put in.
constexpr size_t kChunk = 32768;
// The HMAC is cut to this many bytes before it is written.
constexpr size_t kMacSize = 10;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdDeleter>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacDeleter>;

Error sysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// The AES block cipher in CBC mode without padding (padding is done here), so one context
// continues the chain across chunks.
Result<CipherCtx> cbcCipher(ByteView key, ByteView iv, bool encrypt) {
  const EVP_CIPHER* c = nullptr;
  switch (key.size()) {
    case 16:
      c = EVP_aes_128_cbc();
      break;
    case 24:
      c = EVP_aes_192_cbc();
      break;
    case 32:
      c = EVP_aes_256_cbc();
      break;
    default:
      return fail(Error("crypto/aes: invalid key size " + std::to_string(key.size())));
  }
  if (iv.size() != kBlock) return fail(Error("cipher.NewCBC: IV length must equal block size"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return fail(Error("openssl: cipher set-up failed"));
  }
  // With padding left on, a decrypting context would hold back its last block, and cbcBlocks would
  // fill less than the data it was given.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Runs whole blocks through the chain in place.
Result<void> cbcBlocks(EVP_CIPHER_CTX* ctx, MutableByteView data) {
  int n = 0;
  if (!data.empty() && EVP_CipherUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size())) != 1) {
    return fail(Error("openssl: CBC update failed"));
  }
  return ok();
}

// The last byte gives the number of bytes to remove: 16 bytes ending in 5 leave 11. The data must
// not be empty, which Decrypt checks before the call.
Result<MutableByteView> unpad(MutableByteView data) {
  const size_t n = data.back();
  if (n > data.size()) {
    return fail(
        Error("padding is greater then the length: " + std::to_string(n) + " / " + std::to_string(data.size())));
  }
  return data.first(data.size() - n);
}

}  // namespace

Result<PosixFile> PosixFile::Open(const std::string& path) {
  // Opened for both reading and writing because DecryptFile writes back into the same file.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(sysError(("open " + path).c_str()));
  return PosixFile(fd);
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked for, and 0 at the end of the file, so callers loop. A read
// interrupted by a signal is repeated.
Result<size_t> PosixFile::Read(MutableByteView out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(sysError("read"));
  }
}

// pwrite leaves the read position alone, which lets DecryptFile alternate Read and WriteAt on one
// file. Short writes are continued until the data is out.
Result<size_t> PosixFile::WriteAt(ByteView data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write"));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<uint64_t> PosixFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sysError("stat"));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> PosixFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(sysError("truncate"));
  return ok();
}

// Without an IV a random one is made and put in front of the result. With a given IV the result is
// ciphertext alone, and the caller has to keep the IV.
Result<Bytes> Encrypt(ByteView key, std::optional<ByteView> iv, ByteView plaintext) {
  Bytes randomIV;
  if (!iv) {
    randomIV = randomBytes(kBlock);
    iv = ByteView(randomIV);
  }
  auto ctx = cbcCipher(key, *iv, true);
  if (!ctx) return fail(ctx.error());
  const size_t s = plaintext.size() % kBlock;
  // There is padding in every case: 5 bytes get 11 more, and a full 16 get another 16, so the last
  // byte can be read as a length.
  const size_t p = kBlock - s;
  const size_t prefix = randomIV.size();
  Bytes out;
  // The extra kMacSize leaves room for a caller to append a tag without a reallocation.
  out.reserve(prefix + plaintext.size() + p + kMacSize);
  out.insert(out.end(), randomIV.begin(), randomIV.end());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.insert(out.end(), p, static_cast<uint8_t>(p));
  // The prefix is skipped, so the IV stays readable in front of the ciphertext.
  if (auto r = cbcBlocks(ctx->get(), MutableByteView(out).subspan(prefix)); !r) return fail(r.error());
  return out;
}

// Works in place: the returned view points into the caller's buffer and is shorter by the padding.
Result<MutableByteView> Decrypt(ByteView key, ByteView iv, MutableByteView ciphertext) {
  auto ctx = cbcCipher(key, iv, false);
  if (!ctx) return fail(ctx.error());
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return fail(Error("ciphertext isn't a multiple of block size: " + std::to_string(ciphertext.size()) + " / 16"));
  }
  if (auto r = cbcBlocks(ctx->get(), ciphertext); !r) return fail(r.error());
  return unpad(ciphertext);
}

// Reads from the current position, which must be the start of the file, and writes each chunk back
// at the offset it came from. An empty file passes through unchanged.
Result<void> DecryptFile(ByteView key, ByteView iv, File& file) {
  auto ctx = cbcCipher(key, iv, false);
  if (!ctx) return fail(ctx.error());
  auto size = file.Size();
  if (!size) return fail(Error::wrap("failed to stat file", size.error()));
  if (*size % kBlock != 0) {
    return fail(Error("file size is not a multiple of the block size: " + std::to_string(*size) + " / 16"));
  }
  Bytes buf(static_cast<size_t>(std::min<uint64_t>(*size, kChunk)));
  uint64_t pos = 0;
  uint8_t last = 0;
  while (pos < *size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), *size - pos));
    MutableByteView chunk(buf.data(), want);
    size_t got = 0;
    // Read may deliver less than asked for, and the cipher needs the whole chunk, so this gathers
    // it first.
    while (got < want) {
      auto n = file.Read(chunk.subspan(got));
      if (!n) return fail(Error::wrap("failed to read file", n.error()));
      if (*n == 0) break;
      got += *n;
    }
    if (got != want) {
      return fail(Error("failed to read full buffer: " + std::to_string(got) + " / " + std::to_string(want)));
    }
    if (auto r = cbcBlocks(ctx->get(), chunk); !r) return fail(r.error());
    auto w = file.WriteAt(chunk, pos);
    if (!w) return fail(Error::wrap("failed to write file", w.error()));
    if (*w != want) {
      return fail(Error("failed to write full buffer: " + std::to_string(*w) + " / " + std::to_string(want)));
    }
    pos += want;
    // After the loop this holds the final plaintext byte, which is the padding length. A file of
    // 48 bytes ending in 5 is cut to 43.
    last = chunk.back();
  }
  if (last > *size) {
    return fail(Error("padding is greater then the length: " + std::to_string(last) + " / " + std::to_string(*size)));
  }
  if (auto t = file.Truncate(*size - last); !t)
    return fail(Error::wrap("failed to truncate file to remove padding", t.error()));
  return ok();
}

// Reads to the end of the input and writes ciphertext followed by the shortened HMAC. The HMAC
// covers the IV and the ciphertext; the IV itself is not written, so the reader must have it
// already. The ciphertext hash and length include the tag, so they describe the output as written.
Result<StreamResult> EncryptStream(ByteView key, ByteView iv, ByteView macKey, Reader& in, Writer& out) {
  auto ctx = cbcCipher(key, iv, true);
  if (!ctx) return fail(Error::wrap("failed to create cipher", ctx.error()));
  MdCtx plainSum(EVP_MD_CTX_new());
  MdCtx cipherSum(EVP_MD_CTX_new());
  EVP_MAC* macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacCtx mac(macAlg != nullptr ? EVP_MAC_CTX_new(macAlg) : nullptr);
  // The context holds its own reference to the algorithm, so this one can be released at once.
  EVP_MAC_free(macAlg);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // A null key would tell EVP_MAC_init that no key is given, so an empty one needs a real address.
  static const uint8_t kEmpty = 0;
  if (!plainSum || !cipherSum || !mac || EVP_DigestInit_ex(plainSum.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestInit_ex(cipherSum.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_MAC_init(mac.get(), macKey.empty() ? &kEmpty : macKey.data(), macKey.size(), params) != 1 ||
      EVP_MAC_update(mac.get(), iv.data(), iv.size()) != 1) {
    return fail(Error::wrap("failed to create cipher", Error("openssl: digest set-up failed")));
  }
  StreamResult res;
  Bytes buf(kChunk + kBlock);
  for (bool last = false; !last;) {
    size_t got = 0;
    while (got < kChunk) {
      auto n = in.Read(MutableByteView(buf.data() + got, kChunk - got));
      if (!n) return fail(Error::wrap("failed to read file", n.error()));
      if (*n == 0) {
        last = true;
        break;
      }
      got += *n;
    }
    EVP_DigestUpdate(plainSum.get(), buf.data(), got);
    res.PlaintextLength += got;
    if (last) {
      // Input of 40000 bytes arrives as 32768 and 7232. 40000 is a multiple of 16, so 16 bytes are
      // added, and the output is 40016 bytes plus the 10 of the tag. If the input ends exactly on
      // a chunk, one more round writes just the padding.
      const size_t p = kBlock - res.PlaintextLength % kBlock;
      std::memset(buf.data() + got, static_cast<int>(p), p);
      got += p;
    }
    MutableByteView chunk(buf.data(), got);
    if (auto r = cbcBlocks(ctx->get(), chunk); !r) return fail(r.error());
    // Runs after the cipher step because the buffer now holds ciphertext; the plaintext hash had
    // to be updated before it.
    EVP_MAC_update(mac.get(), chunk.data(), chunk.size());
    EVP_DigestUpdate(cipherSum.get(), chunk.data(), chunk.size());
    if (auto w = out.Write(chunk); !w) return fail(Error::wrap("failed to write file", w.error()));
    res.CiphertextLength += chunk.size();
  }
  uint8_t fullMac[32];
  size_t macLen = 0;
  EVP_MAC_final(mac.get(), fullMac, &macLen, sizeof fullMac);
  ByteView tag(fullMac, kMacSize);
  // The tag must enter this hash before it is finalized below.
  EVP_DigestUpdate(cipherSum.get(), tag.data(), tag.size());
  if (auto w = out.Write(tag); !w) return fail(Error::wrap("failed to write checksum to file", w.error()));
  res.CiphertextLength += kMacSize;
  unsigned len = 0;
  EVP_DigestFinal_ex(plainSum.get(), res.PlaintextSHA256.data(), &len);
  EVP_DigestFinal_ex(cipherSum.get(), res.CiphertextSHA256.data(), &len);
  return res;
}

}  // namespace parlo::util::cbcutil
