/*
 * Checks the user-password schema: its declaration counts, hand-built wire bytes, and above all
 * the oneof that holds a transformer argument's value. The vectors cover that oneof on the wire,
 * and the last test covers it through the generated accessors.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waUserPassword/WAWebProtobufsUserPassword.pb.h"

namespace {

using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(UserPasswordSchema, DeclaresThreeMessagesAndTwoEnums) {
  const auto* file = WAWebProtobufsUserPassword::UserPassword::descriptor()->file();
  EXPECT_EQ(file->name(), "waUserPassword/WAWebProtobufsUserPassword.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsUserPassword");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 3);
  // UserPassword alone is at the top; TransformerArg and its Value are nested inside it.
  EXPECT_EQ(c.topMessages, 1);
  EXPECT_EQ(c.enums, 2);
}

class UserPasswordWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(UserPasswordWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// In the first vector, e8 07 is the varint 1000: 0x68 + 7 * 128. The vector with both oneof
// members carries false because the decoded message keeps just the integer and would be written as
// 10 05. Empty input is a valid Value with no member held.
INSTANTIATE_TEST_SUITE_P(
    Vectors, UserPasswordWire,
    ::testing::Values(
        WireVector{"WAWebProtobufsUserPassword.UserPassword",
                   "08 01 10 02 1a 0b 0a 04 73 61 6c 74 12 03 0a 01 73 1a 08 0a 01 69 12 03 10 e8 07 22 02 00 ff",
                   R"(encoding: UTF8_BROKEN transformer: PBKDF2_HMAC_SHA384 )"
                   R"(transformerArg { key: "salt" value { asBlob: "s" } } )"
                   R"(transformerArg { key: "i" value { asUnsignedInteger: 1000 } } transformedData: "\000\377")"},
        // A member set to zero is still the member the oneof holds.
        WireVector{"WAWebProtobufsUserPassword.UserPassword.TransformerArg.Value", "10 00", "asUnsignedInteger: 0"},
        // Both members on the wire: the one that came last wins.
        WireVector{"WAWebProtobufsUserPassword.UserPassword.TransformerArg.Value", "0a 01 61 10 05",
                   "asUnsignedInteger: 5", false},
        WireVector{"WAWebProtobufsUserPassword.UserPassword.TransformerArg.Value", "", ""}));

TEST(UserPasswordSchema, OneofReadsGiveAMemberOnlyWhileItIsHeld) {
  WAWebProtobufsUserPassword::UserPassword::TransformerArg::Value v;
  EXPECT_EQ(v.value_case(), WAWebProtobufsUserPassword::UserPassword::TransformerArg::Value::VALUE_NOT_SET);
  v.set_asblob("x");
  // Setting one member clears the other, and zero counts as a held value. The string getter below
  // therefore falls back to its empty default.
  v.set_asunsignedinteger(0);
  EXPECT_EQ(v.value_case(), WAWebProtobufsUserPassword::UserPassword::TransformerArg::Value::kAsUnsignedInteger);
  EXPECT_EQ(v.asblob(), "");
  WAWebProtobufsUserPassword::UserPassword p;
  EXPECT_EQ(p.transformer(), WAWebProtobufsUserPassword::UserPassword::NONE);
  EXPECT_EQ(p.encoding(), WAWebProtobufsUserPassword::UserPassword::UTF8);
}

}  // namespace
