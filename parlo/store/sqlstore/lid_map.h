#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parlo/store/sqlstore/db.h"
#include "parlo/store/store.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::store::sqlstore {

// The LID <-> phone-number map of a container, kept in parlo_lid_map and in two maps in
// front of it. Only user parts are stored; an empty cached value records that the table
// had no pair. Shared by every device of the container.
// Thread rules: safe for concurrent use. No lock of the maps is held while the table is read
// or written: a put waits for its commit (a disk flush) and would otherwise hold up every
// lookup and every other device's put behind it. Puts whose pairs share a user take turns,
// so the table and the maps see them in the same order; puts of unrelated pairs run at once
// and may share one commit.
class CachedLIDMap final : public LIDStore {
 public:
  CachedLIDMap(std::shared_ptr<Database> db, util::log::LoggerPtr log);

  Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) override;
  Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns) override;
  Result<JID> GetPNForLID(const Context& ctx, const JID& lid) override;
  Result<void> PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) override;
  Result<void> PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) override;
  // Loads the whole table; lookups then never ask the database.
  Result<void> FillCache(const Context& ctx);

 private:
  using Map = std::unordered_map<std::string, std::string>;
  // The cache's maps are named by member, so that they are reached only under mu_.
  Result<JID> lookup(const Context& ctx, const JID& addr, const char* query, Map CachedLIDMap::*sourceMap,
                     Map CachedLIDMap::*targetMap, std::string_view resultServer) EXCLUDES(mu_);
  // The table's rows of one pair; the caller holds the pair's put turns.
  Result<void> writePair(const Context& ctx, const JID& lid, const JID& pn);
  // The maps' entries of one written pair; the caller holds mu_ exclusively.
  void cachePairLocked(const JID& lid, const JID& pn) REQUIRES(mu_);
  // True when the maps already hold the pair.
  bool cached(const JID& lid, const JID& pn) EXCLUDES(mu_);
  // The put turns of a put's users, all taken at once: held until it goes out of scope.
  class Turns {
   public:
    Turns(CachedLIDMap& map, std::vector<std::string> keys) : map_(map), keys_(std::move(keys)) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;
    ~Turns();

   private:
    CachedLIDMap& map_;
    std::vector<std::string> keys_;
  };
  // Waits until no other put holds a turn of these pairs' users, then takes them all.
  std::unique_ptr<Turns> takeTurns(const std::vector<LIDMapping>& pairs) EXCLUDES(turnsMu_);
  // Runs write, counted as a change in flight, and caches its pairs once it succeeded.
  Result<void> change(const std::function<Result<void>()>& write, const std::vector<LIDMapping>& pairs) EXCLUDES(mu_);

  std::shared_ptr<Database> db_;
  util::log::LoggerPtr log_;
  Map pnToLID_ GUARDED_BY(mu_);
  Map lidToPN_ GUARDED_BY(mu_);
  bool cacheFilled_ GUARDED_BY(mu_) = false;
  // Puts begun or ended, and puts under way (under mu_): a lookup caches what it read only
  // when no put could have changed the table while it read.
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  int changing_ GUARDED_BY(mu_) = 0;
  util::SharedMutex mu_;
  // The users whose puts are under way (LIDs and numbers apart), under turnsMu_.
  util::Mutex turnsMu_;
  util::CondVar turnFreed_;
  std::unordered_set<std::string> turns_ GUARDED_BY(turnsMu_);
};

}  // namespace parlo::store::sqlstore
