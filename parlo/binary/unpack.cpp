/*
 * Turns a framed payload into plain node bytes. The first byte holds flags, and one bit of it
 * decides whether the rest is handed on as it stands or inflated as a zlib stream. For compressed
 * data the two-byte header is checked first, so that a bad header gets its own error, and
 * inflation then runs under a size limit. Failures come back as error values.
 */
#include <zlib.h>

#include "parlo/binary/codec.h"

namespace parlo::binary {

namespace {

// Tested as a bit, not as the whole byte: flag values 2 and 3 both mean compressed, 1 does not.
constexpr std::uint8_t kCompressed = 2;

util::Error readerError(const util::Error& header) {
  return util::Error::withCause("failed to create zlib reader: " + header.message(), header);
}

}  // namespace

std::optional<util::Error> ZlibHeaderError(std::span<const std::uint8_t> z) {
  if (z.size() < 2) return util::Error(z.empty() ? "EOF" : "unexpected EOF");
  const unsigned cmf = z[0];
  const unsigned flg = z[1];
  // Example: 0x78 0x9c passes, since the low nibble is 8 (deflate), the high nibble 7 (the largest
  // window), and 0x789c = 30876 = 31 * 996.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) return util::Error("zlib: invalid header");
  if ((flg & 0x20) != 0) return util::Error("zlib: invalid dictionary");
  return std::nullopt;
}

util::Result<Bytes> InflateZlib(std::span<const std::uint8_t> z, std::size_t maxSize) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return util::fail(util::Error("zlib: out of memory"));
  // Declared only after inflateInit succeeded, so each return below releases the zlib state
  // exactly once.
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  Bytes out;
  // The spare byte past maxSize separates output that just fits from output that is too large.
  // With maxSize 1000, the buffer stops growing at 1001 bytes.
  out.resize(std::min<std::size_t>(std::max<std::size_t>(z.size() * 4, 256), maxSize + 1));
  zs.next_in = const_cast<Bytef*>(z.data());
  std::size_t produced = 0;
  std::size_t inputLeft = z.size();
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > maxSize) {
        return util::fail(
            util::Error(ErrLimitExceeded, "inflated payload larger than " + std::to_string(maxSize) + " bytes"));
      }
      out.resize(std::min(out.size() * 2, maxSize + 1));
    }
    // zlib counts in uInt, which can be narrower than size_t, so both sides are fed in pieces of
    // at most 1 GiB. next_out is set again each round because a resize may move the buffer, while
    // next_in is advanced by inflate itself.
    const auto inChunk = static_cast<uInt>(std::min<std::size_t>(inputLeft, 1u << 30));
    const auto outChunk = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    zs.avail_in = inChunk;
    zs.next_out = out.data() + produced;
    zs.avail_out = outChunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += outChunk - zs.avail_out;
    inputLeft -= inChunk - zs.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      const std::string msg = zs.msg != nullptr ? zs.msg : "invalid data";
      return util::fail(util::Error(msg == "incorrect data check" ? "zlib: invalid checksum" : "flate: " + msg));
    }
    if (rc == Z_MEM_ERROR) return util::fail(util::Error("zlib: out of memory"));
    // No progress with the input used up and output room left means a truncated stream. With no
    // output room left, the loop goes round and grows the buffer instead.
    if (rc == Z_BUF_ERROR && inputLeft == 0 && zs.avail_out != 0) return util::fail(util::Error("unexpected EOF"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return util::fail(util::Error("flate: corrupt input"));
  }
  // A stream can end just as it fills the spare byte, leaving the loop before the check at its top
  // runs.
  if (produced > maxSize) {
    return util::fail(
        util::Error(ErrLimitExceeded, "inflated payload larger than " + std::to_string(maxSize) + " bytes"));
  }
  out.resize(produced);
  return out;
}

util::Result<Unpacked> Unpack(std::span<const std::uint8_t> payload, const Limits& limits) {
  if (payload.empty()) return util::fail(util::Error("empty payload"));
  const auto rest = payload.subspan(1);
  if ((payload[0] & kCompressed) == 0) return Unpacked(rest);
  // A payload of the flag byte alone, with the compressed bit set, ends here with "EOF" as the
  // cause.
  if (auto err = ZlibHeaderError(rest)) return util::fail(readerError(*err));
  auto out = InflateZlib(rest, limits.maxInflatedSize);
  if (!out) return util::fail(out.error());
  return Unpacked(std::move(*out));
}

}  // namespace parlo::binary
