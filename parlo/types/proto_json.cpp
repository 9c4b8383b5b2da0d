/*
 * Two entries to one conversion under one depth limit, differing only in how failure is reported.
 */
#include "parlo/types/proto_json.h"

#include <google/protobuf/message.h>
#include <boost/json/error.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "parlo/protojson/writer.h"

namespace parlo::types {

boost::json::value ProtoToJSON(const google::protobuf::Message& message) {
  auto v = protojson::toValue(message, kProtoJSONMaxDepth);
  // Any error from the writer is thrown as too_deep, with the writer's own message kept as the
  // detail.
  if (!v) throw boost::system::system_error(boost::json::error::too_deep, v.error().message());
  return std::move(*v);
}

util::Result<boost::json::value> TryProtoToJSON(const google::protobuf::Message& message) {
  return protojson::toValue(message, kProtoJSONMaxDepth);
}

}  // namespace parlo::types
