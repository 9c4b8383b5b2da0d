/*
 * Assembles a proxy URL from separate parts. BuildProxyAddress trims host and port, refuses either
 * when blank, takes the scheme from NormalizeProxyProtocol and percent-encodes the credentials
 * before joining everything.
 */
#include <charconv>

#include "parlo/util/strconv.h"
#include "pkg/utils/utils.h"

namespace meridian::utils {

namespace {

std::string_view trim(std::string_view s) { return parlo::util::Trim(s, parlo::util::AsciiSpace); }

// Characters left out, such as ':', '@' and '/', would be read as separators inside the URL and so
// get escaped.
bool unreservedOrKept(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

std::string escapeUserInfo(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // char may be signed; without the cast a byte of 0x80 or more could give a negative table
    // index.
    const auto c = static_cast<unsigned char>(ch);
    if (unreservedOrKept(ch)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string NormalizeProxyProtocol(std::string_view protocol, std::string_view port) {
  const std::string p = parlo::util::AsciiLower(trim(protocol));
  if (p == "http" || p == "https" || p == "socks5") return p;
  if (p == "socks") return "socks5";
  // Reached only when the protocol is empty or not recognised; a stated "http" is kept whatever
  // the port.
  const std::string_view pt = trim(port);
  if (pt == "1080" || pt == "2080") return "socks5";
  long long n = 0;
  auto [end, ec] = std::from_chars(pt.data(), pt.data() + pt.size(), n);
  // Comparing end rejects trailing text such as "42500x", where from_chars stops early without an
  // error.
  if (ec == std::errc() && end == pt.data() + pt.size() && !pt.empty() && n >= 42000 && n <= 43000) return "socks5";
  return "http";
}

parlo::util::Result<std::string> BuildProxyAddress(std::string_view protocol, std::string_view host,
                                                   std::string_view port, std::string_view user,
                                                   std::string_view password) {
  const std::string_view h = trim(host), p = trim(port);
  if (h.empty()) return parlo::util::fail(parlo::util::Error(ErrProxyHostRequired));
  if (p.empty()) return parlo::util::fail(parlo::util::Error(ErrProxyPortRequired));
  std::string url = NormalizeProxyProtocol(protocol, port) + "://";
  // Without a user the password is left out as well.
  if (!user.empty()) {
    url += escapeUserInfo(user);
    if (!password.empty()) url += ":" + escapeUserInfo(password);
    url += "@";
  }
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's.
  if (h.find(':') != std::string_view::npos) {
    url += "[" + std::string(h) + "]:" + std::string(p);
  } else {
    url += std::string(h) + ":" + std::string(p);
  }
  return url;
}

}  // namespace meridian::utils
