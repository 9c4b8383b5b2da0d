#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parlo/util/error.h"
#include "pkg/database/pool.h"
#include "pkg/label/model.h"

namespace meridian::label {

// The repository of the labels table: one row per (instance, label id).
class LabelRepository {
 public:
  virtual ~LabelRepository() = default;

  // Inserts the row, or updates the name, colour and predefined id of the instance's row of
  // the same label id; an empty given value leaves the stored one.
  virtual parlo::util::Result<void> UpsertLabel(Label label) = 0;
  // Removes the instance's row of the label id; removing nothing is not an error.
  virtual parlo::util::Result<void> DeleteByLabelID(const std::string& instanceId, const std::string& labelId) = 0;
  virtual parlo::util::Result<std::vector<Label>> GetAllLabelsByInstanceID(const std::string& instanceId) = 0;
};

std::unique_ptr<LabelRepository> NewLabelRepository(std::shared_ptr<database::Pool> db);

}  // namespace meridian::label
