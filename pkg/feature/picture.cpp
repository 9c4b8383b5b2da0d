/*
 * Fetches a picture over HTTP within the caller's time and size limits and returns its bytes, or
 * an error whose text tells a failed fetch from a body that was too large.
 */
#include "pkg/feature/picture.h"

#include "parlo/http/http_client.h"

namespace meridian::feature {

using parlo::util::Error;
using parlo::util::fail;

parlo::util::Result<parlo::util::Bytes> downloadPicture(const PictureDownload& limits, const std::string& url) {
  parlo::http::Request req;
  req.url = url;
  req.connectTimeout = limits.connectTimeout;
  req.totalTimeout = limits.totalTimeout;
  req.maxResponseBytes = limits.maxBytes;
  req.followRedirects = true;
  auto resp = parlo::http::perform(parlo::util::Context(), req);
  if (!resp) {
    // Wrapping keeps the kind: photoBytes in the group service still asks the returned error for
    // ErrResponseTooLarge.
    if (resp.error().is(parlo::http::ErrResponseTooLarge))
      return fail(Error::wrap("failed to read image data", resp.error()));
    return fail(Error::wrap("failed to fetch image from URL", resp.error()));
  }
  // An error page is not a picture.
  if (!resp->ok()) return fail(Error("failed to fetch image from URL: the server answered " + resp->statusLine));
  return parlo::util::Bytes(resp->body.begin(), resp->body.end());
}

}  // namespace meridian::feature
