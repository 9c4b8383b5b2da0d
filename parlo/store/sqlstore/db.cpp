#include "parlo/store/sqlstore/db.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

struct Transaction {
  const Database* db = nullptr;
  std::unique_ptr<Connection> conn;
  std::mutex mu;
  // A transaction of another database that the context carried before this one.
  std::shared_ptr<Transaction> outer;
};

namespace {
const util::ContextKey<std::shared_ptr<Transaction>> kTxKey{"sqlstore transaction"};
}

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

// ---- Shared commits --------------------------------------------------------------------

// A write outside a transaction, from the caller that waits for it.
struct Database::PendingWrite {
  const std::string* sql;
  const std::vector<Value>* args;
  bool taken = false;  // in a batch that is being written
  bool done = false;   // result holds the outcome, durable when it is a success
  Result<QueryResult> result = QueryResult{};
};

struct Database::Writer {
  std::chrono::milliseconds wait{0};
  std::mutex mu;
  std::condition_variable cv;
  // A batch or a transaction has the writer.
  bool busy = false;
  // Transactions waiting for the writer: they go before the next batch, which then rides on
  // their commit instead of delaying them.
  int txnsWaiting = 0;
  std::deque<PendingWrite*> queue;
  // Joinable transactions: while the holder's transaction is open to them (joinable), those
  // arriving wait in joining for the connection; members ran theirs and wait for the commit.
  bool joinable = false;
  std::size_t groupSize = 0;
  std::deque<Joiner*> joining;
  std::vector<Joiner*> members;

  // The queued writes, as the batch of whoever has the writer. Called with mu held.
  std::vector<PendingWrite*> take() {
    std::vector<PendingWrite*> batch(queue.begin(), queue.end());
    queue.clear();
    for (auto* p : batch) p->taken = true;
    return batch;
  }
  // Gives the writer up once the batch's outcomes are set. Called with mu held.
  void finish(const std::vector<PendingWrite*>& batch) {
    for (auto* p : batch) p->done = true;
    busy = false;
    cv.notify_all();
  }
};

// A joinable transaction, from the caller that waits for it.
struct Database::Joiner {
  std::condition_variable cv;
  // The group's connection, handed over for this transaction's turn.
  std::unique_ptr<Connection> conn;
  bool turn = false;
  bool done = false;  // result is final: durable when it is a success
  Result<void> result = util::ok();
};

namespace {
// Where a transaction's own work ends and the writes queued meanwhile begin.
constexpr std::string_view kQueuedSavepoint = "meridian_queued_writes";
// Where a joined transaction's work begins.
constexpr std::string_view kJoinedSavepoint = "meridian_joined";
// Transactions per group at most: a member waits for the work of the others before its
// commit, and this bounds that wait.
constexpr std::size_t kMaxGroup = 64;
}  // namespace

void Database::shareCommits(std::chrono::milliseconds wait) {
  writer_ = std::make_unique<Writer>();
  writer_->wait = wait;
}

Result<QueryResult> Database::sharedWrite(const std::string& stmt, const std::vector<Value>& args) {
  Writer& w = *writer_;
  PendingWrite mine{&stmt, &args};
  std::unique_lock lock(w.mu);
  w.queue.push_back(&mine);
  const auto deadline = std::chrono::steady_clock::now() + w.wait;
  while (!mine.done) {
    if (!w.busy && w.txnsWaiting == 0) {
      // The writer is free: this caller writes everything queued, its own write among it.
      w.busy = true;
      auto batch = w.take();
      lock.unlock();
      writeBatch(batch);
      lock.lock();
      w.finish(batch);
    } else if (mine.taken) {
      w.cv.wait(lock);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      // As the engine's busy timeout would: a transaction kept the writer for too long.
      w.queue.erase(std::find(w.queue.begin(), w.queue.end(), &mine));
      return fail(Error(store::ErrStoreUnavailable,
                        "sql: database is locked (the writer stayed busy for the whole busy timeout)"));
    } else {
      w.cv.wait_until(lock, deadline);
    }
  }
  return std::move(mine.result);
}

bool Database::runQueued(Connection& conn, const std::vector<PendingWrite*>& batch) {
  // A failed write is undone alone and leaves the others be, unless the engine rolled the
  // whole transaction back with it (a full disk, an I/O error): then the writes before it are
  // undone too and fail, and the rest go on in a new transaction.
  bool kept = true;
  std::size_t first = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PendingWrite& p = *batch[i];
    p.result = conn.run(*p.sql, *p.args);
    if (p.result || conn.inTransaction()) continue;
    for (std::size_t j = first; j < i; ++j) {
      if (batch[j]->result)
        batch[j]->result = fail(Error::wrap("sql: undone with a failed write of the same commit", p.result.error()));
    }
    kept = false;
    first = i + 1;
    if (auto begun = conn.script("BEGIN IMMEDIATE"); !begun) {
      for (std::size_t j = first; j < batch.size(); ++j)
        batch[j]->result = fail(Error::wrap("failed to begin transaction", begun.error()));
      return false;
    }
  }
  return kept;
}

Result<void> Database::commitQueued(Connection& conn, const std::vector<PendingWrite*>& batch, bool ownWork) {
  auto committed = conn.script("COMMIT");
  if (committed) return committed;
  // A commit refused for what one queued write left (a deferred constraint) is no fault of the
  // transaction's own work: that goes alone, and so does each queued write, with its own outcome.
  if (ownWork && conn.inTransaction() && conn.script("ROLLBACK TO " + std::string(kQueuedSavepoint)) &&
      conn.script("RELEASE " + std::string(kQueuedSavepoint))) {
    committed = conn.script("COMMIT");
  }
  if (!committed) (void)conn.script("ROLLBACK");
  for (auto* p : batch) {
    if (p->result) p->result = conn.run(*p->sql, *p->args);
  }
  return committed;
}

void Database::writeBatch(const std::vector<PendingWrite*>& batch) {
  auto conn = acquire();
  if (!conn) {
    for (auto* p : batch) p->result = fail(conn.error());
    return;
  }
  Connection& c = **conn;
  if (batch.size() == 1) {
    // Alone: the engine commits the statement itself, with nothing added.
    batch.front()->result = c.run(*batch.front()->sql, *batch.front()->args);
  } else if (auto begun = c.script("BEGIN IMMEDIATE"); !begun) {
    for (auto* p : batch) p->result = fail(Error::wrap("failed to begin transaction", begun.error()));
  } else {
    runQueued(c, batch);
    (void)commitQueued(c, batch, false);
  }
  release(std::move(*conn));
}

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
  std::unique_lock lock(pool_->mu);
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
  std::string out(sql);
  if (dialect_ != Dialect::SQLite) return out;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

Result<QueryResult> Database::run(const util::Context& ctx, std::string_view sql, std::vector<Value> args) {
  if (auto e = ctx.err()) return fail(*e);
  const std::string stmt = rewrite(sql);
  if (auto tx = txOf(ctx)) {
    std::lock_guard lock(tx->mu);
    if (!tx->conn) return fail(Error("sql: transaction has already been committed or rolled back"));
    return tx->conn->run(stmt, args);
  }
  auto conn = acquire();
  if (!conn) return fail(conn.error());
  if (writer_ && (*conn)->writes(stmt)) {
    release(std::move(*conn));
    return sharedWrite(stmt, args);
  }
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

// Holds the shared writer for one transaction, and gives it up on every way out.
class Database::WriterTurn {
 public:
  explicit WriterTurn(Writer* w) : w_(w) {}
  ~WriterTurn() {
    if (!held_) return;
    std::lock_guard lock(w_->mu);
    w_->finish(batch_);
  }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

  // Waits for the writer, at most as long as the engine's busy timeout would.
  bool take() {
    if (w_ == nullptr) return true;
    std::unique_lock lock(w_->mu);
    ++w_->txnsWaiting;
    held_ = w_->cv.wait_for(lock, w_->wait, [&] { return !w_->busy; });
    --w_->txnsWaiting;
    if (held_) {
      w_->busy = true;
    } else {
      w_->cv.notify_all();  // the queued writes need not wait for this transaction any more
    }
    return held_;
  }
  // The writes queued while the transaction ran, to go into its commit.
  const std::vector<PendingWrite*>& queued() {
    if (held_) {
      std::lock_guard lock(w_->mu);
      batch_ = w_->take();
    }
    return batch_;
  }

 private:
  Writer* w_;
  bool held_ = false;
  std::vector<PendingWrite*> batch_;
};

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

Result<void> Database::doJoinableTxn(const util::Context& ctx,
                                     const std::function<Result<void>(const util::Context&)>& work) {
  if (!writer_ || txOf(ctx)) return doTxn(ctx, work);
  if (auto e = ctx.err()) return fail(*e);
  Writer& w = *writer_;
  Joiner self;
  std::unique_lock lock(w.mu);
  const auto deadline = std::chrono::steady_clock::now() + w.wait;
  ++w.txnsWaiting;
  for (bool timedOut = false;;) {
    if (!w.busy) break;
    if (w.joinable && w.groupSize < kMaxGroup) {
      --w.txnsWaiting;
      ++w.groupSize;
      w.joining.push_back(&self);
      while (!self.turn && !self.done) {
        if (self.cv.wait_until(lock, deadline) != std::cv_status::timeout || self.turn || self.done) continue;
        w.joining.erase(std::find(w.joining.begin(), w.joining.end(), &self));
        --w.groupSize;
        return fail(Error(store::ErrStoreUnavailable,
                          "failed to begin transaction: database is locked (the writer stayed busy for the whole busy "
                          "timeout)"));
      }
      if (self.done) return std::move(self.result);
      lock.unlock();
      auto conn = std::move(self.conn);
      runJoined(conn, ctx, work, self);
      return passOn(std::move(conn), self);
    }
    if (timedOut) {
      --w.txnsWaiting;
      w.cv.notify_all();  // the queued writes need not wait for this transaction any more
      return fail(
          Error(store::ErrStoreUnavailable,
                "failed to begin transaction: database is locked (the writer stayed busy for the whole busy timeout)"));
    }
    timedOut = w.cv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
  // The writer is free: this transaction begins the group.
  --w.txnsWaiting;
  w.busy = true;
  lock.unlock();
  auto conn = acquire();
  Result<void> begun = conn ? (*conn)->script("BEGIN IMMEDIATE") : fail(conn.error());
  if (!begun) {
    if (conn) release(std::move(*conn));
    lock.lock();
    w.finish({});
    return fail(Error::wrap("failed to begin transaction", begun.error()));
  }
  lock.lock();
  w.joinable = true;
  w.groupSize = 1;
  w.cv.notify_all();  // joinable transactions waiting for the writer may join now
  lock.unlock();
  std::unique_ptr<Connection> c = std::move(*conn);
  runJoined(c, ctx, work, self);
  return passOn(std::move(c), self);
}

bool Database::runJoined(std::unique_ptr<Connection>& conn, const util::Context& ctx,
                         const std::function<Result<void>(const util::Context&)>& work, Joiner& self) {
  const std::string savepoint(kJoinedSavepoint);
  if (auto r = conn->script("SAVEPOINT " + savepoint); !r) {
    self.result = fail(Error::wrap("failed to begin transaction", r.error()));
    return conn->inTransaction();
  }
  auto tx = std::make_shared<Transaction>();
  tx->db = this;
  tx->conn = std::move(conn);
  if (const auto* outer = ctx.value(kTxKey)) tx->outer = *outer;
  self.result = work(util::withValue(ctx, kTxKey, tx));
  {
    std::lock_guard lock(tx->mu);
    conn = std::move(tx->conn);
  }
  if (self.result) {
    if (auto r = conn->script("RELEASE " + savepoint); !r) {
      self.result = fail(Error::wrap("failed to commit transaction", r.error()));
      if (conn->inTransaction()) (void)conn->script("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
    }
  } else if (conn->inTransaction()) {
    (void)conn->script("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
  }
  return conn->inTransaction();
}

Result<void> Database::passOn(std::unique_ptr<Connection> conn, Joiner& self) {
  Writer& w = *writer_;
  std::unique_lock lock(w.mu);
  if (!conn->inTransaction()) {
    // The engine undid the whole transaction (a full disk, an I/O error): what the members
    // before wrote is gone with it, and the rest begin a new one.
    for (auto* m : w.members) {
      if (m->result) m->result = fail(Error("failed to commit transaction: undone with a failed transaction"));
      m->done = true;
      m->cv.notify_one();
    }
    w.members.clear();
    lock.unlock();
    auto begun = conn->script("BEGIN IMMEDIATE");
    lock.lock();
    if (!begun) {
      for (auto* j : w.joining) {
        j->result = fail(Error::wrap("failed to begin transaction", begun.error()));
        j->done = true;
        j->cv.notify_one();
      }
      w.joining.clear();
      w.joinable = false;
      w.groupSize = 0;
      w.finish({});
      lock.unlock();
      release(std::move(conn));
      return std::move(self.result);
    }
  }
  if (!w.joining.empty()) {
    Joiner* next = w.joining.front();
    w.joining.pop_front();
    next->conn = std::move(conn);
    next->turn = true;
    next->cv.notify_one();
    // A failed work was undone alone; a success waits for the commit.
    if (!self.result) return std::move(self.result);
    w.members.push_back(&self);
    self.cv.wait(lock, [&] { return self.done; });
    return std::move(self.result);
  }
  // Nobody waits to join: this member commits for the group, with the writes queued meanwhile.
  w.joinable = false;
  std::vector<Joiner*> members;
  members.swap(w.members);
  w.groupSize = 0;
  const auto queued = w.take();
  lock.unlock();
  bool kept = true;
  if (!queued.empty()) {
    if (auto r = conn->script("SAVEPOINT " + std::string(kQueuedSavepoint)); !r) {
      for (auto* p : queued) p->result = fail(Error::wrap("failed to begin transaction", r.error()));
    } else {
      kept = runQueued(*conn, queued);
    }
  }
  std::optional<Error> failed;
  if (auto r = commitQueued(*conn, queued, true); !r) {
    failed = Error::wrap("failed to commit transaction", r.error());
  } else if (!kept) {
    failed = Error("failed to commit transaction: undone with a failed write of the same commit");
  }
  release(std::move(conn));
  if (failed && self.result) self.result = fail(*failed);
  lock.lock();
  for (auto* m : members) {
    if (failed && m->result) m->result = fail(*failed);
    m->done = true;
    m->cv.notify_one();
  }
  w.finish(queued);
  return std::move(self.result);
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
  auto b = (*row)->bytes(0);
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
