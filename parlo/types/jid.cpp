/*
 * Converts addresses between their text, SQL, Signal and compact device forms and answers
 * questions about their kind. ParseJID is the one reader of text: UnmarshalText goes through it,
 * and Scan goes through UnmarshalText. String is the matching writer, also used by Value. The
 * agent is often implied by the server rather than stored, so NewADJID turns a known agent into a
 * server and ActualAgent turns it back.
 */
#include "parlo/types/jid.h"

#include <limits>

#include "parlo/util/strconv.h"

namespace parlo::types {

namespace {

// Returns at least one part, which is empty for empty text. The parts are views into s, so they
// must not outlive the text behind it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Also reads the agent number, so a bad agent is reported with the device wording.
util::Result<std::int64_t> parseDevice(std::string_view text) {
  auto v = util::ParseInt(text);
  if (!v) return util::fail(util::Error::wrap("failed to parse device from JID", v.error()));
  return *v;
}

}  // namespace

std::string JID::String() const {
  // A nonzero agent forces the device out as well, even when it is 0: user 123 with agent 2 gives
  // "123.2:0@server".
  if (RawAgent != 0) {
    return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
  }
  if (Device != 0) return User + ":" + std::to_string(Device) + "@" + Server;
  if (User.empty()) return Server;
  return User + "@" + Server;
}

std::string JID::ADString() const {
  return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
}

std::uint8_t JID::ActualAgent() const {
  // A known server decides the agent and RawAgent is ignored; for a "lid" address this gives 1
  // although RawAgent is usually 0.
  if (Server == HiddenUserServer) return LIDDomain;
  if (Server == HostedServer) return HostedDomain;
  if (Server == HostedLIDServer) return HostedLIDDomain;
  if (Server == DefaultUserServer) return WhatsAppDomain;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  const std::uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return User + "_" + std::to_string(agent);
}

SignalProtocolAddress JID::SignalAddress() const { return {SignalAddressUser(), Device}; }

std::uint64_t JID::UserInt() const {
  auto v = util::ParseUint(User);
  if (v) return *v;
  // Too large a number is told apart from text that is no number: the first gives the maximum, the
  // second 0.
  if (v.error().is(util::ErrRange)) return std::numeric_limits<std::uint64_t>::max();
  return 0;
}

// Drops agent and device but keeps the integrator, so addresses that differ in it stay different.
JID JID::ToNonAD() const { return JID{User, 0, 0, Integrator, Server}; }

// The status address is on the broadcast server too but is not a list.
bool JID::IsBroadcastList() const { return Server == BroadcastServer && User != StatusBroadcastJID.User; }

bool JID::IsBot() const {
  if (Server == BotServer) return true;
  // A bot known by its phone number counts only without a device part.
  return Server == DefaultUserServer && Device == 0 && IsBotUser(User);
}

util::Result<void> JID::UnmarshalText(std::string_view text) {
  auto parsed = ParseJID(text);
  if (!parsed) return util::fail(parsed.error());
  *this = std::move(*parsed);
  return util::ok();
}

std::optional<std::string> JID::Value() const {
  // Emptiness depends on the server alone, so an address with a user but no server is stored as
  // NULL as well.
  if (IsEmpty()) return std::nullopt;
  return String();
}

util::Result<void> JID::Scan(const SQLValue& value) {
  struct Visitor {
    JID& self;
    // When one object is reused for several rows, a NULL keeps the previous row's address, so
    // reset it between rows.
    util::Result<void> operator()(std::monostate) const { return util::ok(); }
    util::Result<void> operator()(const std::string& s) const { return self.UnmarshalText(s); }
    util::Result<void> operator()(const std::vector<std::uint8_t>& b) const {
      return self.UnmarshalText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    util::Result<void> operator()(std::int64_t) const { return unsupported("int64"); }
    util::Result<void> operator()(double) const { return unsupported("float64"); }
    util::Result<void> operator()(bool) const { return unsupported("bool"); }
    static util::Result<void> unsupported(std::string_view type) {
      return util::fail(util::Error("unsupported type " + std::string(type) + " for scanning JID"));
    }
  };
  return std::visit(Visitor{*this}, value);
}

JID NewJID(std::string user, std::string_view server) { return JID{std::move(user), 0, 0, 0, std::string(server)}; }

JID NewADJID(std::string user, std::uint8_t agent, std::uint8_t device) {
  JID j{std::move(user), 0, device, 0, {}};
  // For the four known agents RawAgent stays 0, since the server already says it: agent 1 gives
  // the server "lid", and String then writes no agent.
  if (agent == LIDDomain) {
    j.Server = HiddenUserServer;
  } else if (agent == HostedDomain) {
    j.Server = HostedServer;
  } else if (agent == HostedLIDDomain) {
    j.Server = HostedLIDServer;
  } else if (agent == WhatsAppDomain) {
    j.Server = DefaultUserServer;
  } else {
    j.RawAgent = agent;
  }
  return j;
}

util::Result<JID> ParseJID(std::string_view text) {
  const auto at = split(text, '@');
  // Text without "@" is a bare server, so "g.us" parses to an address with no user. Empty text
  // succeeds too and gives the empty address.
  if (at.size() == 1) return JID{{}, 0, 0, 0, std::string(at[0])};
  JID j;
  j.Server = at[1];
  const std::string_view userPart = at[0];
  // The dot is looked for first because the dotted form may hold a colon as well: "123.2:5@server"
  // is user 123, agent 2, device 5, while "123:5@server" has only a device.
  if (userPart.find('.') != std::string_view::npos) {
    const auto dots = split(userPart, '.');
    if (dots.size() != 2) return util::fail(util::Error(ErrUnexpectedDots));
    j.User = dots[0];
    const auto colons = split(dots[1], ':');
    // The device may be left out after an agent; "123.2@server" gets device 0.
    if (colons.size() > 2) return util::fail(util::Error(ErrUnexpectedColons));
    auto agent = parseDevice(colons[0]);
    if (!agent) return util::fail(agent.error());
    j.RawAgent = static_cast<std::uint8_t>(*agent);
    if (colons.size() == 2) {
      auto device = parseDevice(colons[1]);
      if (!device) return util::fail(device.error());
      j.Device = static_cast<std::uint16_t>(*device);
    }
  } else if (userPart.find(':') != std::string_view::npos) {
    const auto colons = split(userPart, ':');
    if (colons.size() != 2) return util::fail(util::Error(ErrUnexpectedColons));
    j.User = colons[0];
    auto device = parseDevice(colons[1]);
    if (!device) return util::fail(device.error());
    j.Device = static_cast<std::uint16_t>(*device);
  } else {
    j.User = userPart;
  }
  return j;
}

bool IsBotUser(std::string_view user) {
  auto digitsAfter = [&](std::string_view prefix, std::size_t count) {
    // The exact length stands in for the pattern's end anchor: "13135551234" has 7 + 4 characters
    // and passes, while one digit more or less fails.
    if (user.size() != prefix.size() + count || user.substr(0, prefix.size()) != prefix) return false;
    for (char c : user.substr(prefix.size())) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  return digitsAfter("1313555", 4) || digitsAfter("131655500", 2);
}

}  // namespace parlo::types
