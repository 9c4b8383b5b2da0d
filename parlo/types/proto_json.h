#pragma once

#include <boost/json/value.hpp>

namespace google::protobuf {
class Message;
}

namespace parlo::types {

// The JSON form of a protobuf record inside the library's records, as the payload writer of
// parlo/protojson gives it (declared names in declaration order, enums as numbers, 64-bit
// integers exact, bytes as Base64, non-finite floats as null).
boost::json::value ProtoToJSON(const google::protobuf::Message& message);

}  // namespace parlo::types
