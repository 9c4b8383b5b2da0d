#pragma once

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/config/config.h"
#include "pkg/console/console.h"
#include "pkg/logger/rotating_writer.h"

namespace meridian::logger {

// One line of an instance log file as compact JSON, keys in the file's order, ending in "\n".
// Escapes "<", ">" and "&", writes invalid UTF-8 as U+FFFD and escapes control characters,
// so every entry stays on one line.
std::string encodeLogEntry(std::chrono::system_clock::time_point when, std::string_view level,
                           std::string_view instanceId, std::string_view message);

// A JSON string literal (with its quotes) in the escaping above.
std::string jsonString(std::string_view text);

// Local time as RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for UTC.
std::string rfc3339Nano(std::chrono::system_clock::time_point when);
void appendRfc3339Nano(std::string& out, std::chrono::system_clock::time_point when);

// The logger of one instance id: each line goes to the id's own rotating JSON file and,
// after that, to the console.
class Logger {
 public:
  Logger(const config::Config& cfg, std::string instanceId);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), f, std::forward<Args>(args)...);
    line("INFO", console::LevelInfo, std::string_view(text.data(), text.size()));
  }
  template <class... Args>
  void LogError(fmt::format_string<Args...> f, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), f, std::forward<Args>(args)...);
    line("ERROR", console::LevelErr, std::string_view(text.data(), text.size()));
  }
  template <class... Args>
  void LogWarn(fmt::format_string<Args...> f, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), f, std::forward<Args>(args)...);
    line("WARN", console::LevelWarn, std::string_view(text.data(), text.size()));
  }
  template <class... Args>
  void LogDebug(fmt::format_string<Args...> f, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), f, std::forward<Args>(args)...);
    line("DEBUG", console::LevelDebug, std::string_view(text.data(), text.size()));
  }

  // Info lines logged at one point, in order, with one write to the file and one to the
  // console: each write is a system call, the larger part of a line's cost.
  void LogInfoLines(std::initializer_list<std::string_view> messages);

  // Closes the file; a later line opens it again.
  parlo::util::Result<void> Close();

  const std::string& instanceId() const { return instanceId_; }
  // The log file, or nothing for an id that is not a single folder name.
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void line(std::string_view level, int consoleLevel, std::string_view message) {
    lines(level, consoleLevel, {message});
  }
  void lines(std::string_view level, int consoleLevel, std::initializer_list<std::string_view> messages);

  const config::Config& config_;
  const std::string instanceId_;
  const std::string instanceIdJson_;  // as written into every line
  parlo::util::Mutex mu_;
  // Both set once, when made; the writer is used under mu_.
  std::optional<std::filesystem::path> file_;
  std::unique_ptr<RotatingWriter> writer_ PT_GUARDED_BY(mu_);
};

// True when the id can name one folder inside the log directory (the empty id names the
// directory itself).
bool isFolderName(std::string_view id);

// Hands out the one Logger of each id, creating it (and its folder) on first use.
class LoggerManager {
 public:
  // Creates the log directory; a failure is only reported on the console.
  explicit LoggerManager(const config::Config& cfg);
  LoggerManager(const LoggerManager&) = delete;
  LoggerManager& operator=(const LoggerManager&) = delete;

  Logger& GetLogger(std::string_view instanceId);

 private:
  // Looked up by view, so a line for a known id builds no key.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  const config::Config& config_;
  mutable parlo::util::SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Logger>, IdHash, std::equal_to<>> loggers_ GUARDED_BY(mu_);
};

inline std::unique_ptr<LoggerManager> NewLoggerManager(const config::Config& cfg) {
  return std::make_unique<LoggerManager>(cfg);
}

}  // namespace meridian::logger
