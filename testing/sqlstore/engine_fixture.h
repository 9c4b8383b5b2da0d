#pragma once

// Test support: every store test runs once on a SQLite file and once on the real
// PostgreSQL that scripts/services started (each test in a schema of its own).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "parlo/store/sqlstore/container.h"
#include "parlo/store/sqlstore/db.h"
#include "testing/linked_device.h"
#include "testing/service_env.h"
#include "waAdv/WAAdv.pb.h"

namespace parlo::store::sqlstore::testsupport {

inline std::string uniqueName(std::string_view prefix) {
  std::random_device rd;
  return fmt::format("{}_{:08x}{:08x}", prefix, rd(), rd());
}

inline types::JID pn(const std::string& user, std::uint16_t device = 0) {
  types::JID j = types::NewJID(user, types::DefaultUserServer);
  j.Device = device;
  return j;
}

inline types::JID lid(const std::string& user, std::uint16_t device = 0) {
  types::JID j = types::NewJID(user, types::HiddenUserServer);
  j.Device = device;
  return j;
}

using meridian::testing::testAccount;

class EngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      char tmpl[] = "/tmp/parlo-store-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      dialect_ = "sqlite3";
      address_ = "file:" + dir_ + "/store.db?_pragma=foreign_keys(1)&_busy_timeout=10000&_journal_mode=WAL";
    } else {
      auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
      if (!url) return;
      auto admin = Database::open("postgres", *url);
      ASSERT_TRUE(admin) << admin.error().message();
      admin_ = *admin;
      schema_ = uniqueName("parlo_test");
      ASSERT_TRUE(admin_->exec({}, "CREATE SCHEMA " + schema_));
      dialect_ = "postgres";
      address_ = *url + (url->find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
    }
  }

  void TearDown() override {
    if (container_) (void)container_->Close();
    container_.reset();
    if (admin_) (void)admin_->exec({}, "DROP SCHEMA " + schema_ + " CASCADE");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool sqlite() const { return GetParam() == "sqlite"; }

  std::shared_ptr<Database> openDB() {
    auto db = Database::open(dialect_, address_);
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }

  // The container of this test, created and upgraded on first use.
  Container& container() {
    if (!container_) {
      auto c = Container::New({}, dialect_, address_);
      EXPECT_TRUE(c) << (c ? "" : c.error().message());
      container_ = *c;
    }
    return *container_;
  }

  // A second container on the same database, with its own caches: what a restart sees.
  std::shared_ptr<Container> reopen() {
    auto c = Container::New({}, dialect_, address_);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // A paired device saved in the container.
  std::shared_ptr<Device> pairedDevice(const std::string& user, std::uint16_t device = 0) {
    auto d = container().NewDevice();
    d->SetID(pn(user, device));
    d->SetAccount(testAccount());
    auto r = d->Save({});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return d;
  }

  // Writes rows the schema's checks would refuse, to show how readers treat bad data.
  void withoutChecks(const std::string& table, const std::string& column, const std::string& sql,
                     std::vector<Value> args) {
    auto& db = *container().DB();
    auto r = db.doTxn({}, [&](const Context& tx) -> Result<void> {
      if (sqlite()) {
        if (auto p = db.script(tx, "PRAGMA ignore_check_constraints = 1"); !p) return p;
      } else if (auto d =
                     db.exec(tx, fmt::format("ALTER TABLE {0} DROP CONSTRAINT IF EXISTS {0}_{1}_check", table, column));
                 !d) {
        return util::fail(d.error());
      }
      auto e = db.exec(tx, sql, std::move(args));
      if (!e) return util::fail(e.error());
      if (sqlite()) return db.script(tx, "PRAGMA ignore_check_constraints = 0");
      return util::ok();
    });
    ASSERT_TRUE(r) << (r ? "" : r.error().message());
  }

  std::string dialect_;
  std::string address_;
  std::string dir_;
  std::string schema_;
  std::shared_ptr<Database> admin_;
  std::shared_ptr<Container> container_;
};

inline std::string engineName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace parlo::store::sqlstore::testsupport

#define PARLO_ENGINE_SUITE(Suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite, ::testing::Values("sqlite", "postgres"), \
                           ::parlo::store::sqlstore::testsupport::engineName)
