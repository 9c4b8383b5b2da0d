#pragma once

// Content sniffing: the MIME type of a medium read from its first bytes, by the rules for
// identifying an unknown MIME type of the WHATWG MIME Sniffing Standard (with the scriptable
// patterns on), under that standard's type names. The media sends compare these names as
// whole texts, so they are part of the API's behaviour: "image/jpeg", "video/mp4",
// "application/pdf", "text/html", "text/plain", "application/octet-stream" and so on.
#include <string>
#include <string_view>

#include "parlo/util/bytes.h"

namespace meridian::sendmessage::media {

// How much of a resource the sniffer reads.
inline constexpr size_t SniffLength = 512;

// The MIME type of the content; never empty ("application/octet-stream" when nothing matches).
std::string detectContentType(parlo::util::ByteView content);
inline std::string detectContentType(std::string_view content) {
  return detectContentType(parlo::util::asBytes(content));
}

}  // namespace meridian::sendmessage::media
