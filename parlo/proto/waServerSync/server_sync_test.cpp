/*
 * Pins the server-sync schema from two sides: its descriptor (file name, package, declaration
 * counts) and its wire form. Hand-written hex bytes go through the shared checkers together with
 * the text they must decode to, so a renumbered or retyped field shows up as a mismatch. The
 * remaining tests cover malformed bytes, an enum number the schema does not declare, and reads
 * through submessages that are not set.
 */
#include <gtest/gtest.h>

#include "parlo/protoutil/enums.h"
#include "testing/schema_checks.h"
#include "waServerSync/WAServerSync.pb.h"

namespace {

using meridian::testing::checkDecodeFails;
using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(ServerSyncSchema, DeclaresElevenMessagesAndOneEnum) {
  const auto* file = WAServerSync::SyncdPatch::descriptor()->file();
  EXPECT_EQ(file->name(), "waServerSync/WAServerSync.proto");
  EXPECT_EQ(file->package(), "WAServerSync");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 11);
  // Equal to the total above, so no message is nested in another.
  EXPECT_EQ(c.topMessages, 11);
  EXPECT_EQ(c.enums, 1);
  EXPECT_EQ(c.fields, 31);
}

class ServerSyncWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(ServerSyncWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// A vector gives a message type, its bytes in hex and the expected text form. In the external
// blob, 20 80 01 is tag 0x20 (field 4, varint) followed by 128. In the snapshot, 12 00 is a record
// of length zero: it still counts as an element, hence the second records { }.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ServerSyncWire,
    ::testing::Values(
        WireVector{"WAServerSync.SyncdMutation", "08 01 12 0f 0a 03 0a 01 69 12 03 0a 01 76 1a 03 0a 01 6b",
                   R"(operation: REMOVE record { index { blob: "i" } value { blob: "v" } keyID { ID: "k" } })"},
        // An operation the enum does not declare is kept and written back unchanged.
        WireVector{"WAServerSync.SyncdMutation", "08 02", "1: 2"},
        // A patch that the system sends has no version; here one that arrives with every
        // other kind of field, an empty debug blob and an undeclared field 15.
        WireVector{"WAServerSync.SyncdPatch", "0a 02 08 07 22 02 ab cd 3a 05 08 01 12 01 78 40 03 4a 00 78 01",
                   R"(version { version: 7 } snapshotMAC: "\253\315" exitCode { code: 1 text: "x" } )"
                   R"(deviceIndex: 3 clientDebugData: "" 15: 1)"},
        WireVector{
            "WAServerSync.SyncdPatch", "12 02 08 00 1a 03 12 01 70 2a 01 6d 32 03 0a 01 6b",
            R"(mutations { operation: SET } externalMutations { directPath: "p" } patchMAC: "m" keyID { ID: "k" })"},
        WireVector{
            "WAServerSync.ExternalBlobReference", "0a 01 6d 12 02 2f 70 1a 01 68 20 80 01 2a 01 73 32 01 65",
            R"(mediaKey: "m" directPath: "/p" handle: "h" fileSizeBytes: 128 fileSHA256: "s" fileEncSHA256: "e")"},
        WireVector{"WAServerSync.SyncdSnapshot", "0a 02 08 01 12 05 0a 03 0a 01 69 12 00 1a 01 6d 22 03 0a 01 6b",
                   R"(version { version: 1 } records { index { blob: "i" } } records { } mac: "m" keyID { ID: "k" })"},
        WireVector{"WAServerSync.SyncdMutations", "0a 02 08 00 0a 00", "mutations { operation: SET } mutations { }"}));

TEST(ServerSyncSchema, RejectsBytesThatAreNoWireFormat) {
  // Field 1 announces five bytes but just one follows.
  checkDecodeFails("WAServerSync.SyncdPatch", "0a 05 08", parlo::protoutil::ErrInvalidWireFormat);
  // 0x0f is field 1 with wire type 7, which protobuf does not define.
  checkDecodeFails("WAServerSync.SyncdRecord", "0f", parlo::protoutil::ErrInvalidWireFormat);
}

TEST(ServerSyncSchema, AnUndeclaredOperationReadsAsItsNumber) {
  WAServerSync::SyncdMutation m;
  ASSERT_TRUE(parlo::protoutil::unmarshal(meridian::testing::hexBytes("08 02"), m).has_value());
  // Proto2 enums are closed: the parser puts the 2 among the unknown fields, and operation() would
  // read as SET. enumNumber still finds it.
  EXPECT_EQ(parlo::protoutil::enumNumber(m, WAServerSync::SyncdMutation::kOperationFieldNumber), 2);
  EXPECT_EQ(parlo::protoutil::enumText(WAServerSync::SyncdMutation::SyncdOperation_descriptor(), 2), "2");
}

TEST(ServerSyncSchema, ReadsThroughAbsentRecords) {
  WAServerSync::SyncdPatch patch;
  // Getters of unset submessages return a default instance, so the chain needs no presence checks
  // and sets nothing in patch.
  EXPECT_EQ(patch.version().version(), 0u);
  EXPECT_EQ(patch.keyid().id(), "");
  WAServerSync::SyncdMutation m;
  EXPECT_EQ(m.operation(), WAServerSync::SyncdMutation::SET);
  EXPECT_EQ(m.record().value().blob(), "");
}

}  // namespace
