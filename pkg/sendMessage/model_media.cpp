/*
 * Turns the JSON object of a request body into a typed request record, with one reader per kind of
 * content. A reader starts from a default record, lets the shared field readers and the two local
 * helpers fill it, and gives their results to firstFailure, so a caller gets either a complete
 * record or a single error. Only presence and JSON kind are looked at here: an empty number or an
 * unknown media type passes through as it came. The Caller context is not set either, so code that
 * wants the typing delay to end with the connection must assign it afterwards.
 */
#include "pkg/sendMessage/model_media.h"

#include <boost/json.hpp>

namespace meridian::sendmessage {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

// The list is built before this runs, so every read has already happened, in the order written,
// and a failure does not stop the ones after it. What the order decides is the error reported: if
// both "number" and "delay" have the wrong kind, the caller hears about "number".
Result<void> firstFailure(std::initializer_list<Result<void>> reads) {
  for (const auto& r : reads) {
    if (!r) return r;
  }
  return ok();
}

// Leaves out untouched for a missing key or null, so the caller can tell an absent coordinate from
// a zero one.
Result<void> optionalDouble(const json::object& o, std::string_view key, std::optional<double>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return ok();
  if (!it->value().is_number()) {
    return fail(Error("json: cannot unmarshal value into field " + std::string(key) + " of type float64"));
  }
  // Integers count as numbers too: a latitude of 0 gives a present 0.0, not an empty optional.
  out = it->value().to_number<double>();
  return ok();
}

// Hands back a pointer into o instead of a copy, so out must not be used after o is gone. A
// missing key or null leaves out as the caller set it, which is why callers start it at nullptr.
Result<void> object(const json::object& o, std::string_view key, const json::object*& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return ok();
  if (!it->value().is_object()) {
    return fail(Error("json: cannot unmarshal value into field " + std::string(key) + " of type object"));
  }
  out = &it->value().get_object();
  return ok();
}

}  // namespace

Result<MediaStruct> mediaFromJson(const json::object& o) {
  MediaStruct s;
  auto r = firstFailure(
      {read::String(o, "number", s.Number), read::String(o, "url", s.Url), read::String(o, "type", s.Type),
       read::String(o, "caption", s.Caption), read::String(o, "filename", s.Filename), read::String(o, "id", s.Id),
       read::Int32(o, "delay", s.Delay), read::Strings(o, "mentionedJid", s.MentionedJID),
       read::Bool(o, "mentionAll", s.MentionAll), read::OptionalBool(o, "formatJid", s.FormatJid),
       read::Quoted(o, "quoted", s.Quoted), read::OptionalUint32(o, "forwardingScore", s.ForwardingScore)});
  // The partly filled record is dropped here; only the error travels on.
  if (!r) return fail(r.error());
  return s;
}

Result<StickerStruct> stickerFromJson(const json::object& o) {
  StickerStruct s;
  auto r = firstFailure({read::String(o, "number", s.Number), read::String(o, "sticker", s.Sticker),
                         read::String(o, "id", s.Id), read::Int32(o, "delay", s.Delay),
                         read::Strings(o, "mentionedJid", s.MentionedJID), read::Bool(o, "mentionAll", s.MentionAll),
                         read::OptionalBool(o, "formatJid", s.FormatJid), read::Quoted(o, "quoted", s.Quoted)});
  if (!r) return fail(r.error());
  return s;
}

// A body without coordinates still succeeds and leaves the optionals empty, so whoever needs a
// position has to test them.
Result<LocationStruct> locationFromJson(const json::object& o) {
  LocationStruct s;
  auto r =
      firstFailure({read::String(o, "number", s.Number), read::String(o, "id", s.Id), read::String(o, "name", s.Name),
                    optionalDouble(o, "latitude", s.Latitude), optionalDouble(o, "longitude", s.Longitude),
                    read::String(o, "address", s.Address), read::Int32(o, "delay", s.Delay),
                    read::Strings(o, "mentionedJid", s.MentionedJID), read::Bool(o, "mentionAll", s.MentionAll),
                    read::OptionalBool(o, "formatJid", s.FormatJid), read::Quoted(o, "quoted", s.Quoted)});
  if (!r) return fail(r.error());
  return s;
}

Result<ContactStruct> contactFromJson(const json::object& o) {
  ContactStruct s;
  const json::object* card = nullptr;
  auto r = firstFailure({read::String(o, "number", s.Number), read::String(o, "id", s.Id), object(o, "vcard", card),
                         read::Int32(o, "delay", s.Delay), read::Strings(o, "mentionedJid", s.MentionedJID),
                         read::Bool(o, "mentionAll", s.MentionAll), read::OptionalBool(o, "formatJid", s.FormatJid),
                         read::Quoted(o, "quoted", s.Quoted)});
  if (!r) return fail(r.error());
  // The card's own fields need a second pass, because card is known only once the first list has
  // been read. Without a "vcard" the reader still succeeds and Vcard keeps its empty strings.
  if (card != nullptr) {
    auto c = firstFailure({read::String(*card, "fullName", s.Vcard.FullName),
                           read::String(*card, "organization", s.Vcard.Organization),
                           read::String(*card, "phone", s.Vcard.Phone)});
    if (!c) return fail(c.error());
  }
  return s;
}

// MaxAnswer stays 0 when left out and is not compared with the number of options.
Result<PollStruct> pollFromJson(const json::object& o) {
  PollStruct s;
  auto r = firstFailure({read::String(o, "id", s.Id), read::String(o, "number", s.Number),
                         read::String(o, "question", s.Question), read::Int64(o, "maxAnswer", s.MaxAnswer),
                         read::Strings(o, "options", s.Options), read::Int32(o, "delay", s.Delay),
                         read::Strings(o, "mentionedJid", s.MentionedJID), read::Bool(o, "mentionAll", s.MentionAll),
                         read::OptionalBool(o, "formatJid", s.FormatJid), read::Quoted(o, "quoted", s.Quoted)});
  if (!r) return fail(r.error());
  return s;
}

Result<StatusTextStruct> statusTextFromJson(const json::object& o) {
  StatusTextStruct s;
  auto r = firstFailure({read::String(o, "text", s.Text), read::String(o, "id", s.Id)});
  if (!r) return fail(r.error());
  return s;
}

Result<StatusMediaStruct> statusMediaFromJson(const json::object& o) {
  StatusMediaStruct s;
  auto r = firstFailure({read::String(o, "type", s.Type), read::String(o, "url", s.Url),
                         read::String(o, "caption", s.Caption), read::String(o, "id", s.Id)});
  if (!r) return fail(r.error());
  return s;
}

}  // namespace meridian::sendmessage
