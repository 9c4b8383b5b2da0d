#include "parlo/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/raw_http_receiver.h"

namespace parlo::http {
namespace {

using namespace std::chrono_literals;

// A one-connection loopback server that answers each request with `reply` (or nothing).
class TinyServer {
 public:
  explicit TinyServer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string lastRequest() const { return request_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    // Read the head and as much body as it announces; the body may come in its own segment.
    for (;;) {
      auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = request_.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
        if (request_.size() >= end + 4 + want) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    if (!silent_) {
      (void)::write(c, reply_.data(), reply_.size());
    } else {
      while (!stop_) std::this_thread::sleep_for(5ms);
    }
    ::close(c);
  }

  std::string reply_;
  bool silent_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  TinyServer srv("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Thing: a b \r\n\r\nnope!");
  Request req;
  req.method = "PUT";
  req.url = srv.url("/bucket/key");
  req.body = "payload";
  req.headers = {{"Content-Type", "text/plain"}};
  auto r = perform(util::Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  // A refusal is an answer for the caller to judge, not a transport error.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->statusLine, "404 Not Found");
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->body, "nope!");
  ASSERT_NE(r->header("x-thing"), nullptr);
  EXPECT_EQ(*r->header("x-thing"), "a b");
  std::string sent = srv.lastRequest();
  EXPECT_EQ(sent.rfind("PUT /bucket/key HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\n\r\npayload"), std::string::npos);
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  for (std::string url : {"file:///etc/passwd", "gopher://127.0.0.1/", "ftp://x/", "no-scheme"}) {
    Request req;
    req.url = url;
    auto r = perform(util::Context(), req);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is(ErrSchemeNotAllowed));
  }
}

TEST(HttpClient, ABodyPastTheLimitIsRefused) {
  std::string big(10000, 'x');
  TinyServer srv("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + big);
  Request req;
  req.url = srv.url();
  req.maxResponseBytes = 4096;
  auto r = perform(util::Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrResponseTooLarge));
}

TEST(HttpClient, TheContextEndsAHangingTransfer) {
  {
    TinyServer srv("", true);
    auto [ctx, cancel] = util::withTimeout(util::Context(), 200ms);
    Request req;
    req.url = srv.url();
    auto r = perform(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(util::ErrDeadlineExceeded)) << r.error().message();
  }
  {
    TinyServer srv("", true);
    auto [ctx, cancel] = util::withCancel(util::Context());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    Request req;
    req.url = srv.url();
    auto r = perform(ctx, req);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(util::ErrCanceled)) << r.error().message();
  }
}

using meridian::testing::RawHttpReceiver;

Request post(const RawHttpReceiver& srv, int i) {
  Request req;
  req.method = "POST";
  req.url = srv.url();
  req.body = "event " + std::to_string(i);
  return req;
}

TEST(HttpPool, RequestsToOneOriginShareAKeptAliveConnection) {
  RawHttpReceiver srv(RawHttpReceiver::Ending::Never);
  Pool pool;
  for (int i = 0; i < 10; ++i) {
    auto r = pool.perform(util::Context(), post(srv, i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.connections(), 1u);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(srv.bodies().back(), "event 9");
}

// However the server ends its connections, every request is answered exactly once, a
// closed connection costing a new one and never the request.
TEST(HttpPool, ServersThatCloseConnectionsGetEveryRequest) {
  for (auto ending : {RawHttpReceiver::Ending::AfterEachAnswer, RawHttpReceiver::Ending::AnnouncedClose,
                      RawHttpReceiver::Ending::DropSecondRequest}) {
    SCOPED_TRACE(static_cast<int>(ending));
    RawHttpReceiver srv(ending);
    Pool pool;
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
      auto r = pool.perform(util::Context(), post(srv, i));
      ASSERT_TRUE(r) << i << ": " << r.error().message();
      EXPECT_EQ(r->status, 200);
      sent.push_back("event " + std::to_string(i));
    }
    EXPECT_EQ(srv.bodies(), sent);
    EXPECT_GE(srv.connections(), 20u);
  }
}

TEST(HttpPool, ConcurrentRequestsEachGetTheirOwnAnswerAndIdleTransfersAreBounded) {
  RawHttpReceiver srv(RawHttpReceiver::Ending::Never);
  Pool pool(3);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!pool.perform(util::Context(), post(srv, t * 100 + i))) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(srv.bodies().size(), 200u);
  EXPECT_LE(pool.idle(), 3u);
  // The size cap and the scheme rule hold for pooled transfers as for single ones.
  Request bad = post(srv, 0);
  bad.url = "file:///etc/passwd";
  auto r = pool.perform(util::Context(), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrSchemeNotAllowed));
}

TEST(HttpPool, ABodyPastTheLimitIsRefusedAndTheNextRequestStillWorks) {
  std::string big(10000, 'x');
  TinyServer srv("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + big);
  RawHttpReceiver good(RawHttpReceiver::Ending::Never);
  Pool pool;
  Request req;
  req.url = srv.url();
  req.maxResponseBytes = 4096;
  auto r = pool.perform(util::Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrResponseTooLarge));
  auto next = pool.perform(util::Context(), post(good, 1));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "ok");
}

}  // namespace
}  // namespace parlo::http
