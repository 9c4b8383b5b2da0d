#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "parlo/store/sqlstore/db.h"
#include "parlo/store/store.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::store::sqlstore {

// The LID <-> phone-number map of a container, kept in parlo_lid_map and in two maps in
// front of it. Only user parts are stored; an empty cached value records that the table
// had no pair. Shared by every device of the container.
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
                     Map CachedLIDMap::*targetMap, std::string_view resultServer);
  Result<void> putLocked(const Context& ctx, const JID& lid, const JID& pn) REQUIRES(mu_);

  std::shared_ptr<Database> db_;
  util::log::LoggerPtr log_;
  util::SharedMutex mu_;
  Map pnToLID_ GUARDED_BY(mu_);
  Map lidToPN_ GUARDED_BY(mu_);
  bool cacheFilled_ GUARDED_BY(mu_) = false;
};

}  // namespace parlo::store::sqlstore
