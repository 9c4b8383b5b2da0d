#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "parlo/types/jid.h"
#include "parlo/util/error.h"
#include "pkg/instance/model.h"
#include "pkg/server/context.h"

// The steps every account-feature handler takes, in order: the caller's instance, the body
// decoded as JSON whatever its content type, the required fields, the service call and one
// answer. Each step that refuses writes its answer; the handler then returns.
namespace meridian::feature {

// The Instance that authentication stored under "instance". A request whose chain has no
// authentication step is a programming fault: it throws, and the router's recovery layer
// answers 500 with an empty body. A value of another kind answers 500 "instance not found"
// and gives nothing.
const instance::Instance* callerInstance(server::Context& c);

// The body as a JSON object, whatever the content type says, into `out`. Malformed JSON
// (the empty body: "EOF"), a body that is not an object, and null answer 400; false then.
bool bindBody(server::Context& c, boost::json::object& out);

// Field readers for request records: a missing key or null leaves the field as it is; a value
// of the wrong JSON type fails with the decoder's text; a text holding a NUL byte is refused.
using instance::readBool;
using instance::readString;
using instance::readStrings;
parlo::util::Result<void> readOptionalBool(const boost::json::object& o, std::string_view key,
                                           std::optional<bool>& out);
// A JSON integer (a number with a fraction, or one beyond 64 bits, fails).
parlo::util::Result<void> readInt64(const boost::json::object& o, std::string_view key, std::int64_t& out);

// An address text read by the protocol's address parser, without the gateway's number
// normalisation; a text the parser rejects fails with its text, and an absent or empty one
// leaves the zero address.
parlo::util::Result<void> readJID(const boost::json::object& o, std::string_view key, parlo::types::JID& out);

// Answers the first failed read (400, or as abortWithFailure says for texts that cannot be
// kept); true when all succeeded.
bool readFields(server::Context& c, std::initializer_list<parlo::util::Result<void>> reads);

// One required-field check: the field is missing, and the text answered then.
struct Required {
  bool missing;
  std::string_view text;
};
// Answers 400 with the text of the first missing field, in the order given; true when none is.
bool require(server::Context& c, std::initializer_list<Required> checks);

// A failed service call: 500 with the error's text (a database outage 503 and a failed
// statement a text without the driver's details, as every handler answers them).
void answerError(server::Context& c, const parlo::util::Error& err);
// 200 {"message": "success", "data": data}.
void answerData(server::Context& c, boost::json::value data);
// 200 {"message": "success"}.
void answerSuccess(server::Context& c);

// The service's result: answerError on failure, else answerData with what toJson makes of it.
template <class T, class ToJson>
void answer(server::Context& c, const parlo::util::Result<T>& result, ToJson&& toJson) {
  if (!result) return answerError(c, result.error());
  answerData(c, toJson(*result));
}

}  // namespace meridian::feature
