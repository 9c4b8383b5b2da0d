/*
 * Tests migrateMainTables and the limits of Pool against a real PostgreSQL server. For each test
 * the fixture creates a database through an admin connection, opens a pool on it and drops it
 * afterwards. The migration cases prepare a table state through a pool connection, run the
 * migration on the same pool, then read the catalog or the rows back. The last case opens a
 * second, smaller pool of its own to count connections.
 */
#include "pkg/database/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <pqxx/pqxx>

#include "testing/service_env.h"

namespace meridian::database {
namespace {

// Turns the columns and indexes of instances into one string, so two schemas can be compared with
// ==. Both queries are ordered, otherwise equal schemas could give different text. No other
// transaction object may be open on the connection, as libpqxx allows one at a time.
std::string schemaOf(pqxx::connection& c) {
  pqxx::nontransaction tx(c);
  std::string out;
  // A column without a default would give NULL, which as<std::string>() refuses; coalesce makes it
  // empty. The line then has two spaces in a row, as in "id uuid  NO".
  for (const auto& row : tx.exec("SELECT column_name, data_type, coalesce(column_default, ''), is_nullable"
                                 " FROM information_schema.columns WHERE table_name = 'instances'"
                                 " ORDER BY ordinal_position")) {
    out += row[0].as<std::string>() + " " + row[1].as<std::string>() + " " + row[2].as<std::string>() + " " +
           row[3].as<std::string>() + "\n";
  }
  for (const auto& row : tx.exec("SELECT indexdef FROM pg_indexes WHERE tablename = 'instances' ORDER BY indexname")) {
    out += row[0].as<std::string>() + "\n";
  }
  return out;
}

// A private database per run, so the test sees the table appear from nothing.
class MigrateTest : public ::testing::Test {
 protected:
  // Without the server URL the test is skipped and admin_ stays null, which TearDown checks.
  void SetUp() override {
    auto url = testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    if (!url) GTEST_SKIP();
    admin_ = std::make_unique<pqxx::connection>(*url);
    name_ = "meridian_migrate_" + std::to_string(::getpid());
    // PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block, so these
    // run without one.
    pqxx::nontransaction tx(*admin_);
    tx.exec0("DROP DATABASE IF EXISTS " + name_);
    tx.exec0("CREATE DATABASE " + name_);
    std::string dsn = *url;
    // Swaps whatever follows the last slash for the new name: ".../main" becomes
    // ".../meridian_migrate_42" in process 42.
    dsn = dsn.substr(0, dsn.rfind('/')) + "/" + name_;
    auto pool = Pool::open(dsn);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
  }
  void TearDown() override {
    if (!admin_) return;
    // The pool goes before the drop, since a database with open sessions can't be dropped plainly;
    // FORCE ends any that remain.
    pool_->close();
    pool_.reset();
    pqxx::nontransaction tx(*admin_);
    tx.exec0("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  std::unique_ptr<pqxx::connection> admin_;
  std::string name_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(MigrateTest, CreatesTheTableAndASecondRunChangesNothing) {
  {
    auto m = migrateMainTables(*pool_);
    ASSERT_TRUE(m) << m.error().message();
  }
  // This lease is held during the second migration, which therefore runs on another connection of
  // the pool.
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  std::string first = schemaOf(**lease);
  EXPECT_NE(first.find("id uuid  NO\n"), std::string::npos) << first;
  EXPECT_NE(first.find("always_online boolean false YES\n"), std::string::npos) << first;
  EXPECT_NE(first.find("msg_reject_call text ''::text YES\n"), std::string::npos) << first;
  EXPECT_NE(first.find("created_at timestamp with time zone  YES\n"), std::string::npos) << first;
  EXPECT_NE(first.find("CREATE UNIQUE INDEX idx_instances_token ON public.instances USING btree (token)"),
            std::string::npos)
      << first;
  {
    // The block ends this transaction before the migration, so it holds no lock on instances and
    // leaves the connection free for schemaOf.
    pqxx::work tx(**lease);
    tx.exec0("INSERT INTO instances (id, name, token) VALUES ('6f1c1d0e-0000-4000-8000-000000000001', 'a', 't')");
    tx.commit();
  }
  {
    auto m = migrateMainTables(*pool_);
    ASSERT_TRUE(m) << m.error().message();
  }
  EXPECT_EQ(schemaOf(**lease), first);
  pqxx::nontransaction tx(**lease);
  EXPECT_EQ(tx.exec1("SELECT count(*) FROM instances")[0].as<int>(), 1);
  // The unique token is enforced by the table.
  EXPECT_THROW(tx.exec0("INSERT INTO instances (id, token) VALUES ('6f1c1d0e-0000-4000-8000-000000000002', 't')"),
               pqxx::unique_violation);
}

TEST_F(MigrateTest, AnOlderTableGetsTheMissingColumnsAndKeepsItsRows) {
  {
    auto lease = pool_->acquire();
    pqxx::work tx(**lease);
    tx.exec0("CREATE TABLE instances (id uuid PRIMARY KEY, name text, extra_column text)");
    tx.exec0(
        "INSERT INTO instances (id, name, extra_column) VALUES ('6f1c1d0e-0000-4000-8000-000000000003', 'old', "
        "'kept')");
    tx.commit();
  }
  {
    auto m = migrateMainTables(*pool_);
    ASSERT_TRUE(m) << m.error().message();
  }
  auto lease = pool_->acquire();
  pqxx::nontransaction tx(**lease);
  auto row = tx.exec1("SELECT name, extra_column, always_online FROM instances");
  EXPECT_EQ(row[0].as<std::string>(), "old");
  EXPECT_EQ(row[1].as<std::string>(), "kept");
  // as<bool>() throws on NULL, so this also shows that the existing row received the default.
  EXPECT_FALSE(row[2].as<bool>());
}

// A labels table from before the pair was unique, holding a label more than once: the
// migration keeps the row written last of each pair and can then make the pair unique.
TEST_F(MigrateTest, DuplicateLabelsKeepTheRowWrittenLast) {
  const std::string a = "6f1c1d0e-0000-4000-8000-00000000000a", b = "6f1c1d0e-0000-4000-8000-00000000000b";
  {
    auto lease = pool_->acquire();
    pqxx::nontransaction tx(**lease);
    // The table has no time column: the order of the writes shows only in what PostgreSQL itself
    // keeps for each row, hence the separate commits.
    tx.exec0(
        "CREATE TABLE labels (id uuid PRIMARY KEY, instance_id uuid, label_id text, label_name text,"
        " label_color text, predefined_id text)");
    // Each statement commits on its own, one after the other.
    const std::pair<std::string, std::string> writes[] = {
        {a, "INSERT INTO labels VALUES (gen_random_uuid(), $1, '1', 'first', '1', '0')"},
        {a, "INSERT INTO labels VALUES (gen_random_uuid(), $1, '1', 'second', '2', '0')"},
        {a, "INSERT INTO labels VALUES (gen_random_uuid(), $1, '1', 'third', '3', '0')"},
        // An edit of the oldest row makes it the newest.
        {a, "UPDATE labels SET label_name = 'edited' WHERE instance_id = $1 AND label_name = 'first'"},
        {a, "INSERT INTO labels VALUES (gen_random_uuid(), $1, '2', 'other', '1', '0')"},
        {a, "INSERT INTO labels VALUES (gen_random_uuid(), $1, '2', 'other again', '1', '0')"},
        // The same label id under another instance is another label.
        {b, "INSERT INTO labels VALUES (gen_random_uuid(), $1, '1', 'b', '1', '0')"},
        // Rows without a label id never collide under the index.
        {b, "INSERT INTO labels VALUES (gen_random_uuid(), $1, NULL, 'x', '1', '0')"},
        {b, "INSERT INTO labels VALUES (gen_random_uuid(), $1, NULL, 'y', '1', '0')"},
    };
    for (const auto& [instance, sql] : writes) tx.exec_params0(sql, instance);
  }
  {
    auto m = migrateMainTables(*pool_);
    ASSERT_TRUE(m) << m.error().message();
  }
  auto lease = pool_->acquire();
  pqxx::nontransaction tx(**lease);
  std::vector<std::string> rows;
  // Joining text with NULL gives NULL, so a missing label id is written as "-".
  for (const auto& r : tx.exec("SELECT right(instance_id::text, 1) || '/' || coalesce(label_id, '-') || '/' ||"
                               " label_name FROM labels"))
    rows.push_back(r[0].as<std::string>());
  std::sort(rows.begin(), rows.end());
  // Eight rows become five: "edited" outlives "second" and "third", "other again" outlives
  // "other", and the three rows of b stay.
  EXPECT_EQ(rows, (std::vector<std::string>{"a/1/edited", "a/2/other again", "b/-/x", "b/-/y", "b/1/b"}));
  EXPECT_THROW(tx.exec_params0("INSERT INTO labels VALUES (gen_random_uuid(), $1, '1', 'z', '1', '0')", a),
               pqxx::unique_violation);
}

TEST_F(MigrateTest, PoolBoundsOpenConnections) {
  PoolOptions opts;
  opts.maxOpen = 2;
  opts.maxIdle = 1;
  // Connections past maxIdle go as soon as they are returned unused.
  opts.surplusIdleTime = std::chrono::seconds(0);
  auto pool = Pool::open(*testing::ServiceEnv::get("MERIDIAN_TEST_POSTGRES_URL"), opts);
  ASSERT_TRUE(pool);
  {
    auto first = (*pool)->acquire();
    auto b = (*pool)->acquire();
    ASSERT_TRUE(first && b);
    // The move leaves first without a pool, so its destructor returns nothing; reset() can then
    // give this connection back while b keeps its own.
    std::optional<Pool::Lease> a(std::move(*first));
    EXPECT_EQ((*pool)->openCount(), 2u);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      auto c = (*pool)->acquire();
      got = c.has_value();
    });
    // The third caller waits until one comes back.
    a.reset();
    // If the reset comes before the waiter's acquire(), it finds the idle connection instead of
    // waiting; got is true either way.
    waiter.join();
    EXPECT_TRUE(got);
  }
  // The waiter's connection is already idle when b comes back, making two. With maxIdle 1 and no
  // grace time the front one is closed, leaving one idle and one open.
  EXPECT_EQ((*pool)->idleCount(), 1u);
  EXPECT_EQ((*pool)->openCount(), 1u);
}

}  // namespace
}  // namespace meridian::database
