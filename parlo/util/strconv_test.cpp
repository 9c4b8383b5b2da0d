#include "parlo/util/strconv.h"

#include <gtest/gtest.h>

namespace parlo::util {
namespace {

TEST(Strconv, QuoteKeepsTextReadableAndSpellsOutTheRest) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c\nd\r\te", R"("a\"b\\c\nd\r\te")"},
      {std::string("nul\0bel\x07"
                   "del\x7f",
                   12),
       R"("nul\x00bel\x07del\x7f")"},
      {"ação 🙂", "\"ação 🙂\""},
      {"bad \xff end", R"("bad \xff end")"},
      {"cut \xc3", R"("cut \xc3")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Strconv, ParsesNumbersWithSyntaxAndRangeErrors) {
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("18446744073709551616"));
  EXPECT_FALSE(ParseInt("12a"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_EQ(*ParseBool("True"), true);
  EXPECT_FALSE(ParseBool("yes"));
}

}  // namespace
}  // namespace parlo::util
