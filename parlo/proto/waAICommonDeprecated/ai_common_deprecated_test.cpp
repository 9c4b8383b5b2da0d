/*
 * Checks the deprecated AI schema against fixed counts and hand-written encodings, and checks how
 * an unset oneof reads. Each vector gives a message by its full name, with the parents of a nested
 * one, and goes through the single parameterized test to checkWireVector. The census and oneof
 * tests use the generated classes directly.
 */
#include <gtest/gtest.h>

#include "testing/schema_checks.h"
#include "waAICommonDeprecated/WAAICommonDeprecated.pb.h"

namespace {

using meridian::testing::checkWireVector;
using meridian::testing::WireVector;

// Ten top-level messages and six nested ones; two top-level enums and four nested ones.
TEST(AICommonDeprecatedSchema, Declares16MessagesAnd6Enums) {
  const auto* file = WAAICommonDeprecated::AIRichResponseSubMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "waAICommonDeprecated/WAAICommonDeprecated.proto");
  EXPECT_EQ(file->package(), "WAAICommonDeprecated");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 16);
  EXPECT_EQ(c.topMessages, 10);
  EXPECT_EQ(c.enums, 6);
  EXPECT_EQ(c.topEnums, 2);
}

class AICommonDeprecatedWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(AICommonDeprecatedWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// The first vector nests by length: 52 0b opens an 11-byte field 10, 0a 07 the 7-byte
// itemsMetadata, 0a 05 the reel item and 0a 03 its title, which leaves 10 01 for contentType.
// Doubles are little-endian, so a closing f8 3f gives 1.5, and a lone 80 in the last byte gives
// -0, whose sign must survive. In the table, each outer 0a starts a new row.
INSTANTIATE_TEST_SUITE_P(
    Vectors, AICommonDeprecatedWire,
    ::testing::Values(
        WireVector{"WAAICommonDeprecated.AIRichResponseSubMessage",
                   "08 09 1a 01 74 52 0b 0a 07 0a 05 0a 03 52 65 65 10 01",
                   R"(messageType: AI_RICH_RESPONSE_CONTENT_ITEMS messageText: "t" contentItemsMetadata { )"
                   R"(itemsMetadata { reelItem { title: "Ree" } } contentType: CAROUSEL })"},
        WireVector{"WAAICommonDeprecated.AIRichResponseLatexMetadata.AIRichResponseLatexExpression",
                   "0a 01 78 19 00 00 00 00 00 00 f8 3f 49 00 00 00 00 00 00 00 80",
                   R"(latexExpression: "x" width: 1.5 imageTrailingPadding: -0)"},
        WireVector{
            "WAAICommonDeprecated.AIRichResponseCodeMetadata", "0a 02 67 6f 12 05 08 01 12 01 66",
            R"(codeLanguage: "go" codeBlocks { highlightType: AI_RICH_RESPONSE_CODE_HIGHLIGHT_KEYWORD codeContent: "f" })"},
        WireVector{"WAAICommonDeprecated.AIRichResponseTableMetadata", "0a 06 0a 01 61 0a 01 62 0a 02 10 01",
                   R"(rows { items: "a" items: "b" } rows { isHeading: true })"}));

TEST(AICommonDeprecatedSchema, AnEmptyContentItemHoldsNoMember) {
  WAAICommonDeprecated::AIRichResponseContentItemsMetadata::AIRichResponseContentItemMetadata item;
  EXPECT_EQ(item.aIRichResponseContentItem_case(),
            WAAICommonDeprecated::AIRichResponseContentItemsMetadata::AIRichResponseContentItemMetadata::
                AIRICHRESPONSECONTENTITEM_NOT_SET);
  // Reading an unset oneof member returns its default instance and does not select it, so the
  // title is empty here. Only the case tells an unset member from a reel item without a title.
  EXPECT_EQ(item.reelitem().title(), "");
}

}  // namespace
