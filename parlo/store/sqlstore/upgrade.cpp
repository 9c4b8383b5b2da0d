/*
 * Turns SQL upgrade files into a table of schema steps indexed by source version, and moves a
 * database along it to the latest version. Each file's first line is parsed into a step, and the
 * steps are gathered into a table that is built once for the carried files. The upgrade first
 * makes sure the version table has both its columns, then applies one step per locked turn. The
 * single row of that table is the only record of progress: every turn reads it afresh, and a step
 * replaces it in the transaction that runs its SQL.
 */
#include "parlo/store/sqlstore/upgrade.h"

#include <limits>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "parlo/util/strconv.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;
using util::Result;

// Only the first line is parsed, but `sql` keeps the whole content, since the header is itself an
// SQL comment. `sql` is a view, so the content must outlive the step. "-- v0 -> v14 (compatible
// with v8+): x" gives from 0, to 14, compat 8; "-- v3: x" gives 2, 3, 3.
Result<UpgradeStep> parseUpgradeHeader(std::string_view content) {
  static const std::regex header(R"(^-- (?:v(\d+) -> )?v(\d+)(?: \(compatible with v(\d+)\+\))?: (.+)$)");
  const std::string first(content.substr(0, content.find('\n')));
  std::smatch m;
  if (!std::regex_match(first, m, header)) {
    return fail(Error(fmt::format("invalid upgrade file header {}", util::Quote(first))));
  }
  // A version too large for an int is no header of ours, like any other malformed one.
  auto version = [&](const std::ssub_match& digits) -> std::optional<int> {
    auto v = util::ParseInt(digits.str());
    if (!v || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
  };
  const auto to = version(m[2]);
  // Without a written source the step starts one version below its target. The test of `to` keeps
  // an unreadable target from being dereferenced before the check below.
  const auto from = m[1].matched ? version(m[1]) : to ? std::optional<int>(*to - 1) : std::nullopt;
  const auto compat = m[3].matched ? version(m[3]) : to;
  if (!to || !from || !compat) return fail(Error(fmt::format("invalid upgrade file header {}", util::Quote(first))));
  UpgradeStep step;
  step.to = *to;
  step.from = *from;
  step.compat = *compat;
  step.description = m[4].str();
  step.sql = content;
  // "-- v0: x" ends up here with from -1, which could not index the table. A step that does not
  // raise the version would make the upgrade loop run it again and again.
  if (step.from < 0 || step.from >= step.to) {
    return fail(Error(fmt::format("invalid upgrade step v{} -> v{}", step.from, step.to)));
  }
  return step;
}

// Files may come in any order, and versions at which no step starts stay empty. The size, and so
// latest(), is the highest source version plus one: steps 0->14 and 13->14 give 14.
Result<UpgradeTable> buildUpgradeTable(const std::vector<UpgradeFile>& files) {
  UpgradeTable table;
  for (const auto& f : files) {
    auto step = parseUpgradeHeader(f.content);
    if (!step) return fail(Error::wrap(fmt::format("failed to read {}", f.name), step.error()));
    const auto from = static_cast<std::size_t>(step->from);
    // Only ever grows the list, so a lower source version read later keeps the entries above it.
    if (table.byFrom.size() <= from) table.byFrom.resize(from + 1);
    if (table.byFrom[from]) return fail(Error(fmt::format("two upgrade steps start at v{}", from)));
    table.byFrom[from] = *step;
  }
  return table;
}

const UpgradeTable& deviceStoreUpgrades() {
  static const UpgradeTable table = [] {
    auto t = buildUpgradeTable(upgradeFiles());
    // The files are part of the build; a bad header is caught by the tests.
    return t ? *t : UpgradeTable{};
  }();
  return table;
}

namespace {

// EXISTS yields a row whatever the answer, so the row is read without a check for its absence. On
// PostgreSQL only the current schema counts; a table of the same name elsewhere is not found.
Result<bool> versionTableExists(const util::Context& ctx, Database& db, std::string_view table) {
  const char* q = db.dialect() == Dialect::SQLite
                      ? "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1)"
                      : "SELECT EXISTS(SELECT 1 FROM information_schema.tables WHERE table_schema=current_schema() "
                        "AND table_name=$1)";
  auto row = db.queryRow(ctx, q, {std::string(table)});
  if (!row) return fail(row.error());
  return (*row)->boolean(0);
}

Result<bool> compatColumnExists(const util::Context& ctx, Database& db, std::string_view table) {
  const char* q = db.dialect() == Dialect::SQLite
                      ? "SELECT EXISTS(SELECT 1 FROM pragma_table_info($1) WHERE name='compat')"
                      : "SELECT EXISTS(SELECT 1 FROM information_schema.columns WHERE table_schema=current_schema() "
                        "AND table_name=$1 AND column_name='compat')";
  auto row = db.queryRow(ctx, q, {std::string(table)});
  if (!row) return fail(row.error());
  return (*row)->boolean(0);
}

}  // namespace

// An empty table reads as version 0, compat 0, which is a fresh database.
Result<SchemaVersion> readSchemaVersion(const util::Context& ctx, Database& db, std::string_view table) {
  // An identifier cannot be a bound parameter, so the table name is formatted into the text.
  auto row = db.queryRow(ctx, fmt::format("SELECT version, compat FROM {} LIMIT 1", table));
  if (!row) return fail(row.error());
  SchemaVersion v;
  if (!*row) return v;
  auto version = (*row)->nullableInt64(0);
  auto compat = (*row)->nullableInt64(1);
  if (!version) return fail(version.error());
  if (!compat) return fail(compat.error());
  v.version = static_cast<int>(version->value_or(0));
  v.compat = static_cast<int>(compat->value_or(0));
  // A row from before the compat column holds NULL there and counts as compatible with its own
  // version only: (5, NULL) reads as 5, 5.
  if (v.compat == 0) v.compat = v.version;
  return v;
}

Result<void> upgrade(const util::Context& ctx, Database& db, const UpgradeTable& steps, std::string_view table) {
  if (db.dialect() == Dialect::SQLite) {
    auto fk = db.queryRow(ctx, "PRAGMA foreign_keys");
    if (!fk) return fail(Error::wrap("failed to check if foreign keys are enabled", fk.error()));
    auto on = *fk ? (*fk)->int64(0) : Result<std::int64_t>(0);
    if (!on) return fail(Error::wrap("failed to check if foreign keys are enabled", on.error()));
    if (*on != 1) return fail(Error(ErrForeignKeysDisabled));
  }

  // Many clients open the same database at start-up, and on a fresh database their first
  // CREATE TABLE statements collide. So every step runs in a turn of its own (SQLite's write
  // lock, taken when its transaction begins; an advisory lock on PostgreSQL) and re-reads the
  // version that another opener may have moved on.
  auto inTurn = [&](const std::function<Result<void>(const util::Context&)>& work) -> Result<void> {
    return db.doTxn(ctx, [&](const util::Context& tx) -> Result<void> {
      if (db.dialect() == Dialect::Postgres) {
        // The lock lasts until the transaction ends, so nothing releases it explicitly. Its key
        // comes from the table name, so openers sharing a version table wait for each other.
        if (auto l = db.queryRow(tx, "SELECT pg_advisory_xact_lock(hashtext($1))", {std::string(table)}); !l) {
          return fail(Error::wrap("failed to lock the database for upgrading", l.error()));
        }
      }
      // The work must pass this context on to its statements, or they would run outside the turn.
      return work(tx);
    });
  };

  auto prepared = inTurn([&](const util::Context& tx) -> Result<void> {
    auto exists = versionTableExists(tx, db, table);
    if (!exists) return fail(Error::wrap("failed to check if version table exists", exists.error()));
    if (*exists) {
      auto compat = compatColumnExists(tx, db, table);
      if (!compat) return fail(Error::wrap("failed to check if version table is up to date", compat.error()));
      if (!*compat) {
        // An existing row gets NULL in the new column, which readSchemaVersion handles.
        if (auto r = db.exec(tx, fmt::format("ALTER TABLE {} ADD COLUMN compat INTEGER", table)); !r) {
          return fail(Error::wrap("failed to add compat column to version table", r.error()));
        }
      }
    } else if (auto r = db.exec(tx, fmt::format("CREATE TABLE {} (version INTEGER, compat INTEGER)", table)); !r) {
      return fail(Error::wrap("failed to create version table", r.error()));
    }
    return util::ok();
  });
  if (!prepared) return prepared;

  const int latest = steps.latest();
  for (bool done = false; !done;) {
    auto r = inTurn([&](const util::Context& tx) -> Result<void> {
      auto current = readSchemaVersion(tx, db, table);
      if (!current) return fail(current.error());
      // The test is on compat, not version: with latest 14, a database at v20 compatible down to
      // v12 is accepted and left as it is, while one compatible down to v18 is refused.
      if (current->compat > latest) {
        return fail(
            Error::withCause(fmt::format("{}: currently on v{} (compatible down to v{}), latest known: v{}",
                                         ErrUnsupportedDatabaseVersion.text, current->version, current->compat, latest),
                             Error(ErrUnsupportedDatabaseVersion)));
      }
      // Versions without a step are passed over: at v1, with no step starting there, the one from
      // v2 runs. The bound is tested before the index, so a newer database's version never reaches
      // the list.
      int v = current->version;
      while (v < latest && !steps.byFrom[static_cast<std::size_t>(v)]) ++v;
      if (v >= latest) {
        done = true;
        return util::ok();
      }
      const auto& step = steps.byFrom[static_cast<std::size_t>(v)];
      // The script and the new version row take effect together. If 2->3 fails, the row still says
      // 2 and a later run tries that step again.
      auto applied = db.doTxn(tx, [&](const util::Context& stepTx) -> Result<void> {
        if (auto s = db.script(stepTx, std::string(step->sql)); !s) return s;
        // Delete and insert also work on a fresh, empty table, where an update would change
        // nothing, and leave the one row that readSchemaVersion expects.
        if (auto d = db.exec(stepTx, fmt::format("DELETE FROM {}", table)); !d) return fail(d.error());
        if (auto i = db.exec(stepTx, fmt::format("INSERT INTO {} (version, compat) VALUES ($1, $2)", table),
                             {std::int64_t{step->to}, std::int64_t{step->compat}});
            !i) {
          return fail(i.error());
        }
        return util::ok();
      });
      if (!applied) {
        return fail(Error::wrap(fmt::format("failed to run upgrade v{}->v{}", step->from, step->to), applied.error()));
      }
      // `done` is still false, so another turn follows and rereads the version; another opener may
      // have gone further in between.
      return util::ok();
    });
    // Steps of earlier turns are already committed and stay.
    if (!r) return r;
  }
  return util::ok();
}

}  // namespace parlo::store::sqlstore
