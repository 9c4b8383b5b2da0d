#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/time.h"
#include "parlo/util/error.h"

namespace parlo::binary {

using Bytes = std::vector<std::uint8_t>;

// A nested JSON array or object taken over into an attribute by UnmarshalJSON, kept as its
// serialised text. The encoder refuses it.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// An attribute value: nothing, a text or an address in decoded nodes; nodes built for
// sending may also use integers and booleans.
using AttrValue = std::variant<std::monostate, std::string, types::JID, std::int64_t, std::uint64_t, bool, RawJSON>;

// Attribute name to value. Names are unique; the order is insertion order, which carries no
// meaning. A flat list: nodes hold a handful of attributes, and a scan beats hashing there.
class AttrMap {
 public:
  using Entry = std::pair<std::string, AttrValue>;
  AttrMap() = default;
  AttrMap(std::initializer_list<Entry> entries);

  // Adds or replaces.
  void Set(std::string name, AttrValue value);
  // The value stored under name, added as nothing when missing; for filling in place.
  AttrValue& Slot(std::string name);
  const AttrValue* Find(std::string_view name) const;
  bool Erase(std::string_view name);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const AttrMap& other) const;  // as maps: order does not count

 private:
  std::vector<Entry> entries_;
};

struct Node;

// The content of a node: nothing, children, bytes, a text or an address; nodes built for
// sending may also carry an integer or a boolean, written as text.
using NodeContent =
    std::variant<std::monostate, std::vector<Node>, Bytes, std::string, types::JID, std::int64_t, std::uint64_t, bool>;

class AttrUtility;

// One element of the protocol's binary XML.
struct Node {
  std::string Tag;
  AttrMap Attrs;  // empty when the node has no attributes
  NodeContent Content;

  AttrUtility AttrGetter() const;
  // The child list, or an empty list when the content is not children.
  const std::vector<Node>& GetChildren() const;
  std::vector<Node> GetChildrenByTag(std::string_view tag) const;

  // Walks from this node through the first child with each tag in turn. On a miss, node is
  // the deepest node reached and found is false.
  struct ChildLookup {
    const Node& node;
    bool found;
  };
  ChildLookup GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const;
  // The node part of GetOptionalChildByTag: on a miss, a node whose Tag is not the last tag.
  const Node& GetChildByTag(std::initializer_list<std::string_view> tags) const;

  // The one-line rendering that also decides whether two error nodes are the same.
  std::string String() const;
  // The rendering for log lines: byte contents appear only as their length, so keys and
  // message payloads never reach a log.
  std::string LogString() const;

  // Reads the JSON form written by tag_invoke below.
  util::Result<void> UnmarshalJSON(std::string_view json);

  bool operator==(const Node&) const = default;
};

// The largest byte content that String() shows in hexadecimal.
inline constexpr std::size_t MaxBytesToPrintAsHex = 128;

// The JSON form: {"Tag":..., "Attrs": {...} or null, "Content": ...}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Node& node);

// Collected errors of an AttrUtility; the error's text is "[" + texts joined by blanks + "]".
struct ErrorList : util::ErrorDetail {
  std::vector<util::Error> errors;
};

// A typed reader of a node's attributes that records every problem instead of stopping, so
// a handler reads everything it needs and checks once with OK() or Error().
class AttrUtility {
 public:
  explicit AttrUtility(const AttrMap& attrs) : Attrs(&attrs) {}

  const AttrMap* Attrs;
  std::vector<util::Error> Errors;

  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<std::int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<std::uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  std::pair<types::Time, bool> GetUnixTime(std::string_view key, bool require);
  std::pair<types::Time, bool> GetUnixMilli(std::string_view key, bool require);

  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  std::int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  std::int64_t Int64(std::string_view key) { return GetInt64(key, true).first; }
  std::uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  types::Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  types::Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  types::Time OptionalUnixMilli(std::string_view key) { return GetUnixMilli(key, false).first; }
  types::Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }
  std::optional<types::JID> OptionalJID(std::string_view key);
  types::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }

  bool OK() const { return Errors.empty(); }
  // Nothing after a clean series of reads; otherwise the errors as one ErrorList error.
  std::optional<util::Error> Error() const;
};

// Name of a value's kind, for "%T" in messages.
std::string_view TypeName(const AttrValue& v);
std::string_view TypeName(const NodeContent& v);

}  // namespace parlo::binary
