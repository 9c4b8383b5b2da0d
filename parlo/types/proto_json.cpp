#include "parlo/types/proto_json.h"

#include <google/protobuf/message.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "parlo/protojson/writer.h"

namespace parlo::types {

namespace {

// The payload's form is the one writer's; records only hold it as a value among theirs.
boost::json::value readBack(const google::protobuf::Message& message, boost::system::error_code& ec) {
  boost::json::parse_options opts;
  opts.max_depth = kProtoJSONMaxDepth;
  return boost::json::parse(protojson::toJson(message), ec, {}, opts);
}

}  // namespace

boost::json::value ProtoToJSON(const google::protobuf::Message& message) {
  boost::system::error_code ec;
  auto v = readBack(message, ec);
  if (ec) throw boost::system::system_error(ec);
  return v;
}

util::Result<boost::json::value> TryProtoToJSON(const google::protobuf::Message& message) {
  boost::system::error_code ec;
  auto v = readBack(message, ec);
  if (ec)
    return util::fail(
        util::Error("failed to read back the JSON form of " + message.GetTypeName() + ": " + ec.message()));
  return v;
}

}  // namespace parlo::types
