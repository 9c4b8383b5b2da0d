#include "parlo/types/proto_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "parlo/protojson/writer.h"

namespace parlo::types {

boost::json::value ProtoToJSON(const google::protobuf::Message& message) {
  // The payload's form is the one writer's; records only hold it as a value among theirs.
  return boost::json::parse(protojson::toJson(message));
}

}  // namespace parlo::types
