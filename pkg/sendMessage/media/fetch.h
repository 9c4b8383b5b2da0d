#pragma once

// Fetches of a caller's URL (a medium to send, a sticker image): http and https only,
// redirects followed under the same rule, connect and total time-outs, a cap on the body
// (announced sizes are not trusted), and a 2xx answer required before the body is used.
#include <chrono>
#include <string>

#include "parlo/http/http_client.h"
#include "parlo/util/error.h"

namespace meridian::sendmessage::media {

// The answer's status is outside 200 to 299; the text is "HTTP status N".
inline const parlo::util::ErrorCode ErrHTTPStatus{"unexpected HTTP status"};

struct FetchLimits {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds totalTimeout{std::chrono::minutes(2)};
  size_t maxBytes = size_t(64) << 20;
};

// The body of a GET of url. Failures: parlo::http::ErrSchemeNotAllowed, ErrNetwork,
// ErrResponseTooLarge, and ErrHTTPStatus for an answer outside 2xx.
parlo::util::Result<std::string> fetchMedia(const std::string& url, const FetchLimits& limits,
                                            const parlo::http::Headers& headers = {});

}  // namespace meridian::sendmessage::media
