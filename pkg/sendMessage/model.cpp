/*
 * Converts between the send API's structures and JSON: one sent message to an object, and request
 * bodies to TextStruct and LinkStruct. The functions in `read` each take one key, write to an
 * output argument and return a Result, so that the two request parsers can list their fields and
 * report the first error. In the readers written out here, a missing key and a JSON null mean the
 * same: success, with the output left as it was. Text and plain booleans are passed on to the
 * instance package's readers.
 */
#include "pkg/sendMessage/model.h"

#include <limits>

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "pkg/instance/model.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::sendmessage {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

// A null pointer becomes JSON null, so toJson writes its keys even when a message part is absent.
json::value protoJson(const google::protobuf::Message* m) {
  if (m == nullptr) return nullptr;
  return parlo::types::ProtoToJSON(*m);
}

Error typeError(std::string_view key, const char* type) {
  return Error("json: cannot unmarshal value into field " + std::string(key) + " of type " + type);
}

// The pointer refers into `o` and is valid only while that object lives unchanged.
const json::value* present(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// An integer of the JSON value within [lo, hi]; a fraction or a value out of range fails.
template <class T>
Result<void> integer(const json::object& o, std::string_view key, T& out, const char* type) {
  const json::value* v = present(o, key);
  if (v == nullptr) return ok();
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Boost.JSON keeps an integer as int64 or uint64, so both are handled; `out` is written only
  // after the range check. For int32, 2147483648 arrives as int64 and fails, as it is above
  // 2147483647.
  if (v->is_int64()) {
    const int64_t n = v->get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (n < static_cast<int64_t>(lo) || n > static_cast<int64_t>(hi)) return fail(typeError(key, type));
    } else {
      // The sign is tested before the cast, which would turn a negative number into a huge
      // positive one.
      if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(hi)) return fail(typeError(key, type));
    }
    out = static_cast<T>(n);
    return ok();
  }
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(hi)) return fail(typeError(key, type));
    out = static_cast<T>(v->get_uint64());
    return ok();
  }
  // Doubles end here, even whole ones such as 3.0, along with strings and other kinds.
  return fail(typeError(key, type));
}

}  // namespace

json::object toJson(const MessageSendStruct& s) {
  json::object out;
  out["Info"] = parlo::types::ToJSON(s.Info);
  out["Message"] = protoJson(s.Message.get());
  out["MessageContextInfo"] = protoJson(s.MessageContextInfo.get());
  return out;
}

namespace read {

Result<void> String(const json::object& o, std::string_view key, std::string& out) {
  return instance::readString(o, key, out);
}

Result<void> Bool(const json::object& o, std::string_view key, bool& out) { return instance::readBool(o, key, out); }

// Leaving `out` untouched when the key is absent lets a caller tell "not given" from an explicit
// false.
Result<void> OptionalBool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  const json::value* v = present(o, key);
  if (v == nullptr) return ok();
  if (!v->is_bool()) return fail(typeError(key, "bool"));
  out = v->get_bool();
  return ok();
}

Result<void> Int32(const json::object& o, std::string_view key, int32_t& out) { return integer(o, key, out, "int32"); }

Result<void> Int64(const json::object& o, std::string_view key, int64_t& out) { return integer(o, key, out, "int64"); }

Result<void> OptionalUint32(const json::object& o, std::string_view key, std::optional<uint32_t>& out) {
  // integer() also succeeds for an absent key, so without this test a missing value would be
  // stored as 0.
  if (present(o, key) == nullptr) return ok();
  uint32_t n = 0;
  if (auto r = integer(o, key, n, "uint32"); !r) return r;
  out = n;
  return ok();
}

Result<void> Strings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = present(o, key);
  if (v == nullptr) return ok();
  if (!v->is_array()) return fail(typeError(key, "[]string"));
  // Items are gathered aside and moved at the end, so a bad element leaves `out` as it was. A null
  // element is an error, unlike a null list.
  std::vector<std::string> items;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return fail(typeError(key, "string"));
    if (auto r = instance::checkStoredText(key, e.get_string()); !r) return r;
    items.emplace_back(e.get_string());
  }
  out = std::move(items);
  return ok();
}

// Errors from the inner fields name "messageId" or "participant" without the outer key. If the
// second read fails, MessageID may already be set, so drop `out` on error.
Result<void> Quoted(const json::object& o, std::string_view key, QuotedStruct& out) {
  const json::value* v = present(o, key);
  if (v == nullptr) return ok();
  if (!v->is_object()) return fail(typeError(key, "QuotedStruct"));
  const auto& q = v->get_object();
  if (auto r = String(q, "messageId", out.MessageID); !r) return r;
  return String(q, "participant", out.Participant);
}

}  // namespace read

Result<TextStruct> textFromJson(const json::object& o) {
  TextStruct t;
  // The braced list runs all the reads, left to right, before the loop looks at the first result.
  // An early failure therefore does not stop later reads, and with several bad fields the first in
  // this list is reported. `t` may be partly filled by then, but it is returned only when every
  // read succeeded.
  for (auto r : {read::String(o, "number", t.Number), read::String(o, "text", t.Text), read::String(o, "id", t.Id),
                 read::Int32(o, "delay", t.Delay), read::Strings(o, "mentionedJid", t.MentionedJID),
                 read::Bool(o, "mentionAll", t.MentionAll), read::OptionalBool(o, "formatJid", t.FormatJid),
                 read::Quoted(o, "quoted", t.Quoted), read::OptionalUint32(o, "forwardingScore", t.ForwardingScore)}) {
    if (!r) return fail(r.error());
  }
  return t;
}

Result<LinkStruct> linkFromJson(const json::object& o) {
  LinkStruct l;
  // Same scheme as textFromJson, so the order of entries again decides which error is reported. A
  // new field needs its own entry here, or its key is silently ignored.
  for (auto r :
       {read::String(o, "number", l.Number), read::String(o, "text", l.Text), read::String(o, "title", l.Title),
        read::String(o, "url", l.Url), read::String(o, "description", l.Description),
        read::String(o, "imgUrl", l.ImgUrl), read::String(o, "id", l.Id), read::Int32(o, "delay", l.Delay),
        read::Strings(o, "mentionedJid", l.MentionedJID), read::Bool(o, "mentionAll", l.MentionAll),
        read::OptionalBool(o, "formatJid", l.FormatJid), read::Quoted(o, "quoted", l.Quoted)}) {
    if (!r) return fail(r.error());
  }
  return l;
}

}  // namespace meridian::sendmessage
