#pragma once

#include <memory>

#include "pkg/logger/logger.h"
#include "pkg/poll/service.h"
#include "pkg/server/context.h"

namespace meridian::poll {

// GET /polls/:pollMessageId/results, behind the instance-token authentication: the votes of
// one poll as the authenticated instance received them. Database failures are logged and
// never shown to the caller.
class PollHandler {
 public:
  PollHandler(PollService& service, logger::LoggerManager& loggers);
  void GetPollResults(server::Context& c);

 private:
  PollService& service_;
  logger::Logger& log_;
};

}  // namespace meridian::poll
