#pragma once

// Commits shared between writers (Database::shareCommits): the shared writer with its queue of
// writes, and the turn a transaction takes of it. What the rest of the database (db.cpp) needs
// of that machinery, which is in shared_commits.cpp: the batches, their commits and the groups
// of joined transactions. Private to the device store's database.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/store/sqlstore/db.h"
#include "parlo/util/worker_pool.h"

namespace parlo::store::sqlstore {

// An open transaction of a database, as a context carries it (db.h): its connection, held
// under mu while a statement of it runs.
struct Transaction {
  const Database* db = nullptr;
  std::unique_ptr<Connection> conn;
  std::mutex mu;
  // A transaction of another database that the context carried before this one.
  std::shared_ptr<Transaction> outer;
};

// The key a context carries its transaction under: one object for every file of the database.
inline const util::ContextKey<std::shared_ptr<Transaction>> kTxKey{"sqlstore transaction"};

// Where a transaction's own work ends and the writes queued meanwhile begin.
inline constexpr std::string_view kQueuedSavepoint = "meridian_queued_writes";

// A write outside a transaction, from the caller that waits for it.
struct Database::PendingWrite {
  PendingWrite(const std::string* s, const std::vector<Value>* a) : sql(s), args(a) {}
  const std::string* sql;
  const std::vector<Value>* args;
  bool taken = false;  // in a batch that is being written
  bool done = false;   // result holds the outcome, durable when it is a success
  util::Result<QueryResult> result = QueryResult{};
  // Its caller waits here, woken only when its batch is done or when it is first in the queue
  // and the writer comes free, not on every change of the writer.
  std::condition_variable cv;
};

struct Database::Writer {
  std::chrono::milliseconds wait{0};
  std::mutex mu;
  // Transactions waiting for the writer wait here; queued writes wait on their own.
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
    for (auto* p : batch) {
      p->done = true;
      p->cv.notify_one();
    }
    busy = false;
    wakeWaiters();
  }
  // Those who may take the writer now: the waiting transactions, and the first queued write,
  // which takes every write queued behind it into its batch, so that they need not wake.
  // Called with mu held.
  void wakeWaiters() {
    cv.notify_all();
    if (!queue.empty()) queue.front()->cv.notify_one();
  }
};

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
    {
      const util::WorkerPool::WaitForRunningWork waiting;
      held_ = w_->cv.wait_for(lock, w_->wait, [&] { return !w_->busy; });
    }
    --w_->txnsWaiting;
    if (held_) {
      w_->busy = true;
    } else {
      w_->wakeWaiters();  // the queued writes need not wait for this transaction any more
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

}  // namespace parlo::store::sqlstore
