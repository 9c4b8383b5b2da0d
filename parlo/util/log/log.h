#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Only the format-string front end: nearly every file includes this, and the formatters of
// fmt/format.h (buffers, pointers, joins) are included where they are used.
#include <fmt/core.h>

namespace parlo::util::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The client library's levelled logger. Every component that logs holds one and derives named
// sub-loggers from it. Messages are fmt format strings; formatting is skipped for levels the
// logger does not print. Safe to use from any number of tasks at once.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    outputf(Level::Error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    outputf(Level::Warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    outputf(Level::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    outputf(Level::Debug, format, std::forward<Args>(args)...);
  }

  // A logger for a part of this one's module ("Client" → "Client/Socket").
  virtual std::shared_ptr<Logger> Sub(std::string_view module) const = 0;

  virtual bool enabled(Level level) const = 0;
  // One already formatted message.
  virtual void write(Level level, std::string_view message) const = 0;

 private:
  template <class... Args>
  void outputf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    write(level, fmt::format(format, std::forward<Args>(args)...));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Plain lines on standard output: "HH:MM:SS.mmm [Module LEVEL] message". minLevel is a level
// name in any case ("WARN", "warn"); an unknown or empty text prints every level. With color,
// info, warning and error lines are coloured and every line ends with the reset sequence.
LoggerPtr Stdout(std::string_view module, std::string_view minLevel, bool color);
// The same lines written to another descriptor (a test's pipe, standard error).
LoggerPtr ToDescriptor(int fd, std::string_view module, std::string_view minLevel, bool color);
// The shared logger that prints nothing; its sub-loggers are itself.
LoggerPtr Noop();

}  // namespace parlo::util::log
