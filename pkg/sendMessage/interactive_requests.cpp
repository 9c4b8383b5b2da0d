/*
 * Turns the parsed JSON bodies of three send requests into typed structs. Each reader lists its
 * fields as one braced group of reads, `all` picks the first failure, and the reader returns
 * either that error or the filled struct. Nested lists and objects go through `objects` and
 * `object`, which look up a key, check the kind of its value and hand the inner object to a
 * callback that is itself made of reads. No state is shared between calls, and a half-filled
 * struct does not leave a reader, because it is a local that is dropped on failure.
 */
#include "pkg/sendMessage/interactive_requests.h"

#include <boost/json.hpp>

namespace meridian::sendmessage {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

// For key "buttons" and type "[]Button" the text ends in "field buttons of type []Button". Only
// the key is named, not the path to it, so an error about "rows" does not tell which section it
// was in.
Error typeError(std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal value into field " + std::string(key) + " of type " + std::string(type));
}

// Each object of the list under key, read by `item` into a new element of out.
template <class T, class F>
Result<void> objects(const json::object& o, std::string_view key, std::string_view type, std::vector<T>& out, F item) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return ok();
  if (!it->value().is_array()) return fail(typeError(key, "[]" + std::string(type)));
  // Elements gather in a list of their own, so out keeps what it held before when a later element
  // fails.
  std::vector<T> items;
  for (const auto& e : it->value().get_array()) {
    T t;
    // A null element is not skipped: it becomes a default T, so a list of one object and one null
    // gives two elements and positions stay as sent.
    if (!e.is_null()) {
      // The error names the list's key but the element's type: a number inside "rows" is reported
      // as type Row, while "rows" being a number is reported as []Row.
      if (!e.is_object()) return fail(typeError(key, type));
      if (auto r = item(e.get_object(), t); !r) return r;
    }
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return ok();
}

// The object under key, read by `fields`; absent or null leaves it empty.
template <class F>
Result<void> object(const json::object& o, std::string_view key, std::string_view type, F fields) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return ok();
  if (!it->value().is_object()) return fail(typeError(key, type));
  return fields(it->value().get_object());
}

// The reads are arguments, so every one has already run, left to right, before this loop starts,
// and a failure does not stop those after it. The order only decides which error is reported: with
// both "title" and "delay" of the wrong kind, the one listed first wins.
Result<void> all(std::initializer_list<Result<void>> reads) {
  for (const auto& r : reads) {
    if (!r) return r;
  }
  return ok();
}

}  // namespace

Result<interactive::ButtonStruct> buttonFromJson(const json::object& o) {
  interactive::ButtonStruct b;
  // Moving a read within this list changes which error a body with several bad fields gets, and
  // nothing else.
  auto r = all({read::String(o, "number", b.Number), read::String(o, "title", b.Title),
                read::String(o, "description", b.Description), read::String(o, "footer", b.Footer),
                objects(o, "buttons", "Button", b.Buttons,
                        [](const json::object& e, interactive::Button& t) {
                          return all({read::String(e, "type", t.Type), read::String(e, "displayText", t.DisplayText),
                                      read::String(e, "id", t.Id), read::String(e, "copyCode", t.CopyCode),
                                      read::String(e, "url", t.URL), read::String(e, "phoneNumber", t.PhoneNumber),
                                      read::String(e, "currency", t.Currency), read::String(e, "name", t.Name),
                                      read::String(e, "keyType", t.KeyType), read::String(e, "key", t.Key)});
                        }),
                read::Int32(o, "delay", b.Delay), read::Strings(o, "mentionedJid", b.MentionedJID),
                read::Bool(o, "mentionAll", b.MentionAll), read::OptionalBool(o, "formatJid", b.FormatJid),
                read::Quoted(o, "quoted", b.Quoted), read::String(o, "imageUrl", b.ImageUrl),
                read::String(o, "videoUrl", b.VideoUrl)});
  if (!r) return fail(r.error());
  return b;
}

Result<interactive::ListStruct> listFromJson(const json::object& o) {
  interactive::ListStruct l;
  auto readRow = [](const json::object& e, interactive::Row& row) {
    return all({read::String(e, "title", row.Title), read::String(e, "description", row.Description),
                read::String(e, "rowId", row.RowId)});
  };
  // Holds readRow by reference, so it must not outlive this call; `objects` runs it before
  // returning and keeps no copy.
  auto readSection = [&](const json::object& e, interactive::Section& s) {
    return all({read::String(e, "title", s.Title), objects(e, "rows", "Row", s.Rows, readRow)});
  };
  auto r = all({read::String(o, "number", l.Number), read::String(o, "title", l.Title),
                read::String(o, "description", l.Description), read::String(o, "buttonText", l.ButtonText),
                read::String(o, "footerText", l.FooterText), objects(o, "sections", "Section", l.Sections, readSection),
                read::Int32(o, "delay", l.Delay), read::Strings(o, "mentionedJid", l.MentionedJID),
                read::Bool(o, "mentionAll", l.MentionAll), read::OptionalBool(o, "formatJid", l.FormatJid),
                read::Quoted(o, "quoted", l.Quoted)});
  if (!r) return fail(r.error());
  return l;
}

Result<interactive::CarouselStruct> carouselFromJson(const json::object& o) {
  interactive::CarouselStruct c;
  auto readButton = [](const json::object& e, interactive::CarouselButtonStruct& b) {
    return all({read::String(e, "type", b.Type), read::String(e, "displayText", b.DisplayText),
                read::String(e, "id", b.Id), read::String(e, "copyCode", b.CopyCode)});
  };
  auto readCard = [&](const json::object& e, interactive::CarouselCardStruct& card) {
    // Header and body are written straight into card through the captured reference, which stays
    // valid because `object` calls its callback before it returns.
    return all({object(e, "header", "CarouselCardHeaderStruct",
                       [&](const json::object& h) {
                         return all({read::String(h, "title", card.Header.Title),
                                     read::String(h, "subtitle", card.Header.Subtitle),
                                     read::String(h, "imageUrl", card.Header.ImageUrl),
                                     read::String(h, "videoUrl", card.Header.VideoUrl)});
                       }),
                object(e, "body", "CarouselCardBodyStruct",
                       [&](const json::object& b) { return read::String(b, "text", card.Body.Text); }),
                read::String(e, "footer", card.Footer),
                objects(e, "buttons", "CarouselButtonStruct", card.Buttons, readButton)});
  };
  auto r =
      all({read::String(o, "number", c.Number), read::String(o, "body", c.Body), read::String(o, "footer", c.Footer),
           read::Int32(o, "delay", c.Delay), read::OptionalBool(o, "formatJid", c.FormatJid),
           read::Quoted(o, "quoted", c.Quoted), objects(o, "cards", "CarouselCardStruct", c.Cards, readCard)});
  if (!r) return fail(r.error());
  return c;
}

}  // namespace meridian::sendmessage
