/*
 * Implements the attribute map, the child lookups on a Node and the typed attribute getters. The
 * map is a plain list searched from the front, with one entry per name in order of first
 * insertion. AttrUtility reads from such a map and collects problems in Errors instead of
 * stopping, so a caller can fetch several attributes in a row and ask Error() once at the end.
 */
#include "parlo/binary/node.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "parlo/util/strconv.h"

namespace parlo::binary {

// Goes through Set so that repeated names collapse: a=1, b=2, a=3 becomes a=3, b=2.
AttrMap::AttrMap(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) Set(e.first, e.second);
}

void AttrMap::Set(std::string name, AttrValue value) {
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

// Returns the value stored under the name, adding a nil one if there is none. An existing value is
// left as it is, so the caller has to overwrite it. The reference may dangle after the next
// insertion or erase.
AttrValue& AttrMap::Slot(std::string name) {
  for (auto& e : entries_) {
    if (e.first == name) return e.second;
  }
  return entries_
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::forward_as_tuple())
      .second;
}

// Null means that the name is absent. An attribute that is present but nil gives a valid pointer
// to a nil value.
const AttrValue* AttrMap::Find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

bool AttrMap::Erase(std::string_view name) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Order does not matter. Equal sizes and a match for each entry are enough because names are
// unique within a map.
bool AttrMap::operator==(const AttrMap& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const AttrValue* v = other.Find(e.first);
    if (v == nullptr || !(*v == e.second)) return false;
  }
  return true;
}

AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs); }

const std::vector<Node>& Node::GetChildren() const {
  // Shared empty list, so that a node without child nodes can still return a reference that stays
  // valid.
  static const std::vector<Node> none;
  if (const auto* children = std::get_if<std::vector<Node>>(&Content)) return *children;
  return none;
}

// Copies each matching child together with its whole subtree.
std::vector<Node> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<Node> out;
  for (const auto& c : GetChildren()) {
    if (c.Tag == tag) out.push_back(c);
  }
  return out;
}

// Walks down one level per tag, taking the first child that matches and never trying a later
// sibling. For the path a, b where the first a has no b, the result is that a with false. An empty
// path gives this node with true.
Node::ChildLookup Node::GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const {
  const Node* at = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const auto& c : at->GetChildren()) {
      if (c.Tag == tag) {
        next = &c;
        break;
      }
    }
    if (next == nullptr) return {*at, false};
    at = next;
  }
  return {*at, true};
}

// Drops the found flag: if the path breaks off, the caller gets the last node reached, which can
// be this node itself.
const Node& Node::GetChildByTag(std::initializer_list<std::string_view> tags) const {
  return GetOptionalChildByTag(tags).node;
}

std::string_view TypeName(const AttrValue& v) {
  // Indexed by the variant's index, so the names must stay in the order of its alternatives. The
  // same holds for the NodeContent table below.
  static constexpr std::string_view names[] = {"<nil>", "string", "types.JID", "int64", "uint64", "bool", "json"};
  return names[v.index()];
}

std::string_view TypeName(const NodeContent& v) {
  static constexpr std::string_view names[] = {"<nil>",     "[]binary.Node", "[]byte", "string",
                                               "types.JID", "int64",         "uint64", "bool"};
  return names[v.index()];
}

// ---- AttrUtility

namespace {

util::Error missing(std::string_view key, bool jid) {
  return util::Error(std::string(jid ? "didn't find required JID attribute '" : "didn't find required attribute '") +
                     std::string(key) + "'");
}

util::Error wrongType(std::string_view key, std::string_view want, std::string_view got) {
  return util::Error("expected attribute '" + std::string(key) + "' to be " + std::string(want) + ", but was " +
                     std::string(got));
}

util::Error parseFailure(std::string_view what, std::string_view key, const util::Error& cause) {
  return util::Error::withCause(
      "failed to parse " + std::string(what) + " in attribute '" + std::string(key) + "': " + cause.message(), cause);
}

}  // namespace

// The second value tells whether the first is usable. require matters only for an absent
// attribute; one of the wrong type is recorded as an error even when it is optional.
std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const AttrValue* v = Attrs->Find(key);
  if (v == nullptr) {
    if (require) Errors.push_back(missing(key, false));
    return {{}, false};
  }
  const auto* s = std::get_if<std::string>(v);
  if (s == nullptr) {
    Errors.push_back(wrongType(key, "string", TypeName(*v)));
    return {{}, false};
  }
  return {*s, true};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const AttrValue* v = Attrs->Find(key);
  if (v == nullptr) {
    if (require) Errors.push_back(missing(key, true));
    return {{}, false};
  }
  const auto* j = std::get_if<types::JID>(v);
  if (j == nullptr) {
    Errors.push_back(wrongType(key, "JID", TypeName(*v)));
    return {{}, false};
  }
  return {*j, true};
}

// Works on the text form, which is what the decoder delivers. An attribute that holds an int64
// directly is reported as a wrong type by GetString.
std::pair<std::int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto v = util::ParseInt(s);
  if (!v) {
    Errors.push_back(parseFailure("int", key, v.error()));
    return {0, false};
  }
  return {*v, true};
}

std::pair<std::uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto v = util::ParseUint(s);
  if (!v) {
    Errors.push_back(parseFailure("uint", key, v.error()));
    return {0, false};
  }
  return {*v, true};
}

// The first value is the parsed boolean and the second the success flag, so false, true means the
// attribute was read and says false.
std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {false, false};
  auto v = util::ParseBool(s);
  if (!v) {
    Errors.push_back(parseFailure("bool", key, v.error()));
    return {false, false};
  }
  return {*v, true};
}

std::pair<types::Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [v, ok] = GetInt64(key, require);
  if (!ok) return {{}, false};
  // Zero yields a default Time and still counts as found, instead of the start of 1970.
  if (v == 0) return {{}, true};
  return {types::Time::Unix(v), true};
}

std::pair<types::Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [v, ok] = GetInt64(key, require);
  if (!ok) return {{}, false};
  if (v == 0) return {{}, true};
  return {types::Time::UnixMilli(v), true};
}

// An absent attribute gives nullopt without an error, but a value that is not a JID still adds one
// to Errors.
std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [j, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return j;
}

// Joins the messages as "[first second]" and attaches a copy of the list. Errors is left
// unchanged, so the call can be repeated after further getters.
std::optional<util::Error> AttrUtility::Error() const {
  if (Errors.empty()) return std::nullopt;
  std::string text = "[";
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) text += ' ';
    text += Errors[i].message();
  }
  text += ']';
  auto list = std::make_shared<ErrorList>();
  list->errors = Errors;
  return util::Error(std::move(text), std::move(list));
}

}  // namespace parlo::binary
