/*
 * Converts instance records, settings and proxies to and from JSON, and holds the checks on text
 * and ownership. The field readers share one contract: they return a Result, and write to their
 * output only when a value of the right type is present. The record readers first get the object
 * through asObject, then run the field readers and return the first error. encodeProxy and
 * decodeProxy are the pair for the proxy text stored in an instance.
 */
#include "pkg/instance/model.h"

#include <fmt/format.h>
#include <boost/json.hpp>

namespace meridian::instance {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;

// The values are matched by position, so their order must be that of the fields in
// AdvancedSettings; two swapped bools would still compile.
AdvancedSettings Instance::advancedSettings() const {
  return {AlwaysOnline, RejectCall, MsgRejectCall, ReadMessages, IgnoreGroups, IgnoreStatus};
}

// Must cover the same fields as advancedSettings(), or a switch would be lost on the way back into
// the row.
void Instance::setAdvancedSettings(const AdvancedSettings& s) {
  AlwaysOnline = s.AlwaysOnline;
  RejectCall = s.RejectCall;
  MsgRejectCall = s.MsgRejectCall;
  ReadMessages = s.ReadMessages;
  IgnoreGroups = s.IgnoreGroups;
  IgnoreStatus = s.IgnoreStatus;
}

// The proxy goes out as the stored JSON text inside a string, not as a nested object, password
// included; Create blanks it first for that reason. The mix of key styles, such as "os_name"
// beside "createdAt", is part of the format clients read.
json::value toJson(const Instance& i) {
  return json::object{
      {"id", i.Id},
      {"name", i.Name},
      {"token", i.Token},
      {"webhook", i.Webhook},
      {"rabbitmqEnable", i.RabbitmqEnable},
      {"websocketEnable", i.WebSocketEnable},
      {"natsEnable", i.NatsEnable},
      {"jid", i.Jid},
      {"qrcode", i.Qrcode},
      {"connected", i.Connected},
      {"expiration", i.Expiration},
      {"disconnect_reason", i.DisconnectReason},
      {"events", i.Events},
      {"os_name", i.OsName},
      {"proxy", i.Proxy},
      {"client_name", i.ClientName},
      {"createdAt", i.CreatedAt.RFC3339()},
      {"alwaysOnline", i.AlwaysOnline},
      {"rejectCall", i.RejectCall},
      {"msgRejectCall", i.MsgRejectCall},
      {"readMessages", i.ReadMessages},
      {"ignoreGroups", i.IgnoreGroups},
      {"ignoreStatus", i.IgnoreStatus},
  };
}

json::value toJson(const AdvancedSettings& s) {
  return json::object{
      {"alwaysOnline", s.AlwaysOnline}, {"rejectCall", s.RejectCall},     {"msgRejectCall", s.MsgRejectCall},
      {"readMessages", s.ReadMessages}, {"ignoreGroups", s.IgnoreGroups}, {"ignoreStatus", s.IgnoreStatus},
  };
}

json::value toJson(const ProxyConfig& p) {
  json::object o;
  // Only the protocol is left out when empty; decoding reads the missing key as empty again, so
  // the round trip loses nothing.
  if (!p.Protocol.empty()) o["protocol"] = p.Protocol;
  o["port"] = p.Port;
  o["password"] = p.Password;
  o["username"] = p.Username;
  o["host"] = p.Host;
  return o;
}

std::string encodeProxy(const ProxyConfig& p) { return json::serialize(toJson(p)); }

parlo::util::Result<void> checkStoredText(std::string_view field, std::string_view text, size_t maxLength) {
  if (text.find('\0') != std::string_view::npos) {
    return fail(Error(ErrInvalidText, std::string(field) + " must not contain a NUL character"));
  }
  // The limit counts bytes, not characters, and is inclusive: with 1024, a text of 1024 bytes
  // passes and one of 1025 fails. The default limit, npos, never triggers this.
  if (text.size() > maxLength) {
    return fail(Error(ErrInvalidText, fmt::format("{} is too long: the limit is {} bytes", field, maxLength)));
  }
  return parlo::util::ok();
}

parlo::util::Result<void> checkClientOwner(const std::string& clientName, const Instance& i) {
  // Passes when either side has no name. Process "a" may run a row marked "a" or "", but not "b";
  // a process without a name may run any row.
  if (clientName.empty() || i.ClientName.empty() || i.ClientName == clientName) return parlo::util::ok();
  return fail(Error(ErrOtherProcessInstance,
                    fmt::format("instance {} belongs to the process with CLIENT_NAME \"{}\" (this one is \"{}\"): "
                                "its client runs only there",
                                i.Id, i.ClientName, clientName)));
}

parlo::util::Result<void> readString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  // A missing key and a null both succeed and leave `out` as it was, so the caller's default
  // stands.
  if (it == o.end() || it->value().is_null()) return parlo::util::ok();
  if (!it->value().is_string()) {
    return fail(Error("json: cannot unmarshal " + std::string(it->value().is_number() ? "number" : "value") +
                      " into field " + std::string(key) + " of type string"));
  }
  const auto& text = it->value().get_string();
  // Checks for NUL only, as no length is given; callers with a limit apply it afterwards.
  if (auto r = checkStoredText(key, text); !r) return r;
  out = std::string(text);
  return parlo::util::ok();
}

parlo::util::Result<void> readBool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return parlo::util::ok();
  // Nothing is converted: 1 or "true" is refused.
  if (!it->value().is_bool()) {
    return fail(Error("json: cannot unmarshal value into field " + std::string(key) + " of type bool"));
  }
  out = it->value().get_bool();
  return parlo::util::ok();
}

parlo::util::Result<void> readStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return parlo::util::ok();
  if (!it->value().is_array()) {
    return fail(Error("json: cannot unmarshal " + std::string(it->value().is_string() ? "string" : "value") +
                      " into field " + std::string(key) + " of type []string"));
  }
  // Collected apart and moved at the end, so a bad element leaves `out` unchanged. On success the
  // old list is replaced, and an empty array empties it.
  std::vector<std::string> items;
  for (const auto& e : it->value().get_array()) {
    if (!e.is_string()) {
      return fail(Error("json: cannot unmarshal " + std::string(e.is_number() ? "number" : "value") + " into field " +
                        std::string(key) + " of type string"));
    }
    if (auto r = checkStoredText(key, e.get_string()); !r) return r;
    items.emplace_back(e.get_string());
  }
  out = std::move(items);
  return parlo::util::ok();
}

parlo::util::Result<const json::object*> asObject(const json::value& v) {
  // The pointer refers into `v`, which must outlive the result.
  if (v.is_object()) return &v.get_object();
  if (v.is_null()) return fail(Error("request body is required"));
  return fail(Error("json: cannot unmarshal value into a request object"));
}

parlo::util::Result<AdvancedSettings> advancedSettingsFromJson(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  AdvancedSettings s;
  // The six readers have run before the loop begins; the first error in list order is returned and
  // the partly filled record is dropped.
  for (auto r : {readBool(**o, "alwaysOnline", s.AlwaysOnline), readBool(**o, "rejectCall", s.RejectCall),
                 readString(**o, "msgRejectCall", s.MsgRejectCall), readBool(**o, "readMessages", s.ReadMessages),
                 readBool(**o, "ignoreGroups", s.IgnoreGroups), readBool(**o, "ignoreStatus", s.IgnoreStatus)}) {
    if (!r) return fail(r.error());
  }
  return s;
}

parlo::util::Result<ProxyConfig> proxyFromJson(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  ProxyConfig p;
  // The port must be a JSON string, so 8080 as a number fails. Empty fields are accepted here;
  // requiring them is left to the callers.
  for (auto r : {readString(**o, "protocol", p.Protocol), readString(**o, "port", p.Port),
                 readString(**o, "password", p.Password), readString(**o, "username", p.Username),
                 readString(**o, "host", p.Host)}) {
    if (!r) return fail(r.error());
  }
  return p;
}

parlo::util::Result<ProxyConfig> decodeProxy(const std::string& text) {
  json::error_code ec;
  // With an error code the parser reports malformed text, the empty text included, instead of
  // throwing.
  json::value v = json::parse(text, ec);
  if (ec) return fail(Error(ec.message()));
  // Handled before proxyFromJson, whose asObject would refuse null.
  if (v.is_null()) return ProxyConfig{};
  return proxyFromJson(v);
}

}  // namespace meridian::instance
