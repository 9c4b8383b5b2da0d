#pragma once

// One HTTP request as the end-to-end tests and benchmarks make them: an optional "apikey"
// header and a JSON body. A transport failure is a response with status 0 and the error text
// as its body. Link parlo_http. With a pool, the request goes over one of its kept-alive
// connections, as the HTTP clients of a gateway's callers send theirs.
#include <chrono>
#include <string>

#include "parlo/http/http_client.h"

namespace meridian::testing {

inline parlo::http::Response httpCall(const std::string& method, const std::string& url, const std::string& apikey = "",
                                      const std::string& body = "", parlo::http::Pool* pool = nullptr) {
  parlo::http::Request req;
  req.method = method;
  req.url = url;
  if (!apikey.empty()) req.headers.emplace_back("apikey", apikey);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.totalTimeout = std::chrono::seconds(60);
  auto r = pool != nullptr ? pool->perform({}, req) : parlo::http::perform({}, req);
  if (r) return *r;
  parlo::http::Response failed;
  failed.body = r.error().message();
  return failed;
}

}  // namespace meridian::testing
