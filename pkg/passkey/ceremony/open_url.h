#pragma once

#include <string>

namespace meridian::passkey::ceremony {

// The passkey open link of a ceremony token: the web client's page with the token and the
// address of the ceremony page (publicURL) in its fragment, as unpadded URL-safe Base64 of
// {"t":token,"b":publicURL}.
std::string buildPasskeyOpenURL(const std::string& webClientHost, const std::string& publicURL,
                                const std::string& token);

}  // namespace meridian::passkey::ceremony
