/*
 * Checks the phone-number and address fields of a request before its handler runs, and replaces
 * JSON values with the form that utils::CreateJID gives. The public methods return handlers that
 * look at the media type, then send a JSON body through jsonBranch with their own checks and, in
 * two cases, a form body through validateFormFields. A failed check writes a 400 and ends the
 * step. A passed JSON check leaves the decoded tree in decodedBody, and the body text changes only
 * when a value did. Form bodies are checked but not rewritten.
 */
#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "pkg/console/console.h"
#include "pkg/middleware/middleware.h"
#include "pkg/server/multipart.h"
#include "pkg/utils/utils.h"

namespace meridian::middleware {

namespace json = boost::json;
using server::Context;
using server::Handler;

namespace {

// Cuts the header at the first semicolon or space, so "application/json; charset=utf-8" gives
// "application/json". With neither present, `end` is npos and substr keeps the whole text; a
// missing header gives an empty text, which matches no branch below.
std::string mediaType(const Context& c) {
  const auto header = c.request().headers.get("Content-Type");
  if (!header) return {};
  std::string_view v = *header;
  const size_t end = v.find_first_of("; ");
  return std::string(v.substr(0, end));
}

bool isNonEmptyText(const json::value& v) { return v.is_string() && !v.get_string().empty(); }

// The value with the keys of every object in ascending byte order, its members moved.
json::value sorted(json::value&& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) e = sorted(std::move(e));
    return std::move(v);
  }
  if (!v.is_object()) return std::move(v);
  auto& in = v.get_object();
  // Pointers are sorted instead of the pairs, and they stay valid because nothing is added to or
  // removed from `in` while they are in use.
  std::vector<json::key_value_pair*> items;
  items.reserve(in.size());
  for (auto& kv : in) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  // Using the storage of the old object lets the values be moved; with another memory resource
  // Boost.JSON would copy them.
  json::object out(in.storage());
  out.reserve(items.size());
  for (auto* kv : items) out.emplace(kv->key(), sorted(std::move(kv->value())));
  return out;
}

// What a template does to the decoded body: refuse (an answer was written) or go on,
// noting whether a value was replaced.
using KeyChecks = std::function<bool(Context&, json::object&, bool& replaced)>;

bool refuse(Context& c, int status, const std::string& text) {
  c.abortWithError(status, text);
  return false;
}

// The JSON branch shared by every template: decode, check, re-encode when changed.
void jsonBranch(Context& c, const KeyChecks& checks) {
  json::error_code ec;
  json::value body = json::parse(c.request().body, ec);
  // A literal null is let through and checked as an empty object; an empty body, an array or a
  // bare number is refused.
  if (ec || !(body.is_object() || body.is_null())) {
    c.abortWithError(400, "Invalid JSON format");
    return;
  }
  json::object object = body.is_object() ? std::move(body.get_object()) : json::object();
  bool replaced = false;
  // A refusal can come after earlier values were already changed in `object`; returning here drops
  // that tree, so the request keeps its old body.
  if (!checks(c, object, replaced)) return;
  if (!replaced) {
    // Moving the object out left `body` an object in kind, so this test still tells the two cases
    // apart: an object goes back as it was read and null stays null. The body text keeps the bytes
    // received.
    c.request().decodedBody = body.is_object() ? json::value(std::move(object)) : json::value(nullptr);
    return;
  }
  // Integers are kept as the 64-bit values they were read as, so large ids stay exact, and the
  // tree left for the handler is the one the new text decodes to.
  json::value rewritten = sorted(json::value(std::move(object)));
  c.request().body = json::serialize(rewritten);
  c.request().decodedBody = std::move(rewritten);
}

// Checks of a "number" that is a text or a list of texts; `normalise` off keeps the
// values as they are but still refuses empty or mistyped ones.
bool checkNumber(Context& c, json::object& body, bool normalise, bool& replaced) {
  auto it = body.find("number");
  // An absent number passes, while one that is present as null falls through to the last refusal.
  if (it == body.end()) return true;
  json::value& number = it->value();
  if (number.is_array()) {
    auto& list = number.get_array();
    if (list.empty()) return refuse(c, 400, "number array cannot be empty");
    for (size_t i = 0; i < list.size(); ++i) {
      // The type is checked before `normalise` is looked at, so [7] and [""] are refused even when
      // values are to be kept.
      if (!isNonEmptyText(list[i])) return refuse(c, 400, fmt::format("number[{}] cannot be empty", i));
      if (!normalise) continue;
      const std::string old(list[i].get_string());
      auto jid = utils::CreateJID(old);
      if (!jid) return refuse(c, 400, fmt::format("Invalid number[{}] format: {}", i, jid.error().message()));
      if (*jid != old) {
        list[i] = *jid;
        console::LogDebug("Normalized number[{}] from {} to {}", i, old, *jid);
        replaced = true;
      }
    }
    return true;
  }
  if (number.is_string()) {
    const std::string old(number.get_string());
    if (old.empty()) return refuse(c, 400, "number is required and cannot be empty");
    if (!normalise) return true;
    auto jid = utils::CreateJID(old);
    if (!jid) return refuse(c, 400, "Invalid number format: " + jid.error().message());
    if (*jid != old) {
      number = *jid;
      console::LogDebug("Normalized number from {} to {}", old, *jid);
      replaced = true;
    }
    return true;
  }
  return refuse(c, 400, "number must be a string or array of strings");
}

// Only "number" is compulsory in a form; the other names pass when absent or empty. A body that
// cannot be parsed yields an empty value for each name, so it is refused only if "number" is in
// the list. Names are checked in list order and the first failure answers.
void validateFormFields(Context& c, const std::vector<std::string>& fieldNames) {
  const auto contentType = c.request().headers.get("Content-Type");
  auto form = server::parseMultipartForm(contentType.value_or(""), c.request().body);
  for (const auto& key : fieldNames) {
    const std::string value = form ? form->value(key).value_or("") : "";
    if (!value.empty()) {
      auto jid = utils::CreateJID(value);
      if (!jid) {
        c.abortWithError(400, fmt::format("Invalid {} format: {}", key, jid.error().message()));
        return;
      }
    } else if (key == "number") {
      c.abortWithError(400, key + " is required and cannot be empty");
      return;
    }
  }
}

}  // namespace

Handler JIDValidationMiddleware::ValidateNumberField() const {
  return [](Context& c) {
    const std::string type = mediaType(c);
    if (type.find("application/json") != std::string::npos) {
      jsonBranch(c,
                 [](Context& c, json::object& body, bool& replaced) { return checkNumber(c, body, true, replaced); });
    } else if (type.find("multipart/form-data") != std::string::npos) {
      validateFormFields(c, {"number"});
    }
  };
}

Handler JIDValidationMiddleware::ValidateNumberFieldWithFormatJid() const {
  return [](Context& c) {
    if (mediaType(c).find("application/json") == std::string::npos) return;
    jsonBranch(c, [](Context& c, json::object& body, bool& replaced) {
      // Only a JSON false turns rewriting off. The text "false" is not a bool, so formatJid stays
      // true and the number is still converted.
      bool formatJid = true;
      if (auto it = body.find("formatJid"); it != body.end() && it->value().is_bool())
        formatJid = it->value().get_bool();
      return checkNumber(c, body, formatJid, replaced);
    });
  };
}

Handler JIDValidationMiddleware::ValidateJIDFields(std::vector<std::string> fieldNames) const {
  // The names are moved into the handler, which runs after this call has returned; the inner
  // lambda may take them by reference because jsonBranch runs it before returning.
  return [fieldNames = std::move(fieldNames)](Context& c) {
    const std::string type = mediaType(c);
    if (type.find("application/json") != std::string::npos) {
      jsonBranch(c, [&](Context& c, json::object& body, bool& replaced) {
        for (const auto& key : fieldNames) {
          auto it = body.find(key);
          if (it == body.end()) continue;
          if (!isNonEmptyText(it->value())) return refuse(c, 400, key + " is required and cannot be empty");
          const std::string old(it->value().get_string());
          auto jid = utils::CreateJID(old);
          if (!jid) return refuse(c, 400, fmt::format("Invalid {} format: {}", key, jid.error().message()));
          if (*jid != old) {
            it->value() = *jid;
            console::LogDebug("Normalized {} from {} to {}", key, old, *jid);
            replaced = true;
          }
        }
        return true;
      });
    } else if (type.find("multipart/form-data") != std::string::npos) {
      validateFormFields(c, fieldNames);
    }
  };
}

Handler JIDValidationMiddleware::ValidateMultipleNumbers(std::string fieldName) const {
  return [fieldName = std::move(fieldName)](Context& c) {
    if (mediaType(c).find("application/json") == std::string::npos) return;
    jsonBranch(c, [&](Context& c, json::object& body, bool& replaced) {
      auto it = body.find(fieldName);
      if (it == body.end() || !it->value().is_array()) return true;
      auto& list = it->value().get_array();
      for (size_t i = 0; i < list.size(); ++i) {
        // Entries that are not text, or are empty, stay as they are, so ["1 202 555 0123", 42, ""]
        // has only its first entry rewritten; ValidateNumberField would refuse such a list.
        if (!isNonEmptyText(list[i])) continue;
        const std::string old(list[i].get_string());
        auto jid = utils::CreateJID(old);
        if (!jid) {
          return refuse(c, 400, fmt::format("Invalid {}[{}] format: {}", fieldName, i, jid.error().message()));
        }
        if (*jid != old) {
          list[i] = *jid;
          replaced = true;
        }
      }
      return true;
    });
  };
}

Handler JIDValidationMiddleware::ValidateContactFields() const {
  return [](Context& c) {
    if (mediaType(c).find("application/json") == std::string::npos) return;
    jsonBranch(c, [](Context& c, json::object& body, bool& replaced) {
      // A number of another type or an empty one passes untouched, unlike in checkNumber.
      if (auto it = body.find("number"); it != body.end() && isNonEmptyText(it->value())) {
        const std::string old(it->value().get_string());
        auto jid = utils::CreateJID(old);
        if (!jid) return refuse(c, 400, "Invalid number format: " + jid.error().message());
        if (*jid != old) {
          it->value() = *jid;
          replaced = true;
        }
      }
      if (auto it = body.find("vcard"); it != body.end() && it->value().is_object()) {
        const auto& vcard = it->value().get_object();
        if (auto phone = vcard.find("phone"); phone != vcard.end() && isNonEmptyText(phone->value())) {
          // The phone is only tested: the converted address is dropped and the vcard keeps the
          // text that was sent.
          auto jid = utils::CreateJID(std::string(phone->value().get_string()));
          if (!jid) return refuse(c, 400, "Invalid vcard phone format: " + jid.error().message());
        }
      }
      return true;
    });
  };
}

}  // namespace meridian::middleware
