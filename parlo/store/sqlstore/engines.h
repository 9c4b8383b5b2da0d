#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlo/store/sqlstore/db.h"
#include "parlo/util/strconv.h"

namespace parlo::store::sqlstore {

// A SQLite address with the driver-style parameters taken out: "_pragma=name(value)"
// (repeatable), "_busy_timeout=ms" and "_journal_mode=mode". SQLite itself ignores them,
// so every connection applies them; foreign keys are on unless a pragma turns them off.
struct SQLiteAddress {
  std::string path;
  std::string uri;
  bool memory = false;
  int busyTimeoutMs = 5000;
  std::string journalMode = "WAL";
  std::vector<std::pair<std::string, std::string>> pragmas;
};

// The statement with each "$" before a digit made SQLite's "?", so that "$N" is the N-th
// parameter as on PostgreSQL.
std::string sqliteParameters(std::string_view sql);

util::Result<SQLiteAddress> parseSQLiteAddress(std::string_view address);
util::Result<std::unique_ptr<Connection>> openSQLite(const SQLiteAddress& addr);
util::Result<std::unique_ptr<Connection>> openPostgres(const std::string& address);

}  // namespace parlo::store::sqlstore
