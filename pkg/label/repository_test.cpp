/*
 * Runs the label repository against a real PostgreSQL database made for the test, with its tables
 * created by the migration. It follows one label through insert, partial update and repeated
 * deletion, while a second instance's row with the same label id must stay untouched.
 */
#include "pkg/label/repository.h"

#include <gtest/gtest.h>

#include "pkg/database/migrate.h"
#include "testing/fresh_database.h"
#include "testing/service_env.h"

namespace meridian::label {
namespace {

// Must be valid UUID text, as the statements cast instance ids to uuid.
constexpr const char* kA = "6f1c1d0e-0000-4000-8000-00000000000a";
constexpr const char* kB = "6f1c1d0e-0000-4000-8000-00000000000b";

TEST(LabelRepository, UpsertAndDeleteByInstanceAndLabelID) {
  auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
  if (!url) {
    // Without a URL the test is skipped, unless the lookup itself recorded a failure, which must
    // not be hidden by a skip.
    if (HasFailure()) FAIL();
    GTEST_SKIP();
  }
  meridian::testing::FreshDatabase db(*url, "meridian_labels");
  auto pool = database::Pool::open(db.dsn());
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE(database::migrateMainTables(**pool));
  auto repo = NewLabelRepository(*pool);

  ASSERT_TRUE(repo->UpsertLabel({"", kA, "5", "Clients", "3", "0"}));
  ASSERT_TRUE(repo->UpsertLabel({"", kB, "5", "Other", "1", "0"}));
  auto first = repo->GetAllLabelsByInstanceID(kA);
  ASSERT_TRUE(first && first->size() == 1u);
  // A second edit of the same label updates the row; an empty value keeps what was stored.
  ASSERT_TRUE(repo->UpsertLabel({"", kA, "5", "VIP", "", "2"}));
  auto second = repo->GetAllLabelsByInstanceID(kA);
  ASSERT_TRUE(second && second->size() == 1u);
  const Label& l = second->front();
  // The same id shows that the row was updated in place and not deleted and inserted again.
  EXPECT_EQ(l.Id, first->front().Id);
  EXPECT_EQ(l.LabelName, "VIP");
  EXPECT_EQ(l.LabelColor, "3");
  EXPECT_EQ(l.PredefinedId, "2");

  ASSERT_TRUE(repo->DeleteByLabelID(kA, "5"));
  ASSERT_TRUE(repo->DeleteByLabelID(kA, "5"));  // nothing left: no failure
  EXPECT_TRUE(repo->GetAllLabelsByInstanceID(kA)->empty());
  // The deletions for the first instance must not reach this row, though its label id is also "5".
  auto other = repo->GetAllLabelsByInstanceID(kB);
  ASSERT_TRUE(other && other->size() == 1u);
  EXPECT_EQ(other->front().LabelName, "Other");
  (*pool)->close();
}

}  // namespace
}  // namespace meridian::label
