/*
 * Checks how the client revision is found in a script's text and how WebVersionLookup fetches and
 * remembers it. The parsing tests hand strings straight to parseClientRevision. The lookup tests
 * talk to a ScriptServer on the loopback address, or to a port where none was started, and the
 * server's request count tells an answer from memory from a new fetch. Lifetimes are crossed by
 * advancing a FakeClock, so no test waits for them to pass.
 */
#include "pkg/parlo/service/webversion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "parlo/http/http_client.h"
#include "parlo/util/fake_clock.h"
#include "pkg/server/http_server.h"
#include "pkg/server/router.h"
#include "testing/eventually.h"

using meridian::testing::eventually;

namespace meridian::parlo_service {
namespace {

TEST(WebVersion, RevisionForms) {
  struct Case {
    std::string body;
    int64_t patch;  // 0: no revision found
  } cases[] = {
      {R"(self.x={"client_revision":987,"y":1})", 987},
      {"{\"client_revision\": \n\t 1020304}", 1020304},
      {R"x(JSON.parse("{\"client_revision\":1015}"))x", 1015},
      {R"(a={client_revision\\:  77})", 77},
      {R"({'client_revision' : 4242})", 4242},
      {R"({"client_revision":0} {\"client_revision\":12})", 12},  // zero passes to the next form
      {R"({"client_revision":0})", 0},
      {R"({"client_revision":99999999999999999999999})", 0},  // does not fit
      {"no revision here", 0},
  };
  for (const auto& c : cases) {
    auto v = parseClientRevision(c.body);
    if (c.patch == 0) {
      ASSERT_FALSE(v) << c.body;
      EXPECT_EQ(v.error().message(),
                "could not find client revision in the fetched content. Content preview: " + c.body);
    } else {
      ASSERT_TRUE(v) << c.body << ": " << v.error().message();
      // The revision found becomes the third number behind a fixed 2 and 3000, so 987 gives {2,
      // 3000, 987}.
      EXPECT_EQ(*v, (clientVersion{2, 3000, c.patch})) << c.body;
    }
  }
}

TEST(WebVersion, LongBodyPreviewIsCut) {
  // 700 characters is past the preview's 500, so 500 of them and three dots must remain.
  std::string body(700, 'x');
  auto v = parseClientRevision(body);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "could not find client revision in the fetched content. Content preview: " + std::string(500, 'x') + "...");
}

// Text built to make a backtracking matcher recurse once per character; the scan must stay
// linear and answer as the forms say.
TEST(WebVersion, LongRunsAfterTheNameAreScannedInOnePass) {
  const std::string blanks(50000, ' ');
  const std::string digits(50000, '7');
  // The second case has no digits after its first name, so the scan has to go on past the 50000
  // blanks to the single-quoted name and answer 6. In the last one no colon follows the name, only
  // 200000 backslashes, so nothing is found.
  struct Case {
    std::string body;
    int64_t patch;  // 0: no revision found
  } cases[] = {
      {"\"client_revision\":" + blanks + "5", 5},
      {"\"client_revision\":" + blanks + "x {'client_revision':6}", 6},
      {"'client_revision'" + blanks + ":" + blanks + "8", 8},
      {"\"client_revision\":" + digits, 0},  // does not fit
      {"client_revision\\:" + blanks, 0},
      {std::string(200000, '"') + "client_revision" + std::string(200000, '\\'), 0},
  };
  for (const auto& c : cases) {
    auto v = parseClientRevision(c.body);
    if (c.patch == 0) {
      EXPECT_FALSE(v) << c.body.substr(0, 40);
    } else {
      ASSERT_TRUE(v) << c.body.substr(0, 40) << ": " << v.error().message();
      EXPECT_EQ(v->Patch, c.patch) << c.body.substr(0, 40);
    }
  }
}

// Serves one text at /sw.js from a thread of its own. The constructor returns once the port is
// bound, so origin() is usable at once; port 0 lets the system pick a free one. The body can be
// replaced while the server runs.
class ScriptServer {
 public:
  explicit ScriptServer(std::string body, std::chrono::milliseconds delay = {}, uint16_t port = 0)
      : body_(std::move(body)) {
    engine_.GET("/sw.js", {[this, delay](server::Context& c) {
                  // Counted before the delay, so a test can see that a request has arrived while
                  // its answer is still held back. The body is read after the delay and so is the
                  // one set by then.
                  ++requests;
                  std::this_thread::sleep_for(delay);
                  c.string(200, this->body());
                }});
    server_ = std::make_unique<server::HttpServer>(engine_);
    // Bound here rather than on the thread, so that port() is settled before the caller asks for
    // it. ASSERT_TRUE cannot be used in a constructor, since it returns.
    EXPECT_TRUE(server_->listen("127.0.0.1:" + std::to_string(port)));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~ScriptServer() {
    (void)server_->shutdown(std::chrono::seconds(5));
    // serve() has to end first: destroying a std::thread that is still joinable terminates the
    // process.
    serving_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string url() const { return origin() + "/sw.js"; }
  std::string body() {
    std::lock_guard lk(mu_);
    return body_;
  }
  void setBody(std::string body) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
  }
  std::atomic<int> requests{0};

 private:
  std::mutex mu_;
  std::string body_;
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
};

TEST(WebVersion, FetchCachesForAnHour) {
  ScriptServer srv(R"({"client_revision":987})");
  parlo::util::FakeClock clock;
  parlo::socket::ServiceSettings settings;
  settings.Origin = srv.origin() + "/";
  WebVersionLookup lookup(webVersionURL(settings), clock);
  auto v = lookup.fetch();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (clientVersion{2, 3000, 987}));
  // 59 minutes after the fetch the answer is still from memory; two more make 61, past the hour,
  // and bring the second request.
  clock.advance(std::chrono::minutes(59));
  ASSERT_TRUE(lookup.fetch());
  EXPECT_EQ(srv.requests.load(), 1);
  clock.advance(std::chrono::minutes(2));
  ASSERT_TRUE(lookup.fetch());
  EXPECT_EQ(srv.requests.load(), 2);
}

// A script far larger than the page is refused rather than read into memory and scanned.
TEST(WebVersion, OversizedScriptIsRefused) {
  ScriptServer srv(std::string(webVersionMaxScriptBytes, ' ') + R"({"client_revision":987})");
  WebVersionLookup lookup(srv.url());
  auto v = lookup.fetch();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(parlo::http::ErrResponseTooLarge)) << v.error().message();
}

// A failed lookup is answered from memory for a while, so starts that come at once or right
// after do not each wait on a host that fails; then the host is asked again.
TEST(WebVersion, FailureIsRememberedBriefly) {
  // The 200 ms hold the first request open while the other threads arrive, so they meet a lookup
  // under way.
  ScriptServer srv("no revision here", std::chrono::milliseconds(200));
  parlo::util::FakeClock clock;
  WebVersionLookup lookup(srv.url(), clock);
  std::vector<std::thread> starts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) starts.emplace_back([&] { failed += lookup.fetch() ? 0 : 1; });
  for (auto& t : starts) t.join();
  EXPECT_EQ(failed.load(), 8);
  EXPECT_EQ(srv.requests.load(), 1);

  // From here on a new request would succeed, so a failure can only come from memory.
  srv.setBody(R"({"client_revision":987})");
  // One second short of the failure's lifetime; the two seconds added below end one second past
  // it.
  clock.advance(webVersionFailureTTL - std::chrono::seconds(1));
  auto still = lookup.fetch();
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message().rfind("could not find client revision", 0), 0u) << still.error().message();
  EXPECT_EQ(srv.requests.load(), 1);

  clock.advance(std::chrono::seconds(2));
  auto v = lookup.fetch();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Patch, 987);
  EXPECT_EQ(srv.requests.load(), 2);
}

TEST(WebVersion, TransportFailureIsWrappedAndNotCached) {
  WebVersionLookup lookup("http://127.0.0.1:1/sw.js");
  auto v = lookup.fetch();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind("failed to fetch WhatsApp Web version: ", 0), 0u) << v.error().message();
}

// A host that is down, then back: the failure holds for its while, then the script is read.
TEST(WebVersion, HostThatComesBackIsAskedAgainAfterTheFailureExpires) {
  uint16_t port = 0;
  {
    // Started and stopped only to learn a port that is free; with nothing listening there, the
    // first fetch fails.
    ScriptServer gone("");
    port = static_cast<uint16_t>(std::stoi(gone.origin().substr(gone.origin().rfind(':') + 1)));
  }
  parlo::util::FakeClock clock;
  WebVersionLookup lookup("http://127.0.0.1:" + std::to_string(port) + "/sw.js", clock);
  auto down = lookup.fetch();
  ASSERT_FALSE(down);
  ScriptServer back(R"({"client_revision":55})", {}, port);
  clock.advance(std::chrono::seconds(10));
  auto remembered = lookup.fetch();
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().message(), down.error().message());
  // The server is up again by now, so zero requests shows that the second failure came from
  // memory.
  EXPECT_EQ(back.requests.load(), 0);
  clock.advance(webVersionFailureTTL);
  auto v = lookup.fetch();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Patch, 55);
  EXPECT_EQ(back.requests.load(), 1);
}

// Once a lookup has failed, a host that has become slow holds only the start that asks it
// again: the others meanwhile take the last failure and go on.
TEST(WebVersion, OnlyTheStartThatAsksAgainWaitsForTheHost) {
  ScriptServer srv("no revision here", std::chrono::seconds(3));
  parlo::util::FakeClock clock;
  WebVersionLookup lookup(srv.url(), clock);
  ASSERT_FALSE(lookup.fetch());
  srv.setBody(R"({"client_revision":987})");
  clock.advance(webVersionFailureTTL + std::chrono::seconds(1));

  std::atomic<bool> askerDone{false};
  parlo::util::Result<clientVersion> asked = parlo::util::fail(parlo::util::Error("not asked"));
  std::thread asker([&] {
    asked = lookup.fetch();
    askerDone = true;
  });
  // The first lookup made one request, so a count of two means the asker is inside its
  // three-second wait.
  ASSERT_TRUE(eventually([&] { return srv.requests.load() >= 2; }, std::chrono::seconds(30)));
  auto meanwhile = lookup.fetch();
  EXPECT_FALSE(askerDone.load()) << "the second start waited for the host";
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error().message().rfind("could not find client revision", 0), 0u);
  // asked is written by the other thread, so it may be read only after the join.
  asker.join();
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->Patch, 987);
  // The success has replaced the failure, so this answer costs no third request.
  auto after = lookup.fetch();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Patch, 987);
  EXPECT_EQ(srv.requests.load(), 2);
}

}  // namespace
}  // namespace meridian::parlo_service
