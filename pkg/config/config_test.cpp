#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <boost/url/url.hpp>
#include <pqxx/pqxx>

#include "pkg/console/console.h"
#include "testing/service_env.h"

namespace meridian::config {
namespace {

using Env = std::map<std::string, std::string>;

Env required() {
  return {{"POSTGRES_USERS_DB", "postgres://u:p@localhost:5432/db"},
          {"DATABASE_SAVE_MESSAGES", "true"},
          {"GLOBAL_API_KEY", "key"}};
}

parlo::util::Result<Config> load(const Env& env) {
  return LoadFrom([&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ConfigLoad, DefaultsWithOnlyRequiredVariables) {
  auto c = load(required());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->DatabaseSaveMessages);
  EXPECT_TRUE(c->WebhookFiles);
  EXPECT_FALSE(c->ConnectOnStartup);
  EXPECT_TRUE(c->CheckUserExists);
  EXPECT_EQ(c->QrcodeMaxCount, 5);
  EXPECT_EQ(c->LogMaxSize, 100);
  EXPECT_EQ(c->LogMaxBackups, 5);
  EXPECT_EQ(c->LogMaxAge, 30);
  EXPECT_EQ(c->LogDirectory, "./logs");
  EXPECT_TRUE(c->LogCompress);
  EXPECT_FALSE(c->MinioEnabled);
  EXPECT_TRUE(c->AmqpGlobalEvents.empty());
  EXPECT_EQ(c->usersDsn(), "postgres://u:p@localhost:5432/db");
  EXPECT_EQ(c->ServerMaxBodySize, int64_t{100} << 20);
}

TEST(ConfigLoad, RequiredVariables) {
  struct Case {
    const char* name;
    Env change;
    std::vector<std::string> remove;
    const parlo::util::ErrorCode* stop;
  };
  const Env parts = {{"POSTGRES_HOST", "h"},
                     {"POSTGRES_PORT", "1"},
                     {"POSTGRES_USER", "u"},
                     {"POSTGRES_PASSWORD", "p"},
                     {"POSTGRES_DB", "d"}};
  Env partsNoPassword = parts;
  partsNoPassword["POSTGRES_PASSWORD"] = "";
  const Case cases[] = {
      {"users DSN alone is enough", {}, {}, nullptr},
      {"five parts without DSN", parts, {"POSTGRES_USERS_DB"}, nullptr},
      {"no DSN, empty password", partsNoPassword, {"POSTGRES_USERS_DB"}, &ErrDatabaseVariablesMissing},
      {"no DSN, no parts", {}, {"POSTGRES_USERS_DB"}, &ErrDatabaseVariablesMissing},
      {"save messages unset", {}, {"DATABASE_SAVE_MESSAGES"}, &ErrRequiredVariableMissing},
      {"save messages false is a value", {{"DATABASE_SAVE_MESSAGES", "false"}}, {}, nullptr},
      {"global key empty", {{"GLOBAL_API_KEY", ""}}, {}, &ErrRequiredVariableMissing},
      {"minio enabled without bucket",
       {{"MINIO_ENABLED", "true"}, {"MINIO_ENDPOINT", "e"}, {"MINIO_ACCESS_KEY", "a"}, {"MINIO_SECRET_KEY", "s"}},
       {},
       &ErrRequiredVariableMissing},
      {"minio upper-case TRUE is off", {{"MINIO_ENABLED", "TRUE"}}, {}, nullptr},
      {"amqp with http scheme", {{"AMQP_URL", "http://h:5672"}}, {}, &ErrAmqpUrlInvalid},
  };
  for (const auto& tc : cases) {
    Env env = required();
    for (const auto& k : tc.remove) env.erase(k);
    for (const auto& [k, v] : tc.change) env[k] = v;
    auto c = load(env);
    if (tc.stop == nullptr) {
      EXPECT_TRUE(c) << tc.name << ": " << c.error().message();
    } else {
      ASSERT_FALSE(c) << tc.name;
      EXPECT_TRUE(c.error().is(*tc.stop)) << tc.name << ": " << c.error().message();
    }
  }
}

TEST(ConfigLoad, StopTextsAreExact) {
  Env env = required();
  env.erase("GLOBAL_API_KEY");
  EXPECT_EQ(load(env).error().message(),
            "[CONFIG] required configuration variable is missing. Please check your environment configuration.");
  env = required();
  env.erase("POSTGRES_USERS_DB");
  EXPECT_EQ(load(env).error().message(),
            "[CONFIG] required database configuration variables are missing. Please check your environment "
            "configuration.");
  env = required();
  env["AMQP_URL"] = "http://h:5672";
  EXPECT_EQ(load(env).error().message(),
            "[CONFIG] AMQP URL validation failed: AMQP scheme must be either 'amqp://' or 'amqps://', got: 'http://'");
}

TEST(ConfigParseRules, Flags) {
  struct Case {
    std::string text;
    bool trueOnly, defaultTrue, trueUnlessFalse;
  };
  const Case cases[] = {
      {"", false, true, true},       {"true", true, true, true},     {"TRUE", false, false, true},
      {"1", false, false, true},     {"false", false, false, false}, {" true", false, false, true},
      {"False", false, false, true}, {"yes", false, false, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(trueOnly(tc.text), tc.trueOnly) << "'" << tc.text << "'";
    EXPECT_EQ(defaultTrue(tc.text), tc.defaultTrue) << "'" << tc.text << "'";
    EXPECT_EQ(trueUnlessFalse(tc.text), tc.trueUnlessFalse) << "'" << tc.text << "'";
  }
}

TEST(ConfigParseRules, FlagVariablesUseTheirRule) {
  Env env = required();
  env["CHECK_USER_EXISTS"] = "FALSE";
  env["WEBHOOK_FILES"] = "yes";
  env["CONNECT_ON_STARTUP"] = "True";
  env["LOG_COMPRESS"] = "false";
  env["EVENT_IGNORE_GROUP"] = "true";
  auto c = load(env);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->CheckUserExists);
  EXPECT_FALSE(c->WebhookFiles);
  EXPECT_FALSE(c->ConnectOnStartup);
  EXPECT_FALSE(c->LogCompress);
  EXPECT_TRUE(c->EventIgnoreGroup);
}

TEST(ConfigParseRules, Integers) {
  struct Case {
    std::string text;
    int64_t dflt, want;
  };
  const Case cases[] = {
      {"", 5, 5},
      {"12", 5, 12},
      {"+7", 5, 7},
      {"-3", 5, -3},
      {"abc", 5, 0},
      {" 4", 5, 0},
      {"4 ", 5, 0},
      {"-", 5, 0},
      {"99999999999999999999", 5, INT64_MAX},
      {"-99999999999999999999", 5, INT64_MIN},
      {"9223372036854775807", 0, INT64_MAX},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseInteger(tc.text, tc.dflt), tc.want) << "'" << tc.text << "'";
}

TEST(ConfigParseRules, IntegerVariables) {
  struct Case {
    const char* var;
    std::string text;
    int64_t want;
    int64_t Config::*field;
  };
  const Case cases[] = {
      {"QRCODE_MAX_COUNT", "", 5, &Config::QrcodeMaxCount},
      {"QRCODE_MAX_COUNT", "letters", 0, &Config::QrcodeMaxCount},
      {"QRCODE_MAX_COUNT", "0", 0, &Config::QrcodeMaxCount},
      {"QRCODE_MAX_COUNT", "9", 9, &Config::QrcodeMaxCount},
      {"LOG_MAX_SIZE", "0", 100, &Config::LogMaxSize},
      {"LOG_MAX_SIZE", "letters", 100, &Config::LogMaxSize},
      {"LOG_MAX_SIZE", "-2", -2, &Config::LogMaxSize},
      {"LOG_MAX_BACKUPS", "0", 5, &Config::LogMaxBackups},
      {"LOG_MAX_AGE", "x", 30, &Config::LogMaxAge},
      {"LOG_MAX_AGE", "7", 7, &Config::LogMaxAge},
      {"WHATSAPP_VERSION_MAJOR", "2", 2, &Config::WhatsappVersionMajor},
      {"WHATSAPP_VERSION_PATCH", "x", 0, &Config::WhatsappVersionPatch},
  };
  for (const auto& tc : cases) {
    Env env = required();
    env[tc.var] = tc.text;
    auto c = load(env);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c).*tc.field, tc.want) << tc.var << "='" << tc.text << "'";
  }
}

TEST(ConfigParseRules, BodyLimitInMegabytes) {
  struct Case {
    const char* name;
    int64_t Config::*field;
    std::string text;
    int64_t bytes;
  };
  // The bytes pending deliveries may hold are in megabytes the same way.
  const Case cases[] = {
      {"SERVER_MAX_BODY_SIZE", &Config::ServerMaxBodySize, "", 100 << 20},
      {"SERVER_MAX_BODY_SIZE", &Config::ServerMaxBodySize, "5", 5 << 20},
      {"SERVER_MAX_BODY_SIZE", &Config::ServerMaxBodySize, "1048576", int64_t{1} << 40},
      {"EVENT_PENDING_MAX_MB", &Config::EventPendingMaxBytes, "", int64_t{512} << 20},
      {"EVENT_PENDING_MAX_MB", &Config::EventPendingMaxBytes, "3", 3 << 20},
  };
  for (const auto& tc : cases) {
    Env env = required();
    env[tc.name] = tc.text;
    auto c = load(env);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c).*tc.field, tc.bytes) << tc.name << " '" << tc.text << "'";
  }
  {
    Env env = required();
    env["EVENT_PENDING_MAX_MB"] = "0";
    auto bad = load(env);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "[CONFIG] EVENT_PENDING_MAX_MB must be a whole number of megabytes from 1 to 1048576, got \"0\"");
  }
  struct Setting {
    const char* name;
    int64_t Config::*field;
    int64_t dflt;
    const char* refusal;  // the stop for "0"
  };
  const Setting settings[] = {
      {"SERVER_HEADER_TIMEOUT", &Config::ServerHeaderTimeout, 60, "seconds from 1 to 86400"},
      {"SERVER_BODY_TIMEOUT", &Config::ServerBodyTimeout, 60, "seconds from 1 to 86400"},
      {"SERVER_IDLE_TIMEOUT", &Config::ServerIdleTimeout, 120, "seconds from 1 to 86400"},
      {"SERVER_MAX_CONNECTIONS", &Config::ServerMaxConnections, 10000, "connections from 1 to 1000000"},
  };
  for (const auto& st : settings) {
    Env env = required();
    EXPECT_EQ((*load(env)).*st.field, st.dflt) << st.name;
    env[st.name] = "7";
    auto c = load(env);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c).*st.field, 7) << st.name;
    env[st.name] = "0";
    auto bad = load(env);
    ASSERT_FALSE(bad) << st.name;
    EXPECT_EQ(bad.error().message(),
              std::string("[CONFIG] ") + st.name + " must be a whole number of " + st.refusal + ", got \"0\"");
  }
  // Each of these once meant 100 without a word.
  for (const char* text : {"abc", "0", "-3", "5MB", " 5", "1048577", "99999999999999999999"}) {
    Env env = required();
    env["SERVER_MAX_BODY_SIZE"] = text;
    auto c = load(env);
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().is(ErrInvalidSetting));
    EXPECT_EQ(c.error().message(),
              "[CONFIG] SERVER_MAX_BODY_SIZE must be a whole number of megabytes from 1 to 1048576, got " +
                  console::quoted(text));
  }
}

TEST(ConfigParseRules, CommaLists) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"MESSAGE,SEND_MESSAGE", {"MESSAGE", "SEND_MESSAGE"}},
      {"MESSAGE, SEND_MESSAGE", {"MESSAGE", " SEND_MESSAGE"}},
      {",", {"", ""}},
      {"A", {"A"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(commaList(tc.text), tc.want) << "'" << tc.text << "'";
  Env env = required();
  env["NATS_GLOBAL_EVENTS"] = "A,B";
  env["AMQP_SPECIFIC_EVENTS"] = ",";
  auto c = load(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->NatsGlobalEvents, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c->AmqpSpecificEvents.size(), 2u);
}

TEST(ConfigParseRules, LogDirectoryAndDsnFromParts) {
  Env env = required();
  env.erase("POSTGRES_USERS_DB");
  env.insert({{"POSTGRES_HOST", "h"},
              {"POSTGRES_PORT", "1"},
              {"POSTGRES_USER", "u"},
              {"POSTGRES_PASSWORD", "p w"},
              {"POSTGRES_DB", "d"},
              {"LOG_DIRECTORY", ""}});
  auto c = load(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LogDirectory, "./logs");
  EXPECT_EQ(c->usersDsn(), "host=h port=1 user=u password=p w dbname=d sslmode=disable");
}

TEST(ConfigParseRules, PasskeyPublicURL) {
  struct Case {
    const char* why;
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "<SET_PASSKEY_PUBLIC_URL>"},
      {"empty", "", "<SET_PASSKEY_PUBLIC_URL>"},
      {"set", "https://gw.example/passkey", "https://gw.example/passkey"},
  };
  for (const auto& c : cases) {
    Env env = required();
    if (c.value) env["PASSKEY_PUBLIC_URL"] = *c.value;
    auto got = load(env);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(got->PasskeyPublicURL, c.want) << c.why;
  }
}

TEST(ConfigAmqpUrl, Validation) {
  struct Case {
    std::string url;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},
      {"amqp://guest:secret@broker:5672/vh", ""},
      {"AMQPS://broker", ""},
      {"http://broker:5672", "AMQP scheme must be either 'amqp://' or 'amqps://', got: 'http://'"},
      {"amqps://", "AMQP URL must include a host"},
      {"broker-without-scheme", "AMQP scheme must be either 'amqp://' or 'amqps://', got: '://'"},
  };
  for (const auto& tc : cases) {
    auto r = validateAMQPURL(tc.url);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << tc.url;
      EXPECT_EQ(r.error().message(), tc.error) << tc.url;
    }
  }
  EXPECT_TRUE(validateAMQPURL("amqp://a b").error().message().starts_with("invalid AMQP URL format: "));
}

TEST(ConfigDsn, NameAndAdminDsn) {
  struct Case {
    std::string dsn, name, admin, error;
  };
  const Case cases[] = {
      {"postgres://u:p@h:5432/app?sslmode=disable", "app", "postgres://u:p@h:5432/postgres?sslmode=disable", ""},
      {"postgresql://h/x", "x", "postgresql://h/postgres", ""},
      {"postgres://h:1", "", "postgres://h:1/postgres", ""},
      {"host=h dbname=a user=u dbname=b junk", "b", "dbname=postgres host=h user=u", ""},
      {"host=h user=u", "", "", "could not extract dbname from DSN"},
      {"host=h dbname=", "", "", "could not extract dbname from DSN"},
  };
  for (const auto& tc : cases) {
    auto r = extractDBNameAndAdminDSN(tc.dsn);
    if (!tc.error.empty()) {
      ASSERT_FALSE(r) << tc.dsn;
      EXPECT_EQ(r.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(r) << tc.dsn << ": " << r.error().message();
    EXPECT_EQ(r->dbName, tc.name) << tc.dsn;
    EXPECT_EQ(r->adminDsn, tc.admin) << tc.dsn;
  }
}

// The protocol service settings: defaults are the real service; each value is checked, and
// a bad one is a stop naming the variable.
TEST(ConfigParloSettings, DefaultsValuesAndStops) {
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBijCCAS+gAwIBAgIUQt+6okFXP2OHaT7vTudJtuC24hEwCgYIKoZIzj0EAwIw\n"
      "GTEXMBUGA1UEAwwOQ29uZmlnIHRlc3QgQ0EwIBcNMjYxMjE2MDIxMjA0WhgPMjEy\n"
      "NjExMjIwMjEyMDRaMBkxFzAVBgNVBAMMDkNvbmZpZyB0ZXN0IENBMFkwEwYHKoZI\n"
      "zj0CAQYIKoZIzj0DAQcDQgAEddgB1K7nuJInLbZ8PjN82snYFy0TH3ai1VrqIesZ\n"
      "wUJr5x9LdxsA+2ZA9PJinOibdLZAxR90M2zLFI3KEQMYp6NTMFEwHQYDVR0OBBYE\n"
      "FGp84WbNASqzGesoFnBZZnqChQ4zMB8GA1UdIwQYMBaAFGp84WbNASqzGesoFnBZ\n"
      "ZnqChQ4zMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhALsVOETT\n"
      "x2iiaPF3b2l3VYXExSGbxxdVzj5dKmZpEI5SAiEAogHYfz7rWB/fyweVK/5B9L9P\n"
      "sJ8oIN0Q9tix3bzCUXo=\n"
      "-----END CERTIFICATE-----\n";
  const auto dir = std::filesystem::temp_directory_path() / ("config-ca-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << "a comment before the certificate\n" << pem;
  std::ofstream(dir / "key-only.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  // A certificate cut short parses as none.
  std::ofstream(dir / "cut.pem") << pem.substr(0, 200);

  auto defaults = load(required());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->ParloServiceURL, "wss://web.whatsapp.com/ws/chat");
  EXPECT_FALSE(defaults->ParloCertRootKey);
  EXPECT_EQ(defaults->ParloTrustedCAs, "");
  EXPECT_EQ(defaults->ParloWebVersionURL, "https://web.whatsapp.com/sw.js");

  Env set = required();
  set["PARLO_SERVICE_URL"] = "wss://127.0.0.1:4443/ws/chat";
  set["PARLO_CERT_ROOT_KEY"] = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
  set["PARLO_CA_FILE"] = (dir / "ca.pem").string();
  set["PARLO_MEDIA_CA_FILE"] = (dir / "ca.pem").string();
  set["PARLO_WEB_VERSION_URL"] = "http://127.0.0.1:4444/sw.js";
  auto c = load(set);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ParloServiceURL, "wss://127.0.0.1:4443/ws/chat");
  ASSERT_TRUE(c->ParloCertRootKey);
  EXPECT_EQ((*c->ParloCertRootKey)[0], 0x00);
  EXPECT_EQ((*c->ParloCertRootKey)[15], 0xff);
  EXPECT_EQ((*c->ParloCertRootKey)[16], 0xff);
  EXPECT_EQ((*c->ParloCertRootKey)[31], 0x00);
  EXPECT_NE(c->ParloTrustedCAs.find(pem), std::string::npos);
  EXPECT_EQ(c->ParloMediaTrustedCAs, c->ParloTrustedCAs);
  EXPECT_EQ(c->ParloWebVersionURL, "http://127.0.0.1:4444/sw.js");

  struct Case {
    const char* variable;
    std::string value;
    std::string detail;
  };
  const Case stops[] = {
      {"PARLO_SERVICE_URL", "https://127.0.0.1/ws/chat",
       "PARLO_SERVICE_URL must be a wss:// URL with a host, got: 'https://127.0.0.1/ws/chat'"},
      {"PARLO_SERVICE_URL", "wss:///ws/chat",
       "PARLO_SERVICE_URL must be a wss:// URL with a host, got: 'wss:///ws/chat'"},
      {"PARLO_SERVICE_URL", "not a url", "PARLO_SERVICE_URL must be a wss:// URL with a host, got: 'not a url'"},
      {"PARLO_CERT_ROOT_KEY", std::string(62, 'a'), "PARLO_CERT_ROOT_KEY must be 64 hex digits"},
      {"PARLO_CERT_ROOT_KEY", std::string(66, 'a'), "PARLO_CERT_ROOT_KEY must be 64 hex digits"},
      {"PARLO_CERT_ROOT_KEY", std::string(63, 'a') + "g", "PARLO_CERT_ROOT_KEY must be 64 hex digits"},
      {"PARLO_CA_FILE", (dir / "missing.pem").string(), "PARLO_CA_FILE cannot be read"},
      {"PARLO_CA_FILE", (dir / "key-only.pem").string(), "PARLO_CA_FILE holds no PEM certificate"},
      {"PARLO_CA_FILE", (dir / "cut.pem").string(), "PARLO_CA_FILE holds no PEM certificate"},
      {"PARLO_CA_FILE", dir.string(), "PARLO_CA_FILE holds no PEM certificate"},
      {"PARLO_MEDIA_CA_FILE", (dir / "missing.pem").string(), "PARLO_MEDIA_CA_FILE cannot be read"},
      {"PARLO_MEDIA_CA_FILE", (dir / "cut.pem").string(), "PARLO_MEDIA_CA_FILE holds no PEM certificate"},
      {"PARLO_WEB_VERSION_URL", "ftp://127.0.0.1/sw.js",
       "PARLO_WEB_VERSION_URL must be a http:// or https:// URL with a host, got: 'ftp://127.0.0.1/sw.js'"},
      // The refusal shows the address without the user information it carries.
      {"PARLO_WEB_VERSION_URL", "ftp://user:secret@127.0.0.1/sw.js",
       "PARLO_WEB_VERSION_URL must be a http:// or https:// URL with a host, got: 'ftp://***@127.0.0.1/sw.js'"},
  };
  for (const auto& tc : stops) {
    Env env = required();
    env[tc.variable] = tc.value;
    auto r = load(env);
    ASSERT_FALSE(r) << tc.variable << "=" << tc.value;
    EXPECT_TRUE(r.error().is(ErrParloSettingInvalid));
    EXPECT_EQ(r.error().message(), "[CONFIG] protocol service setting is invalid: " + tc.detail);
  }
  std::filesystem::remove_all(dir);
}

// A database name that needs quoting is created as that exact name, once.
TEST(ConfigDatabase, EnsureDBExistsCreatesQuotedNameOnce) {
  auto host = testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_HOST");
  if (!host) return;
  auto port = *testing::ServiceEnv::get("MERIDIAN_TEST_POSTGRES_PORT");
  auto user = *testing::ServiceEnv::get("MERIDIAN_TEST_POSTGRES_USER");
  auto password = *testing::ServiceEnv::get("MERIDIAN_TEST_POSTGRES_PASSWORD");
  std::string name = "meridian \"odd\"; name " + std::to_string(std::random_device{}());
  boost::urls::url u;
  u.set_scheme("postgres");
  u.set_user(user);
  u.set_password(password);
  u.set_host(*host);
  u.set_port(port);
  u.set_path("/" + name);
  std::string dsn(u.buffer());

  ASSERT_TRUE(ensureDBExists(dsn));
  ASSERT_TRUE(ensureDBExists(dsn));  // already there: nothing to do

  auto parts = extractDBNameAndAdminDSN(dsn);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->dbName, name);
  pqxx::connection admin(parts->adminDsn);
  pqxx::nontransaction tx(admin);
  EXPECT_EQ(tx.exec_params1("SELECT count(*) FROM pg_database WHERE datname = $1", name)[0].as<int>(), 1);
  tx.exec0("DROP DATABASE " + admin.quote_name(name));
}

TEST(ConfigDatabase, UnreachableServerIsReported) {
  auto r = ensureDBExists("host=127.0.0.1 port=1 user=x password=y dbname=z sslmode=disable connect_timeout=2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to check database existence: ")) << r.error().message();
}

}  // namespace
}  // namespace meridian::config
