#include "pkg/parlo/service/event/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <boost/json.hpp>

#include "parlo/protojson/writer.h"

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

// A record member of "data" is written as the same record read into a generic value would be,
// with what was added to it (a medium's bytes as Base64) and without what was left out.
TEST(Envelope, RecordMemberWrittenAsItsGenericValueWouldBe) {
  auto record = std::make_shared<google::protobuf::FileDescriptorProto>();
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
    name: "a.proto" package: "p" dependency: "x.proto" dependency: "" dependency: "y.proto"
    message_type { name: "M" field { name: "f" number: 1 json_name: "F" } field { name: "g" number: 2 } }
    message_type { name: "N" }
    options { java_package: "j" go_package: "g" optimize_for: CODE_SIZE }
    syntax: "proto3"
  )",
                                                            record.get()));
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  for (int i = 0; i < 1000; ++i) bytes->push_back(static_cast<uint8_t>(i * 7));
  const std::string base64 = R"(")" + [&] {
    std::string b;
    for (size_t i = 0; i < bytes->size(); i += 3) {
      static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const uint32_t n = ((*bytes)[i] << 16) | (i + 1 < bytes->size() ? (*bytes)[i + 1] << 8 : 0) |
                         (i + 2 < bytes->size() ? (*bytes)[i + 2] : 0);
      b += k[(n >> 18) & 63];
      b += k[(n >> 12) & 63];
      b += i + 1 < bytes->size() ? k[(n >> 6) & 63] : '=';
      b += i + 2 < bytes->size() ? k[n & 63] : '=';
    }
    return b;
  }() + R"(")";

  auto base = [] {
    boost::json::object data;
    data["Info"] = boost::json::object{{"Chat", "1@s.whatsapp.net"}, {"ID", "A1"}};
    data["zeta"] = 1;
    data["Message"] = nullptr;
    Envelope env(std::move(data));
    env.set("event", "Message");
    env.set("instanceId", "i");
    return env;
  };
  // As generic values: the record read back, its member taken out, the others added.
  Envelope generic = base();
  auto& message = generic.reencodeData()["Message"];
  message = boost::json::parse(parlo::protojson::toJson(*record));
  message.get_object()["options"].get_object().erase("java_package");
  message.get_object()["mediaUrl"] = "https://s3/m";
  message.get_object()["base64"] = "@";
  std::string want = generic.encode();
  want.replace(want.find(R"("@")"), 3, base64);

  Envelope direct = base();
  auto& rec = direct.setDataRecord("Message", record);
  rec.omitted.emplace_back("options", "java_package");
  rec.added["mediaUrl"] = "https://s3/m";
  rec.base64 = bytes;
  EXPECT_EQ(direct.encode(), want);

  // Without a record the member holds what was added; "data" without others has it alone.
  Envelope bare;
  auto& only = bare.setDataRecord("Message", nullptr);
  only.added["mimetype"] = "image/png";
  only.base64 = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'A'});
  EXPECT_EQ(bare.encode(), R"({"data":{"Message":{"base64":"QQ==","mimetype":"image/png"}}})");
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
