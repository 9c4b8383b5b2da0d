#include "pkg/logger/logger.h"

#include <ctime>
#include <filesystem>

#include "parlo/protojson/format.h"

namespace meridian::logger {

namespace fs = std::filesystem;

std::string jsonString(std::string_view s) {
  std::string out;
  parlo::protojson::appendString(out, s);
  return out;
}

std::string rfc3339Nano(std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  int64_t frac = ns % 1000000000;
  if (frac < 0) frac += 1000000000;
  std::time_t t = static_cast<std::time_t>((ns - frac) / 1000000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string encodeLogEntry(std::chrono::system_clock::time_point when, std::string_view level,
                           std::string_view instanceId, std::string_view message) {
  std::string out = "{\"timestamp\":";
  out += jsonString(rfc3339Nano(when));
  out += ",\"level\":";
  out += jsonString(level);
  out += ",\"instance_id\":";
  out += jsonString(instanceId);
  out += ",\"message\":";
  out += jsonString(message);
  out += "}\n";
  return out;
}

bool isFolderName(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos && id != "." && id != "..";
}

Logger::Logger(const config::Config& cfg, std::string instanceId) : config_(cfg), instanceId_(std::move(instanceId)) {
  if (!isFolderName(instanceId_)) return;
  fs::path dir = fs::path(config_.LogDirectory);
  if (!instanceId_.empty()) {
    dir /= instanceId_;
    std::error_code ec;
    // A failure shows at the first write.
    if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  }
  file_ = dir / "instance.log";
  RotationOptions opts;
  opts.maxSizeBytes = config_.LogMaxSize > (INT64_MAX >> 20) ? INT64_MAX : config_.LogMaxSize * (int64_t{1} << 20);
  opts.maxBackups = config_.LogMaxBackups;
  opts.maxAgeDays = config_.LogMaxAge;
  opts.compress = config_.LogCompress;
  writer_ = std::make_unique<RotatingWriter>(*file_, std::move(opts));
}

void Logger::line(std::string_view level, int consoleLevel, const std::string& message) {
  if (writer_) {
    std::lock_guard lk(mu_);
    std::string entry = encodeLogEntry(std::chrono::system_clock::now(), level, instanceId_, message);
    if (auto r = writer_->write(entry); !r) {
      console::Log(console::LevelErr, "Failed to write log: {}", r.error().message());
    }
  }
  console::write(consoleLevel, message);
}

parlo::util::Result<void> Logger::Close() {
  if (!writer_) return parlo::util::ok();
  std::lock_guard lk(mu_);
  return writer_->close();
}

LoggerManager::LoggerManager(const config::Config& cfg) : config_(cfg) {
  std::error_code ec;
  if (fs::create_directories(config_.LogDirectory, ec)) fs::permissions(config_.LogDirectory, fs::perms(0755), ec);
  if (ec) console::Log(console::LevelErr, "Falha ao criar diretório base de logs: {}", ec.message());
}

Logger& LoggerManager::GetLogger(const std::string& instanceId) {
  {
    std::shared_lock lk(mu_);
    auto it = loggers_.find(instanceId);
    if (it != loggers_.end()) return *it->second;
  }
  std::unique_lock lk(mu_);
  auto it = loggers_.find(instanceId);
  if (it != loggers_.end()) return *it->second;
  auto logger = std::make_unique<Logger>(config_, instanceId);
  Logger& ref = *logger;
  loggers_.emplace(instanceId, std::move(logger));
  return ref;
}

}  // namespace meridian::logger
