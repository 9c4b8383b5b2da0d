#pragma once

#include <string>
#include <string_view>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "pkg/sendMessage/service.h"

namespace meridian::sendmessage {

// The first web address in the text: "http://" or "https://" and the longest run after it
// of letters, digits, the characters from "$" to "_" and "!". Empty when there is none.
std::string findURL(std::string_view text);

struct LinkMetadata {
  std::string title;
  std::string description;
  std::string image;
};

// The preview fields of an HTML page: the first child text of the last "title" element,
// the last non-empty "description"/"og:description" and "og:image" meta contents.
LinkMetadata parseLinkMetadata(std::string_view html);

// Fetches the page (http and https only, redirects followed, within the options' time and
// size limits, with their User-Agent; an answer that is not 2xx is an error) and reads its
// preview fields.
parlo::util::Result<LinkMetadata> fetchLinkMetadata(const std::string& url, const LinkPreviewOptions& opts);

// The preview image's bytes as served, under the same rules.
parlo::util::Result<parlo::util::Bytes> fetchPreviewImage(const std::string& url, const LinkPreviewOptions& opts);

}  // namespace meridian::sendmessage
