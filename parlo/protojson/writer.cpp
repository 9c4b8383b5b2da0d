/*
 * Walks a protobuf message by reflection and turns it into JSON in three forms: text in
 * declaration order, text with sorted keys, and a boost::json value. forEachMember decides which
 * members appear and under what name, and all three forms go through it. Both text forms share
 * appendMemberValue and differ in the SubWriter they pass down for nested records. ValueWriter has
 * its own switches over the field types, which must stay in step with appendSingular and
 * appendRepeated, or toValue stops matching what toJson reads back as. canonicalJson stands apart
 * and hands the message to the protobuf library.
 */
#include "parlo/protojson/writer.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "parlo/protojson/format.h"
#include "parlo/protoutil/enums.h"

namespace parlo::protojson {

namespace pb = google::protobuf;

namespace {

using Field = pb::FieldDescriptor;

// A member's key: a oneof's name and its members' names start upper-case.
std::string keyOf(const std::string& name, bool capitalize) {
  // Only an ASCII lower-case first letter changes: "choiceText" becomes "ChoiceText", while "ID"
  // and an empty name stay as they are.
  std::string key = name;
  if (capitalize && !key.empty() && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
  return key;
}

// `first` belongs to the object being written: the caller starts it at true for each new object,
// and the first key clears it so that later keys get their comma.
void appendKey(std::string& out, bool& first, const std::string& name, bool capitalize) {
  if (!first) out += ',';
  first = false;
  appendString(out, keyOf(name, capitalize));
  out += ':';
}

// How a record inside a record is written: in declaration order, or sorted.
using SubWriter = void (*)(std::string& out, const pb::Message& msg);

// Presence is not checked here. The caller has already decided that the field is to be written,
// because reading an unset field by reflection yields its default value. `sub` carries the chosen
// key order into a nested record.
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
      // The reference returned may point into the message or into `scratch`, so `scratch` has to
      // live as long as `s` is used.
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

// Writes the `n` stored elements first and then the numbers in `kept`, all in one array. Elements
// 1 and 2 with a kept 5 give [1,2,5].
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
    // A kept number needs a comma when a stored element or another kept number stands before it,
    // so n = 0 with a single kept 77 gives [77].
    if (n > 0 || i > 0) out += ',';
    out += std::to_string(kept[i]);
  }
  out += ']';
}

// The member a oneof holds, counting an enum member that holds only a kept undeclared number.
const Field* oneofMember(const pb::Message& msg, const pb::OneofDescriptor* oneof) {
  // A member that reflection reports as set wins. Kept numbers are looked at only when there is
  // none, and then the first enum member in declaration order that has one is taken.
  if (const Field* f = msg.GetReflection()->GetOneofFieldDescriptor(msg, oneof)) return f;
  for (int i = 0; i < oneof->field_count(); ++i) {
    const Field* f = oneof->field(i);
    if (f->type() == Field::TYPE_ENUM && !protoutil::keptEnumNumbers(msg, f).empty()) return f;
  }
  return nullptr;
}

// One member of a record's object: its key, and the field or oneof it is written from.
struct Member {
  // Filled by membersOf, for sorting and writing. appendJson and ValueWriter leave it empty, since
  // they handle the key themselves.
  std::string key;
  const Field* field = nullptr;  // for a oneof, its member; null when it holds none
  // Null for an ordinary field, in which case `field` is set.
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
    // A proto3 optional field sits in a synthetic oneof, for which real_containing_oneof returns
    // null, so it is handled as an ordinary field below.
    if (const pb::OneofDescriptor* oneof = f->real_containing_oneof()) {
      // The oneof is visited once, when the loop reaches its first declared member; its other
      // members fall through to the continue. Presence does not matter here, so an empty oneof is
      // still visited.
      if (oneof->field(0) == f) visit(oneof->name(), true, oneofMember(msg, oneof), oneof);
      continue;
    }
    if (f->is_repeated()) {
      // A repeated enum field with no stored elements still counts as present when it has kept
      // numbers.
      if (r->FieldSize(msg, f) == 0 && (f->type() != Field::TYPE_ENUM || protoutil::keptEnumNumbers(msg, f).empty()))
        continue;
    } else if (f->type() == Field::TYPE_ENUM) {
      // HasField is not asked for an enum: a field holding just a kept undeclared number must be
      // visited too.
      if (!protoutil::hasEnum(msg, f)) continue;
    } else if (!r->HasField(msg, f)) {
      continue;
    } else if (f->type() == Field::TYPE_BYTES) {
      // Bytes that are set but empty are skipped, unlike an empty string field. Bytes inside a
      // oneof do not come this way, so they are written even when empty.
      std::string scratch;
      if (r->GetStringReference(msg, f, &scratch).empty()) continue;
    }
    visit(f->name(), false, f, nullptr);
  }
}

std::vector<Member> membersOf(const pb::Message& msg) {
  std::vector<Member> out;
  // Members are gathered with their final keys because sorting must compare the capitalized oneof
  // names, not the declared ones.
  forEachMember(msg, [&](const std::string& name, bool capitalize, const Field* f, const pb::OneofDescriptor* oneof) {
    out.push_back({keyOf(name, capitalize), f, oneof});
  });
  return out;
}

// Expects a member that forEachMember has passed on: a null `field` is allowed only together with
// a oneof.
void appendMemberValue(std::string& out, const pb::Message& msg, const Member& m, SubWriter sub) {
  if (m.oneof != nullptr) {
    if (m.field == nullptr) {
      out += "null";
      return;
    }
    out += '{';
    // The holder is an object of its own and needs its own comma state, separate from that of the
    // record around it.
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
  // std::string compares bytes as unsigned values, so upper case sorts before lower case: "ID"
  // comes before "i32".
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
    // SubWriter is a plain function pointer, so this lambda can capture nothing. It passes an
    // empty list, which is why `omit` does not reach the records further down.
    appendMemberValue(out, msg, m, [](std::string& o, const pb::Message& sub) { appendSortedRecord(o, sub, {}); });
  }
  out += '}';
}

// The value appendJson's text reads back as, built without the text. A JSON reader holds
// an integer as a signed 64-bit number when it fits and unsigned beyond; a float is read back
// from its shortest decimal text, so the value holds what the text says and not the float's
// exact binary value, and an integral text (1, -0, 1e20 written out) is an integer when it fits.
class ValueWriter {
 public:
  // With a bound of 0 even the top record is refused.
  explicit ValueWriter(size_t maxDepth) : maxDepth_(maxDepth) {}

  // To be asked after record() returns: when true, the value it returned is cut short and must not
  // be used.
  bool tooDeep() const { return tooDeep_; }

  boost::json::value record(const pb::Message& msg) {
    boost::json::object out;
    // A refused record is returned as an empty object, and enter() has already restored the depth,
    // so only the successful path counts down.
    if (!enter()) return out;
    forEachMember(msg, [&](const std::string& name, bool capitalize, const Field* f, const pb::OneofDescriptor* oneof) {
      // A key met twice keeps its first place and its last value, as a reader of the text does.
      out[keyOf(name, capitalize)] = member(msg, Member{{}, f, oneof});
    });
    --depth_;
    return out;
  }

 private:
  // Opens one level of nesting. With a bound of 2 and two levels open, the count goes to 3, the
  // flag is set and the count returns to 2. Once the flag is set every further level is refused,
  // which cuts short the rest of the walk.
  bool enter() {
    if (++depth_ <= maxDepth_ && !tooDeep_) return true;
    tooDeep_ = true;
    --depth_;
    return false;
  }

  static boost::json::value integer(std::int64_t v) { return v; }
  static boost::json::value integer(std::uint64_t v) {
    // 9223372036854775807 becomes a signed number, and 9223372036854775808 stays unsigned.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return v;
  }

  template <class T>
  static boost::json::value number(T v) {
    // Going through the text matters for floats: 0.1f is written as 0.1 and read back as the
    // double 0.1, whereas widening the float directly would give 0.10000000149011612.
    std::string text;
    if constexpr (std::is_same_v<T, float>) {
      appendFloat(text, v);
    } else {
      appendDouble(text, v);
    }
    if (text == "null") return nullptr;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // Signed is tried before unsigned. "-0" gives the integer 0, 1e19 fits only the unsigned type,
    // and 1e20 overflows both and goes on to be read as a double.
    if (text.find_first_of(".eE") == std::string::npos) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return u;
    }
    double d = 0;
    std::from_chars(first, last, d);
    return d;
  }

  // Builds the string's content without quotes or escapes, since the value holds what a reader has
  // already unescaped. The result is a copy, so the next call may reuse the buffer.
  boost::json::string text(const std::string& s, bool bytes) {
    scratch_.clear();
    if (bytes) {
      appendBase64Digits(scratch_, s);
    } else {
      appendReadText(scratch_, s);
    }
    return boost::json::string(scratch_);
  }

  boost::json::value singular(const pb::Message& msg, const Field* f) {
    const pb::Reflection* r = msg.GetReflection();
    switch (f->cpp_type()) {
      case Field::CPPTYPE_INT32:
        // The cast picks the overload by the field's signedness; a bare 32-bit value would be
        // ambiguous between the two.
        return integer(std::int64_t{r->GetInt32(msg, f)});
      case Field::CPPTYPE_INT64:
        return integer(std::int64_t{r->GetInt64(msg, f)});
      case Field::CPPTYPE_UINT32:
        return integer(std::uint64_t{r->GetUInt32(msg, f)});
      case Field::CPPTYPE_UINT64:
        return integer(std::uint64_t{r->GetUInt64(msg, f)});
      case Field::CPPTYPE_DOUBLE:
        return number(r->GetDouble(msg, f));
      case Field::CPPTYPE_FLOAT:
        return number(r->GetFloat(msg, f));
      case Field::CPPTYPE_BOOL:
        return r->GetBool(msg, f);
      case Field::CPPTYPE_ENUM:
        return integer(std::int64_t{protoutil::enumNumber(msg, f)});
      case Field::CPPTYPE_STRING: {
        std::string scratch;
        return text(r->GetStringReference(msg, f, &scratch), f->type() == Field::TYPE_BYTES);
      }
      case Field::CPPTYPE_MESSAGE:
        return record(r->GetMessage(msg, f));
    }
    return nullptr;
  }

  // The counterpart of the loop body in appendRepeated; the kept enum numbers are added by
  // member().
  boost::json::value element(const pb::Message& msg, const Field* f, int i) {
    const pb::Reflection* r = msg.GetReflection();
    switch (f->cpp_type()) {
      case Field::CPPTYPE_INT32:
        return integer(std::int64_t{r->GetRepeatedInt32(msg, f, i)});
      case Field::CPPTYPE_INT64:
        return integer(std::int64_t{r->GetRepeatedInt64(msg, f, i)});
      case Field::CPPTYPE_UINT32:
        return integer(std::uint64_t{r->GetRepeatedUInt32(msg, f, i)});
      case Field::CPPTYPE_UINT64:
        return integer(std::uint64_t{r->GetRepeatedUInt64(msg, f, i)});
      case Field::CPPTYPE_DOUBLE:
        return number(r->GetRepeatedDouble(msg, f, i));
      case Field::CPPTYPE_FLOAT:
        return number(r->GetRepeatedFloat(msg, f, i));
      case Field::CPPTYPE_BOOL:
        return r->GetRepeatedBool(msg, f, i);
      case Field::CPPTYPE_ENUM:
        return integer(std::int64_t{r->GetRepeatedEnumValue(msg, f, i)});
      case Field::CPPTYPE_STRING: {
        std::string scratch;
        return text(r->GetRepeatedStringReference(msg, f, i, &scratch), f->type() == Field::TYPE_BYTES);
      }
      case Field::CPPTYPE_MESSAGE:
        return record(r->GetRepeatedMessage(msg, f, i));
    }
    return nullptr;
  }

  boost::json::value member(const pb::Message& msg, const Member& m) {
    if (m.oneof != nullptr) {
      // An empty oneof is a plain null and opens no level.
      if (m.field == nullptr) return nullptr;
      boost::json::object held;
      // The holder object counts as a level of its own, so a record held by a oneof lies two
      // levels below the record around it.
      if (!enter()) return held;
      held[keyOf(m.field->name(), true)] = singular(msg, m.field);
      --depth_;
      return held;
    }
    if (!m.field->is_repeated()) return singular(msg, m.field);
    boost::json::array list;
    // The list is one level, and each record in it opens another through record().
    if (!enter()) return list;
    const int n = msg.GetReflection()->FieldSize(msg, m.field);
    list.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) list.push_back(element(msg, m.field, i));
    if (m.field->type() == Field::TYPE_ENUM)
      for (int32_t kept : protoutil::keptEnumNumbers(msg, m.field)) list.push_back(integer(std::int64_t{kept}));
    --depth_;
    return list;
  }

  size_t maxDepth_;
  // The text of the string being made, kept between strings so it is allocated once.
  std::string scratch_;
  // Objects and arrays open at this moment; each successful enter() is matched by one decrement.
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

void appendJson(std::string& out, const pb::Message& msg) {
  out += '{';
  bool first = true;
  forEachMember(msg, [&](const std::string& name, bool capitalize, const Field* f, const pb::OneofDescriptor* oneof) {
    appendKey(out, first, name, capitalize);
    // Passing appendJson itself as the sub-writer keeps declaration order at every depth.
    appendMemberValue(out, msg, Member{{}, f, oneof}, appendJson);
  });
  out += '}';
}

std::string toJson(const pb::Message& msg) {
  std::string out;
  appendJson(out, msg);
  return out;
}

util::Result<boost::json::value> toValue(const pb::Message& msg, size_t maxDepth) {
  ValueWriter writer(maxDepth);
  boost::json::value v = writer.record(msg);
  // The flag is checked only after the walk, and the truncated value is dropped in favour of the
  // error.
  if (writer.tooDeep())
    return util::fail(
        util::Error(ErrTooDeep, msg.GetTypeName() + " nests deeper than " + std::to_string(maxDepth) + " JSON levels"));
  return v;
}

void appendSortedJson(std::string& out, const pb::Message& msg, const TopMembers& top) {
  // `order` below holds views into these keys and into top.added, so neither may change until the
  // text is written.
  std::vector<Member> members = membersOf(msg);
  const auto added = [&](std::string_view key) {
    return std::find_if(top.added.begin(), top.added.end(), [&](const auto& a) { return a.first == key; });
  };
  // The added members take the place of the record's of the same key; index -1 marks a record's.
  std::vector<std::pair<std::string_view, long>> order;
  // Record member i is stored as -1 - i, so 0 becomes -1 and 1 becomes -2. That keeps it apart
  // from added member 0, and the same formula turns it back into i below.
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
      // The function must append one complete JSON value, quotes included; its output goes in as
      // it is.
      top.added[static_cast<size_t>(index)].second(out);
      continue;
    }
    const Member& m = members[static_cast<size_t>(-1 - index)];
    std::vector<std::string_view> omit;
    for (const auto& [holder, inner] : top.omitted)
      if (holder == key) omit.push_back(inner);
    // Keys are left out only of a singular record field. For a oneof, a list or a scalar the
    // omission has no effect and the value is written whole.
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
  // A failure status from the library becomes an error that carries its message, and whatever text
  // was produced is dropped.
  if (!status.ok()) return util::fail(util::Error("proto: cannot write JSON: " + std::string(status.message())));
  return out;
}

}  // namespace parlo::protojson
