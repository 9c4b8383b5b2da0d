#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlo/types/jid.h"
#include "parlo/util/error.h"

namespace WAWebProtobufsE2E {
class Message;
}

// Helpers shared by every gateway feature: numbers and addresses, proxies, random
// references, the user-info record and the names of message kinds.
namespace meridian::utils {

inline const parlo::util::ErrorCode ErrNumberEmpty{"number cannot be empty"};
inline const parlo::util::ErrorCode ErrInvalidNumberFormat{"invalid number format"};
inline const parlo::util::ErrorCode ErrProxyHostRequired{"proxy host is required"};
inline const parlo::util::ErrorCode ErrProxyPortRequired{"proxy port is required"};

// A phone number or address text as the full address text: known addresses unchanged, long
// ids as groups, phone numbers as "+digits@s.whatsapp.net" after the Mexican, Argentine and
// Brazilian mobile rules.
parlo::util::Result<std::string> CreateJID(std::string_view number);

// The Brazilian rule: a 13-digit "55" number of area code 31 or above loses the mobile
// ninth digit.
std::string formatBRNumber(std::string_view digits);

// CreateJID, then the address parsed; false (with a console line) when it is not usable.
std::pair<parlo::types::JID, bool> ParseJID(std::string_view text);
// The second half of ParseJID, for a text CreateJID already made (it makes no other).
std::pair<parlo::types::JID, bool> ParseAddress(std::string_view address);

// The numbers in the "+digits" form the registered-number query takes; with formatJid
// false, unchanged.
parlo::util::Result<std::vector<std::string>> PrepareNumbersForWhatsAppCheck(const std::vector<std::string>& numbers,
                                                                             std::optional<bool> formatJid = {});

// "http", "https" or "socks5", from the protocol or, failing that, from the port.
std::string NormalizeProxyProtocol(std::string_view protocol, std::string_view port);

// scheme://[user[:password]@]host:port with the user information percent-encoded.
parlo::util::Result<std::string> BuildProxyAddress(std::string_view protocol, std::string_view host,
                                                   std::string_view port, std::string_view user,
                                                   std::string_view password);

// `length` characters of A-Z and 0-9. Drawn from the system's secure random source: the
// texts serve as references.
std::string GenerateRandomString(size_t length);

// Sets one key of a user-info record (parlo_service::Values held in `values`) in place;
// any other value is left alone with an error line.
std::any& UpdateUserInfo(std::any& values, const std::string& field, const std::string& value);

// The readable name of a received message's kind ("text", "image <mimetype>", "ignore", ...).
std::string GetMessageType(const WAWebProtobufsE2E::Message* message);

}  // namespace meridian::utils
