#include "pkg/message/repository.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>
#include <vector>

#include "pkg/database/migrate.h"
#include "testing/fresh_database.h"
#include "testing/service_env.h"

namespace meridian::message {
namespace {

constexpr const char* kA = "6f1c1d0e-0000-4000-8000-00000000000a";
constexpr const char* kB = "6f1c1d0e-0000-4000-8000-00000000000b";

class MessageRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    if (!url) {
      if (HasFailure()) FAIL();
      GTEST_SKIP();
    }
    db_ = std::make_unique<meridian::testing::FreshDatabase>(*url, "meridian_messages");
    auto pool = database::Pool::open(db_->dsn());
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
    ASSERT_TRUE(database::migrateMainTables(*pool_));
    // Running the migration again changes nothing.
    ASSERT_TRUE(database::migrateMainTables(*pool_));
    repo_ = NewMessageRepository(pool_);
  }
  void TearDown() override {
    repo_.reset();
    if (pool_) pool_->close();
    pool_.reset();
    db_.reset();
  }

  Message get(const char* instance, const std::string& id) {
    auto r = repo_->GetMessageByID(instance, id);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? **r : Message{};
  }

  std::unique_ptr<meridian::testing::FreshDatabase> db_;
  std::shared_ptr<database::Pool> pool_;
  std::unique_ptr<MessageRepository> repo_;
};

TEST(StatusRank, Order) {
  EXPECT_LT(statusRank("unknown"), statusRank("Received"));
  EXPECT_EQ(statusRank("Sent"), statusRank("Received"));
  EXPECT_LT(statusRank("Received"), statusRank("Delivered"));
  EXPECT_LT(statusRank("Delivered"), statusRank("Read"));
  EXPECT_LT(statusRank("Read"), statusRank("Played"));
}

// Writes in order and the row they leave: the state never moves backwards, the referral
// stays unless a new one comes, the row id is kept.
TEST_F(MessageRepositoryTest, UpsertKeepsTheFurthestState) {
  ASSERT_TRUE(repo_->InsertMessage({"", kA, "M1", "2026-05-06 14:00:00", "Received", "5511", R"({"title":"ad"})"}));
  const Message first = get(kA, "M1");
  EXPECT_EQ(first.Id.size(), 36u);
  EXPECT_EQ(first.Status, "Received");
  EXPECT_EQ(first.Referral, R"({"title": "ad"})");

  struct Step {
    const char* status;
    const char* time;
    const char* wantStatus;
    const char* wantTime;
  };
  const Step steps[] = {
      {"Read", "2026-05-06 14:02:00", "Read", "2026-05-06 14:02:00"},
      {"Delivered", "2026-05-06 14:03:00", "Read", "2026-05-06 14:02:00"},  // late delivery receipt
      {"Read", "2026-05-06 14:04:00", "Read", "2026-05-06 14:04:00"},
      {"Received", "2026-05-06 14:05:00", "Read", "2026-05-06 14:04:00"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.status);
    ASSERT_TRUE(repo_->InsertMessage({"", kA, "M1", s.time, s.status, "5511", ""}));
    const Message m = get(kA, "M1");
    EXPECT_EQ(m.Status, s.wantStatus);
    EXPECT_EQ(m.Timestamp, s.wantTime);
    EXPECT_EQ(m.Id, first.Id);
    EXPECT_EQ(m.Referral, first.Referral);
  }
}

// The same message id in two instances gives two rows; a lookup sees its own instance only.
TEST_F(MessageRepositoryTest, RowsBelongToTheirInstance) {
  ASSERT_TRUE(repo_->InsertMessage({"", kA, "M2", "t1", "Received", "g1", ""}));
  ASSERT_TRUE(repo_->InsertMessage({"", kB, "M2", "t2", "Read", "g1", ""}));
  EXPECT_EQ(get(kA, "M2").Status, "Received");
  EXPECT_EQ(get(kB, "M2").Status, "Read");
  auto none = repo_->GetMessageByID(kA, "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// U+0000, which no text column holds and jsonb refuses even escaped, is stored as U+FFFD, in
// every text of the row and in the referral's keys and values; the text is not cut short at
// it, and a lookup with the id as received finds the row.
TEST_F(MessageRepositoryTest, TextsHoldingUPlus0000AreStoredWithUPlusFFFD) {
  const std::string id("M\0x", 3);
  const std::string referral = R"({"title":"a\u0000b","k\u0000":"\\u0000","n":[1,"\u0000"]})";
  auto stored = repo_->InsertMessage({"", kA, id, "t", "Read", std::string("s\0", 2), referral});
  ASSERT_TRUE(stored) << stored.error().message();
  const Message row = get(kA, id);
  EXPECT_EQ(row.MessageID, "M\xEF\xBF\xBDx");
  EXPECT_EQ(row.Source, "s\xEF\xBF\xBD");
  auto v = boost::json::parse(row.Referral);
  EXPECT_EQ(v.at("title").as_string(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(v.at("k\xEF\xBF\xBD").as_string(), "\\u0000");
  EXPECT_EQ(v.at("n").at(1).as_string(), "\xEF\xBF\xBD");
}

// A status update reaches only rows the instance has, moves none backwards, and takes ids in
// the thousands and ids that look like array syntax.
TEST_F(MessageRepositoryTest, StatusUpdatesCreateNoRows) {
  ASSERT_TRUE(repo_->InsertMessage({"", kA, "M1", "2026-05-06 14:00:00", "Read", "5511", ""}));
  ASSERT_TRUE(repo_->InsertMessage({"", kA, R"(M"2},{x\)", "2026-05-06 14:00:00", "Sent", "5511", ""}));
  ASSERT_TRUE(repo_->InsertMessage({"", kB, "M3", "2026-05-06 14:00:00", "Sent", "5511", ""}));
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) ids.push_back("NEW" + std::to_string(i));
  ids.insert(ids.begin() + 1500, {"M1", R"(M"2},{x\)", "M3"});
  auto matched = repo_->UpdateMessageStatuses(kA, ids, "2026-05-06 14:09:00", "Delivered", "5522");
  ASSERT_TRUE(matched) << matched.error().message();
  EXPECT_EQ(*matched, 2);
  EXPECT_EQ(get(kA, "M1").Status, "Read");
  EXPECT_EQ(get(kA, "M1").Timestamp, "2026-05-06 14:00:00");
  const Message second = get(kA, R"(M"2},{x\)");
  EXPECT_EQ(second.Status, "Delivered");
  EXPECT_EQ(second.Timestamp, "2026-05-06 14:09:00");
  EXPECT_EQ(second.Source, "5522");
  EXPECT_EQ(get(kB, "M3").Status, "Sent");  // another instance's row
  EXPECT_TRUE(get(kA, "NEW0").MessageID.empty());
  EXPECT_TRUE(get(kA, "M3").MessageID.empty());
}

// The latest row of a source and the removal of all rows, each within its own instance.
TEST_F(MessageRepositoryTest, LatestAndDeleteAllStayWithinTheInstance) {
  ASSERT_TRUE(repo_->InsertMessage({"", kA, "L1", "2026-05-06 09:00:00", "Received", "5511", ""}));
  ASSERT_TRUE(repo_->InsertMessage({"", kA, "L2", "2026-05-06 10:00:00", "Received", "5511", ""}));
  ASSERT_TRUE(repo_->InsertMessage({"", kA, "L3", "2026-05-06 11:00:00", "Received", "5522", ""}));
  ASSERT_TRUE(repo_->InsertMessage({"", kB, "L4", "2026-05-06 12:00:00", "Received", "5511", ""}));
  auto latest = repo_->GetLatestMessageID(kA, "5511");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->messageId, "L2");
  EXPECT_EQ(latest->timestamp, "2026-05-06 10:00:00");
  latest = repo_->GetLatestMessageID(kA, "nobody");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->messageId, "");
  EXPECT_EQ(latest->timestamp, "");

  auto deleted = repo_->DeleteAllMessages(kA);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(get(kB, "L4").Status, "Received") << "the other instance's rows stay";
  auto gone = repo_->GetMessageByID(kA, "L1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// Writes of one message from many tasks at once end in one row.
TEST_F(MessageRepositoryTest, ConcurrentWritesMakeOneRow) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      EXPECT_TRUE(repo_->InsertMessage({"", kA, "M3", "t", i % 2 ? "Read" : "Delivered", "5511", ""}));
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(get(kA, "M3").Status, "Read");
  pqxx::connection c(db_->dsn());
  pqxx::nontransaction tx(c);
  EXPECT_EQ(tx.exec1("SELECT count(*) FROM messages WHERE message_id = 'M3'")[0].as<int>(), 1);
}

}  // namespace
}  // namespace meridian::message
