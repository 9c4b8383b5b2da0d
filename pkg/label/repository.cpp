/*
 * Stores labels in PostgreSQL, keyed by instance and label id. Writes run through the pool's
 * transact and the list through its read, each with a callback that issues one statement. Text is
 * passed through storableText before it reaches a statement, in lookups as well as in writes.
 */
#include "pkg/label/repository.h"

#include <pqxx/pqxx>

#include "pkg/database/storable.h"

namespace meridian::label {

using parlo::util::fail;
using parlo::util::Result;

namespace {

class labelRepository final : public LabelRepository {
 public:
  explicit labelRepository(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}

  // Takes the label by value so that its texts can be replaced in place.
  Result<void> UpsertLabel(Label l) override {
    // Names come from the account's other devices, and U+0000 has no place in a text column.
    for (std::string* t : {&l.InstanceID, &l.LabelID, &l.LabelName, &l.LabelColor, &l.PredefinedId})
      *t = database::storableText(std::move(*t));
    // One statement: two edits of one label at once cannot make two rows.
    return db_->transact([&](pqxx::work& tx) {
      // ON CONFLICT needs a unique constraint on (instance_id, label_id). The given Id is not
      // used: a new row gets a random one and an updated row keeps its own. NULLIF turns an empty
      // value into NULL and COALESCE then takes the stored one, so "" over a stored colour "3"
      // leaves "3".
      tx.exec_params0(
          "INSERT INTO labels (id, instance_id, label_id, label_name, label_color, predefined_id)"
          " VALUES (gen_random_uuid(), $1::uuid, $2, $3, $4, $5)"
          " ON CONFLICT (instance_id, label_id) DO UPDATE SET"
          " label_name = COALESCE(NULLIF(EXCLUDED.label_name, ''), labels.label_name),"
          " label_color = COALESCE(NULLIF(EXCLUDED.label_color, ''), labels.label_color),"
          " predefined_id = COALESCE(NULLIF(EXCLUDED.predefined_id, ''), labels.predefined_id)",
          l.InstanceID, l.LabelID, l.LabelName, l.LabelColor, l.PredefinedId);
    });
  }

  Result<void> DeleteByLabelID(const std::string& instanceId, const std::string& labelId) override {
    // The ids get the same treatment as on insert, otherwise a label id changed there would not
    // match its row here.
    const std::string instance = database::storableText(instanceId), label = database::storableText(labelId);
    return db_->transact([&](pqxx::work& tx) {
      tx.exec_params0("DELETE FROM labels WHERE instance_id = $1::uuid AND label_id = $2", instance, label);
    });
  }

  Result<std::vector<Label>> GetAllLabelsByInstanceID(const std::string& instanceId) override {
    const std::string instance = database::storableText(instanceId);
    std::vector<Label> out;
    auto r = db_->read([&](pqxx::nontransaction& tx) {
      // Should the callback run more than once, rows of an earlier run must not stay in the
      // result.
      out.clear();
      // NULL columns are read as '' because as<std::string>() throws on NULL. Label ids sort as
      // text, so "10" comes before "2".
      auto rows = tx.exec_params(
          "SELECT id::text, instance_id::text, coalesce(label_id, ''), coalesce(label_name, ''),"
          " coalesce(label_color, ''), coalesce(predefined_id, '') FROM labels WHERE instance_id = $1::uuid"
          " ORDER BY label_id",
          instance);
      for (const auto& f : rows)
        out.push_back(Label{f[0].as<std::string>(), f[1].as<std::string>(), f[2].as<std::string>(),
                            f[3].as<std::string>(), f[4].as<std::string>(), f[5].as<std::string>()});
    });
    if (!r) return fail(r.error());
    return out;
  }

 private:
  std::shared_ptr<database::Pool> db_;
};

}  // namespace

std::unique_ptr<LabelRepository> NewLabelRepository(std::shared_ptr<database::Pool> db) {
  return std::make_unique<labelRepository>(std::move(db));
}

}  // namespace meridian::label
