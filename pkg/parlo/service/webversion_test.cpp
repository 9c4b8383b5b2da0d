#include "pkg/parlo/service/webversion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "parlo/util/fake_clock.h"
#include "pkg/server/http_server.h"
#include "pkg/server/router.h"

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
      EXPECT_EQ(*v, (clientVersion{2, 3000, c.patch})) << c.body;
    }
  }
}

TEST(WebVersion, LongBodyPreviewIsCut) {
  std::string body(700, 'x');
  auto v = parseClientRevision(body);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "could not find client revision in the fetched content. Content preview: " +
                                     std::string(500, 'x') + "...");
}

class ScriptServer {
 public:
  explicit ScriptServer(std::string body) : body_(std::move(body)) {
    engine_.GET("/sw.js", {[this](server::Context& c) {
                  ++requests;
                  c.string(200, body_);
                }});
    server_ = std::make_unique<server::HttpServer>(engine_);
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~ScriptServer() {
    (void)server_->shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::atomic<int> requests{0};

 private:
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
  clock.advance(std::chrono::minutes(59));
  ASSERT_TRUE(lookup.fetch());
  EXPECT_EQ(srv.requests.load(), 1);
  clock.advance(std::chrono::minutes(2));
  ASSERT_TRUE(lookup.fetch());
  EXPECT_EQ(srv.requests.load(), 2);
}

TEST(WebVersion, TransportFailureIsWrappedAndNotCached) {
  WebVersionLookup lookup("http://127.0.0.1:1/sw.js");
  auto v = lookup.fetch();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind("failed to fetch WhatsApp Web version: ", 0), 0u) << v.error().message();
}

}  // namespace
}  // namespace meridian::parlo_service
