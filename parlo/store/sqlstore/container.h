#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parlo/store/device.h"
#include "parlo/store/sqlstore/db.h"
#include "parlo/store/sqlstore/lid_map.h"
#include "parlo/store/sqlstore/sqlstore.h"

namespace parlo::store::sqlstore {

inline const util::ErrorCode ErrDeviceIDMustBeSet{"device JID must be known before accessing database"};

// Owns the device store's database: brings its schema up to date, creates, loads, saves
// and deletes devices, and holds the LID map all its devices share. Devices it hands out
// must not be used after Close.
class Container final : public DeviceContainer {
 public:
  // Opens the database of the dialect ("postgres"/"pgx", "sqlite*") at address and
  // upgrades it.
  static Result<std::shared_ptr<Container>> New(const Context& ctx, std::string_view dialect,
                                                const std::string& address, util::log::LoggerPtr log = nullptr);
  // Wraps an open database; no database access.
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<Database> db, util::log::LoggerPtr log = nullptr);

  Result<void> Upgrade(const Context& ctx);

  Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(const Context& ctx);
  // The first stored device, or a new unsaved one.
  Result<std::shared_ptr<Device>> GetFirstDevice(const Context& ctx);
  // Nothing when no row has that address.
  Result<std::shared_ptr<Device>> GetDevice(const Context& ctx, const JID& jid);
  // Fresh keys, no address, no stores; nothing is written.
  std::shared_ptr<Device> NewDevice();

  Result<void> PutDevice(const Context& ctx, Device& device) override;
  Result<void> DeleteDevice(const Context& ctx, Device& device) override;
  Result<void> Close();

  const std::shared_ptr<Database>& DB() const { return db_; }
  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lidMap_; }

 private:
  Container(std::shared_ptr<Database> db, util::log::LoggerPtr log);
  Result<std::shared_ptr<Device>> scanDevice(const Row& row);
  void attachStores(Device& device);

  std::shared_ptr<Database> db_;
  util::log::LoggerPtr log_;
  std::shared_ptr<CachedLIDMap> lidMap_;
};

}  // namespace parlo::store::sqlstore
