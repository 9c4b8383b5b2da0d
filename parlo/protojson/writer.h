#pragma once

#include <string>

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

// The published Protocol Buffers JSON mapping with the library's default options (enum
// names, 64-bit integers as strings, JSON names as keys), for the few values that are
// published in that form.
util::Result<std::string> canonicalJson(const google::protobuf::Message& msg);

}  // namespace parlo::protojson
