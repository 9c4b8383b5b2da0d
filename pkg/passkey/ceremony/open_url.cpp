/*
 * Builds the link that opens the web client on a passkey ceremony.
 */
#include "pkg/passkey/ceremony/open_url.h"

#include <cstdint>
#include <span>

#include <boost/json.hpp>

#include "parlo/util/base64.h"

namespace meridian::passkey::ceremony {

namespace json = boost::json;

std::string buildPasskeyOpenURL(const std::string& webClientHost, const std::string& publicURL,
                                const std::string& token) {
  // Each value is serialized on its own, so quotes or backslashes in it are escaped and cannot
  // break the object.
  const std::string payload =
      "{\"t\":" + json::serialize(json::value(token)) + ",\"b\":" + json::serialize(json::value(publicURL)) + "}";
  const std::string b64 =
      parlo::util::Base64RawURLEncode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return "https://" + webClientHost + "/#wapk=" + b64;
}

}  // namespace meridian::passkey::ceremony
