/*
 * Stores instance records in PostgreSQL through libpqxx, checks and makes their ids, and settles
 * which process owns an instance. Whole-record reads share the column list kColumns and the
 * positional reader readRow, so the two have to change together. Writes and listings run in the
 * pool's transactions, while single-row lookups go through its read path with prepared statements.
 * Texts are checked before they are written, and exceptions thrown inside a transaction come back
 * to the caller as failed Results. claimClient sits on top of the repository: it tries a
 * conditional update and reads the row again when that update matched nothing.
 */
#include "pkg/instance/repository.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include <pqxx/pqxx>

#include "parlo/util/random.h"
#include "parlo/util/strconv.h"
#include "pkg/console/console.h"

namespace meridian::instance {

using parlo::util::Error;
using parlo::util::ErrorCode;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// The names the migration gives the table's unique indexes.
constexpr std::string_view kTokenIndex = "idx_instances_token";
// Create looks for these two names in the text of a unique violation to choose the error it
// returns. If a migration renames an index, callers get the raw database error instead of
// ErrTokenInUse or ErrInstanceIdInUse.
constexpr std::string_view kPrimaryKey = "instances_pkey";

// Plain ASCII ranges, so the answer does not depend on the locale or on whether char is signed.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Text, flag and number columns are coalesced because as<T>() on a NULL field throws for these
// types. created_at takes two columns: its microseconds since the epoch, and whether it is NULL,
// since a coalesced 0 would otherwise look like a real time at the epoch.
constexpr const char* kColumns =
    "id::text, coalesce(name, ''), coalesce(token, ''), coalesce(webhook, ''), coalesce(rabbitmq_enable, ''),"
    " coalesce(web_socket_enable, ''), coalesce(nats_enable, ''), coalesce(jid, ''), coalesce(qrcode, ''),"
    " coalesce(connected, false), coalesce(expiration, 0), coalesce(disconnect_reason, ''), coalesce(events, ''),"
    " coalesce(os_name, ''), coalesce(proxy, ''), coalesce(client_name, ''),"
    " coalesce(floor(extract(epoch from created_at) * 1000000)::bigint, 0), created_at IS NULL,"
    " coalesce(always_online, false), coalesce(reject_call, false), coalesce(msg_reject_call, ''),"
    " coalesce(read_messages, false), coalesce(ignore_groups, false), coalesce(ignore_status, false)";
// The columns of kColumns, which readRow reads in order.
constexpr int kColumnCount = 24;

// Reads by position, with c advancing once per column. A column added to kColumns needs its read
// at the same place here and a higher kColumnCount; a swap of two text columns would go unnoticed
// by the compiler and at run time.
Instance readRow(const pqxx::row& r) {
  Instance i;
  int c = 0;
  i.Id = r[c++].as<std::string>();
  i.Name = r[c++].as<std::string>();
  i.Token = r[c++].as<std::string>();
  i.Webhook = r[c++].as<std::string>();
  i.RabbitmqEnable = r[c++].as<std::string>();
  i.WebSocketEnable = r[c++].as<std::string>();
  i.NatsEnable = r[c++].as<std::string>();
  i.Jid = r[c++].as<std::string>();
  i.Qrcode = r[c++].as<std::string>();
  i.Connected = r[c++].as<bool>();
  i.Expiration = r[c++].as<int64_t>();
  i.DisconnectReason = r[c++].as<std::string>();
  i.Events = r[c++].as<std::string>();
  i.OsName = r[c++].as<std::string>();
  i.Proxy = r[c++].as<std::string>();
  i.ClientName = r[c++].as<std::string>();
  const auto micros = r[c++].as<int64_t>();
  // The NULL flag is consumed in the condition itself, so c moves on whichever way the test goes
  // and the columns after it stay aligned. A row without a creation time keeps the default
  // CreatedAt.
  if (!r[c++].as<bool>()) {
    // Splits microseconds into whole seconds and non-negative nanoseconds, also before 1970, where
    // C++ division rounds toward zero. For -1 the quotient is 0 and the remainder -1, which gives
    // second -1 and 999999000 nanoseconds.
    i.CreatedAt = parlo::types::Time::Unix(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0),
                                           ((micros % 1000000 + 1000000) % 1000000) * 1000);
  }
  i.AlwaysOnline = r[c++].as<bool>();
  i.RejectCall = r[c++].as<bool>();
  i.MsgRejectCall = r[c++].as<std::string>();
  i.ReadMessages = r[c++].as<bool>();
  i.IgnoreGroups = r[c++].as<bool>();
  i.IgnoreStatus = r[c++].as<bool>();
  return i;
}

// libpq passes texts as C strings: one holding a NUL byte would be stored cut short.
Result<void> storable(std::initializer_list<std::pair<const char*, const std::string*>> texts) {
  // Stops at the first text that is refused and passes on its error. The list holds pointers, so
  // the strings have to outlive the call, which they do when it is used within one expression.
  for (const auto& [field, text] : texts) {
    if (auto r = checkStoredText(field, *text); !r) return r;
  }
  return parlo::util::ok();
}

// Keeps no rows between calls, just the pool. An update or delete that matches no row counts as
// success, because exec_params0 objects to returned rows and not to a zero count of affected ones;
// a single-row lookup that finds nothing gives ErrRecordNotFound.
class instanceRepository final : public InstanceRepository {
 public:
  explicit instanceRepository(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}

  Result<Instance> Create(Instance instance) override {
    // An id chosen by the caller is kept; an empty one is replaced before the insert, so the
    // returned record carries the id that was stored.
    if (instance.Id.empty()) instance.Id = newUUID();
    // The column keeps microseconds: the returned record says what a later read will say.
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Replaces any creation time the caller passed in. The same `now` is bound as $17 below, so
    // the record and the row get the same instant.
    instance.CreatedAt = parlo::types::Time::FromSystem(now);
    const auto& t = instance;
    if (auto r = storable({{"instanceId", &t.Id},
                           {"name", &t.Name},
                           {"token", &t.Token},
                           {"webhook", &t.Webhook},
                           {"rabbitmqEnable", &t.RabbitmqEnable},
                           {"websocketEnable", &t.WebSocketEnable},
                           {"natsEnable", &t.NatsEnable},
                           {"jid", &t.Jid},
                           {"qrcode", &t.Qrcode},
                           {"disconnectReason", &t.DisconnectReason},
                           {"events", &t.Events},
                           {"osName", &t.OsName},
                           {"proxy", &t.Proxy},
                           {"clientName", &t.ClientName},
                           {"msgRejectCall", &t.MsgRejectCall}});
        !r) {
      return fail(r.error());
    }
    // A token or id that another row holds is the caller's mistake, not a failed statement.
    const ErrorCode* taken = nullptr;
    // The lambda can only leave by returning or throwing, so the reason for a refusal travels out
    // through `taken`. It is consulted just when the transaction as a whole failed.
    auto r = exec([&](pqxx::work& tx) {
      const auto& i = instance;
      try {
        tx.exec_params0(
            "INSERT INTO instances (id, name, token, webhook, rabbitmq_enable, web_socket_enable, nats_enable, jid,"
            " qrcode, connected, expiration, disconnect_reason, events, os_name, proxy, client_name, created_at,"
            " always_online, reject_call, msg_reject_call, read_messages, ignore_groups, ignore_status)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16,"
            " to_timestamp($17::bigint / 1000000.0), $18, $19, $20, $21, $22, $23)",
            i.Id, i.Name, i.Token, i.Webhook, i.RabbitmqEnable, i.WebSocketEnable, i.NatsEnable, i.Jid, i.Qrcode,
            i.Connected, i.Expiration, i.DisconnectReason, i.Events, i.OsName, i.Proxy, i.ClientName,
            static_cast<int64_t>(now.time_since_epoch().count()), i.AlwaysOnline, i.RejectCall, i.MsgRejectCall,
            i.ReadMessages, i.IgnoreGroups, i.IgnoreStatus);
      } catch (const pqxx::unique_violation& e) {
        // The violated index is recognised by its name within the server's message. A violation of
        // some other unique index leaves `taken` null and is reported with its own text.
        const std::string_view text = e.what();
        if (text.find(kTokenIndex) != std::string_view::npos) taken = &ErrTokenInUse;
        if (text.find(kPrimaryKey) != std::string_view::npos) taken = &ErrInstanceIdInUse;
        // Rethrown so that the transaction fails and rolls back; swallowing it here would let the
        // pool go on to commit a transaction the server has already aborted.
        throw;
      }
    });
    if (!r && taken != nullptr) return fail(Error(*taken));
    if (!r) return fail(r.error());
    return instance;
  }

  // Runs three deletes in one transaction, the instance row last. An id with no rows at all passes
  // through without an error.
  Result<void> Delete(const std::string& id) override {
    return exec([&](pqxx::work& tx) {
      const std::pair<const char*, const char*> steps[] = {
          {"DELETE FROM labels WHERE instance_id = $1", "erro ao deletar labels: "},
          {"DELETE FROM messages WHERE instance_id = $1", "erro ao deletar mensagens: "},
          {"DELETE FROM instances WHERE id = $1", "erro ao deletar instância: "},
      };
      for (const auto& [sql, failure] : steps) {
        try {
          tx.exec_params0(sql, id);
        } catch (const pqxx::broken_connection&) {
          throw;
        } catch (const std::exception& e) {
          // The whole transaction is rolled back; the step that failed names itself.
          throw std::runtime_error(failure + database::exceptionText(e));
        }
      }
    });
  }

  Result<AdvancedSettings> GetAdvancedSettings(const std::string& id) override {
    // Checked first so that a malformed id gets the "invalid UUID format" error rather than a
    // failed cast in the database.
    if (auto ok = checkUUID(id); !ok) return fail(ok.error());
    AdvancedSettings s;
    bool found = false;
    auto r = exec([&](pqxx::work& tx) {
      auto rows = tx.exec_params(
          "SELECT always_online, reject_call, coalesce(msg_reject_call, ''), read_messages, ignore_groups,"
          " ignore_status FROM instances WHERE id = $1 ORDER BY id LIMIT 1",
          id);
      // Returning normally ends the transaction without an error, so a missing row is told apart
      // from a failed query by `found`.
      if (rows.empty()) return;
      found = true;
      const auto& row = rows[0];
      // These flags are selected without coalesce, so NULL is turned into false here.
      auto flag = [&](int c) { return !row[c].is_null() && row[c].as<bool>(); };
      // Positional initialisation: the order of the SELECT list has to match the order of the
      // fields in AdvancedSettings.
      s = {flag(0), flag(1), row[2].as<std::string>(), flag(3), flag(4), flag(5)};
    });
    if (!r) return fail(r.error());
    if (!found) return fail(Error(ErrRecordNotFound));
    return s;
  }

  // An empty clientName is a real filter, not a wildcard: it lists the rows whose client name is
  // the empty string.
  Result<std::vector<Instance>> GetAll(const std::string& clientName) override {
    return many("client_name = $1", clientName);
  }
  // Walks rows with a creation time first, then those without, which is the order `many` gets from
  // ORDER BY created_at, id, where PostgreSQL puts NULLs last. With limit 10 and 4 dated rows
  // left, the first query returns 4, the cursor switches to undated, and the second query asks for
  // the remaining 6.
  Result<std::vector<Instance>> GetAllPage(const std::string& clientName, InstanceCursor& cursor,
                                           size_t limit) override {
    // Each page is a query of its own that starts after the last row (the index on
    // (client_name, created_at, id) finds it), so no connection is held between pages.
    const std::string head =
        std::string("SELECT ") + kColumns + ", coalesce(created_at::text, '') FROM instances WHERE client_name = $1";
    std::vector<Instance> out;
    InstanceCursor next;
    auto r = exec([&](pqxx::work& tx) {
      // Output and position are reset at the start of the body, so running it again would begin
      // from the caller's cursor with an empty page and not append rows twice.
      out.clear();
      next = cursor;
      auto take = [&](const pqxx::result& rows) {
        for (const auto& row : rows) {
          out.push_back(readRow(row));
          next.id = out.back().Id;
          // kColumnCount is the index just past the columns of readRow, where the query adds
          // created_at as text. The database's own text is kept so that casting it back to
          // timestamptz compares against the stored value.
          next.createdAt = row[kColumnCount].as<std::string>();
        }
      };
      if (!next.undated) {
        const auto n = static_cast<int64_t>(limit);
        if (next.id.empty()) {
          take(tx.exec_params(head + " AND created_at IS NOT NULL ORDER BY created_at, id LIMIT $2", clientName, n));
        } else {
          // The row comparison breaks ties by id: of several rows created in the same microsecond,
          // those with a greater id than the last one handed out still follow on the next page.
          take(tx.exec_params(
              head + " AND (created_at, id) > ($2::timestamptz, $3::uuid) ORDER BY created_at, id LIMIT $4", clientName,
              next.createdAt, next.id, n));
        }
        // A short page means the dated rows are used up. A page filled exactly by dated rows stays
        // in this phase, and the next call finds none and moves on to the undated ones.
        if (out.size() < limit) next = InstanceCursor{"", "", true};
      }
      // Runs in the same call when the dated rows left room, or straight away when the cursor was
      // already among the undated rows. `take` leaves the undated mark alone, so later pages stay
      // here.
      if (next.undated && out.size() < limit) {
        const auto n = static_cast<int64_t>(limit - out.size());
        if (next.id.empty()) {
          take(tx.exec_params(head + " AND created_at IS NULL ORDER BY id LIMIT $2", clientName, n));
        } else {
          take(tx.exec_params(head + " AND created_at IS NULL AND id > $2::uuid ORDER BY id LIMIT $3", clientName,
                              next.id, n));
        }
      }
    });
    if (!r) return fail(r.error());
    // The caller's cursor moves only after success; following an error it still points at the same
    // page, which can be asked for again.
    cursor = std::move(next);
    return out;
  }
  Result<std::vector<Instance>> GetAllConnectedInstances() override { return many("connected = true", {}); }
  Result<std::vector<Instance>> GetAllConnectedInstancesByClientName(const std::string& clientName) override {
    return many("connected = true AND client_name = $1", clientName);
  }

  // An instance that exists but is not connected gives ErrRecordNotFound, just like a missing one.
  Result<Instance> GetConnectedInstanceByID(const std::string& id) override {
    return one("id = $1 AND connected = true", id);
  }
  Result<Instance> GetInstanceByID(const std::string& id) override {
    if (auto ok = checkUUID(id); !ok) return fail(ok.error());
    return one("id = $1", id);
  }
  Result<Instance> GetInstanceByName(const std::string& name) override { return one("name = $1", name); }
  Result<Instance> GetInstanceByToken(const std::string& token) override { return one("token = $1", token); }

  // Writes all six settings at once, so the caller has to pass the complete set: a field left at
  // its default overwrites the stored value.
  Result<void> UpdateAdvancedSettings(const std::string& id, const AdvancedSettings& s) override {
    if (auto ok = checkUUID(id); !ok) return fail(ok.error());
    if (auto r = storable({{"msgRejectCall", &s.MsgRejectCall}}); !r) return r;
    auto r = exec([&](pqxx::work& tx) {
      tx.exec_params0(
          "UPDATE instances SET always_online = $2, reject_call = $3, msg_reject_call = $4, read_messages = $5,"
          " ignore_groups = $6, ignore_status = $7 WHERE id = $1",
          id, s.AlwaysOnline, s.RejectCall, s.MsgRejectCall, s.ReadMessages, s.IgnoreGroups, s.IgnoreStatus);
    });
    if (!r) console::Log(console::LevelErr, "Error updating advanced settings in DB: {}", r.error().message());
    return r;
  }

  // Replaces the reason together with the flag, even with an empty text; UpdateConnectedFlag is
  // the one that keeps the stored reason.
  Result<void> UpdateConnected(const std::string& id, bool connected, const std::string& reason) override {
    if (auto r = storable({{"disconnectReason", &reason}}); !r) return r;
    return exec([&](pqxx::work& tx) {
      tx.exec_params0("UPDATE instances SET connected = $2, disconnect_reason = $3 WHERE id = $1", id, connected,
                      reason);
    });
  }
  Result<void> UpdateJid(const std::string& id, const std::string& jid) override { return setText("jid", id, jid); }
  Result<void> UpdateProxy(const std::string& id, const std::string& proxy) override {
    return setText("proxy", id, proxy);
  }
  Result<void> UpdateQrcode(const std::string& id, const std::string& qrcode) override {
    return setText("qrcode", id, qrcode);
  }
  Result<void> UpdateEvents(const std::string& id, const std::string& events) override {
    return setText("events", id, events);
  }
  Result<void> UpdateConnectSettings(const Instance& i) override {
    if (auto r = storable({{"events", &i.Events},
                           {"webhook", &i.Webhook},
                           {"rabbitmqEnable", &i.RabbitmqEnable},
                           {"websocketEnable", &i.WebSocketEnable},
                           {"natsEnable", &i.NatsEnable}});
        !r) {
      return r;
    }
    auto r = exec([&](pqxx::work& tx) {
      tx.exec_params0(
          "UPDATE instances SET events = $2, webhook = $3, rabbitmq_enable = $4, web_socket_enable = $5,"
          " nats_enable = $6 WHERE id = $1",
          i.Id, i.Events, i.Webhook, i.RabbitmqEnable, i.WebSocketEnable, i.NatsEnable);
    });
    if (!r) console::Log(console::LevelErr, "Error updating instance in DB: {}", r.error().message());
    return r;
  }
  Result<void> UpdateConnectedFlag(const std::string& id, bool connected) override {
    return exec(
        [&](pqxx::work& tx) { tx.exec_params0("UPDATE instances SET connected = $2 WHERE id = $1", id, connected); });
  }
  Result<bool> ClaimClientName(const std::string& id, const std::string& clientName) override {
    if (auto ok = checkUUID(id); !ok) return fail(ok.error());
    if (auto r = storable({{"clientName", &clientName}}); !r) return fail(r.error());
    bool claimed = false;
    auto r = exec([&](pqxx::work& tx) {
      // Test and write are one statement, so there is no gap between reading the owner and setting
      // it. NULL counts as empty, and IN ('', $2) also matches a row this client already holds, so
      // claiming again reports true.
      auto res = tx.exec_params(
          "UPDATE instances SET client_name = $2 WHERE id = $1 AND coalesce(client_name, '') IN ('', $2)", id,
          clientName);
      claimed = res.affected_rows() == 1;
    });
    if (!r) return fail(r.error());
    return claimed;
  }

 private:
  template <class F>
  Result<void> exec(F&& f) {
    return db_->transact(std::forward<F>(f));
  }

  // `column` is one of the fixed names of this file, never outside text.
  Result<void> setText(const char* column, const std::string& id, const std::string& value) {
    // The column name also serves as the field name in the error. It is joined into the SQL
    // because a parameter can stand for a value but not for an identifier.
    if (auto r = storable({{column, &value}}); !r) return r;
    const std::string sql = std::string("UPDATE instances SET ") + column + " = $2 WHERE id = $1";
    return exec([&](pqxx::work& tx) { tx.exec_params0(sql, id, value); });
  }

  // `arg` is bound as $1 when present; without it `where` must contain no placeholder. An empty
  // string is still an argument and differs from nullopt.
  Result<std::vector<Instance>> many(const char* where, const std::optional<std::string>& arg) {
    std::vector<Instance> out;
    const std::string sql =
        std::string("SELECT ") + kColumns + " FROM instances WHERE " + where + " ORDER BY created_at, id";
    auto r = exec([&](pqxx::work& tx) {
      auto rows = arg ? tx.exec_params(sql, *arg) : tx.exec(sql);
      for (const auto& row : rows) out.push_back(readRow(row));
    });
    if (!r) return fail(r.error());
    return out;
  }

  Result<Instance> one(const char* where, const std::string& arg) {
    // Cut short at the NUL, the lookup would match a different, shorter text.
    if (arg.find('\0') != std::string::npos) return fail(Error(ErrRecordNotFound));
    std::optional<Instance> found;
    // Each lookup is prepared once per connection under its own name (the condition is one
    // of the fixed texts of this file).
    const std::string sql =
        std::string("SELECT ") + kColumns + " FROM instances WHERE " + where + " ORDER BY id LIMIT 1";
    // The name derives from the condition, so lookups with the same condition share one statement
    // and differ only in the bound argument.
    const std::string name = "instance_one_" + std::to_string(std::hash<std::string_view>{}(where));
    auto r = db_->read([&](pqxx::nontransaction& tx) {
      tx.conn().prepare(name, sql);
      auto rows = tx.exec_prepared(name, arg);
      if (!rows.empty()) found = readRow(rows[0]);
    });
    if (!r) return fail(r.error());
    if (!found) return fail(Error(ErrRecordNotFound));
    return *found;
  }

  // Shared ownership keeps the pool alive for as long as this repository exists.
  std::shared_ptr<database::Pool> db_;
};

}  // namespace

// The length picks the form: 36 is canonical, 45 has the URN prefix, 38 has braces and 32 is bare
// digits. Prefix and braces are cut off the view, and what remains goes through the canonical
// check at the end.
Result<void> checkUUID(const std::string& id) {
  std::string_view s = id;
  auto bad = [](const std::string& reason) { return fail(Error("invalid UUID format: " + reason)); };
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!parlo::util::AsciiEqualFold(s.substr(0, 9), "urn:uuid:"))
        return bad("invalid urn prefix: " + console::quoted(s.substr(0, 9)));
      s = s.substr(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return bad("invalid UUID format");
      s = s.substr(1, 36);
      break;
    // Bare digits have no hyphens to check, so this form is decided here and skips the loop below.
    case 32:
      for (char c : s) {
        if (!isHex(c)) return bad("invalid UUID format");
      }
      return parlo::util::ok();
    default:
      return bad("invalid UUID length: " + std::to_string(s.size()));
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // Hyphens belong at 8, 13, 18 and 23, giving groups of 8-4-4-4-12 digits. A hyphen anywhere
    // else fails as a non-hex character.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !isHex(s[i])) return bad("invalid UUID format");
  }
  return parlo::util::ok();
}

std::string newUUID() {
  auto b = parlo::util::randomArray<16>();
  // Sets the version and variant bits over the random ones: 0xab in byte 6 becomes 0x4b, so its
  // first digit is 4, and 0xff in byte 8 becomes 0xbf, so its first digit is one of 8, 9, a and b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and 23, where
    // checkUUID expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

Result<void> claimClient(InstanceRepository& repo, const std::string& clientName, Instance& i) {
  // A process without a name claims nothing, and a record already carrying this name needs no
  // database call.
  if (clientName.empty() || i.ClientName == clientName) return {};
  // Judges the owner in the caller's copy first, which may be out of date; the conditional update
  // then decides on the stored row.
  if (auto owner = checkClientOwner(clientName, i); !owner) return owner;
  auto claimed = repo.ClaimClientName(i.Id, clientName);
  if (!claimed) return fail(claimed.error());
  if (*claimed) {
    i.ClientName = clientName;
    return {};
  }
  // Another process was first: the row names it now.
  auto stored = repo.GetInstanceByID(i.Id);
  // A false claim can also mean that the row was deleted, and then this read fails with "record
  // not found".
  if (!stored) return fail(stored.error());
  i.ClientName = stored->ClientName;
  // With the owner just read, the usual refusal names the winner. The error below covers a row
  // that passes this check even though the claim did not succeed.
  if (auto owner = checkClientOwner(clientName, i); !owner) return owner;
  return fail(Error(ErrOtherProcessInstance, "instance " + i.Id +
                                                 " could not be claimed by the process with "
                                                 "CLIENT_NAME \"" +
                                                 clientName + "\""));
}

std::unique_ptr<InstanceRepository> NewInstanceRepository(std::shared_ptr<database::Pool> db) {
  return std::make_unique<instanceRepository>(std::move(db));
}

}  // namespace meridian::instance
