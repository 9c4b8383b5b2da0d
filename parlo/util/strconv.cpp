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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

}  // namespace parlo::util
