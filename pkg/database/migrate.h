#pragma once

#include "parlo/util/error.h"
#include "pkg/database/pool.h"

namespace meridian::database {

// Brings the main tables up to their models: missing tables, columns and indexes are
// created; nothing is ever dropped or changed. Safe to run again, and by two processes at
// once (they take turns).
parlo::util::Result<void> migrateMainTables(Pool& db);

}  // namespace meridian::database
