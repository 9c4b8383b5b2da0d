#include <string>

#include "parlo/binary/codec.h"
#include "parlo/binary/token/token.h"
#include "parlo/util/strconv.h"

namespace parlo::binary {

namespace {

namespace tk = token;

std::string plainText(const NodeContent& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::vector<Node>& l) const { return "[" + std::to_string(l.size()) + " nodes]"; }
    std::string operator()(const Bytes& b) const { return std::string(b.begin(), b.end()); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const types::JID& j) const { return j.String(); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v);
}

util::Error named(const util::ErrorCode& code, std::string rest) {
  return util::Error(code, std::string(code.text) + rest);
}

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> data, const Limits& limits) : data_(data), limits_(limits) {}

  std::size_t position() const { return pos_; }

  util::Result<Node> readNode() {
    if (depth_ >= limits_.maxDepth) {
      return util::fail(
          util::Error(ErrLimitExceeded, "node nesting deeper than " + std::to_string(limits_.maxDepth) + " levels"));
    }
    ++depth_;
    auto n = readNodeAt();
    --depth_;
    return n;
  }

 private:
  util::Result<std::uint8_t> byte() {
    if (pos_ >= data_.size()) return util::fail(util::Error(ErrEOF));
    return data_[pos_++];
  }

  util::Result<std::uint32_t> integer(std::size_t n) {
    if (data_.size() - pos_ < n) return util::fail(util::Error(ErrEOF));
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  util::Result<std::size_t> readListSize(std::uint8_t tag) {
    switch (tag) {
      case tk::ListEmpty: return 0;
      case tk::List8: return integer(1);
      case tk::List16: return integer(2);
      default:
        return util::fail(util::Error("readListSize with unknown tag " + std::to_string(tag) + " at position " +
                                      std::to_string(pos_)));
    }
  }

  util::Result<Node> readNodeAt() {
    auto listTag = byte();
    if (!listTag) return util::fail(listTag.error());
    auto size = readListSize(*listTag);
    if (!size) return util::fail(size.error());
    auto rawTag = read(true);
    if (!rawTag) return util::fail(rawTag.error());
    auto* tag = std::get_if<std::string>(&*rawTag);
    if (*size == 0 || (tag != nullptr && tag->empty())) return util::fail(util::Error(ErrInvalidNode));
    if (tag == nullptr) return util::fail(named(ErrInvalidNode, ": tag is " + std::string(TypeName(*rawTag))));
    Node node;
    node.Tag = std::move(*tag);
    if (auto r = readAttributes(node.Attrs, (*size - 1) / 2); !r) return util::fail(r.error());
    if (*size % 2 == 1) return node;
    auto content = read(false);
    if (!content) return util::fail(content.error());
    node.Content = std::move(*content);
    return node;
  }

  util::Result<void> readAttributes(AttrMap& attrs, std::size_t count) {
    // Every attribute takes at least two bytes, so an announced count never reserves more
    // than the input could hold.
    attrs.reserve(std::min(count, (data_.size() - pos_) / 2));
    for (std::size_t i = 0; i < count; ++i) {
      auto key = read(true);
      if (!key) return util::fail(key.error());
      auto* name = std::get_if<std::string>(&*key);
      if (name == nullptr) {
        return util::fail(named(ErrNonStringKey, " at position " + std::to_string(pos_) + " (" +
                                                     std::string(TypeName(*key)) + "): " + plainText(*key)));
      }
      auto value = read(true);
      if (!value) return util::fail(value.error());
      AttrValue av;
      if (auto* s = std::get_if<std::string>(&*value)) {
        av = std::move(*s);
      } else if (auto* j = std::get_if<types::JID>(&*value)) {
        av = std::move(*j);
      } else if (!std::holds_alternative<std::monostate>(*value)) {
        return util::fail(named(ErrInvalidNode, ": attribute '" + *name + "' holds a " + std::string(TypeName(*value))));
      }
      attrs.Set(std::move(*name), std::move(av));
    }
    return util::ok();
  }

  // A user or server text inside an address; `what` names it in errors.
  util::Result<std::string> readJIDPart(std::string_view what) {
    auto v = read(true);
    if (!v) return util::fail(v.error());
    if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
    return util::fail(named(ErrInvalidJIDType, ": " + std::string(what) + " is " + std::string(TypeName(*v))));
  }

  util::Result<NodeContent> readServerCheck(types::JID j, std::string_view want) {
    auto server = read(true);
    if (!server) return util::fail(server.error());
    const auto* s = std::get_if<std::string>(&*server);
    if (s == nullptr || *s != want) {
      return util::fail(
          named(ErrInvalidJIDType, ": expected " + util::Quote(want) + ", got " + util::Quote(plainText(*server))));
    }
    j.Server = *s;
    return NodeContent(std::move(j));
  }

  util::Result<NodeContent> readInteropJID() {
    auto user = readJIDPart("user");
    if (!user) return util::fail(user.error());
    auto device = integer(2);
    if (!device) return util::fail(device.error());
    auto integrator = integer(2);
    if (!integrator) return util::fail(integrator.error());
    return readServerCheck(types::JID{std::move(*user), 0, static_cast<std::uint16_t>(*device),
                                      static_cast<std::uint16_t>(*integrator), {}},
                           types::InteropServer);
  }

  util::Result<NodeContent> readFBJID() {
    auto user = readJIDPart("user");
    if (!user) return util::fail(user.error());
    auto device = integer(2);
    if (!device) return util::fail(device.error());
    return readServerCheck(types::JID{std::move(*user), 0, static_cast<std::uint16_t>(*device), 0, {}},
                           types::MessengerServer);
  }

  util::Result<NodeContent> readADJID() {
    auto agent = byte();
    if (!agent) return util::fail(agent.error());
    auto device = byte();
    if (!device) return util::fail(device.error());
    auto user = readJIDPart("user");
    if (!user) return util::fail(user.error());
    return NodeContent(types::NewADJID(std::move(*user), *agent, *device));
  }

  util::Result<NodeContent> readJIDPair() {
    auto user = read(true);
    if (!user) return util::fail(user.error());
    auto server = read(true);
    if (!server) return util::fail(server.error());
    if (std::holds_alternative<std::monostate>(*server)) return util::fail(util::Error(ErrInvalidJIDType));
    auto* s = std::get_if<std::string>(&*server);
    if (s == nullptr) return util::fail(named(ErrInvalidJIDType, ": server is " + std::string(TypeName(*server))));
    if (std::holds_alternative<std::monostate>(*user)) return NodeContent(types::NewJID({}, *s));
    auto* u = std::get_if<std::string>(&*user);
    if (u == nullptr) return util::fail(named(ErrInvalidJIDType, ": user is " + std::string(TypeName(*user))));
    return NodeContent(types::NewJID(std::move(*u), *s));
  }

  util::Result<NodeContent> readList(std::uint8_t tag) {
    auto size = readListSize(tag);
    if (!size) return util::fail(size.error());
    std::vector<Node> nodes;
    // Each node takes at least two bytes: an announced size cannot reserve beyond the input.
    nodes.reserve(std::min(*size, (data_.size() - pos_) / 2));
    for (std::size_t i = 0; i < *size; ++i) {
      auto n = readNode();
      if (!n) return util::fail(n.error());
      nodes.push_back(std::move(*n));
    }
    return NodeContent(std::move(nodes));
  }

  util::Result<NodeContent> readPacked(std::uint8_t tag) {
    auto start = byte();
    if (!start) return util::fail(start.error());
    const std::size_t count = *start & 0x7f;
    const bool odd = (*start & 0x80) != 0;
    if (odd && count == 0) {
      return util::fail(util::Error("packed text of odd length without bytes at position " + std::to_string(pos_)));
    }
    if (data_.size() - pos_ < count) return util::fail(util::Error(ErrEOF));
    std::string out;
    out.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t b = data_[pos_++];
      for (int half = 0; half < 2; ++half) {
        const std::uint8_t v = half == 0 ? b >> 4 : b & 15;
        char c = 0;
        if (tag == tk::Nibble8) {
          if (v <= 9) {
            c = static_cast<char>('0' + v);
          } else if (v == 10) {
            c = '-';
          } else if (v == 11) {
            c = '.';
          } else if (v == 15) {
            c = '\0';
          } else {
            return util::fail(util::Error("unpackNibble with value " + std::to_string(v)));
          }
        } else {
          c = static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
        }
        out[i * 2 + static_cast<std::size_t>(half)] = c;
      }
    }
    if (odd) out.pop_back();
    return NodeContent(std::move(out));
  }

  util::Result<NodeContent> readBytes(std::size_t lengthBytes, bool asString) {
    auto len = integer(lengthBytes);
    if (!len) return util::fail(len.error());
    std::size_t n = *len;
    if (lengthBytes == 3) n &= 0x0fffff;
    if (data_.size() - pos_ < n) return util::fail(util::Error(ErrEOF));
    const auto* begin = data_.data() + pos_;
    pos_ += n;
    if (asString) return NodeContent(std::string(reinterpret_cast<const char*>(begin), n));
    return NodeContent(Bytes(begin, begin + n));
  }

  util::Result<NodeContent> read(bool asString) {
    auto tagByte = byte();
    if (!tagByte) return util::fail(tagByte.error());
    const std::uint8_t tag = *tagByte;
    if (tag == tk::ListEmpty) return NodeContent();
    if (tag < tk::Dictionary0) return NodeContent(std::string(tk::SingleByteTokens[tag]));
    if (tag <= tk::Dictionary3) {
      auto index = byte();
      if (!index) return util::fail(index.error());
      auto text = tk::GetDoubleToken(tag - tk::Dictionary0, *index);
      if (!text) return util::fail(text.error());
      return NodeContent(std::string(*text));
    }
    switch (tag) {
      case tk::InteropJID: return readInteropJID();
      case tk::FBJID: return readFBJID();
      case tk::ADJID: return readADJID();
      case tk::List8:
      case tk::List16: return readList(tag);
      case tk::JIDPair: return readJIDPair();
      case tk::Hex8:
      case tk::Nibble8: return readPacked(tag);
      case tk::Binary8: return readBytes(1, asString);
      case tk::Binary20: return readBytes(3, asString);
      case tk::Binary32: return readBytes(4, asString);
      default:
        return util::fail(named(ErrInvalidToken, " " + std::to_string(tag) + " at position " + std::to_string(pos_)));
    }
  }

  std::span<const std::uint8_t> data_;
  const Limits& limits_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

util::Result<Node> Unmarshal(std::span<const std::uint8_t> data, const Limits& limits) {
  Decoder d(data, limits);
  auto node = d.readNode();
  if (!node) return node;
  if (d.position() != data.size()) {
    auto detail = std::make_shared<LeftoverBytes>();
    detail->count = data.size() - d.position();
    detail->node = std::move(*node);
    const std::size_t count = detail->count;
    return util::fail(util::Error(std::to_string(count) + " leftover bytes after decoding", std::move(detail)));
  }
  return node;
}

}  // namespace parlo::binary
