#include "pkg/events/websocket/websocket_producer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "parlo/http/http_client.h"
#include "pkg/server/http_server.h"
#include "testing/instance_logs.h"

namespace meridian::events::websocket {
namespace {

using namespace std::chrono_literals;

// A real WebSocket client (python3-websockets) in a child process: it prints "OPEN" or
// "STATUS <code>", then every frame as a JSON-quoted line; "close" on its input closes it.
class Listener {
 public:
  explicit Listener(const std::string& url) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", MERIDIAN_WS_LISTENER, url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Listener() {
    if (toChild_ >= 0) ::close(toChild_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(fromChild_);
  }

  // The next line, without its line feed; empty when none came (bounded wait).
  std::string line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next frame the listener received, decoded from its quoted line.
  std::string frame() {
    std::string l = line();
    if (l.empty() || l[0] != '"') return "not a frame: " + l;
    return std::string(boost::json::parse(l).as_string());
  }
  void close() { (void)!::write(toChild_, "close\n", 6); }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buf_;
};

class WebsocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerWsRoute(engine_, "global-key", producer_);
    server_ = std::make_unique<server::HttpServer>(engine_);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    (void)server_->shutdown(5s);
    serving_.join();
  }
  std::string url(const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws?" + query;
  }
  // Waits (bounded) until the producer holds these many listeners.
  bool waitForCounts(size_t instances, size_t broadcast) {
    for (int i = 0; i < 3000; ++i) {
      if (producer_.listenerCounts() == std::make_pair(instances, broadcast)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitForLog(const std::string& id, const std::string& text, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (logs_.count(id, text) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::InstanceLogs logs_;
  WebsocketProducer producer_{logs_.manager()};
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
};

TEST_F(WebsocketStreamTest, OnlyTheGlobalKeyAdmitsAListener) {
  for (std::string query :
       {"token=instance-token&instanceId=i1", "instanceId=i1", "token=global-key2", "token=global-ke", "token="}) {
    Listener l(url(query));
    EXPECT_EQ(l.line(), "STATUS 401") << query;
  }
  // The key with a plain request that is no handshake: refused by the upgrade.
  parlo::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/ws?token=global-key";
  auto plain = parlo::http::perform(parlo::util::Context(), req);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 400);
  req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/ws?token=nope";
  plain = parlo::http::perform(parlo::util::Context(), req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 401);
  EXPECT_EQ(plain->body, R"({"error":"Token inválido"})");
  EXPECT_EQ(producer_.listenerCounts(), std::make_pair(size_t{0}, size_t{0}));
}

TEST_F(WebsocketStreamTest, InstanceAndBroadcastListeners) {
  Listener one(url("token=global-key&instanceId=i1"));
  Listener all(url("token=global-key"));
  Listener two(url("token=global-key&instanceId=i2"));
  for (auto* l : {&one, &all, &two}) ASSERT_EQ(l->line(), "OPEN");
  ASSERT_TRUE(waitForCounts(2, 1));

  const std::string e1 = R"({"event":"Message","data":{"text":"a<b & c>d"},"instanceId":"i1"})";
  const std::string e2 = R"({"event":"Receipt","instanceId":"i2"})";
  ASSERT_TRUE(producer_.Produce("i1.Message", e1, "i1", "token-1"));
  ASSERT_TRUE(producer_.Produce("i2.receipt", e2, "i2", "token-2"));
  // No listener of its own: the broadcast listener still gets it.
  ASSERT_TRUE(producer_.Produce("i3.presence", "{}", "i3", "token-3"));

  const std::string f1 = one.frame();
  EXPECT_EQ(f1,
            "{\"payload\":\"{\\\"event\\\":\\\"Message\\\",\\\"data\\\":{\\\"text\\\":\\\"a\\u003cb \\u0026 "
            "c\\u003ed\\\"},\\\"instanceId\\\":\\\"i1\\\"}\",\"queue\":\"i1.message\"}\n");
  // Decoding the frame and then its payload gives the envelope back.
  auto decoded = boost::json::parse(f1).as_object();
  EXPECT_EQ(decoded.at("payload").as_string(), e1);
  EXPECT_EQ(all.frame(), f1);
  EXPECT_EQ(all.frame(), encodeFrame("i2.receipt", e2));
  EXPECT_EQ(all.frame(), encodeFrame("i3.presence", "{}"));
  EXPECT_EQ(two.frame(), encodeFrame("i2.receipt", e2));  // and not i1's event before it
  EXPECT_EQ(logs_.count("i1", "Mensagem websocket enviada com sucesso para instância i1 na fila i1.Message"), 1u);

  all.close();
  EXPECT_EQ(all.line(), "CLOSED");
  ASSERT_TRUE(waitForCounts(2, 0));
  ASSERT_TRUE(producer_.Produce("i1.message", e1, "i1", ""));
  EXPECT_EQ(one.frame(), encodeFrame("i1.message", e1));
}

TEST_F(WebsocketStreamTest, ClosingAnOlderListenerRemovesOnlyItself) {
  Listener older(url("token=global-key&instanceId=i1"));
  ASSERT_EQ(older.line(), "OPEN");
  ASSERT_TRUE(waitForLog("i1", "Cliente websocket adicionado para instância: i1", 1));
  Listener newer(url("token=global-key&instanceId=i1"));
  ASSERT_EQ(newer.line(), "OPEN");
  ASSERT_TRUE(waitForLog("i1", "Cliente websocket adicionado para instância: i1", 2));

  ASSERT_TRUE(producer_.Produce("i1.message", "{\"n\":1}", "i1", ""));
  EXPECT_EQ(newer.frame(), encodeFrame("i1.message", "{\"n\":1}"));

  older.close();
  EXPECT_EQ(older.line(), "CLOSED");  // it had received nothing
  ASSERT_TRUE(waitForLog("i1", "Cliente websocket removido para instância: i1", 1));
  EXPECT_EQ(producer_.listenerCounts(), std::make_pair(size_t{1}, size_t{0}));
  ASSERT_TRUE(producer_.Produce("i1.message", "{\"n\":2}", "i1", ""));
  EXPECT_EQ(newer.frame(), encodeFrame("i1.message", "{\"n\":2}"));

  newer.close();
  EXPECT_EQ(newer.line(), "CLOSED");
  ASSERT_TRUE(waitForCounts(0, 0));
}

}  // namespace
}  // namespace meridian::events::websocket
