#include "pkg/database/storable.h"

namespace meridian::database {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kNulEscape = "\\u0000";

}  // namespace

std::string storableText(std::string text) {
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 2 * kReplacement.size());
  for (char ch : text) {
    if (ch == '\0') {
      out += kReplacement;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string storableJson(std::string json) {
  if (json.find(kNulEscape) == std::string::npos) return storableText(std::move(json));
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char ch = json[i];
    if (ch != '\\' || i + 1 >= json.size()) {
      out += ch;
      continue;
    }
    // An escape: two characters, or six for \uXXXX; only the escape itself is looked at,
    // so "\\u0000" (a backslash, then the text u0000) stays as it is.
    if (json.compare(i, kNulEscape.size(), kNulEscape) == 0) {
      out += "\\ufffd";
      i += kNulEscape.size() - 1;
    } else {
      out += ch;
      out += json[++i];
    }
  }
  return storableText(std::move(out));
}

}  // namespace meridian::database
