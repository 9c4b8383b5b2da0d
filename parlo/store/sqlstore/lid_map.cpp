#include "parlo/store/sqlstore/lid_map.h"

#include <set>

#include <fmt/format.h>

#include "parlo/util/mutex.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;

namespace {

bool validPair(const JID& lid, const JID& pn) {
  return lid.Server == types::HiddenUserServer && pn.Server == types::DefaultUserServer;
}

JID withUser(const JID& asked, const std::string& user, std::string_view server) {
  JID out;
  out.User = user;
  out.Device = asked.Device;
  out.Server = std::string(server);
  return out;
}

// One row of parlo_lid_map: the LID user and the phone-number user.
Result<std::pair<std::string, std::string>> convertLIDRow(const Row& row) {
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
  {
    util::ReaderLock lock(mu_);
    const Map& source = this->*sourceMap;
    auto it = source.find(addr.User);
    if (it != source.end()) return answer(it->second);
    if (cacheFilled_) return JID{};
  }
  util::WriterLock lock(mu_);
  auto row = db_->queryRow(ctx, query, {addr.User});
  if (!row) return fail(row.error());
  std::string found;
  if (*row) {
    auto t = (*row)->text(0);
    if (!t) return fail(t.error());
    found = *t;
  }
  (this->*sourceMap)[addr.User] = found;
  if (!found.empty()) (this->*targetMap)[found] = addr.User;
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
      if (pn.Server != types::DefaultUserServer) continue;
      auto it = pnToLID_.find(pn.User);
      if (it != pnToLID_.end()) {
        if (!it->second.empty()) result[pn] = withUser(pn, it->second, types::HiddenUserServer);
      } else if (!cacheFilled_) {
        missing.push_back(pn.User);
        waiting[pn.User].push_back(pn);
      }
    }
  }
  if (missing.empty()) return result;
  util::WriterLock lock(mu_);
  std::vector<Value> args(missing.begin(), missing.end());
  auto rows = db_->query(
      ctx, fmt::format("SELECT lid, pn FROM parlo_lid_map WHERE pn IN ({})", numberedParams(1, missing.size())),
      std::move(args));
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto pair = convertLIDRow(row);
    if (!pair) return fail(pair.error());
    const auto& [lid, pn] = *pair;
    pnToLID_[pn] = lid;
    lidToPN_[lid] = pn;
    for (const auto& addr : waiting[pn]) result[addr] = withUser(addr, lid, types::HiddenUserServer);
  }
  // Numbers the table has no pair for are remembered as such, as single lookups do: a send to
  // an account whose LID is unknown asks for it every time, and each would be a query.
  for (const auto& pn : missing) pnToLID_.try_emplace(pn);
  return result;
}

Result<void> CachedLIDMap::putLocked(const Context& ctx, const JID& lid, const JID& pn) {
  if (!validPair(lid, pn))
    return fail(Error(fmt::format("invalid PutLIDMapping call {}/{}", lid.String(), pn.String())));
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
  return util::ok();
}

Result<void> CachedLIDMap::PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) {
  if (!validPair(lid, pn))
    return fail(Error(fmt::format("invalid PutLIDMapping call {}/{}", lid.String(), pn.String())));
  util::WriterLock lock(mu_);
  if (auto it = pnToLID_.find(pn.User); it != pnToLID_.end() && it->second == lid.User) return util::ok();
  return db_->doTxn(ctx, [&](const Context& tx) REQUIRES(mu_) { return putLocked(tx, lid, pn); });
}

Result<void> CachedLIDMap::PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) {
  util::WriterLock lock(mu_);
  std::vector<LIDMapping> todo;
  std::set<std::pair<JID, JID>> seen;
  for (const auto& m : mappings) {
    if (!validPair(m.LID, m.PN)) {
      log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}", m.LID.String(),
                   m.PN.String());
      continue;
    }
    if (auto it = pnToLID_.find(m.PN.User); it != pnToLID_.end() && it->second == m.LID.User) continue;
    if (seen.insert({m.LID, m.PN}).second) todo.push_back(m);
  }
  if (todo.empty()) return util::ok();
  return db_->doTxn(ctx, [&](const Context& tx) REQUIRES(mu_) -> Result<void> {
    for (const auto& m : todo) {
      if (auto r = putLocked(tx, m.LID, m.PN); !r) return r;
    }
    return util::ok();
  });
}

Result<void> CachedLIDMap::FillCache(const Context& ctx) {
  util::WriterLock lock(mu_);
  auto rows = db_->query(ctx, "SELECT lid, pn FROM parlo_lid_map");
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto pair = convertLIDRow(row);
    if (!pair) return fail(pair.error());
    pnToLID_[pair->second] = pair->first;
    lidToPN_[pair->first] = pair->second;
  }
  cacheFilled_ = true;
  return util::ok();
}

}  // namespace parlo::store::sqlstore
