/*
 * Writes log entries as JSON lines to a rotating file per instance and repeats the messages on the
 * console. The manager creates a logger on the first request for an id and hands out the same one
 * afterwards. A logger encodes its instance id once, then builds the entries of a call in a buffer
 * and writes them together under its lock. A logger whose id cannot be a folder name has no writer
 * and reaches the console only.
 */
#include "pkg/logger/logger.h"

#include <ctime>
#include <filesystem>

#include "parlo/protojson/format.h"
#include "parlo/util/mutex.h"

namespace meridian::logger {

namespace fs = std::filesystem;

std::string jsonString(std::string_view s) {
  std::string out;
  parlo::protojson::appendString(out, s);
  return out;
}

namespace {

constexpr size_t kKeptLineBuffer = size_t{64} << 10;

// Writes the value as exactly `width` decimal digits ending at end; returns the start.
char* putDigits(char* end, int64_t value, int width) {
  // Fills from the right, so 7 at width 2 gives "07" and higher digits that do not fit are
  // dropped. The value must not be negative, since its remainders would give characters below '0'.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

}  // namespace

void appendRfc3339Nano(std::string& out, std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  int64_t frac = ns % 1000000000;
  // Before 1970 the remainder is negative; moving it up keeps the fraction positive and rounds the
  // second down: -1 ns becomes second -1 with fraction 999999999.
  if (frac < 0) frac += 1000000000;
  std::time_t t = static_cast<std::time_t>((ns - frac) / 1000000000);
  const std::tm& tm = console::localTime(t);
  // "YYYY-MM-DDTHH:MM:SS.fffffffff+hh:mm", digits put in place (no locale, no allocation).
  char buf[48];
  char* end = buf + 19;
  int64_t year = int64_t{tm.tm_year} + 1900;
  putDigits(buf + 4, year < 0 ? 0 : year % 10000, 4);
  buf[4] = '-';
  putDigits(buf + 7, tm.tm_mon + 1, 2);
  buf[7] = '-';
  putDigits(buf + 10, tm.tm_mday, 2);
  buf[10] = 'T';
  putDigits(buf + 13, tm.tm_hour, 2);
  buf[13] = ':';
  putDigits(buf + 16, tm.tm_min, 2);
  buf[16] = ':';
  putDigits(buf + 19, tm.tm_sec, 2);
  if (frac != 0) {
    *end++ = '.';
    // Nine digits are written, then trailing zeros are cut: 120000000 ns ends as ".12". The loop
    // needs no lower bound because a nonzero fraction has a digit that stops it.
    putDigits(end + 9, frac, 9);
    int digits = 9;
    while (end[digits - 1] == '0') --digits;
    end += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    *end++ = 'Z';
  } else {
    *end++ = off < 0 ? '-' : '+';
    // The sign is already written, so the digits come from the absolute value: -12600 seconds
    // gives "-03:30".
    if (off < 0) off = -off;
    putDigits(end + 2, off / 3600 % 100, 2);
    end[2] = ':';
    putDigits(end + 5, (off % 3600) / 60, 2);
    end += 5;
  }
  out.append(buf, static_cast<size_t>(end - buf));
}

std::string rfc3339Nano(std::chrono::system_clock::time_point when) {
  std::string out;
  appendRfc3339Nano(out, when);
  return out;
}

namespace {

// The entry with the instance id already encoded as a JSON string.
void appendEntry(std::string& out, std::chrono::system_clock::time_point when, std::string_view level,
                 std::string_view instanceIdJson, std::string_view message) {
  out += "{\"timestamp\":\"";
  // The stamp holds only digits and "-:.TZ+", nothing that needs escaping.
  appendRfc3339Nano(out, when);
  out += "\",\"level\":";
  parlo::protojson::appendString(out, level);
  out += ",\"instance_id\":";
  out += instanceIdJson;
  out += ",\"message\":";
  parlo::protojson::appendString(out, message);
  // The line feed ends the entry. Those inside a message are escaped by the JSON encoding, so the
  // log reader can split the file at line feeds.
  out += "}\n";
}

}  // namespace

std::string encodeLogEntry(std::chrono::system_clock::time_point when, std::string_view level,
                           std::string_view instanceId, std::string_view message) {
  std::string out;
  appendEntry(out, when, level, jsonString(instanceId), message);
  return out;
}

bool isFolderName(std::string_view id) {
  // The empty id passes, so callers have to treat it themselves.
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos && id != "." && id != "..";
}

// instanceIdJson_ is computed from the member, not from the moved-from parameter, so instanceId_
// must be declared before it.
Logger::Logger(const config::Config& cfg, std::string instanceId)
    : config_(cfg), instanceId_(std::move(instanceId)), instanceIdJson_(jsonString(instanceId_)) {
  if (!isFolderName(instanceId_)) return;
  fs::path dir = fs::path(config_.LogDirectory);
  // The empty id has no folder of its own: its file lies directly in the log directory.
  if (!instanceId_.empty()) {
    dir /= instanceId_;
    // create_directories returns true only when it made a directory, so the mode of an existing
    // one is left alone.
    std::error_code ec;
    // A failure shows at the first write.
    if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  }
  file_ = dir / "instance.log";
  RotationOptions opts;
  // The configured size counts units of 2^20 bytes: 100 becomes 104857600. A value whose product
  // would overflow is capped at INT64_MAX.
  opts.maxSizeBytes = config_.LogMaxSize > (INT64_MAX >> 20) ? INT64_MAX : config_.LogMaxSize * (int64_t{1} << 20);
  opts.maxBackups = config_.LogMaxBackups;
  opts.maxAgeDays = config_.LogMaxAge;
  opts.compress = config_.LogCompress;
  writer_ = std::make_unique<RotatingWriter>(*file_, std::move(opts));
}

void Logger::LogInfoLines(std::initializer_list<std::string_view> messages) {
  lines("INFO", console::LevelInfo, messages);
}

void Logger::lines(std::string_view level, int consoleLevel, std::initializer_list<std::string_view> messages) {
  if (writer_) {
    // One buffer per thread: a line costs no allocation once the buffer has grown, and the
    // bytes still go to the file with one write of their own before the call returns.
    thread_local std::string entry;
    entry.clear();
    // The time is taken under the lock, so waiting threads write their entries in the order they
    // were stamped. The messages of one call share a stamp and a single write, and no other
    // thread's entry from this logger comes between them.
    parlo::util::MutexLock lk(mu_);
    const auto now = std::chrono::system_clock::now();
    for (std::string_view message : messages) appendEntry(entry, now, level, instanceIdJson_, message);
    if (auto r = writer_->write(entry); !r) {
      console::Log(console::LevelErr, "Failed to write log: {}", r.error().message());
    }
    // A rare huge line does not stay held by the thread.
    if (entry.capacity() > kKeptLineBuffer) std::string().swap(entry);
  }
  // Runs after the lock is released, and also when there is no writer or the file write failed.
  console::writeLines(consoleLevel, messages);
}

parlo::util::Result<void> Logger::Close() {
  if (!writer_) return parlo::util::ok();
  // Taking the lock lets a write in progress finish before the file is closed.
  parlo::util::MutexLock lk(mu_);
  return writer_->close();
}

LoggerManager::LoggerManager(const config::Config& cfg) : config_(cfg) {
  std::error_code ec;
  if (fs::create_directories(config_.LogDirectory, ec)) fs::permissions(config_.LogDirectory, fs::perms(0755), ec);
  if (ec) console::Log(console::LevelErr, "Falha ao criar diretório base de logs: {}", ec.message());
}

Logger& LoggerManager::GetLogger(std::string_view instanceId) {
  {
    parlo::util::ReaderLock lk(mu_);
    auto it = loggers_.find(instanceId);
    if (it != loggers_.end()) return *it->second;
  }
  // Another thread may have added the logger between the two locks, so the lookup is repeated
  // before creating one. The map holds pointers, so references handed out earlier stay valid as it
  // grows.
  parlo::util::WriterLock lk(mu_);
  auto it = loggers_.find(instanceId);
  if (it != loggers_.end()) return *it->second;
  auto logger = std::make_unique<Logger>(config_, std::string(instanceId));
  Logger& ref = *logger;
  loggers_.emplace(std::string(instanceId), std::move(logger));
  return ref;
}

}  // namespace meridian::logger
