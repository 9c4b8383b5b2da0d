#include "parlo/protojson/writer.h"

#include <algorithm>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "parlo/protojson/format.h"
#include "parlo/protoutil/enums.h"

namespace parlo::protojson {

namespace pb = google::protobuf;

namespace {

using Field = pb::FieldDescriptor;

void appendKey(std::string& out, bool& first, const std::string& name, bool capitalize) {
  if (!first) out += ',';
  first = false;
  std::string key = name;
  if (capitalize && !key.empty() && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
  appendString(out, key);
  out += ':';
}

// How a record inside a record is written: in declaration order, or sorted.
using SubWriter = void (*)(std::string& out, const pb::Message& msg);

void appendSingular(std::string& out, const pb::Message& msg, const Field* f, SubWriter sub = appendJson) {
  const pb::Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case Field::CPPTYPE_INT32:
      out += std::to_string(r->GetInt32(msg, f));
      break;
    case Field::CPPTYPE_INT64:
      out += std::to_string(r->GetInt64(msg, f));
      break;
    case Field::CPPTYPE_UINT32:
      out += std::to_string(r->GetUInt32(msg, f));
      break;
    case Field::CPPTYPE_UINT64:
      out += std::to_string(r->GetUInt64(msg, f));
      break;
    case Field::CPPTYPE_DOUBLE:
      appendDouble(out, r->GetDouble(msg, f));
      break;
    case Field::CPPTYPE_FLOAT:
      appendFloat(out, r->GetFloat(msg, f));
      break;
    case Field::CPPTYPE_BOOL:
      out += r->GetBool(msg, f) ? "true" : "false";
      break;
    case Field::CPPTYPE_ENUM:
      out += std::to_string(protoutil::enumNumber(msg, f));
      break;
    case Field::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = r->GetStringReference(msg, f, &scratch);
      if (f->type() == Field::TYPE_BYTES) {
        appendBase64(out, s);
      } else {
        appendString(out, s);
      }
      break;
    }
    case Field::CPPTYPE_MESSAGE:
      sub(out, r->GetMessage(msg, f));
      break;
  }
}

void appendRepeated(std::string& out, const pb::Message& msg, const Field* f, int n, const std::vector<int32_t>& kept,
                    SubWriter sub = appendJson) {
  const pb::Reflection* r = msg.GetReflection();
  out += '[';
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    switch (f->cpp_type()) {
      case Field::CPPTYPE_INT32:
        out += std::to_string(r->GetRepeatedInt32(msg, f, i));
        break;
      case Field::CPPTYPE_INT64:
        out += std::to_string(r->GetRepeatedInt64(msg, f, i));
        break;
      case Field::CPPTYPE_UINT32:
        out += std::to_string(r->GetRepeatedUInt32(msg, f, i));
        break;
      case Field::CPPTYPE_UINT64:
        out += std::to_string(r->GetRepeatedUInt64(msg, f, i));
        break;
      case Field::CPPTYPE_DOUBLE:
        appendDouble(out, r->GetRepeatedDouble(msg, f, i));
        break;
      case Field::CPPTYPE_FLOAT:
        appendFloat(out, r->GetRepeatedFloat(msg, f, i));
        break;
      case Field::CPPTYPE_BOOL:
        out += r->GetRepeatedBool(msg, f, i) ? "true" : "false";
        break;
      case Field::CPPTYPE_ENUM:
        out += std::to_string(r->GetRepeatedEnumValue(msg, f, i));
        break;
      case Field::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = r->GetRepeatedStringReference(msg, f, i, &scratch);
        if (f->type() == Field::TYPE_BYTES) {
          appendBase64(out, s);
        } else {
          appendString(out, s);
        }
        break;
      }
      case Field::CPPTYPE_MESSAGE:
        sub(out, r->GetRepeatedMessage(msg, f, i));
        break;
    }
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (n > 0 || i > 0) out += ',';
    out += std::to_string(kept[i]);
  }
  out += ']';
}

// The member a oneof holds, counting an enum member that holds only a kept undeclared number.
const Field* oneofMember(const pb::Message& msg, const pb::OneofDescriptor* oneof) {
  if (const Field* f = msg.GetReflection()->GetOneofFieldDescriptor(msg, oneof)) return f;
  for (int i = 0; i < oneof->field_count(); ++i) {
    const Field* f = oneof->field(i);
    if (f->type() == Field::TYPE_ENUM && !protoutil::keptEnumNumbers(msg, f).empty()) return f;
  }
  return nullptr;
}

// One member of a record's object: its key, and the field or oneof it is written from.
struct Member {
  std::string key;
  const Field* field = nullptr;  // for a oneof, its member; null when it holds none
  const pb::OneofDescriptor* oneof = nullptr;
};

// Calls visit(name, capitalize, field, oneof) for each member appendJson writes of the record,
// in its order: a oneof by its name (capitalized) and its member, null when it holds none.
template <class Visit>
void forEachMember(const pb::Message& msg, Visit visit) {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const Field* f = d->field(i);
    if (const pb::OneofDescriptor* oneof = f->real_containing_oneof()) {
      if (oneof->field(0) == f) visit(oneof->name(), true, oneofMember(msg, oneof), oneof);
      continue;
    }
    if (f->is_repeated()) {
      if (r->FieldSize(msg, f) == 0 && (f->type() != Field::TYPE_ENUM || protoutil::keptEnumNumbers(msg, f).empty()))
        continue;
    } else if (f->type() == Field::TYPE_ENUM) {
      if (!protoutil::hasEnum(msg, f)) continue;
    } else if (!r->HasField(msg, f)) {
      continue;
    } else if (f->type() == Field::TYPE_BYTES) {
      std::string scratch;
      if (r->GetStringReference(msg, f, &scratch).empty()) continue;
    }
    visit(f->name(), false, f, nullptr);
  }
}

std::vector<Member> membersOf(const pb::Message& msg) {
  std::vector<Member> out;
  forEachMember(msg, [&](const std::string& name, bool capitalize, const Field* f, const pb::OneofDescriptor* oneof) {
    std::string key = name;
    if (capitalize && !key.empty() && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
    out.push_back({std::move(key), f, oneof});
  });
  return out;
}

void appendMemberValue(std::string& out, const pb::Message& msg, const Member& m, SubWriter sub) {
  if (m.oneof != nullptr) {
    if (m.field == nullptr) {
      out += "null";
      return;
    }
    out += '{';
    bool inner = true;
    appendKey(out, inner, m.field->name(), true);
    appendSingular(out, msg, m.field, sub);
    out += '}';
    return;
  }
  if (m.field->is_repeated()) {
    const std::vector<int32_t> kept =
        m.field->type() == Field::TYPE_ENUM ? protoutil::keptEnumNumbers(msg, m.field) : std::vector<int32_t>{};
    appendRepeated(out, msg, m.field, msg.GetReflection()->FieldSize(msg, m.field), kept, sub);
    return;
  }
  appendSingular(out, msg, m.field, sub);
}

void sortByKey(std::vector<Member>& members) {
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
}

// The record with the members of every object in key order, leaving out the keys of `omit`
// at its own level.
void appendSortedRecord(std::string& out, const pb::Message& msg, const std::vector<std::string_view>& omit) {
  std::vector<Member> members = membersOf(msg);
  sortByKey(members);
  out += '{';
  bool first = true;
  for (const Member& m : members) {
    if (std::find(omit.begin(), omit.end(), m.key) != omit.end()) continue;
    if (!first) out += ',';
    first = false;
    appendString(out, m.key);
    out += ':';
    appendMemberValue(out, msg, m, [](std::string& o, const pb::Message& sub) { appendSortedRecord(o, sub, {}); });
  }
  out += '}';
}

}  // namespace

void appendJson(std::string& out, const pb::Message& msg) {
  out += '{';
  bool first = true;
  forEachMember(msg, [&](const std::string& name, bool capitalize, const Field* f, const pb::OneofDescriptor* oneof) {
    appendKey(out, first, name, capitalize);
    appendMemberValue(out, msg, Member{{}, f, oneof}, appendJson);
  });
  out += '}';
}

std::string toJson(const pb::Message& msg) {
  std::string out;
  appendJson(out, msg);
  return out;
}

void appendSortedJson(std::string& out, const pb::Message& msg, const TopMembers& top) {
  std::vector<Member> members = membersOf(msg);
  const auto added = [&](std::string_view key) {
    return std::find_if(top.added.begin(), top.added.end(), [&](const auto& a) { return a.first == key; });
  };
  // The added members take the place of the record's of the same key; index -1 marks a record's.
  std::vector<std::pair<std::string_view, long>> order;
  for (size_t i = 0; i < members.size(); ++i)
    if (added(members[i].key) == top.added.end()) order.emplace_back(members[i].key, -1 - static_cast<long>(i));
  for (size_t i = 0; i < top.added.size(); ++i) order.emplace_back(top.added[i].first, static_cast<long>(i));
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (const auto& [key, index] : order) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (index >= 0) {
      top.added[static_cast<size_t>(index)].second(out);
      continue;
    }
    const Member& m = members[static_cast<size_t>(-1 - index)];
    std::vector<std::string_view> omit;
    for (const auto& [holder, inner] : top.omitted)
      if (holder == key) omit.push_back(inner);
    if (!omit.empty() && m.oneof == nullptr && !m.field->is_repeated() &&
        m.field->cpp_type() == Field::CPPTYPE_MESSAGE) {
      appendSortedRecord(out, msg.GetReflection()->GetMessage(msg, m.field), omit);
      continue;
    }
    appendMemberValue(out, msg, m, [](std::string& o, const pb::Message& sub) { appendSortedRecord(o, sub, {}); });
  }
  out += '}';
}

util::Result<std::string> canonicalJson(const pb::Message& msg) {
  std::string out;
  const auto status = pb::util::MessageToJsonString(msg, &out, pb::util::JsonPrintOptions{});
  if (!status.ok()) return util::fail(util::Error("proto: cannot write JSON: " + std::string(status.message())));
  return out;
}

}  // namespace parlo::protojson
