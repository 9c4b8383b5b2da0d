#include "pkg/amqp/connection.h"

#include <gtest/gtest.h>

#include "testing/service_env.h"

namespace meridian::amqp {
namespace {

TEST(AmqpConnection, DialsTheBrokerAndClosesOnce) {
  auto url = testing::ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  if (!url) return;
  auto conn = Connection::dial(*url, std::chrono::seconds(30));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_FALSE((*conn)->isClosed());
  EXPECT_TRUE((*conn)->close());
  EXPECT_TRUE((*conn)->isClosed());
  EXPECT_TRUE((*conn)->close());
}

TEST(AmqpConnection, FailuresAreErrors) {
  auto refused = Connection::dial("amqp://guest:guest@127.0.0.1:1/", std::chrono::seconds(30));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("dial tcp 127.0.0.1:1: ")) << refused.error().message();

  auto url = testing::ServiceEnv::get("MERIDIAN_TEST_AMQP_URL");
  if (!url) return;
  // Same broker, wrong password: the login is refused.
  std::string bad = *url;
  size_t at = bad.find('@');
  size_t colon = bad.rfind(':', at);
  ASSERT_NE(at, std::string::npos);
  bad = bad.substr(0, colon + 1) + "wrong-password" + bad.substr(at);
  auto denied = Connection::dial(bad, std::chrono::seconds(30));
  ASSERT_FALSE(denied);
}

}  // namespace
}  // namespace meridian::amqp
