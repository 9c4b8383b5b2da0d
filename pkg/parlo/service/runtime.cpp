#include "pkg/parlo/service/runtime.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/json.hpp>

#include "parlo/store/sqlstore/container.h"
#include "parlo/types/jid.h"
#include "parlo/util/context_wait.h"
#include "parlo/util/mutex.h"
#include "parlo/util/random.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/utils/utils.h"

namespace meridian::parlo_service {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

// The groups an instance's client starts with. An empty list names only messages here; the
// delivery filter reads the stored text itself and has its own default.
std::vector<std::string> startSubscriptions(const instance::Instance& rec, logger::Logger& log) {
  if (rec.Events.empty()) return {"MESSAGE"};
  return subscriptionsOf(rec, log);
}

RuntimeOptions withDefaults(RuntimeOptions o) {
  if (!o.spawn) o.spawn = [](std::function<void()> job) { parlo::util::spawn(std::move(job)); };
  if (!o.showQr)
    o.showQr = [](const std::string& text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  if (!o.saoPauloHour) o.saoPauloHour = saoPauloHourFromZoneInfo;
  if (!o.randomInt) o.randomInt = [](int lo, int hi) { return static_cast<int>(parlo::util::randomInt(lo, hi)); };
  if (o.clock == nullptr) o.clock = &parlo::util::Clock::real();
  return o;
}

Values valuesOf(const instance::Instance& i) {
  Values v;
  v.m = {{"Id", i.Id},         {"Jid", i.Jid},       {"Token", i.Token},
         {"Events", i.Events}, {"osName", i.OsName}, {"Proxy", i.Proxy}};
  return v;
}

// LIKE treats %, _ and \ specially; an address prefix must match as written.
std::string escapeLike(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

parloService::parloService(instance::InstanceRepository& repo, const config::Config& cfg, Registries& registries,
                           Producers producers, logger::LoggerManager& loggers, RuntimeOptions opts)
    : repo_(repo),
      cfg_(cfg),
      registries_(registries),
      delivery_(cfg, producers, loggers),
      loggers_(loggers),
      opts_(withDefaults(std::move(opts))),
      webVersion_(opts_.webVersionURL.empty() ? webVersionURL(opts_.service) : opts_.webVersionURL, *opts_.clock,
                  opts_.http.TrustedCAs),
      passkeyCeremony_(*opts_.clock),
      userInfoCache_(std::chrono::minutes(5), std::chrono::minutes(10), *opts_.clock),
      undecryptableReconnects_(std::chrono::minutes(10), std::chrono::minutes(10), *opts_.clock),
      handlerContext_{repo_,
                      cfg_,
                      opts_.stores,
                      loggers_,
                      *opts_.clock,
                      userInfoCache_,
                      undecryptableReconnects_,
                      passkeyCeremony_,
                      opts_.webClientHost,
                      opts_.showQr,
                      opts_.spawn,
                      [this](const instance::Instance& i, const std::string& queueName, EncodedEvent event) {
                        deliver(i, queueName, std::move(event));
                      },
                      [this](const std::string& id) { return myClient(id); },
                      [this](const std::string& id) { return raiseKill(id); },
                      [this](const std::shared_ptr<MyClient>& m) { startPresenceTask(m); },
                      [this](const std::string& id) { return ReconnectClient(id); },
                      [this] {
                        parlo::util::MutexLock lk(connectsMu_);
                        return stopping_;
                      }} {}

parloService::~parloService() {
  // A connect's end calls back into the service; the run's end, which cut it short, came first.
  {
    parlo::util::MutexLock lk(connectsMu_);
    connectsEnded_.wait(lk, [this]() REQUIRES(connectsMu_) { return connects_ == 0; });
  }
  // Closing the device store cannot fail, and the service is gone after it either way.
  if (container_) (void)container_->Close();
}

std::unique_ptr<parloService> NewParloService(instance::InstanceRepository& repo, const config::Config& cfg,
                                              Registries& registries, Producers producers,
                                              logger::LoggerManager& loggers, RuntimeOptions opts) {
  return std::make_unique<parloService>(repo, cfg, registries, producers, loggers, std::move(opts));
}

// The instance records.

std::optional<uint64_t> parloService::claimTask(const std::string& id) {
  const uint64_t gen = registries_.nextGeneration();
  return registries_.with(id, [&](InstanceRecord& r) -> std::optional<uint64_t> {
    if (r.task != 0) return std::nullopt;
    r.task = gen;
    return gen;
  });
}

bool parloService::isCurrentTask(const std::string& id, uint64_t gen) const {
  return registries_.with(id, [&](InstanceRecord& r) { return r.task == gen; });
}

bool parloService::hasClientTask(const std::string& id) const {
  return registries_.with(id, [&](InstanceRecord& r) { return r.task != 0; });
}

bool parloService::hasConnectUnderWay() const {
  parlo::util::MutexLock lk(connectsMu_);
  return connects_ > 0;
}

void parloService::releaseTask(const std::string& id, uint64_t gen) {
  registries_.with(id, [&](InstanceRecord& r) {
    if (r.task != gen) return;
    r.task = 0;
    r.wait.reset();
    r.cancelRun = nullptr;
  });
}

std::shared_ptr<MyClient> parloService::retireTask(const std::string& id) {
  // A task waiting for its stop signal is told at once; one still starting sees it at its
  // next step, and one connecting has its connect cut short. Its event-handler state goes
  // first, so nothing its connection still reports is delivered.
  std::function<void(StopReason)> stopped;
  std::function<void()> cancelRun;
  std::shared_ptr<MyClient> retired;
  registries_.with(id, [&](InstanceRecord& r) {
    r.task = 0;
    retired = std::exchange(r.myClient, nullptr);
    cancelRun = std::exchange(r.cancelRun, nullptr);
    if (!r.wait) return;
    (void)r.wait->channel.unlisten(r.wait->listener);
    stopped = std::move(r.wait->stopped);
    r.wait.reset();
  });
  if (cancelRun) cancelRun();
  if (stopped) stopped(StopReason::Retired);
  return retired;
}

std::shared_ptr<MyClient> parloService::myClient(const std::string& id) const {
  return registries_.with(id, [&](InstanceRecord& r) { return r.myClient; });
}

void parloService::setMyClient(const std::string& id, std::shared_ptr<MyClient> m) {
  registries_.with(id, [&](InstanceRecord& r) { r.myClient = std::move(m); });
}

void parloService::removeMyClientIf(const std::string& id, const MyClient* m) {
  registries_.with(id, [&](InstanceRecord& r) {
    if (r.myClient.get() == m) r.myClient.reset();
  });
}

void parloService::writeUserInfo(const instance::Instance& i) { userInfoCache_.setNoExpiry(i.Token, valuesOf(i)); }

bool parloService::raiseKill(const std::string& id) {
  auto ch = registries_.stopChannel(id);
  if (!ch) return false;
  auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), opts_.raiseWait);
  const bool taken = ch->send(ctx, true).has_value();
  cancel();
  if (!taken) log(id).LogWarn("[{}] Kill signal not taken within {} ms", id, opts_.raiseWait.count());
  return taken;
}

// Delivery.

void parloService::CallWebhook(const instance::Instance& instance, std::string_view queueName,
                               std::string_view jsonData) {
  delivery_.CallWebhook(instance, queueName, jsonData);
}

void parloService::CallWebhook(const instance::Instance& instance, std::string_view queueName,
                               const EncodedEvent& event) {
  delivery_.CallWebhook(instance, queueName, event);
}

void parloService::SendToGlobalQueues(std::string_view eventType, std::string_view payload, std::string_view userId) {
  delivery_.SendToGlobalQueues(eventType, payload, userId);
}

void parloService::deliver(const instance::Instance& instance, const std::string& queueName, EncodedEvent event) {
  // The instance's dispatch waits here while pending deliveries hold their bound, so it takes
  // no more from the service until there is room.
  event.text = delivery_.admit(instance.Id, std::move(event.text));
  if (cfg_.AmqpGlobalEnabled || cfg_.NatsGlobalEnabled) {
    const std::string eventName = event.event;
    const std::shared_ptr<const std::string> text = event.text;
    log(instance.Id)
        .LogInfo("[{}] Sending to global queues - Event: {}, AMQP: {}, NATS: {}", instance.Id, eventName,
                 cfg_.AmqpGlobalEnabled, cfg_.NatsGlobalEnabled);
    spawnDelivery([this, eventName, id = instance.Id, text] { SendToGlobalQueues(eventName, *text, id); });
  }
  spawnDelivery([this, instance, queueName, event = std::move(event)] { delivery_.route(instance, queueName, event); });
}

void parloService::spawnDelivery(std::function<void()> job) {
  {
    parlo::util::MutexLock lk(deliveriesMu_);
    ++deliveries_;
  }
  spawn([this, job = std::move(job)] {
    struct Ended {
      parloService& s;
      ~Ended() {
        parlo::util::MutexLock lk(s.deliveriesMu_);
        if (--s.deliveries_ == 0) s.deliveriesEnded_.notify_all();
      }
    } ended{*this};
    job();
  });
}

void parloService::stopReceiving() {
  {
    parlo::util::MutexLock lk(connectsMu_);
    stopping_ = true;
  }
  // A client's acknowledgement of a message goes out after its handler handed the event to
  // delivery, and nothing is written on a connection once it is closed.
  for (const auto& c : registries_.clients()) c->Disconnect();
}

size_t parloService::awaitDeliveries(const parlo::util::Context& ctx) {
  // What is left pending is the answer, whichever ended the wait.
  parlo::util::waitUntil(deliveriesMu_, deliveriesEnded_, ctx,
                         [this]() REQUIRES(deliveriesMu_) { return deliveries_ == 0; });
  parlo::util::MutexLock lk(deliveriesMu_);
  return deliveries_;
}

// Instance operations.

Result<void> parloService::StartInstance(const std::string& instanceId) {
  auto rec = repo_.GetInstanceByID(instanceId);
  if (!rec) return fail(rec.error());
  auto& log = this->log(instanceId);
  if (auto owner = instance::claimClient(repo_, cfg_.ClientName, *rec); !owner) {
    log.LogWarn("[{}] Not starting a client: {}", instanceId, owner.error().message());
    return owner;
  }
  if (rec->Proxy.empty() && !cfg_.ProxyHost.empty() && !cfg_.ProxyPort.empty() && !cfg_.ProxyUsername.empty() &&
      !cfg_.ProxyPassword.empty()) {
    instance::ProxyConfig p;
    p.Protocol = utils::NormalizeProxyProtocol(cfg_.ProxyProtocol, cfg_.ProxyPort);
    p.Host = cfg_.ProxyHost;
    p.Port = cfg_.ProxyPort;
    p.Username = cfg_.ProxyUsername;
    p.Password = cfg_.ProxyPassword;
    rec->Proxy = instance::encodeProxy(p);
    if (auto r = repo_.UpdateProxy(instanceId, rec->Proxy); !r) {
      log.LogError("[{}] Failed to update instance: {}", instanceId, r.error().message());
      return fail(r.error());
    }
  }
  if (hasClientTask(instanceId)) {
    // A single start per instance: the running task keeps it.
    log.LogInfo("[{}] Client task already running", instanceId);
    if (!registries_.stopChannel(instanceId)) registries_.registerStopChannel(instanceId);
    return ok();
  }
  log.LogInfo("[{}] Starting client", instanceId);
  writeUserInfo(*rec);
  auto subscriptions = startSubscriptions(*rec, log);
  registries_.registerStopChannel(instanceId);
  ClientData cd{*rec, std::move(subscriptions), "", false};
  if (!rec->Proxy.empty()) {
    auto p = instance::decodeProxy(rec->Proxy);
    if (!p) {
      log.LogError("[{}] error unmarshalling proxy config", instanceId);
      return fail(p.error());
    }
    cd.IsProxy = !p->Host.empty();
  }
  spawn([this, cd = std::move(cd)]() mutable { StartClient(std::move(cd)); });
  return ok();
}

void parloService::ConnectOnStartup(const std::string& clientName) {
  auto& log = this->log(clientName);
  log.LogInfo("Connecting all instances on startup");
  auto all =
      clientName.empty() ? repo_.GetAllConnectedInstances() : repo_.GetAllConnectedInstancesByClientName(clientName);
  if (!all) {
    log.LogError("[{}] Error getting all connected instances: {}", clientName, all.error().message());
    return;
  }
  log.LogInfo("[{}] Found {} connected instances", clientName, all->size());
  for (const auto& i : *all) {
    log.LogInfo("[{}] Starting client for user '{}'", i.Id, i.Id);
    if (auto r = StartInstance(i.Id); !r) log.LogError("[{}] Error starting client: {}", i.Id, r.error().message());
  }
}

Result<void> parloService::ReconnectClient(const std::string& instanceId) {
  auto& log = this->log(instanceId);
  log.LogInfo("[{}] Starting reconnection process - simulating restart", instanceId);
  // The running task is handed over: it ends at its next check without touching what the
  // fresh task registers.
  auto retired = retireTask(instanceId);
  if (auto c = registries_.client(instanceId)) {
    log.LogInfo("[{}] Disconnecting existing client", instanceId);
    // A client that lost its connection may still be reconnecting or restarting its login:
    // the disconnect, marked expected, ends that too, so the replaced client never logs in
    // again beside the fresh one.
    const bool wasConnected = c->IsConnected();
    c->Disconnect();
    if (wasConnected) log.LogInfo("[{}] WebSocket disconnected", instanceId);
    if (auto& m = retired; m && m->eventHandlerID != 0) {
      m->WAClient->RemoveEventHandler(m->eventHandlerID);
      log.LogInfo("[{}] Event handler removed", instanceId);
    }
  }
  log.LogInfo("[{}] Cleaning up resources", instanceId);
  if (auto ch = registries_.stopChannel(instanceId); ch && ch->trySend(true))
    log.LogInfo("[{}] Kill signal sent", instanceId);
  registries_.removeClient(instanceId);
  registries_.removeStopChannel(instanceId);
  if (auto rec = repo_.GetInstanceByID(instanceId)) {
    userInfoCache_.erase(rec->Token);
    log.LogInfo("[{}] User info cache entry cleared", instanceId);
  }
  auto rec = repo_.GetInstanceByID(instanceId);
  if (!rec) return fail(Error::wrap("failed to get instance", rec.error()));
  if (auto r = repo_.UpdateConnected(instanceId, false, "Reconnecting"); !r)
    log.LogWarn("[{}] Failed to update disconnect status: {}", instanceId, r.error().message());
  clock().sleepFor(parlo::util::Context(), std::chrono::seconds(2));
  log.LogInfo("[{}] Starting fresh instance", instanceId);
  return StartInstance(instanceId);
}

Result<void> parloService::DisconnectClient(const std::string& instanceId) {
  // A retired task ends without a restart; its run's end disconnects the client as well.
  (void)retireTask(instanceId);
  stopPresenceTask(instanceId);
  if (auto c = registries_.client(instanceId)) c->Disconnect();
  registries_.removeClient(instanceId);
  registries_.removeStopChannel(instanceId);
  // The flag alone: the reason stays as the event handler stored it.
  return repo_.UpdateConnectedFlag(instanceId, false);
}

Result<void> parloService::ClearInstanceCache(const std::string& instanceId, const std::string& token) {
  auto& log = this->log(instanceId);
  log.LogInfo("[{}] Clearing instance cache", instanceId);
  userInfoCache_.erase(token);
  auto retired = retireTask(instanceId);
  stopPresenceTask(instanceId);
  if (retired) log.LogInfo("[{}] MyClient pointer cleared", instanceId);
  if (registries_.client(instanceId)) {
    registries_.removeClient(instanceId);
    log.LogInfo("[{}] Client pointer cleared", instanceId);
  }
  if (auto ch = registries_.removeStopChannel(instanceId)) {
    ch->trySend(true);
    ch->close();
    log.LogInfo("[{}] Kill channel cleared", instanceId);
  }
  log.LogInfo("[{}] Instance cache completely cleared", instanceId);
  return ok();
}

// The stored record and the running state of an instance, for the settings updates.
Result<std::pair<instance::Instance, std::shared_ptr<MyClient>>> parloService::runningInstance(
    const std::string& instanceId) {
  auto& log = this->log(instanceId);
  auto rec = repo_.GetInstanceByID(instanceId);
  if (!rec) {
    log.LogError("[{}] Error getting instance from DB: {}", instanceId, rec.error().message());
    return fail(rec.error());
  }
  auto m = myClient(instanceId);
  if (!m) {
    log.LogWarn("[{}] MyClient not found in runtime, instance may not be connected", instanceId);
    return fail(Error("instance " + instanceId + " not found in runtime"));
  }
  return std::pair{std::move(*rec), std::move(m)};
}

Result<void> parloService::UpdateInstanceSettings(const std::string& instanceId) {
  auto& log = this->log(instanceId);
  log.LogInfo("[{}] Updating instance settings in runtime", instanceId);
  auto running = runningInstance(instanceId);
  if (!running) return fail(running.error());
  auto& [rec, m] = *running;
  m->updateSettings(rec, startSubscriptions(rec, log));
  writeUserInfo(rec);
  log.LogInfo("[{}] Instance settings and cache updated in runtime successfully", instanceId);
  return ok();
}

Result<void> parloService::UpdateInstanceAdvancedSettings(const std::string& instanceId) {
  auto& log = this->log(instanceId);
  log.LogInfo("[{}] Updating advanced settings in runtime", instanceId);
  auto running = runningInstance(instanceId);
  if (!running) return fail(running.error());
  running->second->setInstance(running->first);
  log.LogInfo("[{}] Advanced settings updated in runtime successfully", instanceId);
  return ok();
}

Result<void> parloService::ForceUpdateJid(const std::string& instanceId, const std::string& number) {
  auto& log = this->log(instanceId);
  auto rec = repo_.GetInstanceByID(instanceId);
  if (!rec) {
    log.LogError("[{}] Error getting instance: {}", instanceId, rec.error().message());
    return fail(rec.error());
  }
  if (!rec->Jid.empty() || number.empty()) return ok();
  auto cont = container();
  if (!cont) {
    log.LogError("[{}] Error getting device: {}", instanceId, cont.error().message());
    return fail(cont.error());
  }
  // Whole user parts only: the prefix narrows the rows, the user part must then be the
  // number exactly ("55119" must not pick "551190000").
  auto rows = (*cont)->DB()->query({}, "SELECT jid FROM parlo_device WHERE jid LIKE $1 ESCAPE '\\'",
                                   {escapeLike(number) + "%"});
  if (!rows) {
    log.LogError("[{}] Error getting device: {}", instanceId, rows.error().message());
    return fail(rows.error());
  }
  std::string chosen;
  int64_t chosenDevice = 0;
  for (const auto& row : *rows) {
    auto text = row.text(0);
    if (!text) {
      log.LogError("[{}] Error getting device: {}", instanceId, text.error().message());
      return fail(text.error());
    }
    const size_t colon = text->find(':');
    if (colon == std::string::npos || text->find(':', colon + 1) != std::string::npos) continue;
    std::string user = text->substr(0, colon);
    if (auto dot = user.find('.'); dot != std::string::npos) user.resize(dot);
    if (user != number) continue;
    const std::string rest = text->substr(colon + 1);
    const std::string digits = rest.substr(0, rest.find('@'));
    // Leading blanks are passed over and a sign is taken, as this reading always has; trailing
    // text or a number out of range is refused.
    std::string_view devicePart = digits;
    devicePart.remove_prefix(std::min(devicePart.find_first_not_of(parlo::util::AsciiSpace), devicePart.size()));
    auto deviceNumber = parlo::util::ParseInt(devicePart);
    if (!deviceNumber) {
      Error e("strconv.Atoi: parsing \"" + digits + "\": invalid syntax");
      log.LogError("[{}] Error parsing session number: {}", instanceId, e.message());
      return fail(e);
    }
    if (*deviceNumber > chosenDevice) {
      chosenDevice = *deviceNumber;
      chosen = *text;
    }
  }
  if (!chosen.empty()) {
    if (auto r = repo_.UpdateJid(instanceId, chosen); !r)
      log.LogError("[{}] Error updating instance: {}", instanceId, r.error().message());
    log.LogInfo("[{}] Updated instance with latest JID: {} (session: {})", instanceId, chosen, chosenDevice);
  }
  return ok();
}

std::optional<PasskeyState> parloService::PasskeyStateByInstance(const std::string& instanceId) {
  auto s = passkeyCeremony_.StateByInstance(instanceId);
  if (!s) return std::nullopt;
  return PasskeyState{s->token, s->state.Stage, s->state.Code};
}

// One passkey step on the instance's live client, its outcome recorded in the ceremony.
Result<void> parloService::passkeyStep(
    const std::string& instanceId,
    const std::function<Result<void>(InstanceClient&, const parlo::util::Context&)>& step,
    void (passkey::ceremony::Store::*onSuccess)(const std::string&)) {
  auto c = registries_.client(instanceId);
  if (c == nullptr) return fail(Error("no active client for instance " + instanceId));
  auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), std::chrono::seconds(45));
  auto r = step(*c, ctx);
  cancel();
  if (!r) {
    passkeyCeremony_.SetError(instanceId, r.error().message());
    return fail(r.error());
  }
  (passkeyCeremony_.*onSuccess)(instanceId);
  return ok();
}

Result<void> parloService::SubmitPasskeyResponse(const std::string& instanceId,
                                                 const parlo::types::WebAuthnResponse& resp) {
  return passkeyStep(
      instanceId, [&](InstanceClient& c, const parlo::util::Context& ctx) { return c.SendPasskeyResponse(ctx, resp); },
      &passkey::ceremony::Store::SetAwaitingConfirmation);
}

Result<void> parloService::ConfirmPasskey(const std::string& instanceId) {
  return passkeyStep(
      instanceId, [](InstanceClient& c, const parlo::util::Context& ctx) { return c.SendPasskeyConfirmation(ctx); },
      &passkey::ceremony::Store::SetConfirmed);
}

Result<void> parloService::DeleteDevice(const instance::Instance& instance) {
  if (instance.Jid.empty()) return ok();
  auto jid = parlo::types::ParseJID(instance.Jid);
  if (!jid) return ok();
  auto cont = container();
  if (!cont) return fail(cont.error());
  auto device = (*cont)->GetDevice({}, *jid);
  if (!device) return fail(device.error());
  if (!*device) return ok();
  return (*device)->Delete({});
}

}  // namespace meridian::parlo_service
