/*
 * Exercises marshal and unmarshal on exact byte strings, so a change in field order, packing or
 * error kind shows up as a mismatch. A message type with a required field is built at run time by
 * the fixture; the other tests use generated messages. Wire tags can be read as field number times
 * 8 plus wire type: 0x0a is field 1, length-delimited.
 */
#include "parlo/protoutil/wire.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "waAdv/WAAdv.pb.h"
#include "waCommon/WACommon.pb.h"

namespace parlo::protoutil {
namespace {

namespace pb = google::protobuf;

// A schema with a required field two levels down, built at run time: none of the shipped
// schemas of this layer has one.
class RequiredSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(R"(
      name: "t/required.proto" package: "t"
      message_type {
        name: "Outer"
        field { name: "inner" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".t.Inner" }
      }
      message_type {
        name: "Inner"
        field { name: "must" number: 1 label: LABEL_REQUIRED type: TYPE_STRING }
        field { name: "may" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
      })",
                                                &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }
  // The caller owns the new message, but its type belongs to pool_ and factory_, so it must be
  // destroyed before the fixture is.
  std::unique_ptr<pb::Message> make(const std::string& name) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(pool_.FindMessageTypeByName(name))->New());
  }
  pb::DescriptorPool pool_;
  // Declared after pool_ because it is built on it, and is therefore destroyed first.
  pb::DynamicMessageFactory factory_{&pool_};
};

TEST_F(RequiredSchema, MissingRequiredFieldIsAnErrorOnEncodeAndDecode) {
  auto outer = make("t.Outer");
  const pb::FieldDescriptor* innerField = outer->GetDescriptor()->FindFieldByName("inner");
  pb::Message* inner = outer->GetReflection()->MutableMessage(outer.get(), innerField);
  // Only the optional field is set, so inner exists but lacks must; an absent inner would make
  // outer count as complete.
  inner->GetReflection()->SetInt32(inner, inner->GetDescriptor()->FindFieldByName("may"), 5);

  auto encoded = marshal(*outer);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_TRUE(encoded.error().is(ErrRequiredNotSet));
  // The path starts at the message passed in, so it names the nested field as inner.must.
  EXPECT_EQ(encoded.error().message(), "proto: required field not set in t.Outer: inner.must");

  // The same bytes as they would arrive from a peer: field 1 { field 2 = 5 }.
  const std::string wire("\x0a\x02\x10\x05", 4);
  auto decoded = make("t.Outer");
  auto r = unmarshal(wire, *decoded);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrRequiredNotSet));

  inner->GetReflection()->SetString(inner, inner->GetDescriptor()->FindFieldByName("must"), "x");
  encoded = marshal(*outer);
  ASSERT_TRUE(encoded.has_value());
  // Field 1 holds 5 bytes: 0a 01 x for must, then 10 05 for may = 5.
  EXPECT_EQ(*encoded, std::string("\x0a\x05\x0a\x01x\x10\x05", 7));
  EXPECT_TRUE(unmarshal(*encoded, *decoded).has_value());
}

TEST(Wire, InvalidBytesFailAndDecodingClearsFirst) {
  WACommon::MessageKey key;
  // A leftover id would show that decoding merged into the old contents; it is looked for after
  // the successful decode below.
  key.set_id("stale");
  const std::string cases[] = {
      std::string("\x0a\x05"
                  "ab",
                  4),              // length beyond the end
      std::string("\x0f", 1),      // wire type 7
      std::string("\x08", 1),      // truncated varint
      std::string("\x00\x01", 2),  // field number 0
  };
  for (const std::string& bytes : cases) {
    auto r = unmarshal(bytes, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrInvalidWireFormat));
  }
  ASSERT_TRUE(unmarshal(std::string("\x0a\x01j", 3), key).has_value());
  EXPECT_FALSE(key.has_id());
  EXPECT_EQ(key.remotejid(), "j");
}

TEST(Wire, UnknownFieldsAreKeptAndWrittenAfterTheKnownOnes) {
  // Field 9 first, then participant (4): the re-encoding puts field 9 last.
  const std::string wire = std::string("\x48\x07", 2) + std::string("\x22\x01p", 3) + std::string("\x0a\x01r", 3);
  WACommon::MessageKey key;
  ASSERT_TRUE(unmarshal(wire, key).has_value());
  EXPECT_EQ(key.participant(), "p");
  auto again = marshal(key);
  ASSERT_TRUE(again.has_value());
  // 0x48 is field 9 as a varint (9 * 8 + 0), with value 7.
  EXPECT_EQ(*again, std::string("\x0a\x01r", 3) + std::string("\x22\x01p", 3) + std::string("\x48\x07", 2));
  // Clear drops the kept unknown fields as well, so nothing is left to encode.
  key.Clear();
  EXPECT_EQ(marshal(key).value(), "");
}

TEST(Wire, StringsAreNotCheckedForUtf8) {
  WACommon::MessageKey key;
  // Neither 0xff nor 0xfe can occur in valid UTF-8.
  key.set_remotejid(std::string("\xff\xfe", 2));
  auto bytes = marshal(key);
  ASSERT_TRUE(bytes.has_value());
  WACommon::MessageKey back;
  ASSERT_TRUE(unmarshal(*bytes, back).has_value());
  EXPECT_EQ(back.remotejid(), std::string("\xff\xfe", 2));
}

TEST(Wire, RepeatedScalarsAreReadInBothFormsAndWrittenAsDeclared) {
  WAAdv::ADVKeyIndexList list;
  list.add_validindexes(1);
  list.add_validindexes(2);
  EXPECT_EQ(marshal(list).value(), std::string("\x22\x02\x01\x02", 4));  // declared packed
  WAAdv::ADVKeyIndexList unpacked;
  // Tag 0x20 is field 4 as a plain varint, given once per element, where the packed form above
  // uses 0x22 with a length of 2.
  ASSERT_TRUE(unmarshal(std::string("\x20\x01\x20\x02", 4), unpacked).has_value());
  ASSERT_EQ(unpacked.validindexes_size(), 2);
  EXPECT_EQ(unpacked.validindexes(1), 2u);
}

}  // namespace
}  // namespace parlo::protoutil
