#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/server/http_server.h"
#include "pkg/server/router.h"

namespace meridian::testing {

// A loopback web server of fixed pages: each GET of a path set with page() answers its status
// and body, any other path 404. It records the paths asked for and the User-Agent each request
// named. Link meridian_server.
class PageServer {
 public:
  PageServer() {
    engine_.GET("/*path", {[this](server::Context& c) {
                  const std::string path = c.request().path;
                  Page p{404, "text/plain", "no such page"};
                  {
                    std::lock_guard lk(mu_);
                    requested_.push_back(path);
                    userAgents_.emplace_back(c.request().headers.get("User-Agent").value_or(""));
                    if (auto it = pages_.find(path); it != pages_.end()) p = it->second;
                  }
                  c.string(p.status, p.body);
                  c.response().headers.set("Content-Type", p.contentType);
                }});
    server_ = std::make_unique<server::HttpServer>(engine_);
    (void)server_->listen("127.0.0.1:0");
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~PageServer() {
    (void)server_->shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void page(const std::string& path, std::string body, int status = 200, std::string contentType = "text/html") {
    std::lock_guard lk(mu_);
    pages_[path] = Page{status, std::move(contentType), std::move(body)};
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::vector<std::string> requested() {
    std::lock_guard lk(mu_);
    return requested_;
  }
  // One per request, in the order of requested(); empty for a request that sent none.
  std::vector<std::string> userAgents() {
    std::lock_guard lk(mu_);
    return userAgents_;
  }

 private:
  struct Page {
    int status;
    std::string contentType, body;
  };
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::map<std::string, Page> pages_;
  std::vector<std::string> requested_;
  std::vector<std::string> userAgents_;
};

}  // namespace meridian::testing
