/*
 * Checks the snapshot-recovery schema through its descriptor and through wire vectors, which one
 * parameterized test decodes and compares with their text form.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace {

using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(SnapshotRecoverySchema, DeclaresThreeMessages) {
  const auto* file = WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery::descriptor()->file();
  EXPECT_EQ(file->name(), "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsSyncdSnapshotRecovery");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 3);
  EXPECT_EQ(c.enums, 0);
  // One field in the version record, three in the plaintext record and four in the recovery
  // message. The vectors below set each of the eight at least once.
  EXPECT_EQ(c.fields, 8);
}

class SnapshotRecoveryWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(SnapshotRecoveryWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// The closing 22 00 in the first vector is a hash of length zero. It is present on the wire, so
// the text form shows it as an empty string instead of leaving it out.
INSTANTIATE_TEST_SUITE_P(
    Vectors, SnapshotRecoveryWire,
    ::testing::Values(WireVector{"WAWebProtobufsSyncdSnapshotRecovery.SyncdSnapshotRecovery",
                                 "0a 02 08 09 12 07 72 65 67 75 6c 61 72 1a 09 0a 04 0a 02 5b 5d 12 01 6b 22 00",
                                 R"(version { version: 9 } collectionName: "regular" )"
                                 R"(mutationRecords { value { index: "[]" } keyID: "k" } collectionLthash: "")"},
                      // The package's own version record has the same wire form as the server-sync one.
                      WireVector{"WAWebProtobufsSyncdSnapshotRecovery.SyncdVersion", "08 09", "version: 9"},
                      WireVector{"WAWebProtobufsSyncdSnapshotRecovery.SyncdPlainTextRecord", "1a 01 6d",
                                 R"(mac: "m")"}));

}  // namespace
