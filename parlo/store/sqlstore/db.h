#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/types/jid.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace parlo::store::sqlstore {

using Bytes = std::vector<std::uint8_t>;
// One parameter or column value; std::monostate is SQL NULL.
using Value = types::SQLValue;

enum class Dialect { Postgres, SQLite };

inline const util::ErrorCode ErrNoRows{"sql: no rows in result set"};
inline const util::ErrorCode ErrUnknownDialect{"unknown dialect"};

// One result row. The typed readers fail (never crash) when a column is missing or holds
// a value of another kind; NULL reads as the empty value unless the reader says otherwise.
class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  std::size_t size() const { return cols_.size(); }
  bool isNull(std::size_t i) const;
  const Value& at(std::size_t i) const;
  util::Result<std::string> text(std::size_t i) const;
  util::Result<std::optional<std::string>> nullableText(std::size_t i) const;
  util::Result<Bytes> bytes(std::size_t i) const;
  // As bytes, moving a blob column out instead of copying it (a session read hands its
  // bytes on): the column reads as empty afterwards.
  util::Result<Bytes> takeBytes(std::size_t i);
  util::Result<std::int64_t> int64(std::size_t i) const;
  util::Result<std::optional<std::int64_t>> nullableInt64(std::size_t i) const;
  util::Result<bool> boolean(std::size_t i) const;

 private:
  std::vector<Value> cols_;
};

struct QueryResult {
  std::vector<Row> rows;
  std::int64_t affected = 0;
};

// One engine connection. Statements are given as written, with "$N" parameters: a SQLite
// connection turns them into its "?N" when it first prepares a text.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual util::Result<QueryResult> run(const std::string& sql, const std::vector<Value>& args) = 0;
  // Several statements without parameters (schema files, BEGIN/COMMIT).
  virtual util::Result<void> script(const std::string& sql) = 0;
  // True once the connection can no longer be used; the pool drops it.
  virtual bool broken() const { return false; }
  // Asked of an idle connection before it is handed out: true when the server ended it
  // meanwhile (a restart), so that it is closed instead of used. Makes no round trip.
  virtual bool endedWhileIdle() { return false; }
  // False when the statement only reads, so that it needs neither the write lock nor a commit.
  virtual bool writes(const std::string& sql) {
    (void)sql;
    return true;
  }
  // True while a transaction is open. A statement may fail in a way that makes the engine
  // roll back the whole transaction, not only the statement; this tells which happened.
  virtual bool inTransaction() const { return false; }
};

class Database;

// An open transaction, carried in a Context so that every statement given that context
// (or one derived from it) runs inside it. Statements of one transaction are serialised.
struct Transaction;

// The device store's database: a pool of connections of one engine. Statements are
// written once with "$1", "$2", ...; on SQLite each "$" before a digit becomes "?".
// Safe for concurrent use.
class Database : public std::enable_shared_from_this<Database> {
 public:
  using Factory = std::function<util::Result<std::unique_ptr<Connection>>()>;

  Database(Dialect dialect, Factory factory, std::size_t maxConnections);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // "postgres"/"pgx" with a libpq address, "sqlite*"/"litestream*" with a file address.
  static util::Result<std::shared_ptr<Database>> open(std::string_view dialect, const std::string& address);

  Dialect dialect() const { return dialect_; }

  // Affected-row count of a statement.
  util::Result<std::int64_t> exec(const util::Context& ctx, std::string_view sql, std::vector<Value> args = {});
  util::Result<std::vector<Row>> query(const util::Context& ctx, std::string_view sql, std::vector<Value> args = {});
  // The first row, or nothing when the query gives none.
  util::Result<std::optional<Row>> queryRow(const util::Context& ctx, std::string_view sql,
                                            std::vector<Value> args = {});
  util::Result<QueryResult> run(const util::Context& ctx, std::string_view sql, std::vector<Value> args);
  // Multi-statement SQL without parameters, inside the context's transaction when it has one.
  util::Result<void> script(const util::Context& ctx, const std::string& sql);

  // Runs work in one transaction: committed when it succeeds, rolled back otherwise. A
  // context that already carries a transaction of this database is joined, not nested.
  util::Result<void> doTxn(const util::Context& ctx,
                           const std::function<util::Result<void>(const util::Context&)>& work);
  // As doTxn, for work whose commit nothing it wrote can refuse (no deferred constraints). On
  // a database that shares commits, such a transaction that finds another of its kind holding
  // the writer joins it: the work runs in that transaction, inside a savepoint of its own,
  // once the ones before it have run, and all of them commit together. Each returns only once
  // that commit is durable, with its own work's outcome; a failed work is undone alone. One
  // that finds the writer free begins at once and commits as soon as nobody waits to join.
  util::Result<void> doJoinableTxn(const util::Context& ctx,
                                   const std::function<util::Result<void>(const util::Context&)>& work);
  // True when the context carries an open transaction of this database.
  bool inTxn(const util::Context& ctx) const;

  // The statement as the engine receives it.
  std::string rewrite(std::string_view sql) const;

  // Lets writes outside a transaction and transactions share commits, for an engine with one
  // writer at a time whose commit waits for the disk (a SQLite file): a write that finds the
  // writer busy is queued, and the next commit, that of the batch or of the transaction which
  // takes the writer next, carries every write queued by then. A write that finds the writer
  // idle goes alone at once; each caller returns only once its own commit is durable. A write
  // or transaction that cannot have the writer within `wait` fails as the engine's busy
  // timeout would. Call it before the database is shared.
  void shareCommits(std::chrono::milliseconds wait);
  // Looks at the idle connections every so often and closes those the server ended (a
  // restart), so that none is left half-open until a statement comes to find it. Call it
  // before the database is shared, once.
  void sweepEndedEvery(std::chrono::milliseconds every);

  void close();

 private:
  class Lease;
  struct Writer;
  struct PendingWrite;
  class WriterTurn;
  struct Joiner;
  // One joined transaction's work on the group's connection, in its savepoint; false when the
  // engine undid the whole transaction with it.
  bool runJoined(std::unique_ptr<Connection>& conn, const util::Context& ctx,
                 const std::function<util::Result<void>(const util::Context&)>& work, Joiner& self);
  // After self's work: the connection goes to the next transaction waiting to join, or, with
  // none, the group commits. Returns self's outcome once it is known.
  util::Result<void> passOn(std::unique_ptr<Connection> conn, Joiner& self);
  // A write outside a transaction on a database that shares commits, from a caller holding a
  // connection of the pool: used at once when the writer is free and nothing is queued,
  // given back before waiting otherwise.
  util::Result<QueryResult> sharedWrite(std::unique_ptr<Connection> conn, const std::string& stmt,
                                        const std::vector<Value>& args);
  // Runs the queued writes inside the connection's open transaction; false when the engine
  // undid what the transaction held before them.
  bool runQueued(Connection& conn, const std::vector<PendingWrite*>& batch);
  // Commits the connection's transaction. When that fails, each write of the batch that had
  // succeeded is run again alone, with its own outcome; with ownWork, the transaction's work
  // before the queued writes' savepoint is committed again without them.
  util::Result<void> commitQueued(Connection& conn, const std::vector<PendingWrite*>& batch, bool ownWork);
  // Writes a batch as the holder of the writer: alone as it is, or many in one commit.
  void writeBatch(const std::vector<PendingWrite*>& batch);
  util::Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> conn);
  // Takes a connection opened outside the pool into it.
  void adopt(std::unique_ptr<Connection> conn);
  std::shared_ptr<Transaction> txOf(const util::Context& ctx) const;

  struct Pool;
  Dialect dialect_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Writer> writer_;
};

// A statement whose row count does not matter.
util::Result<void> execute(Database& db, const util::Context& ctx, std::string_view sql, std::vector<Value> args = {});
// The first column of the first row as bytes, or nothing when there is no row.
util::Result<std::optional<Bytes>> queryBytes(Database& db, const util::Context& ctx, std::string_view sql,
                                              std::vector<Value> args = {});

// A statement's numbered parameters "$from" .. "$(from+count-1)" joined by ",".
std::string numberedParams(int from, std::size_t count);

}  // namespace parlo::store::sqlstore
