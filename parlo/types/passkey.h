/*
 * Holds the two sides of a WebAuthn assertion as plain records tied to their JSON keys.
 * WebAuthnPublicKey is the request, with its challenge and the credentials it accepts;
 * WebAuthnResponse is the answer, wrapping the signed parts in WebAuthnResponseData. Nothing here
 * checks that an answer belongs to a request, so that is left to the code using them.
 */
#pragma once

// The request and answer of passkey linking, in the JSON of a WebAuthn assertion ceremony.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "parlo/types/json_keys.h"
#include "parlo/types/text_forms.h"

namespace parlo::types {

struct AllowedCredential {
  URLBytes ID;
  std::string Type;
  std::vector<std::string> Transports;
  bool operator==(const AllowedCredential&) const = default;
  static constexpr JSONField kJSONFields[] = {{"ID", "id"}, {"Type", "type"}, {"Transports", "transports"}};
};
BOOST_DESCRIBE_STRUCT(AllowedCredential, (), (ID, Type, Transports))

// The request options received at passkey linking.
struct WebAuthnPublicKey {
  URLBytes Challenge;
  std::int64_t Timeout = 0;  // milliseconds
  // The member is spelled RelyingPartID but its key is rpId; the key table and the describe list
  // repeat the member's spelling.
  std::string RelyingPartID;
  std::vector<AllowedCredential> AllowCredentials;
  std::string UserVerification;
  // Values stay as raw JSON, so extensions of any shape fit. The map sorts by name and does not
  // keep the order received.
  std::map<std::string, boost::json::value> Extensions;
  static constexpr JSONField kJSONFields[] = {{"Challenge", "challenge"},
                                              {"Timeout", "timeout"},
                                              {"RelyingPartID", "rpId"},
                                              {"AllowCredentials", "allowCredentials"},
                                              {"UserVerification", "userVerification"},
                                              {"Extensions", "extensions"}};
};
BOOST_DESCRIBE_STRUCT(WebAuthnPublicKey, (),
                      (Challenge, Timeout, RelyingPartID, AllowCredentials, UserVerification, Extensions))

struct WebAuthnResponseData {
  // Kept as bytes, not as parsed JSON: the signature covers a hash of exactly these bytes, so
  // writing the JSON anew could invalidate it.
  URLBytes ClientDataJSON;
  URLBytes AuthenticatorData;
  URLBytes Signature;
  // An authenticator may return no user handle, which differs from an empty one.
  std::optional<URLBytes> UserHandle;
  bool operator==(const WebAuthnResponseData&) const = default;
  static constexpr JSONField kJSONFields[] = {{"ClientDataJSON", "clientDataJSON"},
                                              {"AuthenticatorData", "authenticatorData"},
                                              {"Signature", "signature"},
                                              {"UserHandle", "userHandle"}};
};
BOOST_DESCRIBE_STRUCT(WebAuthnResponseData, (), (ClientDataJSON, AuthenticatorData, Signature, UserHandle))

// The assertion sent back.
struct WebAuthnResponse {
  std::string ID;
  // In WebAuthn, id is the base64url text of these same bytes. Nothing here derives one from the
  // other, so whoever fills the record must keep them in step.
  URLBytes RawID;
  std::string Type;
  WebAuthnResponseData Response;
  bool operator==(const WebAuthnResponse&) const = default;
  static constexpr JSONField kJSONFields[] = {
      {"ID", "id"}, {"RawID", "rawId"}, {"Type", "type"}, {"Response", "response"}};
};
BOOST_DESCRIBE_STRUCT(WebAuthnResponse, (), (ID, RawID, Type, Response))

}  // namespace parlo::types
