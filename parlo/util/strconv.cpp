#include "parlo/util/strconv.h"

#include <limits>

namespace parlo::util {

namespace {

Error numberError(const ErrorCode& code, std::string_view text) {
  return Error(code, "parsing " + Quote(text) + ": " + std::string(code.text));
}

// The magnitude of a decimal text that may not exceed `limit`.
Result<std::uint64_t> parseDigits(std::string_view digits, std::string_view whole, std::uint64_t limit) {
  if (digits.empty()) return fail(numberError(ErrSyntax, whole));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(numberError(ErrSyntax, whole));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return fail(numberError(ErrRange, whole));
  return v;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  auto v = parseDigits(digits, text, limit);
  if (!v) return fail(v.error());
  if (negative) return static_cast<std::int64_t>(~*v + 1);
  return static_cast<std::int64_t>(*v);
}

Result<std::uint64_t> ParseUint(std::string_view text) {
  return parseDigits(text, text, std::numeric_limits<std::uint64_t>::max());
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return fail(numberError(ErrSyntax, text));
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(ch);
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// The integer part and, when not zero, the fraction of v / 10^digits, trailing zeros dropped.
std::string decimalFraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // The magnitude as unsigned, so the most negative duration has one too.
  const std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  const std::string sign = n < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + decimalFraction(u, 3) + "\u00b5s";
  if (u < 1000000000) return sign + decimalFraction(u, 6) + "ms";
  const std::uint64_t totalSeconds = u / 1000000000;
  std::string out = decimalFraction(totalSeconds % 60 * 1000000000 + u % 1000000000, 9) + "s";
  const std::uint64_t minutes = totalSeconds / 60;
  if (minutes > 0) {
    out = std::to_string(minutes % 60) + "m" + out;
    if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
  }
  return sign + out;
}

}  // namespace parlo::util
