#pragma once

// The instance runtime: the one owner of live protocol clients in the process.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "parlo/socket/service_settings.h"
#include "parlo/socket/websocket.h"
#include "parlo/util/clock.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/config/config.h"
#include "pkg/instance/repository.h"
#include "pkg/logger/logger.h"
#include "pkg/parlo/service/cache.h"
#include "pkg/parlo/service/delivery.h"
#include "pkg/parlo/service/handler_context.h"
#include "pkg/parlo/service/interfaces/registry.h"
#include "pkg/parlo/service/interfaces/service.h"
#include "pkg/parlo/service/interfaces/values.h"
#include "pkg/parlo/service/webversion.h"
#include "pkg/passkey/ceremony/store.h"

namespace parlo {
class Client;
}
namespace parlo::store::sqlstore {
class Container;
}

namespace meridian::parlo_service {

class MyClient;

inline const parlo::util::ErrorCode ErrStopping{"the process is stopping"};

// Where the runtime's clients connect and how long it waits; the defaults are the real
// service and the real clock.
struct RuntimeOptions {
  RuntimeStores stores;
  parlo::socket::ServiceSettings service;
  // TLS and dial settings of the clients' WebSocket and pre-login connections.
  parlo::socket::HTTPClient http;
  // TLS settings of the clients' media transfers.
  parlo::socket::HTTPClient mediaHttp;
  // The page of the web client's version lookup; empty derives it from the service origin.
  std::string webVersionURL;
  parlo::util::Clock* clock = &parlo::util::Clock::real();
  // The folder of the SQLite device store file "dbdata/main.db" when no PostgreSQL device
  // store is configured.
  std::string exPath;
  // Host of the WhatsApp web client in passkey open links.
  std::string webClientHost = "web.whatsapp.com";
  // How long a raise of a stop channel waits for the client task to take it.
  std::chrono::milliseconds raiseWait{5000};
  // How each background task of the runtime is started.
  std::function<void(std::function<void()>)> spawn;
  // Where new QR codes are drawn for a person to scan (standard output by default).
  std::function<void(const std::string&)> showQr;
  // Local hour in São Paulo at a moment, or nothing when the zone cannot be read.
  std::function<std::optional<int>(parlo::util::WallTime)> saoPauloHour;
  // Random choices of the presence task: hours between cycles (1-3), seconds offline (1-5).
  std::function<int(int lo, int hi)> randomInt;
};

// The hour of day in the "America/Sao_Paulo" zone read from the system's zone files.
std::optional<int> saoPauloHourFromZoneInfo(parlo::util::WallTime t);

class parloService final : public ParloService {
 public:
  parloService(instance::InstanceRepository& repo, const config::Config& cfg, Registries& registries,
               Producers producers, logger::LoggerManager& loggers, RuntimeOptions opts);
  ~parloService() override;

  parlo::util::Result<void> StartInstance(const std::string& instanceId) override;
  void StartClient(ClientData data) override;
  parlo::util::Result<void> ReconnectClient(const std::string& instanceId) override;
  parlo::util::Result<void> DisconnectClient(const std::string& instanceId) override;
  parlo::util::Result<void> UpdateInstanceSettings(const std::string& instanceId) override;
  parlo::util::Result<void> UpdateInstanceAdvancedSettings(const std::string& instanceId) override;
  parlo::util::Result<void> ClearInstanceCache(const std::string& instanceId, const std::string& token) override;
  parlo::util::Result<void> ForceUpdateJid(const std::string& instanceId, const std::string& number) override;
  std::optional<PasskeyState> PasskeyStateByInstance(const std::string& instanceId) override;
  void CallWebhook(const instance::Instance& instance, std::string_view queueName, std::string_view jsonData) override;
  void CallWebhook(const instance::Instance& instance, std::string_view queueName, const EncodedEvent& event) override;
  void SendToGlobalQueues(std::string_view eventType, std::string_view payload, std::string_view userId) override;
  void ConnectOnStartup(const std::string& clientName) override;
  passkey::ceremony::Store& PasskeyCeremonyStore() override { return passkeyCeremony_; }
  parlo::util::Result<void> SubmitPasskeyResponse(const std::string& instanceId,
                                                  const parlo::types::WebAuthnResponse& resp) override;
  parlo::util::Result<void> ConfirmPasskey(const std::string& instanceId) override;
  parlo::util::Result<void> DeleteDevice(const instance::Instance& instance) override;

  // What every instance's event handler reaches of the runtime.
  const HandlerContext& handlerContext() const { return handlerContext_; }
  // The event-handler state of a running instance.
  std::shared_ptr<MyClient> myClient(const std::string& id) const;
  // Whether a client task currently owns the instance.
  bool hasClientTask(const std::string& id) const;
  // Whether a connect of some instance is under way; its end calls back into the service.
  bool hasConnectUnderWay() const;
  // Makes m the instance's event-handler state, as the client task does once its handler is
  // registered; work of an earlier one (a QR batch) ends when it sees it was replaced.
  void setMyClient(const std::string& id, std::shared_ptr<MyClient> m);

  // What the runtime's tasks use.
  logger::Logger& log(const std::string& id) { return loggers_.GetLogger(id); }
  parlo::util::Clock& clock() { return *opts_.clock; }
  void spawn(std::function<void()> job) { opts_.spawn(std::move(job)); }
  // Hands an encoded envelope to the instance's destinations and, when global delivery is
  // on, to the process-wide ones, each in a task of its own, once the held bytes leave room.
  void deliver(const instance::Instance& instance, const std::string& queueName, EncodedEvent event);
  // Starts a delivery job, counted as pending from here until it ends: the process's stop
  // waits for what was handed to delivery, not only for what already runs.
  void spawnDelivery(std::function<void()> job);
  // For the process's stop: no client connects any more and every client's connection is
  // closed, so nothing more is received or acknowledged. The stored state (connected flags,
  // subscriptions) is left as it is, so the next start brings the instances back. Whatever a
  // client acknowledged before has been handed to delivery by the time this returns.
  void stopReceiving();
  // Blocks until no delivery job is pending or ctx ends; the number still pending.
  size_t awaitDeliveries(const parlo::util::Context& ctx);
  // Sends true on the instance's stop channel and waits (bounded) until a task takes it.
  // Without a channel it returns at once. True when a task took it.
  bool raiseKill(const std::string& id);
  // Starts the always-online presence task unless the instance already has one.
  void startPresenceTask(const std::shared_ptr<MyClient>& mycli);
  void stopPresenceTask(const std::string& id);
  bool hasPresenceTask(const std::string& id) const;

 private:
  struct LiveRun;
  struct PresenceRun;
  std::optional<uint64_t> claimTask(const std::string& id);
  bool isCurrentTask(const std::string& id, uint64_t gen) const;
  void releaseTask(const std::string& id, uint64_t gen);
  // Hands the instance away from its client task; the task's event-handler state, if any.
  std::shared_ptr<MyClient> retireTask(const std::string& id);
  void removeMyClientIf(const std::string& id, const MyClient* m);
  parlo::util::Result<std::shared_ptr<parlo::store::sqlstore::Container>> container();
  parlo::util::Result<std::pair<instance::Instance, std::shared_ptr<MyClient>>> runningInstance(
      const std::string& instanceId);
  parlo::util::Result<void> passkeyStep(
      const std::string& instanceId,
      const std::function<parlo::util::Result<void>(InstanceClient&, const parlo::util::Context&)>& step,
      void (passkey::ceremony::Store::*onSuccess)(const std::string&));
  // How a connect of a run ended: Unreachable is a linked device's retryable failure.
  enum class Dialled { Up, Unreachable, Failed };
  void runClient(std::shared_ptr<ClientData> data, uint64_t gen);
  std::shared_ptr<LiveRun> connectClient(ClientData& cd, uint64_t gen);
  void connectRun(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run);
  using DialNext = std::function<void(Dialled)>;
  // Connects the run's client; next runs on a task of the pool once the attempts are over.
  void dial(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run, DialNext next);
  // The one further attempt after the first one failed.
  enum class Retry { AfterEOF, WithoutProxy };
  void redial(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run, Retry why, DialNext next);
  // One connect of the run's client; then runs on a task of the pool once it ended.
  void connectOnce(LiveRun& run, std::function<void(parlo::util::Result<void>)> then);
  // Whether the run's task lost its instance meanwhile; it forgets the run then.
  bool replaced(const std::string& id, uint64_t gen, LiveRun& run);
  Dialled failedDial(const std::string& id, LiveRun& run, const parlo::util::Error& e);
  static parlo::util::Duration redialDelay(int unreachable);
  void awaitStop(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run);
  void onStopped(std::shared_ptr<ClientData> cd, uint64_t gen, std::shared_ptr<LiveRun> run, StopReason why);
  void forget(const std::string& id, LiveRun& run);
  void writeUserInfo(const instance::Instance& i);
  void presenceAfter(const std::shared_ptr<PresenceRun>& run, parlo::util::Duration d,
                     void (parloService::*step)(const std::shared_ptr<PresenceRun>&));
  void presenceCycle(const std::shared_ptr<PresenceRun>& run);
  void presenceBack(const std::shared_ptr<PresenceRun>& run);
  void endPresence(const PresenceRun& run);
  std::shared_ptr<parlo::Client> presenceClient(const PresenceRun& run);

  instance::InstanceRepository& repo_;
  const config::Config& cfg_;
  // The live state of every instance; its lock is the runtime's one lock.
  Registries& registries_;
  EventDelivery delivery_;
  logger::LoggerManager& loggers_;
  RuntimeOptions opts_;
  WebVersionLookup webVersion_;
  passkey::ceremony::Store passkeyCeremony_;
  ExpiringCache<Values> userInfoCache_;
  ExpiringCache<bool> undecryptableReconnects_;
  const HandlerContext handlerContext_;

  parlo::util::Mutex containerMu_;
  std::shared_ptr<parlo::store::sqlstore::Container> container_ GUARDED_BY(containerMu_);

  // The connects under way (guarded by connectsMu_): the service outlives their callbacks.
  mutable parlo::util::Mutex connectsMu_;
  parlo::util::CondVar connectsEnded_;
  int connects_ GUARDED_BY(connectsMu_) = 0;
  // Set by stopReceiving (under connectsMu_): no connect starts after it.
  bool stopping_ GUARDED_BY(connectsMu_) = false;

  // Delivery jobs handed out and not yet ended (guarded by deliveriesMu_).
  parlo::util::Mutex deliveriesMu_;
  parlo::util::CondVar deliveriesEnded_;
  size_t deliveries_ GUARDED_BY(deliveriesMu_) = 0;
};

// The runtime of the process. The repository, configuration, registries and loggers must
// outlive it.
std::unique_ptr<parloService> NewParloService(instance::InstanceRepository& repo, const config::Config& cfg,
                                              Registries& registries, Producers producers,
                                              logger::LoggerManager& loggers, RuntimeOptions opts = {});

}  // namespace meridian::parlo_service
