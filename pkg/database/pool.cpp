#include "pkg/database/pool.h"

#include <poll.h>

#include <vector>

#include <pqxx/except>
#include "parlo/util/mutex.h"

namespace meridian::database {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

std::string exceptionText(const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error queryError(const std::exception& e) {
  Error err(ErrQuery, exceptionText(e));
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    const std::string& state = sql->sqlstate();
    if (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0) return Error::pair(Error(ErrData, err.message()), err);
  }
  return err;
}

namespace {

Result<std::unique_ptr<pqxx::connection>> connect(const std::string& dsn) {
  try {
    return std::make_unique<pqxx::connection>(dsn);
  } catch (const std::exception& e) {
    return fail(Error(exceptionText(e)));
  }
}

// An idle session is sent nothing (nothing here listens for notifications), so one with
// something to read, or at its end, is one the server ended: a restart or an administrator
// says so before closing. Found here, it is replaced before any statement is sent on it.
bool endedWhileIdle(const pqxx::connection& conn) {
  const int fd = conn.sock();
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::open(std::string dsn, PoolOptions opts) {
  auto conn = connect(dsn);
  if (!conn) return fail(conn.error());
  std::shared_ptr<Pool> pool(new Pool(std::move(dsn), opts));
  auto now = std::chrono::steady_clock::now();
  {
    parlo::util::MutexLock lk(pool->mu_);  // nobody else has it yet: the rule without an exception
    pool->open_ = 1;
    pool->idle_.push_back(Conn{std::move(*conn), now, now});
  }
  // The thread never holds the pool: the destructor ends and joins it.
  pool->sweeper_ = std::thread([p = pool.get()] { p->sweep(); });
  return pool;
}

Pool::~Pool() {
  close();
  if (sweeper_.joinable()) sweeper_.join();
}

void Pool::sweep() {
  constexpr auto kEvery = std::chrono::seconds(5);
  parlo::util::MutexLock lk(mu_);
  while (!closed_) {
    sweepWake_.wait_for(lk, kEvery);
    if (closed_) break;
    std::vector<Conn> ended;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (!it->conn->is_open() || endedWhileIdle(*it->conn)) {
        ended.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (ended.empty()) continue;
    // Room for a new connection, for a caller waiting in acquire().
    returned_.notify_all();
    lk.unlock();
    ended.clear();
    lk.lock();
  }
}

void Pool::dropExpiredLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->created >= opts_.maxLifetime || now - it->lastUsed >= opts_.maxIdleTime) {
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  // Beyond maxIdle, the connections unused for a while go: the oldest-used are at the front.
  while (idle_.size() > opts_.maxIdle && now - idle_.front().lastUsed >= opts_.surplusIdleTime) {
    idle_.pop_front();
    --open_;
  }
}

Result<Pool::Lease> Pool::acquire(bool fresh) {
  parlo::util::MutexLock lk(mu_);
  if (fresh) {
    open_ -= idle_.size();
    idle_.clear();
  }
  for (;;) {
    if (closed_) return fail(Error(ErrUnavailable, "sql: database is closed"));
    auto now = std::chrono::steady_clock::now();
    dropExpiredLocked(now);
    if (!idle_.empty()) {
      // Newest first: the least likely to have been dropped by the server meanwhile. The
      // check is a system call, made outside the lock that every request takes.
      Conn c = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      if (c.conn->is_open() && !endedWhileIdle(*c.conn)) return Lease(shared_from_this(), std::move(c));
      c.conn.reset();
      lk.lock();
      --open_;
      continue;
    }
    if (open_ < opts_.maxOpen) {
      ++open_;
      lk.unlock();
      auto conn = connect(dsn_);
      if (!conn) {
        lk.lock();
        --open_;
        returned_.notify_one();
        return fail(Error(ErrUnavailable, conn.error().message()));
      }
      now = std::chrono::steady_clock::now();
      return Lease(shared_from_this(), Conn{std::move(*conn), now, now});
    }
    returned_.wait(lk);
  }
}

void Pool::release(Conn c, bool broken) {
  parlo::util::MutexLock lk(mu_);
  auto now = std::chrono::steady_clock::now();
  c.lastUsed = now;
  // A connection returned past maxIdle is kept until it has gone unused for a while: closing
  // it at once, only to open another (a slow authenticated login) when the next request came
  // a moment later, made the pool churn under steady load.
  if (broken || closed_ || !c.conn->is_open() || now - c.created >= opts_.maxLifetime) {
    --open_;
  } else {
    idle_.push_back(std::move(c));
  }
  dropExpiredLocked(now);
  lk.unlock();
  returned_.notify_one();
}

void Pool::close() {
  parlo::util::MutexLock lk(mu_);
  closed_ = true;
  open_ -= idle_.size();
  idle_.clear();
  returned_.notify_all();
  sweepWake_.notify_all();
}

size_t Pool::openCount() const {
  parlo::util::MutexLock lk(mu_);
  return open_;
}

size_t Pool::idleCount() const {
  parlo::util::MutexLock lk(mu_);
  return idle_.size();
}

Pool::Lease::~Lease() {
  if (pool_ && conn_.conn) pool_->release(std::move(conn_), broken_);
}

}  // namespace meridian::database
