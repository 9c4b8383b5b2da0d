/*
 * Drives the router and the static file route in memory: requests are built by hand and given to
 * Engine::serve, so no socket is opened. The main fixture registers overlapping routes, guarded
 * groups and a throwing handler, and collects the engine's log lines in a vector. Its tests
 * compare status, body, headers and log, and ask which requests may run inline. Registration
 * conflicts and static files use engines of their own, the latter over a temporary directory tree.
 */
#include "pkg/server/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <boost/json/parse.hpp>

#include "pkg/server/engine.h"

namespace meridian::server {
namespace {

namespace fs = std::filesystem;

// Makes a handler whose body shows which route matched and with what parameters, for example "Info
// instanceId=x;". The space after the name is there even without parameters, so a plain route
// answers "Status " and the tables expect that space. The name is captured by copy because the
// handler outlives this call.
Handler answer(std::string name) {
  return [name](Context& c) {
    std::string params;
    for (const auto& [k, v] : c.params()) params += k + "=" + v + ";";
    c.string(200, name + " " + params);
  };
}

// What a test compares, copied out because the Response is local to call().
struct Answer {
  int status;
  std::string body;
  Headers headers;
};

// Runs one request through the engine on the calling thread. The target is cut at the first '?':
// "/instance/status/?x=1" becomes the path "/instance/status/" and the raw query "x=1".
Answer call(const Engine& e, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  size_t q = target.find('?');
  // The path is decoded after the query is cut off, so an escaped question mark cannot start a
  // query. The result is dereferenced without a check, so a target given here must be one that
  // decodes.
  req.path = *decodePath(target.substr(0, q));
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.body = std::move(body);
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  req.remoteAddress = "127.0.0.1";
  Response res;
  e.serve(req, res);
  return {res.status, res.body, res.headers};
}

// Each test gets a fresh engine and an empty log, so routes added or lines logged by one test do
// not reach another.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line arrives as a view, so it is copied into an owned string before the callback
    // returns.
    engine_ = newEngine([this](std::string_view line) { log_.emplace_back(line); });
    // The guard returns without calling next() when the key is right; the handler after it still
    // runs, and abortWithError is what stops the chain.
    auto admin = engine_->group("/instance", {[](Context& c) {
                                  if (c.request().headers.get("apikey") != "admin")
                                    c.abortWithError(401, "unauthorized");
                                }});
    admin.POST("/create", {answer("Create")});
    admin.GET("/info/:instanceId", {answer("Info")});
    admin.POST("/proxy/:instanceId", {answer("SetProxy")});
    admin.DELETE_("/proxy/:instanceId", {answer("DeleteProxy")});
    // A second group on the same prefix with another key. The matched route decides which guard
    // runs, so "/instance/info/x" with the key "tok" is refused by the admin guard.
    auto inst = engine_->group("/instance", {[](Context& c) {
                                 if (c.request().headers.get("apikey") != "tok") c.abortWithError(401, "unauthorized");
                               }});
    inst.GET("/status", {answer("Status")});
    // Overlaps with "/info/:instanceId" above: "/instance/info/advanced-settings" fits both
    // patterns, and the table expects the one whose earlier segment is literal to win.
    inst.GET("/:instanceId/advanced-settings", {answer("GetAdvancedSettings")});
    inst.PUT("/:instanceId/advanced-settings", {answer("UpdateAdvancedSettings")});
    auto send = engine_->group("/send", {[](Context& c) {
                                 if (c.request().headers.get("apikey") != "tok") c.abortWithError(401, "unauthorized");
                               }});
    // A two-step chain: a body that does not parse ends it with 400 and the decoder's message,
    // otherwise next() goes on to the answer.
    send.POST("/text", {[](Context& c) {
                          auto body = c.bindJson();
                          if (!body) return c.abortWithError(400, body.error().message());
                          c.next();
                        },
                        answer("SendText")});
    // The catch-all value keeps its leading slash, so "/manager/" gives any=/. The bare "/manager"
    // has a route of its own below.
    engine_->GET("/manager/*any", {answer("Manager")});
    engine_->GET("/manager", {answer("ManagerRoot")});
    engine_->GET("/polls/:pollMessageId/results", {answer("GetPollResults")});
    // Together with the next route this checks backtracking: "/a/b/d" first fits the literal "b",
    // finds no "d" under it, and must fall back to ":x" with x=b.
    engine_->GET("/a/b/c", {answer("Literal")});
    engine_->GET("/a/:x/d", {answer("Param")});
    engine_->GET("/boom", {[](Context&) { throw std::runtime_error("handler failed"); }});
  }

  std::unique_ptr<Engine> engine_;
  std::vector<std::string> log_;
};

// Fixes the matching rules: a known path with another method is 404, an empty parameter does not
// match, and a surplus trailing slash redirects with 301 for GET and 307 for POST. OPTIONS is
// answered 200 even where no route exists.
TEST_F(RouterTest, MethodAndPathTable) {
  struct Case {
    std::string method, target, key;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/instance/info/advanced-settings", "admin", 200, "Info instanceId=advanced-settings;"},
      {"GET", "/instance/abc/advanced-settings", "tok", 200, "GetAdvancedSettings instanceId=abc;"},
      {"PUT", "/instance/abc/advanced-settings", "tok", 200, "UpdateAdvancedSettings instanceId=abc;"},
      {"GET", "/instance/status", "tok", 200, "Status "},
      {"POST", "/instance/proxy/i-1", "admin", 200, "SetProxy instanceId=i-1;"},
      {"DELETE", "/instance/proxy/i-1", "admin", 200, "DeleteProxy instanceId=i-1;"},
      {"GET", "/manager/instances/abc", "", 200, "Manager any=/instances/abc;"},
      {"GET", "/manager/", "", 200, "Manager any=/;"},
      {"GET", "/manager", "", 200, "ManagerRoot "},
      {"GET", "/polls/m-9/results", "", 200, "GetPollResults pollMessageId=m-9;"},
      {"GET", "/a/b/c", "", 200, "Literal "},
      {"GET", "/a/b/d", "", 200, "Param x=b;"},
      {"GET", "/a/%62/c", "", 200, "Literal "},
      {"GET", "/nothing", "", 404, "404 page not found"},
      {"POST", "/instance/status", "tok", 404, "404 page not found"},
      {"GET", "/instance/info/", "admin", 404, "404 page not found"},
      {"GET", "/instance/status/", "tok", 301, ""},
      {"POST", "/instance/create/", "admin", 307, ""},
      {"GET", "/instance/all", "tok", 404, "404 page not found"},
      {"GET", "/instance/info/x", "tok", 401, "{\"error\":\"unauthorized\"}"},
      {"OPTIONS", "/send/text", "", 200, ""},
      {"OPTIONS", "/nothing/at/all", "", 200, ""},
      {"POST", "/send/text", "wrong", 401, "{\"error\":\"unauthorized\"}"},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty key means that no header is sent at all, rather than an empty one.
    if (!tc.key.empty()) headers.emplace_back("apikey", tc.key);
    // The POST body is deliberately invalid: "/send/text" with a wrong key must still give 401 and
    // not 400, which shows that the guard runs before the body is parsed.
    auto a = call(*engine_, tc.method, tc.target, tc.method == "POST" ? "not json" : "", headers);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(a.body, tc.body) << tc.method << " " << tc.target;
  }
}

// No key is sent, so a redirect instead of a 401 shows that the group's guard did not run. The
// missing CORS header and the empty log show the same for the engine's own steps.
TEST_F(RouterTest, RedirectsKeepTheQueryAndRunNoStep) {
  auto a = call(*engine_, "GET", "/instance/status/?x=1");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers.get("Location"), "/instance/status?x=1");
  EXPECT_FALSE(a.headers.get("Access-Control-Allow-Origin"));
  auto b = call(*engine_, "POST", "/instance/create/");
  EXPECT_EQ(b.headers.get("Location"), "/instance/create");
  EXPECT_TRUE(log_.empty());
}

// Covers three ways to an answer: a preflight, a path without a route and a matched route.
TEST_F(RouterTest, CorsHeadersOnEveryAnswer) {
  // The first pair spells out its type so that the braced ones after it can take the same one.
  for (auto [method, target] : {std::pair{"OPTIONS", "/send/text"}, {"GET", "/nothing"}, {"GET", "/manager"}}) {
    auto a = call(*engine_, method, target);
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*") << target;
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, Accept, "
              "Cache-Control, X-Requested-With, apikey, ApiKey");
    EXPECT_EQ(a.headers.get("Access-Control-Expose-Headers"), "Content-Length");
  }
  // Only the exact method name is a preflight.
  EXPECT_EQ(call(*engine_, "options", "/send/text").status, 404);
}

TEST_F(RouterTest, JsonBodiesThatDoNotDecodeAre400WithTheDecoderText) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The fourth body passes although its number is a string, since this step checks that the body
  // is JSON and not its field types. The last one is well formed but nests 64 arrays, which is
  // over the accepted depth.
  const Case cases[] = {
      {"", 400, "EOF"},
      {"{\"number\":", 400, "incomplete JSON"},
      {"{number: 1}", 400, "syntax error"},
      {"{\"number\":\"1\"}", 200, ""},
      {std::string(64, '[') + std::string(64, ']'), 400, "too deep"},
  };
  for (const auto& tc : cases) {
    auto a = call(*engine_, "POST", "/send/text", tc.body, {{"apikey", "tok"}});
    EXPECT_EQ(a.status, tc.status) << tc.body;
    // A successful answer is plain text from the handler, so it must not be parsed as JSON.
    if (tc.status == 400) {
      EXPECT_EQ(boost::json::parse(a.body).at("error").as_string(), tc.error) << tc.body;
    }
  }
}

TEST_F(RouterTest, AccessLogLeavesOutTheQueryString) {
  call(*engine_, "GET", "/polls/p1/results?token=global-secret");
  call(*engine_, "GET", "/nothing?apikey=other-secret");
  // Stops the test here if a line is missing, because the checks below index into the log.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].find("| 200 |"), std::string::npos) << log_[0];
  EXPECT_NE(log_[0].find("GET     \"/polls/p1/results\""), std::string::npos) << log_[0];
  EXPECT_NE(log_[1].find("| 404 |"), std::string::npos) << log_[1];
  // Both query values contain the same word, so one search covers them; the '?' check also catches
  // a query logged without its value.
  for (const auto& line : log_) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find('?'), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
  }
}

// A throwing handler must still leave a complete answer: status 500, the CORS header and one log
// line.
TEST_F(RouterTest, PanicIsAnswered500AndServingGoesOn) {
  auto a = call(*engine_, "GET", "/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  // Checked before the next request, which would add a second line.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("| 500 |"), std::string::npos);
  EXPECT_EQ(call(*engine_, "GET", "/a/b/c").status, 200);
}

// Inline running is expected for a route registered as non-blocking and for requests that reach no
// registered handler: preflights, unknown paths, and a known path with another method. Ordinary
// routes are not inline, even when their handler is trivial.
TEST_F(RouterTest, OnlyChainsThatCannotWaitRunInline) {
  engine_->handleNonBlocking("GET", "/health", {answer("Health")});
  struct Case {
    std::string method, path;
    bool inlined;
  };
  const Case cases[] = {
      {"GET", "/health", true},
      {"OPTIONS", "/send/text", true},
      {"GET", "/nothing", true},
      {"POST", "/send/text", false},
      {"GET", "/manager/x", false},
      {"GET", "/instance/status", false},
      {"DELETE", "/instance/status", true},
  };
  for (const auto& tc : cases) {
    // Method and path are enough for the decision, so no headers or body are filled in.
    Request req;
    req.method = tc.method;
    req.path = tc.path;
    EXPECT_EQ(engine_->runsInline(req), tc.inlined) << tc.method << " " << tc.path;
  }
  // Registering a route as non-blocking must not change how it is served.
  EXPECT_EQ(call(*engine_, "GET", "/health").body, "Health ");
}

// Refused are a repeated pattern, a different parameter name at the same position, and a catch-all
// that is not the last segment. The same pattern under another method is accepted, so conflicts
// are counted per method.
TEST(RouterRegistration, ConflictsAreRefused) {
  Engine e;
  e.GET("/x/:id", {answer("a")});
  EXPECT_THROW(e.GET("/x/:id", {answer("b")}), std::invalid_argument);
  EXPECT_THROW(e.GET("/x/:other/y", {answer("c")}), std::invalid_argument);
  EXPECT_THROW(e.GET("/y/*rest/z", {answer("d")}), std::invalid_argument);
  EXPECT_NO_THROW(e.POST("/x/:id", {answer("e")}));
}

// Serves "assets" from a tree that also holds a file one level above it, so that a path leading
// out of the folder would find something real.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("meridian-static-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "dist" / "assets" / "sub");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before a request reads them.
    std::ofstream(root_ / "dist" / "assets" / "app.js") << "console.log(1)";
    std::ofstream(root_ / "dist" / "assets" / "sub" / "s.css") << "body{}";
    std::ofstream(root_ / "dist" / "secret.txt") << "outside";
    // The link lies inside the served folder but its target does not, so a check on the path's
    // text alone would let it through.
    fs::create_symlink(root_ / "dist" / "secret.txt", root_ / "dist" / "assets" / "link.txt");
    engine_.staticDir("/assets", (root_ / "dist" / "assets").string());
  }
  // remove_all deletes the link itself and does not follow it.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  Engine engine_;
};

TEST_F(StaticTest, ServesFilesInsideTheFolderOnly) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, type;
  };
  // The attempts to leave the folder use plain dots, dots behind a real subfolder, escaped dots,
  // an escaped slash and a link; a directory is also 404. HEAD still shows a body because the
  // Response is inspected directly, before anything is sent.
  const Case cases[] = {
      {"GET", "/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"HEAD", "/assets/sub/s.css", 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/assets/missing.js", 404, "404 page not found", ""},
      {"GET", "/assets/sub", 404, "404 page not found", ""},
      {"GET", "/assets/../secret.txt", 404, "404 page not found", ""},
      {"GET", "/assets/sub/../../secret.txt", 404, "404 page not found", ""},
      {"GET", "/assets/%2e%2e/secret.txt", 404, "404 page not found", ""},
      {"GET", "/assets/..%2fsecret.txt", 404, "404 page not found", ""},
      {"GET", "/assets/link.txt", 404, "404 page not found", ""},
  };
  for (const auto& tc : cases) {
    auto a = call(engine_, tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status) << tc.target;
    EXPECT_EQ(a.body, tc.body) << tc.target;
    // An empty type means the header is not compared.
    if (!tc.type.empty()) {
      EXPECT_EQ(a.headers.get("Content-Type"), tc.type) << tc.target;
    }
  }
}

}  // namespace
}  // namespace meridian::server
