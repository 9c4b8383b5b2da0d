#pragma once

#include <string_view>

namespace parlo::types {

// The JSON key of one field of a record, for the records whose JSON is an outside format or
// that leave fields out. A record lists them in a static member:
//
//   static constexpr JSONField kJSONFields[] = {{"Mex", "-"}, {"ID", "id"}, {"Role", "role"}};
//
// The key may carry one rule behind a comma: "omitempty" (left out when zero or empty),
// "omitzero" (left out when zero) or "string" (a number inside a JSON string, both ways). The
// key "-" drops the field from JSON both ways. `embedded` writes the fields of a record member
// (or of the protobuf record a pointer member holds) at this record's level. Fields not listed
// are written under their own names.
struct JSONField {
  std::string_view field;
  std::string_view key;
  bool embedded = false;
};

namespace json_detail {

enum class Rule { None, OmitEmpty, OmitZero, String };

struct FieldSpec {
  std::string_view key;
  Rule rule = Rule::None;
  bool skip = false;
  bool embedded = false;
};

template <class T>
constexpr FieldSpec fieldSpec(std::string_view field) {
  if constexpr (requires { T::kJSONFields; }) {
    for (const JSONField& f : T::kJSONFields) {
      if (f.field != field) continue;
      if (f.embedded) return {field, Rule::None, false, true};
      if (f.key == "-") return {field, Rule::None, true, false};
      const auto comma = f.key.find(',');
      if (comma == std::string_view::npos) return {f.key};
      const std::string_view rule = f.key.substr(comma + 1);
      const std::string_view key = comma == 0 ? field : f.key.substr(0, comma);
      if (rule == "omitempty") return {key, Rule::OmitEmpty};
      if (rule == "omitzero") return {key, Rule::OmitZero};
      if (rule == "string") return {key, Rule::String};
      return {key};
    }
  }
  return {field};
}

}  // namespace json_detail

}  // namespace parlo::types
