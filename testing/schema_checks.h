#pragma once

// Checks shared by the tests of the compiled protobuf schemas: how many types a schema file
// declares, and decoding hand-built wire bytes the way the client library decodes them.
// Header-only, so only test binaries that link a schema pull in protobuf.

#include <cctype>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include "parlo/protoutil/wire.h"

namespace meridian::testing {

struct SchemaCensus {
  int messages = 0;     // every message, nested ones included
  int enums = 0;        // every enum, nested ones included
  int topMessages = 0;  // messages at the top level of the file
  int topEnums = 0;
  int fields = 0;  // fields of every message
};

namespace detail {
inline void countMessage(const google::protobuf::Descriptor* d, SchemaCensus& c) {
  ++c.messages;
  c.fields += d->field_count();
  c.enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) countMessage(d->nested_type(i), c);
}
}  // namespace detail

// Counts the types of a compiled schema file; pass a generated type's file
// (`Message::descriptor()->file()`), which also keeps the generated code linked in.
inline SchemaCensus censusOf(const google::protobuf::FileDescriptor* file) {
  SchemaCensus c;
  c.topMessages = file->message_type_count();
  c.topEnums = file->enum_type_count();
  c.enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) detail::countMessage(file->message_type(i), c);
  return c;
}

// Bytes from hex text; spaces are allowed between bytes ("0a 03 61 62 63").
inline std::string hexBytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char ch : hex) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// One hand-built wire vector: the bytes of a record of type `type` (full name) and the
// decoded record in one-line text format. With `reencodes` the record encodes back to the
// same bytes (fields in number order, unknown fields last).
struct WireVector {
  const char* type;
  const char* hex;
  const char* text;
  bool reencodes = true;
};

inline void PrintTo(const WireVector& v, std::ostream* os) { *os << v.type << " <" << v.hex << ">"; }

// Decodes `v` with the library's decoder and compares it with the expected text and bytes.
inline void checkWireVector(const WireVector& v) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(v.type);
  ASSERT_NE(desc, nullptr) << "no compiled type " << v.type;
  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
  std::string bytes = hexBytes(v.hex);
  auto decoded = parlo::protoutil::unmarshal(bytes, *msg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(msg->ShortDebugString(), v.text);
  if (v.reencodes) {
    auto again = parlo::protoutil::marshal(*msg);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, bytes);
  }
}

// Decoding `hex` as `type` fails with `code`.
inline void checkDecodeFails(const char* type, const char* hex, const parlo::util::ErrorCode& code) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  ASSERT_NE(desc, nullptr) << "no compiled type " << type;
  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
  auto decoded = parlo::protoutil::unmarshal(hexBytes(hex), *msg);
  ASSERT_FALSE(decoded.has_value()) << type << " <" << hex << "> decoded";
  EXPECT_TRUE(decoded.error().is(code)) << decoded.error().message();
}

}  // namespace meridian::testing
