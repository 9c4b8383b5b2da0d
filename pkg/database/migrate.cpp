#include "pkg/database/migrate.h"

#include <pqxx/pqxx>

#include "pkg/database/messages_table.h"

namespace meridian::database {

namespace {

// The instance record (one row per account), then the tables of what instances keep.
constexpr const char* kMainTables[] = {
    "CREATE TABLE IF NOT EXISTS instances (id uuid NOT NULL, PRIMARY KEY (id))",
    "ALTER TABLE instances"
    " ADD COLUMN IF NOT EXISTS name text,"
    " ADD COLUMN IF NOT EXISTS token text,"
    " ADD COLUMN IF NOT EXISTS webhook text,"
    " ADD COLUMN IF NOT EXISTS rabbitmq_enable text,"
    " ADD COLUMN IF NOT EXISTS web_socket_enable text,"
    " ADD COLUMN IF NOT EXISTS nats_enable text,"
    " ADD COLUMN IF NOT EXISTS jid text,"
    " ADD COLUMN IF NOT EXISTS qrcode text,"
    " ADD COLUMN IF NOT EXISTS connected boolean,"
    " ADD COLUMN IF NOT EXISTS expiration bigint,"
    " ADD COLUMN IF NOT EXISTS disconnect_reason text,"
    " ADD COLUMN IF NOT EXISTS events text,"
    " ADD COLUMN IF NOT EXISTS os_name text,"
    " ADD COLUMN IF NOT EXISTS proxy text,"
    " ADD COLUMN IF NOT EXISTS client_name text,"
    " ADD COLUMN IF NOT EXISTS created_at timestamp with time zone,"
    " ADD COLUMN IF NOT EXISTS always_online boolean DEFAULT false,"
    " ADD COLUMN IF NOT EXISTS reject_call boolean DEFAULT false,"
    " ADD COLUMN IF NOT EXISTS msg_reject_call text DEFAULT '',"
    " ADD COLUMN IF NOT EXISTS read_messages boolean DEFAULT false,"
    " ADD COLUMN IF NOT EXISTS ignore_groups boolean DEFAULT false,"
    " ADD COLUMN IF NOT EXISTS ignore_status boolean DEFAULT false",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_instances_token ON instances (token)",
    // The instance list is read in pages, each starting after the last row of the one before.
    "CREATE INDEX IF NOT EXISTS idx_instances_client_created ON instances (client_name, created_at, id)",
    // Chat labels: deleting an instance removes its rows, so the table exists from the first
    // start on. One row per label of an instance.
    "CREATE TABLE IF NOT EXISTS labels (id uuid NOT NULL, PRIMARY KEY (id))",
    "ALTER TABLE labels"
    " ADD COLUMN IF NOT EXISTS instance_id uuid,"
    " ADD COLUMN IF NOT EXISTS label_id text,"
    " ADD COLUMN IF NOT EXISTS label_name text,"
    " ADD COLUMN IF NOT EXISTS label_color text,"
    " ADD COLUMN IF NOT EXISTS predefined_id text",
    // A table made before the pair was unique may hold a label twice, and the index cannot be
    // made over that. The row written last holds the label's latest edit: with no time column,
    // the transaction that wrote each row (the youngest xmin) tells which one that is.
    "DO $$ BEGIN"
    " IF to_regclass('idx_labels_instance_label') IS NULL THEN"
    "  DELETE FROM labels a USING labels b"
    "   WHERE a.instance_id = b.instance_id AND a.label_id = b.label_id"
    "   AND (age(a.xmin) > age(b.xmin) OR (age(a.xmin) = age(b.xmin) AND a.ctid < b.ctid));"
    " END IF;"
    " END $$",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_labels_instance_label ON labels (instance_id, label_id)",
};

// Any fixed number: it only has to be the same in every process that migrates.
constexpr long long kMigrationLock = 0x6d6572696469616eLL;

}  // namespace

parlo::util::Result<void> migrateMainTables(Pool& db) {
  auto conn = db.acquire();
  if (!conn) return parlo::util::fail(conn.error());
  try {
    pqxx::work tx(**conn);
    tx.exec_params1("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
    for (const char* statement : kMainTables) tx.exec0(statement);
    for (const char* statement : messagesTableStatements()) tx.exec0(statement);
    tx.commit();
  } catch (const std::exception& e) {
    conn->discard();
    return parlo::util::fail(parlo::util::Error(exceptionText(e)));
  }
  return parlo::util::ok();
}

}  // namespace meridian::database
