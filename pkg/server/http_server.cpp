// The listener: binding, accepting within the connection cap, and the server's start and stop.
// Each accepted socket is handed to an HTTP session (http_session.cpp), which owns itself.
#include "pkg/server/http_server.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "parlo/util/mutex.h"
#include "pkg/console/console.h"
#include "pkg/server/http_connection.h"

namespace meridian::server {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

Connection::~Connection() {
  parlo::util::MutexLock lk(table_->mu);
  table_->sessions.erase(this);
  table_->changed.notify_all();
  if (table_->acceptPaused && !table_->isClosing() && table_->sessions.size() < table_->opts.maxConnections) {
    table_->acceptPaused = false;
    table_->clientWaiting.store(false, std::memory_order_release);
    net::post(table_->acceptor->get_executor(), [s = table_] {
      if (!s->isClosing()) s->accept(s);
    });
  }
}

bool HttpServer::State::roomForAnother() {
  parlo::util::MutexLock lk(mu);
  if (sessions.size() < opts.maxConnections) return true;
  acceptPaused = true;
  if (!limitLogged) {
    limitLogged = true;
    console::Log(console::LevelWarn,
                 "[HTTP] {} connections are open, the limit; new ones wait for the longest-idle kept-alive "
                 "connection to close, or for one to end",
                 sessions.size());
  }
  return false;
}

void HttpServer::State::watchListenQueue(const std::shared_ptr<State>& self) {
  acceptor->async_wait(tcp::acceptor::wait_read, [self](beast::error_code ec) {
    if (ec || self->isClosing()) return;
    self->makeRoom(self);
  });
}

void HttpServer::State::makeRoom(const std::shared_ptr<State>& self) {
  std::shared_ptr<Connection> idlest;
  // The earliest time a silent connection passes the grace, while none has yet.
  std::optional<int64_t> nextSilent;
  {
    parlo::util::MutexLock lk(mu);
    if (!acceptPaused) return;
    clientWaiting.store(true, std::memory_order_release);
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.silentGrace).count();
    int64_t oldest = 0;
    Connection* pick = nullptr;
    for (auto& [conn, weak] : sessions) {
      int64_t since = conn->idleSince.load(std::memory_order_relaxed);
      if (since == 0) {
        const int64_t silent = conn->silentSince.load(std::memory_order_relaxed);
        if (silent == 0) continue;
        if (now - silent < grace) {
          if (!nextSilent || silent + grace < *nextSilent) nextSilent = silent + grace;
          continue;
        }
        since = silent;
      }
      if (pick == nullptr || since < oldest) {
        oldest = since;
        pick = conn;
      }
    }
    if (pick != nullptr) idlest = sessions[pick].lock();
  }
  // Without an idle connection, the first one to fall idle, pass the grace in silence or end
  // makes the room. The reference is dropped outside the lock: the last one runs the
  // destructor, which takes it.
  if (idlest) return idlest->closeIfIdle();
  if (!nextSilent) return;
  if (!roomRetry) roomRetry.emplace(acceptor->get_executor());
  roomRetry->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*nextSilent)));
  roomRetry->async_wait([self](beast::error_code ec) {
    if (ec || self->isClosing()) return;
    self->makeRoom(self);
  });
}

void HttpServer::State::retryAccept(const std::shared_ptr<State>& self, const beast::error_code& ec) {
  if (!exhaustionLogged) {
    exhaustionLogged = true;
    console::Log(console::LevelErr, "[HTTP] accept failed: {}; retrying with a pause until it works again",
                 ec.message());
  }
  // The waiting connection keeps the listener readable: accepting again at once would spin.
  acceptBackoff = std::clamp(acceptBackoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  if (!acceptRetry) acceptRetry.emplace(acceptor->get_executor());
  acceptRetry->expires_after(acceptBackoff);
  acceptRetry->async_wait([self](beast::error_code wec) {
    if (wec || self->isClosing()) return;
    self->accept(self);
  });
}

void Connection::track() {
  parlo::util::MutexLock lk(table_->mu);
  table_->sessions.emplace(this, weak_from_this());
}

std::vector<std::shared_ptr<Connection>> HttpServer::State::liveSessions() {
  std::vector<std::shared_ptr<Connection>> out;
  parlo::util::MutexLock lk(mu);
  out.reserve(sessions.size());
  for (auto& [_, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool HttpServer::State::waitForSessions(std::optional<std::chrono::steady_clock::time_point> until) {
  parlo::util::MutexLock lk(mu);
  auto ended = [&]() REQUIRES(mu) { return sessions.empty(); };
  if (!until) {
    changed.wait(lk, ended);
    return true;
  }
  return changed.wait_until(lk, *until, ended);
}

void HttpServer::State::accept(const std::shared_ptr<State>& self) {
  try {
    acceptNext(self);
  } catch (const boost::system::system_error& e) {
    // Starting the accept needed a descriptor of its own.
    retryAccept(self, e.code());
  }
}

void HttpServer::State::acceptNext(const std::shared_ptr<State>& self) {
  acceptor->async_accept(nextContext(), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || self->isClosing()) return;
      if (ec == net::error::connection_aborted) return self->accept(self);
      // Too many open files and the like pass; anything else ends serving.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE) {
        return self->retryAccept(self, ec);
      }
      parlo::util::MutexLock lk(self->mu);
      self->acceptError = Error("accept tcp: " + ec.message());
      self->changed.notify_all();
      return;
    }
    self->acceptBackoff = std::chrono::milliseconds(0);
    self->exhaustionLogged = false;
    socket.set_option(tcp::no_delay(true), ec);
    startHttpSession(std::move(socket), self);
    if (self->roomForAnother()) {
      self->accept(self);
    } else {
      self->watchListenQueue(self);
    }
  });
}

namespace {

// Handlers mostly wait on the database, not the processor: with one thread per core, as many
// requests as cores were in flight and the connection pool behind them sat mostly unused. A
// pool adds threads past its core only when queued work stops moving, which a steady stream of
// short waits never does, so the core itself is sized for the waits. Threads start only when
// work waits for one and retire when idle.
parlo::util::WorkerPoolOptions handlerPoolOptions() {
  parlo::util::WorkerPoolOptions o;
  o.coreThreads = std::max<size_t>(32, std::thread::hardware_concurrency());
  return o;
}

}  // namespace

HttpServer::HttpServer(const Engine& engine, ServerOptions opts)
    : handlers_(std::make_unique<parlo::util::WorkerPool>(handlerPoolOptions())),
      state_(std::make_shared<State>(engine, opts)) {
  state_->handlers = handlers_.get();
}

HttpServer::~HttpServer() {
  {
    parlo::util::MutexLock lk(state_->mu);
    state_->closing = true;
    state_->changed.notify_all();
  }
  std::promise<void> done;
  net::post(state_->acceptor->get_executor(), [this, &done] {
    beast::error_code ec;
    state_->acceptor->close(ec);
    state_->acceptRetry.reset();
    state_->roomRetry.reset();
    done.set_value();
  });
  done.get_future().wait();
  // Connections end before the runtimes they live on; a handler still running on the worker
  // pool is waited for.
  for (auto& s : state_->liveSessions()) s->forceClose();
  state_->waitForSessions(std::nullopt);
  state_->acceptor.reset();
  auto runtime = std::move(state_->runtime);
  runtime.reset();
}

Result<void> HttpServer::listen(std::string_view address) {
  size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
  std::string portText(colon == std::string_view::npos ? address : address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto failure = [&](std::string_view step, const beast::error_code& ec) {
    return fail(Error(fmt::format("listen tcp {}: {}: {}", address, step, ec.message())));
  };
  unsigned long port = 0;
  if (!portText.empty()) {
    char* end = nullptr;
    port = std::strtoul(portText.c_str(), &end, 10);
    if (*end != '\0' || port > 65535) return fail(Error(fmt::format("listen tcp {}: unknown port", address)));
  }
  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<uint16_t>(port));
    candidates.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(state_->runtime->context());
    auto results = resolver.resolve(host, portText.empty() ? "0" : portText, ec);
    if (ec) return failure("lookup", ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  beast::error_code last;
  for (const auto& ep : candidates) {
    tcp::acceptor& a = *state_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return ok();
    last = ec;
    beast::error_code ignored;
    a.close(ignored);
    // An address in use on one family is in use on the other too; report it as it is.
    if (ec == net::error::address_in_use) break;
  }
  return failure("bind", last);
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<void> HttpServer::serve() {
  {
    parlo::util::MutexLock lk(state_->mu);
    if (state_->closing) return fail(Error(ErrServerClosed));
    state_->serving = true;
  }
  net::post(state_->acceptor->get_executor(), [s = state_] { s->accept(s); });
  parlo::util::MutexLock lk(state_->mu);
  state_->changed.wait(lk, [&]() REQUIRES(state_->mu) { return state_->closing || state_->acceptError.has_value(); });
  if (state_->closing) return fail(Error(ErrServerClosed));
  return fail(*state_->acceptError);
}

Result<void> HttpServer::shutdown(std::chrono::steady_clock::duration deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    parlo::util::MutexLock lk(state_->mu);
    state_->closing = true;
    state_->changed.notify_all();
  }
  std::promise<void> closed;
  net::post(state_->acceptor->get_executor(), [s = state_, &closed] {
    beast::error_code ec;
    s->acceptor->close(ec);
    s->acceptRetry.reset();
    s->roomRetry.reset();
    closed.set_value();
  });
  closed.get_future().wait();

  for (auto& s : state_->liveSessions()) s->closeIfIdle();
  if (state_->waitForSessions(until)) return ok();
  for (auto& s : state_->liveSessions()) s->forceClose();
  return fail(Error("context deadline exceeded"));
}

}  // namespace meridian::server
