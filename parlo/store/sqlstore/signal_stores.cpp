#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "parlo/store/sqlstore/sqlstore.h"
#include "parlo/util/mutex.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;

std::string likePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Value jidValue(const JID& jid) {
  auto v = jid.Value();
  if (!v) return Value{};
  return Value{*v};
}

SQLStore::SQLStore(std::shared_ptr<Database> db, util::log::LoggerPtr log, const JID& jid)
    : db_(std::move(db)), log_(log ? std::move(log) : util::log::Noop()), jid_(jid.String()) {}

// ---- identities ------------------------------------------------------------------------

Result<void> SQLStore::PutIdentity(const Context& ctx, std::string_view address, const Bytes& key) {
  return execute(*db_, ctx,
                 "INSERT INTO parlo_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
                 "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
                 {jid_, std::string(address), key});
}

// Every device address of the user: "<phone>:" matched as a literal prefix, so neither
// a longer number nor the "_" of a LID address widens the match.
Result<void> SQLStore::DeleteAllIdentities(const Context& ctx, std::string_view phone) {
  return execute(*db_, ctx, "DELETE FROM parlo_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
                 {jid_, likePrefix(std::string(phone) + ":")});
}

Result<void> SQLStore::DeleteIdentity(const Context& ctx, std::string_view address) {
  return execute(*db_, ctx, "DELETE FROM parlo_identity_keys WHERE our_jid=$1 AND their_id=$2",
                 {jid_, std::string(address)});
}

Result<bool> SQLStore::IsTrustedIdentity(const Context& ctx, std::string_view address, const Bytes& key) {
  auto row = db_->queryRow(ctx, "SELECT identity FROM parlo_identity_keys WHERE our_jid=$1 AND their_id=$2",
                           {jid_, std::string(address)});
  if (!row) return fail(row.error());
  if (!*row) return true;
  auto stored = (*row)->bytes(0);
  if (!stored) return fail(stored.error());
  if (stored->size() != 32) return fail(Error(ErrInvalidLength));
  return *stored == key;
}

// ---- sessions --------------------------------------------------------------------------

Result<std::optional<Bytes>> SQLStore::GetSession(const Context& ctx, std::string_view address) {
  return queryBytes(*db_, ctx, "SELECT session FROM parlo_sessions WHERE our_jid=$1 AND their_id=$2",
                    {jid_, std::string(address)});
}

Result<bool> SQLStore::HasSession(const Context& ctx, std::string_view address) {
  auto row = db_->queryRow(ctx, "SELECT true FROM parlo_sessions WHERE our_jid=$1 AND their_id=$2",
                           {jid_, std::string(address)});
  if (!row) return fail(row.error());
  return row->has_value();
}

namespace {

// The statement that reads the sessions of `count` addresses ($2 on). On SQLite a send's few
// devices are looked up one by one in a single statement: it answers an IN list on the key by
// first building a temporary index of the list, which made such a read about a third slower.
// PostgreSQL reads the list faster than the lookups; past a handful the list is the cheaper
// form on both, and a compound statement's branches are limited.
std::string manySessionsQuery(Dialect dialect, std::size_t count) {
  constexpr std::size_t kPointLookups = 8;
  static const std::array<std::string, kPointLookups + 1> pointLookups = [] {
    std::array<std::string, kPointLookups + 1> out;
    for (std::size_t n = 1; n <= kPointLookups; ++n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out[n] += " UNION ALL ";
        out[n] += fmt::format("SELECT their_id, session FROM parlo_sessions WHERE our_jid=$1 AND their_id=${}", i + 2);
      }
    }
    return out;
  }();
  if (dialect == Dialect::SQLite && count <= kPointLookups) return pointLookups[count];
  return fmt::format("SELECT their_id, session FROM parlo_sessions WHERE our_jid=$1 AND their_id IN ({})",
                     numberedParams(2, count));
}

std::string sessionsUpsertText(std::size_t rows) {
  std::string sql = "INSERT INTO parlo_sessions (our_jid, their_id, session) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const int p = static_cast<int>(3 * i) + 1;
    sql += fmt::format("{}(${}, ${}, ${})", i > 0 ? ", " : "", p, p + 1, p + 2);
  }
  sql += " ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
  return sql;
}

// The write-back of `rows` sessions, into `longer` when it is not one of the kept texts. A
// send writes back the few devices it encrypted for, so the texts for those counts are made
// once rather than formatted row by row on every send.
const std::string& sessionsUpsert(std::size_t rows, std::string& longer) {
  constexpr std::size_t kKept = 16;
  static const std::array<std::string, kKept + 1> kept = [] {
    std::array<std::string, kKept + 1> out;
    for (std::size_t n = 1; n <= kKept; ++n) out[n] = sessionsUpsertText(n);
    return out;
  }();
  if (rows <= kKept) return kept[rows];
  longer = sessionsUpsertText(rows);
  return longer;
}

}  // namespace

Result<std::unordered_map<std::string, Bytes>> SQLStore::GetManySessions(const Context& ctx,
                                                                         const std::vector<std::string>& addresses) {
  std::unordered_map<std::string, Bytes> out;
  if (addresses.empty()) return out;
  std::vector<Value> args;
  args.reserve(addresses.size() + 1);
  args.emplace_back(jid_);
  for (const auto& a : addresses) {
    args.emplace_back(a);
    out.emplace(a, Bytes{});
  }
  auto rows = db_->query(ctx, manySessionsQuery(db_->dialect(), addresses.size()), std::move(args));
  if (!rows) return fail(rows.error());
  for (auto& row : *rows) {
    auto addr = row.text(0);
    auto session = row.takeBytes(1);
    if (!addr) return fail(addr.error());
    if (!session) return fail(session.error());
    out[*addr] = std::move(*session);
  }
  return out;
}

Result<void> SQLStore::PutSession(const Context& ctx, std::string_view address, const Bytes& session) {
  return execute(*db_, ctx,
                 "INSERT INTO parlo_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
                 "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                 {jid_, std::string(address), session});
}

// A send's write-back: the rows go in as few statements as the parameter limits allow, all in
// one transaction, since parsing a statement per row cost more than the writes themselves.
Result<void> SQLStore::PutManySessions(const Context& ctx, const std::unordered_map<std::string, Bytes>& sessions) {
  if (sessions.empty()) return util::ok();
  constexpr std::size_t kRowsPerStatement = 300;  // 3 parameters a row, under SQLite's oldest limit of 999
  std::vector<const std::pair<const std::string, Bytes>*> rows;
  rows.reserve(sessions.size());
  for (const auto& row : sessions) rows.push_back(&row);
  // One statement is atomic on its own: a transaction around it would only add its BEGIN.
  auto write = [&](const Context& tx) -> Result<void> {
    for (std::size_t from = 0; from < rows.size(); from += kRowsPerStatement) {
      const std::size_t n = std::min(kRowsPerStatement, rows.size() - from);
      std::vector<Value> args;
      args.reserve(n * 3);
      for (std::size_t i = 0; i < n; ++i) {
        args.emplace_back(jid_);
        args.emplace_back(rows[from + i]->first);
        args.emplace_back(rows[from + i]->second);
      }
      std::string longer;
      if (auto r = execute(*db_, tx, sessionsUpsert(n, longer), std::move(args)); !r) return r;
    }
    return util::ok();
  };
  if (rows.size() <= kRowsPerStatement) return write(ctx);
  return db_->doTxn(ctx, write);
}

Result<void> SQLStore::DeleteAllSessions(const Context& ctx, std::string_view phone) {
  return execute(*db_, ctx, "DELETE FROM parlo_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
                 {jid_, likePrefix(std::string(phone) + ":")});
}

Result<void> SQLStore::DeleteSession(const Context& ctx, std::string_view address) {
  return execute(*db_, ctx, "DELETE FROM parlo_sessions WHERE our_jid=$1 AND their_id=$2",
                 {jid_, std::string(address)});
}

// ---- sender keys -----------------------------------------------------------------------

Result<void> SQLStore::PutSenderKey(const Context& ctx, std::string_view group, std::string_view user,
                                    const Bytes& session) {
  return execute(*db_, ctx,
                 "INSERT INTO parlo_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
                 "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
                 {jid_, std::string(group), std::string(user), session});
}

Result<std::optional<Bytes>> SQLStore::GetSenderKey(const Context& ctx, std::string_view group, std::string_view user) {
  return queryBytes(*db_, ctx,
                    "SELECT sender_key FROM parlo_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
                    {jid_, std::string(group), std::string(user)});
}

// ---- phone-number to LID move ----------------------------------------------------------

Result<void> SQLStore::MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) {
  const std::string P = pn.SignalAddressUser();
  const std::string L = lid.SignalAddressUser();
  {
    util::MutexLock lock(migratedMu_);
    if (!migratedPNSessions_.insert(P).second) return util::ok();
  }
  // The pattern is the literal "<P>:" prefix; replace() then only meets P at the start,
  // since what follows the colon is a device number.
  const std::string pattern = likePrefix(P + ":");
  std::int64_t sessions = 0, identities = 0, senderKeys = 0;
  struct Move {
    const char* copy;
    const char* remove;
    const char* copyErr;
    const char* removeErr;
    std::int64_t* count;
  };
  const Move moves[] = {
      {"INSERT INTO parlo_sessions (our_jid, their_id, session) SELECT our_jid, replace(their_id, $2, $3), session "
       "FROM parlo_sessions WHERE our_jid=$1 AND their_id LIKE $4 ESCAPE '\\' "
       "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
       "DELETE FROM parlo_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'", "failed to migrate sessions",
       "failed to delete extra sessions", &sessions},
      {"INSERT INTO parlo_identity_keys (our_jid, their_id, identity) SELECT our_jid, replace(their_id, $2, $3), "
       "identity FROM parlo_identity_keys WHERE our_jid=$1 AND their_id LIKE $4 ESCAPE '\\' "
       "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
       "DELETE FROM parlo_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
       "failed to migrate identity keys", "failed to delete extra identity keys", &identities},
      {"INSERT INTO parlo_sender_keys (our_jid, chat_id, sender_id, sender_key) SELECT our_jid, chat_id, "
       "replace(sender_id, $2, $3), sender_key FROM parlo_sender_keys WHERE our_jid=$1 AND sender_id LIKE $4 "
       "ESCAPE '\\' ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
       "DELETE FROM parlo_sender_keys WHERE our_jid=$1 AND sender_id LIKE $2 ESCAPE '\\'",
       "failed to migrate sender keys", "failed to delete extra sender keys", &senderKeys},
  };
  // Devices that first hear from a contact at once (a fleet linking) share one commit.
  auto r = db_->doJoinableTxn(ctx, [&](const Context& tx) -> Result<void> {
    for (const auto& m : moves) {
      auto n = db_->exec(tx, m.copy, {jid_, P, L, pattern});
      if (!n) return fail(Error::wrap(m.copyErr, n.error()));
      *m.count = *n;
      if (auto d = db_->exec(tx, m.remove, {jid_, pattern}); !d) return fail(Error::wrap(m.removeErr, d.error()));
    }
    return util::ok();
  });
  if (!r) return r;
  if (sessions > 0 || identities > 0 || senderKeys > 0) {
    log_->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", sessions, identities,
                senderKeys, P, L);
  } else {
    log_->Debugf("No sessions or sender keys found to migrate from {} to {}", P, L);
  }
  return util::ok();
}

}  // namespace parlo::store::sqlstore
