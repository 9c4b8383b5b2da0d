#include "pkg/config/config.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pqxx/pqxx>

#include "parlo/util/bytes.h"
#include "parlo/util/strconv.h"
#include "pkg/console/console.h"

namespace meridian::config {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

bool trueOnly(std::string_view v) { return v == "true"; }
bool defaultTrue(std::string_view v) { return v.empty() || v == "true"; }
bool trueUnlessFalse(std::string_view v) { return v != "false"; }

int64_t parseInteger(std::string_view v, int64_t dflt) {
  if (v.empty()) return dflt;
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (!negative) {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      value = value * 10 + d;
    } else {
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return std::numeric_limits<int64_t>::min();
      value = value * 10 - d;
    }
  }
  return value;
}

std::vector<std::string> commaList(std::string_view v) {
  std::vector<std::string> out;
  if (v.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(v.substr(start));
      return out;
    }
    out.emplace_back(v.substr(start, comma - start));
    start = comma + 1;
  }
}

namespace {

// The rule of the three LOG_MAX_ variables: unparsable or zero gives the default.
int64_t logLimit(std::string_view v, int64_t dflt) {
  int64_t n = parseInteger(v, dflt);
  return n == 0 ? dflt : n;
}

// A URL of one of the schemes with a host, or why not.
Result<void> urlWithHost(std::string_view name, std::string_view url, std::initializer_list<std::string_view> schemes) {
  auto u = boost::urls::parse_uri(url);
  std::string scheme = u ? parlo::util::AsciiLower(u->scheme()) : std::string();
  bool known = false;
  for (auto s : schemes) known = known || scheme == s;
  std::string list;
  for (auto s : schemes) list += (list.empty() ? "" : " or ") + std::string(s) + "://";
  if (!u || !known || u->encoded_host().empty()) {
    return fail(Error(std::string(name) + " must be a " + list + " URL with a host, got: '" +
                      parlo::util::WithoutCredentials(url) + "'"));
  }
  return ok();
}

// The certificates of a PEM file, checked to hold at least one that parses. The text is
// what the TLS connections load, so a file that would make every connection fail stops the
// process at start instead.
Result<std::string> trustedCertificates(const std::string& variable, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(variable + " cannot be read"));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int certs = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certs;
    X509_free(cert);
  }
  BIO_free(bio);
  if (certs == 0) return fail(Error(variable + " holds no PEM certificate"));
  return pem;
}

Result<void> loadParloSettings(Config& c, const std::function<std::string(const char*)>& get) {
  if (std::string url = get("PARLO_SERVICE_URL"); !url.empty()) {
    if (auto r = urlWithHost("PARLO_SERVICE_URL", url, {"wss"}); !r) return r;
    c.ParloServiceURL = url;
  }
  if (std::string hex = get("PARLO_CERT_ROOT_KEY"); !hex.empty()) {
    parlo::util::Bytes key;
    if (hex.size() != 64 || !parlo::util::hexDecode(hex, key) || key.size() != 32) {
      return fail(Error("PARLO_CERT_ROOT_KEY must be 64 hex digits"));
    }
    std::array<uint8_t, 32> k{};
    std::copy(key.begin(), key.end(), k.begin());
    c.ParloCertRootKey = k;
  }
  for (auto [variable, into] :
       {std::pair{"PARLO_CA_FILE", &c.ParloTrustedCAs}, std::pair{"PARLO_MEDIA_CA_FILE", &c.ParloMediaTrustedCAs}}) {
    if (std::string path = get(variable); !path.empty()) {
      auto pem = trustedCertificates(variable, path);
      if (!pem) return fail(pem.error());
      *into = std::move(*pem);
    }
  }
  if (std::string url = get("PARLO_WEB_VERSION_URL"); !url.empty()) {
    if (auto r = urlWithHost("PARLO_WEB_VERSION_URL", url, {"http", "https"}); !r) return r;
    c.ParloWebVersionURL = url;
  }
  return ok();
}

// A whole number from 1 to `max`, or `dflt` for an empty text; anything else is a stop.
Result<int64_t> wholeNumber(const char* name, const std::string& text, const char* unit, int64_t dflt, int64_t max) {
  if (text.empty()) return dflt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > max) {
    return fail(Error(ErrInvalidSetting, fmt::format("[CONFIG] {} must be a whole number of {} from 1 to {}, got {}",
                                                     name, unit, max, console::quoted(text))));
  }
  return v;
}

}  // namespace

Result<void> validateAMQPURL(std::string_view url) {
  if (url.empty()) return ok();
  std::string scheme;
  std::string hostPart;
  if (auto u = boost::urls::parse_uri(url)) {
    scheme = parlo::util::AsciiLower(u->scheme());
    hostPart = u->encoded_host_and_port();
  } else if (auto ref = boost::urls::parse_uri_reference(url)) {
    // No scheme at all: reported as the empty scheme, like any other unsupported one.
    hostPart = ref->encoded_host_and_port();
  } else {
    return fail(Error("invalid AMQP URL format: " + u.error().message()));
  }
  if (scheme != "amqp" && scheme != "amqps") {
    return fail(Error("AMQP scheme must be either 'amqp://' or 'amqps://', got: '" + scheme + "://'"));
  }
  if (hostPart.empty()) return fail(Error("AMQP URL must include a host"));
  console::Log(console::LevelInfo, "[CONFIG] AMQP URL validation successful: {}://{}", scheme, hostPart);
  return ok();
}

Result<DsnParts> extractDBNameAndAdminDSN(std::string_view dsn) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    auto u = boost::urls::parse_uri(dsn);
    if (!u) return fail(Error("failed to parse DSN URL: " + u.error().message()));
    boost::urls::url admin(*u);
    std::string path = u->path();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    admin.set_path("/postgres");
    return DsnParts{path, std::string(admin.buffer())};
  }
  std::map<std::string, std::string> pairs;
  size_t i = 0;
  while (i < dsn.size()) {
    while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
    size_t start = i;
    while (i < dsn.size() && !std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
    std::string_view field = dsn.substr(start, i - start);
    size_t eq = field.find('=');
    if (field.empty() || eq == std::string_view::npos) continue;
    pairs[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
  }
  auto it = pairs.find("dbname");
  if (it == pairs.end() || it->second.empty()) return fail(Error("could not extract dbname from DSN"));
  DsnParts parts{it->second, {}};
  it->second = "postgres";
  for (const auto& [k, v] : pairs) {
    if (!parts.adminDsn.empty()) parts.adminDsn += ' ';
    parts.adminDsn += k + "=" + v;
  }
  return parts;
}

Result<void> ensureDBExists(std::string_view dsn) {
  auto parts = extractDBNameAndAdminDSN(dsn);
  if (!parts) return fail(parts.error());
  // libpq connects while opening, so an unreachable server or a wrong password shows as a
  // failed existence check, the step that first needs the server.
  std::unique_ptr<pqxx::connection> conn;
  bool exists = false;
  try {
    conn = std::make_unique<pqxx::connection>(parts->adminDsn);
    pqxx::nontransaction tx(*conn);
    auto row = tx.exec_params1("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1)", parts->dbName);
    exists = row[0].as<bool>();
  } catch (const std::exception& e) {
    return fail(Error("failed to check database existence: " + database::exceptionText(e)));
  }
  if (exists) return ok();
  console::Log(console::LevelInfo, "[CONFIG] Database {} not found, creating it automatically...",
               console::quoted(parts->dbName));
  try {
    // CREATE DATABASE takes no parameters: the name is spliced as a quoted identifier.
    pqxx::nontransaction tx(*conn);
    tx.exec0("CREATE DATABASE " + conn->quote_name(parts->dbName));
  } catch (const std::exception& e) {
    return fail(
        Error("failed to create database " + console::quoted(parts->dbName) + ": " + database::exceptionText(e)));
  }
  console::Log(console::LevelInfo, "[CONFIG] Database {} created successfully", console::quoted(parts->dbName));
  return ok();
}

std::string Config::usersDsn() const {
  if (!postgresUsersDB.empty()) return postgresUsersDB;
  return "host=" + PostgresHost + " port=" + PostgresPort + " user=" + PostgresUser + " password=" + PostgresPassword +
         " dbname=" + PostgresDB + " sslmode=disable";
}

Result<std::shared_ptr<database::Pool>> Config::CreateUsersDB() const {
  std::string dsn = usersDsn();
  if (auto r = ensureDBExists(dsn); !r) {
    console::Log(console::LevelWarn, "[CONFIG] Auto-setup failed (will try connecting anyway): {}",
                 r.error().message());
  }
  return database::Pool::open(dsn);
}

Result<Config> LoadFrom(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  auto get = [&](const char* name) { return lookup(name).value_or(std::string()); };
  Config c;
  c.PostgresAuthDB = get("POSTGRES_AUTH_DB");
  c.postgresUsersDB = get("POSTGRES_USERS_DB");
  c.PostgresHost = get("POSTGRES_HOST");
  c.PostgresPort = get("POSTGRES_PORT");
  c.PostgresUser = get("POSTGRES_USER");
  c.PostgresPassword = get("POSTGRES_PASSWORD");
  c.PostgresDB = get("POSTGRES_DB");
  if (c.postgresUsersDB.empty() && (c.PostgresHost.empty() || c.PostgresPort.empty() || c.PostgresUser.empty() ||
                                    c.PostgresPassword.empty() || c.PostgresDB.empty())) {
    return fail(Error(ErrDatabaseVariablesMissing));
  }
  std::string saveMessages = get("DATABASE_SAVE_MESSAGES");
  if (saveMessages.empty()) return fail(Error(ErrRequiredVariableMissing));
  c.DatabaseSaveMessages = trueOnly(saveMessages);
  c.GlobalApiKey = get("GLOBAL_API_KEY");
  if (c.GlobalApiKey.empty()) return fail(Error(ErrRequiredVariableMissing));

  c.ClientName = get("CLIENT_NAME");
  c.WaDebug = get("DEBUG_ENABLED");
  c.LogType = get("LOG_TYPE");
  c.WebhookFiles = defaultTrue(get("WEBHOOK_FILES"));
  c.ConnectOnStartup = trueOnly(get("CONNECT_ON_STARTUP"));
  c.OsName = get("OS_NAME");
  c.AmqpUrl = get("AMQP_URL");
  if (auto r = validateAMQPURL(c.AmqpUrl); !r) return fail(Error::wrap(ErrAmqpUrlInvalid, r.error()));

  c.AmqpGlobalEnabled = trueOnly(get("AMQP_GLOBAL_ENABLED"));
  c.AmqpGlobalEvents = commaList(get("AMQP_GLOBAL_EVENTS"));
  c.AmqpSpecificEvents = commaList(get("AMQP_SPECIFIC_EVENTS"));
  c.WebhookUrl = get("WEBHOOK_URL");
  c.ApiAudioConverter = get("API_AUDIO_CONVERTER");
  c.ApiAudioConverterKey = get("API_AUDIO_CONVERTER_KEY");
  c.WhatsappVersionMajor = parseInteger(get("WHATSAPP_VERSION_MAJOR"), 0);
  c.WhatsappVersionMinor = parseInteger(get("WHATSAPP_VERSION_MINOR"), 0);
  c.WhatsappVersionPatch = parseInteger(get("WHATSAPP_VERSION_PATCH"), 0);
  c.ProxyProtocol = get("PROXY_PROTOCOL");
  c.ProxyHost = get("PROXY_HOST");
  c.ProxyPort = get("PROXY_PORT");
  c.ProxyUsername = get("PROXY_USERNAME");
  c.ProxyPassword = get("PROXY_PASSWORD");
  c.NatsUrl = get("NATS_URL");
  c.NatsGlobalEnabled = trueOnly(get("NATS_GLOBAL_ENABLED"));
  c.NatsGlobalEvents = commaList(get("NATS_GLOBAL_EVENTS"));
  c.EventIgnoreGroup = trueOnly(get("EVENT_IGNORE_GROUP"));
  c.EventIgnoreStatus = trueOnly(get("EVENT_IGNORE_STATUS"));
  c.QrcodeMaxCount = parseInteger(get("QRCODE_MAX_COUNT"), 5);
  c.CheckUserExists = trueUnlessFalse(get("CHECK_USER_EXISTS"));
  c.LogMaxSize = logLimit(get("LOG_MAX_SIZE"), 100);
  c.LogMaxBackups = logLimit(get("LOG_MAX_BACKUPS"), 5);
  c.LogMaxAge = logLimit(get("LOG_MAX_AGE"), 30);
  c.LogDirectory = get("LOG_DIRECTORY");
  if (c.LogDirectory.empty()) c.LogDirectory = "./logs";
  c.LogCompress = defaultTrue(get("LOG_COMPRESS"));
  if (auto url = get("PASSKEY_PUBLIC_URL"); !url.empty()) c.PasskeyPublicURL = std::move(url);
  struct Bounded {
    const char* name;
    const char* unit;
    int64_t dflt, max;
    int64_t* out;
  };
  int64_t bodyMb = 0, pendingMb = 0;
  const Bounded bounded[] = {
      {"EVENT_PENDING_MAX_MB", "megabytes", 512, int64_t{1} << 20, &pendingMb},
      {"SERVER_MAX_BODY_SIZE", "megabytes", 100, int64_t{1} << 20, &bodyMb},
      {"SERVER_HEADER_TIMEOUT", "seconds", 60, 86400, &c.ServerHeaderTimeout},
      {"SERVER_BODY_TIMEOUT", "seconds", 60, 86400, &c.ServerBodyTimeout},
      {"SERVER_IDLE_TIMEOUT", "seconds", 120, 86400, &c.ServerIdleTimeout},
      {"SERVER_MAX_CONNECTIONS", "connections", 10000, 1000000, &c.ServerMaxConnections},
  };
  for (const auto& b : bounded) {
    auto v = wholeNumber(b.name, get(b.name), b.unit, b.dflt, b.max);
    if (!v) return fail(v.error());
    *b.out = *v;
  }
  c.ServerMaxBodySize = bodyMb << 20;
  c.EventPendingMaxBytes = pendingMb << 20;

  if (get("MINIO_ENABLED") == "true") {
    c.MinioEnabled = true;
    for (const char* name : {"MINIO_ENDPOINT", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY", "MINIO_BUCKET"}) {
      if (get(name).empty()) return fail(Error(ErrRequiredVariableMissing));
    }
    c.MinioEndpoint = get("MINIO_ENDPOINT");
    c.MinioAccessKey = get("MINIO_ACCESS_KEY");
    c.MinioSecretKey = get("MINIO_SECRET_KEY");
    c.MinioBucket = get("MINIO_BUCKET");
    c.MinioUseSSL = trueOnly(get("MINIO_USE_SSL"));
    c.MinioRegion = get("MINIO_REGION");
  }
  if (auto r = loadParloSettings(c, get); !r) return fail(Error::wrap(ErrParloSettingInvalid, r.error()));
  return c;
}

Config Load() {
  auto fromEnv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto c = LoadFrom(fromEnv);
  if (c) return std::move(*c);
  const Error& err = c.error();
  if (err.is(ErrRequiredVariableMissing)) {
    const char* debug = std::getenv("DEBUG_ENABLED");
    if (debug == nullptr || std::string_view(debug) != "1") {
      console::Log(console::LevelInfo, "You are NOT on development mode");
    }
  }
  console::fatal(err.message());
}

}  // namespace meridian::config
