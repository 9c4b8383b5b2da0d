#pragma once

// The JSON form of the library's records: fields under their own names in record order,
// fields of embedded records at the embedding level, addresses as text, times as RFC 3339,
// durations as nanoseconds, bytes as Base64, and null for whatever is absent (an unset
// optional, a null pointer, and an empty list, map or byte string). Records opt in with
// BOOST_DESCRIBE_STRUCT and, when embedded, with PARLO_JSON_EMBEDDED.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/json_embedded.h"
#include "parlo/types/proto_json.h"
#include "parlo/types/time.h"
#include "parlo/util/base64.h"

namespace google::protobuf {
class Message;
}

namespace parlo::types {

template <class T>
boost::json::value ToJSON(const T& v);

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
void WriteFields(boost::json::object& out, const T& record) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const auto& value = record.*member.pointer;
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (kJSONEmbedded<V>) {
      WriteFields(out, value);
    } else {
      out.emplace(member.name, ToJSON(value));
    }
  });
}

}  // namespace json_detail

template <class T>
boost::json::value ToJSON(const T& v) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<T, JID>) {
    return boost::json::string(v.String());
  } else if constexpr (std::is_same_v<T, Time>) {
    return boost::json::string(v.RFC3339());
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return static_cast<std::int64_t>(v.count());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (v.empty()) return nullptr;
    return boost::json::string(util::Base64Encode(v));
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) return nullptr;
    return ToJSON(*v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return nullptr;
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToJSON(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return nullptr;
    boost::json::object o;
    static_assert(std::is_same_v<typename T::key_type, std::string>, "JSON object keys are texts");
    for (const auto& [k, e] : v) o.emplace(k, ToJSON(e));
    return o;
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return ProtoToJSON(v);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    boost::json::object o;
    WriteFields(o, v);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace parlo::types
