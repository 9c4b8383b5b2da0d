#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <signal/signal_protocol_types.h>

#include "parlo/util/error.h"

namespace parlo::types {

// Servers the library knows.
inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view GroupServer = "g.us";
inline constexpr std::string_view LegacyUserServer = "c.us";
inline constexpr std::string_view HiddenUserServer = "lid";
inline constexpr std::string_view BroadcastServer = "broadcast";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view HostedLIDServer = "hosted.lid";
inline constexpr std::string_view MessengerServer = "msgr";
inline constexpr std::string_view InteropServer = "interop";

// Agent bytes implied by a server.
inline constexpr std::uint8_t WhatsAppDomain = 0;
inline constexpr std::uint8_t LIDDomain = 1;
inline constexpr std::uint8_t HostedDomain = 0x80;
inline constexpr std::uint8_t HostedLIDDomain = 0x81;

inline const util::ErrorCode ErrUnexpectedDots{"unexpected number of dots in JID"};
inline const util::ErrorCode ErrUnexpectedColons{"unexpected number of colons in JID"};

// A column value as an SQL engine hands it over; std::monostate is SQL NULL.
using SQLValue = std::variant<std::monostate, std::int64_t, double, bool, std::string, std::vector<std::uint8_t>>;

// A Signal-protocol address that owns its name; raw() is valid while this lives.
struct SignalProtocolAddress {
  std::string name;
  std::int32_t deviceId = 0;
  signal_protocol_address raw() const { return {name.data(), name.size(), deviceId}; }
};

// A WhatsApp address: a user account or one of its devices, a group, a broadcast list,
// a channel, a bot or a server. Compared field by field.
struct JID {
  std::string User;
  std::uint8_t RawAgent = 0;
  std::uint16_t Device = 0;
  std::uint16_t Integrator = 0;
  std::string Server;

  auto operator<=>(const JID&) const = default;
  bool operator==(const JID&) const = default;

  // The standard text form; the integrator is never written.
  std::string String() const;
  // Always user.agent:device@server.
  std::string ADString() const;
  std::uint8_t ActualAgent() const;
  // The user, with "_<agent>" added when the agent is not 0 (a LID user 123 is "123_1").
  std::string SignalAddressUser() const;
  SignalProtocolAddress SignalAddress() const;
  // User as an unsigned decimal: 0 when it is no number, the largest value when too large.
  std::uint64_t UserInt() const;
  JID ToNonAD() const;
  bool IsEmpty() const { return Server.empty(); }
  bool IsBroadcastList() const;
  bool IsBot() const;

  std::string MarshalText() const { return String(); }
  // Replaces this address when text parses; otherwise leaves it unchanged.
  util::Result<void> UnmarshalText(std::string_view text);
  // SQL NULL (nothing) for the empty address, else the text form.
  std::optional<std::string> Value() const;
  // NULL leaves this address unchanged; text and bytes are parsed; other types fail.
  util::Result<void> Scan(const SQLValue& value);
};

JID NewJID(std::string user, std::string_view server);
// The compact device form of the node codec: the agent picks the server.
JID NewADJID(std::string user, std::uint8_t agent, std::uint8_t device);
util::Result<JID> ParseJID(std::string_view text);

// "^1313555\d{4}$|^131655500\d{2}$" over the whole user text.
bool IsBotUser(std::string_view user);

inline const JID EmptyJID{};
inline const JID ServerJID{"", 0, 0, 0, std::string(DefaultUserServer)};
inline const JID GroupServerJID{"", 0, 0, 0, std::string(GroupServer)};
inline const JID StatusBroadcastJID{"status", 0, 0, 0, std::string(BroadcastServer)};
inline const JID PSAJID{"0", 0, 0, 0, std::string(DefaultUserServer)};

// Bot addresses to the phone-number addresses that stand for them; built once.
const std::unordered_map<JID, JID>& BotJIDMap();

}  // namespace parlo::types

template <>
struct std::hash<parlo::types::JID> {
  std::size_t operator()(const parlo::types::JID& j) const noexcept {
    std::size_t h = std::hash<std::string>{}(j.User);
    h = h * 31 + std::hash<std::string>{}(j.Server);
    h = h * 31 + ((std::size_t{j.RawAgent} << 32) | (std::size_t{j.Device} << 16) | j.Integrator);
    return h;
  }
};
