/*
 * Reads an instance's log file back into entries. The file is read once from start to end, each
 * line is parsed as JSON and filtered by time and level, and only a bounded window of matches is
 * held in memory. The window is sorted at the end. A missing file gives an empty list, while a
 * failed read or an overlong line gives an error.
 */
#include "pkg/logger/log_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>

#include "pkg/logger/logger.h"

namespace meridian::logger {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

// A missing or null text field counts as empty, but one of another type rejects the whole line.
// Metadata may be any JSON value and is serialized again, so its spacing can differ from the
// file's.
std::optional<LogEntry> parseLogLine(const std::string& line) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  LogEntry e;
  auto text = [&](std::string_view key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    return true;
  };
  std::string stamp;
  if (!text("timestamp", stamp) || !text("level", e.Level) || !text("instance_id", e.InstanceId) ||
      !text("message", e.Message)) {
    return std::nullopt;
  }
  auto t = parlo::types::Time::ParseRFC3339(stamp);
  if (!t) return std::nullopt;
  e.Timestamp = *t;
  if (auto it = o.find("metadata"); it != o.end() && !it->value().is_null()) {
    e.Metadata = boost::json::serialize(it->value());
  }
  return e;
}

Result<std::vector<LogEntry>> readInstanceLog(const std::filesystem::path& logDirectory, std::string_view instanceId,
                                              parlo::types::Time from, parlo::types::Time to,
                                              const std::vector<std::string>& levels, size_t limit) {
  std::vector<LogEntry> out;
  // The empty id needs its own test: isFolderName accepts it, and the path would then be the
  // instance.log directly under the log directory.
  if (instanceId.empty() || !isFolderName(instanceId)) return out;
  const auto path = logDirectory / std::string(instanceId) / "instance.log";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("erro ao abrir arquivo de log: " + std::string(std::strerror(errno))));

  // The newest matching entries are the ones worth showing: keep a window of the last
  // `limit` while reading the file once.
  std::deque<LogEntry> window;
  // Bounds the memory one line can take: at 1048576 bytes before a line feed the whole read fails,
  // and entries already found are not returned.
  constexpr size_t kMaxLine = 1 << 20;
  std::string line;
  while (true) {
    line.clear();
    bool ended = false;
    char ch;
    while (in.get(ch)) {
      if (ch == '\n') {
        ended = true;
        break;
      }
      line += ch;
      if (line.size() >= kMaxLine) {
        return fail(Error("erro ao ler arquivo de log: bufio.Scanner: token too long"));
      }
    }
    // A last line without a line feed is still parsed; only an empty remainder ends the loop here.
    if (!ended && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto e = parseLogLine(line);
    if (e && !(e->Timestamp < from) && !(to < e->Timestamp) &&
        std::find(levels.begin(), levels.end(), e->Level) != levels.end()) {
      window.push_back(std::move(*e));
      // With a limit of 2, a third match pushes out the first; with a limit of 0 each match is
      // dropped at once.
      if (window.size() > limit) window.pop_front();
    }
    if (!ended) break;
  }
  // Reaching the end of the file sets eof and fail but not bad, so only a real read error lands
  // here.
  if (in.bad()) return fail(Error("erro ao ler arquivo de log: " + std::string(std::strerror(errno))));
  out.assign(std::make_move_iterator(window.begin()), std::make_move_iterator(window.end()));
  // Being stable, the sort leaves entries with equal stamps in file order, such as the lines of
  // one LogInfoLines call.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry& a, const LogEntry& b) { return b.Timestamp < a.Timestamp; });
  return out;
}

}  // namespace meridian::logger
