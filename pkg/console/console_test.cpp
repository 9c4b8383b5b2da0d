/*
 * Checks line layout, local stamps, the debug switch, quoting and the fatal exit. The tests change
 * TZ and DEBUG_ENABLED for the whole process and unset them at the end, so later tests do not
 * inherit the values.
 */
#include "pkg/console/console.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace meridian::console {
namespace {

TEST(Console, LineLayoutTagsAndNewline) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset follows each change.
  tzset();
  auto when = std::chrono::system_clock::from_time_t(1765843200);  // 2025-12-16 00:00:00 UTC
  struct Case {
    int level;
    std::string text, line;
  };
  const Case cases[] = {
      {LevelInfo, "hello", "2025/12/16 00:00:00 \x1b[44m[INFO]\x1b[0m hello\n"},
      {LevelErr, "bad", "2025/12/16 00:00:00 \x1b[41m[ERR]\x1b[0m bad\n"},
      {LevelWarn, "careful\n", "2025/12/16 00:00:00 \x1b[43m[WARN]\x1b[0m careful\n"},
      {LevelDebug, "detail", "2025/12/16 00:00:00 \x1b[40m\x1b[37m[DEBUG]\x1b[0m detail\n"},
      {7, "other level", "2025/12/16 00:00:00 \x1b[44m[INFO]\x1b[0m other level\n"},
      {-1, "", "2025/12/16 00:00:00 \x1b[44m[INFO]\x1b[0m \n"},
  };
  // Levels 7 and -1 take the INFO tag, and text that ends in a newline gets no second one.
  for (const auto& tc : cases) EXPECT_EQ(formatLine(tc.level, tc.text, when), tc.line) << tc.text;
  unsetenv("TZ");
  tzset();
}

TEST(Console, StampFieldsInLocalTime) {
  struct Case {
    const char* tz;
    int64_t seconds;
    std::string stamp;
  };
  // The first two cases share a second and differ only in zone, so a cache keyed by the second
  // alone would fail here: 03:04:05 plus 5:30 is 08:34:05.
  const Case cases[] = {
      {"UTC", 1767323045, "2026/01/02 03:04:05"},
      {"Asia/Kolkata", 1767323045, "2026/01/02 08:34:05"},
      {"America/Sao_Paulo", 946684799, "1999/12/31 21:59:59"},
      {"UTC", 1798761599, "2026/12/31 23:59:59"},
  };
  for (const auto& tc : cases) {
    setenv("TZ", tc.tz, 1);
    tzset();
    EXPECT_EQ(localStamp(std::chrono::system_clock::from_time_t(tc.seconds)), tc.stamp) << tc.tz;
  }
  unsetenv("TZ");
  tzset();
}

TEST(Console, DebugSwitchIsReadAtEachLine) {
  unsetenv("DEBUG_ENABLED");
  EXPECT_FALSE(debugEnabled());
  setenv("DEBUG_ENABLED", "true", 1);
  EXPECT_FALSE(debugEnabled());
  setenv("DEBUG_ENABLED", "1", 1);
  EXPECT_TRUE(debugEnabled());
  unsetenv("DEBUG_ENABLED");
}

TEST(Console, QuotedEscapes) {
  EXPECT_EQ(quoted("plain"), "\"plain\"");
  EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
}

TEST(ConsoleDeathTest, FatalEndsTheProcessWithStatusOne) {
  // The exit happens in a child process, whose standard error is searched for the pattern, so the
  // stamp and tag before it do not matter.
  EXPECT_EXIT(LogFatal("stop {}", 1), ::testing::ExitedWithCode(1), "stop 1");
}

}  // namespace
}  // namespace meridian::console
