#include "pkg/parlo/service/event/envelope.h"

#include <algorithm>
#include <vector>

#include <boost/json/object.hpp>

#include "parlo/protojson/format.h"

namespace meridian::parlo_service {

void appendJson(std::string& out, const boost::json::value& v, bool sorted) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      parlo::protojson::appendDouble(out, v.get_double());
      return;
    case boost::json::kind::string:
      parlo::protojson::appendString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, e, sorted);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      if (sorted) {
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      }
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        parlo::protojson::appendString(out, kv->key());
        out += ':';
        appendJson(out, kv->value(), sorted);
      }
      out += '}';
      return;
    }
  }
}

std::string encodeJson(const boost::json::value& v, bool sorted) {
  std::string out;
  appendJson(out, v, sorted);
  return out;
}

const boost::json::value* Envelope::get(const std::string& name) const {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

std::string Envelope::eventName() const {
  const auto* e = get("event");
  return e != nullptr && e->is_string() ? std::string(e->get_string()) : "unknown";
}

boost::json::object& Envelope::reencodeData() {
  auto& d = members_["data"];
  if (!d.is_object()) d = boost::json::object();
  dataSorted_ = true;
  return d.get_object();
}

boost::json::object& Envelope::data() {
  auto& d = members_["data"];
  if (!d.is_object()) d = boost::json::object();
  return d.get_object();
}

std::string Envelope::encode() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out += ',';
    first = false;
    parlo::protojson::appendString(out, name);
    out += ':';
    appendJson(out, value, name != "data" || dataSorted_);
  }
  out += '}';
  return out;
}

}  // namespace meridian::parlo_service
