#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace meridian::testing {

// A loopback HTTP/1.1 receiver on plain sockets, for clients that keep connections alive:
// it answers every request 200 "ok" and ends connections the way servers in the wild do.
// It counts the connections it accepted and records the body of every answered request.
class RawHttpReceiver {
 public:
  enum class Ending {
    Never,              // keeps every connection open until the client closes it
    AfterEachAnswer,    // closes right after each answer, without announcing it
    AnnouncedClose,     // answers with "Connection: close" and closes
    DropSecondRequest,  // answers one request, then closes on the next one unanswered
  };

  explicit RawHttpReceiver(Ending ending) : ending_(ending) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawHttpReceiver() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& c : conns_) c.thread.join();
  }
  RawHttpReceiver(const RawHttpReceiver&) = delete;
  RawHttpReceiver& operator=(const RawHttpReceiver&) = delete;

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  size_t connections() {
    std::lock_guard lk(mu_);
    return connections_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return bodies_.size();
  }
  // Waits (bounded) until n requests have been answered; returns how many have.
  size_t waitFor(size_t n) {
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, std::chrono::seconds(30), [&] { return bodies_.size() >= n; });
    return bodies_.size();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      ++connections_;
      open_.push_back(c);
      // Threads of ended connections are joined here, so a client that opens a connection per
      // request does not pile them up.
      std::erase_if(conns_, [](ConnThread& t) {
        if (!*t.ended) return false;
        t.thread.join();
        return true;
      });
      auto ended = std::make_shared<std::atomic<bool>>(false);
      conns_.push_back({std::thread([this, c, ended] {
                          serve(c);
                          *ended = true;
                        }),
                        ended});
    }
  }

  // One request off the connection: false when it ended first.
  static bool readRequest(int c, std::string& pending, std::string& body) {
    char buf[65536];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = pending.find("Content-Length: ");
        size_t want = cl == std::string::npos || cl > end ? 0 : std::stoul(pending.substr(cl + 16));
        if (pending.size() >= end + 4 + want) {
          body = pending.substr(end + 4, want);
          pending.erase(0, end + 4 + want);
          return true;
        }
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  void serve(int c) {
    std::string pending, body;
    for (int served = 0; readRequest(c, pending, body); ++served) {
      if (ending_ == Ending::DropSecondRequest && served == 1) break;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      if (ending_ == Ending::AnnouncedClose) reply += "Connection: close\r\n";
      reply += "\r\nok";
      {
        std::lock_guard lk(mu_);
        bodies_.push_back(body);
        changed_.notify_all();
      }
      (void)::write(c, reply.data(), reply.size());
      if (ending_ == Ending::AfterEachAnswer || ending_ == Ending::AnnouncedClose) break;
    }
    std::lock_guard lk(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  struct ConnThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  const Ending ending_;
  int fd_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> open_;
  std::vector<ConnThread> conns_;
  size_t connections_ = 0;
  std::vector<std::string> bodies_;
};

}  // namespace meridian::testing
