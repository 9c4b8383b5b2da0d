#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/store/sqlstore/db.h"

namespace parlo::store::sqlstore {

inline const util::ErrorCode ErrUnsupportedDatabaseVersion{"unsupported database schema version"};
inline const util::ErrorCode ErrForeignKeysDisabled{"foreign keys are not enabled"};

inline constexpr std::string_view VersionTable = "parlo_version";

// An upgrade file as the executable carries it.
struct UpgradeFile {
  std::string_view name;
  std::string_view content;
};
const std::vector<UpgradeFile>& upgradeFiles();

// One schema step: its file runs in one transaction that also records (to, compat).
struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string description;
  std::string_view sql;
};

// Reads the header line "-- [vFROM -> ]vTO[ (compatible with vC+)]: description".
util::Result<UpgradeStep> parseUpgradeHeader(std::string_view content);

// The steps indexed by their source version; the latest known version is the list's size.
struct UpgradeTable {
  std::vector<std::optional<UpgradeStep>> byFrom;
  int latest() const { return static_cast<int>(byFrom.size()); }
};
util::Result<UpgradeTable> buildUpgradeTable(const std::vector<UpgradeFile>& files);
// The table of the carried files (built once).
const UpgradeTable& deviceStoreUpgrades();

struct SchemaVersion {
  int version = 0;
  int compat = 0;
};
util::Result<SchemaVersion> readSchemaVersion(const util::Context& ctx, Database& db, std::string_view table);

// Brings the database to the table's latest version; see the step rules above.
util::Result<void> upgrade(const util::Context& ctx, Database& db, const UpgradeTable& steps,
                           std::string_view table = VersionTable);

}  // namespace parlo::store::sqlstore
