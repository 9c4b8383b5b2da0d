#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/util/error.h"
#include "pkg/database/pool.h"

namespace meridian::config {

// The process configuration, read once from the environment at start and shared read-only.
struct Config {
  std::string PostgresAuthDB;
  std::string PostgresHost;
  std::string PostgresPort;
  std::string PostgresUser;
  std::string PostgresPassword;
  std::string PostgresDB;
  bool DatabaseSaveMessages = false;
  std::string GlobalApiKey;
  std::string WaDebug;
  std::string LogType;
  bool WebhookFiles = true;
  bool ConnectOnStartup = false;
  std::string OsName;
  std::string AmqpUrl;
  bool AmqpGlobalEnabled = false;
  std::string WebhookUrl;
  std::string ClientName;
  std::string ApiAudioConverter;
  std::string ApiAudioConverterKey;
  std::string MinioEndpoint;
  std::string MinioAccessKey;
  std::string MinioSecretKey;
  std::string MinioBucket;
  bool MinioUseSSL = false;
  bool MinioEnabled = false;
  std::string MinioRegion;
  int64_t WhatsappVersionMajor = 0;
  int64_t WhatsappVersionMinor = 0;
  int64_t WhatsappVersionPatch = 0;
  std::string ProxyProtocol;
  std::string ProxyHost;
  std::string ProxyPort;
  std::string ProxyUsername;
  std::string ProxyPassword;
  std::vector<std::string> AmqpGlobalEvents;
  std::vector<std::string> AmqpSpecificEvents;
  std::string NatsUrl;
  bool NatsGlobalEnabled = false;
  std::vector<std::string> NatsGlobalEvents;
  bool EventIgnoreGroup = false;
  bool EventIgnoreStatus = false;
  int64_t QrcodeMaxCount = 5;
  bool CheckUserExists = true;
  int64_t LogMaxSize = 100;
  int64_t LogMaxBackups = 5;
  int64_t LogMaxAge = 30;
  std::string LogDirectory = "./logs";
  bool LogCompress = true;
  // Largest request body the HTTP server accepts, in bytes (SERVER_MAX_BODY_SIZE, in
  // megabytes from 1 to 1048576; default 100): bodies carry Base64 media, so the limit is
  // generous. Any other text stops the process rather than quietly meaning the default.
  int64_t ServerMaxBodySize = int64_t{100} << 20;
  // Time limits of the HTTP server on what clients send, in seconds (each 1 to 86400): the
  // request line and headers (SERVER_HEADER_TIMEOUT, 60), silence while a body is sent
  // (SERVER_BODY_TIMEOUT, 60), and a keep-alive connection waiting for its next request
  // (SERVER_IDLE_TIMEOUT, 120). Open connections at most (SERVER_MAX_CONNECTIONS, 1 to
  // 1000000, default 10000); past it a new one takes the place of the longest-idle
  // keep-alive connection, or waits in the listen queue while none is idle. Invalid texts
  // stop the process.
  int64_t ServerHeaderTimeout = 60;
  int64_t ServerBodyTimeout = 60;
  int64_t ServerIdleTimeout = 120;
  int64_t ServerMaxConnections = 10000;
  // The most bytes of event texts that deliveries still under way hold in the whole process,
  // webhook retries included (EVENT_PENDING_MAX_MB, in megabytes from 1 to 1048576; default
  // 512). Past it a new event waits for room before it is handed on; none is dropped.
  // Invalid texts stop the process.
  int64_t EventPendingMaxBytes = int64_t{512} << 20;

  // Where the protocol service is. The defaults are the real service; a stand-in (the test
  // peer) is named by the PARLO_ variables.
  // The WebSocket endpoint (PARLO_SERVICE_URL).
  std::string ParloServiceURL = "wss://web.whatsapp.com/ws/chat";
  // The public key that signs the service's intermediate certificates (PARLO_CERT_ROOT_KEY,
  // 64 hex digits); none keeps the protocol library's own.
  std::optional<std::array<uint8_t, 32>> ParloCertRootKey;
  // The PEM certificates of PARLO_CA_FILE, trusted instead of the system's roots by the
  // protocol library's connections to the service; empty for the system's roots.
  std::string ParloTrustedCAs;
  // PEM certificates the media hosts' TLS is checked against (PARLO_MEDIA_CA_FILE); empty
  // means those of PARLO_CA_FILE.
  std::string ParloMediaTrustedCAs;
  // The page the web client's version is read from (PARLO_WEB_VERSION_URL).
  std::string ParloWebVersionURL = "https://web.whatsapp.com/sw.js";
  // Where the passkey ceremony page is served (PASSKEY_PUBLIC_URL); unset or empty leaves a
  // placeholder in the links that says the setting is missing.
  std::string PasskeyPublicURL = "<SET_PASSKEY_PUBLIC_URL>";

  // The main database, created first when missing, with the process's pool settings.
  parlo::util::Result<std::shared_ptr<database::Pool>> CreateUsersDB() const;
  // The DSN of the main database. Holds the password: never log it.
  std::string usersDsn() const;

 private:
  friend parlo::util::Result<Config> LoadFrom(const std::function<std::optional<std::string>(const std::string&)>&);
  std::string postgresUsersDB;
};

// The stops of Load, by kind, for callers that print them.
inline const parlo::util::ErrorCode ErrDatabaseVariablesMissing{
    "[CONFIG] required database configuration variables are missing. Please check your environment "
    "configuration."};
inline const parlo::util::ErrorCode ErrRequiredVariableMissing{
    "[CONFIG] required configuration variable is missing. Please check your environment configuration."};
inline const parlo::util::ErrorCode ErrAmqpUrlInvalid{"[CONFIG] AMQP URL validation failed"};
inline const parlo::util::ErrorCode ErrParloSettingInvalid{"[CONFIG] protocol service setting is invalid"};
// A setting whose text does not read as a value it can take; the text names the variable.
inline const parlo::util::ErrorCode ErrInvalidSetting{"[CONFIG] invalid configuration value"};

// Reads the configuration through `lookup` (nothing for an unset variable). A failure is
// one of the stops above; Load prints it and ends the process.
parlo::util::Result<Config> LoadFrom(const std::function<std::optional<std::string>(const std::string&)>& lookup);

// The configuration of this process's environment, or the process ends with status 1.
Config Load();

// Parse rules shared with the variables read outside Config.
bool trueOnly(std::string_view v);
bool defaultTrue(std::string_view v);
bool trueUnlessFalse(std::string_view v);
int64_t parseInteger(std::string_view v, int64_t dflt);
std::vector<std::string> commaList(std::string_view v);

parlo::util::Result<void> validateAMQPURL(std::string_view url);

struct DsnParts {
  std::string dbName;
  std::string adminDsn;
};
parlo::util::Result<DsnParts> extractDBNameAndAdminDSN(std::string_view dsn);

// Creates the database a DSN names when the server does not have it yet.
parlo::util::Result<void> ensureDBExists(std::string_view dsn);

}  // namespace meridian::config
