/*
 * Stores one account's prekeys in parlo_pre_keys, with each statement limited to jid_, and makes
 * new ones when too few wait for upload. Only the private half is written; scanPreKey rebuilds the
 * pair on every read. A new id is the highest stored id plus one, so both methods that create keys
 * hold preKeyLock_ from reading that maximum until their inserts have ended. Keys made by
 * GetOrGenPreKeys are handed out again on later calls until MarkPreKeysAsUploaded or RemovePreKey
 * takes them out of the selection.
 */
#include <fmt/format.h>

#include "parlo/store/sqlstore/sqlstore.h"
#include "parlo/util/mutex.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;
using util::keys::PreKey;

namespace {

Result<PreKey> scanPreKey(const Row& row) {
  auto id = row.int64(0);
  auto key = row.bytes(1);
  if (!id) return fail(id.error());
  if (!key) return fail(key.error());
  // Checked before the copy: a longer value would run past the end of priv, and a shorter one
  // would leave zero bytes in the key.
  if (key->size() != 32) return fail(Error(ErrInvalidLength));
  util::keys::Key32 priv{};
  std::copy(key->begin(), key->end(), priv.begin());
  PreKey pk;
  static_cast<util::keys::KeyPair&>(pk) = util::keys::NewKeyPairFromPrivateKey(priv);
  pk.KeyID = static_cast<std::uint32_t>(*id);
  return pk;
}

}  // namespace

// Call with preKeyLock_ held, or two callers could read the same maximum and choose the same id.
// MAX over no rows yields one row holding NULL, hence the nullable read: an account without keys
// starts at 1, and one whose highest id is 50 gets 51.
Result<std::uint32_t> SQLStore::nextPreKeyID(const Context& ctx) {
  auto row = db_->queryRow(ctx, "SELECT MAX(key_id) FROM parlo_pre_keys WHERE jid=$1", {jid_});
  if (!row) return fail(Error::wrap("failed to query next prekey ID", row.error()));
  std::optional<std::int64_t> max;
  if (*row) {
    auto v = (*row)->nullableInt64(0);
    if (!v) return fail(Error::wrap("failed to query next prekey ID", v.error()));
    max = *v;
  }
  return max ? static_cast<std::uint32_t>(*max + 1) : 1U;
}

Result<void> SQLStore::insertPreKey(const Context& ctx, const PreKey& key, bool markUploaded) {
  return execute(*db_, ctx, "INSERT INTO parlo_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                 {jid_, std::int64_t{key.KeyID}, Bytes(key.Priv.begin(), key.Priv.end()), markUploaded});
}

Result<std::vector<PreKey>> SQLStore::GetOrGenPreKeys(const Context& ctx, std::uint32_t count) {
  util::MutexLock lock(preKeyLock_);
  auto rows =
      db_->query(ctx, "SELECT key_id, key FROM parlo_pre_keys WHERE jid=$1 AND uploaded=false ORDER BY key_id LIMIT $2",
                 {jid_, std::int64_t{count}});
  if (!rows) return fail(Error::wrap("failed to query existing prekeys", rows.error()));
  std::vector<PreKey> keys;
  keys.reserve(count);
  for (const auto& row : *rows) {
    auto k = scanPreKey(row);
    if (!k) return fail(Error::wrap("failed to query existing prekeys", k.error()));
    keys.push_back(std::move(*k));
  }
  if (keys.size() < count) {
    auto next = nextPreKeyID(ctx);
    if (!next) return fail(next.error());
    // The keys are made before the write and stored in one transaction: the write lock is
    // taken once and held only for the inserts, which matters when many devices on one
    // SQLite file make their keys together. Those devices' inserts share one commit, not a
    // disk flush each in a row.
    std::vector<PreKey> fresh;
    fresh.reserve(count - keys.size());
    // Only the shortfall is made. With count 30, 12 keys found and 50 as the highest id, this
    // makes 18 keys, 51 to 68.
    for (std::uint32_t id = *next; keys.size() + fresh.size() < count; ++id) fresh.push_back(util::keys::NewPreKey(id));
    auto r = db_->doJoinableTxn(ctx, [&](const Context& tx) REQUIRES(preKeyLock_) -> Result<void> {
      for (const auto& k : fresh) {
        // Must use tx, which carries the transaction; ctx would send the insert outside it.
        if (auto w = insertPreKey(tx, k, false); !w) return fail(Error::wrap("failed to generate prekey", w.error()));
      }
      return util::ok();
    });
    if (!r) return fail(r.error());
    // Added only after the transaction succeeded, so no unstored key is returned. Fresh ids lie
    // above all stored ones, so the list stays in ascending order.
    keys.insert(keys.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  }
  return keys;
}

Result<PreKey> SQLStore::GenOnePreKey(const Context& ctx) {
  util::MutexLock lock(preKeyLock_);
  auto next = nextPreKeyID(ctx);
  if (!next) return fail(next.error());
  PreKey key = util::keys::NewPreKey(*next);
  // Stored as uploaded from the start, so GetOrGenPreKeys will not pick this key for a batch.
  if (auto r = insertPreKey(ctx, key, true); !r) return fail(r.error());
  return key;
}

Result<std::optional<PreKey>> SQLStore::GetPreKey(const Context& ctx, std::uint32_t id) {
  auto row =
      db_->queryRow(ctx, "SELECT key_id, key FROM parlo_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, std::int64_t{id}});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<PreKey>();
  auto k = scanPreKey(**row);
  if (!k) return fail(k.error());
  return std::optional<PreKey>(std::move(*k));
}

Result<void> SQLStore::RemovePreKey(const Context& ctx, std::uint32_t id) {
  return execute(*db_, ctx, "DELETE FROM parlo_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, std::int64_t{id}});
}

// The bound is inclusive and covers all lower ids too: after a batch of 51 to 68, passing 68 marks
// it whole.
Result<void> SQLStore::MarkPreKeysAsUploaded(const Context& ctx, std::uint32_t upToID) {
  return execute(*db_, ctx, "UPDATE parlo_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2",
                 {jid_, std::int64_t{upToID}});
}

Result<int> SQLStore::UploadedPreKeyCount(const Context& ctx) {
  auto row = db_->queryRow(ctx, "SELECT COUNT(*) FROM parlo_pre_keys WHERE jid=$1 AND uploaded=true", {jid_});
  if (!row) return fail(row.error());
  if (!*row) return 0;
  auto n = (*row)->int64(0);
  if (!n) return fail(n.error());
  return static_cast<int>(*n);
}

}  // namespace parlo::store::sqlstore
