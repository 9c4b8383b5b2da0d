/*
 * Pins the compiled AI schema in two ways: by counting what its file declares, and by feeding
 * short hand-written encodings to checkWireVector together with the text each should decode to.
 * The census notices an added or dropped declaration, while the vectors tie field numbers and enum
 * values to names in the messages they cover. The parameterized suite runs its one test body once
 * per vector.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waAICommon/WAWebProtobufsAICommon.pb.h"

namespace {

using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

TEST(AICommonSchema, Declares76MessagesAnd33Enums) {
  const auto* file = WAWebProtobufsAICommon::BotMetadata::descriptor()->file();
  EXPECT_EQ(file->name(), "waAICommon/WAWebProtobufsAICommon.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsAICommon");
  auto c = meridian::testing::censusOf(file);
  // The total in each pair includes nested declarations, so 76 messages with 53 at top level
  // leaves 23 nested ones, and 33 enums with 5 at top level leaves 28.
  EXPECT_EQ(c.messages, 76);
  EXPECT_EQ(c.topMessages, 53);
  EXPECT_EQ(c.enums, 33);
  EXPECT_EQ(c.topEnums, 5);
  EXPECT_EQ(c.fields, 263);
}

class AICommonWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(AICommonWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// A tag is the field number times 8 plus the wire type: ba 3e is 58 + 62 * 128 = 7994, so field
// 999 with wire type 2. In the 08 2a vector the enum has no value 42, so the number is kept as an
// unknown field and printed under its field number, 1. Repeated capabilities stay in wire order
// (65, 11, 21), and nine ff bytes followed by 01 make the largest uint64.
INSTANTIATE_TEST_SUITE_P(
    Vectors, AICommonWire,
    ::testing::Values(
        WireVector{"WAWebProtobufsAICommon.BotMetadata", "12 02 70 31 42 01 7a a2 01 01 00 ba 3e 01 01",
                   R"(personaID: "p1" timezone: "z" aiConversationContext: "\000" internalMetadata: "\001")"},
        // 45 comes after the gap 42 to 44 of the entry points; 42 is one of the gap.
        WireVector{"WAWebProtobufsAICommon.BotMessageSharingInfo", "08 2d 10 03",
                   "botEntryPointOrigin: META_AI_SETTINGS forwardScore: 3"},
        WireVector{"WAWebProtobufsAICommon.BotMessageSharingInfo", "08 2a", "1: 42"},
        WireVector{"WAWebProtobufsAICommon.BotCapabilityMetadata", "08 41 08 0b 08 15",
                   "capabilities: AI_SUBSCRIPTION_METERING_ENABLED capabilities: WA_IG_1P_PLUGIN_RANKING_UPDATE_1 "
                   "capabilities: RICH_RESPONSE_SUB_HEADING"},
        WireVector{"WAWebProtobufsAICommon.ForwardedAIBotMessageInfo", "0a 01 62 12 01 6a 1a 01 63",
                   R"(botName: "b" botJID: "j" creatorName: "c")"},
        WireVector{"WAWebProtobufsAICommon.BotFeedbackMessage",
                   "0a 05 0a 01 61 10 01 10 01 20 ff ff ff ff ff ff ff ff ff 01 3a 04 4a 02 3a 00",
                   R"(messageKey { remoteJID: "a" fromMe: true } kind: BOT_FEEDBACK_NEGATIVE_GENERIC )"
                   R"(kindNegative: 18446744073709551615 sideBySideSurveyMetadata { metaAiAnalyticsData { )"
                   R"(cardImpressionEvent { } } })"},
        WireVector{"WAWebProtobufsAICommon.AIRichResponseUnifiedResponse", "0a 03 7b 7d 0a", R"(data: "{}\n")"}));

}  // namespace
