// The built binary as a child process, against the PostgreSQL and RabbitMQ of scripts/services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <pqxx/pqxx>

#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/free_port.h"
#include "testing/service_env.h"

using meridian::testing::eventually;

namespace {

namespace fs = std::filesystem;
using meridian::testing::ServiceEnv;
using meridian::testing::unusedLoopbackPort;
using Env = std::map<std::string, std::string>;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request with "Connection: close"; the whole answer as text.
std::string httpCall(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& headers = "", const std::string& body = "") {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The binary as a child process in a folder of its own.
class Process : public meridian::testing::ChildProcess {
 public:
  Process(const Env& env, std::vector<std::string> args, const fs::path& cwd)
      : ChildProcess(MERIDIAN_BINARY, std::move(args), env, cwd, "meridian") {}

  // Waits until the port answers, or the process ends first (false).
  bool waitListening(uint16_t port) {
    for (;;) {
      int fd = connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (!alive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

class MeridianProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = ServiceEnv::require("MERIDIAN_TEST_POSTGRES_HOST");
    if (!host) GTEST_SKIP();
    dir_ = fs::temp_directory_path() / ("meridian-proc-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    dbName_ = "meridian_proc_" + std::to_string(std::random_device{}());
    env_ = {{"POSTGRES_HOST", *host},
            {"POSTGRES_PORT", *ServiceEnv::get("MERIDIAN_TEST_POSTGRES_PORT")},
            {"POSTGRES_USER", *ServiceEnv::get("MERIDIAN_TEST_POSTGRES_USER")},
            {"POSTGRES_PASSWORD", *ServiceEnv::get("MERIDIAN_TEST_POSTGRES_PASSWORD")},
            {"POSTGRES_DB", dbName_},
            {"DATABASE_SAVE_MESSAGES", "true"},
            {"GLOBAL_API_KEY", "process-test-key"},
            {"LOG_DIRECTORY", (dir_ / "logs").string()},
            {"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env_["ASAN_OPTIONS"] = asan;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    fs::remove_all(dir_);
    pqxx::connection admin(*ServiceEnv::get("MERIDIAN_TEST_POSTGRES_URL"));
    pqxx::nontransaction tx(admin);
    tx.exec0("DROP DATABASE IF EXISTS " + dbName_ + " WITH (FORCE)");
  }

  std::string schema() {
    std::string url = *ServiceEnv::get("MERIDIAN_TEST_POSTGRES_URL");
    pqxx::connection c(url.substr(0, url.rfind('/')) + "/" + dbName_);
    pqxx::nontransaction tx(c);
    std::string out;
    for (const auto& row : tx.exec("SELECT column_name || ' ' || data_type || ' ' || coalesce(column_default, '')"
                                   " FROM information_schema.columns WHERE table_name = 'instances'"
                                   " ORDER BY ordinal_position")) {
      out += row[0].as<std::string>() + "\n";
    }
    for (const auto& row : tx.exec("SELECT indexdef FROM pg_indexes WHERE tablename = 'instances' ORDER BY 1")) {
      out += row[0].as<std::string>() + "\n";
    }
    return out;
  }

  fs::path dir_;
  std::string dbName_;
  Env env_;
};

TEST_F(MeridianProcess, StartsServesAndStopsOnSigterm) {
  uint16_t port = unusedLoopbackPort();
  env_["SERVER_PORT"] = std::to_string(port);
  env_["AMQP_URL"] = *ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  std::ofstream(dir_ / "VERSION") << "2.4.6\n";

  std::string firstSchema;
  {
    Process p(env_, {}, dir_);
    ASSERT_TRUE(p.waitListening(port)) << p.err();

    std::string ok = httpCall(port, "GET", "/server/ok?token=secret-in-query");
    EXPECT_EQ(ok.find("HTTP/1.1 200 OK\r\n"), 0u) << ok;
    EXPECT_NE(ok.find("\r\n\r\n{\"status\":\"ok\"}"), std::string::npos) << ok;
    for (const char* path : {"/send/text", "/nothing/here", "/instance/all"}) {
      std::string pre = httpCall(port, "OPTIONS", path);
      EXPECT_EQ(pre.find("HTTP/1.1 200 OK\r\n"), 0u) << path << ": " << pre;
      EXPECT_NE(pre.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << pre;
      EXPECT_NE(pre.find("Content-Length: 0\r\n"), std::string::npos) << pre;
    }
    std::string missing = httpCall(port, "GET", "/nothing");
    EXPECT_EQ(missing.find("HTTP/1.1 404 Not Found\r\n"), 0u) << missing;
    EXPECT_NE(missing.find("\r\n\r\n404 page not found"), std::string::npos);
    std::string icon = httpCall(port, "GET", "/favicon.ico");
    EXPECT_EQ(icon.find("HTTP/1.1 204 No Content\r\n"), 0u) << icon;
    // The event stream is on the same port; a token other than the global key is refused.
    std::string ws = httpCall(port, "GET", "/ws?token=not-the-key&instanceId=x");
    EXPECT_EQ(ws.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << ws;
    EXPECT_NE(ws.find("\r\n\r\n{\"error\":\"Token inválido\"}"), std::string::npos) << ws;

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
    std::string err = p.err();
    for (const std::string& line :
         {"[CONFIG] Database \"" + dbName_ + "\" not found, creating it automatically...",
          "[CONFIG] Database \"" + dbName_ + "\" created successfully", std::string("Starting Meridian version 2.4.6"),
          std::string("Attempting to connect to RabbitMQ..."),
          std::string("Successfully connected to RabbitMQ with heartbeat enabled"), std::string("RabbitMQ enabled"),
          "Iniciando servidor na porta " + std::to_string(port),
          std::string("[SHUTDOWN] Signal received, shutting down..."), std::string("[SHUTDOWN] Server exited")}) {
      EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    EXPECT_EQ(err.find("forced to shutdown"), std::string::npos) << err;
    EXPECT_EQ(err.find(env_["POSTGRES_PASSWORD"].empty() ? "\x01" : "password="), std::string::npos) << err;
    std::string out = p.out();
    EXPECT_NE(out.find("\"/server/ok\""), std::string::npos) << out;
    EXPECT_NE(out.find("| 204 |"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-in-query"), std::string::npos) << out;
    firstSchema = schema();
    EXPECT_NE(firstSchema.find("token text"), std::string::npos) << firstSchema;
  }
  // A second start finds the database and the table as they are and changes nothing; a
  // broker that is down only costs two log lines.
  env_["AMQP_URL"] = "amqp://guest:guest@127.0.0.1:1/";
  Process p(env_, {}, dir_);
  ASSERT_TRUE(p.waitListening(port)) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string err = p.err();
  EXPECT_EQ(err.find("not found, creating it"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to connect to RabbitMQ, err: dial tcp 127.0.0.1:1: "), std::string::npos) << err;
  EXPECT_NE(err.find("RabbitMQ producer will be created with reconnection capability"), std::string::npos) << err;
  EXPECT_EQ(schema(), firstSchema);
}

TEST_F(MeridianProcess, InstanceRoutesAreWired) {
  uint16_t port = unusedLoopbackPort();
  env_["SERVER_PORT"] = std::to_string(port);
  // Poll results live in the device-store database.
  const std::string url = *ServiceEnv::get("MERIDIAN_TEST_POSTGRES_URL");
  const std::string authName = dbName_ + "_auth";
  env_["POSTGRES_AUTH_DB"] = url.substr(0, url.rfind('/')) + "/" + authName;
  Process p(env_, {}, dir_);
  ASSERT_TRUE(p.waitListening(port)) << p.err();
  const std::string json = "Content-Type: application/json\r\n";
  std::string refused = httpCall(port, "POST", "/instance/create", json, "{}");
  EXPECT_EQ(refused.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << refused;
  EXPECT_NE(refused.find("\r\n\r\n{\"error\":\"not authorized\"}"), std::string::npos) << refused;
  std::string created = httpCall(port, "POST", "/instance/create", json + "apikey: process-test-key\r\n",
                                 "{\"name\":\"one\",\"token\":\"tok-one\"}");
  EXPECT_EQ(created.find("HTTP/1.1 200 OK\r\n"), 0u) << created;
  std::string status = httpCall(port, "GET", "/instance/status", "apikey: tok-one\r\n");
  EXPECT_NE(status.find("{\"Connected\":false,\"LoggedIn\":false,\"Name\":\"\"}"), std::string::npos) << status;
  // The instance runtime takes the connection request: the client starts in the background.
  std::string connect = httpCall(port, "POST", "/instance/connect", json + "apikey: tok-one\r\n", "{}");
  EXPECT_EQ(connect.find("HTTP/1.1 200 OK\r\n"), 0u) << connect;
  EXPECT_EQ(connect.find("instance runtime is not available"), std::string::npos) << connect;
  std::string pollAnon = httpCall(port, "GET", "/polls/POLL1/results");
  EXPECT_EQ(pollAnon.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << pollAnon;
  std::string poll = httpCall(port, "GET", "/polls/POLL1/results", "apikey: tok-one\r\n");
  EXPECT_EQ(poll.find("HTTP/1.1 404 Not Found\r\n"), 0u) << poll;
  EXPECT_NE(poll.find("\"error\":\"No votes found for this poll\""), std::string::npos) << poll;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  pqxx::connection admin(url);
  pqxx::nontransaction tx(admin);
  tx.exec0("DROP DATABASE IF EXISTS " + authName + " WITH (FORCE)");
}

TEST_F(MeridianProcess, ConfigurationStopsExitWithStatusOne) {
  struct Case {
    const char* name;
    Env change;
    std::vector<std::string> remove;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no global key",
       {},
       {"GLOBAL_API_KEY"},
       {"You are NOT on development mode",
        "[ERR]\x1b[0m [CONFIG] required configuration variable is missing. Please check your environment "
        "configuration."}},
      {"no save-messages, debug on",
       {{"DEBUG_ENABLED", "1"}},
       {"DATABASE_SAVE_MESSAGES"},
       {"[CONFIG] required configuration variable is missing. Please check your environment configuration."}},
      {"no database",
       {},
       {"POSTGRES_DB"},
       {"[CONFIG] required database configuration variables are missing. Please check your environment "
        "configuration."}},
      {"bad amqp url",
       {{"AMQP_URL", "http://broker:5672"}},
       {},
       {"[CONFIG] AMQP URL validation failed: AMQP scheme must be either 'amqp://' or 'amqps://', got: 'http://'"}},
      {"body limit that is not a number",
       {{"SERVER_MAX_BODY_SIZE", "abc"}},
       {},
       {"[CONFIG] SERVER_MAX_BODY_SIZE must be a whole number of megabytes from 1 to 1048576, got \"abc\""}},
      {"dev without .env", {}, {}, {"open .env: No such file or directory"}},
      {"media storage that cannot be built",
       {{"MINIO_ENABLED", "true"},
        {"MINIO_ENDPOINT", "http://not-a-host/path"},
        {"MINIO_ACCESS_KEY", "a"},
        {"MINIO_SECRET_KEY", "b"},
        {"MINIO_BUCKET", "c"}},
       {},
       {"failed to create MinIO client: endpoint must be host:port without \"http://\" or \"https://\" "
        "(MINIO_USE_SSL=true selects https)"}},
      {"database unreachable",
       {{"POSTGRES_PORT", "1"}},
       {},
       {"[WARN]\x1b[0m [CONFIG] Auto-setup failed (will try connecting anyway): failed to check database existence: ",
        "Starting Meridian version"}},
  };
  for (const auto& tc : cases) {
    Env env = env_;
    for (const auto& k : tc.remove) env.erase(k);
    for (const auto& [k, v] : tc.change) env[k] = v;
    bool dev = std::string_view(tc.name) == "dev without .env";
    Process p(env, dev ? std::vector<std::string>{"-dev"} : std::vector<std::string>{}, dir_);
    EXPECT_EQ(p.wait(), 1) << tc.name;
    std::string err = p.err();
    for (const auto& line : tc.lines) EXPECT_NE(err.find(line), std::string::npos) << tc.name << "\n" << err;
    if (std::string_view(tc.name) == "no save-messages, debug on") {
      EXPECT_EQ(err.find("NOT on development mode"), std::string::npos) << err;
    }
  }
}

TEST_F(MeridianProcess, FlagsAndDotEnv) {
  {
    Process p(env_, {"-nope"}, dir_);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err().find("flag provided but not defined: -nope"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("Enable development mode"), std::string::npos);
  }
  {
    Process p(env_, {"-h"}, dir_);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.err().find("  -dev\n    \tEnable development mode\n"), std::string::npos) << p.err();
  }
  // The .env fills what the environment lacks; a variable set in both keeps the environment's.
  uint16_t port = unusedLoopbackPort();
  Env env = env_;
  env.erase("GLOBAL_API_KEY");
  env["SERVER_PORT"] = std::to_string(port);
  std::ofstream(dir_ / ".env") << "GLOBAL_API_KEY=from-dotenv\nSERVER_PORT=1\n";
  Process p(env, {"-dev"}, dir_);
  ASSERT_TRUE(p.waitListening(port)) << p.err();
  EXPECT_NE(httpCall(port, "GET", "/server/ok").find("{\"status\":\"ok\"}"), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST_F(MeridianProcess, DeviceStoreDatabase) {
  std::string url = *ServiceEnv::get("MERIDIAN_TEST_POSTGRES_URL");
  std::string authName = dbName_ + "_auth";
  struct Case {
    std::string dsn;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {url.substr(0, url.rfind('/')) + "/" + authName,
       0,
       {"[CONFIG] Database \"" + authName + "\" created successfully",
        "Conectado ao banco AUTH PostgreSQL com pool configurado"}},
      {"host=127.0.0.1 port=1 user=x password=y dbname=z sslmode=disable",
       1,
       {"Auto-setup auth DB failed (will try connecting anyway): failed to check database existence: ",
        "erro ao pingar banco AUTH PostgreSQL: "}},
  };
  for (const auto& tc : cases) {
    uint16_t port = unusedLoopbackPort();
    Env env = env_;
    env["SERVER_PORT"] = std::to_string(port);
    env["POSTGRES_AUTH_DB"] = tc.dsn;
    Process p(env, {}, dir_);
    if (tc.status == 0) {
      ASSERT_TRUE(p.waitListening(port)) << p.err();
      p.signal(SIGTERM);
    }
    EXPECT_EQ(p.wait(), tc.status) << p.err();
    for (const auto& line : tc.lines) EXPECT_NE(p.err().find(line), std::string::npos) << line << "\n" << p.err();
  }
  pqxx::connection admin(url);
  pqxx::nontransaction tx(admin);
  tx.exec0("DROP DATABASE IF EXISTS " + authName + " WITH (FORCE)");
}

TEST_F(MeridianProcess, SqliteFolderBesideTheExecutable) {
  uint16_t port = unusedLoopbackPort();
  env_["SERVER_PORT"] = std::to_string(port);
  Process p(env_, {}, dir_);
  ASSERT_TRUE(p.waitListening(port)) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  fs::path dbdata = fs::path(MERIDIAN_BINARY).parent_path() / "dbdata";
  ASSERT_TRUE(fs::is_directory(dbdata));
  EXPECT_EQ(fs::status(dbdata).permissions() & fs::perms::all, fs::perms(0751));
}

TEST_F(MeridianProcess, WithoutServerPortTheSystemChoosesOne) {
  env_.erase("SERVER_PORT");
  Process p(env_, {}, dir_);
  // The start line ends right after "porta ": there is no port to show.
  eventually([&] { return !p.alive() || p.err().find("Iniciando servidor na porta \n") != std::string::npos; },
             std::chrono::seconds(60), std::chrono::milliseconds(50));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.err().find("[SHUTDOWN] Server exited"), std::string::npos) << p.err();
}

TEST_F(MeridianProcess, PortInUseIsAServerError) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  env_["SERVER_PORT"] = std::to_string(ntohs(addr.sin6_port));
  Process p(env_, {}, dir_);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("server error: listen tcp :" + env_["SERVER_PORT"] + ": bind: Address already in use"),
            std::string::npos)
      << p.err();
  ::close(fd);
}

}  // namespace
