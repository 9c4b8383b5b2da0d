/*
 * Turns a request into the caller's instance and plain fields, and a service's outcome into one
 * JSON answer. callerInstance, bindBody, readFields and require write their refusal to the Context
 * before they report null or false, so a handler that sees either must return without writing
 * again. The field readers answer nothing themselves; they return a Result, which readFields turns
 * into an answer.
 */
#include "pkg/feature/handler.h"

#include <stdexcept>

#include "pkg/instance/handler.h"

namespace meridian::feature {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
using server::Context;

const instance::Instance* callerInstance(Context& c) {
  const std::any* v = c.get("instance");
  if (v == nullptr) throw std::logic_error("Key \"instance\" does not exist");
  // The pointer form of any_cast gives null for another type instead of throwing. On a match the
  // result points into the stored value and is valid only as long as that is.
  const auto* inst = std::any_cast<instance::Instance>(v);
  if (inst == nullptr) c.abortWithError(500, "instance not found");
  return inst;
}

bool bindBody(Context& c, json::object& out) {
  auto body = c.bindJson();
  if (!body) {
    c.abortWithError(400, body.error().message());
    return false;
  }
  auto o = instance::asObject(*body);
  if (!o) {
    c.abortWithError(400, o.error().message());
    return false;
  }
  // Copied out, since `body` ends with this call.
  out = **o;
  return true;
}

Result<void> readOptionalBool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return parlo::util::ok();
  // A local takes the value, so a failed read leaves `out` untouched and "not given" stays
  // distinct from false.
  bool v = false;
  if (auto r = readBool(o, key, v); !r) return r;
  out = v;
  return parlo::util::ok();
}

Result<void> readInt64(const json::object& o, std::string_view key, std::int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return parlo::util::ok();
  const json::value& v = it->value();
  // An integer may be held as signed or unsigned, so both are tried: 9223372036854775807 fits,
  // while 9223372036854775808 is refused instead of wrapping to a negative.
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return fail(Error("json: cannot unmarshal " + std::string(v.is_number() ? "number" : "value") + " into field " +
                      std::string(key) + " of type int"));
  }
  return parlo::util::ok();
}

Result<void> readJID(const json::object& o, std::string_view key, parlo::types::JID& out) {
  std::string text;
  if (auto r = readString(o, key, text); !r) return r;
  if (text.empty()) return parlo::util::ok();
  auto jid = parlo::types::ParseJID(text);
  if (!jid) return fail(jid.error());
  out = *jid;
  return parlo::util::ok();
}

// The braced list runs all reads, left to right, before this call; only the first failure is
// answered.
bool readFields(Context& c, std::initializer_list<Result<void>> reads) {
  for (const auto& r : reads) {
    if (!r) {
      instance::abortWithFailure(c, 400, r.error());
      return false;
    }
  }
  return true;
}

bool require(Context& c, std::initializer_list<Required> checks) {
  for (const auto& check : checks) {
    if (check.missing) {
      c.abortWithError(400, check.text);
      return false;
    }
  }
  return true;
}

void answerError(Context& c, const Error& err) { instance::abortWithFailure(c, 500, err); }

void answerData(Context& c, json::value data) {
  c.json(200, json::object{{"message", "success"}, {"data", std::move(data)}});
}

void answerSuccess(Context& c) { c.json(200, json::object{{"message", "success"}}); }

}  // namespace meridian::feature
