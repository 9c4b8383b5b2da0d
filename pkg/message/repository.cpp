#include "pkg/message/repository.h"

#include <algorithm>

#include <pqxx/pqxx>

#include "pkg/database/storable.h"

namespace meridian::message {

using parlo::util::fail;
using parlo::util::Result;

namespace {

// The same order as statusRank, for the database to compare stored and new states.
std::string rankSQL(const char* column) {
  const std::string c(column);
  return "(CASE " + c + " WHEN 'Played' THEN 4 WHEN 'Read' THEN 3 WHEN 'Delivered' THEN 2 WHEN 'Sent' THEN 1" +
         " WHEN 'Received' THEN 1 ELSE 0 END)";
}

const std::string& upsertSQL() {
  static const std::string sql = [] {
    const std::string forward = rankSQL("EXCLUDED.status") + " >= " + rankSQL("messages.status");
    return "INSERT INTO messages (id, instance_id, message_id, timestamp, status, source, referral)"
           " VALUES (gen_random_uuid(), $1::uuid, $2, $3, $4, $5, NULLIF($6, '')::jsonb)"
           " ON CONFLICT (instance_id, message_id) DO UPDATE SET"
           " timestamp = CASE WHEN " +
           forward + " THEN EXCLUDED.timestamp ELSE messages.timestamp END, status = CASE WHEN " + forward +
           " THEN EXCLUDED.status ELSE messages.status END, source = EXCLUDED.source,"
           " referral = COALESCE(EXCLUDED.referral, messages.referral)";
  }();
  return sql;
}

const std::string& updateStatusesSQL() {
  static const std::string sql = [] {
    const std::string forward = rankSQL("$3::text") + " >= " + rankSQL("messages.status");
    return "UPDATE messages SET timestamp = CASE WHEN " + forward + " THEN $2 ELSE messages.timestamp END," +
           " status = CASE WHEN " + forward + " THEN $3 ELSE messages.status END, source = $4" +
           " WHERE instance_id = $1::uuid AND message_id = ANY($5::text[])";
  }();
  return sql;
}

// A PostgreSQL array of texts: every element quoted, its quotes and backslashes escaped, so no
// id can end an element or the array early.
std::string textArray(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
  std::string out = "{";
  for (auto it = from; it != to; ++it) {
    if (it != from) out += ',';
    out += '"';
    for (char ch : *it) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Ids per statement of UpdateMessageStatuses: one receipt may carry thousands.
constexpr size_t kIdsPerStatement = 1000;

// The row's texts as the columns take them: a contact chooses the message id and the referral,
// and a row that could never be stored would hold its message back on every connection.
// Lookups go through the same form, so they find the rows stored so.
Message storable(Message m) {
  for (std::string* t : {&m.InstanceID, &m.MessageID, &m.Timestamp, &m.Status, &m.Source})
    *t = database::storableText(std::move(*t));
  m.Referral = database::storableJson(std::move(m.Referral));
  return m;
}

class messageRepository final : public MessageRepository {
 public:
  explicit messageRepository(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}

  Result<void> InsertMessage(Message given) override {
    const Message row = storable(std::move(given));
    // Every received message writes its row before it is acknowledged: one statement, no
    // transaction around it.
    return db_->writeRepeatable([&](pqxx::nontransaction& tx) {
      tx.exec_params0(upsertSQL(), row.InstanceID, row.MessageID, row.Timestamp, row.Status, row.Source, row.Referral);
    });
  }

  Result<int64_t> UpdateMessageStatuses(const std::string& instanceId, const std::vector<std::string>& messageIds,
                                        const std::string& timestamp, const std::string& status,
                                        const std::string& source) override {
    if (messageIds.empty()) return int64_t{0};
    // The ids in the form their rows were stored in, so that a row stored so is found.
    const Message key = storable(Message{"", instanceId, "", timestamp, status, source, ""});
    std::vector<std::string> ids;
    ids.reserve(messageIds.size());
    for (const auto& id : messageIds) ids.push_back(database::storableText(id));
    int64_t matched = 0;
    auto r = db_->transact([&](pqxx::work& tx) {
      matched = 0;
      for (size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
        const auto from = ids.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerStatement));
        matched += tx.exec_params0(updateStatusesSQL(), key.InstanceID, key.Timestamp, key.Status, key.Source,
                                   textArray(from, to))
                       .affected_rows();
      }
    });
    if (!r) return fail(r.error());
    return matched;
  }

  Result<std::optional<Message>> GetMessageByID(const std::string& instanceId, const std::string& messageId) override {
    std::optional<Message> out;
    Message key;
    key.InstanceID = instanceId;
    key.MessageID = messageId;
    key = storable(std::move(key));
    auto r = db_->read([&](pqxx::nontransaction& tx) {
      out.reset();
      auto rows = tx.exec_params(
          "SELECT id::text, instance_id::text, message_id, coalesce(timestamp, ''), coalesce(status, ''),"
          " coalesce(source, ''), coalesce(referral::text, '') FROM messages"
          " WHERE instance_id = $1::uuid AND message_id = $2 LIMIT 1",
          key.InstanceID, key.MessageID);
      if (rows.empty()) return;
      const auto& f = rows[0];
      out = Message{f[0].as<std::string>(), f[1].as<std::string>(), f[2].as<std::string>(), f[3].as<std::string>(),
                    f[4].as<std::string>(), f[5].as<std::string>(), f[6].as<std::string>()};
    });
    if (!r) return fail(r.error());
    return out;
  }

  Result<int64_t> DeleteAllMessages(const std::string& instanceId) override {
    const std::string instance = database::storableText(instanceId);
    int64_t deleted = 0;
    auto r = db_->transact([&](pqxx::work& tx) {
      deleted = tx.exec_params0("DELETE FROM messages WHERE instance_id = $1::uuid", instance).affected_rows();
    });
    if (!r) return fail(r.error());
    return deleted;
  }

  Result<LatestMessage> GetLatestMessageID(const std::string& instanceId, const std::string& source) override {
    Message key;
    key.InstanceID = instanceId;
    key.Source = source;
    key = storable(std::move(key));
    LatestMessage out;
    auto r = db_->read([&](pqxx::nontransaction& tx) {
      out = {};
      auto rows = tx.exec_params(
          "SELECT message_id, coalesce(timestamp, '') FROM messages WHERE instance_id = $1::uuid AND source = $2"
          " ORDER BY timestamp DESC NULLS LAST LIMIT 1",
          key.InstanceID, key.Source);
      if (rows.empty()) return;
      out = {rows[0][0].as<std::string>(), rows[0][1].as<std::string>()};
    });
    if (!r) return fail(r.error());
    return out;
  }

 private:
  std::shared_ptr<database::Pool> db_;
};

}  // namespace

int statusRank(std::string_view status) {
  if (status == "Played") return 4;
  if (status == "Read") return 3;
  if (status == "Delivered") return 2;
  if (status == "Sent" || status == "Received") return 1;
  return 0;
}

std::unique_ptr<MessageRepository> NewMessageRepository(std::shared_ptr<database::Pool> db) {
  return std::make_unique<messageRepository>(std::move(db));
}

}  // namespace meridian::message
