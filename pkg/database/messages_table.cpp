#include "pkg/database/messages_table.h"

namespace meridian::database {

namespace {

// One row per message of an instance: two instances that see the same message (a group
// both are in) keep a row each, and neither can read or move the other's.
constexpr const char* kStatements[] = {
    "CREATE TABLE IF NOT EXISTS messages (id uuid NOT NULL, PRIMARY KEY (id))",
    "ALTER TABLE messages"
    " ADD COLUMN IF NOT EXISTS instance_id uuid,"
    " ADD COLUMN IF NOT EXISTS message_id text,"
    " ADD COLUMN IF NOT EXISTS timestamp text,"
    " ADD COLUMN IF NOT EXISTS status text,"
    " ADD COLUMN IF NOT EXISTS source text,"
    " ADD COLUMN IF NOT EXISTS referral jsonb",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_instance_message ON messages (instance_id, message_id)",
};

}  // namespace

std::span<const char* const> messagesTableStatements() { return kStatements; }

}  // namespace meridian::database
