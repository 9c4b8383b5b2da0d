/*
 * Builds a new engine on each call, registers its shared middleware in order and gives the caller
 * ownership.
 */
#include "pkg/server/engine.h"

namespace meridian::server {

std::unique_ptr<Engine> newEngine(LogSink accessSink) {
  auto engine = std::make_unique<Engine>();
  engine->use(accessLog(std::move(accessSink)));
  engine->use(recovery());
  engine->use(cors());
  return engine;
}

}  // namespace meridian::server
