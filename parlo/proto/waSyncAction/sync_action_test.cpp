/*
 * Holds the sync-action schema to fixed declaration counts and to hand-built wire bytes. The
 * vectors run through one parameterized test that compares decoded messages with their text form.
 * Separate tests fix two proto2 behaviors that callers depend on: a missing required field rejects
 * the whole record, however deep it sits, and an unset enum reads as the first value its type
 * declares.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace {

using meridian::testing::checkDecodeFails;
using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(SyncActionSchema, Declares94MessagesAnd26Enums) {
  const auto* file = WAWebProtobufSyncAction::SyncActionData::descriptor()->file();
  EXPECT_EQ(file->name(), "waSyncAction/WAWebProtobufSyncAction.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufSyncAction");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 94);
  EXPECT_EQ(c.enums, 26);
  EXPECT_EQ(c.topEnums, 3);
}

class SyncActionWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(SyncActionWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// In the mute vector, the nine ff bytes and 01 are the ten-byte varint of -1, the form a negative
// number takes in a plain integer field. The packed reordering vector carries false because its
// bytes cannot come back: once decoded, the two IDs are written as 08 01 08 02, not as 0a 02 01
// 02.
INSTANTIATE_TEST_SUITE_P(
    Vectors, SyncActionWire,
    ::testing::Values(
        // A mute action as the system writes it: padding present and empty, version 2.
        WireVector{"WAWebProtobufSyncAction.SyncActionData",
                   "0a 02 5b 5d 12 12 08 e8 07 22 0d 08 01 10 ff ff ff ff ff ff ff ff ff 01 1a 00 20 02",
                   R"(index: "[]" value { timestamp: 1000 muteAction { muted: true muteEndTimestamp: -1 } } )"
                   R"(padding: "" version: 2)"},
        WireVector{"WAWebProtobufSyncAction.SyncActionValue",
                   "8a 01 11 08 01 12 0d 08 05 1a 09 0a 05 0a 01 61 10 01 10 05",
                   R"(archiveChatAction { archived: true messageRange { lastMessageTimestamp: 5 )"
                   R"(messages { key { remoteJID: "a" fromMe: true } timestamp: 5 } } })"},
        WireVector{"WAWebProtobufSyncAction.SyncActionValue", "72 07 0a 01 78 10 03 38 05",
                   R"(labelEditAction { name: "x" color: 3 type: CUSTOM })"},
        // Not packed: one entry per element, though a packed run decodes too.
        WireVector{"WAWebProtobufSyncAction.LabelReorderingAction", "08 01 08 02",
                   "sortedLabelIDs: 1 sortedLabelIDs: 2"},
        WireVector{"WAWebProtobufSyncAction.LabelReorderingAction", "0a 02 01 02",
                   "sortedLabelIDs: 1 sortedLabelIDs: 2", false},
        WireVector{"WAWebProtobufSyncAction.StatusPrivacyAction", "08 04 12 01 61 2a 05 0a 01 6c 20 01 30 02 30 03",
                   R"(mode: CUSTOM_LIST userJID: "a" customLists { listID: "l" isSelected: true } modes: CONTACTS )"
                   R"(modes: CLOSE_FRIENDS)"},
        WireVector{"WAWebProtobufSyncAction.PaymentTosAction", "08 00 10 01",
                   "paymentNotice: BR_PAY_PRIVACY_POLICY accepted: true"}));

// Required fields are checked through nested messages too. In the last case, tag ea 04 is field 77
// of the value, and its three bytes are the same incomplete action as in the first case, so the
// outer record fails although its own fields are well formed.
TEST(SyncActionSchema, AMissingRequiredFieldFailsTheWholeRecord) {
  using parlo::protoutil::ErrRequiredNotSet;
  checkDecodeFails("WAWebProtobufSyncAction.InteractiveMessageAction", "12 01 61", ErrRequiredNotSet);
  // Field 1 is present here even though its value is 0; what is missing is accepted, field 2.
  checkDecodeFails("WAWebProtobufSyncAction.PaymentTosAction", "08 00", ErrRequiredNotSet);
  // The action inside the value of a mutation's plaintext.
  checkDecodeFails("WAWebProtobufSyncAction.SyncActionData", "12 06 ea 04 03 12 01 61", ErrRequiredNotSet);
}

// With no value on the wire, a proto2 getter returns the first declared enum value, which here is
// not number 0. The has_ accessor is what tells an unset field from one set to that value.
TEST(SyncActionSchema, EnumsThatDoNotStartAtZeroReadTheirFirstValue) {
  WAWebProtobufSyncAction::InteractiveMessageAction a;
  EXPECT_EQ(a.type(), WAWebProtobufSyncAction::InteractiveMessageAction::DISABLE_CTA);
  WAWebProtobufSyncAction::BusinessBroadcastCampaignAction b;
  EXPECT_EQ(b.status(), WAWebProtobufSyncAction::DRAFT);
  WAWebProtobufSyncAction::NoteEditAction n;
  EXPECT_EQ(n.type(), WAWebProtobufSyncAction::NoteEditAction::UNSTRUCTURED);
}

}  // namespace
