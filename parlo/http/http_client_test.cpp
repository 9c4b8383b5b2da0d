/*
 * Exercises single and pooled HTTP transfers with real requests and compares what the server
 * received with what the caller got back. TinyServer takes one connection on its own thread,
 * records the request, then sends a fixed reply or stays silent until destroyed; it drives the
 * limit, timeout and cancellation cases. The pool tests mostly use RawHttpReceiver, varying how it
 * ends connections and reading its connection count and bodies to see reuse, resends and losses.
 * For Pool::start, Outcomes gathers what the callbacks deliver on other threads, and the test
 * waits on its running total before looking at the results.
 */
#include "parlo/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "parlo/util/strconv.h"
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
    // The address was bound with port 0, so the kernel chose a free port; getsockname reads it
    // back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends the wait of a silent server, and on Linux the shutdown wakes an accept that
  // no client ever reached. Without both, join would hang in a test whose request never connects
  // or is never answered.
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string lastRequest() const { return request_; }

 private:
  // Handles a single connection and returns, so a second request to the same TinyServer gets no
  // answer. The request is complete in request_ before the reply is written.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // A client that sends less than it announced makes read fail after 5 seconds, which ends the
    // loop below instead of blocking the destructor's join.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    // Read the head and as much body as it announces; the body may come in its own segment.
    for (;;) {
      auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's end. For the body
        // "payload" want is 7, so the request is whole at end + 4 + 7 bytes, the 4 being the blank
        // line's "\r\n\r\n". A request without the header counts as having no body.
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
  // Filled by the server's thread without a lock, so read it only after the client has its answer.
  std::string request_;
  std::thread thread_;
};

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  // The space after "a b" is deliberate: the value must come back trimmed, and under the
  // lower-cased name.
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
  // rfind with position 0 can match only at the very start, so this asserts that the request
  // begins with this line.
  EXPECT_EQ(sent.rfind("PUT /bucket/key HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\n\r\npayload"), std::string::npos);
}

TEST(HttpClient, ABodyCarriesOnlyTheContentTypeItsCallerNames) {
  struct Case {
    const char* why;
    std::string method;
    bool fromSource;  // read piece by piece, as media uploads are
    Headers headers;
    int contentTypes;     // content type lines the request must carry
    bool shared = false;  // a body shared with the caller, sent where it lies
  };
  const Case cases[] = {
      {"an upload read from a source names none", "POST", true, {{"Origin", "https://web.example"}}, 0},
      {"a body in memory names none", "POST", false, {}, 0},
      {"a store request without one names none", "PUT", false, {}, 0},
      {"the caller's own, in any spelling, is sent once", "PUT", false, {{"content-type", "image/png"}}, 1},
      {"a shared body is sent as it lies", "POST", false, {{"Content-Type", "application/json"}}, 1, true},
  };
  for (const auto& c : cases) {
    TinyServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Request req;
    req.method = c.method;
    req.url = srv.url("/up");
    req.headers = c.headers;
    std::string body = "payload";
    // The read position lives outside the lambda, which captures it and body by reference; both
    // must outlive the perform call.
    size_t at = 0;
    if (c.fromSource) {
      req.bodySize = body.size();
      req.bodySource = [&](char* out, size_t room) -> util::Result<size_t> {
        // Given enough room, the first call copies all 7 bytes and moves at to 7; the next one
        // copies 0, which signals the end of the body.
        const size_t n = std::min(room, body.size() - at);
        std::copy_n(body.data() + at, n, out);
        at += n;
        return n;
      };
    } else if (c.shared) {
      req.sharedBody = std::make_shared<const std::string>(body);
    } else {
      req.body = body;
    }
    auto r = perform(util::Context(), req);
    ASSERT_TRUE(r) << c.why << ": " << r.error().message();
    // Lower-casing lets one search find the header in any spelling; the body is lower-case
    // already, so the last check still matches.
    const std::string sent = util::AsciiLower(srv.lastRequest());
    int seen = 0;
    // The leading line break ties the match to the start of a header line. Counting the lines
    // catches both a type added by the transport and a caller's type sent twice.
    for (size_t p = sent.find("\r\ncontent-type:"); p != std::string::npos; p = sent.find("\r\ncontent-type:", p + 1))
      ++seen;
    EXPECT_EQ(seen, c.contentTypes) << c.why << ":\n" << srv.lastRequest();
    EXPECT_NE(sent.find("\r\n\r\npayload"), std::string::npos) << c.why;
  }
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  // No server is needed, as these are refused by their scheme; text with no scheme at all gets the
  // same error.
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
    // Far below the request's own 60 second default, so it is the context that ends the transfer,
    // and the error must be the context's rather than ErrNetwork.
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
    // perform blocks this thread, so the cancel has to come from another; the delay gives the
    // transfer time to get under way.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    Request req;
    req.url = srv.url();
    auto r = perform(ctx, req);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(util::ErrCanceled)) << r.error().message();
  }
}

using meridian::testing::RawHttpReceiver;

// The number makes each body distinct, so that a lost, repeated or mixed-up request can be told
// from the others.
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
    // The requests run one after another, so the bodies must match in order too; a resend that
    // reached the server's record twice would show up here.
    EXPECT_EQ(srv.bodies(), sent);
    EXPECT_GE(srv.connections(), 20u);
  }
}

TEST(HttpPool, ConcurrentRequestsEachGetTheirOwnAnswerAndIdleTransfersAreBounded) {
  RawHttpReceiver srv(RawHttpReceiver::Ending::Never);
  Pool pool(3);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // 8 threads with 25 requests each make 200; t * 100 + i stays unique because i is below 100.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Failures are counted and judged after the join, since a fatal assertion in here would
        // leave only the lambda, not the test.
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
  // A second server, because the first takes only one connection. This shows that the pool stays
  // usable after a refused body, not that the broken connection is used again.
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

// The outcomes that start hands over, by request body.
class Outcomes {
 public:
  // The callback holds a plain pointer to this object, so an Outcomes must outlive each pool that
  // may still call it; the tests declare it before the pool.
  Pool::Done done() {
    return [this](Request req, util::Result<Response> r) {
      std::lock_guard lk(mu_);
      // Kept as a list per body, so that a second outcome for the same request is seen instead of
      // replacing the first.
      got_[req.body].push_back(std::move(r));
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits (bounded) for n outcomes; returns how many there are.
  size_t waitFor(size_t n) {
    std::unique_lock lk(mu_);
    // The predicate also covers outcomes that arrived before the wait began. After 30 seconds the
    // count is returned as it stands, and the caller's comparison with n fails.
    changed_.wait_for(lk, 30s, [&] { return count_ >= n; });
    return count_;
  }
  std::map<std::string, std::vector<util::Result<Response>>> all() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<util::Result<Response>>> got_;
  // Total since construction, repeats included, whereas got_ has one entry for each distinct body.
  size_t count_ = 0;
};

// Many requests started at once from several threads, whatever the server does with its
// connections: each request reaches the server once and gets exactly one outcome, its own.
TEST(HttpPool, StartedRequestsEachGetTheirOwnOutcome) {
  for (auto ending : {RawHttpReceiver::Ending::Never, RawHttpReceiver::Ending::AfterEachAnswer,
                      RawHttpReceiver::Ending::AnnouncedClose, RawHttpReceiver::Ending::DropSecondRequest}) {
    SCOPED_TRACE(static_cast<int>(ending));
    RawHttpReceiver srv(ending);
    Outcomes out;
    {
      Pool pool(4);
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 15; ++i) pool.start(util::Context(), post(srv, t * 100 + i), out.done());
        });
      }
      for (auto& th : threads) th.join();
      // Must happen before the pool goes out of scope, since closing it would hand over transfers
      // still in flight as failed.
      ASSERT_EQ(out.waitFor(60), 60u);
    }
    auto got = out.all();
    ASSERT_EQ(got.size(), 60u);
    for (const auto& [body, results] : got) {
      ASSERT_EQ(results.size(), 1u) << body;
      ASSERT_TRUE(results[0]) << body << ": " << results[0].error().message();
      EXPECT_EQ(results[0]->status, 200) << body;
      EXPECT_EQ(results[0]->body, "ok") << body;
    }
    auto bodies = srv.bodies();
    // Concurrent requests arrive in no fixed order. The map below iterates in sorted order, so
    // sorting the server's list makes the two comparable.
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> sent;
    for (const auto& [body, results] : got) sent.push_back(body);
    EXPECT_EQ(bodies, sent);
    // One after another, the requests share one kept-alive connection.
    if (ending == RawHttpReceiver::Ending::Never) {
      Pool pool;
      size_t before = srv.connections();
      for (int i = 0; i < 5; ++i) {
        pool.start(util::Context(), post(srv, 1000 + i), out.done());
        // The count carries on from the 60 outcomes above, so the first round waits for 61.
        // Waiting each time keeps the requests from overlapping, which would need more
        // connections.
        ASSERT_EQ(out.waitFor(61 + i), 61u + i);
      }
      EXPECT_EQ(srv.connections(), before + 1);
    }
  }
}

// Requests that fail end with the same errors as perform's; the context ends a hanging one,
// and a pool closed with a transfer still in flight hands it over as failed.
TEST(HttpPool, StartedRequestsThatFail) {
  Outcomes out;
  Pool pool;
  Request bad;
  bad.url = "file:///etc/passwd";
  bad.body = "scheme";
  pool.start(util::Context(), bad, out.done());
  Request refused;
  // Relies on nothing listening on port 1 of the loopback, so that the connection is refused.
  refused.url = "http://127.0.0.1:1/";
  refused.body = "refused";
  pool.start(util::Context(), refused, out.done());
  TinyServer hanging("", true);
  auto [ctx, cancel] = util::withCancel(util::Context());
  Request hang;
  hang.url = hanging.url();
  hang.body = "cancelled";
  pool.start(ctx, hang, out.done());
  // The silent server cannot have answered, so these two are the scheme and refused cases; only
  // then is the third one cancelled.
  ASSERT_EQ(out.waitFor(2), 2u);
  cancel();
  ASSERT_EQ(out.waitFor(3), 3u);
  TinyServer slow("", true);
  auto [short_, stop] = util::withTimeout(util::Context(), 100ms);
  Request late;
  late.url = slow.url();
  late.body = "deadline";
  pool.start(short_, late, out.done());
  ASSERT_EQ(out.waitFor(4), 4u);

  auto got = out.all();
  struct Case {
    std::string body;
    const util::ErrorCode* code;
  };
  for (const auto& c : std::vector<Case>{{"scheme", &ErrSchemeNotAllowed},
                                         {"refused", &ErrNetwork},
                                         {"cancelled", &util::ErrCanceled},
                                         {"deadline", &util::ErrDeadlineExceeded}}) {
    // Indexing the map creates an empty list for a body that never got an outcome, so the size has
    // to be checked before element 0 is read.
    ASSERT_EQ(got[c.body].size(), 1u) << c.body;
    ASSERT_FALSE(got[c.body][0]) << c.body;
    EXPECT_TRUE(got[c.body][0].error().is(*c.code)) << c.body << ": " << got[c.body][0].error().message();
  }

  TinyServer never("", true);
  {
    // Destroyed at the end of this block with its request unanswered. The outcomes are read right
    // afterwards without waiting, so the destructor must have run the callback before it returns.
    Pool closing;
    Request r;
    r.url = never.url();
    r.body = "closed";
    closing.start(util::Context(), r, out.done());
  }
  got = out.all();
  ASSERT_EQ(got["closed"].size(), 1u);
  EXPECT_FALSE(got["closed"][0]);
}

}  // namespace
}  // namespace parlo::http
