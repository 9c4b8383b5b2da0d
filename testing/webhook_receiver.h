#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/server/http_server.h"
#include "pkg/server/router.h"

namespace meridian::testing {

// A loopback HTTP receiver of webhook posts: it records every POST to "/hook" and answers
// with the next scripted status (200 once the script is used up). Link meridian_server.
class WebhookReceiver {
 public:
  struct Post {
    std::string path, contentType, body;
    std::chrono::steady_clock::time_point arrived;
  };

  explicit WebhookReceiver(std::deque<int> script = {}) : script_(std::move(script)) {
    auto handler = [this](server::Context& c) {
      int status = 200;
      {
        std::lock_guard lk(mu_);
        posts_.push_back({c.request().path, std::string(c.request().headers.get("Content-Type").value_or("")),
                          c.request().body, std::chrono::steady_clock::now()});
        if (!script_.empty()) {
          status = script_.front();
          script_.pop_front();
        }
        changed_.notify_all();
      }
      if (status == 204) {
        c.status(204);
      } else {
        c.string(status, status < 300 ? "thanks" : "not now");
      }
    };
    engine_.POST("/hook", {handler});
    engine_.POST("/other", {handler});
    server_ = std::make_unique<server::HttpServer>(engine_);
    (void)server_->listen("127.0.0.1:0");
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~WebhookReceiver() {
    (void)server_->shutdown(std::chrono::seconds(5));
    serving_.join();
  }

  std::string url(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // Waits (bounded, so a broken producer fails the test instead of hanging it) until n posts
  // have arrived; returns all posts so far.
  std::vector<Post> waitFor(size_t n) {
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, std::chrono::seconds(30), [&] { return posts_.size() >= n; });
    return posts_;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return posts_.size();
  }
  // The posts from the first-th on, without waiting: a caller that polls a fleet's thousands
  // of posts copies only the new ones.
  std::vector<Post> since(size_t first) {
    std::lock_guard lk(mu_);
    if (first >= posts_.size()) return {};
    return {posts_.begin() + static_cast<std::ptrdiff_t>(first), posts_.end()};
  }

 private:
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<int> script_;
  std::vector<Post> posts_;
};

}  // namespace meridian::testing
