// The JSON form of nodes, as events that carry a raw node publish it.
#include <cctype>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "parlo/binary/node.h"
#include "parlo/util/base64.h"
#include "parlo/util/strconv.h"

namespace parlo::binary {

namespace json = boost::json;

namespace {

// Picks the JSON form from the alternative held. Numbers and booleans keep their JSON type, while
// an address becomes its text, which attrFromText turns back into an address when its server is
// one of those listed there.
json::value attrToJSON(const AttrValue& v) {
  struct Visitor {
    json::value operator()(std::monostate) const { return nullptr; }
    json::value operator()(const std::string& s) const { return json::string(s); }
    json::value operator()(const types::JID& j) const { return json::string(j.String()); }
    json::value operator()(std::int64_t v) const { return v; }
    json::value operator()(std::uint64_t v) const { return v; }
    json::value operator()(bool v) const { return v; }
    json::value operator()(const RawJSON& v) const {
      boost::system::error_code ec;
      // The kept text is parsed again so that it lands in the output as nested JSON and not as a
      // quoted string: RawJSON{"[1,2]"} comes out as the array [1,2]. A text that does not parse
      // is written as null.
      json::value parsed = json::parse(v.text, ec);
      if (ec) return nullptr;
      return parsed;
    }
  };
  return std::visit(Visitor{}, v);
}

json::value contentToJSON(const NodeContent& c) {
  struct Visitor {
    json::value operator()(std::monostate) const { return nullptr; }
    json::value operator()(const std::vector<Node>& children) const {
      json::array a;
      a.reserve(children.size());
      // value_from reaches tag_invoke below for each child, so a tree is written by recursion
      // between that function and this visitor.
      for (const auto& n : children) a.push_back(json::value_from(n));
      return a;
    }
    json::value operator()(const Bytes& b) const { return json::string(util::Base64Encode(b)); }
    json::value operator()(const std::string& s) const { return json::string(s); }
    json::value operator()(const types::JID& j) const { return json::string(j.String()); }
    json::value operator()(std::int64_t v) const { return v; }
    json::value operator()(std::uint64_t v) const { return v; }
    json::value operator()(bool v) const { return v; }
  };
  return std::visit(Visitor{}, c);
}

// A JSON text that names an address on one of the servers whose addresses are carried as
// address values; every other text stays a text.
AttrValue attrFromText(std::string_view s) {
  auto j = types::ParseJID(s);
  if (j && (j->Server == types::DefaultUserServer || j->Server == types::NewsletterServer ||
            j->Server == types::GroupServer || j->Server == types::BroadcastServer)) {
    return std::move(*j);
  }
  return std::string(s);
}

std::int64_t truncateToInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    const std::uint64_t u = v.get_uint64();
    // Too large values stop at the limit instead of wrapping to a negative number:
    // 18446744073709551615 gives 9223372036854775807.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = v.get_double();
  if (std::isnan(d)) return 0;
  // As a double this literal is 2^63, one more than the largest int64, so >= must catch it:
  // casting it would be undefined. NaN fails both comparisons, hence the check before them.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

util::Result<Node> nodeFromJSON(const json::value& v, int depth);

util::Result<Node> nodeFromJSON(const json::value& v, int depth) {
  // Nesting is bounded as for binary nodes.
  if (depth > 256) return util::fail(util::Error("node JSON nested too deeply"));
  if (!v.is_object()) return util::fail(util::Error("node JSON must be an object"));
  Node node;
  // Only remembered during the loop and read after it, so a bad "Tag" or "Attrs" is reported
  // before bad content, whatever the order of the keys. The pointer leads into v, which outlives
  // the call.
  const json::value* content = nullptr;
  for (const auto& [key, val] : v.get_object()) {
    // Keys match without regard to ASCII case, so "tag" and "ATTRS" work too. Other keys are
    // skipped without an error.
    if (util::AsciiEqualFold(key, "Tag")) {
      if (val.is_null()) continue;
      if (!val.is_string()) return util::fail(util::Error("node JSON \"Tag\" must be a string"));
      node.Tag = val.get_string();
    } else if (util::AsciiEqualFold(key, "Attrs")) {
      if (val.is_null()) {
        node.Attrs = {};
        continue;
      }
      if (!val.is_object()) return util::fail(util::Error("node JSON \"Attrs\" must be an object"));
      AttrMap attrs;
      attrs.reserve(val.get_object().size());
      for (const auto& [name, a] : val.get_object()) {
        AttrValue av;
        switch (a.kind()) {
          case json::kind::int64:
          case json::kind::uint64:
          case json::kind::double_:
            av = truncateToInt64(a);
            break;
          case json::kind::string:
            av = attrFromText(a.get_string());
            break;
          case json::kind::bool_:
            av = a.get_bool();
            break;
          // Leaves av at its first alternative, so the name is kept with nothing as its value.
          case json::kind::null:
            break;
          case json::kind::array:
          case json::kind::object:
            av = RawJSON{json::serialize(a)};
            break;
        }
        attrs.Set(std::string(name), std::move(av));
      }
      node.Attrs = std::move(attrs);
    } else if (util::AsciiEqualFold(key, "Content")) {
      content = &val;
    }
  }
  // Absent content is accepted and leaves the node without any; an explicit null is neither array
  // nor string and ends in the error below.
  if (content == nullptr) return node;
  if (content->is_array()) {
    std::vector<Node> children;
    children.reserve(content->get_array().size());
    for (const auto& c : content->get_array()) {
      auto child = nodeFromJSON(c, depth + 1);
      if (!child) return child;
      children.push_back(std::move(*child));
    }
    node.Content = std::move(children);
  } else if (content->is_string()) {
    auto bytes = util::Base64Decode(content->get_string());
    if (!bytes) return util::fail(bytes.error());
    node.Content = std::move(*bytes);
  } else {
    return util::fail(util::Error("node content must be an array of nodes or a base64 string"));
  }
  return node;
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& out, const Node& node) {
  json::object o;
  o.reserve(3);
  o.emplace("Tag", node.Tag);
  if (node.Attrs.empty()) {
    o.emplace("Attrs", nullptr);
  } else {
    json::object attrs;
    attrs.reserve(node.Attrs.size());
    for (const auto& [name, value] : node.Attrs) attrs.emplace(name, attrToJSON(value));
    o.emplace("Attrs", std::move(attrs));
  }
  o.emplace("Content", contentToJSON(node.Content));
  out = std::move(o);
}

util::Result<void> Node::UnmarshalJSON(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  // Each node level costs two JSON levels, an object and its "Content" array. The node that breaks
  // the limit of 256 sits at JSON level 515, so nodeFromJSON gets to report it before the parser
  // gives up.
  opts.max_depth = 1024;
  const json::value v = json::parse(text, ec, {}, opts);
  if (ec) return util::fail(util::Error(ec.message()));
  // Built in a separate node and moved into this one only after success, so a failed read leaves
  // the target as it was.
  auto parsed = nodeFromJSON(v, 0);
  if (!parsed) return util::fail(parsed.error());
  *this = std::move(*parsed);
  return util::ok();
}

}  // namespace parlo::binary
