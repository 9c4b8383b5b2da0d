#include "testing/service_env.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace meridian::testing {
namespace {

TEST(ServiceEnv, ParsesTheFileScriptsServicesWrites) {
  std::string path = ::testing::TempDir() + "service_env_test.env";
  {
    std::ofstream out(path);
    out << "# written by scripts/services\n"
        << "export MERIDIAN_TEST_POSTGRES_URL='postgres://u:p@127.0.0.1:5/db?sslmode=disable'\n"
        << "MERIDIAN_TEST_NATS_URL=nats://127.0.0.1:4222\n"
        << "  export SPACED = \"quoted value\"  \n"
        << "=no-key\n"
        << "no-equals-sign\n";
  }
  auto m = ServiceEnv::parseFile(path);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["MERIDIAN_TEST_POSTGRES_URL"], "postgres://u:p@127.0.0.1:5/db?sslmode=disable");
  EXPECT_EQ(m["MERIDIAN_TEST_NATS_URL"], "nats://127.0.0.1:4222");
  EXPECT_EQ(m["SPACED"], "quoted value");
  std::remove(path.c_str());
}

TEST(ServiceEnv, MissingFileIsEmpty) { EXPECT_TRUE(ServiceEnv::parseFile("/nonexistent/env").empty()); }

}  // namespace
}  // namespace meridian::testing

// The servers scripts/services runs must be the real ones, reachable from what the env file
// says: each answers its own protocol's greeting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <libpq-fe.h>

namespace meridian::testing {
namespace {

// host:port of an URL like scheme://user:pass@host:port/...
std::pair<std::string, int> hostPort(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto at = url.find('@', start);
  auto slash = url.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) start = at + 1;
  auto end = url.find_first_of("/?", start);
  std::string hp = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto colon = hp.rfind(':');
  return {hp.substr(0, colon), std::stoi(hp.substr(colon + 1))};
}

// Connects, sends `hello`, and returns what the server says first.
std::string exchange(const std::string& url, const std::string& hello, size_t want) {
  auto [host, port] = hostPort(url);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (!hello.empty()) (void)::write(fd, hello.data(), hello.size());
    char buf[512];
    while (got.size() < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

TEST(Services, PostgresAcceptsTheWrittenCredentials) {
  auto url = ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
  if (!url) return;
  PGconn* conn = PQconnectdb(url->c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* r = PQexec(conn, "SELECT 40 + 2");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "42");
  PQclear(r);
  PQfinish(conn);
}

TEST(Services, FilesHoldingCredentialsAreReadableByTheirOwnerOnly) {
  auto url = ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
  if (!url) return;
  const std::filesystem::path envFile = ServiceEnv::envFilePath();
  if (!std::filesystem::exists(envFile)) GTEST_SKIP() << "no environment file of scripts/services";
  const std::filesystem::path folder = envFile.parent_path();
  for (const char* name : {"env", "postgres.env", "rabbitmq.env", "nats.env", "s3.env"}) {
    std::error_code ec;
    auto st = std::filesystem::status(folder / name, ec);
    if (ec || !std::filesystem::exists(st)) continue;  // that service is not running
    using std::filesystem::perms;
    EXPECT_EQ(st.permissions() & (perms::group_all | perms::others_all), perms::none) << name;
  }
}

TEST(Services, RabbitMqSpeaksAmqp091) {
  auto url = ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  if (!url) return;
  std::string got = exchange(*url, std::string("AMQP\0\0\x09\x01", 8), 11);
  ASSERT_GE(got.size(), 11u);
  EXPECT_EQ(got[0], 1);  // method frame
  // connection.start: class 10, method 10
  EXPECT_EQ(got.substr(7, 4), std::string("\0\x0a\0\x0a", 4));
}

TEST(Services, NatsGreetsWithInfo) {
  auto url = ServiceEnv::require("MERIDIAN_TEST_NATS_URL");
  if (!url) return;
  EXPECT_EQ(exchange(*url, "", 6).substr(0, 6), "INFO {");
}

TEST(Services, S3ServesTheTestBucket) {
  auto endpoint = ServiceEnv::require("MERIDIAN_TEST_S3_ENDPOINT");
  auto bucket = ServiceEnv::require("MERIDIAN_TEST_S3_BUCKET");
  if (!endpoint || !bucket) return;
  auto [host, port] = hostPort(*endpoint);
  std::string req =
      "GET /" + *bucket + "/ HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::string got = exchange(*endpoint, req, 4096);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("<Name>" + *bucket + "</Name>"), std::string::npos);
}

}  // namespace
}  // namespace meridian::testing

#include "testing/eventually.h"

namespace meridian::testing {
namespace {

// A condition first met on its third look is seen as met; one never met fails with what it
// showed last, and is looked at once more when the deadline has passed.
TEST(Eventually, ReportsMetConditionsAndWhatAFailedOneLastShowed) {
  int looks = 0;
  EXPECT_TRUE(eventually([&] { return ++looks == 3; }, std::chrono::seconds(30), std::chrono::milliseconds(1)));
  EXPECT_EQ(looks, 3);

  looks = 0;
  auto r = eventually([&] { return ++looks < 0; }, std::chrono::milliseconds(0),
                      [&] { return "looks=" + std::to_string(looks); }, std::chrono::milliseconds(1));
  EXPECT_FALSE(r);
  EXPECT_EQ(looks, 1);
  EXPECT_NE(std::string(r.message()).find("last seen: looks=1"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace meridian::testing

// scripts/services' bookkeeping
#include <sys/wait.h>

#include <sstream>

#include "testing/free_port.h"

namespace meridian::testing {
namespace {

namespace fs = std::filesystem;

// A copy of scripts/services in a folder of its own, so that its .services folder and the
// NATS server it starts (on a free port) belong to this test alone.
class ServicesScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nats-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "nats-server is not installed";
    dir_ = fs::temp_directory_path() / ("meridian-services-script-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "scripts");
    fs::copy_file(MERIDIAN_SOURCE_DIR "/scripts/services", dir_ / "scripts" / "services",
                  fs::copy_options::overwrite_existing);
    port_ = unusedLoopbackPort();
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    if (dir_.empty()) return;
    (void)run("stop");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  int run(const std::string& args) {
    const std::string cmd = "MERIDIAN_NATS_PORT=" + std::to_string(port_) + " " +
                            (dir_ / "scripts" / "services").string() + " " + args + " >>" + (dir_ / "out").string() +
                            " 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() {
    std::ifstream in(dir_ / "out");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A connection to the server that this end leaves open: once the server goes, its end
  // waits for this one to close (FIN-WAIT-2), as a server's connections wait for a client
  // that holds a pool of them.
  bool holdConnection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    held_.push_back(fd);
    return true;
  }

  fs::path dir_;
  uint16_t port_ = 0;
  std::vector<int> held_;
};

TEST_F(ServicesScript, ConnectionsOfAStoppedServerKeepNeitherStartNorRestartFromRunningIt) {
  ASSERT_EQ(run("start nats"), 0) << output();
  EXPECT_EQ(run("running nats"), 0) << output();
  ASSERT_TRUE(holdConnection());
  ASSERT_EQ(run("stop nats"), 0) << output();
  EXPECT_EQ(run("running nats"), 1);

  EXPECT_EQ(run("start nats"), 0) << output();
  EXPECT_EQ(run("running nats"), 0) << output();
  ASSERT_TRUE(holdConnection());
  EXPECT_EQ(run("restart nats"), 0) << output();
  EXPECT_EQ(run("running nats"), 0) << output();
  EXPECT_EQ(run("running postgres"), 1);
  EXPECT_NE(run("running nothing"), 0);
}

// rabbitmqctl reaches the broker this checkout's script started through the ports that start
// wrote down, not through the ports of the shell that calls it.
TEST(ServicesBroker, RabbitmqctlFindsItsBrokerWhateverPortTheCallerNames) {
  auto url = ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  if (!url) return;
  if (!fs::exists(MERIDIAN_SOURCE_DIR "/.services/rabbitmq.pid")) GTEST_SKIP() << "the broker is not this checkout's";
  const std::string cmd = "MERIDIAN_AMQP_PORT=" + std::to_string(unusedLoopbackPort()) +
                          " " MERIDIAN_SOURCE_DIR "/scripts/services rabbitmqctl -q list_queues name >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
}  // namespace meridian::testing
