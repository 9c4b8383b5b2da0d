#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/types/jid.h"
#include "parlo/types/time.h"
#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "pkg/config/config.h"
#include "pkg/instance/client_check.h"
#include "pkg/instance/model.h"
#include "pkg/instance/repository.h"
#include "pkg/logger/log_reader.h"
#include "pkg/logger/logger.h"
#include "pkg/parlo/service/interfaces/registry.h"
#include "pkg/parlo/service/interfaces/service.h"

namespace meridian::instance {

struct CreateStruct {
  std::string InstanceId;
  std::string Name;
  std::string Token;
  std::optional<ProxyConfig> Proxy;
  std::optional<AdvancedSettings> AdvancedSettings_;
};

struct ConnectStruct {
  std::string WebhookUrl;
  std::vector<std::string> Subscribe;
  bool Immediate = false;
  std::string Phone;
  std::string RabbitmqEnable;
  std::string WebSocketEnable;
  std::string NatsEnable;
};

struct PairStruct {
  std::vector<std::string> Subscribe;
  std::string Phone;
};

struct PairReturnStruct {
  std::string PairingCode;
};

struct StatusStruct {
  bool Connected = false;
  bool LoggedIn = false;
  std::optional<parlo::types::JID> myJid;
  std::string Name;
};

struct QrcodeStruct {
  std::string Qrcode;
  std::string Code;
  std::string PasskeyStage;
  std::string PasskeyOpenURL;
  std::string PasskeyCode;
};

struct SetProxyStruct {
  std::string Protocol;
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Password;
};

struct ForceReconnectStruct {
  std::string Number;
};

using logger::LogEntry;

boost::json::value toJson(const StatusStruct& s);
boost::json::value toJson(const QrcodeStruct& q);
boost::json::value toJson(const LogEntry& e);

inline const parlo::util::ErrorCode ErrInstanceExists{"instance already exists"};
inline const parlo::util::ErrorCode ErrIgnoringLogout{"ignoring logout as it was not connected"};
inline const parlo::util::ErrorCode ErrSessionLoggedIn{"session already logged in"};
inline const parlo::util::ErrorCode ErrNoQrCode{"no QR code available. Please wait a moment and try again"};
inline const parlo::util::ErrorCode ErrInvalidQrFormat{"invalid QR code format"};
inline const parlo::util::ErrorCode ErrAlreadyAuthenticated{"instance is already authenticated"};
inline const parlo::util::ErrorCode ErrPairingClient{"failed to initialize client for pairing"};
inline const parlo::util::ErrorCode ErrProxyNil{"proxy configuration cannot be nil"};
inline const parlo::util::ErrorCode ErrProxyDataNil{"proxy data cannot be nil"};
inline const parlo::util::ErrorCode ErrClientAlreadyConnected{"client already connected"};
inline const parlo::util::ErrorCode ErrFailedToLogin{"failed to login"};
inline const parlo::util::ErrorCode ErrFailedToConnect{"failed to connect"};
inline const parlo::util::ErrorCode ErrDateRange{"data inicial não pode ser posterior à data final"};
// Until the process has an instance runtime, the operations that start, stop or reload a
// client answer this.
inline const parlo::util::ErrorCode ErrNoRuntime{"instance runtime is not available"};

struct ServiceOptions {
  // The fixed waits of the service run on this clock, so tests need not sleep.
  parlo::util::Clock* clock = &parlo::util::Clock::real();
  // How long a stop signal is offered to an instance's client task.
  std::chrono::milliseconds stopOffer{5000};
  // Host of the WhatsApp web client in passkey open links.
  std::string webClientHost = "web.whatsapp.com";
  // Runs background work (client tasks, reconnections after a proxy change).
  std::function<void(std::function<void()>)> spawn;
};

// Every operation of the instance API.
class InstanceService {
 public:
  virtual ~InstanceService() = default;

  struct ConnectResult {
    Instance instance;
    std::string jid;
    std::string events;
  };

  virtual parlo::util::Result<ConnectResult> Connect(const ConnectStruct& data, Instance instance) = 0;
  virtual parlo::util::Result<Instance> Create(CreateStruct data) = 0;
  virtual parlo::util::Result<void> Delete(const std::string& id) = 0;
  virtual parlo::util::Result<Instance> Disconnect(Instance instance) = 0;
  virtual parlo::util::Result<void> ForceReconnect(const std::string& id, const std::string& number) = 0;
  virtual parlo::util::Result<AdvancedSettings> GetAdvancedSettings(const std::string& id) = 0;
  // This process's instances a page at a time (see InstanceRepository::GetAllPage), with
  // their live connection state.
  virtual parlo::util::Result<std::vector<Instance>> GetAllPage(InstanceCursor& cursor, size_t limit) = 0;
  virtual parlo::util::Result<Instance> GetInstanceByToken(const std::string& token) = 0;
  // Dates not given are nothing.
  virtual parlo::util::Result<std::vector<LogEntry>> GetLogs(const std::string& id,
                                                             std::optional<parlo::types::Time> start,
                                                             std::optional<parlo::types::Time> end,
                                                             const std::string& level, int64_t limit) = 0;
  virtual parlo::util::Result<QrcodeStruct> GetQr(const Instance& instance) = 0;
  virtual parlo::util::Result<Instance> Info(const std::string& id) = 0;
  virtual parlo::util::Result<Instance> Logout(Instance instance) = 0;
  virtual parlo::util::Result<PairReturnStruct> Pair(const PairStruct& data, const Instance& instance) = 0;
  virtual parlo::util::Result<void> Reconnect(const Instance& instance) = 0;
  virtual parlo::util::Result<void> RemoveProxy(const std::string& id) = 0;
  virtual parlo::util::Result<void> SetProxy(const std::string& id, const std::optional<ProxyConfig>& proxy) = 0;
  virtual parlo::util::Result<void> SetProxyFromStruct(const std::string& id,
                                                       const std::optional<SetProxyStruct>& data) = 0;
  virtual StatusStruct Status(const Instance& instance) = 0;
  virtual parlo::util::Result<void> UpdateAdvancedSettings(const std::string& id, const AdvancedSettings& s) = 0;
};

// `runtime` may be null while the process has no instance runtime.
std::unique_ptr<InstanceService> NewInstanceService(InstanceRepository& repo, parlo_service::Registries& registries,
                                                    parlo_service::ParloService* runtime, const config::Config& cfg,
                                                    logger::LoggerManager& loggers, ServiceOptions opts = {});

// The selected levels of a level text ("" selects all four), or "nível de log inválido: %s".
parlo::util::Result<std::vector<std::string>> parseLevels(const std::string& level);

}  // namespace meridian::instance
