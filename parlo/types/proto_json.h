#pragma once

#include <cstddef>

#include <boost/json/value.hpp>

#include "parlo/util/error.h"

namespace google::protobuf {
class Message;
}

namespace parlo::types {

// The deepest JSON form made into a value. A decoded payload nests far less (the protobuf
// decoder stops at 100 levels); a record built in code can nest deeper, and is refused rather
// than given a value no reader of its text would take. A JSON parser's usual default, 32, is
// passed by a message ten quotes deep.
inline constexpr std::size_t kProtoJSONMaxDepth = 1024;

// The JSON form of a protobuf record inside the library's records, as the payload writer of
// parlo/protojson gives it (declared names in declaration order, enums as numbers, 64-bit
// integers exact, bytes as Base64, non-finite floats as null), built straight from the
// record. Throws boost::system::system_error for a record nested deeper than
// kProtoJSONMaxDepth.
boost::json::value ProtoToJSON(const google::protobuf::Message& message);

// The same form, with a record nested too deeply as an error value.
util::Result<boost::json::value> TryProtoToJSON(const google::protobuf::Message& message);

}  // namespace parlo::types
