// Commits shared between writers: a write that finds the writer busy is queued and rides on
// the next commit, and joinable transactions run in one transaction, each in a savepoint, and
// commit together.
#include "parlo/store/sqlstore/shared_commits.h"

#include <algorithm>

#include <fmt/format.h>

#include "parlo/store/store.h"
#include "parlo/util/worker_pool.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;
using util::Result;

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

Result<QueryResult> Database::sharedWrite(std::unique_ptr<Connection> conn, const std::string& stmt,
                                          const std::vector<Value>& args) {
  Writer& w = *writer_;
  std::unique_lock lock(w.mu);
  if (!w.busy && w.txnsWaiting == 0 && w.queue.empty()) {
    // Alone, as writeBatch would write it, on the connection the caller already has instead
    // of one given back and taken again.
    w.busy = true;
    lock.unlock();
    auto result = conn->run(stmt, args);
    release(std::move(conn));
    lock.lock();
    w.finish({});
    return result;
  }
  // A connection is never held while waiting: the writer needs one of the pool, and so do
  // the reads that go on meanwhile.
  lock.unlock();
  release(std::move(conn));
  PendingWrite mine{&stmt, &args};
  lock.lock();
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
      const util::WorkerPool::WaitForRunningWork waiting;
      mine.cv.wait(lock);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      // As the engine's busy timeout would: a transaction kept the writer for too long.
      w.queue.erase(std::find(w.queue.begin(), w.queue.end(), &mine));
      return fail(Error(store::ErrStoreUnavailable,
                        "sql: database is locked (the writer stayed busy for the whole busy timeout)"));
    } else {
      const util::WorkerPool::WaitForRunningWork waiting;
      mine.cv.wait_until(lock, deadline);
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
  // A refused rollback leaves nothing to undo (the engine ended the transaction itself) or a
  // broken connection: either way each queued write is run alone below, with its own outcome.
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
    // Each writer's outcome is in its own entry of the batch; with no own work there is no
    // other result to give.
    (void)commitQueued(c, batch, false);
  }
  release(std::move(*conn));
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
        const util::WorkerPool::WaitForRunningWork waiting;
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
      w.wakeWaiters();  // the queued writes need not wait for this transaction any more
      return fail(
          Error(store::ErrStoreUnavailable,
                "failed to begin transaction: database is locked (the writer stayed busy for the whole busy timeout)"));
    }
    const util::WorkerPool::WaitForRunningWork waiting;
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
      // Already failed with its own error; whether the shared transaction outlived the undo
      // is read from the connection by the caller.
      if (conn->inTransaction()) (void)conn->script("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
    }
  } else if (conn->inTransaction()) {
    // As above: the work's own error stands, and the connection tells what survived.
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
    const util::WorkerPool::WaitForRunningWork waiting;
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

}  // namespace parlo::store::sqlstore
