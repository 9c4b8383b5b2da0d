/*
 * Checks the enum helpers against generated messages, mostly through one field, number 3 of
 * MediaRetryNotification, whose enum declares 1 and 2 but not 99, 42, 43 or -5. The first tests
 * bring undeclared numbers in through unmarshal or setEnumNumber and encode and decode them again,
 * to show that the number outlives a round trip. The later ones cover defaults of unset fields,
 * name lookup and JSON input.
 */
#include "parlo/protoutil/enums.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "parlo/protoutil/wire.h"
#include "waCommon/WACommon.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace parlo::protoutil {
namespace {

using WAMmsRetry::MediaRetryNotification;

const google::protobuf::FieldDescriptor* resultField() {
  return MediaRetryNotification::descriptor()->FindFieldByName("result");
}

TEST(Enums, UndeclaredNumberSurvivesDecodeAndEncodeAndIsReadable) {
  // stanzaID "a", result 99, messageSecret "s".
  const std::string wire(
      "\x0a\x01"
      "a"
      "\x18\x63"
      "\x22\x01"
      "s",
      8);
  MediaRetryNotification n;
  ASSERT_TRUE(unmarshal(wire, n).has_value());
  EXPECT_FALSE(n.has_result());  // closed enum: the generated accessor does not hold it
  EXPECT_TRUE(hasEnum(n, resultField()));
  EXPECT_EQ(enumNumber(n, resultField()), 99);
  EXPECT_EQ(enumNumber(n, 3), 99);
  EXPECT_EQ(enumText(MediaRetryNotification::ResultType_descriptor(), enumNumber(n, 3)), "99");

  const std::string again = marshal(n).value();
  // Field 3 (tag 0x18, value 0x63 = 99) was second in the input and comes last here, because
  // marshal writes unknown fields after the known ones. The literal is split before "a" since that
  // letter is a hex digit and would be read as part of the \x01 escape.
  EXPECT_EQ(again, std::string("\x0a\x01"
                               "a"
                               "\x22\x01"
                               "s"
                               "\x18\x63",
                               8));
  MediaRetryNotification back;
  ASSERT_TRUE(unmarshal(again, back).has_value());
  EXPECT_EQ(enumNumber(back, 3), 99);
  EXPECT_EQ(back.stanzaid(), "a");
  EXPECT_EQ(back.messagesecret(), "s");
}

TEST(Enums, NegativeUndeclaredNumberIsKeptAsInt32) {
  MediaRetryNotification n;
  setEnumNumber(n, resultField(), -5);
  EXPECT_FALSE(n.has_result());
  EXPECT_EQ(enumNumber(n, 3), -5);
  MediaRetryNotification back;
  ASSERT_TRUE(unmarshal(marshal(n).value(), back).has_value());
  // The value crosses the wire as a 64-bit varint and must be narrowed to the same int32.
  EXPECT_EQ(enumNumber(back, 3), -5);
}

TEST(Enums, SetEnumNumberReplacesWhatTheFieldHeld) {
  MediaRetryNotification n;
  setEnumNumber(n, resultField(), 42);
  setEnumNumber(n, resultField(), 43);
  // One entry, not two: the second call removed 42 before adding 43.
  EXPECT_EQ(keptEnumNumbers(n, resultField()), std::vector<int32_t>{43});
  setEnumNumber(n, resultField(), MediaRetryNotification::SUCCESS);
  EXPECT_TRUE(n.has_result());
  EXPECT_TRUE(keptEnumNumbers(n, resultField()).empty());
  EXPECT_EQ(enumNumber(n, 3), 1);
  // Two bytes only, field 3 with value 1: a leftover 43 would follow them as a further entry.
  EXPECT_EQ(marshal(n).value(), std::string("\x18\x01", 2));
}

TEST(Enums, UnsetFieldsReadTheFirstDeclaredValue) {
  struct Case {
    const google::protobuf::Message& msg;
    int field;
    int32_t want;
  } cases[] = {
      {WACommon::Command::default_instance(), 1, WACommon::Command::EVERYONE},  // begins at 1
      {WACommon::Mention::default_instance(), 1, WACommon::Mention::PROFILE},
      {WACommon::LimitSharing::default_instance(), 2, WACommon::LimitSharing::UNKNOWN},
      {WACommon::MessageKey::default_instance(), 2, 0},  // not an enum field
  };
  for (const Case& c : cases) EXPECT_EQ(enumNumber(c.msg, c.field), c.want) << c.msg.GetTypeName();
  EXPECT_EQ(WACommon::Command::default_instance().commandtype(), WACommon::Command::EVERYONE);
  EXPECT_FALSE(
      hasEnum(WACommon::Command::default_instance(), WACommon::Command::descriptor()->FindFieldByName("commandType")));
}

TEST(Enums, TextFormAndNameLookup) {
  const auto* type = MediaRetryNotification::ResultType_descriptor();
  EXPECT_EQ(enumText(type, 1), "SUCCESS");
  EXPECT_EQ(enumText(type, 99), "99");
  EXPECT_EQ(enumByName(type, "NOT_FOUND"), 2);
  EXPECT_EQ(enumByName(type, "not_found"), std::nullopt);
}

TEST(Enums, FromJson) {
  const auto* type = MediaRetryNotification::ResultType_descriptor();
  // An empty want means the input must be refused. The quoted 7 is refused because a string is
  // looked up only as a name, 7.0 passes as a whole number, and 4294967296 is 2^32, beyond int32.
  struct Case {
    const char* json;
    std::optional<int32_t> want;
  } cases[] = {
      {R"("SUCCESS")", 1}, {"7", 7},     {"-3", -3},  {"7.0", 7},         {R"("success")", {}}, {R"("7")", {}},
      {"true", {}},        {"null", {}}, {"1.5", {}}, {"4294967296", {}}, {"[1]", {}},
  };
  for (const Case& c : cases) {
    auto r = enumFromJson(type, boost::json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.json;
      EXPECT_EQ(*r, *c.want) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_TRUE(r.error().is(ErrInvalidEnumJSON));
    }
  }
}

}  // namespace
}  // namespace parlo::protoutil
