#include "pkg/database/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "testing/eventually.h"
#include "testing/fresh_database.h"
#include "testing/service_env.h"

// libpqxx 6.4 leaks the error result of a statement whose connection broke under it (about
// 2 KB each time, inside the library); the case below breaks one on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpqxx-6.4.so\n"; }

namespace meridian::database {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    if (!url) GTEST_SKIP();
    url_ = *url;
    db_ = std::make_unique<testing::FreshDatabase>(url_, "meridian_pool");
  }

  std::shared_ptr<Pool> open(PoolOptions opts = {}) {
    auto pool = Pool::open(db_->dsn(), opts);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().message());
    return pool ? *pool : nullptr;
  }

  // What a server restart does to every session of the database.
  void endAllSessions() {
    pqxx::connection admin(url_);
    pqxx::nontransaction tx(admin);
    tx.exec_params(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
        "pg_backend_pid()",
        db_->name());
  }

  static int backendPid(Pool& pool) {
    int pid = 0;
    auto r = pool.transact([&](pqxx::work& tx) { pid = tx.exec1("SELECT pg_backend_pid()")[0].as<int>(); });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return pid;
  }

  std::string url_;
  std::unique_ptr<testing::FreshDatabase> db_;
};

TEST_F(PoolTest, IdleConnectionsTheServerEndedAreReplacedOnce) {
  auto pool = open();
  ASSERT_TRUE(pool);
  // Three idle connections, all ended by the server while they wait.
  {
    auto a = pool->acquire(), b = pool->acquire(), c = pool->acquire();
    ASSERT_TRUE(a && b && c);
  }
  ASSERT_EQ(pool->idleCount(), 3u);
  const int before = backendPid(*pool);
  endAllSessions();

  int runs = 0;
  auto r = pool->transact([&](pqxx::work& tx) {
    ++runs;
    tx.exec1("SELECT 1");
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(runs, 1);
  // The dead siblings went with the first: the next caller does not meet one either.
  EXPECT_NE(backendPid(*pool), before);
  EXPECT_TRUE(pool->transact([](pqxx::work& tx) { tx.exec1("SELECT 1"); }));
}

// A connection the server ended while it sat idle is closed without a request coming to find
// it: it would stay half-open until then.
TEST_F(PoolTest, IdleConnectionsTheServerEndedAreClosedWithoutARequest) {
  auto pool = open();
  ASSERT_TRUE(pool);
  {
    auto a = pool->acquire(), b = pool->acquire();
    ASSERT_TRUE(a && b);
  }
  ASSERT_EQ(pool->idleCount(), 2u);
  endAllSessions();
  EXPECT_TRUE(meridian::testing::eventually([&] { return pool->idleCount() == 0 && pool->openCount() == 0; },
                                            std::chrono::seconds(20), std::chrono::milliseconds(50)))
      << pool->idleCount() << " idle, " << pool->openCount() << " open";
  EXPECT_TRUE(pool->transact([](pqxx::work& tx) { tx.exec1("SELECT 1"); }));
}

TEST_F(PoolTest, ABreakAfterTheTransactionBeganIsNotRetried) {
  auto pool = open();
  ASSERT_TRUE(pool);
  int runs = 0;
  auto r = pool->transact([&](pqxx::work& tx) {
    ++runs;
    tx.exec("SELECT pg_terminate_backend(pg_backend_pid())");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnavailable)) << r.error().message();
  EXPECT_EQ(runs, 1);
  // The broken connection was not put back.
  EXPECT_TRUE(pool->transact([](pqxx::work& tx) { tx.exec1("SELECT 1"); }));
}

// A repeatable write commits without a transaction around it, and an idle connection the
// server ended is replaced under it: the write then runs on the fresh one.
TEST_F(PoolTest, RepeatableWritesCommitOnTheirOwnAndOutliveAnEndedConnection) {
  auto pool = open();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->transact([](pqxx::work& tx) { tx.exec("CREATE TABLE rows_written (k int PRIMARY KEY, v int)"); }));
  const auto upsert = [](int v) {
    return [v](pqxx::nontransaction& tx) {
      tx.exec_params0("INSERT INTO rows_written VALUES (1, $1) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v", v);
    };
  };
  endAllSessions();
  auto r = pool->writeRepeatable(upsert(7));
  ASSERT_TRUE(r) << r.error().message();
  const auto stored = [&] {
    pqxx::connection other(db_->dsn());
    pqxx::nontransaction tx(other);
    return tx.exec1("SELECT v FROM rows_written WHERE k = 1")[0].as<int>();
  };
  EXPECT_EQ(stored(), 7);
  // A statement after the first in the same call fails on its own: the first stays.
  auto second = pool->writeRepeatable([&](pqxx::nontransaction& tx) {
    upsert(8)(tx);
    tx.exec("SELECT 'x'::int");
  });
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrData)) << second.error().message();
  EXPECT_EQ(stored(), 8);
}

TEST_F(PoolTest, FailuresNameWhetherTheDatabaseOrTheStatementFailed) {
  auto pool = open();
  ASSERT_TRUE(pool);
  auto bad = pool->transact([](pqxx::work& tx) { tx.exec("SELECT * FROM no_such_table"); });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrQuery));
  EXPECT_FALSE(bad.error().is(ErrUnavailable));

  EXPECT_FALSE(bad.error().is(ErrData));
  // The data itself refused (class 22 and 23): the same statement fails every time.
  for (const char* refused : {"SELECT 'x'::int", "SELECT '\\u0000'::jsonb",
                              "DO $$BEGIN RAISE EXCEPTION 'no' USING ERRCODE = '23514'; END$$"}) {
    auto data = pool->transact([&](pqxx::work& tx) { tx.exec(refused); });
    ASSERT_FALSE(data) << refused;
    EXPECT_TRUE(data.error().is(ErrData)) << refused << ": " << data.error().message();
    EXPECT_TRUE(data.error().is(ErrQuery)) << refused;
    auto read = pool->read([&](pqxx::nontransaction& tx) { tx.exec(refused); });
    ASSERT_FALSE(read) << refused;
    EXPECT_TRUE(read.error().is(ErrData)) << refused;
  }

  pool->close();
  auto closed = pool->transact([](pqxx::work& tx) { tx.exec1("SELECT 1"); });
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrUnavailable));
}

TEST_F(PoolTest, SteadyLoadReusesConnectionsInsteadOfOpeningNewOnes) {
  PoolOptions opts;
  opts.maxOpen = 4;
  opts.maxIdle = 1;
  auto pool = open(opts);
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::set<int> pids;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        int pid = 0;
        auto r = pool->transact([&](pqxx::work& tx) { pid = tx.exec1("SELECT pg_backend_pid()")[0].as<int>(); });
        if (!r) {
          ++failures;
          continue;
        }
        std::lock_guard lk(mu);
        pids.insert(pid);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 480 transactions through four connections: a pool that closed each one returned beyond
  // maxIdle while others waited opened hundreds of sessions.
  EXPECT_LE(pids.size(), 2 * opts.maxOpen);
}

TEST_F(PoolTest, ConnectionsBeyondMaxIdleStayWhileUsedAndGoOnceUnused) {
  PoolOptions opts;
  opts.maxOpen = 4;
  opts.maxIdle = 1;
  opts.surplusIdleTime = std::chrono::milliseconds(300);
  auto pool = open(opts);
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::set<int> pids;
  std::atomic<int> failures{0};
  // Fewer callers than connections, with pauses: demand keeps dipping below what is open,
  // and nobody is ever waiting when a connection comes back.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        int pid = 0;
        auto r = pool->transact([&](pqxx::work& tx) { pid = tx.exec1("SELECT pg_backend_pid()")[0].as<int>(); });
        if (!r) ++failures;
        {
          std::lock_guard lk(mu);
          pids.insert(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Closing each connection returned past maxIdle opened a new session for most of the 180.
  EXPECT_LE(pids.size(), opts.maxOpen);
  // Once unused for the grace time, the surplus goes at the next use.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(pool->transact([](pqxx::work& tx) { tx.exec1("SELECT 1"); }));
  EXPECT_LE(pool->idleCount(), opts.maxIdle);
  EXPECT_LE(pool->openCount(), opts.maxIdle);
}

}  // namespace
}  // namespace meridian::database
