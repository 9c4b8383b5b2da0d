// The compiled schemas against their field tables: type counts per file, naming rules that
// hold across all of them, and wire vectors written by hand from the tables.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.pb.h"
#include "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.pb.h"
#include "instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.pb.h"
#include "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.pb.h"
#include "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.pb.h"
#include "instamadilloCoreTypeText/InstamadilloCoreTypeText.pb.h"
#include "instamadilloDeleteMessage/InstamadilloDeleteMessage.pb.h"
#include "instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "instamadilloXmaContentRef/InstamadilloXmaContentRef.pb.h"
#include "parlo/protoutil/wire.h"
#include "waAdv/WAAdv.pb.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waArmadilloXMA/WAArmadilloXMA.pb.h"
#include "waCert/WACert.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"
#include "waStatusAttributions/WAStatusAttributions.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace {

namespace pb = google::protobuf;

// Totals for one schema file, with nested types included at any depth. The zero defaults matter
// because counting a message adds to what is already there.
struct Counts {
  int messages = 0;
  int enums = 0;
};

// Adds `d` itself, the enums declared directly in it and, by recursion, all that its nested
// messages hold. A message with one enum and two plain nested messages adds 3 messages and 1 enum.
// A map field would raise the message count through its generated entry type, but
// RulesCommonToEveryFile expects no map fields.
void count(const pb::Descriptor* d, Counts& c) {
  ++c.messages;
  c.enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i), c);
}

// Totals for a whole file: its own enums first, then each top-level message with everything inside
// it. Starting from a new Counts keeps the files apart.
Counts count(const pb::FileDescriptor* f) {
  Counts c;
  // Enums declared at file level belong to no message, so the recursion never meets them. This is
  // an assignment and has to come before the loop; after it, the nested enums already added would
  // be lost.
  c.enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) count(f->message_type(i), c);
  return c;
}

// Hands `fn` the fields of `d` in declaration order and then those of its nested types, depth
// first. It descends through nested declarations and does not follow a field into its message
// type, so a message that refers to itself cannot cause endless recursion.
template <class F>
void forEachField(const pb::Descriptor* d, F&& fn) {
  for (int i = 0; i < d->field_count(); ++i) fn(d->field(i));
  // `fn` is passed on as a named object, not forwarded, so one and the same callable serves the
  // entire walk and stays usable after each call.
  for (int i = 0; i < d->nested_type_count(); ++i) forEachField(d->nested_type(i), fn);
}

// One row of the expectations. `file` comes from the generated code and the other members are
// written by hand to be compared with it. Rows are filled by position, and the last two are both
// int, so swapping them would still compile: `{}, 6, 4` in the first row means no imports, 6
// messages and 4 enums.
struct Schema {
  const pb::FileDescriptor* file;
  const char* name;
  const char* package;
  // Direct imports in the order the schema file lists them; the comparison is between vectors, so
  // the order counts.
  std::vector<std::string> imports;
  int messages;
  int enums;
};

// The table that the file-by-file tests walk. Naming one message of each schema gives access to
// its file descriptor, whichever message is chosen. A new schema needs a row here, otherwise
// neither of those tests looks at it.
const std::vector<Schema>& schemas() {
  // Built on the first call, which comes from a running test and thus after the static
  // initialisation in which generated protobuf code registers its files. Later calls return the
  // same vector.
  static const std::vector<Schema> all = {
      {WACommon::MessageKey::descriptor()->file(), "waCommon/WACommon.proto", "WACommon", {}, 6, 4},
      {WAMmsRetry::ServerErrorReceipt::descriptor()->file(), "waMmsRetry/WAMmsRetry.proto", "WAMmsRetry", {}, 2, 1},
      {WAStatusAttributions::StatusAttribution::descriptor()->file(),
       "waStatusAttributions/WAStatusAttributions.proto",
       "WAStatusAttributions",
       {},
       8,
       5},
      {WAWebProtobufsWa6::HandshakeMessage::descriptor()->file(),
       "waWa6/WAWebProtobufsWa6.proto",
       "WAWebProtobufsWa6",
       {},
       12,
       13},
      {WACert::CertChain::descriptor()->file(), "waCert/WACert.proto", "WACert", {}, 5, 0},
      {WAAdv::ADVDeviceIdentity::descriptor()->file(), "waAdv/WAAdv.proto", "WAAdv", {}, 5, 1},
      {WACompanionReg::DeviceProps::descriptor()->file(),
       "waCompanionReg/WACompanionReg.proto",
       "WACompanionReg",
       {},
       10,
       1},
      {WAWebProtobufsVnameCert::VerifiedNameCertificate::descriptor()->file(),
       "waVnameCert/WAWebProtobufsVnameCert.proto",
       "WAWebProtobufsVnameCert",
       {},
       6,
       5},
      {WAMsgTransport::MessageTransport::descriptor()->file(),
       "waMsgTransport/WAMsgTransport.proto",
       "WAMsgTransport",
       {"waCommon/WACommon.proto"},
       11,
       1},
      {WAMsgApplication::MessageApplication::descriptor()->file(),
       "waMsgApplication/WAMsgApplication.proto",
       "WAMsgApplication",
       {"waCommon/WACommon.proto"},
       10,
       2},
      {WAMultiDevice::MultiDevice::descriptor()->file(),
       "waMultiDevice/WAMultiDevice.proto",
       "WAMultiDevice",
       {},
       11,
       0},
      {InstamadilloTransportPayload::TransportPayload::descriptor()->file(),
       "instamadilloTransportPayload/InstamadilloTransportPayload.proto",
       "InstamadilloTransportPayload",
       {"instamadilloAddMessage/InstamadilloAddMessage.proto",
        "instamadilloDeleteMessage/InstamadilloDeleteMessage.proto",
        "instamadilloSupplementMessage/InstamadilloSupplementMessage.proto"},
       2,
       1},
      {InstamadilloDeleteMessage::DeleteMessagePayload::descriptor()->file(),
       "instamadilloDeleteMessage/InstamadilloDeleteMessage.proto",
       "InstamadilloDeleteMessage",
       {},
       1,
       0},
      {InstamadilloSupplementMessage::SupplementMessagePayload::descriptor()->file(),
       "instamadilloSupplementMessage/InstamadilloSupplementMessage.proto",
       "InstamadilloSupplementMessage",
       {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"},
       8,
       0},
      {InstamadilloAddMessage::AddMessagePayload::descriptor()->file(),
       "instamadilloAddMessage/InstamadilloAddMessage.proto",
       "InstamadilloAddMessage",
       {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto",
        "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto",
        "instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto",
        "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto",
        "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto",
        "instamadilloCoreTypeText/InstamadilloCoreTypeText.proto",
        "instamadilloXmaContentRef/InstamadilloXmaContentRef.proto"},
       11,
       1},
      {WAConsumerApplication::ConsumerApplication::descriptor()->file(),
       "waConsumerApplication/WAConsumerApplication.proto",
       "WAConsumerApplication",
       {"waCommon/WACommon.proto"},
       33,
       3},
      {WAMediaTransport::WAMediaTransport::descriptor()->file(),
       "waMediaTransport/WAMediaTransport.proto",
       "WAMediaTransport",
       {"waCommon/WACommon.proto"},
       25,
       4},
      {WAArmadilloApplication::Armadillo::descriptor()->file(),
       "waArmadilloApplication/WAArmadilloApplication.proto",
       "WAArmadilloApplication",
       {"waArmadilloXMA/WAArmadilloXMA.proto", "waCommon/WACommon.proto"},
       33,
       8},
      {WAArmadilloXMA::ExtendedContentMessage::descriptor()->file(),
       "waArmadilloXMA/WAArmadilloXMA.proto",
       "WAArmadilloXMA",
       {"waCommon/WACommon.proto"},
       2,
       5},
      {InstamadilloCoreTypeActionLog::ActionLog::descriptor()->file(),
       "instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto",
       "InstamadilloCoreTypeActionLog",
       {},
       2,
       0},
      {InstamadilloCoreTypeAdminMessage::AdminMessage::descriptor()->file(),
       "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto",
       "InstamadilloCoreTypeAdminMessage",
       {},
       2,
       1},
      {InstamadilloCoreTypeCollection::Collection::descriptor()->file(),
       "instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto",
       "InstamadilloCoreTypeCollection",
       {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"},
       1,
       0},
      {InstamadilloCoreTypeLink::Link::descriptor()->file(),
       "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto",
       "InstamadilloCoreTypeLink",
       {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"},
       3,
       0},
      {InstamadilloCoreTypeText::Text::descriptor()->file(),
       "instamadilloCoreTypeText/InstamadilloCoreTypeText.proto",
       "InstamadilloCoreTypeText",
       {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"},
       5,
       1},
      {InstamadilloCoreTypeMedia::Media::descriptor()->file(),
       "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto",
       "InstamadilloCoreTypeMedia",
       {},
       11,
       3},
      {InstamadilloXmaContentRef::XmaContentRef::descriptor()->file(),
       "instamadilloXmaContentRef/InstamadilloXmaContentRef.proto",
       "InstamadilloXmaContentRef",
       {},
       13,
       3},
  };
  return all;
}

// Compares each row with the descriptor compiled into the program, so a type, enum or import added
// to a schema fails here until its row is adjusted.
TEST(Schemas, FilesDeclareTheTypesTheirTablesList) {
  for (const Schema& s : schemas()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.file->name(), s.name);
    EXPECT_EQ(s.file->package(), s.package);
    // Looks the file up by its expected path and compares pointers: the lookup gives null for a
    // path that is not registered, and it must lead to the very descriptor the generated class
    // refers to.
    EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName(s.name), s.file);
    std::vector<std::string> imports;
    // dependency() lists what the file itself imports, not what those imports bring in.
    // InstamadilloTransportPayload therefore has three entries, although InstamadilloAddMessage
    // imports seven more files.
    for (int i = 0; i < s.file->dependency_count(); ++i) imports.push_back(s.file->dependency(i)->name());
    EXPECT_EQ(imports, s.imports);
    const Counts c = count(s.file);
    EXPECT_EQ(c.messages, s.messages);
    EXPECT_EQ(c.enums, s.enums);
  }
}

TEST(Schemas, RulesCommonToEveryFile) {
  // Runs on across all the files, which is why it is declared outside the loop and compared after
  // it.
  int packed = 0;
  for (const Schema& s : schemas()) {
    SCOPED_TRACE(s.name);
    // In proto2 a singular field records whether it was set. The wire vectors depend on that:
    // "passive: false" has to be encoded although false is also what an unset field reads as.
    EXPECT_EQ(s.file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(s.file->service_count(), 0);
    EXPECT_EQ(s.file->extension_count(), 0);
    for (int i = 0; i < s.file->message_type_count(); ++i) {
      // Starts from the top-level messages; forEachField reaches the nested ones by itself. The
      // lambda captures by reference so that `packed` keeps its total from one file to the next.
      forEachField(s.file->message_type(i), [&](const pb::FieldDescriptor* f) {
        // By default protobuf forms the JSON name by dropping underscores and capitalising the
        // letter after each, so a field `foo_bar` would give `fooBar` and fail. Names such as HMAC
        // and IV come through unchanged.
        EXPECT_EQ(f->json_name(), f->name()) << f->full_name();
        // A required field would make an empty message incomplete, whereas the wire vectors
        // include an AddMessagePayload with no field set at all.
        EXPECT_FALSE(f->is_required()) << f->full_name();
        // With no explicit defaults, an unset enum field reads as the first value its enum
        // declares, which UnsetFieldsReadTheFirstDeclaredValue relies on.
        EXPECT_FALSE(f->has_default_value()) << f->full_name();
        EXPECT_FALSE(f->is_map()) << f->full_name();
        // In proto2 a repeated field is packed when its schema says so, not by default. A packed
        // option added or dropped changes the encoded bytes, so the total is fixed below.
        if (f->is_packed()) ++packed;
      });
    }
  }
  // validIndexes, deviceIndexes, memoriesConceptScores, memoriesConceptIDs, scanLengths, waveforms.
  EXPECT_EQ(packed, 6);
}

// Descriptors index fields by their place in the schema file, while the encoder writes them by
// number, so the two orders are checked apart. EphemeralSetting declares 2, 3, 5, 4: its field 5
// stands before its field 4.
TEST(Schemas, DeclarationOrderDiffersFromNumberOrderWhereTheTablesSaySo) {
  struct Case {
    const pb::Descriptor* type;
    std::vector<int> numbers;
  } cases[] = {
      {WAStatusAttributions::StatusAttribution::descriptor(), {3, 4, 5, 6, 7, 8, 1, 2}},
      {WAMsgApplication::MessageApplication::SubProtocolPayload::descriptor(), {2, 3, 4, 5, 6, 7, 1}},
      {WAMsgApplication::MessageApplication::EphemeralSetting::descriptor(), {2, 3, 5, 4}},
      {WAConsumerApplication::ConsumerApplication::InteractiveAnnotation::descriptor(), {2, 1}},
      {WAArmadilloApplication::Armadillo::Content::RavenMessage::descriptor(), {2, 3, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int> numbers;
    // field(i) takes a position and not a field number; for StatusAttribution, position 0 gives
    // number 3.
    for (int i = 0; i < c.type->field_count(); ++i) numbers.push_back(c.type->field(i)->number());
    EXPECT_EQ(numbers, c.numbers) << c.type->full_name();
  }
  // The order of nested messages is sampled at three positions. RevokeMessage is found at 14 if
  // exactly fourteen nested types are declared before it, so one inserted earlier makes the check
  // fail.
  const pb::Descriptor* app = WAConsumerApplication::ConsumerApplication::descriptor();
  EXPECT_EQ(app->nested_type(0)->name(), "Payload");
  EXPECT_EQ(app->nested_type(14)->name(), "RevokeMessage");
  EXPECT_EQ(app->nested_type(31)->name(), "MediaPayload");
  const pb::FileDescriptor* media = WAMediaTransport::ImageTransport::descriptor()->file();
  // Starts at 1 because the first message of the file is exempt from the pattern. Each later
  // top-level message must declare Ancillary and then Integral as its first two nested types, and
  // one added to that file has to do the same.
  for (int i = 1; i < media->message_type_count(); ++i) {
    EXPECT_EQ(media->message_type(i)->nested_type(0)->name(), "Ancillary");
    EXPECT_EQ(media->message_type(i)->nested_type(1)->name(), "Integral");
  }
}

// Wire vectors built by hand from the field tables: the bytes decode to the values given in
// text form and, where the bytes are in canonical order, encode back to the same bytes.
TEST(Schemas, WireVectors) {
  // One vector: the same content as text and as bytes. A type may have several rows, for different
  // fields or for different encodings of equal values.
  struct Case {
    // Refers to the generated default instance, which protobuf keeps for the life of the program,
    // so the row owns nothing. It is used for its type alone, to create empty messages.
    const pb::Message& prototype;
    std::string values;
    // Where the bytes include a zero, the row gives std::string an explicit length, since
    // construction from a plain literal would stop at the zero. Some literals are split in two
    // because a following letter such as `d` or `a` would otherwise be read as part of the hex
    // escape.
    std::string wire;
    // False for bytes that a decoder must accept but this encoder does not produce. The two rows
    // with "shards: 1 shards: 2" decode to equal messages, and the one marked true is what
    // encoding gives back.
    bool canonical;
  } cases[] = {
      {WAWebProtobufsWa6::HandshakeMessage::default_instance(),
       R"(clientHello { ephemeral: "0123456789abcdef0123456789abcdef" })",
       std::string("\x12\x22\x0a\x20") + "0123456789abcdef0123456789abcdef", true},
      {WAWebProtobufsWa6::ClientPayload::default_instance(), "passive: false", std::string("\x18\x00", 2), true},
      {WAWebProtobufsWa6::ClientPayload::default_instance(), "sessionID: -1 connectionSequenceInfo: 2",
       std::string("\x4d\xff\xff\xff\xff\xdd\x02\x02\x00\x00\x00", 11), true},
      {WAWebProtobufsWa6::ClientPayload::default_instance(), "shards: 1 shards: 2", "\x70\x01\x70\x02", true},
      {WAWebProtobufsWa6::ClientPayload::default_instance(), "shards: 1 shards: 2", "\x72\x02\x01\x02", false},
      {WAWebProtobufsWa6::ClientPayload::default_instance(),
       "username: 15551234567 device: 3 userAgent { platform: WEB appVersion { primary: 2 } } "
       "dnsSource { dnsMethod: MNS appCached: true }",
       std::string("\x08\x87\x84\xb4\xf7\x39\x2a\x06\x08\x0e\x12\x02\x08\x02\x7a\x05\x78\x05\x80\x01\x01\x90\x01\x03"),
       true},
      {WACert::CertChain::NoiseCertificate::Details::default_instance(),
       R"(serial: 7 issuerSerial: 0 key: "k" notBefore: 1 notAfter: 4294967296)",
       std::string("\x08\x07\x10\x00\x1a\x01k\x20\x01\x28\x80\x80\x80\x80\x10", 15), true},
      {WACert::NoiseCertificate::Details::default_instance(), R"(issuer: "i" expires: 2 key: "k")",
       "\x12\x01i\x18\x02\x2a\x01k", true},
      {WAAdv::ADVSignedDeviceIdentityHMAC::default_instance(), R"(details: "d" HMAC: "h" accountType: HOSTED)",
       "\x0a\x01"
       "d\x12\x01h\x18\x01",
       true},
      {WAAdv::ADVKeyIndexList::default_instance(), "validIndexes: 1 validIndexes: 2", "\x22\x02\x01\x02", true},
      {WAAdv::ADVSignedKeyIndexList::default_instance(), R"(accountSignature: "s" accountSignatureKey: "k")",
       "\x12\x01s\x1a\x01k", true},
      {WACompanionReg::DeviceProps::default_instance(),
       R"(os: "x" platformType: CHROME requireFullSync: true historySyncConfig { supportedBotChannelFbids: "a" supportInlineContacts: true })",
       std::string("\x0a\x01x\x18\x01\x20\x01\x2a\x07\xba\x01\x01"
                   "a\xc0\x01\x01"),
       true},
      {WACompanionReg::EncryptedPairingRequest::default_instance(), R"(encryptedPayload: "p" IV: "v")",
       "\x0a\x01p\x12\x01v", true},
      {WAWebProtobufsVnameCert::VerifiedNameCertificate::Details::default_instance(),
       R"(serial: 1 verifiedName: "n" localizedNames { lg: "en" } issueTime: 5)",
       "\x08\x01\x22\x01n\x42\x04\x0a\x02"
       "en\x50\x05",
       true},
      {WAMmsRetry::MediaRetryNotification::default_instance(), R"(stanzaID: "s" result: NOT_FOUND)",
       "\x0a\x01s\x18\x02", true},
      {WAStatusAttributions::StatusAttribution::default_instance(), R"(type: MUSIC music { title: "x" })",
       "\x08\x03\x2a\x03\x1a\x01x", true},
      {WAMsgTransport::MessageTransport::default_instance(),
       R"(protocol { ancillary { icdc { senderIdentity { unknownDeviceIDs: 1 unknownDeviceIDs: 2 unknownDeviceIDs: 3 } } } })",
       "\x12\x0c\x12\x0a\x22\x08\x0a\x06\x20\x01\x20\x02\x20\x03", true},
      {WAMsgTransport::DeviceListMetadata::default_instance(), "senderTimestamp: 1 recipientTimestamp: 2",
       "\x10\x01\x48\x02", true},
      {WAMsgApplication::MessageApplication::SubProtocolPayload::default_instance(),
       R"(consumerMessage { payload: "" version: 1 } futureProof: PLACEHOLDER)",
       std::string("\x08\x00\x12\x04\x0a\x00\x10\x01", 8), true},
      {WAMsgApplication::MessageApplication::EphemeralSetting::default_instance(),
       "ephemeralExpiration: 1 ephemeralSettingTimestamp: 2 isEphemeralSettingReset: true ephemeralityType: SEEN_ONCE",
       "\x10\x01\x18\x02\x20\x01\x28\x01", true},
      {WAMultiDevice::MultiDevice::ApplicationData::AppStateSyncKey::AppStateSyncKeyData::AppStateSyncKeyFingerprint::
           default_instance(),
       "deviceIndexes: 1 deviceIndexes: 2 deviceIndexes: 3", "\x1a\x03\x01\x02\x03", true},
      {WAMultiDevice::MultiDevice::ApplicationData::AppStateSyncKey::AppStateSyncKeyData::AppStateSyncKeyFingerprint::
           default_instance(),
       "deviceIndexes: 1 deviceIndexes: 2 deviceIndexes: 3", "\x18\x01\x18\x02\x18\x03", false},
      {WAMultiDevice::MultiDevice::default_instance(), "payload { signal {} }", std::string("\x0a\x02\x12\x00", 4),
       true},
      {InstamadilloTransportPayload::TransportPayload::default_instance(),
       R"(delete { messageOtid: "o" } payloadCreator: PAYLOAD_CREATOR_WWW)", "\x12\x03\x0a\x01o\x38\x03", true},
      // add, then delete: the member last on the wire wins.
      {InstamadilloTransportPayload::TransportPayload::default_instance(), R"(delete { messageOtid: "o" })",
       std::string("\x0a\x00\x12\x03\x0a\x01o", 7), false},
      {InstamadilloDeleteMessage::DeleteMessagePayload::default_instance(), R"(messageOtid: "")",
       std::string("\x0a\x00", 2), true},
      {InstamadilloSupplementMessage::SupplementMessagePayload::default_instance(),
       R"(targetMessageOtid: "t" content { editText { newContent: "n" editCount: 2 } })",
       "\x0a\x01t\x1a\x07\x1a\x05\x0a\x01n\x10\x02", true},
      {InstamadilloAddMessage::AddMessageContent::default_instance(), "like {}", std::string("\x12\x00", 2), true},
      {InstamadilloAddMessage::AddMessagePayload::default_instance(), "", "", true},
      {WAConsumerApplication::ConsumerApplication::default_instance(),
       R"(payload { content { messageText { text: "hi" } } } metadata { specialTextSize: LARGE })",
       "\x0a\x08\x0a\x06\x0a\x04\x0a\x02hi\x12\x02\x08\x03", true},
      {WAConsumerApplication::ConsumerApplication::InteractiveAnnotation::default_instance(),
       "polygonVertices { x: 1 } location { degreesLatitude: 0.5 }",
       std::string("\x0a\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f\x12\x09\x09\x00\x00\x00\x00\x00\x00\xe0\x3f", 22),
       true},
      {WAMediaTransport::ImageTransport::Ancillary::default_instance(),
       "scanLengths: 1 scanLengths: 2 memoriesConceptScores: 1 memoriesConceptIDs: 300",
       std::string("\x20\x01\x20\x02\x3a\x04\x00\x00\x80\x3f\x42\x02\xac\x02", 14), true},
      {WAArmadilloApplication::Armadillo::Content::default_instance(),
       "ravenMessageMsgr { ephemeralType: KEEP_IN_CHAT }", "\x72\x02\x08\x02", true},
      {WAArmadilloXMA::ExtendedContentMessage::default_instance(),
       R"(targetType: MSG_RECEIVER_FETCH_FALLBACK commands { commandType: AI } featureSharedSessionID: "f")",
       "\x10\xd1\x17\xca\x01\x02\x08\x03\xea\x01\x01"
       "f",
       true},
      {InstamadilloCoreTypeMedia::StaticPhoto::default_instance(), "scanLengths: -1 scanLengths: 2",
       std::string("\x22\x0b\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x02", 13), true},
      {InstamadilloCoreTypeMedia::Voice::default_instance(), "waveforms: 0.5",
       std::string("\x1a\x04\x00\x00\x00\x3f", 6), true},
      {InstamadilloXmaContentRef::XmaContentRef::default_instance(),
       R"(contentType: RECEIVER_FETCH_CONTENT_TYPE_SOCIAL_CONTEXT fetchParams { socialContextFetchParams { mediaIgid: "m" } })",
       "\x10\x0c\x32\x05\x5a\x03\x0a\x01m", true},
  };
  for (const Case& c : cases) {
    // Type and text together identify the row, since neither is unique: ClientPayload has several
    // rows and two of them share their text.
    SCOPED_TRACE(c.prototype.GetTypeName() + " " + c.values);
    // New() creates an empty message of the prototype's concrete type and leaves it to the caller
    // to delete, hence the unique_ptr.
    std::unique_ptr<pb::Message> want(c.prototype.New());
    // Fails on a field or enum name the schema does not know, so a misspelt row ends the test here
    // and is not mistaken for a decoding error.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.values, want.get()));
    std::unique_ptr<pb::Message> got(c.prototype.New());
    ASSERT_TRUE(parlo::protoutil::unmarshal(c.wire, *got).has_value());
    // Equals tells a field set to its default from one that is unset, so a decoder that lost
    // "passive: false" would be noticed.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->ShortDebugString();
    // Bytes under a number the schema does not declare would be kept as unknown fields. Zero of
    // them shows that each outer field of the vector matched a declared one.
    EXPECT_EQ(got->GetReflection()->GetUnknownFields(*got).field_count(), 0);
    if (c.canonical) {
      // Encodes the message made from the text, not the decoded one, so the bytes depend on the
      // listed values and owe nothing to the input.
      EXPECT_EQ(parlo::protoutil::marshal(*want).value(), c.wire);
    }
  }
}

// Reads fields of default instances, where nothing is set. The result is the first value in
// declaration order, whatever its number, so reordering an enum in a schema changes what an absent
// field means to the code that reads it.
TEST(Schemas, UnsetFieldsReadTheFirstDeclaredValue) {
  EXPECT_EQ(WAConsumerApplication::ConsumerApplication::Metadata::default_instance().specialtextsize(),
            WAConsumerApplication::ConsumerApplication::Metadata::SMALL);
  EXPECT_EQ(WAArmadilloXMA::ExtendedContentMessage::CTA::default_instance().buttontype(),
            WAArmadilloXMA::ExtendedContentMessage::OPEN_NATIVE);
  EXPECT_EQ(WAArmadilloApplication::Armadillo::Content::CommonSticker::default_instance().stickertype(),
            WAArmadilloApplication::Armadillo::Content::CommonSticker::SMALL_LIKE);
  EXPECT_EQ(WAArmadilloApplication::Armadillo::Content::ScreenshotAction::default_instance().screenshottype(),
            WAArmadilloApplication::Armadillo::Content::ScreenshotAction::SCREENSHOT_IMAGE);
  EXPECT_EQ(WAArmadilloApplication::Armadillo::Signal::EncryptedBackupsSecrets::Epoch::default_instance().status(),
            WAArmadilloApplication::Armadillo::Signal::EncryptedBackupsSecrets::Epoch::ES_OPEN);
  EXPECT_EQ(WACompanionReg::DeviceProps::default_instance().platformtype(), WACompanionReg::DeviceProps::UNKNOWN);
  // The name table of the platform type holds upper-case names only.
  WACompanionReg::DeviceProps::PlatformType t{};
  EXPECT_TRUE(WACompanionReg::DeviceProps::PlatformType_Parse("CHROME", &t));
  // Checked before the lower-case attempt, so that `t` still holds the outcome of the successful
  // parse.
  EXPECT_EQ(t, WACompanionReg::DeviceProps::CHROME);
  // The lookup is by exact name, so callers with a lower-case platform name have to convert it
  // first.
  EXPECT_FALSE(WACompanionReg::DeviceProps::PlatformType_Parse("chrome", &t));
  // value_count() is the number of declared names, not the highest number in use, so a value that
  // fills a gap changes it as well.
  EXPECT_EQ(WACompanionReg::DeviceProps::PlatformType_descriptor()->value_count(), 25);
  EXPECT_EQ(WAArmadilloXMA::ExtendedContentMessage::ExtendedContentType_descriptor()->value_count(), 83);
}

// A bytes field that was sent empty must remain distinguishable from one that was not sent. The
// same message is decoded into twice, first from input that carries the field with no content and
// then from no input at all.
TEST(Schemas, PresenceOfEmptyBytesIsKept) {
  WAWebProtobufsWa6::HandshakeMessage::ServerHello hello;
  ASSERT_TRUE(parlo::protoutil::unmarshal(std::string("\x12\x00", 2), hello).has_value());
  // The generated accessors end in an underscore because `static` is a C++ keyword.
  EXPECT_TRUE(hello.has_static_());
  EXPECT_TRUE(hello.static_().empty());
  // Empty input is a valid message with nothing set. Decoding replaces the old content and does
  // not merge into it, so the presence left by the first decode has to disappear.
  ASSERT_TRUE(parlo::protoutil::unmarshal("", hello).has_value());
  EXPECT_FALSE(hello.has_static_());
}

}  // namespace
