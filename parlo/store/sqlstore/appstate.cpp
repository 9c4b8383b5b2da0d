/*
 * Keeps app state in SQL: sync keys, a version and hash per name, mutation MACs kept by version,
 * and per-chat mute, pin and archive settings. Every statement is bound to the store's own jid_,
 * so rows of different owners can share the tables. Nothing is cached here, so a read goes to the
 * database, and it reports a missing row as an empty optional or a default value, apart from a
 * failure, which is an error. Keys, versions and settings are upserted, while mutation MACs are
 * plainly inserted and the newest version wins on reading.
 */
#include <fmt/format.h>

#include "parlo/store/sqlstore/sqlstore.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;

namespace {

// Rows per INSERT. A full batch binds 3 + 2 * 400 = 803 parameters; SQLite caps how many one
// statement may bind.
constexpr std::size_t kMACBatch = 400;

// Reads by position, so a SELECT feeding this must list key_data, timestamp, fingerprint in that
// order.
Result<AppStateSyncKey> convertAppStateSyncKeyRow(const Row& row) {
  AppStateSyncKey key;
  auto data = row.bytes(0);
  auto ts = row.int64(1);
  auto fp = row.bytes(2);
  if (!data) return fail(data.error());
  if (!ts) return fail(ts.error());
  if (!fp) return fail(fp.error());
  key.Data = std::move(*data);
  key.Timestamp = *ts;
  key.Fingerprint = std::move(*fp);
  return key;
}

// Two digits per byte, zero-padded, so 0x0a gives "0a" and a 128-byte hash gives 256 characters.
std::string hexLower(const Bytes& b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// An existing key is replaced only by a strictly newer one. With timestamp 100 stored, an incoming
// 100 or 90 changes nothing and is no error, while 101 overwrites data, timestamp and fingerprint
// together.
Result<void> SQLStore::PutAppStateSyncKey(const Context& ctx, const Bytes& id, const AppStateSyncKey& key) {
  return execute(*db_, ctx,
                 "INSERT INTO parlo_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) VALUES "
                 "($1, $2, $3, $4, $5) ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, "
                 "timestamp=excluded.timestamp, fingerprint=excluded.fingerprint WHERE excluded.timestamp > "
                 "parlo_app_state_sync_keys.timestamp",
                 {jid_, id, key.Data, key.Timestamp, key.Fingerprint});
}

// Newest first. One unreadable row fails the whole call rather than being left out, and no rows
// give an empty vector.
Result<std::vector<AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Context& ctx) {
  auto rows = db_->query(
      ctx,
      "SELECT key_data, timestamp, fingerprint FROM parlo_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC",
      {jid_});
  if (!rows) return fail(rows.error());
  std::vector<AppStateSyncKey> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto k = convertAppStateSyncKeyRow(row);
    if (!k) return fail(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Context& ctx, const Bytes& id) {
  auto row = db_->queryRow(
      ctx, "SELECT key_data, timestamp, fingerprint FROM parlo_app_state_sync_keys WHERE jid=$1 AND key_id=$2",
      {jid_, id});
  if (!row) return fail(row.error());
  // Not finding the key is a success with an empty optional, so callers must test both the result
  // and the optional.
  if (!*row) return std::optional<AppStateSyncKey>();
  auto k = convertAppStateSyncKeyRow(**row);
  if (!k) return fail(k.error());
  return std::optional<AppStateSyncKey>(std::move(*k));
}

// Newest is judged by the key's timestamp, not by insertion order; between equal timestamps the
// database picks.
Result<std::optional<Bytes>> SQLStore::GetLatestAppStateSyncKeyID(const Context& ctx) {
  return queryBytes(
      *db_, ctx, "SELECT key_id FROM parlo_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC LIMIT 1", {jid_});
}

// Overwrites without comparing versions, so a lower version can replace a higher one. The version
// must not be 0, since GetAppStateVersion refuses a stored 0. The unsigned value is stored as a
// signed 64-bit integer and cast back on reading.
Result<void> SQLStore::PutAppStateVersion(const Context& ctx, std::string_view name, std::uint64_t version,
                                          const std::array<std::uint8_t, 128>& hash) {
  return execute(*db_, ctx,
                 "INSERT INTO parlo_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
                 "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
                 {jid_, std::string(name), static_cast<std::int64_t>(version), Bytes(hash.begin(), hash.end())});
}

Result<AppStateVersion> SQLStore::GetAppStateVersion(const Context& ctx, std::string_view name) {
  auto row = db_->queryRow(ctx, "SELECT version, hash FROM parlo_app_state_version WHERE jid=$1 AND name=$2",
                           {jid_, std::string(name)});
  if (!row) return fail(row.error());
  AppStateVersion out;
  // No row means no saved state, answered with a default AppStateVersion instead of an error.
  if (!*row) return out;
  auto version = (*row)->int64(0);
  auto hash = (*row)->bytes(1);
  if (!version) return fail(version.error());
  if (!hash) return fail(hash.error());
  // The copy below writes as many bytes as the blob holds, so the length has to be checked before
  // it.
  if (hash->size() != 128) return fail(Error(ErrInvalidLength));
  // The absence of a row already stands for having no state, so a saved 0 is reported as an error,
  // with the hash in hex to help trace it.
  if (*version == 0) {
    return fail(Error(fmt::format("invalid saved app state version 0 for name {} (hash {})", name, hexLower(*hash))));
  }
  out.Version = static_cast<std::uint64_t>(*version);
  std::copy(hash->begin(), hash->end(), out.Hash.begin());
  return out;
}

Result<void> SQLStore::DeleteAppStateVersion(const Context& ctx, std::string_view name) {
  return execute(*db_, ctx, "DELETE FROM parlo_app_state_version WHERE jid=$1 AND name=$2", {jid_, std::string(name)});
}

// Splits the list into batches inside one doTxn call: 1000 mutations go out as 400, 400 and 200.
// The first failing batch ends the loop with its error. There is no ON CONFLICT clause, so a row
// that breaks a table constraint is an error, not an update.
Result<void> SQLStore::PutAppStateMutationMACs(const Context& ctx, std::string_view name, std::uint64_t version,
                                               const std::vector<AppStateMutationMAC>& mutations) {
  if (mutations.empty()) return util::ok();
  return db_->doTxn(ctx, [&](const Context& tx) -> Result<void> {
    for (std::size_t start = 0; start < mutations.size(); start += kMACBatch) {
      const std::size_t n = std::min(kMACBatch, mutations.size() - start);
      std::string sql = "INSERT INTO parlo_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      // Jid, name and version are bound once as $1 to $3 and shared by the rows of the batch. The
      // vector is rebuilt per batch because exec takes it by move.
      std::vector<Value> args{jid_, std::string(name), static_cast<std::int64_t>(version)};
      args.reserve(3 + 2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) sql += ',';
        // Numbers continue after the three shared ones: k = 0 uses $4 and $5, k = 1 uses $6 and
        // $7. The two arguments must be appended in this same order, index MAC before value MAC.
        sql += fmt::format("($1, $2, $3, ${}, ${})", 2 * k + 4, 2 * k + 5);
        args.emplace_back(mutations[start + k].IndexMAC);
        args.emplace_back(mutations[start + k].ValueMAC);
      }
      if (auto r = db_->exec(tx, sql, std::move(args)); !r) return fail(r.error());
    }
    return util::ok();
  });
}

// Removes the given index MACs under this name whatever version they were stored with. The list
// goes into a single statement, its placeholders starting at $3 after jid and name. An empty list
// returns early, as it would otherwise produce an empty IN ().
Result<void> SQLStore::DeleteAppStateMutationMACs(const Context& ctx, std::string_view name,
                                                  const std::vector<Bytes>& indexMACs) {
  if (indexMACs.empty()) return util::ok();
  std::vector<Value> args{jid_, std::string(name)};
  for (const auto& m : indexMACs) args.emplace_back(m);
  return execute(*db_, ctx,
                 fmt::format("DELETE FROM parlo_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN ({})",
                             numberedParams(3, indexMACs.size())),
                 std::move(args));
}

// One index MAC may have rows from several versions, since storing a new one does not replace the
// old; the value of the highest version is returned.
Result<std::optional<Bytes>> SQLStore::GetAppStateMutationMAC(const Context& ctx, std::string_view name,
                                                              const Bytes& indexMAC) {
  return queryBytes(*db_, ctx,
                    "SELECT value_mac FROM parlo_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND "
                    "index_mac=$3 ORDER BY version DESC LIMIT 1",
                    {jid_, std::string(name), indexMAC});
}

// ---- chat settings ---------------------------------------------------------------------

Result<void> SQLStore::putChatSetting(const Context& ctx, const JID& chat, std::string_view column, Value value) {
  // The column is one of three fixed names, never outside text.
  return execute(*db_, ctx,
                 fmt::format("INSERT INTO parlo_chat_settings (our_jid, chat_jid, {0}) VALUES ($1, $2, $3) "
                             "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET {0}=excluded.{0}",
                             column),
                 {jid_, jidValue(chat), std::move(value)});
}

// Encodes the mute in one integer: 0 for not muted, -1 for MutedForever, otherwise Unix seconds.
// GetChatSettings undoes this and must change with it. It takes any negative number as forever, so
// an ordinary end time has to lie after 1970 to survive the round trip.
Result<void> SQLStore::PutMutedUntil(const Context& ctx, const JID& chat, types::Time mutedUntil) {
  std::int64_t v = 0;
  if (mutedUntil == MutedForever) {
    v = -1;
  } else if (!mutedUntil.IsZero()) {
    v = mutedUntil.Unix();
  }
  return putChatSetting(ctx, chat, "muted_until", v);
}

// The upsert names just this column, so the chat's other settings stay as they are.
Result<void> SQLStore::PutPinned(const Context& ctx, const JID& chat, bool pinned) {
  return putChatSetting(ctx, chat, "pinned", pinned);
}

Result<void> SQLStore::PutArchived(const Context& ctx, const JID& chat, bool archived) {
  return putChatSetting(ctx, chat, "archived", archived);
}

Result<LocalChatSettings> SQLStore::GetChatSettings(const Context& ctx, const JID& chat) {
  auto row = db_->queryRow(
      ctx, "SELECT muted_until, pinned, archived FROM parlo_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
      {jid_, jidValue(chat)});
  if (!row) return fail(row.error());
  LocalChatSettings out;
  // Found stays at its default here, which lets callers tell a chat with no stored row from one
  // whose stored settings are all off.
  if (!*row) return out;
  auto muted = (*row)->int64(0);
  auto pinned = (*row)->boolean(1);
  auto archived = (*row)->boolean(2);
  if (!muted) return fail(muted.error());
  if (!pinned) return fail(pinned.error());
  if (!archived) return fail(archived.error());
  out.Found = true;
  // Reverses PutMutedUntil: negative is forever, positive is an end time in seconds, and 0 leaves
  // MutedUntil at its default.
  if (*muted < 0) {
    out.MutedUntil = MutedForever;
  } else if (*muted > 0) {
    out.MutedUntil = types::Time::Unix(*muted);
  }
  out.Pinned = *pinned;
  out.Archived = *archived;
  return out;
}

}  // namespace parlo::store::sqlstore
