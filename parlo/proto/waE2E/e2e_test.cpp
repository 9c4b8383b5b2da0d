/*
 * Guards the end-to-end message schema against drift in its names, numbers, packing, required
 * fields and declaration order. The descriptor test counts declarations and imports, and the wire
 * suite pairs bytes with their expected text form. Further tests cover decoding failures, enum
 * defaults and the JSON form. Several of them find types by name in the generated descriptor pool
 * and work through reflection, so their tables can list types without naming the generated C++
 * classes.
 */
#include <gtest/gtest.h>

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "parlo/protojson/writer.h"
#include "testing/schema_checks.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using meridian::testing::checkDecodeFails;
using meridian::testing::checkWireVector;
using meridian::testing::hexBytes;
using meridian::testing::WireVector;

TEST(E2ESchema, Declares219MessagesAnd79Enums) {
  const auto* file = WAWebProtobufsE2E::Message::descriptor()->file();
  EXPECT_EQ(file->name(), "waE2E/WAWebProtobufsE2E.proto");
  EXPECT_EQ(file->package(), "WAWebProtobufsE2E");
  auto c = meridian::testing::censusOf(file);
  EXPECT_EQ(c.messages, 219);
  // With 134 of the 219 messages at the top level, 85 are nested; in the same way 71 of the 79
  // enums are nested.
  EXPECT_EQ(c.topMessages, 134);
  EXPECT_EQ(c.enums, 79);
  EXPECT_EQ(c.topEnums, 8);
  EXPECT_EQ(c.fields, 1240);
  // This is an ASSERT because the loop below indexes the dependencies up to 6, which must exist.
  ASSERT_EQ(file->dependency_count(), 7);
  const char* imports[] = {"waAICommon/WAWebProtobufsAICommon.proto",
                           "waAICommonDeprecated/WAAICommonDeprecated.proto",
                           "waAdv/WAAdv.proto",
                           "waCompanionReg/WACompanionReg.proto",
                           "waMmsRetry/WAMmsRetry.proto",
                           "waCommon/WACommon.proto",
                           "waStatusAttributions/WAStatusAttributions.proto"};
  // Dependencies keep the order of the import statements, so reordering the imports in the schema
  // fails here as well.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(file->dependency(i)->name(), imports[i]);
}

class E2EWire : public ::testing::TestWithParam<WireVector> {};

TEST_P(E2EWire, DecodesHandBuiltBytes) { checkWireVector(GetParam()); }

// The first vector shows the nesting: 32 13 is field 6 with 19 bytes, of which 4 are the text
// "hi", 3 are the tag and length 8a 01 0c, and 12 are the context info. In the packed vectors, ac
// 02 is 44 + 2 * 128 = 300. The entries that end in false hold repeated numbers in the form the
// schema does not declare, packed where it says unpacked or the reverse; a parser must accept
// both, but a serializer writes only the declared one.
INSTANTIATE_TEST_SUITE_P(
    Vectors, E2EWire,
    ::testing::Values(
        // A reply: the quoted text is empty and still present.
        WireVector{"WAWebProtobufsE2E.Message", "32 13 0a 02 68 69 8a 01 0c 0a 01 53 12 03 70 40 73 1a 02 0a 00",
                   R"(extendedTextMessage { text: "hi" contextInfo { stanzaID: "S" participant: "p@s" )"
                   R"(quotedMessage { conversation: "" } } })"},
        // Field 17 is not declared: kept and written after the known fields.
        WireVector{"WAWebProtobufsE2E.Message", "0a 01 78 88 01 01", R"(conversation: "x" 17: 1)"},
        WireVector{
            "WAWebProtobufsE2E.Message", "c2 02 0c 0a 0a ba 03 07 0a 05 1a 03 1a 01 63",
            R"(ephemeralMessage { message { viewOnceMessageV2 { message { imageMessage { caption: "c" } } } } })"},
        WireVector{"WAWebProtobufsE2E.Message", "92 04 03 12 01 76", R"(ptvMessage { mimetype: "v" })"},
        WireVector{"WAWebProtobufsE2E.Message", "aa 04 00", "callLogMesssage { }"},
        WireVector{"WAWebProtobufsE2E.ProtocolMessage", "0a 05 0a 01 61 10 01 10 00",
                   R"(key { remoteJID: "a" fromMe: true } type: REVOKE)"},
        // Packed key indexes, and the same values as separate entries.
        WireVector{"WAWebProtobufsE2E.DeviceListMetadata", "1a 04 01 02 ac 02",
                   "senderKeyIndexes: 1 senderKeyIndexes: 2 senderKeyIndexes: 300"},
        WireVector{"WAWebProtobufsE2E.DeviceListMetadata", "18 01 18 02 18 ac 02",
                   "senderKeyIndexes: 1 senderKeyIndexes: 2 senderKeyIndexes: 300", false},
        WireVector{"WAWebProtobufsE2E.AppStateSyncKeyFingerprint", "08 07 1a 02 00 01",
                   "rawID: 7 deviceIndexes: 0 deviceIndexes: 1"},
        WireVector{"WAWebProtobufsE2E.AppStateSyncKeyFingerprint", "08 07 18 00 18 01",
                   "rawID: 7 deviceIndexes: 0 deviceIndexes: 1", false},
        // scanLengths is the one repeated number that is not packed.
        WireVector{"WAWebProtobufsE2E.ImageMessage", "b0 01 01 b0 01 02", "scanLengths: 1 scanLengths: 2"},
        WireVector{"WAWebProtobufsE2E.ImageMessage", "b2 01 02 01 02", "scanLengths: 1 scanLengths: 2", false},
        // version is a signed fixed 32-bit value.
        WireVector{"WAWebProtobufsE2E.MessageSecretMessage", "0d ff ff ff ff 12 01 69", R"(version: -1 encIV: "i")"},
        WireVector{"WAWebProtobufsE2E.InteractiveAnnotation", "30 00", "embeddedAction: false"},
        WireVector{"WAWebProtobufsE2E.ChatThemeSetting", "08 05 10 00 5a 03 0a 01 72",
                   R"(settingTimestampMS: 5 clearTheme: false solidColor { colorLight: "r" })"},
        WireVector{"WAWebProtobufsE2E.HighlyStructuredMessage.HSMLocalizableParameter",
                   "0a 01 64 12 07 0a 03 55 53 44 10 64",
                   R"(default: "d" currency { currencyCode: "USD" amount1000: 100 })"},
        WireVector{"WAWebProtobufsE2E.HighlyStructuredMessage", "0a 02 6e 73", R"(namespace: "ns")"},
        // AlbumMessage starts at field 2: a field 1 is unknown.
        WireVector{"WAWebProtobufsE2E.AlbumMessage", "10 02 08 01", "expectedImageCount: 2 1: 1"},
        WireVector{"WAWebProtobufsE2E.VideoEndCard", "0a 01 75 12 01 63 1a 01 74 22 01 70",
                   R"(username: "u" caption: "c" thumbnailImageURL: "t" profilePictureURL: "p")"}));

// Required fields are checked through the whole tree, so one incomplete card deep inside a message
// rejects the outermost record.
TEST(E2ESchema, AnIncompleteEndCardFailsTheWholeMessage) {
  using parlo::protoutil::ErrRequiredNotSet;
  // Fields 1, 3 and 4 are there, and the caption, field 2, is missing.
  checkDecodeFails("WAWebProtobufsE2E.VideoEndCard", "0a 01 75 1a 01 74 22 01 70", ErrRequiredNotSet);
  // Here 32 06 is the extended text message and a2 02 is its field 36, a card of three bytes that
  // holds only the username.
  checkDecodeFails("WAWebProtobufsE2E.Message", "32 06 a2 02 03 0a 01 75", ErrRequiredNotSet);
  // The same card inside the text of a quoted message.
  checkDecodeFails("WAWebProtobufsE2E.Message", "32 0d 8a 01 0a 1a 08 32 06 a2 02 03 0a 01 75", ErrRequiredNotSet);
  // The length says five bytes but only one follows. Truncated input is a wire format error, kept
  // apart from the missing field above.
  checkDecodeFails("WAWebProtobufsE2E.Message", "32 05 0a", parlo::protoutil::ErrInvalidWireFormat);
}

// Unset enum fields read as the first value their enum declares, which for these is 1.
TEST(E2ESchema, UnsetEnumsReadTheirFirstDeclaredValue) {
  struct Case {
    const char* type;
    const char* field;
    const char* value;
  };
  // Nested types are written with dots from the outer message down, as the lookup needs the full
  // name after the package.
  const Case cases[] = {
      {"OrderMessage", "status", "INQUIRY"},
      {"OrderMessage", "surface", "CATALOG"},
      {"StatusQuotedMessage", "type", "QUESTION_ANSWER"},
      {"HighlyStructuredMessage.HSMLocalizableParameter.HSMDateTime.HSMDateTimeComponent", "calendar", "GREGORIAN"},
      {"HighlyStructuredMessage.HSMLocalizableParameter.HSMDateTime.HSMDateTimeComponent", "dayOfWeek", "MONDAY"},
      {"PeerDataOperationRequestResponseMessage.PeerDataOperationResult.HistorySyncChunkRetryResponse", "responseCode",
       "GENERATION_ERROR"},
      {"PeerDataOperationRequestMessage.GalaxyFlowAction", "type", "NOTIFY_LAUNCH"},
      {"ContextInfo.ForwardedNewsletterMessageInfo", "contentType", "UPDATE"},
      {"MessageContextInfo", "messageAddOnExpiryType", "STATIC"},
      {"InteractiveAnnotation", "statusLinkType", "RASTERIZED_LINK_PREVIEW"},
      {"HydratedTemplateButton.HydratedURLButton", "webviewPresentation", "FULL"},
      {"ProtocolMessage", "type", "REVOKE"},
      {"PeerDataOperationRequestResponseMessage", "peerDataOperationRequestType", "UPLOAD_STICKER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    // The generated pool holds only the schemas linked into this binary, and gives null for a name
    // it does not know.
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("WAWebProtobufsE2E.") + c.type);
    // A failed ASSERT leaves the whole test, so the cases after a misspelt name do not run.
    ASSERT_NE(desc, nullptr);
    const auto* field = desc->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // The prototype belongs to the factory and is shared; New gives a separate message that the
    // caller owns.
    std::unique_ptr<google::protobuf::Message> msg(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
    // Absence is checked first, so that the value read next is known to be the default and not a
    // stored one.
    EXPECT_FALSE(msg->GetReflection()->HasField(*msg, field));
    EXPECT_EQ(msg->GetReflection()->GetEnum(*msg, field)->name(), c.value);
  }
}

// The words namespace and default are reserved in C++, so the generated accessors end in an
// underscore. Only the C++ names change: the bytes still hold field 1 as "ns", then field 6 with a
// three-byte parameter whose field 1 is "d".
TEST(E2ESchema, FieldsNamedAfterCppKeywordsCompile) {
  WAWebProtobufsE2E::HighlyStructuredMessage hsm;
  hsm.set_namespace_("ns");
  hsm.add_localizableparams()->set_default_("d");
  EXPECT_EQ(hsm.SerializeAsString(), hexBytes("0a 02 6e 73 32 03 0a 01 64"));
  EXPECT_EQ(hsm.localizableparams(0).default_(), "d");
}

// The schema's names and declaration order as the gateway's JSON form shows them.
TEST(E2ESchema, JsonFormFollowsTheDeclaredNamesAndOrder) {
  struct Case {
    const char* type;
    const char* hex;
    const char* json;
  };
  // The cases fix several rules of the JSON form. A oneof is an object under its own name and
  // comes before the plain fields, or null when nothing is set. Enums are numbers, bytes are
  // base64 (the byte 01 becomes "AQ=="), and unknown fields such as 17 are left out. Values that
  // are present but empty or zero are kept. Order follows declaration, not number: in
  // OrderMessage, contextInfo is field 17 and still precedes messageVersion, field 12.
  const Case cases[] = {
      {"Message", "32 04 0a 02 68 69", R"({"extendedTextMessage":{"text":"hi"}})"},
      {"Message", "fa 01 03 0a 01 61 9a 02 03 1a 01 01",
       R"({"deviceSentMessage":{"destinationJID":"a"},"messageContextInfo":{"messageSecret":"AQ=="}})"},
      {"Message", "aa 04 00", R"({"callLogMesssage":{}})"},
      {"Message", "0a 01 78 88 01 01", R"({"conversation":"x"})"},
      {"EmbeddedContent", "", R"({"Content":null})"},
      {"HighlyStructuredMessage.HSMLocalizableParameter", "0a 01 64 12 07 0a 03 55 53 44 10 64",
       R"({"ParamOneof":{"Currency":{"currencyCode":"USD","amount1000":100}},"default":"d"})"},
      {"ProtocolMessage", "0a 05 0a 01 61 10 01 10 00", R"({"key":{"remoteJID":"a","fromMe":true},"type":0})"},
      {"InteractiveMessage.Header", "0a 01 74 32 01 01", R"({"Media":{"JPEGThumbnail":"AQ=="},"title":"t"})"},
      {"OrderMessage", "60 02 8a 01 02 0a 00", R"({"contextInfo":{"stanzaID":""},"messageVersion":2})"},
      {"ButtonsResponseMessage", "0a 01 62 12 00", R"({"Response":{"SelectedDisplayText":""},"selectedButtonID":"b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("WAWebProtobufsE2E.") + c.type);
    ASSERT_NE(desc, nullptr);
    std::unique_ptr<google::protobuf::Message> msg(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
    // Decoding must succeed before the JSON is compared, or a bad hex string would look like a
    // writer error.
    ASSERT_TRUE(parlo::protoutil::unmarshal(hexBytes(c.hex), *msg).has_value());
    // The strings are compared exactly, so member order and spacing count too.
    EXPECT_EQ(parlo::protojson::toJson(*msg), c.json);
  }
}

}  // namespace
