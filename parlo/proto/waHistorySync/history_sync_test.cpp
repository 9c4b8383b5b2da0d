/*
 * Checks the history sync schema by its declaration counts, by decoding small blobs, and by blobs
 * that must be refused because a required field is missing. The refusals go from the top record
 * down to a stored message inside a conversation.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace {

using meridian::testing::checkDecodeFails;
using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(HistorySyncSchema, Declares16MessagesAnd8Enums) {
  const auto* file = WAWebProtobufsHistorySync::HistorySync::descriptor()->file();
  EXPECT_EQ(file->name(), "waHistorySync/WAWebProtobufsHistorySync.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsHistorySync");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 16);
  // Equal counts mean that no message is nested, while six of the eight enums are.
  EXPECT_EQ(c.topMessages, 16);
  EXPECT_EQ(c.enums, 8);
  EXPECT_EQ(c.topEnums, 2);
  EXPECT_EQ(WAWebProtobufsHistorySync::HistorySync::HistorySyncType_descriptor()->value_count(), 7);
}

class HistorySyncWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(HistorySyncWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// In the second vector the lengths fit inside each other: the conversation has 0x14 = 20 bytes,
// its history entry 0x0f = 15, and the stored message 0x0b = 11, made of a 5-byte key and a 6-byte
// message.
INSTANTIATE_TEST_SUITE_P(
    Vectors, HistorySyncWire,
    ::testing::Values(
        WireVector{"WAWebProtobufsHistorySync.HistorySync", "08 04 28 01 30 64 3a 06 0a 01 61 12 01 4e",
                   R"(syncType: PUSH_NAME chunkOrder: 1 progress: 100 pushnames { ID: "a" pushname: "N" })"},
        WireVector{"WAWebProtobufsHistorySync.HistorySync",
                   "08 02 12 14 0a 01 63 12 0f 0a 0b 0a 03 1a 01 49 12 04 0a 02 68 69 10 01",
                   R"(syncType: FULL conversations { ID: "c" messages { message { key { ID: "I" } )"
                   R"(message { conversation: "hi" } } msgOrderID: 1 } })"}));

TEST(HistorySyncSchema, AMissingRequiredFieldAtAnyDepthFailsTheBlob) {
  using parlo::protoutil::ErrRequiredNotSet;
  // Only chunkOrder is set, so the required syncType is missing.
  checkDecodeFails("WAWebProtobufsHistorySync.HistorySync", "28 01", ErrRequiredNotSet);
  // A conversation without its ID.
  checkDecodeFails("WAWebProtobufsHistorySync.HistorySync", "08 00 12 00", ErrRequiredNotSet);
  // A stored message without its key.
  checkDecodeFails("WAWebProtobufsHistorySync.HistorySync", "08 02 12 0d 0a 01 63 12 08 0a 06 12 04 0a 02 68 69",
                   ErrRequiredNotSet);
}

}  // namespace
