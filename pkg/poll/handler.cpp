/*
 * Answers a request for the results of one poll. It takes the instance that authentication left in
 * the context, reads the poll id from the path, asks the poll service for that pair and maps the
 * outcome to a status. The first check that fails ends the request, so their order decides which
 * error a caller sees.
 */
#include "pkg/poll/handler.h"

#include <boost/json.hpp>

#include "parlo/util/context.h"
#include "pkg/instance/model.h"

namespace meridian::poll {

namespace json = boost::json;

PollHandler::PollHandler(PollService& service, logger::LoggerManager& loggers)
    : service_(service), log_(loggers.GetLogger("poll-handler")) {}

void PollHandler::GetPollResults(server::Context& c) {
  const std::string pollMessageId = c.param("pollMessageId");
  if (c.get("instance") == nullptr) {
    log_.LogWarn("[POLL] Instance not found in context");
    return c.abortWithError(401, "Authentication required");
  }
  // A value of another type under this key gives null here, which is a 500 and not a 401.
  const auto* inst = c.value<instance::Instance>("instance");
  if (inst == nullptr) {
    log_.LogError("[POLL] Failed to parse instance: {}", "the request's instance is not an instance record");
    return c.abortWithError(500, "Failed to get instance information");
  }
  if (pollMessageId.empty()) {
    log_.LogWarn("[POLL] Missing pollMessageId");
    return c.abortWithError(400, "pollMessageId is required");
  }
  log_.LogInfo("[POLL] Fetching results for poll {} (instance: {})", pollMessageId, inst->Id);
  auto results = service_.GetPollResults(parlo::util::Context{}, pollMessageId, inst->Id);
  if (!results) {
    log_.LogError("[POLL] Error fetching results: {}", results.error().message());
    return c.abortWithError(500, "Failed to fetch poll results");
  }
  // An unknown poll and another instance's poll both arrive here as zero votes, so the two get the
  // same 404.
  if (results->TotalVotes == 0) {
    log_.LogInfo("[POLL] No votes found for poll {}", pollMessageId);
    return c.json(404, json::object{{"error", "No votes found for this poll"},
                                    {"message", "This poll has no votes yet, or the pollMessageId is incorrect"}});
  }
  log_.LogInfo("[POLL] Returning {} votes for poll {}", results->TotalVotes, pollMessageId);
  c.json(200, json::value_from(*results));
}

}  // namespace meridian::poll
