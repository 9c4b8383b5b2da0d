/*
 * Translates between LID users and phone-number users by keeping two in-memory maps in front of
 * the table parlo_lid_map. A lookup answers from the maps when it can, otherwise reads the table
 * and remembers the result, including a result of no pair. A put first takes the turns of its
 * users, then writes the table in a transaction, and updates the maps only once that has
 * succeeded. Because the table is read without the maps' lock, a pair of change counters tells a
 * lookup whether its answer may have gone stale and must not be cached.
 */
#include "parlo/store/sqlstore/lid_map.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;

namespace {

bool validPair(const JID& lid, const JID& pn) {
  return lid.Server == types::HiddenUserServer && pn.Server == types::DefaultUserServer;
}

// The device comes from the address asked about, since the table holds users only: device 3 of a
// number maps to device 3 of its LID.
JID withUser(const JID& asked, const std::string& user, std::string_view server) {
  JID out;
  out.User = user;
  out.Device = asked.Device;
  out.Server = std::string(server);
  return out;
}

// One row of parlo_lid_map: the LID user and the phone-number user.
Result<std::pair<std::string, std::string>> convertLIDRow(const Row& row) {
  // Both columns are text, so a swapped SELECT would go unnoticed here: each query that uses this
  // must list lid before pn.
  auto lid = row.text(0);
  auto pn = row.text(1);
  if (!lid) return fail(lid.error());
  if (!pn) return fail(pn.error());
  return std::pair{std::move(*lid), std::move(*pn)};
}

}  // namespace

CachedLIDMap::CachedLIDMap(std::shared_ptr<Database> db, util::log::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : util::log::Noop()) {}

Result<JID> CachedLIDMap::lookup(const Context& ctx, const JID& addr, const char* query, Map CachedLIDMap::*sourceMap,
                                 Map CachedLIDMap::*targetMap, std::string_view resultServer) {
  auto answer = [&](const std::string& user) { return user.empty() ? JID{} : withUser(addr, user, resultServer); };
  uint64_t seen = 0;
  {
    util::ReaderLock lock(mu_);
    const Map& source = this->*sourceMap;
    auto it = source.find(addr.User);
    // An empty cached value ends the search too, giving an empty JID without a query.
    if (it != source.end()) return answer(it->second);
    if (cacheFilled_) return JID{};
    // While a put is under way the all-ones value stands in for the count, so the comparison after
    // the query fails and nothing is cached.
    seen = changing_ == 0 ? changes_ : ~uint64_t{0};
  }
  auto row = db_->queryRow(ctx, query, {addr.User});
  if (!row) return fail(row.error());
  std::string found;
  if (*row) {
    auto t = (*row)->text(0);
    if (!t) return fail(t.error());
    found = *t;
  }
  util::WriterLock lock(mu_);
  // If the count was 4 before the query and a put began and ended meanwhile, it is now 6: the row
  // read may be the old one, so it is returned but not stored over what the put cached.
  if (changing_ == 0 && changes_ == seen) {
    (this->*sourceMap)[addr.User] = found;
    // A missing pair is recorded in the asked direction only, as there is no user to key the other
    // map with.
    if (!found.empty()) (this->*targetMap)[found] = addr.User;
  }
  return answer(found);
}

Result<JID> CachedLIDMap::GetLIDForPN(const Context& ctx, const JID& pn) {
  if (pn.Server != types::DefaultUserServer) {
    return fail(Error(fmt::format("invalid GetLIDForPN call with non-PN JID {}", pn.String())));
  }
  return lookup(ctx, pn, "SELECT lid FROM parlo_lid_map WHERE pn=$1", &CachedLIDMap::pnToLID_, &CachedLIDMap::lidToPN_,
                types::HiddenUserServer);
}

Result<JID> CachedLIDMap::GetPNForLID(const Context& ctx, const JID& lid) {
  if (lid.Server != types::HiddenUserServer) {
    return fail(Error(fmt::format("invalid GetPNForLID call with non-LID JID {}", lid.String())));
  }
  return lookup(ctx, lid, "SELECT pn FROM parlo_lid_map WHERE lid=$1", &CachedLIDMap::lidToPN_, &CachedLIDMap::pnToLID_,
                types::DefaultUserServer);
}

Result<std::unordered_map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns) {
  std::unordered_map<JID, JID> result;
  if (pns.empty()) return result;
  std::vector<std::string> missing;
  std::unordered_map<std::string, std::vector<JID>> waiting;
  {
    util::ReaderLock lock(mu_);
    for (const auto& pn : pns) {
      // Addresses of another server are skipped, where GetLIDForPN fails on them; like numbers
      // without a LID, they are simply absent from the result.
      if (pn.Server != types::DefaultUserServer) continue;
      auto it = pnToLID_.find(pn.User);
      if (it != pnToLID_.end()) {
        if (!it->second.empty()) result[pn] = withUser(pn, it->second, types::HiddenUserServer);
      } else if (!cacheFilled_) {
        missing.push_back(pn.User);
        // Several devices of one number may be asked for at once; the single row of that user then
        // answers each of them with its own device.
        waiting[pn.User].push_back(pn);
      }
    }
  }
  if (missing.empty()) return result;
  uint64_t seen = 0;
  {
    util::ReaderLock lock(mu_);
    // The count must be taken before the query, or a put finishing during the read would go
    // undetected.
    seen = changing_ == 0 ? changes_ : ~uint64_t{0};
  }
  std::vector<Value> args(missing.begin(), missing.end());
  auto rows = db_->query(
      ctx, fmt::format("SELECT lid, pn FROM parlo_lid_map WHERE pn IN ({})", numberedParams(1, missing.size())),
      std::move(args));
  if (!rows) return fail(rows.error());
  util::WriterLock lock(mu_);
  const bool current = changing_ == 0 && changes_ == seen;
  for (const auto& row : *rows) {
    auto pair = convertLIDRow(row);
    if (!pair) return fail(pair.error());
    const auto& [lid, pn] = *pair;
    if (current) {
      pnToLID_[pn] = lid;
      lidToPN_[lid] = pn;
    }
    for (const auto& addr : waiting[pn]) result[addr] = withUser(addr, lid, types::HiddenUserServer);
  }
  // Numbers the table has no pair for are remembered as such, as single lookups do: a send to
  // an account whose LID is unknown asks for it every time, and each would be a query.
  if (current)
    for (const auto& pn : missing) pnToLID_.try_emplace(pn);
  return result;
}

// Keeps one row per LID and per number. With rows L1/P1 and L2/P2, putting L1/P2 first deletes
// L2/P2, then the insert conflicts on L1 and changes its number to P2, leaving L1/P2 alone.
Result<void> CachedLIDMap::writePair(const Context& ctx, const JID& lid, const JID& pn) {
  if (auto r = db_->exec(ctx, "DELETE FROM parlo_lid_map WHERE (lid<>$1 AND pn=$2)", {lid.User, pn.User}); !r) {
    return fail(r.error());
  }
  if (auto r = db_->exec(ctx,
                         "INSERT INTO parlo_lid_map (lid, pn) VALUES ($1, $2) ON CONFLICT (lid) DO UPDATE SET "
                         "pn=excluded.pn WHERE parlo_lid_map.pn<>excluded.pn",
                         {lid.User, pn.User});
      !r) {
    return fail(r.error());
  }
  return util::ok();
}

void CachedLIDMap::cachePairLocked(const JID& lid, const JID& pn) {
  // The old partners are read before being overwritten, as they lead to the entries that must go.
  // With L1/P1 and L2/P2 cached, putting L1/P2 erases P1 from one map and L2 from the other; each
  // is erased only if it still points at the replaced partner.
  const std::string oldLID = pnToLID_.count(pn.User) ? pnToLID_[pn.User] : std::string();
  const std::string oldPN = lidToPN_.count(lid.User) ? lidToPN_[lid.User] : std::string();
  pnToLID_[pn.User] = lid.User;
  lidToPN_[lid.User] = pn.User;
  if (!oldPN.empty() && oldPN != pn.User) {
    if (auto it = pnToLID_.find(oldPN); it != pnToLID_.end() && it->second == lid.User) pnToLID_.erase(it);
  }
  if (!oldLID.empty() && oldLID != lid.User) {
    if (auto it = lidToPN_.find(oldLID); it != lidToPN_.end() && it->second == pn.User) lidToPN_.erase(it);
  }
}

bool CachedLIDMap::cached(const JID& lid, const JID& pn) {
  util::ReaderLock lock(mu_);
  auto it = pnToLID_.find(pn.User);
  return it != pnToLID_.end() && it->second == lid.User;
}

std::unique_ptr<CachedLIDMap::Turns> CachedLIDMap::takeTurns(const std::vector<LIDMapping>& pairs) {
  std::vector<std::string> keys;
  for (const auto& m : pairs) {
    // The prefixes keep a LID user and a number with the same digits from blocking each other.
    keys.push_back("l" + m.LID.User);
    keys.push_back("p" + m.PN.User);
  }
  // Sorting brings equal keys together, which unique needs to drop them.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  util::MutexLock lock(turnsMu_);
  auto taken = [&]() REQUIRES(turnsMu_) {
    for (const auto& k : keys)
      if (turns_.count(k) != 0) return true;
    return false;
  };
  while (taken()) turnFreed_.wait(lock);
  // Still under the lock that found every key free, so no other put can slip in between. A waiting
  // put holds none of its keys, so two overlapping puts cannot block each other for good.
  turns_.insert(keys.begin(), keys.end());
  return std::make_unique<Turns>(*this, std::move(keys));
}

CachedLIDMap::Turns::~Turns() {
  {
    util::MutexLock lock(map_.turnsMu_);
    for (const auto& k : keys_) map_.turns_.erase(k);
  }
  // Wakes every waiter, because one woken alone might still be blocked by another key while a put
  // that could proceed slept on.
  map_.turnFreed_.notify_all();
}

Result<void> CachedLIDMap::change(const std::function<Result<void>()>& write, const std::vector<LIDMapping>& pairs) {
  {
    util::WriterLock lock(mu_);
    ++changes_;
    ++changing_;
  }
  auto r = write();
  // The count and the maps change under one lock, so no lookup can see the put as finished while
  // the maps still hold the old pair.
  util::WriterLock lock(mu_);
  ++changes_;
  --changing_;
  // A write that failed leaves the maps as the table still has them.
  if (r)
    for (const auto& m : pairs) cachePairLocked(m.LID, m.PN);
  return r;
}

Result<void> CachedLIDMap::PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) {
  if (!validPair(lid, pn))
    return fail(Error(fmt::format("invalid PutLIDMapping call {}/{}", lid.String(), pn.String())));
  if (cached(lid, pn)) return util::ok();
  // Held until the return, after the maps are updated, so the next put of either user compares
  // against this one's result.
  auto turns = takeTurns({LIDMapping{lid, pn}});
  // A put of the same pair may have gone first.
  if (cached(lid, pn)) return util::ok();
  return change([&] { return db_->doJoinableTxn(ctx, [&](const Context& tx) { return writePair(tx, lid, pn); }); },
                {LIDMapping{lid, pn}});
}

Result<void> CachedLIDMap::PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) {
  std::vector<LIDMapping> valid;
  for (const auto& m : mappings) {
    if (!validPair(m.LID, m.PN)) {
      log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}", m.LID.String(),
                   m.PN.String());
      continue;
    }
    valid.push_back(m);
  }
  if (valid.empty()) return util::ok();
  // Turns are taken for all valid pairs before the cache is consulted, since a put waited for may
  // change what is cached.
  auto turns = takeTurns(valid);
  std::vector<LIDMapping> todo;
  std::set<std::pair<JID, JID>> seen;
  for (const auto& m : valid) {
    if (cached(m.LID, m.PN)) continue;
    if (seen.insert({m.LID, m.PN}).second) todo.push_back(m);
  }
  if (todo.empty()) return util::ok();
  return change(
      [&] {
        return db_->doJoinableTxn(ctx, [&](const Context& tx) -> Result<void> {
          for (const auto& m : todo) {
            // The first failure ends the whole transaction, and change then caches none of the
            // pairs.
            if (auto r = writePair(tx, m.LID, m.PN); !r) return r;
          }
          return util::ok();
        });
      },
      todo);
}

Result<void> CachedLIDMap::FillCache(const Context& ctx) {
  // Held from before the query until the flag is set: a put that commits meanwhile must wait to
  // update the maps, and so corrects whatever older row was loaded here.
  util::WriterLock lock(mu_);
  auto rows = db_->query(ctx, "SELECT lid, pn FROM parlo_lid_map");
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto pair = convertLIDRow(row);
    if (!pair) return fail(pair.error());
    pnToLID_[pair->second] = pair->first;
    lidToPN_[pair->first] = pair->second;
  }
  // Set only after the last row, because from then on an absent user means no pair; after a
  // failure part-way, lookups go on asking the table.
  cacheFilled_ = true;
  return util::ok();
}

}  // namespace parlo::store::sqlstore
