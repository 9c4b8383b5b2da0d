#include "pkg/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "pkg/server/engine.h"
#include "pkg/server/server_handler.h"

namespace meridian::server {
namespace {

// A plain client: sends the bytes, reads until the server closes or `until` appears.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // A read that waits longer than this ends as if the server had closed.
  void readTimeout(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `marker` has been seen `count` times, or the connection ends.
  std::string readUntil(std::string_view marker, int count = 1) {
    std::string out;
    char buf[65536];
    for (;;) {
      int seen = 0;
      for (size_t p = out.find(marker); p != std::string::npos; p = out.find(marker, p + 1)) ++seen;
      if (seen >= count) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  std::string readAll() { return readUntil("\x01never\x01"); }
  // True when the server closed the connection (rather than the read timing out).
  bool closedByServer() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = newEngine([](std::string_view) {});
    handler_ = NewServerHandler();
    engine_->GET("/server/ok", {[this](Context& c) { handler_->ServerOk(c); }});
    engine_->HEAD("/server/ok", {[this](Context& c) { handler_->ServerOk(c); }});
    engine_->GET("/header", {[](Context& c) {
                   c.response().headers.set("X-Name", c.request().query("v").value_or(""));
                   c.response().headers.set("Content-Length", "999");
                   c.status(204);
                 }});
    engine_->POST("/echo", {[](Context& c) { c.string(200, c.request().body); }});
    engine_->GET("/slow", {[this](Context& c) {
                   entered_.set_value();
                   release_.get_future().wait();
                   c.string(200, "finished");
                 }});
  }

  void start(ServerOptions opts = {}) {
    server_ = std::make_unique<HttpServer>(*engine_, opts);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }

  // A server with room for `places` connections, where no time limit frees one during a test:
  // only the room made for a waiting client does.
  void startWithPlaces(size_t places) {
    ServerOptions opts;
    opts.headerTimeout = std::chrono::minutes(10);
    opts.idleTimeout = std::chrono::minutes(10);
    opts.maxConnections = places;
    start(opts);
  }

  // What a new client is answered for a request on a connection of its own.
  std::string answerToANewClient() {
    Client fresh(server_->port());
    fresh.readTimeout(std::chrono::seconds(20));
    fresh.send("GET /server/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return fresh.readAll();
  }

  void TearDown() override {
    if (server_) {
      (void)server_->shutdown(std::chrono::seconds(30));
      auto r = serving_.get();
      EXPECT_TRUE(!r && r.error().is(ErrServerClosed));
    }
  }

  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ServerHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  std::future<parlo::util::Result<void>> serving_;
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST_F(HttpServerTest, HealthAndKeepAlive) {
  start();
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  c.send("GET /server/ok HTTP/1.1\r\nHost: x\r\n\r\nGET /server/ok HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string both = c.readUntil("{\"status\":\"ok\"}", 2);
  EXPECT_EQ(both.find("HTTP/1.1 200 OK\r\n"), 0u) << both;
  EXPECT_NE(both.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(both.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(both.rfind("HTTP/1.1 200 OK\r\n"), 0u);  // the second answer on the same connection

  Client head(server_->port());
  head.send("HEAD /server/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string h = head.readAll();
  EXPECT_NE(h.find("Content-Length: 15\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("{\"status\""), std::string::npos) << h;
}

TEST_F(HttpServerTest, AnswerFraming) {
  start();
  struct Case {
    std::string request;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      // Line breaks inside a header value cannot start a header of their own.
      {"GET /header?v=a%0D%0AX-Evil:%201 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n", "X-Name: a  X-Evil: 1\r\n", "Connection: close\r\n"},
       {"\r\nX-Evil", "\r\nContent-Length:"}},
      {"GET /server/ok HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK\r\n", "Content-Length: 15\r\n"}, {"Connection:"}},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n\r\nabc"},
       {}},
  };
  for (const auto& tc : cases) {
    Client c(server_->port());
    c.send(tc.request);
    std::string answer = c.readAll();
    for (const auto& p : tc.present) EXPECT_NE(answer.find(p), std::string::npos) << tc.request << "\n" << answer;
    for (const auto& a : tc.absent) EXPECT_EQ(answer.find(a), std::string::npos) << tc.request << "\n" << answer;
  }
}

TEST_F(HttpServerTest, BodiesOverTheLimitAreRefusedClearly) {
  ServerOptions opts;
  opts.bodyLimit = 1024;
  start(opts);
  {
    Client c(server_->port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n" +
           std::string(1024, 'a'));
    std::string ok = c.readAll();
    EXPECT_EQ(ok.find("HTTP/1.1 200 OK\r\n"), 0u) << ok.substr(0, 200);
  }
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"announced length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a')},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                      std::string(2048, 'a') + "\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    Client c(server_->port());
    c.send(tc.request);
    std::string answer = c.readAll();
    EXPECT_EQ(answer.find("HTTP/1.1 413 Payload Too Large\r\n"), 0u) << tc.name << ": " << answer;
    EXPECT_NE(answer.find("{\"error\":\"request body too large: the limit is 1024 bytes\"}"), std::string::npos)
        << tc.name;
  }
  Client bad(server_->port());
  bad.send("GARBAGE\r\n\r\n");
  EXPECT_EQ(bad.readAll().find("HTTP/1.1 400 Bad Request\r\n"), 0u);
}

TEST_F(HttpServerTest, AGroupsStepsDecideBeforeTheBodyIsRead) {
  std::atomic<int> bodiesSeen{0};
  auto keyed = engine_->group("/keyed", {[](Context& c) {
                                if (c.request().headers.get("apikey") != "k") return c.abortWithError(401, "no");
                                c.set("who", std::string("owner"));
                              }});
  keyed.POST("/echo", {[&](Context& c) {
               ++bodiesSeen;
               c.string(200, *c.value<std::string>("who") + ":" + c.request().body);
             }});
  keyed.handleNonBlocking("POST", "/inline", {[&](Context& c) {
                            ++bodiesSeen;
                            c.string(200, c.request().body);
                          }});
  start();
  for (const char* path : {"/keyed/echo", "/keyed/inline"}) {
    // The body is announced and never sent: only an answer on the headers can come back.
    Client c(server_->port());
    c.readTimeout(std::chrono::seconds(10));
    c.send("POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 99000000\r\n\r\n");
    std::string answer = c.readUntil("{\"error\":\"no\"}");
    EXPECT_EQ(answer.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << path << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  {
    // Part of the body already sent: the answer still arrives, the connection then ends.
    Client c(server_->port());
    c.readTimeout(std::chrono::seconds(10));
    c.send("POST /keyed/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99000000\r\n\r\n" + std::string(1 << 20, 'a'));
    std::string answer = c.readAll();
    EXPECT_EQ(answer.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << answer.substr(0, 200);
  }
  {
    // The whole body sent with the headers: refused alike, and the connection ends after it.
    Client c(server_->port());
    c.readTimeout(std::chrono::seconds(10));
    c.send("POST /keyed/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    std::string answer = c.readAll();
    EXPECT_EQ(answer.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(c.closedByServer());
  }
  {
    // A client waiting for "100 Continue" is refused without it.
    Client c(server_->port());
    c.readTimeout(std::chrono::seconds(10));
    c.send("POST /keyed/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.readAll().find("HTTP/1.1 401 Unauthorized\r\n"), 0u);
  }
  EXPECT_EQ(bodiesSeen.load(), 0);
  // Admitted: the body is read, the step's values reach the handler and its steps ran once.
  Client c(server_->port());
  c.readTimeout(std::chrono::seconds(10));
  c.send(
      "POST /keyed/echo HTTP/1.1\r\nHost: x\r\napikey: k\r\nContent-Length: 5\r\n\r\nhello"
      "POST /keyed/echo HTTP/1.1\r\nHost: x\r\napikey: k\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string answers = c.readUntil("100 Continue\r\n\r\n");
  c.send("hi");
  answers += c.readUntil("owner:hi");
  EXPECT_NE(answers.find("owner:hello"), std::string::npos) << answers;
  EXPECT_NE(answers.find("owner:hi"), std::string::npos) << answers;
  EXPECT_EQ(bodiesSeen.load(), 2);
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreClosedAndFastOnesStillServed) {
  ServerOptions opts;
  opts.headerTimeout = std::chrono::milliseconds(300);
  opts.bodyTimeout = std::chrono::milliseconds(300);
  opts.idleTimeout = std::chrono::milliseconds(300);
  opts.maxConnections = 6;
  start(opts);
  const uint16_t port = server_->port();
  std::vector<std::unique_ptr<Client>> slow;
  auto add = [&](std::string_view sent) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->readTimeout(std::chrono::seconds(10));
    slow.back()->send(sent);
  };
  add("");                                                                 // connects and says nothing
  add("GET /server/ok HTTP/1.1\r\nHost: x\r\n");                           // headers never finished
  add("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");  // body stalls
  add("GET /server/ok HTTP/1.1\r\nHost: x\r\n\r\n");                       // then idles on keep-alive
  add("");
  add("");
  // Every place of the connection limit is taken: the next client waits in the listen queue
  // and is served once the silent ones are closed.
  Client fast(port);
  fast.readTimeout(std::chrono::seconds(10));
  fast.send("GET /server/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = fast.readAll();
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << answer;
  for (size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->closedByServer()) << "client " << i;
  // A body that keeps moving may take longer than the limit of silence.
  Client steady(port);
  steady.readTimeout(std::chrono::seconds(10));
  steady.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  for (char ch : std::string("abcd")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    steady.send(std::string(1, ch));
  }
  EXPECT_NE(steady.readAll().find("\r\n\r\nabcd"), std::string::npos);
}

TEST_F(HttpServerTest, AtTheConnectionLimitTheLongestIdleKeptAliveConnectionMakesRoom) {
  startWithPlaces(3);
  const uint16_t port = server_->port();
  const std::string request = "GET /server/ok HTTP/1.1\r\nHost: x\r\n\r\n";
  auto keptAlive = [&] {
    auto c = std::make_unique<Client>(port);
    c->readTimeout(std::chrono::seconds(20));
    c->send(request);
    EXPECT_EQ(c->readUntil("\r\n\r\n").find("HTTP/1.1 200 OK\r\n"), 0u);
    // The server marks the connection idle just after its answer went out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return c;
  };
  auto older = keptAlive();
  auto newer = keptAlive();
  // A connection still to send its first request is not idle on keep-alive: it keeps its place.
  Client opened(port);
  ASSERT_TRUE(opened.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string answer = answerToANewClient();
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << "the fast client waited behind idle ones: " << answer;
  EXPECT_TRUE(older->closedByServer());
  newer->send(request);
  EXPECT_EQ(newer->readUntil("\r\n\r\n").find("HTTP/1.1 200 OK\r\n"), 0u) << "the newer idle one was kept";
}

TEST_F(HttpServerTest, AtTheConnectionLimitAConnectionSilentPastTheGraceMakesRoom) {
  // With the default grace of a few seconds.
  startWithPlaces(3);
  const uint16_t port = server_->port();
  std::vector<std::unique_ptr<Client>> silent;
  for (std::string_view sent : {"", "GET /server/ok HTTP/1.1\r\nHost: x\r\n", ""}) {
    silent.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(silent.back()->connected());
    silent.back()->readTimeout(std::chrono::seconds(20));
    // Sent apart, so that the first is the longest silent.
    silent.back()->send(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Every place is taken by a connection that never finished a request head, none of them
  // idle on keep-alive: the new client is served once the first has been silent past the grace.
  const std::string answer = answerToANewClient();
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << "the new client waited behind silent ones: " << answer;
  EXPECT_TRUE(silent[0]->closedByServer());
  // The others keep their places and may still send their requests.
  silent[1]->send("\r\n");
  EXPECT_EQ(silent[1]->readUntil("\r\n\r\n").find("HTTP/1.1 200 OK\r\n"), 0u) << "the later silent one was kept";
}

TEST_F(HttpServerTest, RunningOutOfDescriptorsPausesAcceptingUntilOneIsFree) {
  start();
  const uint16_t port = server_->port();
  Client first(port);
  first.readTimeout(std::chrono::seconds(20));
  first.send("GET /server/ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(first.readUntil("\r\n\r\n").find("HTTP/1.1 200 OK\r\n"), 0u);
  // From here one descriptor is left: the next client's socket takes it, and the server's
  // accept of that client fails with "too many open files" until the first one has ended.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every free number below the limit is taken, then one is given back.
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  struct Restore {
    rlimit limit;
    std::vector<int>& fillers;
    ~Restore() {
      for (int fd : fillers) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{saved, fillers};

  Client waiting(port);
  ASSERT_TRUE(waiting.connected());
  waiting.readTimeout(std::chrono::seconds(20));
  waiting.send("GET /server/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Accepting pauses and tries again; the server keeps serving the connections it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first.send("GET /server/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(first.readAll().find("HTTP/1.1 200 OK\r\n"), 0u);
  // The first connection has ended on both sides: its descriptors are free, and the waiting
  // client is accepted and served.
  std::string answer = waiting.readAll();
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << answer;
}

TEST_F(HttpServerTest, ARequestsCallerContextEndsWhenTheCallerCloses) {
  std::promise<bool> ended;
  engine_->GET("/wait-for-caller", {[&](Context& c) {
                 std::promise<void> done;
                 auto reg = c.request().caller.onDone([&] { done.set_value(); });
                 entered_.set_value();
                 // Stands in for a long wait on the caller's behalf (a typing delay).
                 ended.set_value(done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready);
                 c.string(200, "late");
               }});
  engine_->GET("/pipelined",
               {[](Context& c) { c.string(200, c.request().caller.done() ? "caller gone" : "caller here"); }});
  start();
  {
    Client c(server_->port());
    c.send("GET /wait-for-caller HTTP/1.1\r\nHost: x\r\n\r\n");
    entered_.get_future().wait();
  }
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "the wait ran its course after the caller had gone";

  // A caller that stays, with its next request already sent behind the first, is still there.
  Client kept(server_->port());
  kept.readTimeout(std::chrono::seconds(20));
  kept.send(
      "GET /pipelined HTTP/1.1\r\nHost: x\r\n\r\nGET /pipelined HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = kept.readAll();
  EXPECT_EQ(answers.find("caller gone"), std::string::npos) << answers;
  EXPECT_NE(answers.find("caller here", answers.find("caller here") + 1), std::string::npos) << answers;
}

TEST_F(HttpServerTest, ShutdownWaitsForTheRequestInProgress) {
  start();
  Client c(server_->port());
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered_.get_future().wait();
  Client idle(server_->port());
  ASSERT_TRUE(idle.connected());
  auto stopping = std::async(std::launch::async, [this] { return server_->shutdown(std::chrono::minutes(5)); });
  // The idle connection is closed without an answer; the busy one gets its answer.
  EXPECT_EQ(idle.readAll(), "");
  release_.set_value();
  std::string answer = c.readAll();
  EXPECT_NE(answer.find("finished"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(stopping.get());
  EXPECT_FALSE(Client(server_->port()).connected());
}

TEST_F(HttpServerTest, ShutdownPastTheDeadlineIsReported) {
  start();
  Client c(server_->port());
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered_.get_future().wait();
  auto r = server_->shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  release_.set_value();
}

TEST(HttpServerListen, PortInUseIsAnError) {
  Engine e;
  HttpServer first(e);
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  HttpServer second(e);
  auto r = second.listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("bind: Address already in use"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace meridian::server
