#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "parlo/util/error.h"
#include "pkg/instance/model.h"
#include "pkg/server/context.h"

// The request pattern every /send and /message handler follows: the caller's instance, the
// body bound into the route's record, the required fields, the service call, the answer.
namespace meridian::sendmessage::frame {

// The instance authentication stored; answers 500 {"error": "instance not found"} when there
// is none.
const instance::Instance* caller(server::Context& c);

// The body as an object; the JSON literal null binds as an empty record. Anything else that
// is no object answers 400 with the decoder's text.
std::optional<boost::json::object> bind(server::Context& c);

// Answers 400 with the reader's text when a field did not read (true when it did).
bool read(server::Context& c, const parlo::util::Result<void>& r);

// The first required field that is empty answers 400 with its text.
bool required(server::Context& c, std::initializer_list<std::pair<bool, std::string_view>> emptyAndText);

// A failed service call: 500 with its text, except that a text that cannot be stored is
// 400 and a database failure is answered without the driver's text.
void failure(server::Context& c, const parlo::util::Error& err);

// 200 {"message": "success", "data": data}.
void success(server::Context& c, boost::json::value data);

}  // namespace meridian::sendmessage::frame
