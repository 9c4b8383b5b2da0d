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

TEST(Strconv, AsciiCaseTouchesOnlyAsciiLetters) {
  // Bytes past ASCII (UTF-8 "É" is C3 89) and the neighbours of the letter ranges stay as
  // they are.
  EXPECT_EQ(AsciiLower("Content-TYPE @[`{ \xc3\x89"), "content-type @[`{ \xc3\x89");
  EXPECT_EQ(AsciiUpper("Content-type @[`{ \xc3\xa9"), "CONTENT-TYPE @[`{ \xc3\xa9");

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"urn:uuid:", "URN:UUID:", true},
      {"abc", "abcd", false},           // lengths differ
      {"@", "`", false},                // neighbours of the letter ranges are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: no folding past ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Strconv, TrimDropsOnlyTheGivenBytesAndOnlyAtTheEnds) {
  struct Case {
    std::string_view in, set, want;
  };
  const Case cases[] = {
      {" \t a b \t ", " \t", "a b"},
      // A byte outside the set stops the trim: "\r" is kept unless the caller names it.
      {" a\r", " \t", "a\r"},
      {" a\r", " \t\r", "a"},
      {"\v\f\n a\tb \r\n", AsciiSpace, "a\tb"},
      {" \t\r ", " \t\r", ""},
      {"", AsciiSpace, ""},
      {"x", AsciiSpace, "x"},
      // Bytes past ASCII (a UTF-8 no-break space) are never white space.
      {"\u00a0a\u00a0", AsciiSpace, "\u00a0a\u00a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.set), c.want) << c.in;
}

TEST(Strconv, WithoutCredentialsHidesOnlyTheUserInformation) {
  struct Case {
    std::string_view why, in, want;
  };
  const Case cases[] = {
      {"an endpoint with user and password", "user:secret@host:9000", "***@host:9000"},
      {"a URL with user and password", "https://user:secret@host/hook?x=1", "https://***@host/hook?x=1"},
      {"a user alone is information too", "amqp://guest@host:5672/", "amqp://***@host:5672/"},
      {"a password holding an unescaped at sign", "http://u:p@ss@host:80/a", "http://***@host:80/a"},
      {"a password holding an unescaped slash", "http://u:p/w@host:80/a", "http://***@host:80/a"},
      {"a password holding an unescaped hash", "http://u:pa#ss@host/x", "http://***@host/x"},
      {"an at sign in a path hides what is before it", "http://host/a@b", "http://***@b"},
      {"no user information", "https://host:443/path", "https://host:443/path"},
      {"malformed text is shown as it is", "not a url", "not a url"},
      {"malformed text with credentials still loses them", "ht tp://user:secret@", "ht tp://***@"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutCredentials(c.in), c.want) << c.why;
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
