#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "parlo/util/error.h"

namespace google::protobuf {
class Message;
}

// The JSON form of protobuf payloads that the gateway publishes: the one writer every event,
// send answer and fixture uses.
//
// - A message is an object whose keys are the declared field names, in declaration order.
// - An unset singular field is left out; a set one is written even when it holds 0, false
//   or the empty text. Bytes are left out when empty, set or not; a repeated field is left
//   out when empty and is an array otherwise.
// - Integers of every width are decimal JSON integers, 64-bit values exact and unquoted.
// - Floats: shortest round-trip decimal, exponent only below 1e-6 or from 1e21 (1e-7, 1e+21);
//   NaN and infinities are written as null and the rest of the value is still written.
// - Strings escaped as appendString says; bytes as padded standard Base64.
// - An enum is its number. A number the schema does not declare, kept from the wire, is
//   written in its field's place (for a repeated field after the declared elements).
// - A oneof is one key, its name with the first letter upper-cased, at the place of its
//   first member: null when empty, otherwise an object whose one key is the member's name
//   with the first letter upper-cased, written whatever its value.
// - Unknown fields are never written.
namespace parlo::protojson {

// Appends the JSON form of `msg` to `out`.
void appendJson(std::string& out, const google::protobuf::Message& msg);
// The JSON form of `msg`.
std::string toJson(const google::protobuf::Message& msg);

// A record whose value would nest objects and arrays deeper than the bound asked for.
inline const util::ErrorCode ErrTooDeep{"protojson: record nested too deeply"};

// The value a JSON reader makes of toJson(msg) (integers as signed 64-bit numbers where they
// fit, floats as their shortest text reads back, invalid UTF-8 as U+FFFD), built without the
// text. More than `maxDepth` nested objects and arrays fail with ErrTooDeep, as a reader
// bounded so refuses the text.
util::Result<boost::json::value> toValue(const google::protobuf::Message& msg, size_t maxDepth);

// What a caller adds to, or leaves out of, the top object of appendSortedJson.
struct TopMembers {
  // Members written beside the record's own, each value by its function; an added key takes
  // the place of the record's member of that key.
  std::vector<std::pair<std::string, std::function<void(std::string&)>>> added;
  // Members left out of the records the top object holds: {key at the top, key inside}.
  std::vector<std::pair<std::string, std::string>> omitted;
};

// The same JSON form with the members of every object in ascending byte order of their keys,
// as a generic value holding it is written sorted, without building that value.
void appendSortedJson(std::string& out, const google::protobuf::Message& msg, const TopMembers& top = {});

// The published Protocol Buffers JSON mapping with the library's default options (enum
// names, 64-bit integers as strings, JSON names as keys), for the few values that are
// published in that form.
util::Result<std::string> canonicalJson(const google::protobuf::Message& msg);

}  // namespace parlo::protojson
