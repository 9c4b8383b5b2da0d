#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "parlo/store/sqlstore/db.h"
#include "parlo/store/sqlstore/engines.h"
#include "parlo/store/store.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;
using util::Result;

namespace {

// Locked, read-only, full or failing storage may pass; anything else is the statement's own.
const util::ErrorCode& sqliteCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return store::ErrStoreUnavailable;
    default:
      return store::ErrStoreRefused;
  }
}

Error sqliteError(sqlite3* db, std::string_view what) {
  const int rc = sqlite3_extended_errcode(db);
  return Error(sqliteCode(rc), fmt::format("{}: {} (code {})", what, sqlite3_errmsg(db), rc));
}

class SQLiteConnection final : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  ~SQLiteConnection() override {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
    for (auto& [sql, stmt] : scripts_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Result<QueryResult> run(const std::string& sql, const std::vector<Value>& args) override {
    auto prepared = prepare(sql);
    if (!prepared) return fail(prepared.error());
    sqlite3_stmt* raw = *prepared;
    // The statement is kept for the next run of the same text, reset so that it holds no
    // lock and no bound value between runs.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{raw};
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) > args.size()) {
      return fail(Error(fmt::format("sqlite: statement wants {} parameters, {} given",
                                    sqlite3_bind_parameter_count(raw), args.size())));
    }
    for (std::size_t i = 0; i < args.size() && static_cast<int>(i) < sqlite3_bind_parameter_count(raw); ++i) {
      const int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      const Value& v = args[i];
      if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(raw, idx);
      } else if (auto* n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(raw, idx, *n);
      } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(raw, idx, *d);
      } else if (auto* b = std::get_if<bool>(&v)) {
        rc = sqlite3_bind_int(raw, idx, *b ? 1 : 0);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        // Bound in place: the arguments outlive the run, and the reset above unbinds them
        // before it returns, so SQLite need not copy a session's bytes for each write.
        rc = sqlite3_bind_text64(raw, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (auto* by = std::get_if<Bytes>(&v)) {
        // A zero-length blob must still be a blob, not NULL.
        static const std::uint8_t empty = 0;
        rc = sqlite3_bind_blob64(raw, idx, by->empty() ? &empty : by->data(), by->size(), SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) return fail(sqliteError(db_, "sqlite: bind"));
    }
    QueryResult out;
    const int ncol = sqlite3_column_count(raw);
    for (;;) {
      const int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(sqliteError(db_, "sqlite: step"));
      std::vector<Value> cols;
      cols.reserve(static_cast<std::size_t>(ncol));
      for (int c = 0; c < ncol; ++c) {
        switch (sqlite3_column_type(raw, c)) {
          case SQLITE_INTEGER:
            cols.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(raw, c)));
            break;
          case SQLITE_FLOAT:
            cols.emplace_back(sqlite3_column_double(raw, c));
            break;
          case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
            cols.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
            break;
          }
          case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, c));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(raw, c));
            cols.emplace_back(p == nullptr ? Bytes{} : Bytes(p, p + n));
            break;
          }
          default:
            cols.emplace_back(std::monostate{});
        }
      }
      out.rows.emplace_back(std::move(cols));
    }
    out.affected = sqlite3_changes64(db_);
    return out;
  }

  Result<void> script(const std::string& sql) override {
    // The transaction control a write runs around its statements (BEGIN, COMMIT, a savepoint
    // and its release) is one short statement run again and again: kept prepared like any
    // other instead of parsed on each run. Texts of several statements go to sqlite3_exec.
    if (auto it = scripts_.find(sql); it != scripts_.end()) return stepOnce(it->second);
    if (const auto single = prepareSingle(sql); single.has_value()) {
      if (!*single) return fail(single->error());
      return stepOnce(**single);
    }
    char* msg = nullptr;
    if (const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
      Error e(sqliteCode(rc), fmt::format("sqlite: {}", msg != nullptr ? msg : "error"));
      sqlite3_free(msg);
      return fail(e);
    }
    return util::ok();
  }

  bool writes(const std::string& sql) override {
    auto prepared = prepare(sql);
    // A text that does not prepare goes the write way, where its run reports why.
    return !prepared || sqlite3_stmt_readonly(*prepared) == 0;
  }

  bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // The store runs a small fixed set of statements over and over (a session read and write
  // per message); parsing each again cost more than running it. Texts with their values
  // inlined would fill the cache, so it is bounded and simply emptied when full.
  static constexpr std::size_t kMaxPrepared = 128;
  // Kept for the connection's life: where SQLite is built with a lookaside pool, their memory
  // comes from the heap instead, and the small pool is left to the statements' own work.
  static constexpr unsigned kPrepareFlags = SQLITE_PREPARE_PERSISTENT;

  Result<sqlite3_stmt*> prepare(const std::string& sql) {
    // A write asks writes() and then runs the same text: the second look needs no hashing.
    if (last_ != nullptr && *lastText_ == sql) return last_;
    if (auto it = prepared_.find(sql); it != prepared_.end()) return remember(it->first, it->second);
    sqlite3_stmt* raw = nullptr;
    const std::string engine = sqliteParameters(sql);
    if (sqlite3_prepare_v3(db_, engine.c_str(), static_cast<int>(engine.size()), kPrepareFlags, &raw, nullptr) !=
        SQLITE_OK) {
      return fail(sqliteError(db_, "sqlite: prepare"));
    }
    // A text of only blanks or comments prepares to no statement at all.
    if (raw == nullptr) return fail(Error("sqlite: prepare: no statement"));
    return remember(keep(prepared_, sql, raw), raw);
  }

  sqlite3_stmt* remember(const std::string& text, sqlite3_stmt* raw) {
    lastText_ = &text;
    last_ = raw;
    return raw;
  }

  // The text prepared and kept when it is exactly one statement; nothing when it holds more
  // (or none), which is then no error of its own: sqlite3_exec runs and judges it.
  std::optional<Result<sqlite3_stmt*>> prepareSingle(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), kPrepareFlags, &raw, &tail) != SQLITE_OK) {
      return std::nullopt;
    }
    const char* end = sql.c_str() + sql.size();
    while (tail != nullptr && tail < end && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
    if (raw == nullptr || tail != end) {
      sqlite3_finalize(raw);
      return std::nullopt;
    }
    keep(scripts_, sql, raw);
    return Result<sqlite3_stmt*>(raw);
  }

  // The text as the cache holds it, which stays put until the cache is emptied.
  const std::string& keep(std::unordered_map<std::string, sqlite3_stmt*>& cache, const std::string& sql,
                          sqlite3_stmt* raw) {
    if (cache.size() >= kMaxPrepared) {
      for (auto& [text, stmt] : cache) sqlite3_finalize(stmt);
      cache.clear();
      last_ = nullptr;
      lastText_ = nullptr;
    }
    return cache.emplace(sql, raw).first->first;
  }

  // Runs a kept statement that returns no rows of interest to its end.
  Result<void> stepOnce(sqlite3_stmt* raw) {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(raw);
    if (rc != SQLITE_DONE) {
      Error e = sqliteError(db_, "sqlite");
      sqlite3_reset(raw);
      return fail(e);
    }
    sqlite3_reset(raw);
    return util::ok();
  }

  sqlite3* db_;
  // Statements with "$N" parameters, by their text as written.
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
  // Scripts of one statement, as sqlite3_exec would have run them (no parameters to rewrite).
  std::unordered_map<std::string, sqlite3_stmt*> scripts_;
  // The statement prepare() gave last, and its text in prepared_.
  sqlite3_stmt* last_ = nullptr;
  const std::string* lastText_ = nullptr;
};

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

bool isPragmaValue(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<SQLiteAddress> parseSQLiteAddress(std::string_view address) {
  SQLiteAddress out;
  std::string_view rest = address;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
  if (out.path.rfind("file:", 0) == 0) out.path = out.path.substr(5);
  out.memory = out.path.empty() || out.path == ":memory:" || out.path.rfind(":memory:", 0) == 0;
  std::vector<std::string> kept;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    const std::string key(part.substr(0, eq));
    const std::string value = percentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (key == "_pragma") {
      // name(value) or name=value
      std::string name = value;
      std::string arg;
      if (auto p = value.find('('); p != std::string::npos && value.back() == ')') {
        name = value.substr(0, p);
        arg = value.substr(p + 1, value.size() - p - 2);
      } else if (auto e = value.find('='); e != std::string::npos) {
        name = value.substr(0, e);
        arg = value.substr(e + 1);
      }
      if (!isIdentifier(name) || !isPragmaValue(arg)) {
        return fail(Error(fmt::format("invalid _pragma parameter {}", util::Quote(value))));
      }
      out.pragmas.emplace_back(name, arg);
    } else if (key == "_busy_timeout") {
      auto n = util::ParseInt(value);
      if (!n || *n < 0) return fail(Error(fmt::format("invalid _busy_timeout parameter {}", util::Quote(value))));
      out.busyTimeoutMs = static_cast<int>(*n);
    } else if (key == "_journal_mode") {
      if (!isIdentifier(value)) {
        return fail(Error(fmt::format("invalid _journal_mode parameter {}", util::Quote(value))));
      }
      out.journalMode = value;
    } else if (key == "_foreign_keys" || key == "_fk") {
      auto b = util::ParseBool(value);
      if (!b) return fail(Error(fmt::format("invalid {} parameter {}", key, util::Quote(value))));
      out.pragmas.emplace_back("foreign_keys", *b ? "1" : "0");
    } else {
      kept.emplace_back(part);
    }
  }
  out.uri = "file:" + out.path;
  for (std::size_t i = 0; i < kept.size(); ++i) out.uri += (i == 0 ? "?" : "&") + kept[i];
  return out;
}

Result<std::unique_ptr<Connection>> openSQLite(const SQLiteAddress& addr) {
  // The device store holds private keys: the file is created for its owner only.
  if (!addr.memory) {
    const int fd = ::open(addr.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error(fmt::format("failed to create {}: {}", addr.path, std::strerror(errno))));
    ::close(fd);
  }
  // SQLite keeps memory statistics, which nothing here reads, under one process-wide mutex
  // taken on every allocation of every connection: with many instances' stores busy at once it
  // is contended on nearly every statement. Off before the library initialises; once it has,
  // the call is refused and changes nothing.
  static std::once_flag noMemoryStatistics;
  std::call_once(noMemoryStatistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(addr.uri.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<SQLiteConnection>(raw);
  if (rc != SQLITE_OK) return fail(sqliteError(raw, "sqlite: open"));
  sqlite3_busy_timeout(raw, addr.busyTimeoutMs);
  std::string setup = "PRAGMA foreign_keys = ON;";
  if (!addr.memory) setup += fmt::format("PRAGMA journal_mode = {};", addr.journalMode);
  for (const auto& [name, value] : addr.pragmas) {
    setup += value.empty() ? fmt::format("PRAGMA {};", name) : fmt::format("PRAGMA {} = {};", name, value);
  }
  // Connections that open a fresh file at once race to switch it to WAL, and SQLite refuses
  // the losers at once rather than through the busy handler (waiting there could deadlock):
  // the settings are tried again for as long as the busy timeout allows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(addr.busyTimeoutMs);
  for (;;) {
    auto r = conn->script(setup);
    if (r) break;
    if ((sqlite3_errcode(raw) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return fail(Error::wrap("failed to apply connection settings", r.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace parlo::store::sqlstore
