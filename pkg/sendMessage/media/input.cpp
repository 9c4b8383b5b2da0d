/*
 * Turns what a caller sends in a request (base64 text, a URL, a delay, a list of mentions) into
 * values ready for use. Downloads go through fetchMedia, and downloadStatusMedia builds on
 * downloadMedia, adding a User-Agent and its own error text.
 */
#include "pkg/sendMessage/media/input.h"

#include <charconv>

#include "parlo/util/base64.h"
#include "parlo/util/strconv.h"

namespace meridian::sendmessage::media {

using parlo::util::Bytes;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

bool isHttpUrl(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// Line breaks are taken out first, so base64 wrapped over several lines decodes like one long
// line; other white space is left for the decoder to judge.
Result<Bytes> decodeBase64Media(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  auto decoded = parlo::util::Base64Decode(compact);
  if (!decoded) return fail(Error::pair(ErrInvalidBase64, decoded.error()));
  return std::move(*decoded);
}

Result<Bytes> downloadMedia(const std::string& url, const FetchLimits& limits, const parlo::http::Headers& headers) {
  auto body = fetchMedia(url, limits, headers);
  if (!body) {
    if (body.error().is(ErrHTTPStatus))
      return fail(
          Error::pair(Error(ErrHTTPStatus, "failed to download file: " + body.error().message()), body.error()));
    return fail(body.error());
  }
  return Bytes(body->begin(), body->end());
}

Result<Bytes> downloadStatusMedia(const std::string& url, const FetchLimits& limits) {
  auto body = downloadMedia(url, limits, {{"User-Agent", "Meridian/1.0"}});
  // A status failure already carries the download prefix from downloadMedia, so the other errors
  // alone are wrapped here.
  if (!body && !body.error().is(ErrHTTPStatus)) return wrapped(body, "failed to download file from URL");
  return body;
}

Result<int32_t> parseFormDelay(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  int32_t out = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  // from_chars takes no "+", which a base-10 parse of a signed number accepts.
  if (*begin == '+' && value->size() > 1 && begin[1] != '-') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out, 10);
  // Refuses trailing text ("12x"), a lone sign and values outside 32 bits; "+5" gives 5 and "-5"
  // stays negative.
  if (ec != std::errc() || ptr != end) return fail(ErrInvalidDelay);
  return out;
}

std::vector<std::string> splitMentionedJids(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. "a, b,,c" gives a, b and c:
    // empty pieces are dropped, duplicates kept.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      const std::string_view piece =
          parlo::util::Trim(std::string_view(v.data() + start, comma - start), parlo::util::AsciiSpace);
      if (!piece.empty()) out.emplace_back(piece);
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace meridian::sendmessage::media
