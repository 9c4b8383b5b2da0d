/*
 * Checks the chat lock settings schema by its declaration counts and by two hand-written encodings
 * run through checkWireVector.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waChatLockSettings/WAWebProtobufsChatLockSettings.pb.h"

namespace {

using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(ChatLockSettingsSchema, DeclaresOneMessage) {
  const auto* file = WAWebProtobufsChatLockSettings::ChatLockSettings::descriptor()->file();
  EXPECT_EQ(file->name(), "waChatLockSettings/WAWebProtobufsChatLockSettings.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsChatLockSettings");
  auto c = meridian::testing::censusOf(file);
  // The counts cover this file's own declarations. The message type of secretCode and the enum of
  // its transformer are declared elsewhere, so they add nothing here.
  EXPECT_EQ(c.messages, 1);
  EXPECT_EQ(c.enums, 0);
  EXPECT_EQ(c.fields, 2);
}

class ChatLockSettingsWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(ChatLockSettingsWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// In the first vector 12 02 opens a two-byte secretCode, whose 10 01 sets its field 2,
// transformer, to 1. The second leaves secretCode out, so the expected text has no entry for it.
INSTANTIATE_TEST_SUITE_P(Vectors, ChatLockSettingsWire,
                         ::testing::Values(
                             // false is present and travels.
                             WireVector{"WAWebProtobufsChatLockSettings.ChatLockSettings", "08 00 12 02 10 01",
                                        "hideLockedChats: false secretCode { transformer: PBKDF2_HMAC_SHA512 }"},
                             WireVector{"WAWebProtobufsChatLockSettings.ChatLockSettings", "08 01",
                                        "hideLockedChats: true"}));

}  // namespace
