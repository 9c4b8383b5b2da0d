#include <algorithm>

#include <boost/json.hpp>

#include "parlo/client.h"
#include "parlo/socket/websocket.h"
#include "parlo/store/client_payload.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/types/jid.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"
#include "parlo/util/strconv.h"
#include "pkg/parlo/service/event/envelope.h"
#include "pkg/parlo/service/live_client.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/parlo/service/runtime.h"
#include "pkg/utils/utils.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace meridian::parlo_service {

parlo::util::Result<std::shared_ptr<parlo::store::sqlstore::Container>> parloService::container() {
  // One container serves every run of every instance, so restarts do not pile them up.
  parlo::util::MutexLock lk(containerMu_);
  if (container_) return container_;
  parlo::util::log::LoggerPtr dbLog;
  if (!cfg_.WaDebug.empty()) dbLog = parlo::util::log::Stdout("Database", parlo::util::AsciiUpper(cfg_.WaDebug), true);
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

// What one run of an instance's client leaves registered.
struct parloService::LiveRun {
  std::shared_ptr<parlo::Client> client;
  std::shared_ptr<LiveClient> live;
  std::shared_ptr<MyClient> mycli;
  // The run's connection lives under ctx; cancel ends it.
  parlo::util::Context ctx;
  parlo::util::CancelFunc cancel;
  // Connects in a row that found the service unreachable, and the timer of the next one.
  int unreachable = 0;
  parlo::util::Mutex mu;
  parlo::util::Timer redial;
  // The wait before a second attempt (guarded by mu): a timer, or the run's end if first.
  parlo::util::Timer retryTimer GUARDED_BY(mu);
  parlo::util::Registration retryCtxDone;
};

void parloService::StartClient(ClientData data) {
  auto gen = claimTask(data.Instance.Id);
  if (!gen) {
    // A single start per instance, however many requests ask at once.
    log(data.Instance.Id).LogInfo("[{}] Client task already running", data.Instance.Id);
    return;
  }
  runClient(std::make_shared<ClientData>(std::move(data)), *gen);
}

// One run of the client task: it connects, then waits for the stop signal without holding a
// thread. A raise ends the run and starts the next one on the same task.
void parloService::runClient(std::shared_ptr<ClientData> cd, uint64_t gen) {
  auto run = connectClient(*cd, gen);
  if (!run) {
    releaseTask(cd->Instance.Id, gen);
    return;
  }
  connectRun(std::move(cd), gen, std::move(run));
}

// A linked device whose service cannot be reached stays with its client, disconnected, and
// tries again later, waiting as a connected run waits: a stop, a clear or a hand-over ends
// the wait first. Nothing else brings the instance back once the service is up again.
void parloService::connectRun(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run) {
  dial(cd, gen, run, [this, cd, gen, run](Dialled dialled) {
    switch (dialled) {
      case Dialled::Failed:
        releaseTask(cd->Instance.Id, gen);
        return;
      case Dialled::Up:
        run->unreachable = 0;
        break;
      case Dialled::Unreachable:
        ++run->unreachable;
        break;
    }
    awaitStop(cd, gen, run);
  });
}

// Steps back out of the instance's record, leaving any newer task's entries alone.
void parloService::forget(const std::string& id, LiveRun& run) {
  {
    parlo::util::MutexLock lk(run.mu);
    run.redial.cancel();
  }
  run.client->RemoveEventHandler(run.mycli->eventHandlerID);
  run.client->Disconnect();
  run.cancel();
  registries_.removeClientIf(id, run.live.get());
  removeMyClientIf(id, run.mycli.get());
}

std::shared_ptr<parloService::LiveRun> parloService::connectClient(ClientData& cd, uint64_t gen) {
  instance::Instance& rec = cd.Instance;
  const std::string id = rec.Id;
  auto& log = this->log(id);
  parlo::util::Context bg;

  log.LogInfo("Starting websocket connection to Whatsapp for user '{}'", id);
  if (auto c = registries_.client(id); c && c->IsConnected()) return nullptr;

  auto cont = container();
  if (!cont) {
    log.LogError("[{}] Failed to create container: {}", id, cont.error().message());
    return nullptr;
  }
  std::shared_ptr<parlo::store::Device> device;
  if (!rec.Jid.empty()) {
    auto jid = parlo::types::ParseJID(rec.Jid);
    if (!jid) {
      log.LogError("[{}] Erro ao obter device store: {}", id, jid.error().message());
      return nullptr;
    }
    log.LogInfo("[{}] Jid found. Getting device store for jid: {}", id, jid->String());
    auto found = (*cont)->GetDevice(bg, *jid);
    if (!found) {
      log.LogError("[{}] Erro ao obter device store: {}", id, found.error().message());
      return nullptr;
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
  // The companion properties are this instance's own: the registration payload of its client
  // carries them, whatever other instances start meanwhile.
  WACompanionReg::DeviceProps props = parlo::store::DeviceProps();
  props.set_platformtype(WACompanionReg::DeviceProps::CHROME);
  props.set_os(rec.OsName);
  props.set_requirefullsync(true);
  if (version) {
    props.mutable_version()->set_primary(static_cast<uint32_t>(version->Major));
    props.mutable_version()->set_secondary(static_cast<uint32_t>(version->Minor));
    props.mutable_version()->set_tertiary(static_cast<uint32_t>(version->Patch));
  }
  // Pairing reads the platform from the process-wide properties; it is the same for every
  // instance.
  parlo::store::UpdateDeviceProps(
      [](WACompanionReg::DeviceProps& p) { p.set_platformtype(WACompanionReg::DeviceProps::CHROME); });

  auto clientLog =
      parlo::util::log::Stdout("Client", cfg_.WaDebug.empty() ? "INFO" : parlo::util::AsciiUpper(cfg_.WaDebug), true);
  auto client = parlo::Client::NewClient(device, clientLog, parlo::Client::Environment{opts_.service, opts_.clock});
  client->SetWebsocketHTTPClient(opts_.http);
  client->SetPreLoginHTTPClient(opts_.http);
  client->SetMediaHTTPClient(opts_.mediaHttp);
  client->GetClientPayload = [device, props]() -> parlo::util::Result<WAWebProtobufsWa6::ClientPayload> {
    auto payload = device->GetClientPayload();
    if (payload && payload->has_devicepairingdata()) {
      std::string encoded;
      if (!props.SerializeToString(&encoded))
        return parlo::util::fail(parlo::util::Error("failed to marshal device props"));
      payload->mutable_devicepairingdata()->set_deviceprops(encoded);
    }
    return payload;
  };
  auto live = std::make_shared<LiveClient>(client);

  if (cd.IsProxy) {
    auto p = instance::decodeProxy(rec.Proxy);
    if (!p) {
      log.LogError("[{}] error unmarshalling proxy config", id);
      return nullptr;
    }
    if (p->Host.empty()) p->Host = cfg_.ProxyHost;
    if (p->Port.empty()) p->Port = cfg_.ProxyPort;
    if (p->Protocol.empty()) p->Protocol = cfg_.ProxyProtocol;
    if (p->Username.empty()) p->Username = cfg_.ProxyUsername;
    if (p->Password.empty()) p->Password = cfg_.ProxyPassword;
    auto address = utils::BuildProxyAddress(p->Protocol, p->Host, p->Port, p->Username, p->Password);
    parlo::util::Result<void> set =
        address ? client->SetProxyAddress(*address) : parlo::util::Result<void>(parlo::util::fail(address.error()));
    if (!set)
      log.LogWarn("[{}] Proxy error, continuing without proxy: {}", id, set.error().message());
    else
      log.LogInfo("[{}] Proxy enabled ({})", id, utils::NormalizeProxyProtocol(p->Protocol, p->Port));
  }
  client->EnableAutoReconnect = false;
  client->AutoTrustIdentity = true;
  // A decryption advances the session in the store before the message is handled; were the
  // process to end between the two, the service would send the message again and its
  // decryption fail as a repeat, and the message, acknowledged then, would be lost. The
  // buffer keeps the plaintext, written in the same store transaction, until the message has been handled.
  client->EnableDecryptedEventBuffer = true;

  auto mycli = std::make_shared<MyClient>(handlerContext_, client, rec, cd.Subscriptions);
  std::weak_ptr<MyClient> weak = mycli;
  mycli->eventHandlerID = client->AddEventHandlerWithSuccessStatus([weak](const parlo::Event& e) {
    auto m = weak.lock();
    return m == nullptr || m->myEventHandler(e);
  });
  // Full syncs dispatch no events, yet the label table must hold the labels they bring.
  client->FullSyncEventHandler = [weak](const parlo::Event& e) {
    if (auto m = weak.lock()) m->fullSyncEvent(e);
  };
  auto [runCtx, cancelRun] = parlo::util::withCancel(client->BackgroundEventCtx);
  auto run = std::make_shared<LiveRun>();
  run->client = client;
  run->live = live;
  run->mycli = mycli;
  run->ctx = runCtx;
  run->cancel = cancelRun;

  // Registered only while this task still owns the instance, in one step: a task that was
  // handed over or cleared while starting must not replace the entries of the one after it.
  const bool registered = registries_.with(id, [&](InstanceRecord& r) {
    if (r.task != gen) return false;
    r.client = live;
    r.myClient = mycli;
    r.cancelRun = [cancel = cancelRun] { cancel(); };
    return true;
  });
  if (!registered) {
    client->RemoveEventHandler(mycli->eventHandlerID);
    cancelRun();
    log.LogInfo("[{}] Client task was replaced while starting, it ends", id);
    return nullptr;
  }
  if (device->ID()) log.LogInfo("[{}] Already logged in with JID: {}", id, device->ID()->String());
  return run;
}

// Every connection attempt first checks that the instance is still this task's: one that was
// cleared or deleted meanwhile must not connect and publish for it. A retirement during an
// attempt cuts it short (run.ctx ends), and the failure is then not this task's to report.
bool parloService::replaced(const std::string& id, uint64_t gen, LiveRun& run) {
  if (isCurrentTask(id, gen)) return false;
  log(id).LogInfo("[{}] Client task was replaced, it ends without connecting", id);
  forget(id, run);
  return true;
}

// Only a linked device comes back by itself: an unlinked one waits for a caller to ask for its
// QR codes again. A failed attempt leaves the client registered, disconnected, for the services
// to see.
parloService::Dialled parloService::failedDial(const std::string& id, LiveRun& run, const parlo::util::Error& e) {
  if (!run.client->Store->ID() || !parlo::isRetryableConnectError(e)) return Dialled::Failed;
  const auto delay = redialDelay(run.unreachable + 1);
  log(id).LogInfo("[{}] Connecting again in {} seconds", id,
                  std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  return Dialled::Unreachable;
}

void parloService::connectOnce(LiveRun& run, std::function<void(parlo::util::Result<void>)> then) {
  bool stopping = false;
  {
    parlo::util::MutexLock lk(connectsMu_);
    stopping = stopping_;
    if (!stopping) ++connects_;
  }
  // A client connected now would receive, and acknowledge, what the stopping process no
  // longer delivers.
  if (stopping) return then(parlo::util::fail(parlo::util::Error(ErrStopping)));
  // The library calls back on a task of the pool already: then runs there, counted as part of
  // the connect, so the service's destructor also waits for it.
  run.client->ConnectContextAsync(run.ctx, [this, then = std::move(then)](parlo::util::Result<void> r) {
    then(std::move(r));
    parlo::util::MutexLock lk(connectsMu_);
    --connects_;
    connectsEnded_.notify_all();
  });
}

// The attempts are steps on the clock and the library's callbacks: the instance's task holds
// no thread while its client connects or while it waits to try again.
void parloService::dial(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run, DialNext next) {
  const std::string& id = cd->Instance.Id;
  if (replaced(id, gen, *run)) return next(Dialled::Failed);
  const bool wasLinked = run->client->Store->ID().has_value();
  connectOnce(*run, [this, cd, gen, run, wasLinked, next](parlo::util::Result<void> connected) {
    const std::string& id = cd->Instance.Id;
    auto& log = this->log(id);
    if (!connected && replaced(id, gen, *run)) return next(Dialled::Failed);
    if (connected) return next(Dialled::Up);
    if (connected.error().is(parlo::socket::ErrConnectionEOF)) {
      log.LogError("[{}] Erro de conexão WebSocket (EOF). Tentando reconectar em 5 segundos...", id);
      // Whichever comes first of the five seconds and the run's end moves on, once.
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto again = [this, cd, gen, run, next, once] {
        if (once->exchange(true)) return;
        spawn([this, cd, gen, run, next] { redial(cd, gen, run, Retry::AfterEOF, next); });
      };
      parlo::util::MutexLock lk(run->mu);
      run->retryTimer = clock().scheduleAfter(std::chrono::seconds(5), again);
      run->retryCtxDone = run->ctx.onDone(again);
      return;
    }
    if (connected.error().is(parlo::socket::ErrProxyAuthFailed)) {
      if (wasLinked)
        log.LogWarn("[{}] Proxy authentication failed, attempting to connect without proxy", id);
      else
        log.LogWarn("[{}] Proxy authentication failed during QR connection, attempting without proxy", id);
      // Clearing the proxy cannot fail: only a given address is parsed.
      (void)run->client->SetProxyAddress("");
      return redial(cd, gen, run, Retry::WithoutProxy, next);
    }
    log.LogError("[{}] Failed to connect: {}", id, connected.error().message());
    next(failedDial(id, *run, connected.error()));
  });
}

void parloService::redial(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run, Retry why,
                          DialNext next) {
  {
    parlo::util::MutexLock lk(run->mu);
    run->retryTimer.cancel();
    run->retryCtxDone.reset();
  }
  const std::string& id = cd->Instance.Id;
  if (replaced(id, gen, *run)) return next(Dialled::Failed);
  connectOnce(*run, [this, cd, gen, run, why, next](parlo::util::Result<void> connected) {
    const std::string& id = cd->Instance.Id;
    auto& log = this->log(id);
    if (!connected && replaced(id, gen, *run)) return next(Dialled::Failed);
    if (!connected) {
      if (why == Retry::AfterEOF)
        log.LogError("[{}] Falha na segunda tentativa de conexão: {}", id, connected.error().message());
      else
        log.LogError("[{}] Failed to connect even without proxy: {}", id, connected.error().message());
      return next(failedDial(id, *run, connected.error()));
    }
    if (why == Retry::WithoutProxy) log.LogInfo("[{}] Successfully connected without proxy", id);
    next(Dialled::Up);
  });
}

// As the client library's own reconnects: 2 s more per failed attempt, at most a minute.
parlo::util::Duration parloService::redialDelay(int unreachable) {
  return std::min<parlo::util::Duration>(std::chrono::seconds(2) * unreachable, parlo::MaxReconnectDelay);
}

void parloService::awaitStop(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run) {
  const std::string id = cd->Instance.Id;
  // Whichever comes first of the raise, the close and the retirement ends the wait; the rest
  // of the run goes on in a task of its own.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::function<void(StopReason)> stopped = [this, cd, gen, run, once](StopReason why) {
    if (once->exchange(true)) return;
    spawn([this, cd, gen, run, why] { onStopped(cd, gen, run, why); });
  };
  const bool waiting = registries_.with(id, [&](InstanceRecord& r) {
    if (r.task != gen) return false;
    // A run started after the channel was taken away (a logout) registers a fresh one, so
    // later stops still reach it.
    if (!r.stop) r.stop = StopChannel();
    r.wait = InstanceRecord::Wait{*r.stop, 0, stopped};
    r.wait->listener =
        r.stop->listen([stopped](bool closed) { stopped(closed ? StopReason::Closed : StopReason::Raised); });
    return true;
  });
  if (!waiting) {
    forget(id, *run);
    releaseTask(id, gen);
    return;
  }
  if (run->unreachable == 0) return;
  parlo::util::MutexLock lk(run->mu);
  run->redial = clock().scheduleAfter(redialDelay(run->unreachable), [this, id, gen, stopped] {
    // The wait is given up only while nothing took it: a stop, a clear or a hand-over that
    // came first wins.
    const bool mine = registries_.with(id, [&](InstanceRecord& r) {
      if (r.task != gen || !r.wait || !r.wait->channel.unlisten(r.wait->listener)) return false;
      r.wait.reset();
      return true;
    });
    if (mine) stopped(StopReason::Redial);
  });
}

void parloService::onStopped(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run,
                             StopReason why) {
  instance::Instance& rec = cd->Instance;
  const std::string id = rec.Id;
  auto& log = this->log(id);
  registries_.with(id, [&](InstanceRecord& r) {
    if (r.task == gen) r.wait.reset();
  });
  if (why == StopReason::Redial && isCurrentTask(id, gen)) {
    connectRun(std::move(cd), gen, std::move(run));
    return;
  }
  // A task whose instance was handed to a newer task, cleared or deleted ends without a
  // restart.
  if (why != StopReason::Raised || !isCurrentTask(id, gen)) {
    forget(id, *run);
    releaseTask(id, gen);
    return;
  }

  log.LogInfo("Received kill signal for user '{}'", id);
  stopPresenceTask(id);
  forget(id, *run);
  userInfoCache_.erase(rec.Token);
  log.LogInfo("[{}] User info cache entry cleared", id);
  rec.Connected = false;
  // The flag alone: the reason the event handler stored (a logout, a ban) must survive.
  if (auto r = repo_.UpdateConnectedFlag(id, false); !r)
    log.LogError("[{}] Error updating instance: {}", id, r.error().message());

  Envelope env;
  run->mycli->publishLoggedOut(env, "Logged out", rec);

  log.LogInfo("[{}] Restarting client", id);
  // A device linked during this run was saved to the row: load it again instead of asking
  // for a new scan. A row that is gone ends the task.
  auto stored = repo_.GetInstanceByID(id);
  if (!stored) {
    log.LogInfo("[{}] Instance no longer exists, client task ends", id);
    releaseTask(id, gen);
    return;
  }
  rec.Jid = stored->Jid;
  runClient(std::move(cd), gen);
}

}  // namespace meridian::parlo_service
