/*
 * Checks the token tables against the lookups built on them, in both directions. One test walks
 * the tables and asks the lookups for each text's position, which proves the two agree but not
 * that the order is right. A second test therefore pins chosen texts to fixed positions. The
 * remaining two cover what must fail: texts outside the tables, and dictionary or index values out
 * of range. The tests share nothing but the constant tables, so they can run in any order.
 */
#include "parlo/binary/token/token.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace parlo::binary::token {
namespace {

// The expected total of 1259 is 235 single-byte texts (entries 1 to 235) plus 4 * 256 = 1024
// double-byte ones. The set drops duplicates, so one repeated text would leave it at 1258.
TEST(TokenTest, EveryEntryMapsBackToItsIndex) {
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i < SingleByteTokens.size(); ++i) {
    const auto found = IndexOfSingleToken(SingleByteTokens[i]);
    ASSERT_TRUE(found.has_value()) << SingleByteTokens[i];
    EXPECT_EQ(*found, i);
    // A text has to live in one kind of table only; otherwise its encoding would depend on which
    // table is searched first.
    EXPECT_FALSE(IndexOfDoubleByteToken(SingleByteTokens[i]).has_value());
    seen.insert(SingleByteTokens[i]);
  }
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 256; ++i) {
      const std::string_view text = DoubleByteTokens[d][i];
      const auto found = IndexOfDoubleByteToken(text);
      ASSERT_TRUE(found.has_value()) << text;
      EXPECT_EQ(found->dictionary, d);
      EXPECT_EQ(found->index, i);
      EXPECT_FALSE(IndexOfSingleToken(text).has_value());
      auto back = GetDoubleToken(d, i);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, text);
      seen.insert(text);
    }
  }
  // No text twice, within or across tables, and none empty.
  EXPECT_EQ(seen.size(), 1259u);
  EXPECT_EQ(seen.count(""), 0u);
}

// Swapping two table entries would still pass the round trip above, yet change the bytes on the
// wire. These fixed positions catch that, and they include edges such as single-byte 1 and 235 and
// double-byte 0-0 and 3-255.
TEST(TokenTest, KnownEntries) {
  struct Single {
    std::string_view text;
    int index;
  };
  for (const auto& c : std::initializer_list<Single>{{"iq", 25},
                                                     {"true", 155},
                                                     {"msgr", 204},
                                                     {"0", 45},
                                                     {"1", 85},
                                                     {"2", 69},
                                                     {"3", 162},
                                                     {"7", 227},
                                                     {"xmlstreamstart", 1},
                                                     {"s.whatsapp.net", 3},
                                                     {"g.us", 28},
                                                     {"mmg-fallback.whatsapp.net", 134},
                                                     {"mmg.whatsapp.net", 139},
                                                     {"screen_height", 235}}) {
    const auto found = IndexOfSingleToken(c.text);
    ASSERT_TRUE(found.has_value()) << c.text;
    EXPECT_EQ(*found, c.index) << c.text;
  }
  struct Double {
    std::string_view text;
    int dictionary;
    int index;
  };
  for (const auto& c : std::initializer_list<Double>{{"false", 0, 15},
                                                     {"reject", 1, 0},
                                                     {"read-self", 0, 0},
                                                     {"https://www.whatsapp.com/otp/copy/", 0, 200},
                                                     {"https://www.whatsapp.com/otp/code", 1, 15},
                                                     {"Tm4KqZ8vWc2LpHx7RbN5dYg3JsF9eUa6hQoV1kC", 2, 62},
                                                     {"mute_v2", 0, 255},
                                                     {"1961", 3, 255}}) {
    const auto found = IndexOfDoubleByteToken(c.text);
    ASSERT_TRUE(found.has_value()) << c.text;
    EXPECT_EQ(found->dictionary, c.dictionary) << c.text;
    EXPECT_EQ(found->index, c.index) << c.text;
  }
  // The other five digits are single-byte tokens, as listed above, so digits as a group can't be
  // assumed to share one kind.
  for (std::string_view digit : {"4", "5", "6", "8", "9"}) {
    EXPECT_FALSE(IndexOfSingleToken(digit).has_value()) << digit;
    EXPECT_TRUE(IndexOfDoubleByteToken(digit).has_value()) << digit;
  }
}

TEST(TokenTest, UnknownTextsAreNotTokens) {
  // Near misses of real entries: "iqq" extends "iq", "Iq" differs in case only, and
  // "s.whatsapp.ne" lacks the last letter. The empty text does sit at entry 0 but must still not
  // be found.
  for (std::string_view text : {"", "iqq", "Iq", "i", "s.whatsapp.ne", "1962"}) {
    EXPECT_FALSE(Lookup(text).has_value()) << text;
  }
}

TEST(TokenTest, DoubleTokenBounds) {
  struct Case {
    int dictionary;
    int index;
    std::string_view error;
  };
  // A bad dictionary is reported as dictionary-index, so "-1-3" means dictionary -1, index 3. A
  // bad index in a valid dictionary gets the second wording.
  for (const auto& c : std::initializer_list<Case>{{4, 0, "index out of double byte token bounds 4-0"},
                                                   {-1, 3, "index out of double byte token bounds -1-3"},
                                                   {0, 256, "index out of double byte token index 0 bounds 256"},
                                                   {2, -1, "index out of double byte token index 2 bounds -1"}}) {
    auto r = GetDoubleToken(c.dictionary, c.index);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace parlo::binary::token
