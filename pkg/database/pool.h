#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <pqxx/connection>

#include "parlo/util/error.h"

namespace meridian::database {

// The text of a database library exception, without the newline libpq ends it with.
std::string exceptionText(const std::exception& e);

struct PoolOptions {
  size_t maxOpen = 25;
  size_t maxIdle = 5;
  std::chrono::steady_clock::duration maxLifetime = std::chrono::minutes(5);
  std::chrono::steady_clock::duration maxIdleTime = std::chrono::minutes(1);
};

// A bounded pool of PostgreSQL connections shared by every repository of the process. At
// most maxOpen connections exist at once (a caller waits for one to come back), at most
// maxIdle wait unused, and connections older than maxLifetime or idle for longer than
// maxIdleTime are closed instead of reused.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  class Lease;

  // Opens the first connection, so a wrong address or password shows here.
  static parlo::util::Result<std::shared_ptr<Pool>> open(std::string dsn, PoolOptions opts = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A connection for the caller's exclusive use until the lease ends.
  parlo::util::Result<Lease> acquire();

  // Closes the idle connections; leases still out close theirs when they end.
  void close();

  size_t openCount() const;
  size_t idleCount() const;
  const PoolOptions& options() const { return opts_; }

 private:
  struct Conn {
    std::unique_ptr<pqxx::connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point lastUsed;
  };

  Pool(std::string dsn, PoolOptions opts) : dsn_(std::move(dsn)), opts_(opts) {}
  void release(Conn c, bool broken);
  void dropExpiredLocked(std::chrono::steady_clock::time_point now);

  const std::string dsn_;
  const PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::deque<Conn> idle_;
  size_t open_ = 0;
  bool closed_ = false;

 public:
  // One borrowed connection; returns it to the pool (or closes it) when destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    pqxx::connection& operator*() { return *conn_.conn; }
    pqxx::connection* operator->() { return conn_.conn.get(); }
    // Marks the connection as unusable so it is closed instead of reused.
    void discard() { broken_ = true; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, Conn c) : pool_(std::move(pool)), conn_(std::move(c)) {}
    std::shared_ptr<Pool> pool_;
    Conn conn_;
    bool broken_ = false;
  };
};

}  // namespace meridian::database
