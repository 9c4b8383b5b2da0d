/*
 * Compares the writer's output, character for character, with expected JSON for messages of two
 * kinds. The Writer tests use a schema built at run time from kSchema, filled from protobuf text
 * format or, for values set one by one, through reflection and setEnumNumber. The WriterSchemas
 * tests use generated message classes. The value form is checked against what boost::json parses
 * from toJson's text, so a change to the text form must be matched in toValue for these tests to
 * pass.
 */
#include "parlo/protojson/writer.h"

#include <cmath>
#include <limits>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "parlo/protojson/format.h"
#include "parlo/protoutil/enums.h"
#include "parlo/protoutil/wire.h"
#include "waCommon/WACommon.pb.h"
#include "waStatusAttributions/WAStatusAttributions.pb.h"

namespace parlo::protojson {
namespace {

namespace pb = google::protobuf;

// One message with a field of every kind the writer handles, declared out of number order,
// so a single fixture covers every rule of the JSON form.
constexpr const char* kSchema = R"(
  name: "t/all.proto" package: "t"
  message_type {
    name: "All"
    field { name: "choiceText" number: 20 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "choiceKind" number: 21 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".t.Kind" oneof_index: 0 }
    field { name: "choiceBlob" number: 22 label: LABEL_OPTIONAL type: TYPE_BYTES oneof_index: 0 }
    field { name: "i32" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "i64" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "u32" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field { name: "u64" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "s64" number: 5 label: LABEL_OPTIONAL type: TYPE_SINT64 }
    field { name: "f32" number: 6 label: LABEL_OPTIONAL type: TYPE_SFIXED32 }
    field { name: "f64" number: 7 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
    field { name: "flag" number: 8 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "text" number: 9 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "blob" number: 10 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "emptyBlob" number: 11 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "kind" number: 12 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".t.Kind" }
    field { name: "keptKind" number: 13 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".t.Kind" }
    field { name: "ratio" number: 14 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "exact" number: 15 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "inner" number: 16 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".t.All" }
    field { name: "emptyInner" number: 17 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".t.All" }
    field { name: "kinds" number: 18 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".t.Kind" }
    field { name: "texts" number: 19 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "blobs" number: 23 label: LABEL_REPEATED type: TYPE_BYTES }
    field { name: "doubles" number: 24 label: LABEL_REPEATED type: TYPE_DOUBLE }
    field { name: "items" number: 25 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".t.All" }
    field { name: "unsetText" number: 26 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "ID" number: 27 label: LABEL_OPTIONAL type: TYPE_STRING }
    oneof_decl { name: "choice" }
  }
  enum_type { name: "Kind" value { name: "FIRST" number: 1 } value { name: "SECOND" number: 2 } })";

// GoogleTest makes a new fixture for each test, so every test builds its own pool. Messages from
// parse() depend on the factory and must not outlive the fixture.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto file;
    // A fatal failure in SetUp keeps the test body from running, so parse() is not reached with a
    // type that was never built.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kSchema, &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }
  std::unique_ptr<pb::Message> parse(const std::string& text) {
    std::unique_ptr<pb::Message> m(factory_.GetPrototype(pool_.FindMessageTypeByName("t.All"))->New());
    // ASSERT_TRUE cannot be used in a function that returns a value, so a bad text is reported
    // here and the test goes on with what was parsed.
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }
  // Gives the descriptor that the reflection setters and setEnumNumber need; a misspelled name
  // yields null.
  const pb::FieldDescriptor* field(const std::string& name) {
    return pool_.FindMessageTypeByName("t.All")->FindFieldByName(name);
  }
  pb::DescriptorPool pool_;
  // Declared after the pool it points to, so it is destroyed first.
  pb::DynamicMessageFactory factory_{&pool_};
};

TEST_F(Writer, FixtureCoversEveryRule) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double would
  // show. The zero, the false and the empty text are set and must appear, while emptyBlob is set
  // and must not.
  auto msg = parse(R"(
    i32: -7 i64: -9007199254740993 u32: 0 u64: 18446744073709551615 s64: 9007199254740993
    f32: -1 f64: 1 flag: false text: "<a href=\"x\">&\\\n\t\x01\x7f\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xff\xed\xa0\x80</a>"
    blob: "\x00\xff\x10" emptyBlob: "" kind: SECOND ratio: 0.1 exact: 1e21
    inner { text: "" choiceKind: FIRST } emptyInner {}
    kinds: FIRST kinds: SECOND texts: "a" texts: "" blobs: "ab" blobs: "abc" doubles: 1e-7 doubles: 123.456
    doubles: -0 doubles: 5e-324 doubles: 1e20 items { i32: 0 } items {} ID: "x"
  )");
  // keptKind holds a number the enum does not declare, and the oneof is left empty.
  protoutil::setEnumNumber(*msg, field("keptKind"), 77);

  const char* want = R"({"Choice":null,"i32":-7,"i64":-9007199254740993,"u32":0,"u64":18446744073709551615,)"
                     R"("s64":9007199254740993,"f32":-1,"f64":1,"flag":false,)"
                     R"("text":"\u003ca href=\"x\"\u003e\u0026\\\n\t\u0001)"
                     "\x7f\xc3\xa9"
                     R"(\u2028\u2029\ufffd\ufffd\ufffd\ufffd\u003c/a\u003e",)"
                     R"("blob":"AP8Q","kind":2,"keptKind":77,"ratio":0.1,"exact":1e+21,)"
                     R"("inner":{"Choice":{"ChoiceKind":1},"text":""},"emptyInner":{"Choice":null},)"
                     R"("kinds":[1,2],"texts":["a",""],"blobs":["YWI=","YWJj"],)"
                     R"("doubles":[1e-7,123.456,-0,5e-324,100000000000000000000],)"
                     R"("items":[{"Choice":null,"i32":0},{"Choice":null}],"ID":"x"})";
  EXPECT_EQ(toJson(*msg), want);
  // The text is JSON that a standard reader accepts.
  EXPECT_NO_THROW(boost::json::parse(toJson(*msg)));
}

// The sorted form: every object's members in byte order of their keys (upper case first), what
// the caller adds in its place among them and what it leaves out of the records inside.
TEST_F(Writer, SortedFormWithAddedAndOmittedMembers) {
  // The fields are given out of key order, and "ID" occurs both at the top and inside `inner`, so
  // an omission at one level can be told from one at the other.
  auto msg = parse(R"(
    i32: -7 text: "t" kind: SECOND inner { text: "" choiceKind: FIRST ID: "y" } items { i32: 0 } items {}
    ID: "x" texts: "a"
  )");
  std::string plain;
  appendSortedJson(plain, *msg);
  // "Choice" and "ID" lead because upper case sorts first. Then "i32" precedes "inner" and
  // "items", as '3' is below 'n' and 't', and "text" precedes the longer "texts".
  EXPECT_EQ(plain, R"({"Choice":null,"ID":"x","i32":-7,"inner":{"Choice":{"ChoiceKind":1},"ID":"y","text":""},)"
                   R"("items":[{"Choice":null,"i32":0},{"Choice":null}],"kind":2,"text":"t","texts":["a"]})");

  TopMembers top;
  // This key is not in the record, so it must land between "ID" and "i32". The next one exists
  // there and must replace the record's value at the same place.
  top.added.emplace_back("base64", [](std::string& out) { appendBase64(out, "A"); });
  // The raw string contains the quotes, since an added function writes finished JSON.
  top.added.emplace_back("text", [](std::string& out) { out += R"("replaced")"; });
  top.omitted.emplace_back("inner", "ID");
  top.omitted.emplace_back("items", "i32");  // a list of records: kept whole
  // Starting with a bracket shows that the function appends to the string and does not clear it.
  std::string changed = "[";
  appendSortedJson(changed, *msg, top);
  // `inner` loses its "ID" while the top record keeps its own, and the `items` list still has
  // "i32".
  EXPECT_EQ(changed, R"([{"Choice":null,"ID":"x","base64":"QQ==","i32":-7,"inner":{"Choice":{"ChoiceKind":1},)"
                     R"("text":""},"items":[{"Choice":null,"i32":0},{"Choice":null}],"kind":2,"text":"replaced",)"
                     R"("texts":["a"]})");
}

TEST_F(Writer, OneofMemberIsWrittenWhateverItsValue) {
  // The empty choiceBlob is the telling case: an ordinary bytes field would be left out when
  // empty, but as a oneof member it is written.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"(choiceText: "")", R"({"Choice":{"ChoiceText":""}})"},
      {R"(choiceBlob: "")", R"({"Choice":{"ChoiceBlob":""}})"},
      {"", R"({"Choice":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(toJson(*parse(c.text)), c.want) << c.text;

  // Of two members in the data the last wins: choiceText "a", then choiceBlob "z".
  auto both = parse("");
  // \xa2\x01 is the tag of field 20 with a length-delimited value (20 * 8 + 2 = 162 as a varint),
  // and \xb2\x01 is that of field 22. Each is followed by length 1 and one byte, 8 bytes in all.
  // The literals are split because "\x01a" would be read as a single hex escape.
  ASSERT_TRUE(protoutil::unmarshal(std::string("\xa2\x01\x01"
                                               "a"
                                               "\xb2\x01\x01"
                                               "z",
                                               8),
                                   *both)
                  .has_value());
  EXPECT_EQ(toJson(*both), R"({"Choice":{"ChoiceBlob":"eg=="}})");

  auto kept = parse("");
  // Kind declares only 1 and 2, so 9 is a kept number, and the oneof must still be reported as
  // holding choiceKind.
  protoutil::setEnumNumber(*kept, field("choiceKind"), 9);
  EXPECT_EQ(toJson(*kept), R"({"Choice":{"ChoiceKind":9}})");
}

TEST_F(Writer, FloatsInShortestFormAndNonFiniteAsNull) {
  struct Case {
    // The two numbers go to the double and the float field of the same name. In the output "ratio"
    // comes first because it is declared first.
    double exact;
    float ratio;
    const char* want;
  } cases[] = {
      {0.000001, 1e-6f, R"({"Choice":null,"ratio":0.000001,"exact":0.000001})"},
      {9.99e-7, 9.99e-7f, R"({"Choice":null,"ratio":9.99e-7,"exact":9.99e-7})"},
      {1e300, 3.4028235e38f, R"({"Choice":null,"ratio":3.4028235e+38,"exact":1e+300})"},
      {0.3, 0.3f, R"({"Choice":null,"ratio":0.3,"exact":0.3})"},
      {std::nan(""), std::numeric_limits<float>::infinity(), R"({"Choice":null,"ratio":null,"exact":null})"},
      {-std::numeric_limits<double>::infinity(), 16777216.0f, R"({"Choice":null,"ratio":16777216,"exact":null})"},
  };
  // The first two cases lie on either side of the exponent limit: 1e-6 is written out as 0.000001,
  // while 9.99e-7 keeps its exponent. 0.3f must give 0.3 and not the digits of its exact binary
  // value.
  for (const Case& c : cases) {
    auto m = parse("");
    m->GetReflection()->SetDouble(m.get(), field("exact"), c.exact);
    m->GetReflection()->SetFloat(m.get(), field("ratio"), c.ratio);
    EXPECT_EQ(toJson(*m), c.want);
  }
}

// The value entry gives what a reader makes of the text entry's output, kind for kind (signed
// and unsigned integers, integral floats, U+FFFD for invalid bytes, a key's first place).
TEST_F(Writer, ValueIsWhatTheTextReadsBackAs) {
  // The numbers sit at the edges between kinds: 9223372036854775807 is the largest signed value,
  // the next one up and 1e19 fit only unsigned, and 1e20 must stay a double. The strings end in
  // cut-off UTF-8 sequences, \xf0\x9f\x98 and \xc3.
  const char* cases[] = {
      R"(i32: -7 i64: -9007199254740993 u32: 4294967295 u64: 18446744073709551615 s64: 9223372036854775807
         f32: -1 f64: 9223372036854775808 flag: true)",
      R"(text: "<a href=\"x\">&\\\n\t\x01\x7f\xc3\xa9\xe2\x80\xa8\xff\xed\xa0\x80\xf0\x9f\x98" ID: "\xc3")",
      R"(blob: "\x00\xff\x10" emptyBlob: "" blobs: "" blobs: "a" blobs: "ab" blobs: "abc" texts: "" texts: "b")",
      R"(ratio: 0.1 exact: 1e21 doubles: 1e-7 doubles: 123.456 doubles: -0 doubles: 5e-324 doubles: 1e20
         doubles: 1e19 doubles: 1 doubles: -2.5 doubles: 9007199254740993)",
      R"(ratio: 16777216 exact: -9223372036854775808)",
      R"(inner { text: "" choiceKind: FIRST inner { choiceBlob: "" items {} } } emptyInner {} kinds: FIRST kinds: SECOND
         items { i32: 0 choiceText: "" } items {})",
      "",
  };
  for (const char* text : cases) {
    auto msg = parse(text);
    // Undeclared enum numbers are added by code to the case that has "kinds:", one to a singular
    // field and one to the repeated field, where 5 must follow the declared 1 and 2.
    if (std::string_view(text).find("kinds:") != std::string_view::npos) {
      protoutil::setEnumNumber(*msg, field("keptKind"), 77);
      msg->GetReflection()->AddEnumValue(msg.get(), field("kinds"), 5);
    }
    // A bound of 64 is far above the nesting of these cases, so depth plays no part here.
    auto value = toValue(*msg, 64);
    ASSERT_TRUE(value.has_value()) << text;
    const boost::json::value read = boost::json::parse(toJson(*msg));
    EXPECT_EQ(*value, read) << text << "\n" << toJson(*msg);
    // Comparing objects with == ignores the order of their keys, so the serialized texts are
    // compared as well to catch a member in the wrong place.
    EXPECT_EQ(boost::json::serialize(*value), boost::json::serialize(read)) << text;
  }

  // NaN and infinities are null in the value as in the text.
  auto m = parse("");
  // Set by reflection on an otherwise empty message, one non-finite value for each width.
  m->GetReflection()->SetDouble(m.get(), field("exact"), std::nan(""));
  m->GetReflection()->SetFloat(m.get(), field("ratio"), -std::numeric_limits<float>::infinity());
  auto value = toValue(*m, 64);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, boost::json::parse(R"({"Choice":null,"ratio":null,"exact":null})"));
}

// Nesting is bounded as a bounded reader bounds the text: a record and a oneof's holder are
// one level each, a list one more.
TEST_F(Writer, ValueRefusesDeeperNestingThanAsked) {
  // For inner with choiceText the levels are the record, `inner` and the holder under "Choice", 3
  // in all. Two nested lists of records give record, list, record, list, record, so 5. An empty
  // oneof is null and adds none.
  struct Case {
    const char* text;
    size_t levels;  // objects and arrays nested in the text
  } cases[] = {
      {"", 1},
      {"inner {}", 2},
      {"inner { choiceText: \"a\" }", 3},
      {"items { items {} }", 5},
  };
  for (const Case& c : cases) {
    auto msg = parse(c.text);
    boost::json::parse_options opts;
    // Parsing at exactly this bound, and failing at one less further down, proves that `levels` is
    // the true depth of the text and not just what toValue counts.
    opts.max_depth = c.levels;
    boost::system::error_code ec;
    (void)boost::json::parse(toJson(*msg), ec, {}, opts);
    ASSERT_FALSE(ec) << c.text;
    auto within = toValue(*msg, c.levels);
    ASSERT_TRUE(within.has_value()) << c.text;
    // For the empty message this asks for a bound of 0, under which even the top object is
    // refused.
    auto refused = toValue(*msg, c.levels - 1);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_TRUE(refused.error().is(ErrTooDeep));
    opts.max_depth = c.levels - 1;
    (void)boost::json::parse(toJson(*msg), ec, {}, opts);
    EXPECT_TRUE(ec) << "the bounded reader refuses it too: " << c.text;
  }
}

TEST(WriterSchemas, SharedRecordsAsEventsCarryThem) {
  WACommon::MessageKey key;
  key.set_remotejid("1@s.whatsapp.net");
  // fromMe is set to false and must be written; once cleared it must disappear, so presence
  // decides and not the value.
  key.set_fromme(false);
  EXPECT_EQ(toJson(key), R"({"remoteJID":"1@s.whatsapp.net","fromMe":false})");
  key.clear_fromme();
  EXPECT_EQ(toJson(key), R"({"remoteJID":"1@s.whatsapp.net"})");

  WACommon::SubProtocol sub;
  // The payload is set but empty and is left out as empty bytes are, while the version is written
  // although it is 0.
  sub.set_payload("");
  sub.set_version(0);
  EXPECT_EQ(toJson(sub), R"({"version":0})");

  WACommon::LimitSharing limit;
  limit.set_limitsharingsettingtimestamp(9007199254740993);
  EXPECT_EQ(toJson(limit), R"({"limitSharingSettingTimestamp":9007199254740993})");

  WAStatusAttributions::StatusAttribution attribution;
  // The oneof's key comes before "type", and the enum is written as its number 3. Clearing the
  // music afterwards leaves the key in place with null.
  attribution.set_type(WAStatusAttributions::StatusAttribution::MUSIC);
  attribution.mutable_music()->set_title("x");
  EXPECT_EQ(toJson(attribution), R"({"AttributionData":{"Music":{"title":"x"}},"type":3})");
  attribution.clear_music();
  EXPECT_EQ(toJson(attribution), R"({"AttributionData":null,"type":3})");

  // Unknown fields never appear.
  WACommon::MessageKey withUnknown;
  // \x1a\x01i is field 3 with the one-byte text "i". \x48\x07 is field 9 as a varint of 7, the
  // unknown field that must not show up.
  ASSERT_TRUE(protoutil::unmarshal(std::string("\x1a\x01i\x48\x07", 5), withUnknown).has_value());
  EXPECT_EQ(toJson(withUnknown), R"({"ID":"i"})");
}

TEST(WriterSchemas, CanonicalMappingUsesEnumNamesAndQuoted64BitIntegers) {
  // The same kind of record as in the test above, where toJson writes the timestamp without
  // quotes; here it must be a quoted string and the trigger a name.
  WACommon::LimitSharing limit;
  limit.set_trigger(WACommon::LimitSharing::CHAT_SETTING);
  limit.set_limitsharingsettingtimestamp(9007199254740993);
  limit.set_sharinglimited(true);
  auto json = canonicalJson(limit);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"sharingLimited":true,"trigger":"CHAT_SETTING","limitSharingSettingTimestamp":"9007199254740993"})");
}

}  // namespace
}  // namespace parlo::protojson
