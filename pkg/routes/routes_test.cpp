/*
 * Tests the route table in two ways. The fixture serves requests straight through an engine whose
 * table holds just the public routes, against files in a temporary directory. The other test fills
 * the whole record with placeholder pointers, then compares the registered routes with the
 * documented ones as sets of "METHOD path" strings.
 */
#include "pkg/routes/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "pkg/docs/docs.h"
#include "pkg/passkey/handler/handler.h"
#include "pkg/server/engine.h"

namespace meridian::routes {
namespace {

namespace fs = std::filesystem;

// The public routes read the web manager's files relative to the working directory.
class PublicRoutes : public ::testing::Test {
 protected:
  // The random suffix keeps runs apart. The working directory has to change before the routes are
  // registered and served, because their file paths are relative.
  void SetUp() override {
    old_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("meridian-routes-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "manager" / "dist" / "assets");
    std::ofstream(root_ / "manager" / "dist" / "index.html") << "<html>manager</html>";
    std::ofstream(root_ / "manager" / "dist" / "assets" / "app.js") << "let a;";
    std::ofstream(root_ / "VERSION") << "not an asset";
    fs::current_path(root_);
    engine_ = server::newEngine([](std::string_view) {});
    health_ = server::NewServerHandler();
    // With only serverHandler set, AssignRoutes returns after the public routes. The record may be
    // a local because the health route copies the pointer, while health_ lives as long as the
    // fixture.
    Routes r;
    r.serverHandler = health_.get();
    r.AssignRoutes(*engine_);
  }
  void TearDown() override {
    // Going back first keeps the process from standing in a directory that is about to be deleted.
    fs::current_path(old_);
    fs::remove_all(root_);
  }

  // No socket is involved. The path is decoded here, so "%2E%2E" reaches the engine as ".." in
  // req.path; the result is dereferenced unchecked, so a case must use a decodable path.
  server::Response get(const std::string& method, const std::string& path) {
    server::Request req;
    req.method = method;
    req.target = path;
    req.path = *server::decodePath(path);
    server::Response res;
    engine_->serve(req, res);
    return res;
  }

  fs::path old_, root_;
  std::unique_ptr<server::Engine> engine_;
  std::unique_ptr<server::ServerHandler> health_;
};

TEST_F(PublicRoutes, Table) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The encoded case becomes /assets/../index.html, which names the real page in manager/dist, yet
  // 404 is expected because it lies outside the assets folder. The HEAD case expects the body to
  // be still present in the Response at this level, and a wrong method gives 404, not 405.
  const Case cases[] = {
      {"GET", "/server/ok", 200, "{\"status\":\"ok\"}"},
      {"GET", "/favicon.ico", 204, ""},
      {"GET", "/manager", 200, "<html>manager</html>"},
      {"GET", "/manager/instances/abc", 200, "<html>manager</html>"},
      {"GET", "/assets/app.js", 200, "let a;"},
      {"HEAD", "/assets/app.js", 200, "let a;"},
      {"GET", "/assets/../../VERSION", 404, "404 page not found"},
      {"GET", "/assets/%2E%2E/index.html", 404, "404 page not found"},
      {"GET", "/assets/", 404, "404 page not found"},
      {"POST", "/server/ok", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    auto res = get(tc.method, tc.path);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.path;
  }
  EXPECT_EQ(get("GET", "/server/ok").headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get("GET", "/manager").headers.get("Content-Type"), "text/html; charset=utf-8");
}

// Registration only keeps the handlers' addresses for later requests; the route table is
// walked here and never served, so each handler is a placeholder address of its type.
template <class T>
T* placeholder() {
  // Each T has its own static buffer of the right size and alignment. No constructor runs, so
  // abstract handler types work too, but the pointer may only be stored, never called through.
  alignas(T) static unsigned char storage[sizeof(T)];
  return reinterpret_cast<T*>(storage);
}
template <class T>
void fill(T*& slot) {
  slot = placeholder<T>();
}

// Every handler of the table.
void fillAll(Routes& r) {
  // A handler added to Routes needs a line here; otherwise its block is skipped and its documented
  // routes are reported as not served.
  fill(r.authMiddleware);
  fill(r.instanceHandler);
  fill(r.serverHandler);
  fill(r.userHandler);
  fill(r.newsletterHandler);
  fill(r.labelHandler);
  fill(r.chatHandler);
  fill(r.callHandler);
  fill(r.pollHandler);
  fill(r.interactiveHandler);
  fill(r.sendHandler);
  fill(r.messageHandler);
  fill(r.groupHandler);
  fill(r.communityHandler);
}

// The API document and the route table describe the same REST API: the start-up order of
// the process (passkey routes, then AssignRoutes), minus the routes that are not the API.
TEST(ApiDocument, DescribesExactlyTheRegisteredRoutes) {
  auto engine = server::newEngine([](std::string_view) {});
  passkey::handler::RegisterRoutes(*engine, *placeholder<parlo_service::ParloService>());
  Routes r;
  fillAll(r);
  r.AssignRoutes(*engine);

  const std::set<std::string> notApi = {"GET /swagger/*any",      "GET /favicon.ico",  "GET /assets/*filepath",
                                        "HEAD /assets/*filepath", "GET /manager/*any", "GET /manager",
                                        "GET /server/ok"};
  std::set<std::string> served;
  for (const auto& route : engine->routeList()) {
    std::string key = route.method + " " + route.path;
    if (!notApi.contains(key)) served.insert(key);
  }
  std::set<std::string> documented;
  for (const auto& route : docs::documentedRoutes()) {
    // The insert reports false for a key already present, which exposes a route documented twice
    // that the set would otherwise hide.
    EXPECT_TRUE(documented.insert(route.method + " " + route.path).second) << "twice: " << route.path;
  }
  for (const auto& key : served) EXPECT_TRUE(documented.contains(key)) << "served, not documented: " << key;
  for (const auto& key : documented) EXPECT_TRUE(served.contains(key)) << "documented, not served: " << key;
  // The two loops would still pass if a route vanished from both sides; the fixed count catches
  // that, and must be changed whenever a route is added or removed.
  EXPECT_EQ(documented.size(), 88u);
}

}  // namespace
}  // namespace meridian::routes
