/*
 * Makes a GET within the caller's limits and gives back its body. A failed request passes its
 * error on unchanged, while an answer that is not ok becomes ErrHTTPStatus with the number in its
 * text, such as "HTTP status 404".
 */
#include "pkg/sendMessage/media/fetch.h"

namespace meridian::sendmessage::media {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

Result<std::string> fetchMedia(const std::string& url, const FetchLimits& limits, const parlo::http::Headers& headers) {
  parlo::http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  req.connectTimeout = limits.connectTimeout;
  req.totalTimeout = limits.totalTimeout;
  req.maxResponseBytes = limits.maxBytes;
  req.followRedirects = true;
  auto resp = parlo::http::perform(parlo::util::Context::background(), req);
  if (!resp) return fail(resp.error());
  if (!resp->ok()) return fail(Error(ErrHTTPStatus, "HTTP status " + std::to_string(resp->status)));
  return std::move(resp->body);
}

}  // namespace meridian::sendmessage::media
