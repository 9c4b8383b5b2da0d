#pragma once

#include <memory>

#include "pkg/server/middleware.h"
#include "pkg/server/router.h"

namespace meridian::server {

// The process's engine: access log and panic recovery, then CORS, engine-wide and in place
// before any route is registered.
std::unique_ptr<Engine> newEngine(LogSink accessSink = stdoutSink());

}  // namespace meridian::server
