#pragma once

#include <string>

namespace meridian::label {

// One chat label of an instance's account, as its app state last reported it.
struct Label {
  std::string Id;  // a new random UUID, given on insert
  std::string InstanceID;
  std::string LabelID;
  std::string LabelName;
  std::string LabelColor;    // decimal text
  std::string PredefinedId;  // decimal text
};

}  // namespace meridian::label
