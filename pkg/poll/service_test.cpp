#include "pkg/poll/service.h"

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "pkg/config/config.h"
#include "testing/fresh_database.h"
#include "testing/service_env.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::poll {
namespace {

using parlo::types::Time;

parlo::types::MessageInfo info(const std::string& id, const std::string& sender, int64_t at) {
  parlo::types::MessageInfo i;
  i.ID = id;
  i.Chat = *parlo::types::ParseJID("4915000@s.whatsapp.net");
  i.Sender = *parlo::types::ParseJID(sender);
  i.PushName = "Voter";
  i.Timestamp = Time::Unix(at);
  return i;
}

WAWebProtobufsE2E::PollVoteMessage choice(std::initializer_list<std::string> hashes) {
  WAWebProtobufsE2E::PollVoteMessage v;
  for (const auto& h : hashes) v.add_selectedoptions(h);
  return v;
}

// Votes arrive in any order: the row holds the newest; another instance keeps its own row.
TEST(PollService, NewestVotePerInstancePollAndVoter) {
  auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
  if (!url) {
    if (HasFailure()) FAIL();
    GTEST_SKIP();
  }
  meridian::testing::FreshDatabase db(*url, "meridian_polls");
  auto pool = database::Pool::open(db.dsn());
  ASSERT_TRUE(pool) << pool.error().message();
  config::Config cfg;
  cfg.LogDirectory = ::testing::TempDir() + "/poll-logs";
  logger::LoggerManager loggers(cfg);
  auto polls = NewPollService(*pool, loggers);
  auto poll = info("POLL1", "4915000@s.whatsapp.net", 0);

  struct Step {
    const char* instance;
    const char* voteId;
    int64_t at;
    std::string option;
  };
  const Step steps[] = {
      {"inst-a", "V1", 100, "\x01\xab"},
      {"inst-a", "V2", 300, "\x02\xcd"},
      {"inst-a", "V3", 200, "\x03\xef"},  // older than the stored one: ignored
      {"inst-b", "V9", 50, "\x09\x09"},
  };
  for (const auto& s : steps) {
    auto vote = BuildPollVoteFromEvent(poll, info(s.voteId, "4916000:3@s.whatsapp.net", s.at), choice({s.option}), "",
                                       s.instance);
    EXPECT_EQ(vote.VoterPhone, "4916000");
    ASSERT_TRUE(polls->SavePollVote({}, vote));
  }
  pqxx::connection c(db.dsn());
  pqxx::nontransaction tx(c);
  auto rows = tx.exec(
      "SELECT instance_id, vote_message_id, array_to_string(selected_options, ','), extract(epoch from "
      "voted_at)::bigint"
      " FROM poll_votes ORDER BY instance_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].as<std::string>(), "inst-a");
  EXPECT_EQ(rows[0][1].as<std::string>(), "V1");  // the first row's id and vote id stay
  EXPECT_EQ(rows[0][2].as<std::string>(), "02cd");
  EXPECT_EQ(rows[0][3].as<int64_t>(), 300);
  EXPECT_EQ(rows[1][0].as<std::string>(), "inst-b");
  EXPECT_EQ(rows[1][2].as<std::string>(), "0909");
  (*pool)->close();

  // Without a database the store answers every save with an error.
  auto none = NewPollService(nullptr, loggers);
  EXPECT_FALSE(none->SavePollVote({}, BuildPollVoteFromEvent(poll, poll, choice({}), "", "inst-a")));
}

}  // namespace
}  // namespace meridian::poll
