#include "pkg/routes/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/server/engine.h"

namespace meridian::routes {
namespace {

namespace fs = std::filesystem;

// The public routes read the web manager's files relative to the working directory.
class PublicRoutes : public ::testing::Test {
 protected:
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
    Routes r;
    r.serverHandler = health_.get();
    r.AssignRoutes(*engine_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }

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

}  // namespace
}  // namespace meridian::routes
