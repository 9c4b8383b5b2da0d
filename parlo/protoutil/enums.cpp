/*
 * Reads and writes enum fields of protobuf messages by number, including numbers the enum does not
 * declare. An undeclared number lives in the message's unknown field set, so the readers consult
 * the field first and that set second, and the setter leaves the number in only one of the two
 * places. The text and JSON conversions work on the enum type alone and touch no message.
 */
#include "parlo/protoutil/enums.h"

#include <cmath>
#include <limits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <boost/json/value.hpp>

namespace parlo::protoutil {

namespace pb = google::protobuf;

std::vector<int32_t> keptEnumNumbers(const pb::Message& msg, const pb::FieldDescriptor* field) {
  std::vector<int32_t> out;
  if (field == nullptr || field->type() != pb::FieldDescriptor::TYPE_ENUM) return out;
  const pb::UnknownFieldSet& unknown = msg.GetReflection()->GetUnknownFields(msg);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const pb::UnknownField& u = unknown.field(i);
    // An enum is an int32 on the wire: a negative number arrives sign-extended to 64 bits.
    if (u.number() == field->number() && u.type() == pb::UnknownField::TYPE_VARINT) {
      out.push_back(static_cast<int32_t>(u.varint()));
    }
  }
  return out;
}

bool hasEnum(const pb::Message& msg, const pb::FieldDescriptor* field) {
  return msg.GetReflection()->HasField(msg, field) || !keptEnumNumbers(msg, field).empty();
}

int32_t enumNumber(const pb::Message& msg, const pb::FieldDescriptor* field) {
  const pb::Reflection* r = msg.GetReflection();
  if (r->HasField(msg, field)) return r->GetEnumValue(msg, field);
  const std::vector<int32_t> kept = keptEnumNumbers(msg, field);
  // The last entry wins, as with a singular scalar repeated on the wire: kept 42 then 43 reads 43.
  if (!kept.empty()) return kept.back();
  return field->default_value_enum()->number();
}

int32_t enumNumber(const pb::Message& msg, int fieldNumber) {
  const pb::FieldDescriptor* field = msg.GetDescriptor()->FindFieldByNumber(fieldNumber);
  // Repeated fields are turned away here because HasField, called next through the overload,
  // accepts singular fields only.
  if (field == nullptr || field->is_repeated() || field->type() != pb::FieldDescriptor::TYPE_ENUM) return 0;
  return enumNumber(msg, field);
}

void setEnumNumber(pb::Message& msg, const pb::FieldDescriptor* field, int32_t number) {
  const pb::Reflection* r = msg.GetReflection();
  pb::UnknownFieldSet* unknown = r->MutableUnknownFields(&msg);
  // Old entries go first, whichever branch follows: left in place, they would be encoded again
  // beside the new value. Walking from the end keeps the indexes still to be visited valid after
  // each deletion.
  for (int i = unknown->field_count() - 1; i >= 0; --i) {
    if (unknown->field(i).number() == field->number() && unknown->field(i).type() == pb::UnknownField::TYPE_VARINT) {
      unknown->DeleteSubrange(i, 1);
    }
  }
  if (field->enum_type()->FindValueByNumber(number) != nullptr) {
    r->SetEnumValue(&msg, field, number);
    return;
  }
  r->ClearField(&msg, field);
  // Widening through int64_t sign-extends: -5 is stored as 0xFFFFFFFFFFFFFFFB, which
  // keptEnumNumbers cuts back to -5.
  unknown->AddVarint(field->number(), static_cast<uint64_t>(static_cast<int64_t>(number)));
}

std::string enumText(const pb::EnumDescriptor* type, int32_t number) {
  if (const pb::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::optional<int32_t> enumByName(const pb::EnumDescriptor* type, std::string_view name) {
  if (const pb::EnumValueDescriptor* v = type->FindValueByName(std::string(name))) return v->number();
  return std::nullopt;
}

util::Result<int32_t> enumFromJson(const pb::EnumDescriptor* type, const boost::json::value& v) {
  if (v.is_string()) {
    const boost::json::string& s = v.get_string();
    if (auto n = enumByName(type, std::string_view(s.data(), s.size()))) return *n;
  } else if (v.is_int64()) {
    const int64_t n = v.get_int64();
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(n);
    }
  } else if (v.is_uint64()) {
    if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return static_cast<int32_t>(v.get_uint64());
    }
  } else if (v.is_double()) {
    // 7.0 and 7e0 are the number 7 as well.
    const double d = v.get_double();
    // NaN fails the first test, since it equals nothing, and infinity fails the range test. The
    // range is checked before the cast because converting an out-of-range double to an integer is
    // undefined.
    if (d == std::trunc(d) && d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(d);
    }
  }
  return util::fail(util::Error(ErrInvalidEnumJSON, "proto: invalid value for enum " + type->full_name()));
}

}  // namespace parlo::protoutil
