/*
 * Checks the schema of stored web messages: declaration counts, two hand-built wire vectors, the
 * required key, and what enum getters return when nothing was set.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace {

using meridian::testing::checkDecodeFails;
using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(WebSchema, Declares30MessagesAnd10NestedEnums) {
  const auto* file = WAWebProtobufsWeb::WebMessageInfo::descriptor()->file();
  EXPECT_EQ(file->name(), "waWeb/WAWebProtobufsWeb.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsWeb");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 30);
  EXPECT_EQ(c.enums, 10);
  EXPECT_EQ(c.topEnums, 0);
  EXPECT_EQ(WAWebProtobufsWeb::WebMessageInfo::descriptor()->field_count(), 72);
  EXPECT_EQ(WAWebProtobufsWeb::WebMessageInfo::StubType_descriptor()->value_count(), 226);
}

class WebWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(WebWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// Tags above field 15 take two bytes: c0 01 is 192, or field 24 as a varint, and its value e1 01
// is stub type 225. The 10 00 inside the key keeps fromMe present as false. The undeclared field 7
// survives as an unknown field.
INSTANTIATE_TEST_SUITE_P(
    Vectors, WebWire,
    ::testing::Values(
        WireVector{"WAWebProtobufsWeb.WebMessageInfo",
                   "0a 08 0a 01 61 10 00 1a 01 49 12 04 0a 02 68 69 18 80 e2 cf aa 06 20 04 c0 01 e1 01 a0 02 02",
                   R"(key { remoteJID: "a" fromMe: false ID: "I" } message { conversation: "hi" } )"
                   R"(messageTimestamp: 1700000000 status: READ messageStubType: SCHEDULED_MESSAGE_CREATED )"
                   R"(bizPrivacyStatus: FB)"},
        // Field 7 is not declared.
        WireVector{"WAWebProtobufsWeb.WebMessageInfo", "0a 03 1a 01 49 38 01", R"(key { ID: "I" } 7: 1)"}));

// The bytes hold just the content, a conversation of "hi"; the key is a required field.
TEST(WebSchema, AStoredMessageWithoutKeyDoesNotDecode) {
  checkDecodeFails("WAWebProtobufsWeb.WebMessageInfo", "12 04 0a 02 68 69", parlo::protoutil::ErrRequiredNotSet);
}

TEST(WebSchema, UnsetEnumsReadZero) {
  WAWebProtobufsWeb::WebMessageInfo m;
  // An unset status is indistinguishable from ERROR through the getter; has_status() tells them
  // apart.
  EXPECT_EQ(m.status(), WAWebProtobufsWeb::WebMessageInfo::ERROR);
  EXPECT_EQ(m.bizprivacystatus(), WAWebProtobufsWeb::WebMessageInfo::E2EE);
  EXPECT_EQ(m.messagestubtype(), WAWebProtobufsWeb::WebMessageInfo::UNKNOWN);
}

}  // namespace
