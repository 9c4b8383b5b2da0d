/*
 * Drives the results handler without a server or router: a request context is built by hand, the
 * handler runs on it, and status and parsed body are compared. The first test uses the database
 * fixture to cover each refusal and one success; the second uses a service without a database to
 * reach the failure answer.
 */
#include "pkg/poll/handler.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/instance/model.h"
#include "pkg/poll/store_fixture_test.h"

namespace meridian::poll {
namespace {

// The body is kept parsed, so comparisons do not depend on the order of an object's keys.
struct Answer {
  int status;
  boost::json::value body;
};

// Runs the handler as the route does, after authentication stored `caller` (or nothing).
Answer results(PollHandler& h, const std::string& pollMessageId, const std::any* caller) {
  server::Request req;
  req.method = "GET";
  req.path = "/polls/" + pollMessageId + "/results";
  server::Response res;
  server::Context c(req, res);
  // No router fills in the path parameter here; the handler reads this entry and not req.path.
  c.params().emplace_back("pollMessageId", pollMessageId);
  // A null caller leaves the key unset, which is the state the 401 answer is for.
  if (caller != nullptr) c.set("instance", *caller);
  h.GetPollResults(c);
  return {res.status, boost::json::parse(res.body)};
}

std::any instanceNamed(const std::string& id) {
  instance::Instance i;
  i.Id = id;
  return i;
}

TEST_F(PollStore, ResultsRouteAnswersForTheOwningInstanceOnly) {
  saveVote("inst-a", "POLL1", "4917000@s.whatsapp.net", "V1", 200, {std::string("\x0a", 1)});
  PollHandler h(*polls, *loggers);
  const std::any owner = instanceNamed("inst-a"), stranger = instanceNamed("inst-b");
  // Holds the right id but as a plain string, so the type alone is what the handler rejects.
  const std::any notAnInstance = std::string("inst-a");
  const boost::json::value noVotes = {{"error", "No votes found for this poll"},
                                      {"message", "This poll has no votes yet, or the pollMessageId is incorrect"}};
  struct Case {
    const char* why;
    std::string poll;
    const std::any* caller;
    int status;
    boost::json::value body;
  };
  const Case cases[] = {
      {"without an instance, even with an empty id", "", nullptr, 401, {{"error", "Authentication required"}}},
      {"the context holds something else",
       "POLL1",
       &notAnInstance,
       500,
       {{"error", "Failed to get instance information"}}},
      {"an empty poll id", "", &owner, 400, {{"error", "pollMessageId is required"}}},
      {"a poll without votes", "POLL9", &owner, 404, noVotes},
      {"another instance's poll", "POLL1", &stranger, 404, noVotes},
  };
  for (const auto& c : cases) {
    auto a = results(h, c.poll, c.caller);
    EXPECT_EQ(a.status, c.status) << c.why;
    EXPECT_EQ(a.body, c.body) << c.why;
  }
  // The results object itself is the body, without the usual envelope.
  auto a = results(h, "POLL1", &owner);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("totalVotes"), 1);
  // The vote was saved with the single byte 0x0a, which is reported as the two digits "0a".
  EXPECT_EQ(a.body.at("optionCounts"), (boost::json::object{{"0a", 1}}));
  EXPECT_EQ(a.body.at("votes").at(0).at("voteMessageId"), "V1");
  EXPECT_FALSE(a.body.as_object().contains("data"));
}

TEST(PollHandler, AFailingStoreIsAnsweredWithoutItsCause) {
  config::Config cfg;
  cfg.LogDirectory = ::testing::TempDir() + "/poll-logs";
  logger::LoggerManager loggers(cfg);
  // A null pool makes the query fail without a server; the cause goes to the log, and the body
  // below carries the general message alone.
  auto none = NewPollService(nullptr, loggers);
  PollHandler h(*none, loggers);
  const std::any owner = instanceNamed("inst-a");
  auto a = results(h, "POLL1", &owner);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, (boost::json::value{{"error", "Failed to fetch poll results"}}));
}

}  // namespace
}  // namespace meridian::poll
