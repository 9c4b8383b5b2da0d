/*
 * Checks the poll service against a PostgreSQL database, its array helpers on their own, and its
 * errors without a database. Votes are built from message infos and raw option bytes, saved
 * through the service, and read back through GetPollResults or by plain SQL. The PollStore tests
 * take service and database from a shared fixture, while the first test sets up its own. The lock
 * test adds a second session in a thread, coordinated by a mutex and a condition variable.
 */
#include "pkg/poll/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <pqxx/pqxx>

#include "pkg/config/config.h"
#include "pkg/poll/store_fixture_test.h"
#include "testing/fresh_database.h"
#include "testing/service_env.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::poll {
namespace {

using parlo::types::Time;

// Chat is the same for every message, and the time is in whole seconds since the epoch. Both JIDs
// are dereferenced without a check, so sender must be one that parses.
parlo::types::MessageInfo info(const std::string& id, const std::string& sender, int64_t at) {
  parlo::types::MessageInfo i;
  i.ID = id;
  i.Chat = *parlo::types::ParseJID("4915000@s.whatsapp.net");
  i.Sender = *parlo::types::ParseJID(sender);
  i.PushName = "Voter";
  i.Timestamp = Time::Unix(at);
  return i;
}

// Takes the hashes as raw bytes, as the message carries them, not as hexadecimal text.
WAWebProtobufsE2E::PollVoteMessage choice(std::initializer_list<std::string> hashes) {
  WAWebProtobufsE2E::PollVoteMessage v;
  for (const auto& h : hashes) v.add_selectedoptions(h);
  return v;
}

// Votes arrive in any order: the row holds the newest; another instance keeps its own row.
TEST(PollService, NewestVotePerInstancePollAndVoter) {
  auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
  // Without a database address the test is skipped, unless a failure has already been recorded;
  // then it fails, so that the skip does not hide it.
  if (!url) {
    if (HasFailure()) FAIL();
    GTEST_SKIP();
  }
  // Declared before the pool, so it is destroyed after it.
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
  // The first vote creates the row for inst-a, and the second replaces its choice because 100 <=
  // 300. The third compares 300 <= 200 and changes nothing. The fourth has the earliest time of
  // all but belongs to inst-b, so it gets a row of its own.
  for (const auto& s : steps) {
    auto vote = BuildPollVoteFromEvent(poll, info(s.voteId, "4916000:3@s.whatsapp.net", s.at), choice({s.option}), "",
                                       s.instance);
    // The sender's ":3" is not part of the user, so the phone comes out without it.
    EXPECT_EQ(vote.VoterPhone, "4916000");
    ASSERT_TRUE(polls->SavePollVote({}, vote));
  }
  // Reads the table over a separate connection, so the stored columns are checked and not the
  // service's own way of reading them.
  pqxx::connection c(db.dsn());
  pqxx::nontransaction tx(c);
  auto rows = tx.exec(
      "SELECT instance_id, vote_message_id, array_to_string(selected_options, ','), extract(epoch from "
      "voted_at)::bigint"
      " FROM poll_votes ORDER BY instance_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].as<std::string>(), "inst-a");
  EXPECT_EQ(rows[0][1].as<std::string>(), "V1");  // the first row's id and vote id stay
  // The option of V2, bytes 0x02 0xcd, next to the id of V1 above: the choice is updated and the
  // identity is not.
  EXPECT_EQ(rows[0][2].as<std::string>(), "02cd");
  EXPECT_EQ(rows[0][3].as<int64_t>(), 300);
  EXPECT_EQ(rows[1][0].as<std::string>(), "inst-b");
  EXPECT_EQ(rows[1][2].as<std::string>(), "0909");
  (*pool)->close();

  // Without a database the store answers every save with an error.
  auto none = NewPollService(nullptr, loggers);
  EXPECT_FALSE(none->SavePollVote({}, BuildPollVoteFromEvent(poll, poll, choice({}), "", "inst-a")));
}

TEST(PollArrayText, BareItemsBetweenBraces) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "{}"},
      {{"ab"}, "{ab}"},
      {{"ab", "cd", "ef"}, "{ab,cd,ef}"},
  };
  // Each case goes both ways, so the two helpers are also shown to undo each other.
  for (const auto& [items, text] : cases) {
    EXPECT_EQ(stringArrayToPostgresArray(items), text);
    EXPECT_EQ(postgresArrayToStringSlice(text), items) << text;
  }
  // Braces are optional on the way in; one pair is taken off.
  EXPECT_EQ(postgresArrayToStringSlice("ab,cd"), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(postgresArrayToStringSlice(""), std::vector<std::string>{});
  // An empty item between commas is kept, unlike the empty list, which has no items.
  EXPECT_EQ(postgresArrayToStringSlice("{a,,b}"), (std::vector<std::string>{"a", "", "b"}));
}

// Results of one instance, oldest vote first, with counts per option; a vote that clears its
// options counts as a voter and for no option; another instance's votes stay its own.
TEST_F(PollStore, ResultsOfTheOwningInstance) {
  // One raw byte stands for each hash, which keeps the expected text short: "aa" and "bb".
  const std::string a = std::string("\xaa", 1), b = std::string("\xbb", 1);
  saveVote("inst-a", "POLL1", "4917000@s.whatsapp.net", "V1", 200, {a, b});
  // Saved second but voted first, at 100. It has to lead the list, and its group chat has to
  // become the chat of the whole result.
  saveVote("inst-a", "POLL1", "4916000@s.whatsapp.net", "V2", 100, {a}, "120363000000000000@g.us");
  saveVote("inst-a", "POLL1", "4918000@s.whatsapp.net", "V3", 300, {});
  // This vote and the next one must not show up below: one belongs to another instance, the other
  // to another poll. Both are older than the rest, so a missing filter would also change the
  // order.
  saveVote("inst-b", "POLL1", "4919000@s.whatsapp.net", "V9", 50, {b});
  saveVote("inst-a", "POLL2", "4919000@s.whatsapp.net", "V8", 50, {b});

  auto r = polls->GetPollResults({}, "POLL1", "inst-a");
  ASSERT_TRUE(r) << r.error().message();
  // Comparing serialised text also fixes the key order and the empty lists. The vote times 100,
  // 200 and 300 appear as 00:01:40, 00:03:20 and 00:05:00. Option "aa" counts 2, from V2 and V1,
  // and "bb" counts 1, from V1; V3 adds to the total of 3 but to no option.
  EXPECT_EQ(
      boost::json::serialize(boost::json::value_from(*r)),
      R"golden({"pollMessageId":"POLL1",)golden"
      R"golden("pollChatJid":"120363000000000000@g.us","totalVotes":3,"votes":[)golden"
      R"golden({"id":"id-V2","companyId":"","instanceId":"inst-a","pollMessageId":"POLL1",)golden"
      R"golden("pollChatJid":"120363000000000000@g.us","voteMessageId":"V2","voterJid":"4916000@s.whatsapp.net",)golden"
      R"golden("voterPhone":"4916000","voterName":"Voter","selectedOptions":["aa"],)golden"
      R"golden("votedAt":"1970-01-01T00:01:40Z","receivedAt":"2026-12-16T10:00:00.25Z"},)golden"
      R"golden({"id":"id-V1","companyId":"","instanceId":"inst-a","pollMessageId":"POLL1",)golden"
      R"golden("pollChatJid":"4915000@s.whatsapp.net","voteMessageId":"V1","voterJid":"4917000@s.whatsapp.net",)golden"
      R"golden("voterPhone":"4917000","voterName":"Voter","selectedOptions":["aa","bb"],)golden"
      R"golden("votedAt":"1970-01-01T00:03:20Z","receivedAt":"2026-12-16T10:00:00.25Z"},)golden"
      R"golden({"id":"id-V3","companyId":"","instanceId":"inst-a","pollMessageId":"POLL1",)golden"
      R"golden("pollChatJid":"4915000@s.whatsapp.net","voteMessageId":"V3","voterJid":"4918000@s.whatsapp.net",)golden"
      R"golden("voterPhone":"4918000","voterName":"Voter","selectedOptions":[],)golden"
      R"golden("votedAt":"1970-01-01T00:05:00Z","receivedAt":"2026-12-16T10:00:00.25Z"}],)golden"
      R"golden("optionCounts":{"aa":2,"bb":1},"voters":[)golden"
      R"golden({"jid":"4916000@s.whatsapp.net","phone":"4916000","name":"Voter","selectedOptions":["aa"],)golden"
      R"golden("votedAt":"1970-01-01T00:01:40Z"},)golden"
      R"golden({"jid":"4917000@s.whatsapp.net","phone":"4917000","name":"Voter","selectedOptions":["aa","bb"],)golden"
      R"golden("votedAt":"1970-01-01T00:03:20Z"},)golden"
      R"golden({"jid":"4918000@s.whatsapp.net","phone":"4918000","name":"Voter","selectedOptions":[],)golden"
      R"golden("votedAt":"1970-01-01T00:05:00Z"}]})golden");

  auto other = polls->GetPollResults({}, "POLL1", "inst-b");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->TotalVotes, 1);
  EXPECT_EQ(other->OptionCounts, (std::map<std::string, int>{{"bb", 1}}));
}

// The options of a poll are kept per instance; the first kept for a poll id stay.
TEST_F(PollStore, PollOptionsKeepTheFirstPerInstanceAndPoll) {
  const auto yesNo = PollOptionHashes({"Yes", "No"});
  ASSERT_EQ(yesNo.size(), 2u);
  // SHA-256 of "Yes", as votes carry it.
  EXPECT_EQ(yesNo[0], "85a39ab345d672ff8ca9b9c6876f3adcacf45ee7c1e2dbd2408fd338bd55e07e");
  ASSERT_TRUE(polls->SavePollOptions({}, "inst-a", "POLL1", yesNo));
  // The second save must report success although it changes nothing; the first case below checks
  // that the original hashes are still there.
  ASSERT_TRUE(polls->SavePollOptions({}, "inst-a", "POLL1", PollOptionHashes({"Other"})));
  ASSERT_TRUE(polls->SavePollOptions({}, "inst-b", "POLL1", PollOptionHashes({"B"})));
  ASSERT_TRUE(polls->SavePollOptions({}, "inst-a", "EMPTY", {}));
  // An empty list and no list are different answers: the first was saved without options, the
  // second was not saved at all.
  const std::pair<const char*, std::optional<std::vector<std::string>>> cases[] = {
      {"POLL1", yesNo},
      {"EMPTY", std::vector<std::string>{}},
      {"POLL2", std::nullopt},
  };
  for (const auto& [id, want] : cases) {
    auto got = polls->GetPollOptions({}, "inst-a", id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << id;
  }
  auto other = polls->GetPollOptions({}, "inst-b", "POLL1");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, PollOptionHashes({"B"}));
  // The space and letters past 'f' are refused before any statement runs.
  EXPECT_FALSE(polls->SavePollOptions({}, "inst-a", "BAD", {"not hex"}));
}

// The poll id is echoed back even when nothing is stored under it, and a total of 0 is what the
// handler turns into its 404.
TEST_F(PollStore, NoVotesAreEmptyResultsNotAnError) {
  auto r = polls->GetPollResults({}, "UNKNOWN", "inst-a");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*r)),
            R"({"pollMessageId":"UNKNOWN","pollChatJid":"","totalVotes":0,"votes":[],"optionCounts":{},"voters":[]})");
}

// Rows written by other means may lack a phone or a name; they are left out, the rest read.
TEST_F(PollStore, RowsWithoutPhoneOrNameAreSkipped) {
  saveVote("inst-a", "POLL1", "4917000@s.whatsapp.net", "V1", 200, {std::string("\x01", 1)});
  {
    pqxx::connection c(db->dsn());
    pqxx::nontransaction tx(c);
    // Written by plain SQL because the service sends empty strings and not NULL. One row lacks the
    // phone, the other the name; columns not listed take their defaults.
    tx.exec0(
        "INSERT INTO poll_votes (id, company_id, instance_id, poll_message_id, poll_chat_jid, vote_message_id,"
        " voter_jid, voter_phone, voter_name) VALUES"
        " ('n1', '', 'inst-a', 'POLL1', 'c', 'V5', 'x@s.whatsapp.net', NULL, 'n'),"
        " ('n2', '', 'inst-a', 'POLL1', 'c', 'V6', 'y@s.whatsapp.net', 'y', NULL)");
  }
  auto r = polls->GetPollResults({}, "POLL1", "inst-a");
  ASSERT_TRUE(r) << r.error().message();
  // Three rows match the poll, but the total counts just the one that could be read.
  ASSERT_EQ(r->TotalVotes, 1);
  EXPECT_EQ(r->Votes[0].VoteMessageID, "V1");
}

// A vote saved while another session holds the table gives up at the caller's deadline.
TEST_F(PollStore, AVoteStalledByALockEndsAtTheDeadline) {
  // Stored before the lock is taken, so the stalled save below would have to update an existing
  // row.
  saveVote("inst-a", "POLL1", "4917000@s.whatsapp.net", "V1", 100, {std::string("\x01", 1)});
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are read and written under mu.
  bool locked = false, release = false;
  // Holds the lock until told to let go; a save that ignores its deadline gets it back after
  // half a minute and then succeeds, which fails the test instead of hanging it.
  std::thread holder([&] {
    pqxx::connection c(db->dsn());
    pqxx::work tx(c);
    // This mode conflicts with every other lock on the table, so the insert has to wait.
    tx.exec0("LOCK TABLE poll_votes IN ACCESS EXCLUSIVE MODE");
    std::unique_lock lk(mu);
    // Set once the table lock is held, so the main thread cannot start its save too early.
    locked = true;
    cv.notify_all();
    // Waiting gives up mu, which lets the main thread set release. When the thread ends, its
    // transaction is dropped without a commit and the table lock goes with it.
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
  });
  {
    std::unique_lock lk(mu);
    // The predicate also covers a notification sent before this wait began.
    cv.wait(lk, [&] { return locked; });
  }
  parlo::types::MessageInfo poll, vote;
  poll.ID = "POLL1";
  poll.Chat = *parlo::types::ParseJID("4915000@s.whatsapp.net");
  vote.ID = "V2";
  // The same voter as V1 and a later time, so this vote would replace the stored one if it got
  // through.
  vote.Sender = *parlo::types::ParseJID("4917000@s.whatsapp.net");
  vote.Timestamp = Time::Unix(200);
  // 300 ms is far below the half minute the lock can last, so the deadline is what ends the save.
  auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), std::chrono::milliseconds(300));
  auto r = polls->SavePollVote(ctx, BuildPollVoteFromEvent(poll, vote, choice({"02"}), "", "inst-a"));
  cancel();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The join comes before the assertions: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole program.
  holder.join();
  ASSERT_FALSE(r);
  // The error arrives wrapped by SavePollVote, so the cause is looked up with is() and not by
  // comparing messages.
  EXPECT_TRUE(r.error().is(parlo::util::ErrDeadlineExceeded)) << r.error().message();

  // The limit was the statement's own: the next save, without a deadline, waits as long as
  // it takes and is stored.
  saveVote("inst-a", "POLL1", "4917000@s.whatsapp.net", "V3", 300, {std::string("\x03", 1)});
  auto results = polls->GetPollResults({}, "POLL1", "inst-a");
  ASSERT_TRUE(results) << results.error().message();
  // Still one voter: the vote at 300 replaced the one at 100, and the one at 200 left nothing
  // behind.
  ASSERT_EQ(results->TotalVotes, 1);
  EXPECT_EQ(results->Votes[0].SelectedOptions, std::vector<std::string>{"03"});
}

TEST(PollResultsWithoutDatabase, FailWithTheWrappedError) {
  config::Config cfg;
  cfg.LogDirectory = ::testing::TempDir() + "/poll-logs";
  logger::LoggerManager loggers(cfg);
  auto none = NewPollService(nullptr, loggers);
  auto r = none->GetPollResults({}, "POLL1", "inst-a");
  ASSERT_FALSE(r);
  // rfind with position 0 matches at the start alone, so this tests for the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(r.error().message().rfind("failed to query poll votes: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace meridian::poll
