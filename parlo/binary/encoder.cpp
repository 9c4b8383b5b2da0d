/*
 * Writes a Node tree as bytes in the layout the decoder reads. Marshal runs one Encoder over the
 * root: writeNode emits the list size, the tag, the attributes and the content, and calls itself
 * through writeContent for child nodes. All writers append to one buffer that begins with a flag
 * byte, so the order of calls is the order of the output. On an error the buffer is dropped and
 * only the error is returned.
 */
#include <string>

#include "parlo/binary/codec.h"
#include "parlo/binary/token/token.h"

namespace parlo::binary {

namespace {

namespace tk = token;

bool isNibble(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }
// Upper case only: the decoder unpacks to upper-case letters, so packing "ab" would bring back
// "AB".
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::uint8_t nibbleCode(char c) {
  if (c == '-') return 10;
  if (c == '.') return 11;
  return static_cast<std::uint8_t>(c - '0');
}
// Valid only for characters isHex accepts: '7' gives 7 and 'C' gives 12.
std::uint8_t hexCode(char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); }

class Encoder {
 public:
  Encoder() {
    out_.reserve(512);
    out_.push_back(0);  // flag byte: never compressed
  }
  // Moves the buffer out, so the encoder is finished after this call.
  Bytes take() { return std::move(out_); }

  util::Result<void> writeNode(const Node& n) {
    // A node tagged "0" is written as an empty list; its attributes and content are not looked at.
    if (n.Tag == "0") {
      out_.push_back(tk::List8);
      out_.push_back(0);
      return util::ok();
    }
    std::size_t count = 0;
    // Must apply the same test as the loop that writes the attributes. If the two disagreed, the
    // announced size would be wrong and the reader would take later bytes for the wrong fields.
    for (const auto& [name, value] : n.Attrs) count += written(value);
    const bool hasContent = !std::holds_alternative<std::monostate>(n.Content);
    // Two written attributes and content give 2 * 2 + 1 + 1 = 6. The reader tells from an even
    // size that content follows. An empty child vector counts as content too and is written as an
    // empty list tag.
    if (auto r = writeListStart(2 * count + 1 + (hasContent ? 1 : 0)); !r) return r;
    if (auto r = writeString(n.Tag); !r) return r;
    for (const auto& [name, value] : n.Attrs) {
      if (!written(value)) continue;
      if (auto r = writeString(name); !r) return r;
      if (auto r = writeAttr(value); !r) return r;
    }
    if (hasContent) return writeContent(n.Content);
    return util::ok();
  }

 private:
  // Leaves out nil and empty strings; zero and false are written. RawJSON counts as written, so it
  // reaches writeAttr and fails there instead of vanishing silently.
  static bool written(const AttrValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    const auto* s = std::get_if<std::string>(&v);
    return s == nullptr || !s->empty();
  }

  void byte(std::uint8_t b) { out_.push_back(b); }
  void u16(std::uint32_t v) {
    byte(static_cast<std::uint8_t>(v >> 8));
    byte(static_cast<std::uint8_t>(v));
  }

  // Picks the shortest form: 255 fits in one size byte, 256 becomes List16 with 01 00, and
  // anything above 65535 is an error.
  util::Result<void> writeListStart(std::size_t size) {
    if (size == 0) {
      byte(tk::ListEmpty);
    } else if (size < 256) {
      byte(tk::List8);
      byte(static_cast<std::uint8_t>(size));
    } else if (size <= 0xffff) {
      byte(tk::List16);
      u16(static_cast<std::uint32_t>(size));
    } else {
      return util::fail(util::Error("list is too large: " + std::to_string(size)));
    }
    return util::ok();
  }

  // Takes one, three or four length bytes, high byte first. A length of 70000 is 0x11170 and goes
  // out as Binary20 with 01 11 70. From 2147483647 on, the length is refused.
  util::Result<void> writeByteLength(std::size_t len) {
    if (len < 256) {
      byte(tk::Binary8);
      byte(static_cast<std::uint8_t>(len));
    } else if (len < (1u << 20)) {
      byte(tk::Binary20);
      byte(static_cast<std::uint8_t>((len >> 16) & 0x0f));
      byte(static_cast<std::uint8_t>(len >> 8));
      byte(static_cast<std::uint8_t>(len));
    } else if (len < 2147483647u) {
      byte(tk::Binary32);
      byte(static_cast<std::uint8_t>(len >> 24));
      byte(static_cast<std::uint8_t>(len >> 16));
      byte(static_cast<std::uint8_t>(len >> 8));
      byte(static_cast<std::uint8_t>(len));
    } else {
      return util::fail(util::Error("length is too large: " + std::to_string(len)));
    }
    return util::ok();
  }

  util::Result<void> writeRaw(std::span<const std::uint8_t> data) {
    if (auto r = writeByteLength(data.size()); !r) return r;
    out_.insert(out_.end(), data.begin(), data.end());
    return util::ok();
  }

  // The count shares its byte with the odd flag and has seven bits, so s may hold at most 254
  // characters. "123" as nibbles becomes 82 12 3F: two bytes, odd, with 15 as filler in the last
  // half.
  template <class Code>
  void writePacked(std::uint8_t tag, std::string_view s, Code code) {
    byte(tag);
    const std::size_t pairs = (s.size() + 1) / 2;
    byte(static_cast<std::uint8_t>(pairs | (s.size() % 2 == 1 ? 0x80 : 0)));
    std::size_t i = 0;
    for (; i + 1 < s.size(); i += 2) byte(static_cast<std::uint8_t>(code(s[i]) << 4 | code(s[i + 1])));
    if (i < s.size()) byte(static_cast<std::uint8_t>(code(s[i]) << 4 | 15));
  }

  // Tries the forms from short to long: a token of one or two bytes, then two characters per byte,
  // then raw bytes. Plain digits qualify for both packings and take the nibble one.
  util::Result<void> writeString(std::string_view s) {
    if (const auto t = tk::Lookup(s)) {
      if (t->doubleByte) byte(static_cast<std::uint8_t>(tk::Dictionary0 + t->dictionary));
      byte(t->index);
      return util::ok();
    }
    if (s.size() <= tk::PackedMax) {
      bool nibble = true;
      bool hex = true;
      for (char c : s) {
        nibble = nibble && isNibble(c);
        hex = hex && isHex(c);
        if (!nibble && !hex) break;
      }
      if (nibble) {
        writePacked(tk::Nibble8, s, nibbleCode);
        return util::ok();
      }
      if (hex) {
        writePacked(tk::Hex8, s, hexCode);
        return util::ok();
      }
    }
    return writeRaw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }

  // The branches must keep the field order of the matching decoder methods. Hosted servers use the
  // ADJID form even for device 0, whereas the default and hidden user servers use it only for a
  // device above 0 and otherwise fall through to the pair form.
  util::Result<void> writeJID(const types::JID& j) {
    const bool hosted = j.Server == types::HostedServer || j.Server == types::HostedLIDServer;
    if (hosted || ((j.Server == types::DefaultUserServer || j.Server == types::HiddenUserServer) && j.Device > 0)) {
      byte(tk::ADJID);
      byte(j.ActualAgent());
      byte(static_cast<std::uint8_t>(j.Device));
      return writeString(j.User);
    }
    if (j.Server == types::MessengerServer) {
      byte(tk::FBJID);
      if (auto r = writeString(j.User); !r) return r;
      u16(j.Device);
      return writeString(j.Server);
    }
    if (j.Server == types::InteropServer) {
      byte(tk::InteropJID);
      if (auto r = writeString(j.User); !r) return r;
      u16(j.Device);
      u16(j.Integrator);
      return writeString(j.Server);
    }
    byte(tk::JIDPair);
    // The empty list tag marks a missing user, which readJIDPair accepts.
    if (j.User.empty()) {
      byte(tk::ListEmpty);
    } else if (auto r = writeString(j.User); !r) {
      return r;
    }
    return writeString(j.Server);
  }

  util::Result<void> writeAttr(const AttrValue& v) {
    struct Visitor {
      Encoder& e;
      util::Result<void> operator()(std::monostate) const {
        e.byte(tk::ListEmpty);
        return util::ok();
      }
      util::Result<void> operator()(const std::string& s) const { return e.writeString(s); }
      util::Result<void> operator()(const types::JID& j) const { return e.writeJID(j); }
      // Numbers and booleans go out as text and therefore decode as strings. The typed getters of
      // AttrUtility parse them back.
      util::Result<void> operator()(std::int64_t v) const { return e.writeString(std::to_string(v)); }
      util::Result<void> operator()(std::uint64_t v) const { return e.writeString(std::to_string(v)); }
      util::Result<void> operator()(bool v) const { return e.writeString(v ? "true" : "false"); }
      util::Result<void> operator()(const RawJSON&) const {
        return util::fail(util::Error(ErrInvalidType, std::string(ErrInvalidType.text) + ": json"));
      }
    };
    return std::visit(Visitor{*this}, v);
  }

  util::Result<void> writeContent(const NodeContent& c) {
    struct Visitor {
      Encoder& e;
      util::Result<void> operator()(std::monostate) const {
        e.byte(tk::ListEmpty);
        return util::ok();
      }
      util::Result<void> operator()(const std::vector<Node>& children) const {
        if (auto r = e.writeListStart(children.size()); !r) return r;
        for (const auto& n : children) {
          if (auto r = e.writeNode(n); !r) return r;
        }
        return util::ok();
      }
      // Bytes skip the token and packing steps, so they come back as Bytes. A string that ends up
      // in raw form also decodes as Bytes when it is node content.
      util::Result<void> operator()(const Bytes& b) const { return e.writeRaw(b); }
      util::Result<void> operator()(const std::string& s) const { return e.writeString(s); }
      util::Result<void> operator()(const types::JID& j) const { return e.writeJID(j); }
      util::Result<void> operator()(std::int64_t v) const { return e.writeString(std::to_string(v)); }
      util::Result<void> operator()(std::uint64_t v) const { return e.writeString(std::to_string(v)); }
      util::Result<void> operator()(bool v) const { return e.writeString(v ? "true" : "false"); }
    };
    return std::visit(Visitor{*this}, c);
  }

  Bytes out_;
};

}  // namespace

util::Result<Bytes> Marshal(const Node& node) {
  Encoder e;
  if (auto r = e.writeNode(node); !r) return util::fail(r.error());
  return e.take();
}

}  // namespace parlo::binary
