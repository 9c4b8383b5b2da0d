#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace meridian::database {

// The text of a database library exception, without the newline libpq ends it with.
std::string exceptionText(const std::exception& e);

// The database could not be reached: no connection could be made, or it broke under a
// statement. The text is the driver's (hosts, ports), for the log only.
inline const parlo::util::ErrorCode ErrUnavailable{"database unavailable"};
// A statement failed on a working connection. The text is the driver's, for the log only.
inline const parlo::util::ErrorCode ErrQuery{"database query failed"};
// Also carried by an ErrQuery failure whose cause is the data itself (SQLSTATE class 22, a
// data exception, or 23, an integrity constraint): the same statement fails every time.
inline const parlo::util::ErrorCode ErrData{"database refused the data"};

// The failure of a statement that ran on a working connection: ErrQuery, and ErrData too
// when the server refused the data.
parlo::util::Error queryError(const std::exception& e);

struct PoolOptions {
  size_t maxOpen = 25;
  size_t maxIdle = 5;
  std::chrono::steady_clock::duration maxLifetime = std::chrono::minutes(5);
  std::chrono::steady_clock::duration maxIdleTime = std::chrono::minutes(1);
  // How long a connection beyond maxIdle may sit unused before it is closed.
  std::chrono::steady_clock::duration surplusIdleTime = std::chrono::seconds(1);
};

// A bounded pool of PostgreSQL connections shared by every repository of the process. At
// most maxOpen connections exist at once (a caller waits for one to come back), at most
// maxIdle stay unused for longer than surplusIdleTime, and connections older than maxLifetime
// or idle for longer than maxIdleTime are closed instead of reused.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  class Lease;

  // Opens the first connection, so a wrong address or password shows here.
  static parlo::util::Result<std::shared_ptr<Pool>> open(std::string dsn, PoolOptions opts = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A connection for the caller's exclusive use until the lease ends; failures carry
  // ErrUnavailable. `fresh` skips (and closes) the idle connections: after one was found broken, its idle siblings most
  // likely died with the same server.
  parlo::util::Result<Lease> acquire(bool fresh = false);

  // Runs `f(pqxx::work&)` in one transaction and commits it. A connection that turns out to be
  // broken before the transaction began (the server restarted while it sat idle) is replaced
  // by a fresh one, once; nothing had run on it. A break at any later point is not retried:
  // the statements may have run. Failures carry ErrUnavailable or ErrQuery.
  template <class F>
  parlo::util::Result<void> transact(F&& f);

  // Runs `f(pqxx::nontransaction&)` for statements that only read: one round trip each,
  // without BEGIN and COMMIT. A connection found broken under it is replaced and `f` run
  // once more, since reading twice changes nothing. Failures as for transact.
  template <class F>
  parlo::util::Result<void> read(F&& f);

  // Runs `f(pqxx::nontransaction&)` for one statement that writes and that leaves the same
  // rows when it runs twice (an upsert): it commits on its own, as durably as a transaction,
  // in one round trip instead of three. A connection found broken under it is replaced and
  // `f` run once more, since a second run changes nothing the first did. Failures as for
  // transact.
  template <class F>
  parlo::util::Result<void> writeRepeatable(F&& f);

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
  // Runs `f` on a connection outside a transaction; a broken one is replaced once.
  template <class F>
  parlo::util::Result<void> untransacted(F&& f);
  void release(Conn c, bool broken);
  void dropExpiredLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  // Every few seconds: closes the idle connections the server ended (a restart), also while
  // no request comes to find them; such a connection stayed half-open until then.
  void sweep();

  const std::string dsn_;
  const PoolOptions opts_;
  mutable parlo::util::Mutex mu_;
  parlo::util::CondVar returned_;
  std::deque<Conn> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  // Callers in acquire() waiting for a connection to come back.
  bool closed_ GUARDED_BY(mu_) = false;
  parlo::util::CondVar sweepWake_;
  std::thread sweeper_;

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

template <class F>
parlo::util::Result<void> Pool::transact(F&& f) {
  using parlo::util::Error;
  using parlo::util::fail;
  for (int attempt = 0;; ++attempt) {
    auto conn = acquire(attempt > 0);
    if (!conn) return fail(conn.error());
    std::optional<pqxx::work> tx;
    try {
      tx.emplace(**conn);
    } catch (const pqxx::broken_connection& e) {
      conn->discard();
      if (attempt == 0) continue;
      return fail(Error(ErrUnavailable, exceptionText(e)));
    } catch (const std::exception& e) {
      conn->discard();
      return fail(Error(ErrUnavailable, exceptionText(e)));
    }
    try {
      f(*tx);
      tx->commit();
      return parlo::util::ok();
    } catch (const pqxx::broken_connection& e) {
      conn->discard();
      return fail(Error(ErrUnavailable, exceptionText(e)));
    } catch (const pqxx::in_doubt_error& e) {
      conn->discard();
      return fail(Error(ErrUnavailable, exceptionText(e)));
    } catch (const std::exception& e) {
      return fail(queryError(e));
    }
  }
}

template <class F>
parlo::util::Result<void> Pool::read(F&& f) {
  return untransacted(std::forward<F>(f));
}

template <class F>
parlo::util::Result<void> Pool::writeRepeatable(F&& f) {
  return untransacted(std::forward<F>(f));
}

template <class F>
parlo::util::Result<void> Pool::untransacted(F&& f) {
  using parlo::util::Error;
  using parlo::util::fail;
  for (int attempt = 0;; ++attempt) {
    auto conn = acquire(attempt > 0);
    if (!conn) return fail(conn.error());
    try {
      pqxx::nontransaction tx(**conn);
      f(tx);
      return parlo::util::ok();
    } catch (const pqxx::broken_connection& e) {
      conn->discard();
      if (attempt == 0) continue;
      return fail(Error(ErrUnavailable, exceptionText(e)));
    } catch (const std::exception& e) {
      return fail(queryError(e));
    }
  }
}

}  // namespace meridian::database
