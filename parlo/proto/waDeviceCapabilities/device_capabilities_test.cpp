/*
 * Pins the shape of the device capabilities schema and its wire format. The first test counts what
 * the generated descriptor declares, the parameterized suite hands byte strings with their
 * expected text form to the shared checker, and the last test reads enum fields from a message
 * where nothing was set.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.pb.h"

namespace {

using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(DeviceCapabilitiesSchema, DeclaresFiveMessagesAndThreeEnums) {
  const auto* file = WAWebProtobufsDeviceCapabilities::DeviceCapabilities::descriptor()->file();
  EXPECT_EQ(file->name(), "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsDeviceCapabilities");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 5);
  // One top-level message out of five means the other four are nested inside DeviceCapabilities.
  EXPECT_EQ(c.topMessages, 1);
  EXPECT_EQ(c.enums, 3);
  EXPECT_EQ(c.fields, 14);
}

class DeviceCapabilitiesWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(DeviceCapabilitiesWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// In the first vector, 1a 0f opens a 15-byte businessBroadcast: two bytes for each flag, one for
// tag 28 and ten for the value -1.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DeviceCapabilitiesWire,
    ::testing::Values(
        // A negative int32 travels as a ten-byte varint; an empty record is present.
        WireVector{"WAWebProtobufsDeviceCapabilities.DeviceCapabilities",
                   "08 01 12 02 08 05 1a 0f 08 01 10 00 28 ff ff ff ff ff ff ff ff ff 01 22 00 28 02 32 02 08 02",
                   "chatLockSupportLevel: MINIMAL lidMigration { chatDbMigrationTimestamp: 5 } "
                   "businessBroadcast { importListEnabled: true companionSupportEnabled: false recipientLimit: -1 } "
                   "userHasAvatar { } memberNameTagPrimarySupport: SENDER_ENABLED aiThread { supportLevel: FULL }"},
        WireVector{"WAWebProtobufsDeviceCapabilities.DeviceCapabilities.BusinessBroadcast", "18 01 20 00 28 64",
                   "campaignSyncEnabled: true insightsSyncEnabled: false recipientLimit: 100"}));

TEST(DeviceCapabilitiesSchema, UnsetLevelsReadAsTheirFirstValue) {
  WAWebProtobufsDeviceCapabilities::DeviceCapabilities d;
  EXPECT_EQ(d.chatlocksupportlevel(), WAWebProtobufsDeviceCapabilities::DeviceCapabilities::NONE);
  EXPECT_EQ(d.membernametagprimarysupport(), WAWebProtobufsDeviceCapabilities::DeviceCapabilities::DISABLED);
  // Reading through the unset aiThread uses its default instance, so the value alone does not tell
  // an absent record from a level set to NONE.
  EXPECT_EQ(d.aithread().supportlevel(), WAWebProtobufsDeviceCapabilities::DeviceCapabilities::AiThread::NONE);
}

}  // namespace
