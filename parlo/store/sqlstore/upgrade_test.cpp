#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "parlo/store/sqlstore/engines.h"
#include "parlo/store/sqlstore/sqlstore.h"
#include "parlo/store/sqlstore/upgrade.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"
#include "testing/eventually.h"
#include "testing/sqlstore/engine_fixture.h"

namespace parlo::store::sqlstore {
namespace {

using testsupport::EngineTest;

// Each table's columns in order as "name type [not null] [pk]"; not-null is shown for
// columns outside the primary key (engines differ on implied NOT NULL of key columns).
std::map<std::string, std::vector<std::string>> describe(Database& db) {
  std::map<std::string, std::vector<std::string>> out;
  const bool lite = db.dialect() == Dialect::SQLite;
  auto tables = db.query({}, lite ? "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'parlo%'"
                                  : "SELECT table_name FROM information_schema.tables WHERE "
                                    "table_schema=current_schema() AND table_name LIKE 'parlo%'");
  EXPECT_TRUE(tables);
  for (const auto& t : *tables) {
    const std::string table = *t.text(0);
    auto cols =
        lite ? db.query({}, "SELECT name, type, \"notnull\", pk FROM pragma_table_info($1) ORDER BY cid", {table})
             : db.query({},
                        "SELECT c.column_name, c.data_type, c.is_nullable='NO', EXISTS(SELECT 1 FROM "
                        "information_schema.key_column_usage k JOIN information_schema.table_constraints tc ON "
                        "tc.constraint_name=k.constraint_name AND tc.table_schema=k.table_schema WHERE "
                        "tc.constraint_type='PRIMARY KEY' AND k.table_schema=c.table_schema AND "
                        "k.table_name=c.table_name AND k.column_name=c.column_name) FROM "
                        "information_schema.columns c WHERE c.table_schema=current_schema() AND c.table_name=$1 "
                        "ORDER BY c.ordinal_position",
                        {table});
    EXPECT_TRUE(cols);
    for (const auto& c : *cols) {
      const std::string type = util::AsciiLower(*c.text(1));
      const bool pk = *c.boolean(3);
      std::string d = *c.text(0) + " " + type;
      if (*c.boolean(2) && !pk) d += " not null";
      if (pk) d += " pk";
      out[table].push_back(d);
    }
  }
  return out;
}

const std::map<std::string, std::vector<std::string>> kSchemaV14 = {
    {"parlo_version", {"version integer", "compat integer"}},
    {"parlo_device",
     {"jid text pk", "lid text", "facebook_uuid uuid", "registration_id bigint not null", "noise_key bytea not null",
      "identity_key bytea not null", "signed_pre_key bytea not null", "signed_pre_key_id integer not null",
      "signed_pre_key_sig bytea not null", "adv_key bytea not null", "adv_details bytea not null",
      "adv_account_sig bytea not null", "adv_account_sig_key bytea not null", "adv_device_sig bytea not null",
      "platform text not null", "business_name text not null", "push_name text not null",
      "lid_migration_ts bigint not null"}},
    {"parlo_identity_keys", {"our_jid text pk", "their_id text pk", "identity bytea not null"}},
    {"parlo_pre_keys", {"jid text pk", "key_id integer pk", "key bytea not null", "uploaded boolean not null"}},
    {"parlo_sessions", {"our_jid text pk", "their_id text pk", "session bytea"}},
    {"parlo_sender_keys", {"our_jid text pk", "chat_id text pk", "sender_id text pk", "sender_key bytea not null"}},
    {"parlo_app_state_sync_keys",
     {"jid text pk", "key_id bytea pk", "key_data bytea not null", "timestamp bigint not null",
      "fingerprint bytea not null"}},
    {"parlo_app_state_version", {"jid text pk", "name text pk", "version bigint not null", "hash bytea not null"}},
    {"parlo_app_state_mutation_macs",
     {"jid text pk", "name text pk", "version bigint pk", "index_mac bytea pk", "value_mac bytea not null"}},
    {"parlo_contacts",
     {"our_jid text pk", "their_jid text pk", "first_name text", "full_name text", "push_name text",
      "business_name text", "redacted_phone text"}},
    {"parlo_chat_settings",
     {"our_jid text pk", "chat_jid text pk", "muted_until bigint not null", "pinned boolean not null",
      "archived boolean not null"}},
    {"parlo_message_secrets",
     {"our_jid text pk", "chat_jid text pk", "sender_jid text pk", "message_id text pk", "key bytea not null"}},
    {"parlo_privacy_tokens",
     {"our_jid text pk", "their_jid text pk", "token bytea not null", "timestamp bigint not null",
      "sender_timestamp bigint"}},
    {"parlo_nct_salt", {"our_jid text pk", "salt bytea not null"}},
    {"parlo_lid_map", {"lid text pk", "pn text not null"}},
    {"parlo_event_buffer",
     {"our_jid text pk", "ciphertext_hash bytea pk", "plaintext bytea", "server_timestamp bigint not null",
      "insert_timestamp bigint not null"}},
    {"parlo_retry_buffer",
     {"our_jid text pk", "chat_jid text pk", "message_id text pk", "format text not null", "plaintext bytea not null",
      "timestamp bigint not null"}},
};

bool indexExists(Database& db, const std::string& name) {
  auto row = db.queryRow({},
                         db.dialect() == Dialect::SQLite
                             ? "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name=$1)"
                             : "SELECT EXISTS(SELECT 1 FROM pg_indexes WHERE schemaname=current_schema() AND "
                               "indexname=$1)",
                         {name});
  return row && *row && *(*row)->boolean(0);
}

SchemaVersion versionOf(Database& db) {
  auto v = readSchemaVersion({}, db, VersionTable);
  EXPECT_TRUE(v);
  return v ? *v : SchemaVersion{};
}

class UpgradeTest : public EngineTest {};

TEST_P(UpgradeTest, FreshDatabaseReachesLatestSchemaInOneStep) {
  auto db = openDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE(upgrade({}, *db, deviceStoreUpgrades()));
  EXPECT_EQ(versionOf(*db).version, 14);
  auto compat = db->queryRow({}, "SELECT compat FROM parlo_version");
  EXPECT_EQ(*(*compat)->int64(0), 8);
  EXPECT_EQ(describe(*db), kSchemaV14);
  EXPECT_TRUE(indexExists(*db, "idx_parlo_privacy_tokens_our_jid_timestamp"));
  EXPECT_TRUE(indexExists(*db, "parlo_retry_buffer_timestamp_idx"));
  // A second run finds nothing to do.
  ASSERT_TRUE(upgrade({}, *db, deviceStoreUpgrades()));
  auto rows = db->query({}, "SELECT version FROM parlo_version");
  EXPECT_EQ(rows->size(), 1u);
}

// What each step added, taken away again, newest first.
const std::map<int, std::vector<std::string>> kUndo = {
    {14, {"DROP TABLE parlo_nct_salt"}},
    {13, {"DROP INDEX parlo_retry_buffer_timestamp_idx", "DROP TABLE parlo_retry_buffer"}},
    {12,
     {"DROP INDEX idx_parlo_privacy_tokens_our_jid_timestamp",
      "ALTER TABLE parlo_privacy_tokens DROP COLUMN sender_timestamp"}},
    {11, {"ALTER TABLE parlo_contacts DROP COLUMN redacted_phone"}},
    {10, {"ALTER TABLE parlo_device DROP COLUMN lid_migration_ts"}},
    {9, {"DROP TABLE parlo_event_buffer"}},
};

TEST_P(UpgradeTest, EachOlderVersionUpgradesAndKeepsItsRows) {
  for (int from = 8; from <= 13; ++from) {
    SCOPED_TRACE(from);
    auto db = openDB();
    ASSERT_TRUE(db);
    for (const auto& table : kSchemaV14)
      ASSERT_TRUE(db->exec({}, "DROP TABLE IF EXISTS " + table.first + (sqlite() ? "" : " CASCADE")));
    ASSERT_TRUE(upgrade({}, *db, deviceStoreUpgrades()));
    ASSERT_TRUE(db->exec({},
                         "INSERT INTO parlo_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                         "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                         "adv_account_sig_key, adv_device_sig) VALUES ('1@s.whatsapp.net', 7, $1, $1, $1, 1, $2, $1, "
                         "$1, $2, $1, $2)",
                         {Bytes(32, 1), Bytes(64, 2)}));
    for (int v = 14; v > from; --v) {
      for (const auto& sql : kUndo.at(v)) ASSERT_TRUE(db->exec({}, sql)) << sql;
    }
    ASSERT_TRUE(db->exec({}, "UPDATE parlo_version SET version=$1, compat=8", {std::int64_t{from}}));

    ASSERT_TRUE(upgrade({}, *db, deviceStoreUpgrades()));
    EXPECT_EQ(versionOf(*db).version, 14);
    EXPECT_EQ(describe(*db), kSchemaV14);
    auto row = db->queryRow({}, "SELECT registration_id, lid_migration_ts FROM parlo_device");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(*(*row)->int64(0), 7);
    EXPECT_EQ(*(*row)->int64(1), 0);
  }
}

TEST_P(UpgradeTest, NewerVersionIsUsedOnlyWhenCompatible) {
  auto db = openDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE(upgrade({}, *db, deviceStoreUpgrades()));
  ASSERT_TRUE(db->exec({}, "UPDATE parlo_version SET version=20, compat=12"));
  ASSERT_TRUE(upgrade({}, *db, deviceStoreUpgrades()));
  EXPECT_EQ(versionOf(*db).version, 20);

  ASSERT_TRUE(db->exec({}, "UPDATE parlo_version SET version=20, compat=18"));
  auto r = upgrade({}, *db, deviceStoreUpgrades());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnsupportedDatabaseVersion));
  EXPECT_EQ(r.error().message(),
            "unsupported database schema version: currently on v20 (compatible down to v18), latest known: v14");
  auto c = Container::New({}, dialect_, address_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("failed to upgrade database: unsupported database schema version", 0), 0u);
}

TEST_P(UpgradeTest, VersionTableWithoutCompatGainsTheColumn) {
  auto db = openDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec({}, "CREATE TABLE parlo_version (version INTEGER)"));
  ASSERT_TRUE(upgrade({}, *db, deviceStoreUpgrades()));
  EXPECT_EQ(versionOf(*db).version, 14);
  EXPECT_EQ(versionOf(*db).compat, 8);
}

TEST_P(UpgradeTest, FailedStepRollsBackAndKeepsEarlierSteps) {
  auto db = openDB();
  ASSERT_TRUE(db);
  const std::vector<UpgradeFile> files = {
      {"00.sql", "-- v0 -> v2: start\nCREATE TABLE parlo_t1 (a INTEGER);"},
      {"03.sql", "-- v3: broken\nCREATE TABLE parlo_t2 (a INTEGER); CREATE TABLE parlo_t1 (a INTEGER);"},
  };
  auto table = buildUpgradeTable(files);
  ASSERT_TRUE(table);
  auto r = upgrade({}, *db, *table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to run upgrade v2->v3: ", 0), 0u) << r.error().message();
  EXPECT_EQ(versionOf(*db).version, 2);
  auto t2 = db->query({}, "SELECT * FROM parlo_t2");
  EXPECT_FALSE(t2) << "the failed step's first statement must be rolled back";
}

// Every instance opens its own container at start-up, so a fresh database sees many upgrades
// at once; each must succeed and the schema must come out once.
TEST_P(UpgradeTest, ConcurrentOpensOfAFreshDatabaseAllSucceed) {
  constexpr int kOpeners = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kOpeners);
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      auto c = Container::New({}, dialect_, address_);
      if (!c) failures[i] = c.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto db = openDB();
  ASSERT_TRUE(db);
  EXPECT_EQ(versionOf(*db).version, 14);
  EXPECT_EQ(describe(*db), kSchemaV14);
  EXPECT_EQ(db->query({}, "SELECT version FROM parlo_version")->size(), 1u);
}

PARLO_ENGINE_SUITE(UpgradeTest);

TEST(UpgradeFiles, HeadersGiveTheStepTable) {
  struct Want {
    int from, to, compat;
  };
  const std::map<std::string, Want> want = {
      {"00-latest-schema.sql", {0, 14, 8}},
      {"03-message-secrets.sql", {2, 3, 3}},
      {"04-privacy-tokens.sql", {3, 4, 4}},
      {"05-account-jid-format.sql", {4, 5, 5}},
      {"06-facebook-uuid.sql", {5, 6, 6}},
      {"07-account-lid.sql", {6, 7, 6}},
      {"08-lid-mapping.sql", {7, 8, 8}},
      {"09-decryption-buffer.sql", {8, 9, 8}},
      {"10-chat-db-lid-migration-ts.sql", {9, 10, 8}},
      {"11-redacted-phone-contacts.sql", {10, 11, 8}},
      {"12-privacy-token-sender-timestamp.sql", {11, 12, 8}},
      {"13-retry-buffer.sql", {12, 13, 8}},
      {"14-nct-salt.sql", {13, 14, 8}},
  };
  ASSERT_EQ(upgradeFiles().size(), want.size());
  for (const auto& f : upgradeFiles()) {
    auto step = parseUpgradeHeader(f.content);
    ASSERT_TRUE(step) << f.name;
    const auto& w = want.at(std::string(f.name));
    EXPECT_EQ(step->from, w.from) << f.name;
    EXPECT_EQ(step->to, w.to) << f.name;
    EXPECT_EQ(step->compat, w.compat) << f.name;
  }
  EXPECT_EQ(deviceStoreUpgrades().latest(), 14);
  EXPECT_FALSE(deviceStoreUpgrades().byFrom[1]);
  EXPECT_FALSE(parseUpgradeHeader("-- version 3: no"));
  EXPECT_FALSE(parseUpgradeHeader("CREATE TABLE x (a INTEGER);"));
  // A version past an int is a malformed header, refused like the others.
  for (const char* header : {"-- v99999999999: too far", "-- v99999999999 -> v3: too far",
                             "-- v3 (compatible with v99999999999+): too far"}) {
    EXPECT_FALSE(parseUpgradeHeader(header)) << header;
  }
}

TEST(SQLiteEngine, FileIsPrivateAndAddressParametersApply) {
  char tmpl[] = "/tmp/parlo-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/main.db";
  {
    auto db =
        Database::open("sqlite3", "file:" + path + "?_pragma=foreign_keys(1)&_busy_timeout=1234&_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().message();
    auto mode = (*db)->queryRow({}, "PRAGMA journal_mode");
    EXPECT_EQ(*(*mode)->text(0), "wal");
    auto timeout = (*db)->queryRow({}, "PRAGMA busy_timeout");
    EXPECT_EQ(*(*timeout)->int64(0), 1234);
    auto fk = (*db)->queryRow({}, "PRAGMA foreign_keys");
    EXPECT_EQ(*(*fk)->int64(0), 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Foreign keys turned off by the address: the store refuses the database.
  auto off = Container::New({}, "sqlite", "file:" + path + "?_pragma=foreign_keys(0)");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "failed to upgrade database: foreign keys are not enabled");
  // Pragma parameters are names and plain values, never statements.
  for (const char* bad : {"?_pragma=foreign_keys(1);DROP TABLE x", "?_pragma=x%3Dy%3BDROP", "?_busy_timeout=soon",
                          "?_journal_mode=WAL;DROP"}) {
    EXPECT_FALSE(Database::open("sqlite", "file:" + path + bad)) << bad;
  }
  EXPECT_FALSE(Database::open("mysql", "x"));
  EXPECT_EQ(Database::open("mysql", "x").error().message(), "unknown dialect 'mysql'");
  std::filesystem::remove_all(tmpl);
}

TEST(SQLiteEngine, NumberedParametersBecomeQuestionMarks) {
  auto db = Database::open("sqlite", ":memory:");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->rewrite("SELECT $1, $12 WHERE a='$x'"), "SELECT ?1, ?12 WHERE a='$x'");
  // A repeated number is one parameter, as on PostgreSQL.
  auto row = (*db)->queryRow({}, "SELECT $2 || $1 || $2", {std::string("a"), std::string("b")});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->text(0), "bab");
}

// A connection keeps its statements for the next run of the same text: each run must still see
// only its own values, leave no lock behind and follow schema changes.
TEST(SQLiteEngine, KeptStatementsBehaveAsFreshOnes) {
  auto opened = Database::open("sqlite", ":memory:");  // one connection, so every run reuses
  ASSERT_TRUE(opened);
  Database& db = **opened;
  ASSERT_TRUE(db.script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)"));
  const std::string insert = "INSERT INTO t (a, b) VALUES ($1, $2)";
  const std::string select = "SELECT a, b FROM t ORDER BY a";
  ASSERT_TRUE(db.exec({}, insert, {int64_t{1}, std::string("x")}));
  // A NULL after a value: nothing of the earlier run is left bound.
  ASSERT_TRUE(db.exec({}, insert, {int64_t{2}, std::monostate{}}));
  // A failed run leaves the statement usable.
  auto dup = db.exec({}, insert, {int64_t{1}, std::string("again")});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
  ASSERT_TRUE(db.exec({}, insert, {int64_t{3}, std::string("z")}));
  auto rows = db.query({}, select);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*(*rows)[0].text(1), "x");
  EXPECT_TRUE((*rows)[1].isNull(1));
  EXPECT_EQ(*(*rows)[2].text(1), "z");

  // A rolled-back transaction's statements run again afterwards.
  auto txn = db.doTxn({}, [&](const util::Context& tx) -> util::Result<void> {
    if (auto r = db.exec(tx, insert, {int64_t{4}, std::string("w")}); !r) return util::fail(r.error());
    return util::fail(util::Error("undo"));
  });
  ASSERT_FALSE(txn);
  ASSERT_TRUE(db.exec({}, insert, {int64_t{5}, std::string("v")}));
  rows = db.query({}, select);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(*(*rows)[3].int64(0), 5);

  // A kept statement that still held its table would make dropping it fail as locked; the
  // same text then reads the new table of that name.
  ASSERT_TRUE(db.exec({}, "DROP TABLE t"));
  ASSERT_TRUE(db.script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c TEXT)"));
  ASSERT_TRUE(db.exec({}, "INSERT INTO t (a, b, c) VALUES (9, 'new', 'c')"));
  rows = db.query({}, select);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].text(1), "new");

  // Many more distinct texts than are kept: each still gives its own answer.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      auto row = db.queryRow({}, "SELECT " + std::to_string(i) + " + $1", {int64_t{round}});
      ASSERT_TRUE(row && *row);
      ASSERT_EQ(*(*row)->int64(0), i + round);
    }
  }
}

// Scripts of one statement (a transaction's BEGIN, COMMIT, savepoints) are kept like other
// statements; a script of several still runs every one of them, and a kept one still reports
// its failures and follows schema changes.
TEST(SQLiteEngine, KeptScriptsBehaveAsFreshOnes) {
  auto opened = Database::open("sqlite", ":memory:");  // one connection, so every run reuses
  ASSERT_TRUE(opened);
  Database& db = **opened;
  auto count = [&](const std::string& table) {
    auto row = db.queryRow({}, "SELECT count(*) FROM " + table);
    EXPECT_TRUE(row && *row);
    return row && *row ? *(*row)->int64(0) : -1;
  };
  ASSERT_TRUE(db.script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  // Several statements, also with blanks and an empty one between them: all of them run.
  ASSERT_TRUE(db.script({}, "INSERT INTO t VALUES (1); ; INSERT INTO t VALUES (2);\n INSERT INTO t VALUES (3)"));
  EXPECT_EQ(count("t"), 3);
  // The same text again is the same three statements, not only the first.
  ASSERT_FALSE(db.script({}, "INSERT INTO t VALUES (1); ; INSERT INTO t VALUES (2);\n INSERT INTO t VALUES (3)"));
  ASSERT_TRUE(db.script({}, "DELETE FROM t WHERE a > 1; INSERT INTO t VALUES (4)"));
  EXPECT_EQ(count("t"), 2);

  // A kept transaction control statement, run as often as transactions are.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.script({}, "BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.script({}, "INSERT INTO t VALUES (" + std::to_string(10 + i) + ")"));
    ASSERT_TRUE(db.script({}, i == 1 ? "ROLLBACK" : "COMMIT"));
  }
  EXPECT_EQ(count("t"), 4);
  // Its failure is reported each time, and leaves it usable.
  for (int i = 0; i < 2; ++i) {
    auto stray = db.script({}, "COMMIT");
    ASSERT_FALSE(stray);
    EXPECT_NE(stray.error().message().find("no transaction is active"), std::string::npos) << stray.error().message();
  }
  ASSERT_TRUE(db.script({}, "BEGIN IMMEDIATE"));
  ASSERT_TRUE(db.script({}, "COMMIT"));
  // A text that does not prepare is refused as before, with the engine's reason.
  auto bad = db.script({}, "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no such table"), std::string::npos) << bad.error().message();

  // A kept single-statement script follows its table being replaced by one of another shape.
  const std::string copy = "INSERT INTO u SELECT * FROM t";
  ASSERT_TRUE(db.script({}, "CREATE TABLE u (a INTEGER)"));
  ASSERT_TRUE(db.script({}, copy));
  EXPECT_EQ(count("u"), 4);
  ASSERT_TRUE(db.script({}, "DROP TABLE u; DROP TABLE t; CREATE TABLE t (a INTEGER, b TEXT DEFAULT 'x')"));
  ASSERT_TRUE(db.script({}, "CREATE TABLE u (a INTEGER, b TEXT); INSERT INTO t (a) VALUES (7)"));
  ASSERT_TRUE(db.script({}, copy));
  auto row = db.queryRow({}, "SELECT a, b FROM u");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->int64(0), 7);
  EXPECT_EQ(*(*row)->text(1), "x");
}

// A session read hands its bytes on without a copy; what is not a blob reads as bytes() would.
TEST(SQLiteEngine, TakenBytesMoveOutOfTheRow) {
  Row row({Bytes{1, 2, 3}, std::string("ab"), std::monostate{}, std::int64_t{5}});
  const std::uint8_t* before = std::get<Bytes>(row.at(0)).data();
  auto taken = row.takeBytes(0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (Bytes{1, 2, 3}));
  EXPECT_EQ(taken->data(), before);
  EXPECT_TRUE(row.bytes(0)->empty());
  EXPECT_EQ(*row.takeBytes(1), (Bytes{'a', 'b'}));
  EXPECT_EQ(*row.text(1), "ab");
  EXPECT_TRUE(row.takeBytes(2)->empty());
  EXPECT_FALSE(row.takeBytes(3));
  EXPECT_FALSE(row.takeBytes(4));
}

// A send looks up the privacy token of its chat: that is a look at the chat's row (in either
// address form), whatever the number of tokens the account holds, not a walk through them in
// time order. The engine's own count of the statement's steps tells which it did.
TEST(SQLiteEngine, PrivacyTokenLookupReadsTheChatsRowsOnly) {
  auto c = Container::New({}, "sqlite", ":memory:?_pragma=foreign_keys(1)");  // one connection
  ASSERT_TRUE(c) << c.error().message();
  Database& db = *(*c)->DB();
  SQLStore store((*c)->DB(), nullptr, testsupport::pn("100"));
  ASSERT_TRUE((*c)->LIDMap()->PutLIDMapping({}, testsupport::lid("900"), testsupport::pn("300")));
  auto steps = [&](int tokens) -> std::int64_t {
    std::vector<PrivacyToken> batch;
    // The chat's token is the oldest, so that a walk from the newest meets every other first.
    batch.push_back({testsupport::lid("900"), Bytes{7}, types::Time::Unix(1000), types::Time{}});
    for (int i = 0; i < tokens; ++i) {
      batch.push_back({testsupport::pn(std::to_string(500000 + i)), Bytes{1}, types::Time::Unix(2000 + i), {}});
    }
    EXPECT_TRUE(store.PutPrivacyTokens({}, batch));
    auto before = db.queryRow({}, "SELECT coalesce(sum(nstep), 0) FROM sqlite_stmt WHERE sql LIKE $1",
                              {std::string("%FROM parlo_privacy_tokens%LIMIT 1%")});
    for (const auto& user : {testsupport::pn("300", 2), testsupport::lid("900")}) {
      auto tok = store.GetPrivacyToken({}, user);
      EXPECT_TRUE(tok && *tok && (**tok).Token == Bytes{7});
    }
    auto after = db.queryRow({}, "SELECT coalesce(sum(nstep), 0) FROM sqlite_stmt WHERE sql LIKE $1",
                             {std::string("%FROM parlo_privacy_tokens%LIMIT 1%")});
    EXPECT_TRUE(before && *before && after && *after);
    return before && *before && after && *after ? *(*after)->int64(0) - *(*before)->int64(0) : -1;
  };
  const std::int64_t few = steps(2);
  ASSERT_GT(few, 0);
  // The same lookups with some hundreds more tokens of other chats cost the same steps.
  EXPECT_EQ(steps(300), few);
}

// Writes from many callers to one SQLite file share commits; each caller still gets the outcome
// its own write would have had alone, durable once it has returned.
class SharedCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlo-commits-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<Database> open(const std::string& name, int busyMs = 10000) {
    auto db = Database::open("sqlite3", "file:" + dir_ + "/" + name + "?_busy_timeout=" + std::to_string(busyMs));
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }
  // What a connection of another database sees: only what was committed.
  std::vector<std::string> committed(const std::string& name, const std::string& sql) {
    std::vector<std::string> out;
    auto rows = open(name)->query({}, sql);
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) {
      auto text = row.text(0);
      EXPECT_TRUE(text);
      out.push_back(text.value_or(""));
    }
    return out;
  }

  std::string dir_;
};

TEST_F(SharedCommits, EachQueuedWriteKeepsItsOwnOutcome) {
  struct Write {
    const char* sql;
    bool ok;
  };
  const std::vector<Write> writes = {
      {"INSERT INTO t (a, b) VALUES (10, 'x')", true},
      {"INSERT INTO t (a, b) VALUES (0, 'again')", false},  // fails as it runs
      {"INSERT INTO c (id, p) VALUES (1, 99)", false},      // no parent: fails only at the commit
      {"INSERT INTO c (id, p) VALUES (2, 1)", true},
      {"UPDATE t SET b = 'y' WHERE a = 1", true},
      {"INSERT INTO t (a, b) VALUES (11, 'z')", true},
  };
  // The writes queue behind a transaction: committed, it carries them in its commit; rolled
  // back, they go in a commit of their own.
  for (const bool txnCommits : {true, false}) {
    SCOPED_TRACE(txnCommits ? "behind a committed transaction" : "behind a rolled-back transaction");
    const std::string name = txnCommits ? "committed.db" : "rolledback.db";
    auto db = open(name);
    ASSERT_TRUE(db->script({},
                           "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT);"
                           "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY "
                           "DEFERRED);"
                           "INSERT INTO t VALUES (0, 'old'); INSERT INTO p VALUES (1);"));
    // Alone, a write commits at once: nobody else writes, so waiting for company would hang.
    ASSERT_TRUE(db->exec({}, "INSERT INTO t (a, b) VALUES (1, 'alone')"));
    EXPECT_EQ(committed(name, "SELECT b FROM t WHERE a = 1"), std::vector<std::string>{"alone"});

    std::atomic<int> started{0};
    std::vector<std::optional<bool>> outcomes(writes.size());
    std::vector<std::thread> writers;
    auto txn = db->doTxn({}, [&](const util::Context& tx) -> util::Result<void> {
      if (auto r = db->exec(tx, "INSERT INTO t (a, b) VALUES (100, 'txn')"); !r) return util::fail(r.error());
      for (std::size_t i = 0; i < writes.size(); ++i) {
        writers.emplace_back([&, i] {
          ++started;
          outcomes[i] = db->exec({}, writes[i].sql).has_value();
        });
      }
      while (started < static_cast<int>(writes.size())) std::this_thread::yield();
      // Gives the writers the time to queue; the outcomes checked do not depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!txnCommits) return util::fail(util::Error("undo"));
      return util::ok();
    });
    for (auto& w : writers) w.join();
    EXPECT_EQ(txn.has_value(), txnCommits);
    for (std::size_t i = 0; i < writes.size(); ++i) {
      ASSERT_TRUE(outcomes[i].has_value());
      EXPECT_EQ(*outcomes[i], writes[i].ok) << writes[i].sql;
    }
    std::vector<std::string> rows{"0:old", "1:y", "10:x", "11:z"};
    if (txnCommits) rows.push_back("100:txn");
    EXPECT_EQ(committed(name, "SELECT a || ':' || b FROM t ORDER BY a"), rows);
    EXPECT_EQ(committed(name, "SELECT CAST(id AS TEXT) FROM c"), std::vector<std::string>{"2"});
  }
}

// Joinable transactions that find another holding the writer run in its transaction and commit
// with it; each keeps the outcome its work would have had alone, and a success is in the file
// once it has returned. Writes queued meanwhile ride on the same commit.
TEST_F(SharedCommits, JoinedTransactionsKeepTheirOwnOutcomes) {
  struct Txn {
    const char* sql;
    bool workFails;  // the work gives up after its statement
    bool ok;
  };
  const std::vector<Txn> txns = {
      {"INSERT INTO t (a, b) VALUES (10, 'x')", false, true},
      {"INSERT INTO t (a, b) VALUES (0, 'again')", false, false},  // the statement fails
      {"INSERT INTO t (a, b) VALUES (11, 'undone')", true, false},
      {"UPDATE t SET b = 'y' WHERE a = 0", false, true},
      {"INSERT INTO t (a, b) VALUES (12, 'z')", false, true},
  };
  auto db = open("joined.db");
  ASSERT_TRUE(db->script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES (0, 'old');"));
  // Alone, a joinable transaction commits at once.
  ASSERT_TRUE(db->doJoinableTxn({}, [&](const util::Context& tx) -> util::Result<void> {
    return execute(*db, tx, "INSERT INTO t (a, b) VALUES (1, 'alone')");
  }));
  EXPECT_EQ(committed("joined.db", "SELECT b FROM t WHERE a = 1"), std::vector<std::string>{"alone"});

  std::atomic<int> started{0};
  std::vector<std::optional<bool>> outcomes(txns.size());
  std::vector<std::vector<std::string>> seenOnReturn(txns.size());
  std::optional<bool> queuedWrite;
  std::vector<std::thread> callers;
  auto first = db->doJoinableTxn({}, [&](const util::Context& tx) -> util::Result<void> {
    if (auto r = execute(*db, tx, "INSERT INTO t (a, b) VALUES (100, 'first')"); !r) return r;
    for (std::size_t i = 0; i < txns.size(); ++i) {
      callers.emplace_back([&, i] {
        ++started;
        auto r = db->doJoinableTxn({}, [&](const util::Context& inner) -> util::Result<void> {
          if (auto w = execute(*db, inner, txns[i].sql); !w) return w;
          if (txns[i].workFails) return util::fail(util::Error("undo"));
          return util::ok();
        });
        outcomes[i] = r.has_value();
        seenOnReturn[i] = committed("joined.db", "SELECT a || ':' || b FROM t WHERE a = 100");
      });
    }
    callers.emplace_back([&] {
      ++started;
      queuedWrite = db->exec({}, "INSERT INTO t (a, b) VALUES (200, 'queued')").has_value();
    });
    while (started < static_cast<int>(txns.size()) + 1) std::this_thread::yield();
    // Gives the others the time to queue; the outcomes checked do not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return util::ok();
  });
  for (auto& c : callers) c.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(queuedWrite, std::optional<bool>(true));
  for (std::size_t i = 0; i < txns.size(); ++i) {
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_EQ(*outcomes[i], txns[i].ok) << txns[i].sql;
    // Whoever returns after the first transaction's commit finds it in the file.
    if (*outcomes[i]) {
      EXPECT_EQ(seenOnReturn[i], std::vector<std::string>{"100:first"}) << txns[i].sql;
    }
  }
  EXPECT_EQ(committed("joined.db", "SELECT a || ':' || b FROM t ORDER BY a"),
            (std::vector<std::string>{"0:y", "1:alone", "10:x", "12:z", "100:first", "200:queued"}));
}

// A joinable transaction behind a plain one waits for it and then goes; one that cannot have
// the writer within the busy timeout fails as the engine would.
TEST_F(SharedCommits, JoinableTransactionWaitsBehindAPlainOne) {
  auto db = open("behind.db", 200);
  ASSERT_TRUE(db->script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  for (const bool outlasts : {false, true}) {
    SCOPED_TRACE(outlasts ? "the plain one outlasts the busy timeout" : "the plain one ends in time");
    const std::int64_t key = outlasts ? 2 : 1;
    std::optional<util::Result<void>> joined;
    std::thread caller;
    auto plain = db->doTxn({}, [&](const util::Context& tx) -> util::Result<void> {
      if (auto r = execute(*db, tx, "INSERT INTO t (a) VALUES ($1)", {key * 10}); !r) return r;
      caller = std::thread([&] {
        joined = db->doJoinableTxn({}, [&](const util::Context& inner) {
          return execute(*db, inner, "INSERT INTO t (a) VALUES ($1)", {key});
        });
      });
      if (outlasts) caller.join();
      return util::ok();
    });
    ASSERT_TRUE(plain);
    if (caller.joinable()) caller.join();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->has_value(), !outlasts);
    if (outlasts) {
      EXPECT_NE(joined->error().message().find("locked"), std::string::npos) << joined->error().message();
    }
  }
  EXPECT_EQ(committed("behind.db", "SELECT CAST(a AS TEXT) FROM t ORDER BY a"),
            (std::vector<std::string>{"1", "10", "20"}));
}

// A write that waits for the writer waits no longer than the busy timeout: a transaction whose
// work waits for such a write ends rather than hangs.
TEST_F(SharedCommits, QueuedWriteGivesUpAfterTheBusyTimeout) {
  auto db = open("busy.db", 100);
  ASSERT_TRUE(db->script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  util::Result<std::int64_t> inner = 0;
  auto txn = db->doTxn({}, [&](const util::Context&) -> util::Result<void> {
    std::thread([&] { inner = db->exec({}, "INSERT INTO t (a) VALUES (1)"); }).join();
    return util::ok();
  });
  EXPECT_TRUE(txn);
  ASSERT_FALSE(inner);
  EXPECT_NE(inner.error().message().find("locked"), std::string::npos) << inner.error().message();
  EXPECT_TRUE(committed("busy.db", "SELECT CAST(a AS TEXT) FROM t").empty());
  // The writer is free again.
  ASSERT_TRUE(db->exec({}, "INSERT INTO t (a) VALUES (2)"));
  EXPECT_EQ(committed("busy.db", "SELECT CAST(a AS TEXT) FROM t"), std::vector<std::string>{"2"});
}

// Callers waiting behind a running one that holds the database (its writer, or its only
// connection) on a worker pool of `core` threads, with a few short jobs queued after them:
// each succeeds, and the pool starts no thread past its core.
void expectNoThreadsPastTheCore(Database& db, size_t core, const std::vector<std::function<bool()>>& callers) {
  util::WorkerPool pool({.coreThreads = core, .starvationInterval = std::chrono::milliseconds(1)});
  std::latch held(1);
  std::atomic<int> done{0}, failed{0};
  const auto check = [&](bool ok) {
    if (!ok) ++failed;
    ++done;
  };
  pool.spawn([&] {
    check(db.doTxn({}, [&](const util::Context& tx) -> util::Result<void> {
              held.count_down();
              // Busy on the processor with the database held, as a transaction making keys is.
              const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
              while (std::chrono::steady_clock::now() < end) {
              }
              return execute(db, tx, "INSERT INTO t (a) VALUES (1)", {});
            }).has_value());
  });
  held.wait();
  for (const auto& caller : callers) pool.spawn([&] { check(caller()); });
  constexpr int kQueued = 4;
  for (int i = 0; i < kQueued; ++i) pool.spawn([&] { check(true); });
  const int all = 1 + static_cast<int>(callers.size()) + kQueued;
  ASSERT_TRUE(meridian::testing::eventually([&] { return done == all; }, std::chrono::seconds(30)));
  EXPECT_EQ(failed.load(), 0);
  // Idle threads stay for the pool's idle time-out: this is every thread it started.
  EXPECT_EQ(pool.threadCount(), core);
  pool.shutdown();
}

TEST_F(SharedCommits, CallersWaitingForTheWriterStartNoPoolThreads) {
  auto db = open("pool.db");
  ASSERT_TRUE(db->script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  expectNoThreadsPastTheCore(
      *db, 3,
      {[&] { return db->exec({}, "INSERT INTO t (a) VALUES (2)").has_value(); },
       [&] {
         return db
             ->doJoinableTxn(
                 {}, [&](const util::Context& tx) { return execute(*db, tx, "INSERT INTO t (a) VALUES (3)", {}); })
             .has_value();
       }});
  EXPECT_EQ(committed("pool.db", "SELECT CAST(a AS TEXT) FROM t ORDER BY a"),
            (std::vector<std::string>{"1", "2", "3"}));
}

// An in-memory database has one connection.
TEST_F(SharedCommits, CallersWaitingForAConnectionStartNoPoolThreads) {
  auto opened = Database::open("sqlite3", ":memory:");
  ASSERT_TRUE(opened);
  auto db = *opened;
  ASSERT_TRUE(db->script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  expectNoThreadsPastTheCore(*db, 2, {[&] { return db->query({}, "SELECT a FROM t").has_value(); }});
}

// Closed while writes are pending: every write either fails or is in the file, never a success
// that was not written, and no writer is left waiting.
TEST_F(SharedCommits, CloseWhileWritesArePending) {
  auto db = open("close.db");
  ASSERT_TRUE(db->script({}, "CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  constexpr int kWriters = 8;
  std::atomic<int> written{0};
  std::vector<std::vector<int>> succeeded(kWriters);
  std::vector<std::string> lastError(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0;; ++k) {
        const int key = w * 1000000 + k;
        auto r = db->exec({}, "INSERT INTO t (a) VALUES ($1)", {std::int64_t{key}});
        if (!r) {
          lastError[w] = r.error().message();
          return;
        }
        succeeded[w].push_back(key);
        ++written;
      }
    });
  }
  while (written < 200) std::this_thread::yield();
  db->close();
  for (auto& w : writers) w.join();
  std::vector<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(lastError[w], "sql: database is closed");
    for (int key : succeeded[w]) want.push_back(std::to_string(key));
  }
  std::sort(want.begin(), want.end());
  auto have = committed("close.db", "SELECT CAST(a AS TEXT) FROM t");
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
}

}  // namespace
}  // namespace parlo::store::sqlstore
