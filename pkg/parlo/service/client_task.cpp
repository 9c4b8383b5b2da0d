#include <algorithm>

#include <boost/json.hpp>

#include "parlo/socket/websocket.h"
#include "parlo/store/client_payload.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/types/jid.h"
#include "parlo/util/log/log.h"
#include "pkg/parlo/service/envelope.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/parlo/service/runtime.h"
#include "pkg/utils/utils.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace meridian::parlo_service {

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

parlo::util::Result<std::shared_ptr<parlo::store::sqlstore::Container>> parloService::container() {
  // One container serves every run of every instance, so restarts do not pile them up.
  std::lock_guard lk(containerMu_);
  if (container_) return container_;
  parlo::util::log::LoggerPtr dbLog;
  if (!cfg_.WaDebug.empty()) dbLog = parlo::util::log::Stdout("Database", upper(cfg_.WaDebug), true);
  parlo::util::Result<std::shared_ptr<parlo::store::sqlstore::Container>> c =
      cfg_.PostgresAuthDB.empty()
          ? parlo::store::sqlstore::Container::New(
                {}, "sqlite",
                "file:" + opts_.exPath +
                    "/dbdata/main.db?_pragma=foreign_keys(1)&_busy_timeout=5000&mode=rwc&_journal_mode=WAL",
                dbLog)
          : parlo::store::sqlstore::Container::New({}, "postgres", cfg_.PostgresAuthDB, dbLog);
  if (!c) return c;
  container_ = *c;
  return container_;
}

void parloService::StartClient(ClientData data) {
  auto gen = claimTask(data.Instance.Id);
  if (!gen) {
    // A single start per instance, however many requests ask at once.
    log(data.Instance.Id).LogInfo("[{}] Client task already running", data.Instance.Id);
    return;
  }
  const std::string id = data.Instance.Id;
  runClient(std::move(data), *gen);
  releaseTask(id, *gen);
}

void parloService::runClient(ClientData cd, uint64_t gen) {
  instance::Instance& rec = cd.Instance;
  const std::string id = rec.Id;
  auto& log = this->log(id);
  parlo::util::Context bg;

  while (true) {
    log.LogInfo("Starting websocket connection to Whatsapp for user '{}'", id);
    if (auto c = registries_.client(id); c && c->IsConnected()) return;

    auto cont = container();
    if (!cont) {
      log.LogError("[{}] Failed to create container: {}", id, cont.error().message());
      return;
    }
    std::shared_ptr<parlo::store::Device> device;
    if (!rec.Jid.empty()) {
      auto jid = parlo::types::ParseJID(rec.Jid);
      if (!jid) {
        log.LogError("[{}] Erro ao obter device store: {}", id, jid.error().message());
        return;
      }
      log.LogInfo("[{}] Jid found. Getting device store for jid: {}", id, jid->String());
      auto found = (*cont)->GetDevice(bg, *jid);
      if (!found) {
        log.LogError("[{}] Erro ao obter device store: {}", id, found.error().message());
        return;
      }
      device = *found;
    } else {
      log.LogWarn("[{}] No jid found. Creating new device", id);
      device = (*cont)->NewDevice();
    }
    if (!device) {
      log.LogWarn("[{}] No store found. Creating new one", id);
      device = (*cont)->NewDevice();
      rec.Connected = false;
      // The flag alone: this task's copy of the reason is stale.
      if (auto r = repo_.UpdateConnectedFlag(id, false); !r)
        log.LogError("[{}] Error updating instance: {}", id, r.error().message());
    }

    if (rec.OsName.empty()) rec.OsName = "Linux";
    std::optional<clientVersion> version;
    if (cfg_.WhatsappVersionMajor != 0 && cfg_.WhatsappVersionMinor != 0 && cfg_.WhatsappVersionPatch != 0) {
      log.LogInfo("[{}] Setting whatsapp version to {}.{}.{}", id, cfg_.WhatsappVersionMajor, cfg_.WhatsappVersionMinor,
                  cfg_.WhatsappVersionPatch);
      version = clientVersion{cfg_.WhatsappVersionMajor, cfg_.WhatsappVersionMinor, cfg_.WhatsappVersionPatch};
    } else if (auto v = webVersion_.fetch(); !v) {
      log.LogError("[{}] Failed to fetch WhatsApp Web version: {}", id, v.error().message());
    } else {
      log.LogInfo("[{}] Setting whatsapp version from web to {}.{}.{}", id, v->Major, v->Minor, v->Patch);
      version = *v;
    }
    {
      // The properties are process-wide: each task sets them right before its client connects.
      std::lock_guard lk(propsMu_);
      parlo::store::UpdateDeviceProps([&](WACompanionReg::DeviceProps& p) {
        p.set_platformtype(WACompanionReg::DeviceProps::CHROME);
        p.set_os(rec.OsName);
        p.set_requirefullsync(true);
        if (version) {
          p.mutable_version()->set_primary(static_cast<uint32_t>(version->Major));
          p.mutable_version()->set_secondary(static_cast<uint32_t>(version->Minor));
          p.mutable_version()->set_tertiary(static_cast<uint32_t>(version->Patch));
        }
      });
    }

    auto clientLog = parlo::util::log::Stdout("Client", cfg_.WaDebug.empty() ? "INFO" : upper(cfg_.WaDebug), true);
    auto client =
        parlo::Client::NewClient(device, clientLog, parlo::Client::Environment{opts_.service, opts_.clock});
    client->SetWebsocketHTTPClient(opts_.http);
    client->SetPreLoginHTTPClient(opts_.http);
    auto live = std::make_shared<LiveClient>(client);
    registries_.setClient(id, live);

    if (cd.IsProxy) {
      auto p = instance::decodeProxy(rec.Proxy);
      if (!p) {
        log.LogError("[{}] error unmarshalling proxy config", id);
        return;
      }
      if (p->Host.empty()) p->Host = cfg_.ProxyHost;
      if (p->Port.empty()) p->Port = cfg_.ProxyPort;
      if (p->Protocol.empty()) p->Protocol = cfg_.ProxyProtocol;
      if (p->Username.empty()) p->Username = cfg_.ProxyUsername;
      if (p->Password.empty()) p->Password = cfg_.ProxyPassword;
      auto address = utils::BuildProxyAddress(p->Protocol, p->Host, p->Port, p->Username, p->Password);
      parlo::util::Result<void> set = address ? client->SetProxyAddress(*address)
                                              : parlo::util::Result<void>(parlo::util::fail(address.error()));
      if (!set)
        log.LogWarn("[{}] Proxy error, continuing without proxy: {}", id, set.error().message());
      else
        log.LogInfo("[{}] Proxy enabled ({})", id, utils::NormalizeProxyProtocol(p->Protocol, p->Port));
    }
    client->EnableAutoReconnect = false;
    client->AutoTrustIdentity = true;

    auto mycli = std::make_shared<MyClient>(*this, client, rec, cd.Subscriptions);
    std::weak_ptr<MyClient> weak = mycli;
    mycli->eventHandlerID = client->AddEventHandlerWithSuccessStatus([weak](const parlo::Event& e) {
      if (auto m = weak.lock()) m->myEventHandler(e);
      return true;
    });
    setMyClient(id, mycli);

    // Steps back out of the registries, leaving any newer task's entries alone.
    auto forget = [&] {
      client->RemoveEventHandler(mycli->eventHandlerID);
      client->Disconnect();
      registries_.removeClientIf(id, live.get());
      removeMyClientIf(id, mycli.get());
    };

    const bool wasLinked = device->ID().has_value();
    if (wasLinked) log.LogInfo("[{}] Already logged in with JID: {}", id, device->ID()->String());
    auto connected = client->ConnectContext(client->BackgroundEventCtx);
    if (!connected && connected.error().is(parlo::socket::ErrConnectionEOF)) {
      log.LogError("[{}] Erro de conexão WebSocket (EOF). Tentando reconectar em 5 segundos...", id);
      clock().sleepFor(bg, std::chrono::seconds(5));
      connected = client->ConnectContext(client->BackgroundEventCtx);
      if (!connected) {
        log.LogError("[{}] Falha na segunda tentativa de conexão: {}", id, connected.error().message());
        return;
      }
    } else if (!connected && connected.error().is(parlo::socket::ErrProxyAuthFailed)) {
      if (wasLinked)
        log.LogWarn("[{}] Proxy authentication failed, attempting to connect without proxy", id);
      else
        log.LogWarn("[{}] Proxy authentication failed during QR connection, attempting without proxy", id);
      (void)client->SetProxyAddress("");
      connected = client->ConnectContext(client->BackgroundEventCtx);
      if (!connected) {
        log.LogError("[{}] Failed to connect even without proxy: {}", id, connected.error().message());
        return;
      }
      log.LogInfo("[{}] Successfully connected without proxy", id);
    } else if (!connected) {
      log.LogError("[{}] Failed to connect: {}", id, connected.error().message());
      return;
    }

    // Kill wait: the channel registered for the instance at each check; a task whose
    // instance was handed to a newer task, cleared or deleted ends without a restart.
    std::optional<Registries::StopChannel> held;
    bool raised = false;
    while (!raised) {
      if (!isCurrentTask(id, gen)) {
        forget();
        return;
      }
      if (auto ch = registries_.stopChannel(id)) held = ch;
      if (!held) {
        clock().sleepFor(bg, std::chrono::seconds(1));
        continue;
      }
      auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::withClock(bg, clock()), std::chrono::seconds(1));
      auto got = held->receive(ctx);
      cancel();
      if (got) {
        raised = true;
      } else if (got.error().is(parlo::util::ErrChannelClosed)) {
        forget();
        return;
      }
    }
    if (!isCurrentTask(id, gen)) {
      forget();
      return;
    }

    log.LogInfo("Received kill signal for user '{}'", id);
    stopPresenceTask(id);
    forget();
    userInfoCache_.erase(rec.Token);
    log.LogInfo("[{}] User info cache entry cleared", id);
    rec.Connected = false;
    // The flag alone: the reason the event handler stored (a logout, a ban) must survive.
    if (auto r = repo_.UpdateConnectedFlag(id, false); !r)
      log.LogError("[{}] Error updating instance: {}", id, r.error().message());

    Envelope env;
    env.set("event", boost::json::string("LoggedOut"));
    env.data()["reason"] = "Logged out";
    env.set("instanceToken", boost::json::string(mycli->token));
    env.set("instanceId", boost::json::string(mycli->userID));
    env.set("instanceName", boost::json::string(rec.Name));
    deliver(rec, "LoggedOut", instanceQueueName(id, "LoggedOut"), env.encode());

    log.LogInfo("[{}] Restarting client", id);
    // A device linked during this run was saved to the row: load it again instead of
    // asking for a new scan. A row that is gone ends the task.
    auto stored = repo_.GetInstanceByID(id);
    if (!stored) {
      log.LogInfo("[{}] Instance no longer exists, client task ends", id);
      return;
    }
    rec.Jid = stored->Jid;
  }
}

}  // namespace meridian::parlo_service
