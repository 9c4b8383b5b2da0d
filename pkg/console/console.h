#pragma once

#include "parlo/util/strconv.h"

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// The process-wide console: coloured, levelled lines on standard error, each written whole.
namespace meridian::console {

inline constexpr int LevelInfo = 0;
inline constexpr int LevelErr = 1;
inline constexpr int LevelWarn = 2;
inline constexpr int LevelDebug = 3;

// The tag that opens a line of the level; levels outside 1..3 are INFO.
std::string_view tagOf(int level);

// True when DEBUG_ENABLED is exactly "1", read from the environment at every call so the
// switch can change while the process runs.
bool debugEnabled();

// The whole line as written: local date and time, the tag, the text, and one newline unless
// the text already ends with one.
std::string formatLine(int level, std::string_view text, std::chrono::system_clock::time_point when);

// Writes one line of already formatted text (debug lines only when debugEnabled()).
void write(int level, std::string_view text);
// Writes lines of one level with one write, in order.
void writeLines(int level, std::initializer_list<std::string_view> texts);

// Ends the process at once with status 1 after writing the text as an ERR line.
[[noreturn]] void fatal(std::string_view text);

template <class... Args>
void Log(int level, fmt::format_string<Args...> format, Args&&... args) {
  if (level == LevelDebug && !debugEnabled()) return;
  write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
  Log(LevelDebug, format, std::forward<Args>(args)...);
}

template <class... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// A text in double quotes with backslash escapes, for messages that quote names.
inline std::string quoted(std::string_view text) { return parlo::util::Quote(text); }

// Local date and time as "YYYY/MM/DD HH:MM:SS", the stamp of console lines and fatal stops.
std::string localStamp(std::chrono::system_clock::time_point when);

// The local time of the second, as localtime_r gives it (tm_gmtoff included). Each thread
// keeps the last second it converted, and converts again only for another second or another
// TZ: the C library takes a process-wide lock for each conversion, which every log line of
// every thread would otherwise queue for. The reference lasts until the thread's next call.
const std::tm& localTime(std::time_t second);

}  // namespace meridian::console
