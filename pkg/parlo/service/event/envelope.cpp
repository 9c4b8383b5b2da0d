#include "pkg/parlo/service/event/envelope.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <boost/json/object.hpp>

#include "parlo/protojson/format.h"
#include "parlo/protojson/writer.h"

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

DataRecord& Envelope::setDataRecord(const std::string& name, std::shared_ptr<const google::protobuf::Message> record) {
  reencodeData();
  DataRecord* rec = dataRecord(name);
  if (rec == nullptr) rec = &records_.emplace_back(name, DataRecord{}).second;
  *rec = DataRecord{};
  rec->record = std::move(record);
  return *rec;
}

DataRecord* Envelope::dataRecord(const std::string& name) {
  for (auto& [n, rec] : records_)
    if (n == name) return &rec;
  return nullptr;
}

namespace {

using Holes = std::vector<std::pair<size_t, const std::vector<uint8_t>*>>;

void appendRecord(std::string& out, const DataRecord& rec, Holes& holes) {
  parlo::protojson::TopMembers top;
  top.omitted = rec.omitted;
  for (const auto& kv : rec.added) {
    const boost::json::value* v = &kv.value();
    top.added.emplace_back(std::string(kv.key()), [v](std::string& o) { appendJson(o, *v, true); });
  }
  for (const auto& [name, child] : rec.records) {
    const DataRecord* c = &child;
    top.added.emplace_back(name, [c, &holes](std::string& o) { appendRecord(o, *c, holes); });
  }
  if (rec.base64) {
    const std::vector<uint8_t>* bytes = rec.base64.get();
    top.added.emplace_back("base64", [bytes, &holes](std::string& o) { holes.emplace_back(o.size(), bytes); });
  }
  if (rec.record) {
    parlo::protojson::appendSortedJson(out, *rec.record, top);
    return;
  }
  std::stable_sort(top.added.begin(), top.added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (size_t i = 0; i < top.added.size(); ++i) {
    if (i > 0 && top.added[i].first == top.added[i - 1].first) continue;
    if (i > 0) out += ',';
    parlo::protojson::appendString(out, top.added[i].first);
    out += ':';
    top.added[i].second(out);
  }
  out += '}';
}

}  // namespace

void Envelope::appendData(std::string& out, const boost::json::value& data, Holes& holes) const {
  if (records_.empty() || !data.is_object()) {
    appendJson(out, data, dataSorted_);
    return;
  }
  // The generic members and the records together, in key order; a record takes the place of
  // a generic member of its name.
  std::vector<std::pair<std::string_view, std::function<void()>>> members;
  for (const auto& kv : data.get_object()) {
    const std::string_view key = kv.key();
    if (std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r.first == key; })) continue;
    const boost::json::value* v = &kv.value();
    members.emplace_back(key, [&out, v] { appendJson(out, *v, true); });
  }
  for (const auto& [name, rec] : records_) {
    const DataRecord* r = &rec;
    members.emplace_back(name, [&out, r, &holes] { appendRecord(out, *r, holes); });
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    parlo::protojson::appendString(out, members[i].first);
    out += ':';
    members[i].second();
  }
  out += '}';
}

std::string Envelope::encode() const {
  std::string out = "{";
  Holes holes;
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out += ',';
    first = false;
    parlo::protojson::appendString(out, name);
    out += ':';
    if (name == "data") {
      appendData(out, value, holes);
    } else {
      appendJson(out, value, true);
    }
  }
  out += '}';
  if (holes.empty()) return out;
  size_t size = out.size();
  for (const auto& [at, bytes] : holes) size += (bytes->size() + 2) / 3 * 4 + 2;
  std::string text;
  text.reserve(size);
  size_t from = 0;
  for (const auto& [at, bytes] : holes) {
    text.append(out, from, at - from);
    parlo::protojson::appendBase64(text, {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
    from = at;
  }
  text.append(out, from, std::string::npos);
  return text;
}

}  // namespace meridian::parlo_service
