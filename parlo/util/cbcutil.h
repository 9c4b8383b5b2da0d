#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace parlo::util::cbcutil {

// The file handle DecryptFile rewrites in place: sequential reads from its start, writes at
// an offset, its size and truncation.
class File {
 public:
  virtual ~File() = default;
  // Up to out.size() bytes; 0 at the end of the file.
  virtual Result<size_t> Read(MutableByteView out) = 0;
  virtual Result<size_t> WriteAt(ByteView data, uint64_t offset) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Result<void> Truncate(uint64_t size) = 0;
};

// A File over a POSIX descriptor, closed on destruction.
class PosixFile : public File {
 public:
  // Opens an existing file for reading and writing.
  static Result<PosixFile> Open(const std::string& path);
  PosixFile(PosixFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PosixFile& operator=(PosixFile&&) = delete;
  ~PosixFile() override;

  Result<size_t> Read(MutableByteView out) override;
  Result<size_t> WriteAt(ByteView data, uint64_t offset) override;
  Result<uint64_t> Size() override;
  Result<void> Truncate(uint64_t size) override;

 private:
  explicit PosixFile(int fd) : fd_(fd) {}
  int fd_;
};

// Streams for EncryptStream. Read returns 0 at the end of the input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(MutableByteView out) = 0;
};
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Result<void> Write(ByteView data) = 0;
};

// AES-CBC with PKCS#7 padding. With an IV the result is the bare chain; without one a random
// IV is drawn and put in front of it. The result has room for 10 more bytes (the media MAC).
Result<Bytes> Encrypt(ByteView key, std::optional<ByteView> iv, ByteView plaintext);
// Decrypts in the caller's buffer and returns the unpadded prefix of it.
Result<MutableByteView> Decrypt(ByteView key, ByteView iv, MutableByteView ciphertext);
// Decrypts a whole file in place, 32 KiB at a time, and truncates the padding away. The file
// must be positioned at its start.
Result<void> DecryptFile(ByteView key, ByteView iv, File& file);

struct StreamResult {
  std::array<uint8_t, 32> PlaintextSHA256{};
  std::array<uint8_t, 32> CiphertextSHA256{};
  uint64_t PlaintextLength = 0;
  uint64_t CiphertextLength = 0;
};

// The service's media encryption format: the CBC chain of the padded plaintext followed by
// the first 10 bytes of HMAC-SHA256(macKey, iv | chain), with the sums over plaintext and
// over everything written.
Result<StreamResult> EncryptStream(ByteView key, ByteView iv, ByteView macKey, Reader& plaintext, Writer& ciphertext);

}  // namespace parlo::util::cbcutil
