/*
 * Checks the schema that maps phone numbers to LIDs: its size, its wire form with large numbers,
 * and the refusal of an incomplete mapping.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace {

using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(LidMigrationSchema, DeclaresTwoMessages) {
  const auto* file = WAWebProtobufLidMigrationSyncPayload::LIDMigrationMapping::descriptor()->file();
  EXPECT_EQ(file->name(), "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufLidMigrationSyncPayload");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 2);
  EXPECT_EQ(c.enums, 0);
  // Three fields belong to the mapping and two to the payload that carries it.
  EXPECT_EQ(c.fields, 5);
}

class LidMigrationWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(LidMigrationWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// In the first vector 0a 10 opens a 16-byte mapping: two numbers, each one tag byte and a
// seven-byte varint. It has no latestLid and still decodes, so that field is optional.
INSTANTIATE_TEST_SUITE_P(
    Vectors, LidMigrationWire,
    ::testing::Values(
        // 5511999990000 and a 15-digit LID: both beyond 32 bits.
        WireVector{"WAWebProtobufLidMigrationSyncPayload.LIDMigrationMappingSyncPayload",
                   "0a 10 08 f0 d1 b4 e6 b5 a0 01 10 b1 e5 e7 87 88 8e 30 10 07",
                   "pnToLidMappings { pn: 5511999990000 assignedLid: 211589432734385 } chatDbMigrationTimestamp: 7"},
        WireVector{"WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping", "08 01 10 02 18 03",
                   "pn: 1 assignedLid: 2 latestLid: 3"}));

// The inner record 08 01 sets only pn. The required check reaches into repeated records, so one
// bad mapping fails the whole payload.
TEST(LidMigrationSchema, AMappingWithoutItsAssignedLidDoesNotDecode) {
  meridian::testing::checkDecodeFails("WAWebProtobufLidMigrationSyncPayload.LIDMigrationMappingSyncPayload",
                                      "0a 02 08 01", parlo::protoutil::ErrRequiredNotSet);
}

}  // namespace
