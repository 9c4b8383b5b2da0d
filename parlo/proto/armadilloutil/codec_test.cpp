/*
 * Tests the wrapping and unwrapping of versioned units: which error wins, what happens to the
 * target, and what is present after wrapping. Units are put together by hand for the decoding
 * errors and by Marshal for the round trip. The expected texts also pin the type names that
 * TypeName produces.
 */
#include "parlo/proto/armadilloutil/codec.h"

#include <gtest/gtest.h>

#include "parlo/protoutil/wire.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace parlo::armadilloutil {
namespace {

using WAMultiDevice::MultiDevice;

// Leaves a field unset when its argument is nullopt, which is different from an empty payload or a
// version of 0.
WACommon::SubProtocol unit(std::optional<std::string> payload, std::optional<int32_t> version) {
  WACommon::SubProtocol u;
  if (payload) u.set_payload(*payload);
  if (version) u.set_version(*version);
  return u;
}

TEST(Codec, VersionIsComparedBeforeThePayloadIsRead) {
  const std::string garbage("\x0a\x05", 2);  // a length beyond the end
  struct Case {
    // An absent unit is passed to Unmarshal as a null pointer, which counts as version 0.
    std::optional<WACommon::SubProtocol> unit;
    int32_t expected;
    const char* error;  // null: decodes
  } cases[] = {
      {std::nullopt, 1, "unsupported subprotocol version 0 in *waMultiDevice.MultiDevice (expected 1)"},
      {unit("", std::nullopt), 1, "unsupported subprotocol version 0 in *waMultiDevice.MultiDevice (expected 1)"},
      {unit(std::nullopt, 1), 1, nullptr},
      {unit(garbage, 1), 2, "unsupported subprotocol version 1 in *waMultiDevice.MultiDevice (expected 2)"},
      {unit(std::string(), -3), 1, "unsupported subprotocol version -3 in *waMultiDevice.MultiDevice (expected 1)"},
  };
  for (const Case& c : cases) {
    MultiDevice target;
    target.mutable_metadata();  // a version error must leave the target as it was
    // For the garbage unit, version 1 against an expected 2 must give the version error; a decoder
    // error would show that the payload had been read first.
    auto r = Unmarshal(target, c.unit ? &*c.unit : nullptr, c.expected);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
      EXPECT_FALSE(target.has_metadata());  // decoding clears first
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrUnsupportedVersion));
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(target.has_metadata());
  }
}

TEST(Codec, PayloadThatDoesNotParseGivesTheDecoderError) {
  const WACommon::SubProtocol u = unit(std::string("\x0a\x05", 2), 1);
  // Here the versions agree, so the same garbage now reaches the decoder.
  auto r = Unmarshal<MultiDevice>(&u, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(protoutil::ErrInvalidWireFormat));
  EXPECT_FALSE(r.error().is(ErrUnsupportedVersion));
}

TEST(Codec, MarshalWrapsWithPresentPayloadAndVersion) {
  auto empty = Marshal(MultiDevice(), 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has_payload());
  EXPECT_EQ(empty->payload(), "");
  EXPECT_EQ(empty->version(), 1);
  // Encoding the unit itself shows that the empty payload is written as a present field and not
  // left out.
  EXPECT_EQ(protoutil::marshal(*empty).value(), std::string("\x0a\x00\x10\x01", 4));

  MultiDevice msg;
  msg.mutable_payload()->mutable_applicationdata()->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("k");
  // The caller chooses the version, and decoding has to name the same one.
  auto wrapped = Marshal(msg, 7);
  ASSERT_TRUE(wrapped.has_value());
  auto back = Unmarshal<MultiDevice>(&*wrapped, 7);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->SerializeAsString(), msg.SerializeAsString());
}

TEST(Codec, TypeNames) {
  EXPECT_EQ(TypeName(MultiDevice::descriptor()), "*waMultiDevice.MultiDevice");
  EXPECT_EQ(TypeName(WAMsgApplication::MessageApplication::descriptor()), "*waMsgApplication.MessageApplication");
  EXPECT_EQ(TypeName(WAMsgApplication::MessageApplication::Metadata::QuotedMessage::descriptor()),
            "*waMsgApplication.MessageApplication_Metadata_QuotedMessage");
}

}  // namespace
}  // namespace parlo::armadilloutil
