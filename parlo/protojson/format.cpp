/*
 * Appends JSON strings, numbers and base64 to a string the caller owns, and repairs text that was
 * read. Nothing here clears the output, so calls can be chained to build a document. Both text
 * writers walk their input in the same way: runs of plain bytes are copied whole, and other bytes
 * go through one UTF-8 check that replaces each invalid byte.
 */
#include "parlo/protojson/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace parlo::protojson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and numbers above U+10FFFF are not valid).
size_t utf8Length(std::string_view s, size_t i, unsigned& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = b(0);
  const size_t left = s.size() - i;
  // Tests the bound before reading, so a sequence cut off at the end of s counts as invalid.
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms. C3 A9 gives (3 << 6) |
  // 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // E0 80 80 decodes to 0 and is overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  // ASCII bytes end here too, so callers must handle bytes below 0x80 first.
  return 0;
}

template <class T>
void appendShortest(std::string& out, T v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const T a = std::fabs(v);
  // 1e-6 is still written as 0.000001, while 1e-7 and 1e21 take an exponent. Zero is excluded
  // because it would pass the lower test. These limits also keep fixed output within 25
  // characters, well inside buf.
  const bool exponent = a != 0 && (a < static_cast<T>(1e-6) || a >= static_cast<T>(1e21));
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (!exponent) {
    out += text;
    return;
  }
  // to_chars writes at least two exponent digits (1e-07); JSON readers and writers of the
  // other side use none of the leading zeros.
  const size_t e = text.find('e');
  out.append(text.substr(0, e + 2));  // mantissa, 'e' and sign
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
}

}  // namespace

namespace {

// Printable ASCII that goes into a JSON string as it is.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void appendString(std::string& out, std::string_view s) {
  // A lower bound: it covers the text and two quotes, and escapes grow the string further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain characters, most of any text, are copied at once.
    size_t plain = i;
    while (plain < s.size() && kPlain[static_cast<unsigned char>(s[plain])]) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t n = utf8Length(s, i, cp);
    if (n == 0) {
      // One replacement per invalid byte, then a fresh start at the next: E2 82 41 gives two
      // replacements and an A.
      out += "\\ufffd";
      ++i;
    } else {
      // Valid in JSON, but older JavaScript treats these two as line ends inside string literals.
      if (cp == 0x2028 || cp == 0x2029) {
        appendUnicodeEscape(out, cp);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  out += '"';
}

void appendDouble(std::string& out, double v) { appendShortest(out, v); }

// Keeps the float type: 0.1f is written as 0.1, whereas widening it to double would print the
// extra digits.
void appendFloat(std::string& out, float v) { appendShortest(out, v); }

// No character of the base64 alphabet needs escaping in JSON, so quotes are enough.
void appendBase64(std::string& out, std::string_view bytes) {
  out += '"';
  appendBase64Digits(out, bytes);
  out += '"';
}

void appendBase64Digits(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Exact size with padding: 5 bytes make (5 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. A single FF gives "/w==", and two bytes give three
    // characters and one '='.
    const uint32_t n = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
}

// Unlike appendString, adds no quotes or escapes; empty input appends nothing.
void appendReadText(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      size_t ascii = i + 1;
      while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
      out.append(s.data() + i, ascii - i);
      i = ascii;
      continue;
    }
    unsigned cp = 0;
    const size_t n = utf8Length(s, i, cp);
    if (n == 0) {
      // U+FFFD as raw UTF-8: one bad byte becomes three, so the output can outgrow the
      // reservation.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

}  // namespace parlo::protojson
