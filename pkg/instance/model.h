#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "parlo/types/time.h"
#include "parlo/util/error.h"

namespace meridian::instance {

// The six behaviour switches of an instance, stored in its row.
struct AdvancedSettings {
  bool AlwaysOnline = false;
  bool RejectCall = false;
  std::string MsgRejectCall;
  bool ReadMessages = false;
  bool IgnoreGroups = false;
  bool IgnoreStatus = false;

  bool operator==(const AdvancedSettings&) const = default;
};

// One row of the table instances: one WhatsApp account operated by the gateway.
struct Instance {
  std::string Id;
  std::string Name;
  std::string Token;
  std::string Webhook;
  std::string RabbitmqEnable;
  std::string WebSocketEnable;
  std::string NatsEnable;
  std::string Jid;
  std::string Qrcode;
  bool Connected = false;
  int64_t Expiration = 0;
  std::string DisconnectReason;
  std::string Events;
  std::string OsName;
  std::string Proxy;
  std::string ClientName;
  parlo::types::Time CreatedAt;
  bool AlwaysOnline = false;
  bool RejectCall = false;
  std::string MsgRejectCall;
  bool ReadMessages = false;
  bool IgnoreGroups = false;
  bool IgnoreStatus = false;

  AdvancedSettings advancedSettings() const;
  void setAdvancedSettings(const AdvancedSettings& s);
};

// The proxy of one instance, stored as JSON text in Instance::Proxy.
struct ProxyConfig {
  std::string Protocol;
  std::string Port;
  std::string Password;
  std::string Username;
  std::string Host;
};

boost::json::value toJson(const Instance& i);
boost::json::value toJson(const AdvancedSettings& s);
boost::json::value toJson(const ProxyConfig& p);
std::string encodeProxy(const ProxyConfig& p);

// Readers of request bodies and stored texts: keys the record lacks are ignored, missing
// keys stay empty, a value of the wrong type fails with the decoder's text.
parlo::util::Result<AdvancedSettings> advancedSettingsFromJson(const boost::json::value& v);
parlo::util::Result<ProxyConfig> proxyFromJson(const boost::json::value& v);
// Parses a stored proxy text ("null" gives an empty proxy).
parlo::util::Result<ProxyConfig> decodeProxy(const std::string& text);

// A text that cannot be stored as it is: it holds a NUL byte (the database would keep only
// the part before it) or it is longer than its field allows. Answered 400.
inline const parlo::util::ErrorCode ErrInvalidText{"invalid text"};
// The longest token and name accepted: far beyond any real one, well below what the
// database's unique indexes can hold.
inline constexpr size_t kMaxTokenLength = 1024;
inline constexpr size_t kMaxNameLength = 1024;
// ErrInvalidText naming `field` when `text` holds a NUL byte or is longer than `maxLength`.
parlo::util::Result<void> checkStoredText(std::string_view field, std::string_view text,
                                          size_t maxLength = std::string_view::npos);

// Several processes may share one main database, each with its own CLIENT_NAME. An instance
// whose stored client name is another process's runs there: a second client here would use
// the same device identity, and the two connections would knock each other off.
inline const parlo::util::ErrorCode ErrOtherProcessInstance{"instance belongs to another process"};
// ErrOtherProcessInstance naming the owner, when this process (clientName) has a name and the
// instance's stored one is another non-empty name; otherwise the process may run its client.
parlo::util::Result<void> checkClientOwner(const std::string& clientName, const Instance& i);

// Field readers shared by the request records; a text holding a NUL byte is refused.
parlo::util::Result<void> readString(const boost::json::object& o, std::string_view key, std::string& out);
parlo::util::Result<void> readBool(const boost::json::object& o, std::string_view key, bool& out);
// A list of texts; every element must be a text.
parlo::util::Result<void> readStrings(const boost::json::object& o, std::string_view key,
                                      std::vector<std::string>& out);
// The body as an object; "null" is refused (there is no record to bind).
parlo::util::Result<const boost::json::object*> asObject(const boost::json::value& v);

}  // namespace meridian::instance
