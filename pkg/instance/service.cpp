/*
 * Carries out the instance API by keeping three things in step: the stored row in the repository,
 * the live client and its stop channel in the registries, and the runtime that starts, reconnects
 * and disconnects clients. Operations that change settings write the row first and then involve
 * the runtime, which in most calls is given just the instance id. Starting and reconnecting after
 * a settings change happen in background jobs, so a successful answer there does not mean that the
 * client is connected. Where a client is torn down, the stop signal is offered while the channel
 * is still registered, and the registry entries go afterwards. The free functions turn results
 * into JSON and read the level filter for logs.
 */
#include "pkg/instance/service.h"
#include "pkg/internal/event_types/event_types.h"

#include <algorithm>
#include <thread>

#include <boost/json.hpp>

#include "parlo/util/context.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"
#include "pkg/passkey/ceremony/open_url.h"
#include "pkg/utils/utils.h"

namespace meridian::instance {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;
using parlo_service::InstanceClient;

// The JID in myJid is left out of the JSON; callers inside the process can still read it from the
// struct.
json::value toJson(const StatusStruct& s) {
  return json::object{{"Connected", s.Connected}, {"LoggedIn", s.LoggedIn}, {"Name", s.Name}};
}

json::value toJson(const QrcodeStruct& q) {
  json::object o{{"qrcode", q.Qrcode}, {"code", q.Code}};
  // The passkey keys appear just when they have a value, so an ordinary QR answer holds "qrcode"
  // and "code" alone. In a passkey answer those two are present but empty.
  if (!q.PasskeyStage.empty()) o["passkeyStage"] = q.PasskeyStage;
  if (!q.PasskeyOpenURL.empty()) o["passkeyOpenUrl"] = q.PasskeyOpenURL;
  if (!q.PasskeyCode.empty()) o["passkeyCode"] = q.PasskeyCode;
  return o;
}

json::value toJson(const LogEntry& e) {
  json::object o{
      {"timestamp", e.Timestamp.RFC3339()}, {"level", e.Level}, {"instance_id", e.InstanceId}, {"message", e.Message}};
  if (!e.Metadata.empty()) {
    json::error_code ec;
    // Metadata is stored as text that should hold JSON. Parsing it embeds a real JSON value
    // instead of a quoted string; text that does not parse is dropped, and the rest of the entry
    // is still returned.
    json::value meta = json::parse(e.Metadata, ec);
    if (!ec) o["metadata"] = std::move(meta);
  }
  return o;
}

Result<std::vector<std::string>> parseLevels(const std::string& level) {
  if (level.empty()) return std::vector<std::string>{"INFO", "ERROR", "WARN", "DEBUG"};
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t comma = level.find(',', from);
    // Each part runs up to the next comma, or to the end of the text for the last one. For "info,
    // warn" the parts are "info" and " warn", which become INFO and WARN after upper-casing and
    // trimming. Duplicates are kept in the order given.
    std::string part = level.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    part = parlo::util::AsciiUpper(part);
    part = std::string(parlo::util::Trim(part, parlo::util::AsciiSpace));
    // One unknown part refuses the whole text. An empty part counts as unknown, so "INFO," fails
    // on the piece after the comma.
    if (part != "INFO" && part != "ERROR" && part != "WARN" && part != "DEBUG") {
      return fail(Error("nível de log inválido: " + part));
    }
    out.push_back(part);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

namespace {

// The separator goes between items only: no items give an empty text and one item gives just
// itself.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The result has at least one element: an empty text gives one empty string, and "a|" gives "a"
// and "". Callers can therefore index the first part without a check, but not the second.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::string listText(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

// Midnight UTC of the time's calendar date (the times here are UTC).
int64_t dayStart(const parlo::types::Time& t) {
  const int64_t s = t.Unix();
  // The second modulo keeps the offset in 0 to 86399 for times before 1970, because % in C++ takes
  // the sign of the dividend. For s = -1 the offset is 86399 and the result -86400; for s = 90000
  // it is 3600 and the result 86400.
  return s - ((s % 86400) + 86400) % 86400;
}

// Holds references to the repository, configuration, registries and loggers, so those must outlive
// the service. It has no lock of its own and keeps no client between calls; each operation looks
// the client up in the registries again.
class instances final : public InstanceService {
 public:
  instances(InstanceRepository& repo, parlo_service::Registries& registries, parlo_service::ParloService* runtime,
            const config::Config& cfg, logger::LoggerManager& loggers, ServiceOptions opts)
      : repo_(repo),
        config_(cfg),
        registries_(registries),
        runtime_(runtime),
        loggers_(loggers),
        opts_(std::move(opts)) {
    // Callers may pass a null clock or an empty spawn function; both get working defaults here, so
    // the other methods use them without checking.
    if (opts_.clock == nullptr) opts_.clock = &parlo::util::Clock::real();
    if (!opts_.spawn) opts_.spawn = [](std::function<void()> job) { parlo::util::spawn(std::move(job)); };
  }

  Result<ConnectResult> Connect(const ConnectStruct& data, Instance instance) override {
    auto& log = loggers_.GetLogger(instance.Id);
    // Refused before anything is stored: the owning process keeps the instance's settings.
    if (auto owner = claimClient(repo_, config_.ClientName, instance); !owner) return fail(owner.error());
    log.LogInfo("[{}] Processing subscribe events: {}", instance.Id, listText(data.Subscribe));
    std::vector<std::string> subscriptions;
    if (data.Subscribe.empty()) {
      // No subscription at all means messages only, not silence.
      subscriptions = {"MESSAGE"};
    } else if (data.Subscribe.front() == "ALL") {
      // "ALL" counts only as the first entry. Further down the list it goes through the same event
      // type check as any other name.
      subscriptions = event_types::AllEventTypes();
    } else {
      for (const auto& name : data.Subscribe) {
        if (event_types::IsEventType(name)) {
          // Unknown names are logged and skipped rather than refused, so one misspelt event does
          // not stop the instance from connecting.
          subscriptions.push_back(name);
        } else {
          log.LogWarn("[{}] Message type discarded '{}'", instance.Id, name);
        }
      }
    }
    // The row keeps the events as one comma-separated text, which ForceReconnect splits again to
    // rebuild the subscriptions.
    instance.Events = join(subscriptions, ",");
    instance.Webhook = data.WebhookUrl;
    instance.RabbitmqEnable = data.RabbitmqEnable;
    instance.NatsEnable = data.NatsEnable;
    instance.WebSocketEnable = data.WebSocketEnable;
    // The settings are saved before the runtime is looked at, so they are kept even when the
    // answer is ErrNoRuntime, and the runtime can be told to update with nothing but the id.
    if (auto r = repo_.UpdateConnectSettings(instance); !r) {
      log.LogError("[{}] Error updating instance: {}", instance.Id, r.error().message());
      return fail(r.error());
    }
    if (runtime_ == nullptr) return fail(Error(ErrNoRuntime));

    // A true answer means that the client already runs with the new settings. Returning from this
    // branch keeps a second client from being started for the same instance.
    if (runtime_->UpdateInstanceSettings(instance.Id)) {
      log.LogInfo("[{}] Instance settings updated successfully in runtime", instance.Id);
      log.LogInfo("[{}] Instance already running, settings updated without restarting client", instance.Id);
      // A logout takes the stop channel away while the client task goes on: give the task
      // one again, or its QR timeout and a later disconnect would reach nobody.
      if (!registries_.stopChannel(instance.Id)) registries_.registerStopChannel(instance.Id);
      return ConnectResult{instance, instance.Jid, instance.Events};
    }
    log.LogInfo("[{}] Instance not in runtime yet, will be updated when connected", instance.Id);
    log.LogInfo("[{}] Starting new client instance", instance.Id);
    // The channel is registered before the client task starts, so a stop requested right after
    // this call finds something to send on.
    registries_.registerStopChannel(instance.Id);
    auto data2 = clientData(instance, subscriptions, data.Phone);
    if (!data2) return fail(data2.error());
    startClient(std::move(*data2));
    return ConnectResult{instance, instance.Jid, instance.Events};
  }

  Result<Instance> Create(CreateStruct data) override {
    if (data.Proxy) data.Proxy->Protocol = utils::NormalizeProxyProtocol(data.Proxy->Protocol, data.Proxy->Port);
    // Without a proxy the row gets the text "null", which is not empty, so clientData still passes
    // it to decodeProxy. RemoveProxy stores an empty text instead, which skips the decoding.
    const std::string proxy = data.Proxy ? encodeProxy(*data.Proxy) : "null";
    if (auto existing = repo_.GetInstanceByName(data.Name); existing) return fail(Error(ErrInstanceExists));
    Instance i;
    i.Id = data.InstanceId;
    i.Name = data.Name;
    i.Token = data.Token;
    i.OsName = config_.OsName;
    i.ClientName = config_.ClientName;
    i.Proxy = proxy;
    if (data.AdvancedSettings_) i.setAdvancedSettings(*data.AdvancedSettings_);
    return repo_.Create(i);
  }

  Result<void> Delete(const std::string& id) override {
    // The instance is read up front because its token and device data are needed further down, and
    // an unknown id fails before anything is touched.
    auto instance = repo_.GetInstanceByID(id);
    if (!instance) return fail(instance.error());
    // A logged-in client is logged out first. A client still connecting holds itself until its
    // connect returns (a dial may take its whole time-out): it is not asked anything before
    // clearing the runtime's state has cut that connect short.
    auto c = registries_.client(id);
    // A refused logout does not keep the instance: its device keys are deleted below, so the
    // phone's list keeps a device that can no longer connect, and the log says so.
    if (c && c->IsLoggedIn() && c->IsConnected()) {
      if (auto r = c->Logout(parlo::util::Context()); !r)
        loggers_.GetLogger(id).LogWarn("[{}] Failed to log out before deleting: {}", id, r.error().message());
    }
    registries_.removeClient(id);
    // Removing the channel and closing it ends the signalling for good, whereas offerStop sends
    // one value and leaves the channel registered.
    if (auto ch = registries_.removeStopChannel(id)) ch->close();
    if (runtime_ != nullptr) {
      if (auto r = runtime_->ClearInstanceCache(id, instance->Token); !r) {
        loggers_.GetLogger(id).LogWarn("[{}] Failed to clear instance cache: {}", id, r.error().message());
      }
    }
    // The client has already left the registry, so this uses the pointer taken at the start of the
    // method.
    if (c) c->Disconnect();
    if (runtime_ != nullptr) {
      // The keys of a linked device must not outlive the instance.
      if (auto r = runtime_->DeleteDevice(*instance); !r)
        return fail(Error::wrap("failed to delete device", r.error()));
    }
    // The row goes last. If deleting the device fails, the method has returned before this point
    // and the row is still there for another attempt.
    return repo_.Delete(id);
  }

  Result<Instance> Disconnect(Instance instance) override {
    auto client = ensureClientConnected(instance.Id);
    if (!client) return fail(client.error());
    auto& log = loggers_.GetLogger(instance.Id);
    if ((*client)->IsConnected() && (*client)->IsLoggedIn()) {
      // Not the stop signal: its task publishes "LoggedOut" and starts the client again, while
      // the device is still linked and the caller asked for it to stay disconnected.
      if (runtime_ == nullptr) return fail(Error(ErrNoRuntime));
      if (auto r = runtime_->DisconnectClient(instance.Id); !r) return fail(r.error());
      log.LogInfo("[{}] Disconnection successful", instance.Id);
      // Only the returned copy is changed here; this method does not write the flag to the
      // repository.
      instance.Connected = false;
      return instance;
    }
    // A client that is not both connected and logged in is left alone and the call still succeeds,
    // unlike Logout, which answers ErrIgnoringLogout when there is no connection.
    log.LogWarn("[{}] Ignoring disconnect as it was not connected", instance.Id);
    return instance;
  }

  Result<void> ForceReconnect(const std::string& id, const std::string& number) override {
    // Only a client that is both connected and logged in is refused. One that is merely connected
    // is replaced below.
    if (auto c = registries_.client(id); c && c->IsConnected() && c->IsLoggedIn()) {
      return fail(Error(ErrClientAlreadyConnected));
    }
    if (runtime_ == nullptr) return fail(Error(ErrNoRuntime));
    // Ownership is settled before ForceUpdateJid, so an instance that belongs to another process
    // is refused before its JID is changed.
    if (auto owned = repo_.GetInstanceByID(id); !owned) {
      return fail(owned.error());
    } else if (auto owner = claimClient(repo_, config_.ClientName, *owned); !owner) {
      return fail(owner.error());
    }
    if (auto r = runtime_->ForceUpdateJid(id, number); !r) return fail(r.error());
    // Read again after ForceUpdateJid, so the client data is built from the row as it stands after
    // that call and not from the earlier copy.
    auto instance = repo_.GetInstanceByID(id);
    if (!instance) return fail(instance.error());
    // Built before the old client is torn down: a proxy text that cannot be decoded ends the call
    // while the old client is still in place.
    auto data = clientData(*instance, split(instance->Events, ','), "");
    if (!data) return fail(data.error());
    if (auto c = registries_.client(id)) {
      c->Disconnect();
      // The order matters: offerStop finds the channel through the registry, so it has to run
      // before removeStopChannel. The old channel must also be gone before the new one is
      // registered below, or the removal would hit the new one.
      offerStop(id);
      registries_.removeClient(id);
      registries_.removeStopChannel(id);
    }
    registries_.registerStopChannel(id);
    startClient(std::move(*data));
    // The client starts in the background, so the result is judged by one look after two seconds:
    // connected and logged in is success, connected only is ErrFailedToLogin, anything else is
    // ErrFailedToConnect. The client is not stopped in the failing cases and may still come up
    // later.
    sleep(std::chrono::seconds(2));
    auto c = registries_.client(id);
    if (c && c->IsConnected()) {
      if (c->IsLoggedIn()) return ok();
      return fail(Error(ErrFailedToLogin));
    }
    return fail(Error(ErrFailedToConnect));
  }

  Result<AdvancedSettings> GetAdvancedSettings(const std::string& id) override {
    auto& log = loggers_.GetLogger(id);
    log.LogInfo("[{}] Getting advanced settings", id);
    auto s = repo_.GetAdvancedSettings(id);
    if (!s) log.LogError("[{}] Error getting advanced settings: {}", id, s.error().message());
    return s;
  }

  Result<std::vector<Instance>> GetAllPage(InstanceCursor& cursor, size_t limit) override {
    auto page = repo_.GetAllPage(config_.ClientName, cursor, limit);
    if (!page) return fail(page.error());
    for (auto& i : *page) showLive(i);
    return page;
  }

  Result<Instance> GetInstanceByToken(const std::string& token) override { return repo_.GetInstanceByToken(token); }

  Result<std::vector<LogEntry>> GetLogs(const std::string& id, std::optional<parlo::types::Time> start,
                                        std::optional<parlo::types::Time> end, const std::string& level,
                                        int64_t limit) override {
    // Zero and negative limits mean the default of 100. This also keeps a negative number from
    // becoming a huge one in the cast to size_t below.
    if (limit < 1) limit = 100;
    const auto now = parlo::types::Time::FromSystem(std::chrono::system_clock::now());
    // With no start the range opens seven days back, and with no end it closes today.
    if (!start) start = parlo::types::Time::Unix(now.Unix() - 7 * 86400, now.Nanosecond());
    if (!end) end = now;
    const parlo::types::Time from = parlo::types::Time::Unix(dayStart(*start));
    // Both ends are widened to whole UTC days. An end at second 90000 falls in the day starting at
    // 86400, so the range runs to the last nanosecond of second 172799.
    const parlo::types::Time to = parlo::types::Time::Unix(dayStart(*end) + 86399, 999999999);
    // Whole days are compared, so a start later than the end on the same day is accepted.
    if (from > to) return fail(Error(ErrDateRange));
    auto levels = parseLevels(level);
    if (!levels) return fail(levels.error());

    return logger::readInstanceLog(config_.LogDirectory, id, from, to, *levels, static_cast<size_t>(limit));
  }

  Result<QrcodeStruct> GetQr(const Instance& instance) override {
    auto& log = loggers_.GetLogger(instance.Id);
    auto client = registries_.client(instance.Id);
    // A missing client and a logged-in one are treated alike: the instance is started, and a
    // client that turns out to be logged in after the wait ends the call with ErrSessionLoggedIn.
    if (client == nullptr || client->IsLoggedIn()) {
      if (client != nullptr) {
        log.LogInfo("[{}] Client is logged in, starting new instance for QR code", instance.Id);
      } else {
        log.LogInfo("[{}] No client found, starting new instance for QR code", instance.Id);
      }
      auto r = startInstance(instance.Id);
      if (!r) {
        log.LogError("[{}] Failed to start instance: {}", instance.Id, r.error().message());
        return fail(Error::wrap("failed to start instance", r.error()));
      }
      log.LogInfo("[{}] Waiting for QR code generation...", instance.Id);
      sleep(std::chrono::seconds(3));
      // The client is looked up again because starting the instance may have put a different one
      // in the registry.
      if (auto c = registries_.client(instance.Id); c && c->IsLoggedIn()) return fail(Error(ErrSessionLoggedIn));
    } else if (!client->IsConnected()) {
      log.LogInfo("[{}] Client exists but not connected, checking for existing QR code", instance.Id);
    }
    // The QR code is not taken from the client but from the stored row, so it can be returned as
    // soon as it has been saved there.
    auto stored = repo_.GetInstanceByID(instance.Id);
    if (!stored) return fail(stored.error());
    if (runtime_ != nullptr) {
      // An active passkey ceremony wins over a stored QR code. The answer then carries the stage,
      // code and open link, with the QR fields left empty.
      if (auto state = runtime_->PasskeyStateByInstance(instance.Id)) {
        log.LogInfo("[{}] Passkey ceremony active (stage={}) — returning passkey info instead of QR", instance.Id,
                    state->Stage);
        QrcodeStruct q;
        q.PasskeyStage = state->Stage;
        q.PasskeyCode = state->Code;
        q.PasskeyOpenURL =
            passkey::ceremony::buildPasskeyOpenURL(opts_.webClientHost, config_.PasskeyPublicURL, state->Token);
        return q;
      }
    }
    std::string qr = stored->Qrcode;
    if (qr.empty()) {
      log.LogInfo("[{}] No QR code available yet, waiting a bit more...", instance.Id);
      // One more wait of two seconds, then the row is read a last time. Together with the start
      // above, a call can spend five seconds in fixed waits before it answers ErrNoQrCode.
      sleep(std::chrono::seconds(2));
      stored = repo_.GetInstanceByID(instance.Id);
      if (!stored) return fail(stored.error());
      qr = stored->Qrcode;
      if (qr.empty()) return fail(Error(ErrNoQrCode));
    }
    // The stored text holds the QR content and the code separated by a bar: "abc|123" gives "abc"
    // and "123". Further parts are ignored, and a text without a bar is refused.
    auto parts = split(qr, '|');
    if (parts.size() < 2) return fail(Error(ErrInvalidQrFormat));
    return QrcodeStruct{parts[0], parts[1], "", "", ""};
  }

  Result<Instance> Info(const std::string& id) override {
    auto i = repo_.GetInstanceByID(id);
    if (!i) return fail(i.error());
    showLive(*i);
    return i;
  }

  Result<Instance> Logout(Instance instance) override {
    auto client = ensureClientConnected(instance.Id);
    if (!client) return fail(client.error());
    auto& c = **client;
    auto& log = loggers_.GetLogger(instance.Id);
    if (!c.IsConnected()) {
      log.LogWarn("[{}] Ignoring logout as it was not connected", instance.Id);
      return fail(Error(ErrIgnoringLogout));
    }
    if (c.IsLoggedIn()) {
      // The logout goes first, and a failure returns at once, so the client, its channel and the
      // stored flag stay as they were.
      if (auto r = c.Logout(parlo::util::Context()); !r) return fail(r.error());
      instance.Connected = false;
      if (auto r = repo_.UpdateConnectedFlag(instance.Id, false); !r) return fail(r.error());
      // The stop is offered while the channel is still registered, since offerStop looks it up
      // there and does nothing when it is missing.
      offerStop(instance.Id);
      registries_.removeClient(instance.Id);
      registries_.removeStopChannel(instance.Id);
      log.LogInfo("[{}] Logout successful", instance.Id);
      return instance;
    }
    // Connected but not logged in: there is no session to log out of, so the connection is just
    // closed and the registry entries cleared. The stored flag is not written on this path.
    c.Disconnect();
    offerStop(instance.Id);
    registries_.removeClient(instance.Id);
    registries_.removeStopChannel(instance.Id);
    log.LogInfo("[{}] Disconnection successful", instance.Id);
    return instance;
  }

  Result<PairReturnStruct> Pair(const PairStruct& data, const Instance& instance) override {
    auto& log = loggers_.GetLogger(instance.Id);
    auto client = registries_.client(instance.Id);
    if (client == nullptr || !client->IsConnected()) {
      // A client that has lost its connection but is logged in needs no pairing, so it is refused
      // before a new start is attempted.
      if (client != nullptr && client->IsLoggedIn()) return fail(Error(ErrAlreadyAuthenticated));
      log.LogInfo("[{}] No active connection, starting instance for phone pairing", instance.Id);
      auto r = startInstance(instance.Id);
      if (!r) {
        log.LogError("[{}] Failed to start instance for pairing: {}", instance.Id, r.error().message());
        return fail(Error::wrap("failed to start instance", r.error()));
      }
      sleep(std::chrono::seconds(3));
      // Fetched again after the wait, because the earlier pointer was null or belonged to a client
      // without a connection.
      client = registries_.client(instance.Id);
      if (client == nullptr) return fail(Error(ErrPairingClient));
    }
    // Checked a second time because this point is also reached by a client that was connected from
    // the beginning and by one that logged in during the wait.
    if (client->IsLoggedIn()) return fail(Error(ErrAlreadyAuthenticated));
    auto code = client->PairPhone(parlo::util::Context(), data.Phone, true, "1", "Chrome (Linux)");
    if (!code) {
      log.LogError("[{}] PairPhone failed: {}", instance.Id, code.error().message());
      return fail(Error::wrap("pairing failed", code.error()));
    }
    return PairReturnStruct{*code};
  }

  // Waits for the outcome and returns it. The proxy setters call it through reconnectInBackground
  // instead, so their callers do not wait.
  Result<void> Reconnect(const Instance& instance) override {
    auto client = ensureClientConnected(instance.Id);
    if (!client) return fail(client.error());
    if (runtime_ == nullptr) return fail(Error(ErrNoRuntime));
    return runtime_->ReconnectClient(instance.Id);
  }

  Result<void> RemoveProxy(const std::string& id) override {
    auto instance = repo_.GetInstanceByID(id);
    if (!instance) return fail(instance.error());
    instance->Proxy.clear();
    // An empty text is stored, which clientData reads as having no proxy of its own.
    if (auto r = repo_.UpdateProxy(id, ""); !r) return fail(r.error());
    loggers_.GetLogger(id).LogInfo("[{}] Proxy configuration removed", id);
    reconnectInBackground(*instance);
    return ok();
  }

  Result<void> SetProxy(const std::string& id, const std::optional<ProxyConfig>& proxy) override {
    auto instance = repo_.GetInstanceByID(id);
    if (!instance) return fail(instance.error());
    // The instance is looked up first, so an unknown id is reported before a missing or incomplete
    // proxy.
    if (!proxy) return fail(Error(ErrProxyNil));
    if (proxy->Host.empty()) return fail(Error(utils::ErrProxyHostRequired));
    if (proxy->Port.empty()) return fail(Error(utils::ErrProxyPortRequired));
    ProxyConfig p = *proxy;
    // The protocol is normalized on a copy, as the argument is const, and before encoding, so the
    // stored text and the log line show the same value.
    p.Protocol = utils::NormalizeProxyProtocol(p.Protocol, p.Port);
    auto& log = loggers_.GetLogger(id);
    instance->Proxy = encodeProxy(p);
    if (auto r = repo_.UpdateProxy(id, instance->Proxy); !r) {
      log.LogError("[{}] Failed to update instance with proxy: {}", id, r.error().message());
      return fail(r.error());
    }
    // Only protocol, host and port are logged; the user name and password stay out of the log.
    log.LogInfo("[{}] Proxy configuration updated: {}://{}:{}", id, p.Protocol, p.Host, p.Port);
    reconnectInBackground(*instance);
    return ok();
  }

  Result<void> SetProxyFromStruct(const std::string& id, const std::optional<SetProxyStruct>& data) override {
    if (!data) return fail(Error(ErrProxyDataNil));
    // The values are matched to fields by position, so they must follow the field order of
    // ProxyConfig, which is not the order in SetProxyStruct. All validation is left to SetProxy.
    return SetProxy(id, ProxyConfig{data->Protocol, data->Port, data->Password, data->Username, data->Host});
  }

  StatusStruct Status(const Instance& instance) override {
    StatusStruct s;
    auto c = registries_.client(instance.Id);
    // Without a client the defaults are returned: not connected, not logged in, no name. This
    // method never starts a client, so it can be polled.
    if (c == nullptr) return s;
    s.Connected = c->IsConnected();
    s.LoggedIn = c->IsLoggedIn();
    if (s.LoggedIn) {
      s.Name = c->PushName();
      s.myJid = c->ID();
    }
    return s;
  }

  Result<void> UpdateAdvancedSettings(const std::string& id, const AdvancedSettings& s) override {
    auto& log = loggers_.GetLogger(id);
    log.LogInfo("[{}] Updating advanced settings", id);
    if (auto r = repo_.UpdateAdvancedSettings(id, s); !r) {
      log.LogError("[{}] Error updating advanced settings: {}", id, r.error().message());
      return fail(r.error());
    }
    // The stored settings decide the result. A missing runtime or a failed sync is only logged as
    // a warning, and the caller still gets success because the row has been updated.
    auto synced =
        runtime_ == nullptr ? Result<void>(fail(Error(ErrNoRuntime))) : runtime_->UpdateInstanceAdvancedSettings(id);
    if (!synced) log.LogWarn("[{}] Error syncing advanced settings to runtime: {}", id, synced.error().message());
    log.LogInfo("[{}] Advanced settings updated successfully", id);
    return ok();
  }

 private:
  // The background context is not cancelled, so the full duration is waited out on the configured
  // clock while the calling request is held.
  void sleep(parlo::util::Duration d) { opts_.clock->sleepFor(parlo::util::Context::background(), d); }

  Result<void> startInstance(const std::string& id) {
    if (runtime_ == nullptr) return fail(Error(ErrNoRuntime));
    return runtime_->StartInstance(id);
  }

  // The caller's view of an instance: the live login state, and never the stored proxy
  // (it holds credentials).
  void showLive(Instance& i) {
    auto c = registries_.client(i.Id);
    // Connected is overwritten with the login state, so a client that has a connection but no
    // login is shown as false.
    i.Connected = c != nullptr && c->IsLoggedIn();
    i.Proxy.clear();
  }

  // Bundles what StartClient needs. It fails only when a non-empty proxy text cannot be decoded,
  // so that a client is not started with its proxy setting silently dropped.
  Result<parlo_service::ClientData> clientData(const Instance& instance, std::vector<std::string> subscriptions,
                                               const std::string& phone) {
    parlo_service::ClientData d{instance, std::move(subscriptions), phone, false};
    if (!instance.Proxy.empty()) {
      auto p = decodeProxy(instance.Proxy);
      if (!p) {
        loggers_.GetLogger(instance.Id)
            .LogError("[{}] error unmarshalling proxy config: {}", instance.Id, p.error().message());
        return fail(p.error());
      }
      // A decoded proxy without a host still counts as a proxy when the configuration names one.
      // With an empty proxy text this line is not reached and IsProxy stays false.
      d.IsProxy = !p->Host.empty() || !config_.ProxyHost.empty();
    }
    return d;
  }

  // Callers must have checked runtime_ for null, as the job uses it directly. The job copies the
  // pointer rather than capturing the service, so the runtime must outlive the job but the service
  // need not.
  void startClient(parlo_service::ClientData data) {
    auto* runtime = runtime_;
    opts_.spawn([runtime, data = std::move(data)]() mutable { runtime->StartClient(std::move(data)); });
  }

  void reconnectInBackground(Instance instance) {
    // The request that changed the settings has been answered: what is left to see of a
    // failed reconnect is the log.
    opts_.spawn([this, instance = std::move(instance)] {
      // The job captures this, so the service must stay alive until the job has run. It owns its
      // own copy of the instance, since the caller's is gone by then.
      if (auto r = Reconnect(instance); !r)
        loggers_.GetLogger(instance.Id)
            .LogError("[{}] Failed to reconnect with the new settings: {}", instance.Id, r.error().message());
    });
  }

  // Offers the stop signal to the instance's client task for a bounded time: a task that
  // never takes it must not hold the request forever.
  void offerStop(const std::string& id) {
    // No channel means nobody is listening, so there is nothing to offer and no time is spent
    // waiting.
    auto ch = registries_.stopChannel(id);
    if (!ch) return;
    auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), opts_.stopOffer);
    // Not taken in time: the task is past the point of taking it, and the caller goes on to
    // clear what the task held either way.
    (void)ch->send(ctx, true);
    // Releases the timeout as soon as the send is over, rather than leaving it pending for the
    // rest of the period.
    cancel();
  }

  // Supplies ensureConnectedClient with the service's own ways to look up a client, start the
  // instance and wait two seconds, so those waits run on the configured clock too. Disconnect,
  // Logout and Reconnect all begin here and pass its error on unchanged.
  Result<std::shared_ptr<InstanceClient>> ensureClientConnected(const std::string& id) {
    return ensureConnectedClient(
        loggers_.GetLogger(id), id, [this](const std::string& i) { return registries_.client(i); },
        [this](const std::string& i) { return startInstance(i); }, [this] { sleep(std::chrono::seconds(2)); });
  }

  InstanceRepository& repo_;
  const config::Config& config_;
  parlo_service::Registries& registries_;
  // May be null. Methods that cannot work without it answer ErrNoRuntime, while Delete and GetQr
  // skip the runtime steps and carry on.
  parlo_service::ParloService* runtime_;
  logger::LoggerManager& loggers_;
  ServiceOptions opts_;
};

}  // namespace

// The implementing class is local to this source, so callers depend on InstanceService alone.
// Everything passed by reference or pointer remains owned by the caller.
std::unique_ptr<InstanceService> NewInstanceService(InstanceRepository& repo, parlo_service::Registries& registries,
                                                    parlo_service::ParloService* runtime, const config::Config& cfg,
                                                    logger::LoggerManager& loggers, ServiceOptions opts) {
  return std::make_unique<instances>(repo, registries, runtime, cfg, loggers, std::move(opts));
}

}  // namespace meridian::instance
