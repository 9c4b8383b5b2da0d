/*
 * Chooses the conversion for a type at compile time: ToJSON and FromJSON each walk a chain of type
 * tests whose order matters, and call themselves for elements, pointees and fields. Described
 * records go to WriteFields and ReadFields, which visit public bases first and then members,
 * asking fieldSpec for the member's key and rule. Writing returns just a value, while reading
 * returns the first failure it meets. The two chains do not cover the same types: variants,
 * protobuf messages and JID-keyed maps can be written but not read. An unsupported type is a
 * compile error.
 */
#pragma once

// The JSON form of the library's records: fields under their own names (or the keys a record
// lists in kJSONFields) in record order, fields of embedded records (bases, and members
// marked embedded) at the embedding level, addresses as text, times as RFC 3339, durations as
// nanoseconds, bytes as Base64, errors as empty objects, and null for whatever is absent (an
// unset optional, a null pointer, and an empty list, map or byte string). Types with a text
// form of their own (MarshalText / UnmarshalText) are JSON strings. Records opt in with
// BOOST_DESCRIBE_STRUCT and, when embedded as members everywhere, with PARLO_JSON_EMBEDDED.
//
// FromJSON reads the same form back: keys that match no field are ignored, null leaves a
// field as it is (and an optional or pointer empty), and a value of the wrong JSON kind fails.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/json_embedded.h"
#include "parlo/types/json_keys.h"
#include "parlo/types/proto_json.h"
#include "parlo/types/time.h"
#include "parlo/util/base64.h"
#include "parlo/util/error.h"

namespace google::protobuf {
class Message;
}

namespace parlo::types {

// Declared ahead because ToJSON and WriteFields call each other, as do FromJSON and ReadFields,
// and the helpers in json_detail must find these names.
template <class T>
boost::json::value ToJSON(const T& v);
template <class T>
util::Result<void> FromJSON(const boost::json::value& v, T& out);

// Reads a whole record from a JSON value.
template <class T>
util::Result<T> FromJSON(const boost::json::value& v) {
  // Starts from the record's default values, so keys missing from the JSON leave those defaults in
  // the result.
  T out{};
  if (auto r = FromJSON(v, out); !r) return util::fail(r.error());
  return out;
}

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// A list, or a record that is a list with operations of its own.
template <class T>
struct IsVector : std::false_type {};
// Matches std::vector and records derived from it. A type without value_type fails the constraint
// quietly and stays with the false primary template.
template <class T>
requires std::is_base_of_v<std::vector<typename T::value_type>, T>
struct IsVector<T> : std::true_type {
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept HasTextForm = requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept ReadsText = requires(T& v, std::string_view s) {
  v.UnmarshalText(s);
};

// Decides omitempty. Plain records fall to the last branch and are never empty, so dropping an
// unset record takes omitzero.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_base_of_v<std::string, T> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else {
    return false;
  }
}

// Decides omitzero. A type with operator== is compared with a default-built T, so a record whose
// defaults are not all zero is dropped when it equals those defaults. A type without one falls
// back to isEmpty.
template <class T>
bool isZero(const T& v) {
  if constexpr (std::is_base_of_v<Time, T>) {
    return v.IsZero();
  } else if constexpr (std::equality_comparable<T>) {
    return v == T{};
  } else {
    return isEmpty(v);
  }
}

template <class T>
boost::json::value numberText(const T& v) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "the string rule is for integers");
  return boost::json::string(std::to_string(v));
}

// Bases come first, so their keys lead, and a derived field with the same key replaces the base's
// value in place.
template <class T>
void WriteFields(boost::json::object& out, const T& record) {
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto base) {
    using B = typename decltype(base)::type;
    WriteFields(out, static_cast<const B&>(record));
  });
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using D = decltype(member);
    // Must be constexpr: it lets the branches below be discarded per member, so that numberText,
    // for one, is not instantiated for a string field.
    constexpr FieldSpec spec = fieldSpec<T>(D::name);
    const auto& value = record.*D::pointer;
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (spec.skip) {
      return;
    } else if constexpr (spec.embedded && IsSharedPtr<V>::value) {
      // An unset embedded pointer adds no keys at all, not a null. A set one must turn into a JSON
      // object, because its pairs are lifted into out.
      if (!value) return;
      boost::json::value inner = ToJSON(*value);
      for (auto& kv : inner.as_object()) out.insert_or_assign(kv.key(), std::move(kv.value()));
    } else if constexpr (spec.embedded || kJSONEmbedded<V>) {
      WriteFields(out, value);
    } else {
      if constexpr (spec.rule == Rule::OmitEmpty) {
        if (isEmpty(value)) return;
      } else if constexpr (spec.rule == Rule::OmitZero) {
        if (isZero(value)) return;
      }
      if constexpr (spec.rule == Rule::String) {
        out.insert_or_assign(spec.key, numberText(value));
      } else {
        out.insert_or_assign(spec.key, ToJSON(value));
      }
    }
  });
}

inline util::Error kindError(std::string_view want) { return util::Error("JSON value is not " + std::string(want)); }

// Takes both integer kinds because Boost's parser stores 5 as int64, while ToJSON stores an
// unsigned 5 as uint64. Doubles fail, even 1.0 and 1e3.
template <class I>
util::Result<I> integerFrom(const boost::json::value& v) {
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign test must come first: cast to unsigned, -1 would become 2^64 - 1 and fit a
      // uint64_t. For uint8_t, 300 > 255 fails.
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<I>::max()) {
        return util::fail(util::Error("number out of range"));
      }
    } else {
      if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
        return util::fail(util::Error("number out of range"));
      }
    }
    return static_cast<I>(n);
  }
  if (v.is_uint64()) {
    const std::uint64_t n = v.get_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return util::fail(util::Error("number out of range"));
    }
    return static_cast<I>(n);
  }
  return util::fail(kindError("an integer"));
}

template <class I>
util::Result<I> integerFromText(const boost::json::value& v) {
  if (!v.is_string()) return util::fail(kindError("a number inside a string"));
  const std::string_view s = v.get_string();
  I n{};
  // from_chars takes no leading space or plus sign and reports a value too large for I. The end
  // check catches leftovers: "12a" parses as 12 but stops at the 'a', so it fails.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return util::fail(util::Error("invalid number text \"" + std::string(s) + "\""));
  }
  return n;
}

// mp_for_each cannot be left early, so once result holds an error the later steps do nothing.
// Fields read before the failure keep their new values; a caller that needs all or nothing must
// read into a fresh record.
template <class T>
util::Result<void> ReadFields(const boost::json::object& in, T& record) {
  util::Result<void> result;
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto base) {
    using B = typename decltype(base)::type;
    // The base reads from the same object, matching the flat layout WriteFields gives it.
    if (result) result = ReadFields(in, static_cast<B&>(record));
  });
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using D = decltype(member);
    constexpr FieldSpec spec = fieldSpec<T>(D::name);
    auto& value = record.*D::pointer;
    using V = std::remove_cvref_t<decltype(value)>;
    if (!result) return;
    if constexpr (spec.skip) {
      return;
    } else if constexpr (spec.embedded || kJSONEmbedded<V>) {
      // An embedded pointer can be written but not read: a record that has one fails to compile
      // here.
      static_assert(boost::describe::has_describe_members<V>::value, "only records are read embedded");
      result = ReadFields(in, value);
    } else {
      const boost::json::value* v = in.if_contains(spec.key);
      if (v == nullptr) return;
      util::Result<void> r;
      if constexpr (spec.rule == Rule::String) {
        // integerFromText would reject null, so the rule that null leaves a field alone is applied
        // here.
        if (v->is_null()) return;
        auto n = integerFromText<V>(*v);
        if (n)
          value = *n;
        else
          r = util::fail(n.error());
      } else {
        r = FromJSON(*v, value);
      }
      // Each record level adds its key, so an error deep inside nested records names the path to
      // it. List indexes and map keys are not added.
      if (!r) result = util::fail(util::Error::wrap("failed to read \"" + std::string(spec.key) + "\"", r.error()));
    }
  });
  return result;
}

}  // namespace json_detail

template <class T>
boost::json::value ToJSON(const T& v) {
  using namespace json_detail;
  // A type takes the first branch that fits, so the order counts: a text form wins over a record's
  // fields, bool must precede the integers (true would become 1), and bytes must precede lists
  // (they would become an array of numbers).
  if constexpr (HasTextForm<T>) {
    return boost::json::string(v.MarshalText());
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    return boost::json::string(static_cast<const std::string&>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    return ToJSON(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, JID>) {
    return boost::json::string(v.String());
  } else if constexpr (std::is_same_v<T, Time>) {
    return boost::json::string(v.RFC3339());
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return static_cast<std::int64_t>(v.count());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    // Empty becomes null, as for lists and maps below. Reading null changes nothing, so an empty
    // value comes back as empty only when the target already was.
    if (v.empty()) return nullptr;
    return boost::json::string(util::Base64Encode(v));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else if constexpr (std::is_same_v<T, util::Error>) {
    // An error has no JSON text of its own; a plain one has no public fields either.
    return boost::json::object();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) return nullptr;
    return ToJSON(*v);
  } else if constexpr (IsVariant<T>::value) {
    // Writes the held alternative with no mark of which one it was.
    return std::visit([](const auto& alternative) { return ToJSON(alternative); }, v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return nullptr;
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToJSON(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return nullptr;
    boost::json::object o;
    using Key = typename T::key_type;
    static_assert(std::is_same_v<Key, std::string> || std::is_same_v<Key, JID>, "JSON object keys are texts");
    for (const auto& [k, e] : v) {
      if constexpr (std::is_same_v<Key, JID>) {
        // Keys that print alike collide, and emplace keeps the first; JIDs that differ only in
        // their integrator do so.
        o.emplace(k.String(), ToJSON(e));
      } else {
        o.emplace(k, ToJSON(e));
      }
    }
    return o;
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return ProtoToJSON(v);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    boost::json::object o;
    WriteFields(o, v);
    return o;
  } else if constexpr (boost::json::has_value_from<T>::value) {
    // Boost's own conversion is the last resort; floating-point numbers end up here.
    return boost::json::value_from(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
util::Result<void> FromJSON(const boost::json::value& v, T& out) {
  using namespace json_detail;
  // Optionals, pointers and raw JSON values come before the shared null check because null means
  // something to them: it empties the first two, and the third stores it.
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return util::ok();
    }
    // Filled aside and moved in on success, so a failed read leaves out as it was. The old content
    // is replaced, not merged, unlike a record, which is updated field by field.
    typename T::value_type inner{};
    if (auto r = FromJSON(v, inner); !r) return r;
    out = std::move(inner);
    return util::ok();
  } else if constexpr (IsSharedPtr<T>::value) {
    if (v.is_null()) {
      out.reset();
      return util::ok();
    }
    // const is stripped so the new object can be filled before a pointer to const takes it over.
    auto inner = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (auto r = FromJSON(v, *inner); !r) return r;
    out = std::move(inner);
    return util::ok();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return util::ok();
  } else {
    if (v.is_null()) return util::ok();
    if constexpr (ReadsText<T>) {
      if (!v.is_string()) return util::fail(kindError("a string"));
      return out.UnmarshalText(v.get_string());
    } else if constexpr (std::is_base_of_v<std::string, T>) {
      if (!v.is_string()) return util::fail(kindError("a string"));
      static_cast<std::string&>(out) = v.get_string();
      return util::ok();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return util::fail(kindError("a boolean"));
      out = v.get_bool();
      return util::ok();
    } else if constexpr (std::is_integral_v<T>) {
      auto n = integerFrom<T>(v);
      if (!n) return util::fail(n.error());
      out = *n;
      return util::ok();
    } else if constexpr (std::is_enum_v<T>) {
      // Checked only against the range of the underlying type, so a number without an enumerator
      // is accepted and kept.
      auto n = integerFrom<std::underlying_type_t<T>>(v);
      if (!n) return util::fail(n.error());
      out = static_cast<T>(*n);
      return util::ok();
    } else if constexpr (std::is_same_v<T, JID>) {
      if (!v.is_string()) return util::fail(kindError("a string"));
      if (v.get_string().empty()) {
        out = JID{};
        return util::ok();
      }
      auto j = ParseJID(v.get_string());
      if (!j) return util::fail(j.error());
      out = std::move(*j);
      return util::ok();
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!v.is_string()) return util::fail(kindError("a string"));
      auto t = Time::ParseRFC3339(v.get_string());
      if (!t) return util::fail(t.error());
      out = *t;
      return util::ok();
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      auto n = integerFrom<std::int64_t>(v);
      if (!n) return util::fail(n.error());
      out = std::chrono::nanoseconds(*n);
      return util::ok();
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (!v.is_string()) return util::fail(kindError("a Base64 string"));
      auto bytes = util::Base64Decode(v.get_string());
      if (!bytes) return util::fail(bytes.error());
      out = std::move(*bytes);
      return util::ok();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return util::fail(kindError("an array"));
      // Built aside, so one bad element leaves out unchanged. A null element keeps its default but
      // still takes a place: ["a", null] read as strings gives "a" and "".
      T items;
      items.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        typename T::value_type item{};
        if (auto r = FromJSON(e, item); !r) return r;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return util::ok();
    } else if constexpr (IsMap<T>::value) {
      static_assert(std::is_same_v<typename T::key_type, std::string>, "JSON object keys are texts");
      if (!v.is_object()) return util::fail(kindError("an object"));
      T items;
      for (const auto& [k, e] : v.get_object()) {
        typename T::mapped_type item{};
        if (auto r = FromJSON(e, item); !r) return r;
        items.insert_or_assign(std::string(k), std::move(item));
      }
      out = std::move(items);
      return util::ok();
    } else if constexpr (boost::describe::has_describe_members<T>::value) {
      if (!v.is_object()) return util::fail(kindError("an object"));
      return ReadFields(v.get_object(), out);
    } else {
      static_assert(sizeof(T) == 0, "no JSON reading for this type");
    }
  }
}

}  // namespace parlo::types
