/*
 * Exercises the media storage against a running S3 service, following objects from Store through
 * their links to Delete, and checks which names and endpoints are refused. Most tests get a
 * storage from connect() and return early when it gives none. Downloads go through a plain HTTP
 * GET instead of the storage, so they show that a link works by itself. The endpoint test needs no
 * service, since the factory refuses before any request.
 */
#include "pkg/storage/minio/minio_media_storage.h"

#include <gtest/gtest.h>

#include "parlo/http/http_client.h"
#include "testing/service_env.h"

namespace meridian::storage {
namespace {

using meridian::testing::ServiceEnv;
using parlo::util::Context;

// The endpoint is kept beside the storage so that a test can check how a link begins.
struct S3 {
  std::unique_ptr<MediaStorage> storage;
  std::string endpoint;
};

// The s3rver that scripts/services runs, or nothing (the test is then skipped or failed).
std::optional<S3> connect() {
  auto endpoint = ServiceEnv::require("MERIDIAN_TEST_S3_ENDPOINT");
  auto access = ServiceEnv::require("MERIDIAN_TEST_S3_ACCESS_KEY");
  auto secret = ServiceEnv::require("MERIDIAN_TEST_S3_SECRET_KEY");
  auto bucket = ServiceEnv::require("MERIDIAN_TEST_S3_BUCKET");
  if (!endpoint || !access || !secret || !bucket) return std::nullopt;
  // The endpoint is written in the form MINIO_ENDPOINT takes.
  const std::string host = *endpoint;
  auto s = NewMinioMediaStorage(host, *access, *secret, *bucket, "", false);
  EXPECT_TRUE(s) << s.error().message();
  // The expectation above records the failure without stopping, so this return keeps an error
  // result from being dereferenced.
  if (!s) return std::nullopt;
  return S3{std::move(*s), host};
}

// Sends no credentials of its own: a 200 means the link's query string was enough. A transport
// failure is recorded and gives a default response, so the caller's own checks still run.
parlo::http::Response fetch(const std::string& url) {
  parlo::http::Request req;
  req.url = url;
  auto r = parlo::http::perform(Context(), req);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : parlo::http::Response{};
}

// The test's name keeps the objects of different tests apart. Call it from inside a running test,
// as current_test_info() is null elsewhere.
std::string uniqueName(const std::string& ext) {
  return "msg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ext;
}

TEST(MinioMediaStorage, StoreGivesALinkThatDownloadsTheObject) {
  auto s3 = connect();
  if (!s3) return;
  std::string name = uniqueName(".jpg");
  // The explicit length carries the data past the embedded zero, where a plain C string would
  // stop. It counts the literal's 29 bytes and its terminator.
  std::string data("\xff\xd8\xff\xe0 jpeg bytes \0 with a zero", 30);
  auto link = s3->storage->Store(Context(), data, name, "image/jpeg");
  ASSERT_TRUE(link) << link.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(link->rfind("http://" + s3->endpoint + "/", 0), 0u);
  EXPECT_NE(link->find("/meridian-medias/" + name + "?"), std::string::npos);
  // 604800 seconds is 7 * 24 * 3600, the value of kPresignSeconds.
  EXPECT_NE(link->find("X-Amz-Expires=604800"), std::string::npos);
  auto got = fetch(*link);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
  ASSERT_NE(got.header("content-type"), nullptr);
  EXPECT_EQ(*got.header("content-type"), "image/jpeg");

  // The bare name and the full object name address the same object.
  auto bare = s3->storage->GetURL(Context(), name);
  auto full = s3->storage->GetURL(Context(), "meridian-medias/" + name);
  ASSERT_TRUE(bare && full);
  EXPECT_EQ(fetch(*bare).body, data);
  EXPECT_EQ(fetch(*full).body, data);

  ASSERT_TRUE(s3->storage->Delete(Context(), name));
  auto gone = s3->storage->GetURL(Context(), name);
  ASSERT_FALSE(gone);
  // Only the prefix is compared, because the rest of the text depends on the store's answer.
  EXPECT_EQ(gone.error().message().rfind("failed to get object stats: ", 0), 0u) << gone.error().message();
}

TEST(MinioMediaStorage, NamesWithASlashArePrefixedOnStoreButTakenWholeElsewhere) {
  auto s3 = connect();
  if (!s3) return;
  std::string name = "sub/" + uniqueName(".pdf");
  ASSERT_TRUE(s3->storage->Store(Context(), "%PDF", name, "application/pdf"));
  // GetURL and Delete take a name with "/" as the full object name, which was never stored.
  EXPECT_FALSE(s3->storage->GetURL(Context(), name));
  // Store put the prefix in front of "sub/", so the full name is the one that finds the object.
  EXPECT_TRUE(s3->storage->GetURL(Context(), "meridian-medias/" + name));
  EXPECT_TRUE(s3->storage->Delete(Context(), "meridian-medias/" + name));
  EXPECT_FALSE(s3->storage->GetURL(Context(), "meridian-medias/" + name));
}

TEST(MinioMediaStorage, RefusesNamesThatCouldLeaveTheMediaFolder) {
  auto s3 = connect();
  if (!s3) return;
  // The cases cover a ".." segment at the start and at the end, an empty segment and a "."
  // segment. They are refused before any request, so the whole message can be compared.
  for (std::string bad : {"../../other-bucket/x", "a//b", "./x", "x/.."}) {
    auto r = s3->storage->Store(Context(), "data", bad, "text/plain");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "failed to store object: invalid object name");
  }
  // Characters outside the plain set are replaced, not refused.
  auto odd = s3->storage->Store(Context(), "data", "id with spaces&?.txt", "text/plain");
  ASSERT_TRUE(odd) << odd.error().message();
  // Each of the two spaces and each of "&" and "?" becomes one underscore, hence the double one
  // before ".txt".
  EXPECT_NE(odd->find("/meridian-medias/id_with_spaces__.txt?"), std::string::npos) << *odd;
  EXPECT_EQ(fetch(*odd).body, "data");
}

TEST(MinioMediaStorage, StoreReportsTheStoresRefusal) {
  auto endpoint = ServiceEnv::require("MERIDIAN_TEST_S3_ENDPOINT");
  if (!endpoint) return;
  // Creating the storage succeeds although the bucket does not exist, because the bucket is first
  // contacted by Store.
  auto s = NewMinioMediaStorage(*endpoint, "S3RVER", "S3RVER", "no-such-bucket-here", "", false);
  ASSERT_TRUE(s);
  auto r = (*s)->Store(Context(), "x", "a.txt", "text/plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to store object: ", 0), 0u) << r.error().message();
}

TEST(MinioMediaStorage, AnEndpointThatIsNoHostIsRefused) {
  // In order: an empty endpoint, one with a scheme, one with a path and one with a space.
  for (std::string bad : {"", "http://127.0.0.1:9000", "host/path", "bad host"}) {
    auto s = NewMinioMediaStorage(bad, "a", "b", "bucket", "", false);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message().rfind("failed to create MinIO client: ", 0), 0u);
  }
  // Credentials written into the endpoint stay out of the refusal, which reaches the log.
  auto s = NewMinioMediaStorage("user:secret@host:9000", "a", "b", "bucket", "", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create MinIO client: endpoint \"***@host:9000\" is not a valid host");
}

}  // namespace
}  // namespace meridian::storage
