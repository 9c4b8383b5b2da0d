/*
 * Turns the bytes of one payload into a Node tree in a single recursive pass. Unmarshal starts a
 * Decoder at readNode, which guards the nesting depth; readNodeAt then takes the list size, the
 * tag, the attribute pairs and the optional content. read picks a reader from the leading tag
 * byte, and child lists lead back to readNode. The readers share one position and move it forward,
 * so they must run in the exact order of the fields in the input. The first error ends the pass,
 * and no partly filled node is returned.
 */
#include <string>

#include "parlo/binary/codec.h"
#include "parlo/binary/token/token.h"
#include "parlo/util/strconv.h"

namespace parlo::binary {

namespace {

namespace tk = token;

// Renders a decoded value for an error message, here an attribute key that is not text. A child
// list is reduced to its count, such as "3 nodes", so a large subtree does not end up in the
// message.
std::string plainText(const NodeContent& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::vector<Node>& l) const {
      std::string out = std::to_string(l.size());
      out += " nodes";
      return out;
    }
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

// Both callers have consumed the tag already, so the position in the message is the one just after
// it: a bad tag at offset 0 is reported as position 1.
util::Error invalidToken(std::uint8_t tag, std::size_t pos) {
  std::string text(ErrInvalidToken.text);
  text += ' ';
  text += std::to_string(tag);
  text += " at position ";
  text += std::to_string(pos);
  return util::Error(ErrInvalidToken, std::move(text));
}

// Callers test a tag here before passing it to readText, which does not check it again. Tag 0 is
// excluded, as are the address and list tags.
bool isText(std::uint8_t tag) {
  return (tag >= 1 && tag <= tk::Dictionary3) || tag == tk::Hex8 || tag == tk::Nibble8 ||
         (tag >= tk::Binary8 && tag <= tk::Binary32);
}

// One forward pass over the node bytes. Values are decoded straight into the node that
// holds them: decoded nodes are large values, and moving them level by level costs more
// than decoding them.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> data, const Limits& limits) : data_(data), limits_(limits) {}

  std::size_t position() const { return pos_; }

  // The only way into a nested node, so the depth check here bounds the recursion. With maxDepth 2
  // the root and its children pass and a grandchild is refused. The result is held in r so that
  // depth_ goes down again on failure as well.
  util::Result<void> readNode(Node& node) {
    if (depth_ >= limits_.maxDepth) {
      return util::fail(
          util::Error(ErrLimitExceeded, "node nesting deeper than " + std::to_string(limits_.maxDepth) + " levels"));
    }
    ++depth_;
    auto r = readNodeAt(node);
    --depth_;
    return r;
  }

 private:
  util::Result<std::uint8_t> byte() {
    if (pos_ >= data_.size()) return util::fail(util::Error(ErrEOF));
    return data_[pos_++];
  }

  // Big-endian: the bytes 01 02 give 258. The subtraction cannot wrap because pos_ stays at or
  // below the input size. Pass at most 4 for n, since higher bytes would be shifted out of the
  // 32-bit result.
  util::Result<std::uint32_t> integer(std::size_t n) {
    if (data_.size() - pos_ < n) return util::fail(util::Error(ErrEOF));
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  util::Result<std::size_t> readListSize(std::uint8_t tag) {
    switch (tag) {
      case tk::ListEmpty:
        return 0;
      case tk::List8:
        return integer(1);
      case tk::List16:
        return integer(2);
      default:
        return util::fail(util::Error("readListSize with unknown tag " + std::to_string(tag) + " at position " +
                                      std::to_string(pos_)));
    }
  }

  // The list size counts the tag, two items per attribute and one for content if there is any.
  // Size 6 gives (6 - 1) / 2 = 2 attributes and, being even, content; size 5 gives the same two
  // attributes and no content.
  util::Result<void> readNodeAt(Node& node) {
    auto listTag = byte();
    if (!listTag) return util::fail(listTag.error());
    auto size = readListSize(*listTag);
    if (!size) return util::fail(size.error());
    if (pos_ < data_.size() && isText(data_[pos_])) {
      if (auto r = readText(data_[pos_++], node.Tag); !r) return r;
    } else {
      // A tag that is not text is fatal in any case. It is still read, so that the error can name
      // the type found or report the failure met while reading it.
      NodeContent raw;
      if (auto r = read(raw, true); !r) return r;
      if (*size != 0 && !std::holds_alternative<std::monostate>(raw)) {
        return util::fail(named(ErrInvalidNode, ": tag is " + std::string(TypeName(raw))));
      }
      return util::fail(util::Error(ErrInvalidNode));
    }
    // Size 0 has to be refused before the next line, where size - 1 would wrap around to a huge
    // attribute count.
    if (*size == 0 || node.Tag.empty()) return util::fail(util::Error(ErrInvalidNode));
    if (auto r = readAttributes(node.Attrs, (*size - 1) / 2); !r) return r;
    if (*size % 2 == 1) return util::ok();
    return read(node.Content, false);
  }

  // Names must be text; values may be text, an address or nil. A repeated name reuses its first
  // slot, so the last value wins and the map keeps one entry per name.
  util::Result<void> readAttributes(AttrMap& attrs, std::size_t count) {
    if (count == 0) return util::ok();
    // Every attribute takes at least two bytes, so an announced count never reserves more
    // than the input could hold.
    attrs.reserve(std::min(count, (data_.size() - pos_) / 2));
    std::string name;
    for (std::size_t i = 0; i < count; ++i) {
      name.clear();
      if (pos_ < data_.size() && isText(data_[pos_])) {
        if (auto r = readText(data_[pos_++], name); !r) return r;
      } else {
        NodeContent key;
        if (auto r = read(key, true); !r) return r;
        return util::fail(named(ErrNonStringKey, " at position " + std::to_string(pos_) + " (" +
                                                     std::string(TypeName(key)) + "): " + plainText(key)));
      }
      // The reference points into the map and holds only until the next Slot call, which may move
      // the entries. Reading the value does not touch this map, so the slot can be filled in
      // place. The moved-from name is made usable again by clear() on the next round.
      AttrValue& slot = attrs.Slot(std::move(name));
      if (pos_ < data_.size() && isText(data_[pos_])) {
        auto& text = slot.emplace<std::string>();
        if (auto r = readText(data_[pos_++], text); !r) return r;
        continue;
      }
      NodeContent value;
      if (auto r = read(value, true); !r) return r;
      if (auto* j = std::get_if<types::JID>(&value)) {
        slot = std::move(*j);
      } else if (std::holds_alternative<std::monostate>(value)) {
        slot = std::monostate{};
      } else {
        return util::fail(named(ErrInvalidNode, ": attribute value is a " + std::string(TypeName(value))));
      }
    }
    return util::ok();
  }

  // A user or server text inside an address. Addresses and lists cannot stand there, and
  // are refused before reading them so that address forms cannot nest without bound.
  util::Result<void> readJIDPart(std::string_view what, std::string& out, bool& nothing) {
    nothing = false;
    if (pos_ >= data_.size()) return util::fail(util::Error(ErrEOF));
    const std::uint8_t tag = data_[pos_++];
    // An empty list tag stands for a missing part. It is reported through the flag, because
    // whether it is acceptable depends on the caller: readJIDPair allows it for the user, readUser
    // does not.
    if (tag == tk::ListEmpty) {
      nothing = true;
      return util::ok();
    }
    if (isText(tag)) return readText(tag, out);
    if (tag >= tk::InteropJID && tag <= tk::JIDPair) {
      return util::fail(named(ErrInvalidJIDType, ": " + std::string(what) + " is an address or a list"));
    }
    return util::fail(invalidToken(tag, pos_));
  }

  util::Result<void> readUser(std::string& out) {
    bool nothing = false;
    if (auto r = readJIDPart("user", out, nothing); !r) return r;
    if (nothing) return util::fail(named(ErrInvalidJIDType, ": user is <nil>"));
    return util::ok();
  }

  util::Result<void> readServerCheck(types::JID& j, std::string_view want) {
    bool nothing = false;
    if (auto r = readJIDPart("server", j.Server, nothing); !r) return r;
    if (nothing || j.Server != want) {
      return util::fail(named(
          ErrInvalidJIDType, ": expected " + util::Quote(want) + ", got " + util::Quote(nothing ? "<nil>" : j.Server)));
    }
    return util::ok();
  }

  // The input order is user, device, integrator, server, the same order writeJID uses. The server
  // is stored and then compared with the one this address form requires.
  util::Result<void> readInteropJID(types::JID& j) {
    if (auto r = readUser(j.User); !r) return r;
    auto device = integer(2);
    if (!device) return util::fail(device.error());
    auto integrator = integer(2);
    if (!integrator) return util::fail(integrator.error());
    j.Device = static_cast<std::uint16_t>(*device);
    j.Integrator = static_cast<std::uint16_t>(*integrator);
    return readServerCheck(j, types::InteropServer);
  }

  util::Result<void> readFBJID(types::JID& j) {
    if (auto r = readUser(j.User); !r) return r;
    auto device = integer(2);
    if (!device) return util::fail(device.error());
    j.Device = static_cast<std::uint16_t>(*device);
    return readServerCheck(j, types::MessengerServer);
  }

  // This form carries no server text. The address is built from the agent byte, the device byte
  // and the user, so the user goes to a local string first.
  util::Result<void> readADJID(types::JID& j) {
    auto agent = byte();
    if (!agent) return util::fail(agent.error());
    auto device = byte();
    if (!device) return util::fail(device.error());
    std::string user;
    if (auto r = readUser(user); !r) return r;
    j = types::NewADJID(std::move(user), *agent, *device);
    return util::ok();
  }

  // A missing user is accepted and leaves an address with a server only; a missing server is an
  // error.
  util::Result<void> readJIDPair(types::JID& j) {
    bool noUser = false;
    if (auto r = readJIDPart("user", j.User, noUser); !r) return r;
    bool noServer = false;
    if (auto r = readJIDPart("server", j.Server, noServer); !r) return r;
    if (noServer) return util::fail(util::Error(ErrInvalidJIDType));
    return util::ok();
  }

  util::Result<void> readList(std::uint8_t tag, std::vector<Node>& nodes) {
    auto size = readListSize(tag);
    if (!size) return util::fail(size.error());
    // Each node takes at least two bytes: an announced size cannot reserve beyond the input.
    nodes.reserve(std::min(*size, (data_.size() - pos_) / 2));
    for (std::size_t i = 0; i < *size; ++i) {
      // The child is decoded inside the vector. Deeper reads only fill that child's own members,
      // so the reference stays valid until the next emplace_back.
      if (auto r = readNode(nodes.emplace_back()); !r) return r;
    }
    return util::ok();
  }

  // Two characters per byte, high half first. The low seven bits of the first byte give the byte
  // count and the top bit marks an odd length. For example, 82 12 3F under Nibble8 means two bytes
  // and odd: four characters are unpacked, the filler is dropped and "123" remains.
  util::Result<void> readPacked(std::uint8_t tag, std::string& out) {
    auto start = byte();
    if (!start) return util::fail(start.error());
    const std::size_t count = *start & 0x7f;
    const bool odd = (*start & 0x80) != 0;
    // Without this check an odd length with no bytes would call pop_back on an empty string, which
    // is undefined.
    if (odd && count == 0) {
      return util::fail(util::Error("packed text of odd length without bytes at position " + std::to_string(pos_)));
    }
    if (data_.size() - pos_ < count) return util::fail(util::Error(ErrEOF));
    static constexpr char kNibble[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '-', '.', 0, 0, 0, '\0'};
    static constexpr char kHex[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    const char* table = tag == tk::Nibble8 ? kNibble : kHex;
    out.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t b = data_[pos_++];
      const std::uint8_t hi = b >> 4;
      const std::uint8_t lo = b & 15;
      if (tag == tk::Nibble8) {
        for (std::uint8_t v : {hi, lo}) {
          // The values 12 to 14 have no character. 15 is let through because it fills the unused
          // half of the last byte in an odd text.
          if (v >= 12 && v <= 14) return util::fail(util::Error("unpackNibble with value " + std::to_string(v)));
        }
      }
      out[i * 2] = table[hi];
      out[i * 2 + 1] = table[lo];
    }
    if (odd) out.pop_back();
    return util::ok();
  }

  // The length of a raw byte string after its tag, checked against the remaining input.
  util::Result<std::size_t> readByteLength(std::uint8_t tag) {
    const std::size_t lengthBytes = tag == tk::Binary8 ? 1 : tag == tk::Binary20 ? 3 : 4;
    auto len = integer(lengthBytes);
    if (!len) return util::fail(len.error());
    std::size_t n = *len;
    // The three-byte form holds a 20-bit length, so the upper four bits of the first byte are
    // ignored: F1 00 02 gives 0x10002, or 65538.
    if (lengthBytes == 3) n &= 0x0fffff;
    if (data_.size() - pos_ < n) return util::fail(util::Error(ErrEOF));
    return n;
  }

  // A value whose tag says it is a text (a token, packed or raw), into out.
  util::Result<void> readText(std::uint8_t tag, std::string& out) {
    // A single-byte token is its own table index. For the dictionary tags below, the tag selects
    // the table and the following byte the entry in it.
    if (tag < tk::Dictionary0) {
      out.assign(tk::SingleByteTokens[tag]);
      return util::ok();
    }
    if (tag <= tk::Dictionary3) {
      auto index = byte();
      if (!index) return util::fail(index.error());
      out.assign(tk::DoubleByteTokens[tag - tk::Dictionary0][*index]);
      return util::ok();
    }
    if (tag == tk::Hex8 || tag == tk::Nibble8) return readPacked(tag, out);
    auto n = readByteLength(tag);
    if (!n) return util::fail(n.error());
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), *n);
    pos_ += *n;
    return util::ok();
  }

  // asString is false only for node content, where a raw byte string becomes Bytes. Tags,
  // attribute names and attribute values pass true and get the same bytes as a string.
  util::Result<void> read(NodeContent& out, bool asString) {
    auto tagByte = byte();
    if (!tagByte) return util::fail(tagByte.error());
    const std::uint8_t tag = *tagByte;
    if (tag == tk::ListEmpty) {
      out = std::monostate{};
      return util::ok();
    }
    // Must come before the isText test, which accepts the same tags and would turn raw content
    // into a string.
    if (tag >= tk::Binary8 && tag <= tk::Binary32 && !asString) {
      auto n = readByteLength(tag);
      if (!n) return util::fail(n.error());
      const auto* begin = data_.data() + pos_;
      pos_ += *n;
      out.emplace<Bytes>(begin, begin + *n);
      return util::ok();
    }
    if (isText(tag)) return readText(tag, out.emplace<std::string>());
    switch (tag) {
      case tk::InteropJID:
        return readInteropJID(out.emplace<types::JID>());
      case tk::FBJID:
        return readFBJID(out.emplace<types::JID>());
      case tk::ADJID:
        return readADJID(out.emplace<types::JID>());
      case tk::List8:
      case tk::List16:
        return readList(tag, out.emplace<std::vector<Node>>());
      case tk::JIDPair:
        return readJIDPair(out.emplace<types::JID>());
      default:
        return util::fail(invalidToken(tag, pos_));
    }
  }

  std::span<const std::uint8_t> data_;
  // Held by reference, so the limits must outlive the decoder; Unmarshal keeps both within one
  // call.
  const Limits& limits_;
  // Never exceeds data_.size(): readers check the remaining length before they advance. The
  // unsigned subtractions data_.size() - pos_ depend on this.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

// Expects the payload to start at the root's list tag, without the flag byte Marshal puts in
// front. The input must hold exactly one node; if bytes remain, the error carries their count and
// the decoded node.
util::Result<Node> Unmarshal(std::span<const std::uint8_t> data, const Limits& limits) {
  Decoder d(data, limits);
  Node node;
  if (auto r = d.readNode(node); !r) return util::fail(r.error());
  if (d.position() != data.size()) {
    auto detail = std::make_shared<LeftoverBytes>();
    detail->count = data.size() - d.position();
    detail->node = std::move(node);
    // Copied out first because the order in which the arguments below are evaluated is not fixed,
    // and detail may already have been moved from when the text is built.
    const std::size_t count = detail->count;
    return util::fail(util::Error(std::to_string(count) + " leftover bytes after decoding", std::move(detail)));
  }
  return node;
}

}  // namespace parlo::binary
