#include <libpq-fe.h>
#include <poll.h>
#include <strings.h>

#include <fmt/format.h>

#include "parlo/store/sqlstore/db.h"
#include "parlo/store/sqlstore/engines.h"
#include "parlo/store/store.h"
#include "parlo/util/bytes.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;
using util::Result;

namespace {

constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// libpq sends a text parameter as a C string, so a NUL byte would cut the value short where it
// stands; no text column can hold one. It becomes U+FFFD, as in every text the gateway stores.
std::string storableText(const std::string& s) {
  if (s.find('\0') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    if (ch == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether a failure with this SQLSTATE may pass on its own: the connection or the server
// (class 08, operator intervention 57P), resources (53), a conflict with another transaction
// (40). A statement the server refused for what it holds or says fails again.
bool transientState(std::string_view state) {
  return state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0 || state.rfind("53", 0) == 0 ||
         state.rfind("40", 0) == 0;
}

Result<Value> decodeColumn(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value{};
  const char* p = PQgetvalue(res, row, col);
  const auto n = static_cast<std::size_t>(PQgetlength(res, row, col));
  const std::string_view text(p, n);
  switch (PQftype(res, col)) {
    case kBoolOid:
      return Value{text == "t"};
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      auto v = util::ParseInt(text);
      if (!v) return fail(v.error());
      return Value{*v};
    }
    case kFloat4Oid:
    case kFloat8Oid:
      return Value{std::stod(std::string(text))};
    case kByteaOid: {
      if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
        return fail(Error("postgres: unexpected bytea text form"));
      }
      Bytes out;
      out.reserve((text.size() - 2) / 2);
      for (std::size_t i = 2; i < text.size(); i += 2) {
        const int hi = parlo::util::hexDigitValue(text[i]);
        const int lo = parlo::util::hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return fail(Error("postgres: unexpected bytea text form"));
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
      return Value{std::move(out)};
    }
    default:
      return Value{std::string(text)};
  }
}

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Result<QueryResult> run(const std::string& sql, const std::vector<Value>& args) override {
    std::vector<Oid> types(args.size(), 0);
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0);
    std::vector<int> formats(args.size(), 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      if (auto* n = std::get_if<std::int64_t>(&v)) {
        types[i] = kInt8Oid;
        texts[i] = std::to_string(*n);
      } else if (auto* d = std::get_if<double>(&v)) {
        types[i] = kFloat8Oid;
        texts[i] = fmt::format("{}", *d);
      } else if (auto* b = std::get_if<bool>(&v)) {
        types[i] = kBoolOid;
        texts[i] = *b ? "true" : "false";
      } else if (auto* s = std::get_if<std::string>(&v)) {
        // Left untyped so that the server takes the column's type (uuid, text). Sent from the
        // argument itself unless a NUL byte has to be replaced.
        if (s->find('\0') == std::string::npos) {
          values[i] = s->c_str();
          lengths[i] = static_cast<int>(s->size());
          continue;
        }
        texts[i] = storableText(*s);
      } else if (auto* by = std::get_if<Bytes>(&v)) {
        // Sent in binary from the argument itself: a session's bytes are not copied per write.
        // An empty value still needs a pointer, since none would mean NULL.
        static const char empty = 0;
        types[i] = kByteaOid;
        formats[i] = 1;
        values[i] = by->empty() ? &empty : reinterpret_cast<const char*>(by->data());
        lengths[i] = static_cast<int>(by->size());
        continue;
      } else {
        continue;  // NULL
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    ResultPtr res(PQexecParams(conn_, sql.c_str(), static_cast<int>(args.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), 0),
                  &PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(resultError(res.get()));
    QueryResult out;
    const int nrows = PQntuples(res.get());
    const int ncols = PQnfields(res.get());
    out.rows.reserve(static_cast<std::size_t>(nrows));
    for (int r = 0; r < nrows; ++r) {
      std::vector<Value> cols;
      cols.reserve(static_cast<std::size_t>(ncols));
      for (int c = 0; c < ncols; ++c) {
        auto v = decodeColumn(res.get(), r, c);
        if (!v) return fail(v.error());
        cols.push_back(std::move(*v));
      }
      out.rows.emplace_back(std::move(cols));
    }
    const char* affected = PQcmdTuples(res.get());
    if (affected != nullptr && *affected != '\0') out.affected = std::strtoll(affected, nullptr, 10);
    return out;
  }

  Result<void> script(const std::string& sql) override {
    ResultPtr res(PQexec(conn_, sql.c_str()), &PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(resultError(res.get()));
    return util::ok();
  }

  bool broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

  // The store's reads are plain SELECTs with no side effect, which a broken connection may run
  // a second time; anything else counts as a write. A SELECT that changes something (a
  // sequence, a setting) must not come through here as a read.
  bool writes(const std::string& sql) override {
    const auto start = sql.find_first_not_of(" \t\n");
    return start == std::string::npos || strncasecmp(sql.c_str() + start, "SELECT", 6) != 0;
  }

  // An idle session is sent nothing (nothing here listens for notifications), so one with
  // something to read, or at its end, is one the server ended: a restart or an administrator
  // says so before closing.
  bool endedWhileIdle() override {
    if (PQstatus(conn_) != CONNECTION_OK) return true;
    const int fd = PQsocket(conn_);
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  Error resultError(const PGresult* res) const {
    const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    std::string msg = res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    const bool transient = PQstatus(conn_) != CONNECTION_OK || state == nullptr || transientState(state);
    return Error(transient ? store::ErrStoreUnavailable : store::ErrStoreRefused,
                 fmt::format("postgres: {}{}", msg, state != nullptr ? fmt::format(" (SQLSTATE {})", state) : ""));
  }

  PGconn* conn_;
};

void ignoreNotice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Connection>> openPostgres(const std::string& address) {
  PGconn* raw = PQconnectdb(address.c_str());
  auto conn = std::make_unique<PostgresConnection>(raw);
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) {
    std::string msg = raw != nullptr ? PQerrorMessage(raw) : "out of memory";
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return fail(Error(store::ErrStoreUnavailable, fmt::format("postgres: {}", msg)));
  }
  PQsetNoticeProcessor(raw, &ignoreNotice, nullptr);
  return std::unique_ptr<Connection>(std::move(conn));
}

Result<std::shared_ptr<Database>> Database::open(std::string_view dialect, const std::string& address) {
  if (dialect == "postgres" || dialect == "pgx") {
    // Fail early on an unreachable server rather than on the first statement.
    auto first = openPostgres(address);
    if (!first) return fail(first.error());
    auto db = std::make_shared<Database>(
        Dialect::Postgres, [address] { return openPostgres(address); }, 10);
    db->sweepEndedEvery(std::chrono::seconds(5));
    db->adopt(std::move(*first));
    return db;
  }
  if (dialect.rfind("sqlite", 0) == 0 || dialect.rfind("litestream", 0) == 0) {
    auto addr = parseSQLiteAddress(address);
    if (!addr) return fail(addr.error());
    auto first = openSQLite(*addr);
    if (!first) return fail(first.error());
    // An in-memory database exists once per connection, so it gets exactly one.
    const std::size_t max = addr->memory ? 1 : 4;
    auto db = std::make_shared<Database>(
        Dialect::SQLite, [a = *addr] { return openSQLite(a); }, max);
    // Every device of the process writes to this one file, through SQLite's one writer, and
    // each commit waits for the disk: concurrent writes share commits rather than queue for
    // one each.
    if (!addr->memory) db->shareCommits(std::chrono::milliseconds(addr->busyTimeoutMs));
    db->adopt(std::move(*first));
    return db;
  }
  return fail(Error(ErrUnknownDialect, fmt::format("unknown dialect '{}'", dialect)));
}

}  // namespace parlo::store::sqlstore
