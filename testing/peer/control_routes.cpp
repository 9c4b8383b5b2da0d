// The control interface's routing table and the helpers its routes share.
#include "testing/peer/control_service.h"

namespace meridian::testing::peer::control {

// Keeps the ASCII digits and drops the rest: "+49 151-23" becomes "4915123". A text without digits
// gives an empty string, which callers must check for.
std::string digitsOf(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Searches depth first, but an object's own "code" or "Code" comes before anything nested in it:
// {"a": {"Code": "x"}, "code": "y"} gives "y". The pointer leads into v and is valid only while v
// lives unchanged.
const json::string* findCode(const json::value& v) {
  if (const auto* o = v.if_object()) {
    for (const char* name : {"code", "Code"}) {
      // A "code" that is not a string is passed over here, but the loop below still searches
      // inside it.
      if (auto it = o->find(name); it != o->end() && it->value().is_string()) return &it->value().get_string();
    }
    for (const auto& [k, member] : *o) {
      if (const auto* s = findCode(member)) return s;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) {
      if (const auto* s = findCode(item)) return s;
    }
  }
  return nullptr;
}

// A missing member, a value of another kind and an empty string all come back empty, so callers
// cannot tell them apart. An integer is accepted so that a phone number may be written without
// quotes: 4915 gives "4915".
std::string memberText(const json::value& v, const char* name) {
  const auto* o = v.if_object();
  if (o == nullptr) return {};
  auto it = o->find(name);
  if (it == o->end()) return {};
  if (it->value().is_string()) return std::string(it->value().get_string());
  if (it->value().is_int64()) return std::to_string(it->value().get_int64());
  return {};
}

Result<json::value> Service::body(Context& ctx) {
  const std::string& text = ctx.request().body;
  // An empty body counts as {}, so a route whose members are all optional can be called without
  // one. Other JSON passes whatever its kind; callers check for an object themselves.
  if (text.empty()) return json::value(json::object{});
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return parlo::util::fail(Error("the body is not JSON"));
  return v;
}

// Without an "@" the text is a phone number and only its digits count; with one it is parsed as an
// address. The device part is dropped, so the result names the user and not one device.
std::optional<JID> Service::userOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find('@') == std::string::npos) {
    std::string digits = digitsOf(text);
    if (digits.empty()) return std::nullopt;
    return parlo::types::NewJID(digits, parlo::types::DefaultUserServer);
  }
  auto jid = parlo::types::ParseJID(text);
  if (!jid || jid->User.empty()) return std::nullopt;
  return jid->ToNonAD();
}

// A missing member gives an empty list, while one that is no array, or holds a bad item, gives
// nullopt. Items must be strings: a bare number is refused here, though memberText would take it.
std::optional<std::vector<JID>> Service::usersOf(const json::value& v, const char* name) {
  std::vector<JID> out;
  const auto* o = v.if_object();
  if (o == nullptr) return out;
  auto it = o->find(name);
  if (it == o->end()) return out;
  const auto* a = it->value().if_array();
  if (a == nullptr) return std::nullopt;
  for (const auto& item : *a) {
    const auto* text = item.if_string();
    auto user = text ? userOf(std::string(*text)) : std::nullopt;
    if (!user) return std::nullopt;
    out.push_back(*user);
  }
  return out;
}

// The handlers capture this, so the service must outlive every request that engine_ passes to
// them. Handlers read the ":name" parts of a path through ctx.param under the same name.
void Service::routes() {
  auto on = [this](void (Service::*m)(Context&)) -> server::Handler {
    return [this, m](Context& c) { (this->*m)(c); };
  };
  engine_.GET("/connections", {on(&Service::listConnections)});
  engine_.GET("/connections/:id/nodes", {on(&Service::connectionNodes)});
  engine_.GET("/devices", {on(&Service::listDevices)});
  engine_.GET("/devices/:jid/nodes", {on(&Service::deviceNodes)});
  engine_.POST("/devices/:jid/nodes", {on(&Service::pushNode)});
  engine_.POST("/scan", {on(&Service::scan)});
  engine_.POST("/code", {on(&Service::enterCode)});
  engine_.POST("/pair-device", {on(&Service::pairDevice)});
  engine_.POST("/groups", {on(&Service::createGroup)});
  engine_.GET("/groups/:jid", {on(&Service::showGroup)});
  engine_.POST("/groups/:jid/participants", {on(&Service::changeParticipants)});
  engine_.POST("/groups/:jid/subject", {on(&Service::setSubject)});
  engine_.GET("/pictures/:jid", {on(&Service::showPicture)});
  engine_.POST("/accounts/:number/notifications", {on(&Service::pushNotification)});
  engine_.POST("/accounts/:number/send", {on(&Service::sendFromAccount)});
  // Has no account in its path, since each text of a burst names its own sender.
  engine_.POST("/send-burst", {on(&Service::sendBurst)});
  engine_.GET("/accounts/:number/received", {on(&Service::receivedByAccount)});
  engine_.GET("/accounts/:number/received/:id/media", {on(&Service::receivedMedia)});
  engine_.GET("/accounts/:number/chat-states", {on(&Service::chatStatesOfAccount)});
  engine_.POST("/accounts/:number/labels", {on(&Service::editLabel)});
  engine_.POST("/accounts/:number/push-name", {on(&Service::setPushName)});
  engine_.POST("/accounts/:number/contacts", {on(&Service::saveContacts)});
  engine_.GET("/accounts/:number/app-state", {on(&Service::appStateOfAccount)});
  engine_.POST("/accounts/:number/phone", {on(&Service::runPhone)});
  engine_.GET("/accounts/:number/phone", {on(&Service::phoneState)});
  engine_.POST("/accounts/:number/app-state/rotate-key", {on(&Service::rotateAppStateKey)});
  engine_.POST("/app-state/hold", {on(&Service::holdAppState)});
  engine_.POST("/app-state/snapshots", {on(&Service::serveAppStateSnapshots)});
  engine_.GET("/accounts/:number/blocklist", {on(&Service::blocklistOfAccount)});
  engine_.POST("/accounts/:number/status-audience", {on(&Service::setStatusAudience)});
  engine_.POST("/accounts/:number/refuse-group-adds", {on(&Service::refuseGroupAdds)});
}

// Items that are not strings are skipped without an error, so positions can shift: ["a", 1, "b"]
// gives "a", "b".
std::vector<std::string> Service::textsOf(const json::value& v, const char* name) {
  std::vector<std::string> out;
  const auto* o = v.if_object();
  const auto* a = o != nullptr && o->contains(name) ? o->at(name).if_array() : nullptr;
  if (a == nullptr) return out;
  for (const auto& item : *a)
    if (item.is_string()) out.emplace_back(item.get_string());
  return out;
}

// Returns false so that a helper returning bool can answer and give up in one statement.
bool Service::answerNo(Context& ctx, int status, json::object body) {
  ctx.json(status, body);
  return false;
}

// Only a JSON true counts; 1, "true" and a missing member are all false. The checks come first
// because at and as_bool would throw.
bool Service::flagOf(const json::object& o, const char* name) {
  return o.contains(name) && o.at(name).is_bool() && o.at(name).as_bool();
}

}  // namespace meridian::testing::peer::control
