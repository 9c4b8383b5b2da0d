/*
 * Shared steps of a send request: find the calling instance, read the body, check fields, and
 * answer. The steps that can fail write the error answer themselves and return null, nullopt or
 * false, so the caller must return at once without answering again.
 */
#include "pkg/sendMessage/handler_frame.h"

#include <boost/json.hpp>

#include "pkg/instance/handler.h"

namespace meridian::sendmessage::frame {

namespace json = boost::json;

const instance::Instance* caller(server::Context& c) {
  const auto* inst = c.value<instance::Instance>("instance");
  if (inst == nullptr) c.abortWithError(500, "instance not found");
  return inst;
}

std::optional<json::object> bind(server::Context& c) {
  auto body = c.bindJson();
  if (!body) {
    c.abortWithError(400, body.error().message());
    return std::nullopt;
  }
  // A JSON null counts as an empty object, so missing fields are left to the later checks.
  if (body->is_null()) return json::object();
  if (!body->is_object()) {
    c.abortWithError(400, "json: cannot unmarshal value into a request object");
    return std::nullopt;
  }
  return std::move(body->get_object());
}

bool read(server::Context& c, const parlo::util::Result<void>& r) {
  if (r) return true;
  c.abortWithError(400, r.error().message());
  return false;
}

// Stops at the first true flag, so the order of the list sets which message is sent.
bool required(server::Context& c, std::initializer_list<std::pair<bool, std::string_view>> emptyAndText) {
  for (const auto& [empty, text] : emptyAndText) {
    if (empty) {
      c.abortWithError(400, text);
      return false;
    }
  }
  return true;
}

void failure(server::Context& c, const parlo::util::Error& err) { instance::abortWithFailure(c, 500, err); }

void success(server::Context& c, json::value data) {
  c.json(200, json::object{{"message", "success"}, {"data", std::move(data)}});
}

}  // namespace meridian::sendmessage::frame
