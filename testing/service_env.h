#pragma once

#include <map>
#include <optional>
#include <string>

namespace meridian::testing {

// How to reach the real servers that scripts/services started. Values come from the
// process environment first, then from the environment file scripts/services writes
// (.services/env in the checkout), so a test binary run by hand finds them too.
class ServiceEnv {
 public:
  // Reads the file at `path` (KEY=VALUE lines, optional "export ", '#' comments).
  static std::map<std::string, std::string> parseFile(const std::string& path);

  // The value of `key`, or nothing when neither source has it.
  static std::optional<std::string> get(const std::string& key);

  // The value of `key` for a test that needs the service. Where services are required
  // (CI, scripts/test) a missing one fails the test; elsewhere the test is skipped.
  // Use as: auto url = ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL"); if (!url) return;
  static std::optional<std::string> require(const std::string& key);

  static std::string envFilePath();

  // Runs scripts/services of this checkout with `args` (e.g. "rabbitmqctl list_queues",
  // "stop rabbitmq"), with the ports of the running services taken from their URLs, its
  // output discarded. Returns the exit status.
  static int runServices(const std::string& args);
};

}  // namespace meridian::testing
