#include "parlo/util/bytes.h"

#include <gtest/gtest.h>

namespace parlo::util {
namespace {

TEST(Bytes, ConstantTimeEqualOnBytesAndText) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  const Bytes a{1, 2, 3}, b{1, 2, 4};
  EXPECT_TRUE(constantTimeEqual(ByteView(a), ByteView(a)));
  EXPECT_FALSE(constantTimeEqual(ByteView(a), ByteView(b)));
}

TEST(Bytes, HexRoundTripAndRefusals) {
  const Bytes raw{0x00, 0x7f, 0xff, 0x10};
  EXPECT_EQ(hexEncode(raw), "007fff10");
  Bytes back;
  ASSERT_TRUE(hexDecode("007FFF10", back));
  EXPECT_EQ(back, raw);
  EXPECT_FALSE(hexDecode("abc", back));
  EXPECT_FALSE(hexDecode("zz", back));
}

// Fixed-width integers keep their low bytes: a 3-byte key id drops the top byte, a width past
// eight bytes pads with zeros in front.
TEST(Bytes, BigEndianKeepsTheLowBytesMostSignificantFirst) {
  const struct {
    uint64_t v;
    size_t width;
    const char* hex;
  } cases[] = {{0x01020304, 4, "01020304"},     {0x01020304, 3, "020304"}, {0xff, 2, "00ff"}, {0, 1, "00"},
               {1, 10, "00000000000000000001"}, {0x01020304, 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(hexEncode(bigEndian(c.v, c.width)), c.hex) << c.hex;
}

}  // namespace
}  // namespace parlo::util
