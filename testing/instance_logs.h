#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "pkg/config/config.h"
#include "pkg/logger/logger.h"

namespace meridian::testing {

// A LoggerManager writing into a temporary folder, removed afterwards, whose per-instance
// files a test can read back.
class InstanceLogs {
 public:
  InstanceLogs() {
    dir_ = std::filesystem::temp_directory_path() / ("meridian-logs-" + std::to_string(std::random_device{}()));
    cfg_.LogDirectory = dir_.string();
    manager_ = std::make_unique<logger::LoggerManager>(cfg_);
  }
  ~InstanceLogs() {
    manager_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  InstanceLogs(const InstanceLogs&) = delete;
  InstanceLogs& operator=(const InstanceLogs&) = delete;

  logger::LoggerManager& manager() { return *manager_; }

  // Everything logged so far for the id (JSON lines), empty when nothing was.
  std::string text(const std::string& instanceId) {
    const auto& file = manager_->GetLogger(instanceId).file();
    if (!file) return {};
    std::ifstream in(*file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // How many times the text occurs in the id's log.
  size_t count(const std::string& instanceId, std::string_view needle) {
    std::string all = text(instanceId);
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  std::filesystem::path dir_;
  config::Config cfg_;
  std::unique_ptr<logger::LoggerManager> manager_;
};

}  // namespace meridian::testing
