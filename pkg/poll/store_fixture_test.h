#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/poll/service.h"
#include "testing/fresh_database.h"
#include "testing/service_env.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::poll {

// A poll store over a fresh database of its own on the real PostgreSQL. Without the server
// (and without MERIDIAN_REQUIRE_SERVICES) the test is skipped; `polls` stays empty then.
class PollStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    if (!url) {
      if (HasFailure()) FAIL();
      GTEST_SKIP();
    }
    db.emplace(*url, "meridian_polls");
    auto opened = database::Pool::open(db->dsn());
    ASSERT_TRUE(opened) << opened.error().message();
    pool = *opened;
    cfg.LogDirectory = ::testing::TempDir() + "/poll-logs";
    loggers = std::make_unique<logger::LoggerManager>(cfg);
    polls = NewPollService(pool, *loggers);
  }
  void TearDown() override {
    polls.reset();
    if (pool) pool->close();
  }

  // A vote at `at` seconds with the id "id-" + voteId, received at 2026-12-16T10:00:00.25Z.
  void saveVote(const std::string& instanceId, const std::string& pollId, const std::string& voter,
                const std::string& voteId, int64_t at, std::initializer_list<std::string> options,
                const std::string& chat = "4915000@s.whatsapp.net") {
    parlo::types::MessageInfo poll, vote;
    poll.ID = pollId;
    poll.Chat = *parlo::types::ParseJID(chat);
    vote.ID = voteId;
    vote.Sender = *parlo::types::ParseJID(voter);
    vote.PushName = "Voter";
    vote.Timestamp = parlo::types::Time::Unix(at);
    WAWebProtobufsE2E::PollVoteMessage choice;
    for (const auto& o : options) choice.add_selectedoptions(o);
    PollVote v = BuildPollVoteFromEvent(poll, vote, choice, "", instanceId);
    v.ID = "id-" + voteId;
    v.ReceivedAt = parlo::types::Time::Unix(1797415200, 250000000);
    auto r = polls->SavePollVote({}, v);
    ASSERT_TRUE(r) << r.error().message();
  }

  config::Config cfg;
  std::optional<meridian::testing::FreshDatabase> db;
  std::shared_ptr<database::Pool> pool;
  std::unique_ptr<logger::LoggerManager> loggers;
  std::unique_ptr<PollService> polls;
};

}  // namespace meridian::poll
