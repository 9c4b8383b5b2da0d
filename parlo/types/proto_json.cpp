#include "parlo/types/proto_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "parlo/protojson/writer.h"

namespace parlo::types {

<<<<<<< HEAD
boost::json::value ProtoToJSON(const google::protobuf::Message& message) {
  // The payload's form is the one writer's; records only hold it as a value among theirs.
  return boost::json::parse(protojson::toJson(message));
=======
namespace {

namespace pb = google::protobuf;
namespace json = boost::json;

json::value number(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

json::value bytesValue(const std::string& s) {
  return json::string(util::Base64Encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

json::value single(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return r.GetInt32(m, &f);
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return r.GetInt64(m, &f);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return r.GetUInt32(m, &f);
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return r.GetUInt64(m, &f);
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return number(r.GetDouble(m, &f));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return number(r.GetFloat(m, &f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r.GetBool(m, &f);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return r.GetEnumValue(m, &f);
    case pb::FieldDescriptor::CPPTYPE_STRING:
      if (f.type() == pb::FieldDescriptor::TYPE_BYTES) return bytesValue(r.GetString(m, &f));
      return json::string(r.GetString(m, &f));
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return ProtoToJSON(r.GetMessage(m, &f));
  }
  return nullptr;
}

json::value repeated(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor& f, int i) {
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return r.GetRepeatedInt32(m, &f, i);
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return r.GetRepeatedInt64(m, &f, i);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return r.GetRepeatedUInt32(m, &f, i);
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return r.GetRepeatedUInt64(m, &f, i);
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return number(r.GetRepeatedDouble(m, &f, i));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return number(r.GetRepeatedFloat(m, &f, i));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r.GetRepeatedBool(m, &f, i);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return r.GetRepeatedEnumValue(m, &f, i);
    case pb::FieldDescriptor::CPPTYPE_STRING:
      if (f.type() == pb::FieldDescriptor::TYPE_BYTES) return bytesValue(r.GetRepeatedString(m, &f, i));
      return json::string(r.GetRepeatedString(m, &f, i));
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return ProtoToJSON(r.GetRepeatedMessage(m, &f, i));
  }
  return nullptr;
}

}  // namespace

json::value ProtoToJSON(const pb::Message& message) {
  const pb::Descriptor& d = *message.GetDescriptor();
  const pb::Reflection& r = *message.GetReflection();
  json::object o;
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    if (f.is_repeated()) {
      const int n = r.FieldSize(message, &f);
      if (n == 0) continue;
      json::array a;
      a.reserve(static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) a.push_back(repeated(message, r, f, k));
      o.emplace(f.name(), std::move(a));
    } else if (r.HasField(message, &f)) {
      o.emplace(f.name(), single(message, r, f));
    }
  }
  return o;
>>>>>>> issue-4
}

}  // namespace parlo::types
