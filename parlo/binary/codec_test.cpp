/*
 * Checks the binary node codec in both directions, against hand-written hex and by round trip, and
 * then the unpacking of payloads. Small helpers turn hex into bytes, wrap a value in a minimal
 * node and report codec failures as test failures. Marshal writes a leading flag byte that
 * Unmarshal does not expect, so the round trips drop the first byte before decoding. Damaged input
 * goes straight to Unmarshal or Unpack, because there the error itself is what gets compared.
 */
#include "parlo/binary/codec.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "parlo/binary/token/token.h"

namespace parlo::binary {

// GoogleTest finds this by argument-dependent lookup, which does not search an unnamed namespace
// nested in Node's own, so it has to stay outside the one below.
void PrintTo(const Node& n, std::ostream* os) { *os << n.String(); }

namespace {

// Reads two digits at a time and skips blanks between pairs: "F8 02" gives the bytes F8 and 02. An
// empty text gives no bytes, which the EOF case relies on, and a lone last digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A refused node is
// reported and yields no bytes.
Bytes encode(const Node& n) {
  auto b = Marshal(n);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? *b : Bytes{};
}

// A node whose only content is the value, so the value's encoding follows the header and tag.
Node holding(NodeContent c) { return Node{"iq", {}, std::move(c)}; }
// Only fits nodes made by holding, whose header has a fixed width. For "abc" the encoding is 00 F8
// 02 19 FC 03 61 62 63, and dropping four bytes leaves FC 03 61 62 63.
Bytes valueBytes(const Node& n) {
  Bytes b = encode(n);
  return Bytes(b.begin() + 4, b.end());  // flag, F8 02, tag iq
}

// Takes node bytes without the flag byte. On failure it reports the error and returns an empty
// node, so the caller's comparison still runs.
Node decode(const Bytes& b) {
  auto n = Unmarshal(b);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
  return n ? *n : Node{};
}

TEST(CodecTest, EncodesTheDocumentedVectors) {
  const Bytes iq = encode(Node{"iq", {{"id", "1"}, {"type", "get"}}, {}});
  // The list size 5 counts the tag plus a name and a value for each of two attributes. Either
  // attribute order is accepted.
  EXPECT_TRUE(iq == hex("00 F8 05 19 08 55 04 29") || iq == hex("00 F8 05 19 04 29 08 55"));

  struct Case {
    NodeContent value;
    std::string_view bytes;
  };
  // Text made of digits, '-' and '.' is packed two characters to a byte: "12345" becomes FF 83 12
  // 34 5F, where 83 means three bytes with the high bit marking an odd length, and F fills the
  // spare half. Integers are written as decimal text, so -17 gives A1 7F. Upper-case hex packs
  // under FB, and other text that is no token stays raw under FC. Byte content is never packed,
  // even when it holds digits. A nonzero device moves an address from the FA form to F7, while the
  // hosted servers use F7 even for device 0.
  const Case cases[] = {
      {types::JID{"123456789012", 0, 0, 0, "s.whatsapp.net"}, "FA FF 06 12 34 56 78 90 12 03"},
      {types::JID{"123456789012", 0, 7, 0, "s.whatsapp.net"}, "F7 00 07 FF 06 12 34 56 78 90 12"},
      {types::JID{"123456789012", 0, 0, 0, "lid"}, "FA FF 06 12 34 56 78 90 12 76"},
      {types::JID{"1", 0, 2, 0, "lid"}, "F7 01 02 55"},
      {types::JID{"1", 0, 0, 0, "hosted"}, "F7 80 00 55"},
      {types::JID{"1", 0, 3, 0, "hosted.lid"}, "F7 81 03 55"},
      {types::JID{"1", 9, 0x0102, 0, "msgr"}, "F6 55 01 02 CC"},
      {types::JID{"", 0, 0, 0, "g.us"}, "FA 00 1C"},
      {std::string("12345"), "FF 83 12 34 5F"},
      {std::string("ABC"), "FB 82 AB CF"},
      {std::string("abc"), "FC 03 61 62 63"},
      {std::string(""), "FF 00"},
      {std::string("-1.5"), "FF 02 A1 B5"},
      {std::string("iq"), "19"},
      {std::string("false"), "EC 0F"},
      {std::int64_t{-7}, "FF 01 A7"},
      {std::int64_t{-17}, "FF 82 A1 7F"},
      {std::uint64_t{18446744073709551615u}, "FF 0A 18 44 67 44 07 37 09 55 16 15"},
      {true, "9B"},
      {false, "EC 0F"},
      {Bytes{'1', '2'}, "FC 02 31 32"},
      {std::vector<Node>{}, "00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueBytes(holding(c.value)), hex(c.bytes)) << c.bytes;
  }
  // The raw agent of an address is not written.
  EXPECT_EQ(valueBytes(holding(types::JID{"1", 5, 0, 0, "s.whatsapp.net"})), hex("FA 55 03"));
  // "interop" is no token: a raw text.
  EXPECT_EQ(valueBytes(holding(types::JID{"1", 0, 4, 300, "interop"})),
            hex("F5 55 00 04 01 2C FC 07 69 6E 74 65 72 6F 70"));
}

TEST(CodecTest, PackingLimitsAndByteHeaders) {
  const std::string digits127(127, '7'), digits128(128, '7');
  EXPECT_EQ(valueBytes(holding(digits127))[0], token::Nibble8);
  // 127 digits need 64 bytes, the last one half used, so the length byte is 0x80 | 64 = 0xC0. One
  // digit more and the text is sent raw.
  EXPECT_EQ(valueBytes(holding(digits127))[1], 0x80 | 64);
  EXPECT_EQ(valueBytes(holding(digits128))[0], token::Binary8);
  EXPECT_EQ(valueBytes(holding(std::string("abcdef")))[0], token::Binary8);  // lower-case hex stays raw

  struct Case {
    std::size_t size;
    std::string_view header;
  };
  // Sizes on both sides of each header change: FC has a one-byte length, up to 255, FD a 20-bit
  // length, up to 1048575, and FE takes four bytes.
  for (const auto& c : std::initializer_list<Case>{
           {0, "FC 00"}, {255, "FC FF"}, {256, "FD 00 01 00"}, {1048575, "FD 0F FF FF"}, {1048576, "FE 00 10 00 00"}}) {
    const Node n = holding(Bytes(c.size, 0xab));
    const Bytes v = valueBytes(n);
    const Bytes want = hex(c.header);
    // Must stop the test on a mismatch, since the next comparison slices want.size() bytes from v.
    ASSERT_EQ(v.size(), want.size() + c.size);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(want.size())), want) << c.size;
    const Bytes whole = encode(n);
    EXPECT_EQ(decode(Bytes(whole.begin() + 1, whole.end())), n) << c.size;
  }
}

TEST(CodecTest, AttributeCountsAndHeaders) {
  // Empty texts and nothing are left out of the output and of the count.
  const Bytes dropped = encode(Node{"iq", {{"id", "1"}, {"a", ""}, {"b", std::monostate{}}}, {}});
  // Size 3 is the tag plus the one surviving pair. Counting the dropped attributes would make a
  // decoder read past the node.
  EXPECT_EQ(dropped, hex("00 F8 03 19 08 55"));

  Node many{"iq", {}, Bytes{'x'}};
  // 1 tag + 2 * 127 names and values + 1 content = 256 items, the first count too large for the
  // one-byte F8 header, hence F9 01 00.
  for (int i = 0; i < 127; ++i) many.Attrs.Set("k" + std::to_string(i), "v");
  const Bytes b = encode(many);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), hex("00 F9 01 00"));
  EXPECT_EQ(decode(Bytes(b.begin() + 1, b.end())), many);

  // The tag "0" is a special case: the node becomes an empty list, and its attributes and content
  // are not written.
  EXPECT_EQ(encode(Node{"0", {{"id", "1"}}, std::string("x")}), hex("00 F8 00"));
}

TEST(CodecTest, RoundTripsNestedNodes) {
  const Node n{
      "message",
      {{"id", "3EB0C4D5E6F7A8B9"},
       {"to", types::JID{"5511999999999", 0, 0, 0, "s.whatsapp.net"}},
       {"participant", types::JID{"123", 0, 7, 0, "lid"}},
       {"t", "1700000000"},
       {"type", "text"},
       {"custom attribute", "with blanks"}},
      std::vector<Node>{
          Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, Bytes(300, 0x42)},
          Node{"participants", {}, std::vector<Node>{Node{"to", {{"jid", types::JID{"1", 0, 0, 0, "msgr"}}}, {}}}},
          Node{"interop", {{"jid", types::JID{"9", 0, 1, 2, "interop"}}}, Bytes{'t', 'x', 't'}},
          Node{"device-identity", {}, Bytes{}},
          Node{"group", {{"jid", types::JID{"120363", 0, 0, 0, "g.us"}}}, types::JID{"", 0, 0, 0, "s.whatsapp.net"}},
      }};
  // Every value here is chosen to come back as the same type. Addresses keep a zero raw agent
  // because the agent is not written, and the empty byte string must return as empty bytes, not as
  // missing content.
  const Bytes b = encode(n);
  EXPECT_EQ(decode(Bytes(b.begin() + 1, b.end())), n);

  // Texts that are no token and cannot be packed travel as byte strings, so they come back
  // as bytes in content position.
  const Bytes t = encode(Node{"iq", {}, std::string("text content")});
  EXPECT_EQ(decode(Bytes(t.begin() + 1, t.end())).Content,
            NodeContent(Bytes{'t', 'e', 'x', 't', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
}

// Tokens come back as text even in content position, unlike raw strings, so the whole node can be
// compared.
TEST(CodecTest, EveryTokenRoundTripsAsOneOrTwoBytes) {
  auto check = [](std::string_view text, std::size_t width) {
    const Node n = holding(std::string(text));
    const Bytes v = valueBytes(n);
    EXPECT_EQ(v.size(), width) << text;
    const Bytes b = encode(n);
    EXPECT_EQ(decode(Bytes(b.begin() + 1, b.end())), n) << text;
  };
  // Starts at 1 because the byte 00 already stands for an empty list.
  for (std::size_t i = 1; i < token::SingleByteTokens.size(); ++i) check(token::SingleByteTokens[i], 1);
  for (const auto& dict : token::DoubleByteTokens) {
    for (auto text : dict) check(text, 2);
  }
}

TEST(CodecTest, DecodingErrors) {
  struct Case {
    std::string_view bytes;
    std::string_view error;
  };
  // Positions in the messages count the bytes read so far, including the offending one: in F8 01
  // F0 the bad tag is the third byte. For the non-string key the whole address has been read, F8
  // 03 19 FA 55 03, which gives 6. The FE row announces about 2 GB with one byte behind it and
  // must end in EOF.
  const Case cases[] = {
      {"F8 00 19", "invalid node"},
      {"F8 01 FF 00", "invalid node"},
      {"F8 03 19 08", "EOF"},
      {"F8 01 F0", "invalid token with tag 240 at position 3"},
      {"F8 01 F4", "invalid token with tag 244 at position 3"},
      {"F8", "EOF"},
      {"", "EOF"},
      {"05", "readListSize with unknown tag 5 at position 1"},
      {"F8 01 FF 81 C0", "unpackNibble with value 12"},
      {"F8 01 FF 81 E0", "unpackNibble with value 14"},
      {"F8 01 FF 85 12", "EOF"},
      {"F8 01 FC 05 61", "EOF"},
      {"F8 01 FD 00 01", "EOF"},
      {"F8 01 FE 7F FF FF FF 00", "EOF"},
      {"F8 01 EC", "EOF"},
      {"F8 02 19 FA 55 00", "invalid JID type"},
      {"F8 02 19 F6 55 00 01 03", "invalid JID type: expected \"msgr\", got \"s.whatsapp.net\""},
      {"F8 02 19 F5 55 00 01 00 02 CC", "invalid JID type: expected \"interop\", got \"msgr\""},
      {"F8 03 19 FA 55 03 55", "non-string key at position 6 (types.JID): 1@s.whatsapp.net"},
      {"F8 01 FF 80", "packed text of odd length without bytes at position 4"},
  };
  for (const auto& c : cases) {
    auto n = Unmarshal(hex(c.bytes));
    // The error may only be read once the result is known to have failed.
    ASSERT_FALSE(n.has_value()) << c.bytes;
    EXPECT_EQ(n.error().message(), c.error) << c.bytes;
  }
  // The code must still be recognised when the message carries extra detail, such as the tag and
  // position after ErrInvalidToken.
  EXPECT_TRUE(Unmarshal(hex("F8 00 19")).error().is(ErrInvalidNode));
  EXPECT_TRUE(Unmarshal(hex("F8 01 F0")).error().is(ErrInvalidToken));
  EXPECT_TRUE(Unmarshal(hex("F8 03 19 FA 55 03 55")).error().is(ErrNonStringKey));
  EXPECT_TRUE(Unmarshal(hex("F8 02 19 FA 55 00")).error().is(ErrInvalidJIDType));
  EXPECT_TRUE(Unmarshal(hex("F8 03 19 08")).error().is(ErrEOF));
  // Values the format has no meaning for are refused rather than guessed at.
  for (std::string_view bad : {"F8 01 00", "F8 01 FA 00 03", "F8 02 19 F7 00 00 00", "F8 02 19 FA F8 00 03",
                               "F8 03 19 08 F8 00", "F8 02 19 FA FA FA 55 03 03 03", "F8 02 19 F7 00 00 FA 55 03"}) {
    // These inputs put a value of the wrong kind in place: nothing or an address as the tag, a
    // list as an attribute value, or nothing, a list or another address as the user of an address.
    EXPECT_FALSE(Unmarshal(hex(bad)).has_value()) << bad;
  }
}

TEST(CodecTest, DecodesEdgeValues) {
  // The high bit in 81 drops the last half byte, so 1F is just "1". Without that bit, as in the
  // next line, the filler F decodes to a NUL character, and the expected string needs an explicit
  // length to hold it.
  EXPECT_EQ(decode(hex("F8 02 19 FF 81 1F")).Content, NodeContent(std::string("1")));
  EXPECT_EQ(decode(hex("F8 02 19 FF 01 1F")).Content, NodeContent(std::string("1\0", 2)));
  EXPECT_EQ(decode(hex("F8 02 19 FB 81 AF")).Content, NodeContent(std::string("A")));
  // The second byte 05 names no known server, so it is kept as the raw agent and the server stays
  // empty.
  EXPECT_EQ(decode(hex("F8 02 19 F7 05 03 55")).Content, NodeContent(types::JID{"1", 5, 3, 0, ""}));
  EXPECT_EQ(decode(hex("F8 02 19 FA 00 1C")).Content, NodeContent(types::JID{"", 0, 0, 0, "g.us"}));
  // The top four bits of a 20-bit length are ignored.
  EXPECT_EQ(decode(hex("F8 02 19 FD F0 00 01 41")).Content, NodeContent(Bytes{0x41}));
  // Byte strings are text in attribute position and bytes as content.
  const Node n = decode(hex("F8 04 19 08 FC 02 61 62 FC 01 63"));
  EXPECT_EQ(*n.Attrs.Find("id"), AttrValue(std::string("ab")));
  EXPECT_EQ(n.Content, NodeContent(Bytes{'c'}));
  // A later equal name replaces an earlier one; ListEmpty in value position is nothing.
  const Node twice = decode(hex("F8 05 19 08 55 08 00"));
  ASSERT_EQ(twice.Attrs.size(), 1u);
  EXPECT_EQ(*twice.Attrs.Find("id"), AttrValue(std::monostate{}));
  // An empty child list decodes as no content.
  EXPECT_EQ(decode(hex("F8 02 19 00")).Content, NodeContent());

  // The node ends after three bytes and two are left. The error detail must still carry the node
  // that was decoded.
  auto leftover = Unmarshal(hex("F8 01 19 00 00"));
  ASSERT_FALSE(leftover.has_value());
  EXPECT_EQ(leftover.error().message(), "2 leftover bytes after decoding");
  const auto* detail = leftover.error().as<LeftoverBytes>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->count, 2u);
  EXPECT_EQ(detail->node.Tag, "iq");
}

TEST(CodecTest, NestingIsBounded) {
  // 200 nested single-child lists, then the innermost node.
  Bytes deep;
  // Each round opens a node with a tag and a list of one child, and the next round supplies that
  // child. The depth of 200 is past the default limit of 128 but within the 300 set below.
  for (int i = 0; i < 200; ++i) deep = deep + hex("F8 02 19 F8 01");
  deep = deep + hex("F8 01 19");
  auto r = Unmarshal(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrLimitExceeded));
  Limits generous;
  generous.maxDepth = 300;
  EXPECT_TRUE(Unmarshal(deep, generous).has_value());
  // A list that announces 65,535 children over a few bytes fails without reserving them.
  EXPECT_TRUE(Unmarshal(hex("F8 02 19 F9 FF FF F8 01 19")).error().is(ErrEOF));
}

Bytes zlibCompress(const Bytes& data) {
  uLongf len = compressBound(data.size());
  // compressBound gives the worst-case size. compress then lowers len to the bytes actually
  // written, and the buffer is cut to that.
  Bytes out(len);
  EXPECT_EQ(compress(out.data(), &len, data.data(), data.size()), Z_OK);
  out.resize(len);
  return out;
}

TEST(CodecTest, Unpack) {
  const Bytes node = hex("F8 05 19 08 55 04 29");
  // None of these flags has the bit of value 2 set, so the rest is taken as plain node bytes.
  for (std::uint8_t flag : {0, 1, 4}) {
    Bytes payload{flag};
    payload.insert(payload.end(), node.begin(), node.end());
    auto u = Unpack(payload);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(Bytes(u->bytes().begin(), u->bytes().end()), node);
    EXPECT_EQ(u->bytes().data(), payload.data() + 1);  // a view, not a copy
  }
  Bytes compressed = Bytes{2} + zlibCompress(node);
  auto u = Unpack(compressed);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(Bytes(u->bytes().begin(), u->bytes().end()), node);
  EXPECT_EQ(decode(Bytes(u->bytes().begin(), u->bytes().end())).Tag, "iq");

  // A zlib header read as a 16-bit number must divide by 31. F8 05 is 63493, which leaves 5, so
  // the stream is refused before inflating.
  auto noHeader = Unpack(hex("02 F8 05 19 08"));
  ASSERT_FALSE(noHeader.has_value());
  // rfind from position 0 tests for a prefix, leaving the reason after it open.
  EXPECT_EQ(noHeader.error().message().rfind("failed to create zlib reader: ", 0), 0u) << noHeader.error().message();
  // Neither a flag without a stream nor a payload without a flag is accepted.
  EXPECT_FALSE(Unpack(hex("02")).has_value());
  EXPECT_FALSE(Unpack(Bytes{}).has_value());

  // A zlib stream ends with a four-byte Adler-32 checksum. Cutting three bytes leaves the data
  // whole but the checksum incomplete, while the flipped bit below leaves a complete checksum that
  // does not match.
  Bytes truncated(compressed.begin(), compressed.end() - 3);
  EXPECT_FALSE(Unpack(truncated).has_value());
  Bytes badSum = compressed;
  badSum.back() ^= 1;
  auto sum = Unpack(badSum);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().message(), "zlib: invalid checksum");

  // A small stream that inflates past the limit is refused.
  const Bytes bomb = Bytes{2} + zlibCompress(Bytes(8 << 20, 0));
  Limits tight;
  // The 8 MiB of zeros exceed this 1 MiB limit but fit the default of 64 MiB, so the same payload
  // is refused here and accepted below.
  tight.maxInflatedSize = 1 << 20;
  auto big = Unpack(bomb, tight);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(ErrLimitExceeded));
  auto fits = Unpack(bomb);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->bytes().size(), 8u << 20);
}

TEST(CodecTest, EncoderRefusals) {
  // Raw JSON is an attribute value the binary format cannot carry, so Marshal must fail instead of
  // dropping it.
  auto r = Marshal(Node{"iq", {{"x", RawJSON{"[1]"}}}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrInvalidType));
  EXPECT_EQ(r.error().message().rfind("unsupported payload type", 0), 0u);
  // 70000 children exceed 65535, the largest count a two-byte list size can hold.
  EXPECT_FALSE(Marshal(Node{"iq", {}, std::vector<Node>(70000, Node{"a", {}, {}})}).has_value());
}

}  // namespace
}  // namespace parlo::binary
