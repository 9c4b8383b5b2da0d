/*
 * Reads and writes contact names through a cache, contactCache_, guarded by contactCacheLock_.
 * Single lookups fill the cache, and single-name writes compare against it first, so an unchanged
 * name costs no statement. A write goes to the database first and touches the cache only once that
 * succeeded. Bulk writes run in batches without the lock, then take it to drop the cached entries
 * they may have made stale, which the next lookup reloads.
 */
#include <unordered_set>

#include <fmt/format.h>

#include "parlo/store/sqlstore/sqlstore.h"
#include "parlo/util/mutex.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;

namespace {

// Entries per INSERT. Contact names bind three values each, so a full batch has 1 + 3 * 300 = 901
// parameters; redacted phones bind two, giving 601.
constexpr std::size_t kContactBatch = 300;

// Expects five name columns in the order of the array below, starting at column first: 0 in
// getContactLocked, 1 in GetAllContacts, where their_jid comes before them. Found is set because
// having a row at all means the contact is stored.
Result<ContactInfo> readNames(const Row& row, std::size_t first) {
  ContactInfo info;
  info.Found = true;
  std::string* fields[] = {&info.FirstName, &info.FullName, &info.PushName, &info.BusinessName, &info.RedactedPhone};
  for (std::size_t i = 0; i < 5; ++i) {
    auto t = row.text(first + i);
    if (!t) return fail(t.error());
    *fields[i] = std::move(*t);
  }
  return info;
}

// Keeps the first entry of each address, in order; returns how many were dropped.
template <class Entry>
std::size_t dedupe(std::vector<Entry>& entries) {
  std::unordered_set<JID> seen;
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // The insert copies the jid before the entry is moved out, so the order of the two matters.
    if (seen.insert(e.jid).second) out.push_back(std::move(e));
  }
  // Moved-from entries still count in size(), so this must run before the assignment: for a, b, a
  // it gives 3 - 2 = 1.
  const std::size_t dropped = entries.size() - out.size();
  entries = std::move(out);
  return dropped;
}

// One multi-row upsert per batch: "(...)" of the base statement becomes one group per entry.
template <class Entry>
Result<void> massInsert(Database& db, const Context& ctx, const std::string& ownJID, const std::vector<Entry>& entries,
                        std::string_view head, std::string_view tail) {
  // All batches share one doTxn call, and the first failing statement ends it with its error.
  return db.doTxn(ctx, [&](const Context& tx) -> Result<void> {
    for (std::size_t start = 0; start < entries.size(); start += kContactBatch) {
      const std::size_t n = std::min(kContactBatch, entries.size() - start);
      std::string sql(head);
      std::vector<Value> args{ownJID};
      for (std::size_t k = 0; k < n; ++k) {
        const auto values = entries[start + k].GetMassInsertValues();
        if (k > 0) sql += ", ";
        sql += "($1";
        for (const auto& v : values) {
          args.emplace_back(v);
          // The value was just appended, so args.size() is its placeholder number. With three
          // values per entry the first group becomes ($1, $2, $3, $4) and the second ($1, $5, $6,
          // $7), with $1 always the own JID.
          sql += fmt::format(", ${}", args.size());
        }
        sql += ')';
      }
      // Each batch is a complete statement and needs the conflict clause again; the tail has to
      // begin with a space to stay apart from the last group.
      sql += tail;
      if (auto r = db.exec(tx, sql, std::move(args)); !r) return fail(r.error());
    }
    return util::ok();
  });
}

}  // namespace

// The caller must hold contactCacheLock_. The result points to the cached object itself, so a
// change made through it is seen by later lookups. A contact without a row is cached too, as a
// default ContactInfo, which spares repeated queries for unknown users. A failed query or
// unreadable row caches nothing.
Result<std::shared_ptr<ContactInfo>> SQLStore::getContactLocked(const Context& ctx, const JID& user) {
  if (auto it = contactCache_.find(user); it != contactCache_.end()) return it->second;
  auto row = db_->queryRow(ctx,
                           "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM parlo_contacts "
                           "WHERE our_jid=$1 AND their_jid=$2",
                           {jid_, jidValue(user)});
  if (!row) return fail(row.error());
  auto info = std::make_shared<ContactInfo>();
  if (*row) {
    auto names = readNames(**row, 0);
    if (!names) return fail(names.error());
    *info = std::move(*names);
  }
  contactCache_[user] = info;
  return info;
}

Result<ContactInfo> SQLStore::GetContact(const Context& ctx, const JID& user) {
  util::MutexLock lock(contactCacheLock_);
  auto info = getContactLocked(ctx, user);
  if (!info) return fail(info.error());
  // Copies the contact while the lock is still held, so the caller never shares the object that
  // writers modify.
  return **info;
}

namespace {

// Shared path for the single-name writes: look up, compare, store, then update the cache, with the
// lock held throughout so that no other writer comes between the comparison and the update. The
// field must be the one that sql writes.
template <class Field>
Result<ChangedName> putName(Database& db, const Context& ctx, util::Mutex& mu,
                            const std::function<Result<std::shared_ptr<ContactInfo>>()>& lookup, Field field,
                            const std::string& name, const char* sql, std::vector<Value> args) {
  util::MutexLock lock(mu);
  auto info = lookup();
  if (!info) return fail(info.error());
  // An unchanged name writes nothing. This includes an empty name for an unknown contact, whose
  // default entry is already empty, so no row is created for it.
  if ((**info).*field == name) return ChangedName{};
  // Runs before the cached entry is touched, so a failed statement leaves that entry as it was.
  if (auto r = db.exec(ctx, sql, std::move(args)); !r) return fail(r.error());
  // The previous name has to be copied out before the next statement overwrites it.
  ChangedName out{true, (**info).*field};
  (**info).*field = name;
  (*info)->Found = true;
  return out;
}

}  // namespace

// The lambda takes no lock itself: putName has locked contactCacheLock_ by the time it calls it,
// and REQUIRES states that for the thread-safety analysis.
Result<ChangedName> SQLStore::PutPushName(const Context& ctx, const JID& user, const std::string& pushName) {
  return putName(
      *db_, ctx, contactCacheLock_, [&]() REQUIRES(contactCacheLock_) { return getContactLocked(ctx, user); },
      &ContactInfo::PushName, pushName,
      "INSERT INTO parlo_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, $3) ON CONFLICT (our_jid, their_jid) "
      "DO UPDATE SET push_name=excluded.push_name",
      {jid_, jidValue(user), pushName});
}

// Answers from the cache alone. True means the cached name equals pushName; false may also mean
// that the user is not cached or the lock was busy, so callers must read it as "not known" and not
// as "different".
bool SQLStore::HoldsPushName(const JID& user, const std::string& pushName) {
  // A writer holds the lock across its statement: the caller is not kept waiting for it.
  if (!contactCacheLock_.try_lock()) return false;
  // Takes over the mutex try_lock already acquired, so it is released on return and not locked
  // twice.
  util::MutexLock lock(contactCacheLock_, std::adopt_lock);
  auto it = contactCache_.find(user);
  return it != contactCache_.end() && it->second->PushName == pushName;
}

Result<ChangedName> SQLStore::PutBusinessName(const Context& ctx, const JID& user, const std::string& businessName) {
  return putName(
      *db_, ctx, contactCacheLock_, [&]() REQUIRES(contactCacheLock_) { return getContactLocked(ctx, user); },
      &ContactInfo::BusinessName, businessName,
      "INSERT INTO parlo_contacts (our_jid, their_jid, business_name) VALUES ($1, $2, $3) ON CONFLICT (our_jid, "
      "their_jid) DO UPDATE SET business_name=excluded.business_name",
      {jid_, jidValue(user), businessName});
}

Result<void> SQLStore::PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                                      const std::string& fullName) {
  util::MutexLock lock(contactCacheLock_);
  auto info = getContactLocked(ctx, user);
  if (!info) return fail(info.error());
  // Both names must match to skip the write; if one differs, both are stored.
  if ((*info)->FirstName == firstName && (*info)->FullName == fullName) return util::ok();
  auto r = db_->exec(ctx,
                     "INSERT INTO parlo_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
                     "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                     "full_name=excluded.full_name",
                     {jid_, jidValue(user), firstName, fullName});
  if (!r) return fail(r.error());
  (*info)->FirstName = firstName;
  (*info)->FullName = fullName;
  (*info)->Found = true;
  return util::ok();
}

Result<void> SQLStore::PutAllContactNames(const Context& ctx, std::vector<ContactEntry> contacts) {
  if (contacts.empty()) return util::ok();
  // PostgreSQL refuses an upsert that hits the same row twice in one statement, so duplicates go
  // first; the earliest entry wins, not the last.
  if (auto dropped = dedupe(contacts); dropped > 0) {
    log_->Warnf("{} duplicate contacts found in PutAllContactNames", dropped);
  }
  auto r = massInsert(*db_, ctx, jid_, contacts,
                      "INSERT INTO parlo_contacts (our_jid, their_jid, first_name, full_name) VALUES ",
                      " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                      "full_name=excluded.full_name");
  if (!r) return r;
  // Locked only after the insert, so lookups are not blocked while it runs. Clearing afterwards
  // also drops entries that were loaded from the old rows in the meantime.
  util::MutexLock lock(contactCacheLock_);
  contactCache_.clear();
  return util::ok();
}

Result<void> SQLStore::PutManyRedactedPhones(const Context& ctx, std::vector<RedactedPhoneEntry> entries) {
  if (entries.empty()) return util::ok();
  if (auto dropped = dedupe(entries); dropped > 0) {
    log_->Warnf("{} duplicate contacts found in PutManyRedactedPhones", dropped);
  }
  auto r =
      massInsert(*db_, ctx, jid_, entries, "INSERT INTO parlo_contacts (our_jid, their_jid, redacted_phone) VALUES ",
                 " ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone");
  if (!r) return r;
  util::MutexLock lock(contactCacheLock_);
  for (const auto& e : entries) {
    auto it = contactCache_.find(e.jid);
    // Drops only entries whose cached phone differs, so a repeated import of the same numbers
    // leaves the rest of the cache warm.
    if (it != contactCache_.end() && it->second->RedactedPhone != e.RedactedPhone) contactCache_.erase(it);
  }
  return util::ok();
}

// Always queries, even when contacts are cached, and refreshes the cache from the rows. The lock
// is held from the query to the last insertion, so a single-name write cannot slip in between and
// be overwritten by an older row.
Result<std::unordered_map<JID, ContactInfo>> SQLStore::GetAllContacts(const Context& ctx) {
  util::MutexLock lock(contactCacheLock_);
  std::unordered_map<JID, ContactInfo> out;
  // Just a size guess from the contacts cached so far; the map grows if the table holds more.
  out.reserve(contactCache_.size());
  auto rows = db_->query(ctx,
                         "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone FROM "
                         "parlo_contacts WHERE our_jid=$1",
                         {jid_});
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto text = row.text(0);
    if (!text) return fail(Error::wrap("error scanning row", text.error()));
    // A stored address that cannot be parsed fails the whole call; rows handled before it stay in
    // the cache.
    auto jid = types::ParseJID(*text);
    if (!jid) return fail(Error::wrap("error scanning row", jid.error()));
    auto names = readNames(row, 1);
    if (!names) return fail(Error::wrap("error scanning row", names.error()));
    // Copied here first because the next line moves the names into the cache. Swapping the two
    // would return emptied names.
    out[*jid] = *names;
    contactCache_[*jid] = std::make_shared<ContactInfo>(std::move(*names));
  }
  return out;
}

}  // namespace parlo::store::sqlstore
