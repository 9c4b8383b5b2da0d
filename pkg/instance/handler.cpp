/*
 * Turns HTTP requests about instances into calls on InstanceService and the results into JSON
 * answers. A body is parsed by bindObject, its fields are copied into a request struct by the
 * readers passed to check, required fields are tested, and then the service is called. A step that
 * fails has already answered the request, so the method just returns. Most service errors go
 * through abortWithFailure, which picks the status. Some methods act on the Instance that caller
 * finds in the context, others on the instanceId of the path.
 */
#include "pkg/instance/handler.h"

#include <charconv>

#include <boost/json.hpp>

#include "parlo/store/store.h"
#include "pkg/console/console.h"
#include "pkg/database/pool.h"
#include "pkg/utils/utils.h"

namespace meridian::instance {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
using server::Context;

namespace {

// Rows of /instance/all read and written at a time.
constexpr size_t kAllPageRows = 500;

// The envelope around most answers; GetLogs, GetAdvancedSettings and UpdateAdvancedSettings write
// their JSON without it.
json::value success(json::value data) { return json::object{{"message", "success"}, {"data", std::move(data)}}; }
json::value success() { return json::object{{"message", "success"}}; }

// The request body as an object, or a 400 with the decoder's text.
const json::object* bindObject(Context& c, json::value& holder) {
  auto body = c.bindJson();
  if (!body) {
    c.abortWithError(400, body.error().message());
    return nullptr;
  }
  // The value is moved into the caller's holder before asObject runs, because the returned pointer
  // points into it. The holder must therefore outlive every use of the object, and a null return
  // means the request is already answered.
  holder = std::move(*body);
  auto o = asObject(holder);
  if (!o) {
    c.abortWithError(400, o.error().message());
    return nullptr;
  }
  return *o;
}

// The readers have all run by the time this loop starts, since the list is built first. With
// several bad fields the one listed first is reported, so the order of the list decides which
// message the client sees. On false the answer is written and the caller must return at once.
bool check(Context& c, std::initializer_list<Result<void>> reads) {
  for (const auto& r : reads) {
    if (!r) {
      abortWithFailure(c, 400, r.error());
      return false;
    }
  }
  return true;
}

// Needs an Instance stored in the context under "instance" before the handler runs; the pointer is
// dereferenced without a test, so a route that reaches this must have set it.
const Instance& caller(Context& c) { return *c.value<Instance>("instance"); }

}  // namespace

void abortUnavailable(Context& c, const Error& err) {
  const auto& req = c.request();
  console::Log(console::LevelErr, "[HTTP] {} {}: the database failed: {}", req.method, req.path, err.message());
  c.string(503, "service unavailable: the database cannot be reached");
  c.abort();
}

// The kind of error is tested before `status` is used, so `status` is only the fallback: Logout
// passes 400, yet an unreachable database still gives 503 there. A new kind of error with its own
// answer has to be placed above the last line.
void abortWithFailure(Context& c, int status, const Error& err) {
  const auto& req = c.request();
  if (err.is(database::ErrUnavailable)) return abortUnavailable(c, err);
  // The device store's failures carry its engine's text (hosts, statements): the log has it.
  if (err.is(parlo::store::ErrStoreUnavailable)) {
    console::Log(console::LevelErr, "[HTTP] {} {}: the device store failed: {}", req.method, req.path, err.message());
    c.string(503, "service unavailable: the device store cannot be reached");
    c.abort();
    return;
  }
  // A refused statement is a 500 and not a 503, because the store did answer. The client gets a
  // fixed text and the cause goes to the log only.
  if (err.is(parlo::store::ErrStoreRefused)) {
    console::Log(console::LevelErr, "[HTTP] {} {}: a device store statement failed: {}", req.method, req.path,
                 err.message());
    c.abortWithError(500, "internal error: a device store statement failed");
    return;
  }
  if (err.is(database::ErrQuery)) {
    console::Log(console::LevelErr, "[HTTP] {} {}: a database statement failed: {}", req.method, req.path,
                 err.message());
    c.abortWithError(500, "internal error: a database statement failed");
    return;
  }
  // The fault lies in the client's text, so this gives 400 even when the caller passed 500 for a
  // failed service call.
  if (err.is(ErrInvalidText)) return c.abortWithError(400, err.message());
  c.abortWithError(status, err.message());
}

namespace {

// Holds references only, so the service and the configuration must outlive the handler, and the
// handler must outlive a listing that All is still streaming.
class instanceHandler final : public InstanceHandler {
 public:
  instanceHandler(InstanceService& service, const config::Config& cfg) : service_(service), config_(cfg) {}

  void Create(Context& c) override {
    json::value holder;
    const json::object* o = bindObject(c, holder);
    if (o == nullptr) return;
    CreateStruct data;
    if (!check(c, {readString(*o, "instanceId", data.InstanceId), readString(*o, "name", data.Name),
                   readString(*o, "token", data.Token)})) {
      return;
    }
    // A null proxy counts as a missing one: data.Proxy stays unset and the configured default
    // below may fill it.
    if (auto it = o->find("proxy"); it != o->end() && !it->value().is_null()) {
      auto p = proxyFromJson(it->value());
      if (!p) return c.abortWithError(400, p.error().message());
      data.Proxy = *p;
    }
    if (auto it = o->find("advancedSettings"); it != o->end() && !it->value().is_null()) {
      auto s = advancedSettingsFromJson(it->value());
      if (!s) return abortWithFailure(c, 400, s.error());
      data.AdvancedSettings_ = *s;
    }
    // A missing key, a null and "" all end here, since readString leaves the field empty in each
    // case.
    if (data.Name.empty()) return c.abortWithError(400, "name is required");
    if (data.Token.empty()) return c.abortWithError(400, "token is required");
    // readString has already refused NUL bytes; what this adds is the length limit.
    if (!check(c, {checkStoredText("name", data.Name, kMaxNameLength),
                   checkStoredText("token", data.Token, kMaxTokenLength)})) {
      return;
    }
    // A proxy sent by the client must be complete and is never topped up from the configuration.
    // For example, one with only host and port fails with "proxy password is required", as the
    // fields are tested in the order of the table. The configured proxy is used only when the
    // client sent none and all four of its values are set.
    if (data.Proxy) {
      const std::pair<const std::string*, const char*> required[] = {
          {&data.Proxy->Port, "proxy port is required"},
          {&data.Proxy->Password, "proxy password is required"},
          {&data.Proxy->Username, "proxy username is required"},
          {&data.Proxy->Host, "proxy host is required"},
      };
      for (const auto& [field, text] : required) {
        if (field->empty()) return c.abortWithError(400, text);
      }
    } else if (!config_.ProxyHost.empty() && !config_.ProxyPort.empty() && !config_.ProxyUsername.empty() &&
               !config_.ProxyPassword.empty()) {
      data.Proxy = ProxyConfig{"", config_.ProxyPort, config_.ProxyPassword, config_.ProxyUsername, config_.ProxyHost};
    }
    auto created = service_.Create(std::move(data));
    if (!created) return abortWithFailure(c, 500, created.error());
    // The proxy text includes the password, so it is blanked in the answer; the service call has
    // already finished by then.
    created->Proxy.clear();
    c.json(200, success(toJson(*created)));
  }

  void Connect(Context& c) override {
    json::value holder;
    const json::object* o = bindObject(c, holder);
    if (o == nullptr) return;
    ConnectStruct data;
    if (!check(c, {readStrings(*o, "subscribe", data.Subscribe)})) return;
    if (!check(c, {readString(*o, "webhookUrl", data.WebhookUrl), readBool(*o, "immediate", data.Immediate),
                   readString(*o, "phone", data.Phone), readString(*o, "rabbitmqEnable", data.RabbitmqEnable),
                   readString(*o, "websocketEnable", data.WebSocketEnable),
                   readString(*o, "natsEnable", data.NatsEnable)})) {
      return;
    }
    auto r = service_.Connect(data, caller(c));
    if (!r) return abortWithFailure(c, 500, r.error());
    c.json(200,
           success(json::object{{"jid", r->jid}, {"webhookUrl", r->instance.Webhook}, {"eventString", r->events}}));
  }

  void Reconnect(Context& c) override {
    if (auto r = service_.Reconnect(caller(c)); !r) return abortWithFailure(c, 500, r.error());
    c.json(200, success());
  }

  void Disconnect(Context& c) override {
    if (auto r = service_.Disconnect(caller(c)); !r) return abortWithFailure(c, 500, r.error());
    c.json(200, success());
  }

  void Logout(Context& c) override {
    // The fallback status is 400 here, where the neighbouring operations use 500.
    if (auto r = service_.Logout(caller(c)); !r) return abortWithFailure(c, 400, r.error());
    c.json(200, success());
  }

  void Status(Context& c) override { c.json(200, success(toJson(service_.Status(caller(c))))); }

  void Qr(Context& c) override {
    auto q = service_.GetQr(caller(c));
    if (!q) return c.abortWithError(400, q.error().message());
    c.json(200, success(toJson(*q)));
  }

  void Pair(Context& c) override {
    json::value holder;
    const json::object* o = bindObject(c, holder);
    if (o == nullptr) return;
    PairStruct data;
    if (!check(c, {readStrings(*o, "subscribe", data.Subscribe)})) return;
    if (!check(c, {readString(*o, "phone", data.Phone)})) return;
    if (data.Phone.empty()) return c.abortWithError(400, "phone is required");
    auto r = service_.Pair(data, caller(c));
    if (!r) return abortWithFailure(c, 500, r.error());
    c.json(200, success(json::object{{"PairingCode", r->PairingCode}}));
  }

  void All(Context& c) override {
    // Written a page of rows at a time while the answer goes out: what a request holds stays
    // one page, whatever the number of instances. A failure of the first page is still a 500;
    // one later cuts the answer short.
    struct Listing {
      InstanceCursor cursor;
      std::vector<Instance> page;
      bool opened = false;
      bool any = false;
    };
    // Shared ownership keeps the cursor and the page alive in the callback, which can run after
    // this method has returned.
    auto listing = std::make_shared<Listing>();
    // The first page is read before the stream starts, while the status can still be changed.
    auto first = service_.GetAllPage(listing->cursor, kAllPageRows);
    if (!first) return abortWithFailure(c, 500, first.error());
    listing->page = std::move(*first);
    c.jsonStream(200, [this, listing](std::string& out) -> Result<bool> {
      auto& l = *listing;
      if (!l.opened) {
        out += "{\"message\":\"success\",\"data\":[";
        l.opened = true;
      } else {
        // The first call writes the page fetched above; only later calls read on from the cursor.
        auto next = service_.GetAllPage(l.cursor, kAllPageRows);
        if (!next) return fail(next.error());
        l.page = std::move(*next);
      }
      for (const auto& i : l.page) {
        // `any` lasts across pages, so the comma between the last row of one page and the first of
        // the next is written too.
        if (l.any) out += ',';
        out += json::serialize(toJson(i));
        l.any = true;
      }
      // A short page marks the end and must be measured before the clear. With 1200 rows the pages
      // hold 500, 500 and 200; with exactly 1000 a third, empty page is read and adds just the
      // closing "]}". With no rows the single call gives an empty array.
      const bool last = l.page.size() < kAllPageRows;
      l.page.clear();
      if (last) out += "]}";
      return !last;
    });
  }

  void Info(Context& c) override {
    const std::string id = c.param("instanceId");
    if (id.empty()) return c.abortWithError(400, "instanceId is required");
    auto i = service_.Info(id);
    if (!i) return abortWithFailure(c, 500, i.error());
    c.json(200, success(toJson(*i)));
  }

  void Delete(Context& c) override {
    const std::string id = c.param("instanceId");
    if (id.empty()) return c.abortWithError(400, "instanceId is required");
    if (auto r = service_.Delete(id); !r) return abortWithFailure(c, 500, r.error());
    c.json(200, success());
  }

  void SetProxy(Context& c) override {
    const std::string id = c.param("instanceId");
    if (id.empty()) return c.abortWithError(400, "instanceId is required");
    json::value holder;
    const json::object* o = bindObject(c, holder);
    if (o == nullptr) return;
    SetProxyStruct data;
    if (!check(c, {readString(*o, "protocol", data.Protocol), readString(*o, "host", data.Host),
                   readString(*o, "port", data.Port), readString(*o, "username", data.Username),
                   readString(*o, "password", data.Password)})) {
      return;
    }
    if (data.Host.empty()) return c.abortWithError(400, "host is required");
    if (data.Port.empty()) return c.abortWithError(400, "port is required");
    if (auto r = service_.SetProxyFromStruct(id, data); !r) return abortWithFailure(c, 500, r.error());
    // The answer repeats what was set without the password. hasAuth is true only when both parts
    // are present, so a username alone gives false.
    c.json(200, success(json::object{{"protocol", utils::NormalizeProxyProtocol(data.Protocol, data.Port)},
                                     {"host", data.Host},
                                     {"port", data.Port},
                                     {"hasAuth", !data.Username.empty() && !data.Password.empty()}}));
  }

  void DeleteProxy(Context& c) override {
    const std::string id = c.param("instanceId");
    if (id.empty()) return c.abortWithError(400, "id is required");
    if (auto r = service_.RemoveProxy(id); !r) return abortWithFailure(c, 500, r.error());
    c.json(200, success());
  }

  void ForceReconnect(Context& c) override {
    const std::string id = c.param("instanceId");
    if (id.empty()) return c.abortWithError(400, "instanceId is required");
    json::value holder;
    const json::object* o = bindObject(c, holder);
    if (o == nullptr) return;
    ForceReconnectStruct data;
    if (!check(c, {readString(*o, "number", data.Number)})) return;
    if (data.Number.empty()) return c.abortWithError(400, "number is required");
    if (auto r = service_.ForceReconnect(id, data.Number); !r) return abortWithFailure(c, 500, r.error());
    c.json(200, success());
  }

  void GetLogs(Context& c) override {
    int64_t limit = 0;
    if (auto text = c.request().query("limit"); text && !text->empty()) {
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
      // The whole text must be a number: "10x" stops before the end and is refused, and so is a
      // value too large for 64 bits. A missing or empty limit stays 0 and becomes 100 below.
      if (ec != std::errc() || end != text->data() + text->size()) {
        return c.abortWithError(400, "strconv.ParseInt: parsing " + console::quoted(*text) + ": invalid syntax");
      }
    }
    const auto now = std::chrono::system_clock::now();
    // A date that is missing or does not parse is not an error: the start falls back to seven days
    // ago and the end to now, both taken from the same `now`.
    auto start = parseDate(c.request().query("start_date").value_or(""));
    if (!start) {
      start = parlo::types::Time::FromSystem(now - std::chrono::hours(24 * 7));
    }
    auto end = parseDate(c.request().query("end_date").value_or(""));
    if (!end) end = parlo::types::Time::FromSystem(now);
    if (limit == 0) limit = 100;
    auto logs = service_.GetLogs(c.param("instanceId"), start, end, c.request().query("level").value_or(""), limit);
    if (!logs) return abortWithFailure(c, 500, logs.error());
    json::array list;
    for (const auto& e : *logs) list.push_back(toJson(e));
    c.json(200, list);
  }

  void GetAdvancedSettings(Context& c) override {
    const std::string id = c.param("instanceId");
    if (id.empty()) return c.abortWithError(400, "instanceId is required");
    // The path must name the caller's own instance; this is tested before the settings are read.
    if (id != caller(c).Id) return c.abortWithError(401, "not authorized");
    auto s = service_.GetAdvancedSettings(id);
    if (!s) return abortWithFailure(c, 500, s.error());
    c.json(200, toJson(*s));
  }

  void UpdateAdvancedSettings(Context& c) override {
    const std::string id = c.param("instanceId");
    if (id.empty()) return c.abortWithError(400, "instanceId is required");
    if (id != caller(c).Id) return c.abortWithError(401, "not authorized");
    json::value holder;
    // Only the test is needed here, as advancedSettingsFromJson takes the holder and looks up the
    // object itself.
    if (bindObject(c, holder) == nullptr) return;
    auto s = advancedSettingsFromJson(holder);
    if (!s) return abortWithFailure(c, 400, s.error());
    // The settings are replaced as a whole, not merged: a body of {"alwaysOnline":true} hands the
    // service false or empty text for the other five.
    if (auto r = service_.UpdateAdvancedSettings(id, *s); !r) return abortWithFailure(c, 500, r.error());
    c.json(200, json::object{{"message", "Advanced settings updated successfully"}, {"settings", toJson(*s)}});
  }

 private:
  InstanceService& service_;
  const config::Config& config_;
};

}  // namespace

std::optional<parlo::types::Time> parseDate(std::string_view text) {
  // The fixed length and dash positions make the offsets below valid, so "2024-5-1" is refused
  // here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto num = [&](size_t from, size_t n, int& out) {
    auto [end, ec] = std::from_chars(text.data() + from, text.data() + from + n, out);
    // Each part must be digits up to its last character; from_chars alone would accept "1x" as 1.
    return ec == std::errc() && end == text.data() + from + n;
  };
  int y = 0, m = 0, d = 0;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Rejects dates the calendar lacks: "2024-02-30" parses as numbers but fails here, while
  // "2024-02-29" passes. The conversion to sys_days needs a valid date.
  if (!ymd.ok()) return std::nullopt;
  return parlo::types::Time::FromSystem(std::chrono::sys_days(ymd));
}

std::unique_ptr<InstanceHandler> NewInstanceHandler(InstanceService& service, const config::Config& cfg) {
  return std::make_unique<instanceHandler>(service, cfg);
}

}  // namespace meridian::instance
