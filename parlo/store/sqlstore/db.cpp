#include "parlo/store/sqlstore/db.h"

#include "parlo/store/sqlstore/engines.h"
#include "parlo/store/sqlstore/shared_commits.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "parlo/store/store.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;
using util::Result;

namespace {

template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

Error columnError(std::size_t i, std::string_view want) {
  return Error(fmt::format("sql: column {} does not hold {}", i, want));
}

}  // namespace

// ---- Row -------------------------------------------------------------------------------

const Value& Row::at(std::size_t i) const {
  static const Value null;
  return i < cols_.size() ? cols_[i] : null;
}

bool Row::isNull(std::size_t i) const { return std::holds_alternative<std::monostate>(at(i)); }

Result<std::optional<std::string>> Row::nullableText(std::size_t i) const {
  if (i >= cols_.size()) return fail(columnError(i, "a value"));
  return std::visit(
      Overload{
          [](std::monostate) -> Result<std::optional<std::string>> { return std::nullopt; },
          [](const std::string& s) -> Result<std::optional<std::string>> { return s; },
          [](const Bytes& b) -> Result<std::optional<std::string>> { return std::string(b.begin(), b.end()); },
          [&](const auto&) -> Result<std::optional<std::string>> { return fail(columnError(i, "text")); },
      },
      cols_[i]);
}

Result<std::string> Row::text(std::size_t i) const {
  auto t = nullableText(i);
  if (!t) return fail(t.error());
  return t->value_or(std::string());
}

Result<Bytes> Row::bytes(std::size_t i) const {
  if (i >= cols_.size()) return fail(columnError(i, "a value"));
  return std::visit(Overload{
                        [](std::monostate) -> Result<Bytes> { return Bytes{}; },
                        [](const Bytes& b) -> Result<Bytes> { return b; },
                        [](const std::string& s) -> Result<Bytes> { return Bytes(s.begin(), s.end()); },
                        [&](const auto&) -> Result<Bytes> { return fail(columnError(i, "bytes")); },
                    },
                    cols_[i]);
}

Result<Bytes> Row::takeBytes(std::size_t i) {
  if (i < cols_.size()) {
    if (auto* b = std::get_if<Bytes>(&cols_[i])) return std::exchange(*b, Bytes{});
  }
  return bytes(i);
}

Result<std::optional<std::int64_t>> Row::nullableInt64(std::size_t i) const {
  if (i >= cols_.size()) return fail(columnError(i, "a value"));
  return std::visit(
      Overload{
          [](std::monostate) -> Result<std::optional<std::int64_t>> { return std::nullopt; },
          [](std::int64_t v) -> Result<std::optional<std::int64_t>> { return v; },
          [](bool v) -> Result<std::optional<std::int64_t>> { return v ? 1 : 0; },
          [&](const auto&) -> Result<std::optional<std::int64_t>> { return fail(columnError(i, "an integer")); },
      },
      cols_[i]);
}

Result<std::int64_t> Row::int64(std::size_t i) const {
  auto v = nullableInt64(i);
  if (!v) return fail(v.error());
  if (!v->has_value()) return fail(columnError(i, "an integer (NULL)"));
  return **v;
}

Result<bool> Row::boolean(std::size_t i) const {
  if (i >= cols_.size()) return fail(columnError(i, "a value"));
  if (auto* b = std::get_if<bool>(&cols_[i])) return *b;
  if (auto* n = std::get_if<std::int64_t>(&cols_[i])) return *n != 0;
  return fail(columnError(i, "a boolean"));
}

// ---- Pool ------------------------------------------------------------------------------

struct Database::Pool {
  Factory factory;
  std::size_t max = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;
  bool closed = false;
  // Closes idle connections the server ended, also while no statement comes to find them.
  std::thread sweeper;
  std::condition_variable sweep;

  // Takes the idle connections the server ended out of the pool, to be closed outside mu,
  // which the caller holds.
  void takeEnded(std::vector<std::unique_ptr<Connection>>& ended) {
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->endedWhileIdle()) {
        ended.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    open -= ended.size();
  }
};

Database::Database(Dialect dialect, Factory factory, std::size_t maxConnections)
    : dialect_(dialect), pool_(std::make_unique<Pool>()) {
  pool_->factory = std::move(factory);
  pool_->max = maxConnections == 0 ? 1 : maxConnections;
}

Database::~Database() {
  close();
  if (pool_->sweeper.joinable()) pool_->sweeper.join();
}

void Database::close() {
  std::lock_guard lock(pool_->mu);
  pool_->closed = true;
  pool_->open -= pool_->idle.size();
  pool_->idle.clear();
  pool_->cv.notify_all();
  pool_->sweep.notify_all();
}

void Database::sweepEndedEvery(std::chrono::milliseconds every) {
  pool_->sweeper = std::thread([pool = pool_.get(), every] {
    std::unique_lock lock(pool->mu);
    while (!pool->closed) {
      pool->sweep.wait_for(lock, every);
      if (pool->closed) break;
      std::vector<std::unique_ptr<Connection>> ended;
      pool->takeEnded(ended);
      if (ended.empty()) continue;
      pool->cv.notify_all();
      lock.unlock();
      ended.clear();
      lock.lock();
    }
  });
}

Result<std::unique_ptr<Connection>> Database::acquire() {
  // Every connection out of the pool is held by a running statement or transaction, which
  // needs no other job to finish: waiting for one (or for the pool's lock) is no reason for
  // the worker pool to start a thread.
  std::unique_lock lock(pool_->mu, std::defer_lock);
  {
    const util::WorkerPool::WaitForRunningWork waiting;
    lock.lock();
  }
  for (;;) {
    if (pool_->closed) return fail(Error(store::ErrStoreUnavailable, "sql: database is closed"));
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      if (!c->endedWhileIdle()) return c;
      // Closed at once rather than left half-closed until its turn comes: its idle siblings
      // most likely went with the same server, and are closed with it.
      std::vector<std::unique_ptr<Connection>> ended;
      pool_->takeEnded(ended);
      --pool_->open;
      lock.unlock();
      c.reset();
      ended.clear();
      lock.lock();
      continue;
    }
    if (pool_->open < pool_->max) break;
    const util::WorkerPool::WaitForRunningWork waiting;
    pool_->cv.wait(lock);
  }
  ++pool_->open;
  lock.unlock();
  auto conn = pool_->factory();
  if (!conn) {
    lock.lock();
    --pool_->open;
    pool_->cv.notify_one();
  }
  return conn;
}

void Database::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(pool_->mu);
  if (conn && !conn->broken() && !pool_->closed) {
    pool_->idle.push_back(std::move(conn));
  } else {
    --pool_->open;
  }
  pool_->cv.notify_one();
}

void Database::adopt(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(pool_->mu);
    ++pool_->open;
  }
  release(std::move(conn));
}

std::shared_ptr<Transaction> Database::txOf(const util::Context& ctx) const {
  const auto* tx = ctx.value(kTxKey);
  if (tx == nullptr) return nullptr;
  for (auto t = *tx; t; t = t->outer) {
    if (t->db == this) return t;
  }
  return nullptr;
}

bool Database::inTxn(const util::Context& ctx) const { return txOf(ctx) != nullptr; }

std::string Database::rewrite(std::string_view sql) const {
  return dialect_ == Dialect::SQLite ? sqliteParameters(sql) : std::string(sql);
}

std::string sqliteParameters(std::string_view sql) {
  std::string out(sql);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

Result<QueryResult> Database::run(const util::Context& ctx, std::string_view sql, std::vector<Value> args) {
  if (auto e = ctx.err()) return fail(*e);
  // Rewritten by a SQLite connection only when it first prepares the text, not on each run.
  const std::string stmt(sql);
  if (auto tx = txOf(ctx)) {
    std::lock_guard lock(tx->mu);
    if (!tx->conn) return fail(Error("sql: transaction has already been committed or rolled back"));
    return tx->conn->run(stmt, args);
  }
  auto conn = acquire();
  if (!conn) return fail(conn.error());
  if (writer_ && (*conn)->writes(stmt)) return sharedWrite(std::move(*conn), stmt, args);
  auto res = (*conn)->run(stmt, args);
  // A connection that broke under a statement that only reads is replaced and the statement
  // run once more: reading twice changes nothing. A write may have been committed before the
  // break, so its failure stands.
  if (!res && (*conn)->broken() && !(*conn)->writes(stmt)) {
    release(std::move(*conn));
    conn = acquire();
    if (!conn) return fail(conn.error());
    res = (*conn)->run(stmt, args);
  }
  release(std::move(*conn));
  return res;
}

Result<std::int64_t> Database::exec(const util::Context& ctx, std::string_view sql, std::vector<Value> args) {
  auto r = run(ctx, sql, std::move(args));
  if (!r) return fail(r.error());
  return r->affected;
}

Result<std::vector<Row>> Database::query(const util::Context& ctx, std::string_view sql, std::vector<Value> args) {
  auto r = run(ctx, sql, std::move(args));
  if (!r) return fail(r.error());
  return std::move(r->rows);
}

Result<std::optional<Row>> Database::queryRow(const util::Context& ctx, std::string_view sql, std::vector<Value> args) {
  auto r = run(ctx, sql, std::move(args));
  if (!r) return fail(r.error());
  if (r->rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(r->rows.front()));
}

Result<void> Database::script(const util::Context& ctx, const std::string& sql) {
  if (auto e = ctx.err()) return fail(*e);
  if (auto tx = txOf(ctx)) {
    std::lock_guard lock(tx->mu);
    if (!tx->conn) return fail(Error("sql: transaction has already been committed or rolled back"));
    return tx->conn->script(sql);
  }
  auto conn = acquire();
  if (!conn) return fail(conn.error());
  auto res = (*conn)->script(sql);
  release(std::move(*conn));
  return res;
}

Result<void> Database::doTxn(const util::Context& ctx, const std::function<Result<void>(const util::Context&)>& work) {
  if (txOf(ctx)) return work(ctx);
  if (auto e = ctx.err()) return fail(*e);
  WriterTurn turn(writer_.get());
  if (!turn.take()) {
    return fail(
        Error(store::ErrStoreUnavailable,
              "failed to begin transaction: database is locked (the writer stayed busy for the whole busy timeout)"));
  }
  auto conn = acquire();
  if (!conn) return fail(conn.error());
  // IMMEDIATE takes SQLite's write lock up front: a deferred transaction that reads first
  // and writes later can fail its upgrade with SQLITE_BUSY, which no busy timeout waits out.
  const char* begin = dialect_ == Dialect::SQLite ? "BEGIN IMMEDIATE" : "BEGIN";
  auto begun = (*conn)->script(begin);
  if (!begun && (*conn)->broken()) {
    // Nothing ran yet: a fresh connection begins it instead.
    release(std::move(*conn));
    conn = acquire();
    if (!conn) return fail(conn.error());
    begun = (*conn)->script(begin);
  }
  if (!begun) {
    release(std::move(*conn));
    return fail(Error::wrap("failed to begin transaction", begun.error()));
  }
  auto tx = std::make_shared<Transaction>();
  tx->db = this;
  tx->conn = std::move(*conn);
  if (const auto* outer = ctx.value(kTxKey)) tx->outer = *outer;
  const util::Context txCtx = util::withValue(ctx, kTxKey, tx);

  Result<void> res = work(txCtx);
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lock(tx->mu);
    c = std::move(tx->conn);
  }
  if (res) {
    const auto& queued = turn.queued();
    bool kept = true;
    if (!queued.empty()) {
      if (auto r = c->script("SAVEPOINT " + std::string(kQueuedSavepoint)); !r) {
        for (auto* p : queued) p->result = fail(Error::wrap("failed to begin transaction", r.error()));
      } else {
        kept = runQueued(*c, queued);
      }
    }
    if (auto r = commitQueued(*c, queued, true); !r) {
      res = fail(Error::wrap("failed to commit transaction", r.error()));
    } else if (!kept) {
      res = fail(Error("failed to commit transaction: undone with a failed write of the same commit"));
    }
  } else if (auto r = c->script("ROLLBACK"); !r) {
    release(std::move(c));
    return fail(Error::wrap(fmt::format("failed to rollback transaction (original error: {})", res.error().message()),
                            r.error()));
  }
  release(std::move(c));
  return res;
}

Result<void> execute(Database& db, const util::Context& ctx, std::string_view sql, std::vector<Value> args) {
  auto r = db.exec(ctx, sql, std::move(args));
  if (!r) return fail(r.error());
  return util::ok();
}

Result<std::optional<Bytes>> queryBytes(Database& db, const util::Context& ctx, std::string_view sql,
                                        std::vector<Value> args) {
  auto row = db.queryRow(ctx, sql, std::move(args));
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Bytes>();
  auto b = (*row)->takeBytes(0);
  if (!b) return fail(b.error());
  return std::optional<Bytes>(std::move(*b));
}

std::string numberedParams(int from, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '$';
    out += std::to_string(from + static_cast<int>(i));
  }
  return out;
}

}  // namespace parlo::store::sqlstore
