/*
 * Converts bytes to base64 text and back, in the padded standard form and the unpadded URL form.
 * Both encoders share one routine that takes the alphabet and the padding choice, while each
 * decoder has its own loop and a reverse table built at compile time. Decoding stops at the first
 * bad byte and returns its position as an error.
 */
#include "parlo/util/base64.h"

#include <array>

namespace parlo::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit number, or to -1 outside the alphabet. The default is written
// first, since 0 is the valid value of "A".
constexpr std::array<std::int8_t, 256> buildReverse(const char* alphabet) {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kReverse = buildReverse(kAlphabet);
constexpr auto kURLReverse = buildReverse(kURLAlphabet);

Error badByte(std::size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 letters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left over gives two letters and "==", two bytes give three letters and "=". The
    // missing low bits are zero.
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) { return encode(data, kAlphabet, true); }

std::string Base64RawURLEncode(std::span<const std::uint8_t> data) { return encode(data, kURLAlphabet, false); }

Result<std::vector<std::uint8_t>> Base64RawURLDecode(std::string_view text) {
  // A last group of one letter cannot carry a whole byte.
  if (text.size() % 4 == 1) return fail(badByte(text.size() - 1));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes above 127 from becoming a negative index.
    const std::int8_t d = kURLReverse[static_cast<unsigned char>(text[i])];
    if (d < 0) return fail(badByte(i));
    v = (v << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(v >> bits));
      // Drops the bits already written, so v stays small however long the text is.
      v &= (1u << bits) - 1;
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Reports the start of the incomplete group: 6 letters give position 4.
  if (text.size() % 4 != 0) return fail(badByte(text.size() / 4 * 4));
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        // Padding only at the end, and nothing but padding after it.
        if (k == 2 && text[i + 3] != '=') return fail(badByte(i + 3));
        ++pad;
        v <<= 6;
        continue;
      }
      const std::int8_t d = kReverse[static_cast<unsigned char>(c)];
      // Once a "=" was seen, an ordinary letter is an error too.
      if (d < 0 || pad > 0) return fail(badByte(i + k));
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // "QQ==" gives v = 0x410000 and pad = 2, so the single byte 0x41 is written.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace parlo::util
