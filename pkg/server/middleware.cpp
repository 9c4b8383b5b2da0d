/*
 * Builds the handlers that wrap a request and the sink that takes access-log lines. accessLog and
 * recovery run the rest of the chain through c.next() and act once it returns or throws, while
 * cors sets its headers first and may end the request itself. Order matters: an exception that
 * reaches accessLog skips its line, so recovery has to sit further in for a throwing request to be
 * logged with its 500.
 */
#include "pkg/server/middleware.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "pkg/console/console.h"

namespace meridian::server {

LogSink stdoutSink() {
  // One write per line keeps lines whole without a lock: the kernel serialises writes to one
  // file, and a line is far below the size a pipe writes atomically.
  return [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      // A short write leaves the tail in line for the next turn; an error or a zero result drops
      // the rest instead of retrying forever.
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

namespace {

// "YYYY/MM/DD - HH:MM:SS" of now, formatted once per second per thread: converting to local
// time takes a process-wide lock inside the C library.
const std::string& accessStamp() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = console::localStamp(std::chrono::system_clock::from_time_t(now));
    // Position 10 is just past the ten characters of YYYY/MM/DD, so this relies on localStamp
    // starting with a date of that width.
    cached.insert(10, " -");
  }
  return cached;
}

std::string latencyText(std::chrono::nanoseconds d) {
  auto ns = d.count();
  // The unit is picked on the whole nanosecond count: 1500 is past the first limit but below the
  // second and prints as 1.500µs.
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1000000000) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

}  // namespace

Handler accessLog(LogSink sink) {
  return [sink = std::move(sink)](Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.next();
    auto latency = std::chrono::steady_clock::now() - start;
    const Request& req = c.request();
    // Looked up only after c.next(), because a step or handler further down the chain may be what
    // sets it.
    const std::string* shown = c.value<std::string>(AccessLogPathKey);
    sink(fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} {}\n", accessStamp(), c.response().status,
                     latencyText(latency), req.remoteAddress, req.method,
                     console::quoted(shown != nullptr ? *shown : req.path)));
  };
}

Handler recovery() {
  return [](Context& c) {
    try {
      c.next();
    } catch (const std::exception& e) {
      console::Log(console::LevelErr, "[Recovery] panic recovered on {} {}: {}", c.request().method,
                   console::quoted(c.request().path), e.what());
      c.abortWithError(500, "internal server error");
    } catch (...) {
      console::Log(console::LevelErr, "[Recovery] panic recovered on {} {}", c.request().method,
                   console::quoted(c.request().path));
      c.abortWithError(500, "internal server error");
    }
  };
}

Handler cors() {
  return [](Context& c) {
    auto& h = c.response().headers;
    // Set before the method check so that the early OPTIONS answer carries them too.
    // Engine::runsInline and Engine::admits rely on that answer being given here.
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Credentials", "true");
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    h.set("Access-Control-Allow-Headers",
          "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, Accept, "
          "Cache-Control, X-Requested-With, apikey, ApiKey");
    h.set("Access-Control-Expose-Headers", "Content-Length");
    if (c.request().method == "OPTIONS") c.abortWithStatus(200);
  };
}

}  // namespace meridian::server
