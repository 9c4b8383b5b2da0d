#pragma once

// How a send request hands over its medium: a form field or JSON text that is either an
// http(s) address to download or the medium itself in standard Base64, and the form fields
// of a multipart media send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "pkg/sendMessage/media/fetch.h"

namespace meridian::sendmessage::media {

inline const parlo::util::ErrorCode ErrInvalidBase64{"invalid base64 encoding"};
inline const parlo::util::ErrorCode ErrInvalidDelay{"invalid delay"};

// Whether the text is taken as an address: it begins "http://" or "https://", exactly.
bool isHttpUrl(std::string_view text);

// The medium given as standard Base64 with padding (line breaks, as mail-style encoders
// write them, are skipped).
parlo::util::Result<parlo::util::Bytes> decodeBase64Media(std::string_view text);

// Downloads a medium to send. An answer outside 2xx fails with ErrHTTPStatus and the text
// "failed to download file: HTTP status N"; other failures are fetchMedia's.
parlo::util::Result<parlo::util::Bytes> downloadMedia(const std::string& url, const FetchLimits& limits,
                                                      const parlo::http::Headers& headers = {});

// The download of a status medium: sent as "Meridian/1.0", transport failures wrapped in
// "failed to download file from URL: ".
parlo::util::Result<parlo::util::Bytes> downloadStatusMedia(const std::string& url, const FetchLimits& limits);

// A form's "delay": absent or empty is 0; otherwise a base-10 signed 32-bit integer.
parlo::util::Result<int32_t> parseFormDelay(const std::optional<std::string>& value);

// Every "mentionedJid" value of a form, each split at commas, pieces trimmed of white space,
// empty pieces dropped, order kept.
std::vector<std::string> splitMentionedJids(const std::vector<std::string>& values);

}  // namespace meridian::sendmessage::media
