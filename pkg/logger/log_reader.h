#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/types/time.h"
#include "parlo/util/error.h"

namespace meridian::logger {

// One line of an instance log file, as the Logger writes it.
struct LogEntry {
  parlo::types::Time Timestamp;
  std::string Level;
  std::string InstanceId;
  std::string Message;
  std::string Metadata;  // raw JSON; empty when the line has none
};

// The entry of one line, or nothing when the line is not an entry.
std::optional<LogEntry> parseLogLine(const std::string& line);

// The newest `limit` entries of the instance's log under `logDirectory` stamped within
// [from, to] at one of `levels`, newest first. Lines that are not entries are skipped; an id
// that names no folder of its own, or an instance without a log, has none.
parlo::util::Result<std::vector<LogEntry>> readInstanceLog(const std::filesystem::path& logDirectory,
                                                           std::string_view instanceId, parlo::types::Time from,
                                                           parlo::types::Time to,
                                                           const std::vector<std::string>& levels, size_t limit);

}  // namespace meridian::logger
