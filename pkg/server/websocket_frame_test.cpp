/*
 * Checks the client frame reader against hand-built masked frames, and the server's frame builder
 * against its length forms. Each reader case is a byte string, a message limit and the steps
 * expected from it, and it runs twice: fed at once and fed one byte at a time. Both runs must give
 * the same steps, so the result cannot depend on how reads split the stream.
 */
#include "pkg/server/websocket_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace meridian::server::wsframe {
namespace {

// A frame as a client writes it: masked, with the length in the shortest form unless
// `len64` asks for the eight-byte one.
std::string clientFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool len64 = false) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const size_t n = payload.size();
  // The length byte also carries the mask bit: a five-byte payload gives 0x85.
  if (n < 126 && !len64) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF && !len64) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(mask, 4);
  // Masking XORs each byte with the mask byte at its index modulo 4; the reader undoes it with the
  // same operation.
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

// The two bytes of a close code, high byte first: 1000 is 0x03E8 and gives 03 E8.
std::string code(uint16_t c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

using Kind = ClientReader::Step::Kind;

struct Expected {
  Kind kind;
  std::string payload;
  uint16_t code = 0;
};

// Everything the reader asks for once it has all of `bytes`.
std::vector<Expected> steps(const std::string& bytes, size_t limit, bool byteByByte) {
  ClientReader r(limit);
  std::vector<Expected> out;
  auto collect = [&] {
    // Asks until the reader answers More. This also ends after Close or Fail, because a finished
    // reader answers More from then on.
    for (auto s = r.next(); s.kind != Kind::More; s = r.next()) out.push_back({s.kind, s.payload, s.code});
  };
  // Asking after each single byte makes the reader stop at every possible cut, inside headers,
  // lengths and masks too.
  if (byteByByte) {
    for (char c : bytes) {
      r.feed(&c, 1);
      collect();
    }
  } else {
    r.feed(bytes.data(), bytes.size());
    collect();
  }
  return out;
}

TEST(WebSocketClientReader, AnswersPingsAndClosesAndRejectsViolations) {
  // Longer than 65535, so clientFrame picks the eight-byte length without being asked to.
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    std::vector<Expected> want;
  };
  // The limit cases sit on the boundary: 100 bytes pass and 101 fail, and fragments of 60 and 41
  // add up to 101. Two whole messages of 60 pass, because the count starts again with each
  // message. The reserved-bit case replaces the first byte 0x81 with 0xC1, which sets 0x40 and
  // leaves the rest of the frame valid.
  const std::vector<Case> cases = {
      {"messages are dropped, pings answered in order",
       clientFrame(kText, "hello") + clientFrame(kPing, "p1") + clientFrame(kBinary, big) + clientFrame(kPong, "x") +
           clientFrame(kPing, ""),
       1 << 20,
       {{Kind::Ping, "p1"}, {Kind::Ping, ""}}},
      {"a ping between the fragments of a message",
       clientFrame(kText, "ab", false) + clientFrame(kPing, "mid") + clientFrame(kContinuation, "cd"),
       1 << 20,
       {{Kind::Ping, "mid"}}},
      {"eight-byte length of a small frame",
       clientFrame(kText, "abc", true, true) + clientFrame(kPing, "q"),
       100,
       {{Kind::Ping, "q"}}},
      {"close with a code, nothing read after it",
       clientFrame(kClose, code(1000) + "bye") + clientFrame(kPing, "late"),
       100,
       {{Kind::Close, "", 1000}}},
      {"close without a code", clientFrame(kClose, ""), 100, {{Kind::Close, "", 0}}},
      {"close of an application code", clientFrame(kClose, code(4000)), 100, {{Kind::Close, "", 4000}}},
      {"close with one byte", clientFrame(kClose, "x"), 100, {{Kind::Fail, "", kProtocolError}}},
      {"close with a reserved code", clientFrame(kClose, code(1005)), 100, {{Kind::Fail, "", kProtocolError}}},
      {"message at the limit",
       clientFrame(kText, std::string(100, 'a')) + clientFrame(kPing, "ok"),
       100,
       {{Kind::Ping, "ok"}}},
      {"message over the limit", clientFrame(kText, std::string(101, 'a')), 100, {{Kind::Fail, "", kTooBig}}},
      {"fragments over the limit together",
       clientFrame(kText, std::string(60, 'a'), false) + clientFrame(kContinuation, std::string(41, 'a')),
       100,
       {{Kind::Fail, "", kTooBig}}},
      {"the limit counts per message",
       clientFrame(kText, std::string(60, 'a')) + clientFrame(kText, std::string(60, 'a')) + clientFrame(kPing, ""),
       100,
       {{Kind::Ping, ""}}},
      {"unmasked frame", std::string("\x81\x01", 2) + "a", 100, {{Kind::Fail, "", kProtocolError}}},
      {"reserved bit",
       std::string(1, '\xC1') + clientFrame(kText, "a").substr(1),
       100,
       {{Kind::Fail, "", kProtocolError}}},
      {"reserved opcode", clientFrame(0x3, "a"), 100, {{Kind::Fail, "", kProtocolError}}},
      {"continuation without a message", clientFrame(kContinuation, "a"), 100, {{Kind::Fail, "", kProtocolError}}},
      {"new message inside a fragmented one",
       clientFrame(kText, "a", false) + clientFrame(kText, "b"),
       100,
       {{Kind::Fail, "", kProtocolError}}},
      {"fragmented control frame", clientFrame(kPing, "a", false), 100, {{Kind::Fail, "", kProtocolError}}},
      {"control frame over 125 bytes",
       clientFrame(kPing, std::string(126, 'a')),
       1000,
       {{Kind::Fail, "", kProtocolError}}},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      auto got = steps(c.bytes, c.limit, byteByByte);
      // The sizes must agree before the loop below indexes both lists.
      ASSERT_EQ(got.size(), c.want.size()) << c.name << (byteByByte ? " (byte by byte)" : "");
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, c.want[i].kind) << c.name << " step " << i;
        EXPECT_EQ(got[i].payload, c.want[i].payload) << c.name << " step " << i;
        EXPECT_EQ(got[i].code, c.want[i].code) << c.name << " step " << i;
      }
    }
  }
}

// The sizes lie on both sides of each change of form: 125 and 126, then 65535 and 65536. The
// header is decoded here independently and must give back the payload size.
TEST(WebSocketServerFrame, LengthForms) {
  for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    const std::string f = frame(kText, std::string(n, 'z'));
    // Makes sure the first two bytes exist before they are read.
    ASSERT_GE(f.size(), n + 2);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x81) << n;
    const auto b1 = static_cast<uint8_t>(f[1]);
    EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
    size_t len = b1, head = 2;
    if (b1 == 126) {
      len = (static_cast<uint8_t>(f[2]) << 8) | static_cast<uint8_t>(f[3]);
      head = 4;
    } else if (b1 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(f[2 + i]);
      head = 10;
    }
    EXPECT_EQ(head, n < 126 ? 2u : n <= 0xFFFF ? 4u : 10u) << n;
    EXPECT_EQ(len, n);
    EXPECT_EQ(f.size(), head + n);
  }
  // 0x88 is a final close frame, 02 its payload length, and 03 F1 is 1009 in big-endian order.
  EXPECT_EQ(closeFrame(1009), std::string("\x88\x02\x03\xF1", 4));
}

}  // namespace
}  // namespace meridian::server::wsframe
