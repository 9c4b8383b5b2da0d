#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/server/context.h"

namespace meridian::server {

// Where access-log lines go: standard output unless a test catches them.
using LogSink = std::function<void(std::string_view line)>;
LogSink stdoutSink();

// One line per request after it was answered: time, status, latency, client address,
// method and path. The query string is never logged: the event-stream route carries the
// global key in it. A route whose path itself carries a credential sets the text to show
// instead under AccessLogPathKey (a std::string value of the context).
inline const std::string AccessLogPathKey = "server.accessLogPath";
Handler accessLog(LogSink sink = stdoutSink());

// A handler that throws answers 500 and the process goes on serving.
Handler recovery();

// The CORS headers on every answer; every OPTIONS request is answered 200 with an empty
// body here, before any authentication.
Handler cors();

}  // namespace meridian::server
