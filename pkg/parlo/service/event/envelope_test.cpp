#include "pkg/parlo/service/event/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

namespace meridian::parlo_service {
namespace {

TEST(Envelope, MembersSortedDataKeepsRecordOrderUntilReencoded) {
  boost::json::object record;
  record["Zeta"] = 1;
  record["Alpha"] = 2;
  Envelope env(record);
  env.set("instanceToken", "t");
  env.set("event", "Contact");
  env.set("state", "Read");
  env.set("instanceName", "n");
  env.set("instanceId", "i");
  EXPECT_EQ(env.encode(), R"({"data":{"Zeta":1,"Alpha":2},"event":"Contact","instanceId":"i","instanceName":"n",)"
                          R"("instanceToken":"t","state":"Read"})");
  env.reencodeData()["status"] = "open";
  EXPECT_EQ(env.encode().substr(0, 44), R"({"data":{"Alpha":2,"Zeta":1,"status":"open"})");
}

TEST(Envelope, NumbersSurviveExactlyAndNonFiniteBecomesNull) {
  boost::json::object data;
  data["big"] = (int64_t{1} << 53) + 1;
  data["huge"] = std::numeric_limits<uint64_t>::max();
  data["negative"] = std::numeric_limits<int64_t>::min();
  data["nan"] = std::nan("");
  data["inf"] = -std::numeric_limits<double>::infinity();
  data["half"] = 0.5;
  data["nested"] = boost::json::array{boost::json::object{{"b", 1}, {"a", std::nan("")}}};
  Envelope env(data);
  env.reencodeData();
  env.set("event", "Message");
  const std::string json = env.encode();
  EXPECT_EQ(json, R"({"data":{"big":9007199254740993,"half":0.5,"huge":18446744073709551615,"inf":null,"nan":null,)"
                  R"("negative":-9223372036854775808,"nested":[{"a":null,"b":1}]},"event":"Message"})");
  // The text reads back with the same integers.
  auto back = boost::json::parse(json);
  EXPECT_EQ(back.at("data").at("big").as_int64(), (int64_t{1} << 53) + 1);
}

TEST(Envelope, AbsentDataReencodesToEmptyObjectAndStringsAreEscaped) {
  Envelope env(boost::json::value(nullptr));
  env.reencodeData();
  env.set("event", "A<b>\"c\"");
  EXPECT_EQ(env.encode(), R"({"data":{},"event":"A\u003cb\u003e\"c\""})");
  EXPECT_EQ(env.eventName(), "A<b>\"c\"");
  Envelope none;
  none.set("event", 5);
  EXPECT_EQ(none.eventName(), "unknown");
}

}  // namespace
}  // namespace meridian::parlo_service
