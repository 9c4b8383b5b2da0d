#include "testing/service_env.h"

#include "testing/testdata.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "parlo/util/strconv.h"

namespace meridian::testing {

namespace {
std::string trim(const std::string& s) { return std::string(parlo::util::Trim(s, " \t\r")); }

bool servicesRequired() {
  for (const char* k : {"CI", "MERIDIAN_REQUIRE_SERVICES"}) {
    const char* v = std::getenv(k);
    if (v != nullptr && (std::string(v) == "true" || std::string(v) == "1")) return true;
  }
  return false;
}
}  // namespace

std::string ServiceEnv::envFilePath() {
  if (const char* p = std::getenv("MERIDIAN_SERVICES_ENV")) return p;
  return std::string(MERIDIAN_SOURCE_DIR) + "/.services/env";
}

std::map<std::string, std::string> ServiceEnv::parseFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out[trim(line.substr(0, eq))] = value;
  }
  return out;
}

std::optional<std::string> ServiceEnv::get(const std::string& key) {
  if (const char* v = std::getenv(key.c_str()); v != nullptr && *v != '\0') return std::string(v);
  auto file = parseFile(envFilePath());
  auto it = file.find(key);
  if (it == file.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ServiceEnv::require(const std::string& key) {
  auto v = get(key);
  if (v) return v;
  if (servicesRequired()) {
    ADD_FAILURE() << key << " is not set: start the services with scripts/services start";
  } else {
    // Records the skip for the running test; the caller returns on the empty result.
    [&] { GTEST_SKIP() << "no " << key << ": run scripts/services start"; }();
  }
  return std::nullopt;
}

namespace {

// The port of "scheme://user:pass@host:port/..." or "host:port".
std::string portOf(const std::string& url) {
  size_t hostStart = url.find('@');
  if (hostStart != std::string::npos) {
    ++hostStart;
  } else {
    const size_t scheme = url.find("://");
    hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  }
  size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos) return {};
  size_t end = url.find_first_not_of("0123456789", colon + 1);
  return url.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
}

}  // namespace

int ServiceEnv::runServices(const std::string& args) {
  std::string cmd;
  const std::pair<const char*, const char*> ports[] = {{"MERIDIAN_PG_PORT", "MERIDIAN_TEST_POSTGRES_URL"},
                                                       {"MERIDIAN_AMQP_PORT", "MERIDIAN_TEST_AMQP_URL"},
                                                       {"MERIDIAN_NATS_PORT", "MERIDIAN_TEST_NATS_URL"},
                                                       {"MERIDIAN_S3_PORT", "MERIDIAN_TEST_S3_ENDPOINT"}};
  for (const auto& [var, key] : ports) {
    if (auto url = get(key)) {
      std::string port = portOf(*url);
      if (!port.empty()) cmd += std::string(var) + "=" + port + " ";
    }
  }
  std::string out = std::filesystem::temp_directory_path() / ("meridian-services-" + std::to_string(::getpid()));
  cmd += std::string(MERIDIAN_SOURCE_DIR) + "/scripts/services " + args + " >" + out + " 2>&1";
  int status = std::system(cmd.c_str());
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) std::cerr << "scripts/services " << args << " failed:\n" << readFile(out);
  std::filesystem::remove(out);
  return code;
}

}  // namespace meridian::testing
