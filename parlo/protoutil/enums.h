#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "parlo/util/error.h"

namespace google::protobuf {
class EnumDescriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

// Enum numbers a schema does not declare.
//
// The generated proto2 code has closed enums: a number the enum does not declare, read from
// the wire, leaves the field unset and is kept among the record's unknown fields under the
// field's number (repeated fields: one entry per such element). It is therefore written out
// again on re-encoding, after the known fields. These helpers read such a field as the
// record keeps it, so code and the JSON writer see the number that arrived, not the default.
namespace parlo::protoutil {

// The undeclared numbers kept for `field` of `msg`, in the order they arrived.
std::vector<int32_t> keptEnumNumbers(const google::protobuf::Message& msg,
                                     const google::protobuf::FieldDescriptor* field);

// True when a singular enum field is set or holds a kept undeclared number.
bool hasEnum(const google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* field);

// The number a singular enum field holds: its value when set, otherwise the last undeclared
// number kept for it, otherwise the field's default (the enum's first declared value).
int32_t enumNumber(const google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* field);
// The same, the field found by its number; a field the message lacks, or one that is not a
// singular enum, reads 0.
int32_t enumNumber(const google::protobuf::Message& msg, int fieldNumber);

// Sets a singular enum field to any number. A declared number is stored in the field; an
// undeclared one clears the field and is kept the way decoding keeps it, so it is encoded,
// read by enumNumber and written by the JSON writer.
void setEnumNumber(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* field, int32_t number);

// The text form of an enum number: its declared name, or its decimal digits when the enum
// does not declare it.
std::string enumText(const google::protobuf::EnumDescriptor* type, int32_t number);

// The number of an exact (case-sensitive) declared name.
std::optional<int32_t> enumByName(const google::protobuf::EnumDescriptor* type, std::string_view name);

inline const util::ErrorCode ErrInvalidEnumJSON{"proto: invalid enum value in JSON"};

// Reads an enum from JSON: a string holding a declared name gives that value, an integer
// number in the 32-bit range gives that number, declared or not; anything else fails.
util::Result<int32_t> enumFromJson(const google::protobuf::EnumDescriptor* type, const boost::json::value& v);

}  // namespace parlo::protoutil
