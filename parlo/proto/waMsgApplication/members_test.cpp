/*
 * Checks the typed access to the payload members: a message that is set decodes to the same
 * content, setting another member replaces the first, and a wrong or missing version is reported
 * with the name of the requested type. Both tests reuse a single payload, so the order of their
 * steps matters.
 */
#include "parlo/proto/waMsgApplication/members.h"

#include <gtest/gtest.h>

#include "parlo/proto/armadilloutil/codec.h"

namespace parlo::waMsgApplication {
namespace {

TEST(Members, SetThenDecodeGivesTheMessageBack) {
  SubProtocolPayload p;
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
  ASSERT_TRUE(SetConsumerMessage(p, consumer).has_value());
  EXPECT_EQ(p.consumermessage().version(), ConsumerApplicationVersion);
  EXPECT_EQ(DecodeConsumerMessage(p).value().SerializeAsString(), consumer.SerializeAsString());

  WAArmadilloApplication::Armadillo armadillo;
  armadillo.mutable_payload()->mutable_content()->mutable_ravenmessagemsgr();
  // The payload still holds the consumer message here, which lets the next check see it replaced.
  ASSERT_TRUE(SetArmadillo(p, armadillo).has_value());
  EXPECT_FALSE(p.has_consumermessage());  // one member at a time
  EXPECT_EQ(DecodeArmadillo(p).value().SerializeAsString(), armadillo.SerializeAsString());

  WAMultiDevice::MultiDevice md;
  md.mutable_payload()->mutable_signal();
  ASSERT_TRUE(SetMultiDevice(p, md).has_value());
  EXPECT_TRUE(DecodeMultiDevice(p).value().payload().has_signal());
}

TEST(Members, VersionErrors) {
  SubProtocolPayload p;
  struct Case {
    // The decoders return different result types. Mapping the value to void gives them one common
    // type, so that they fit in a single table.
    std::function<util::Result<void>()> decode;
    const char* error;
  } cases[] = {
      {[&] { return DecodeConsumerMessage(p).map([](auto&&) {}); },
       "unsupported subprotocol version 0 in *waConsumerApplication.ConsumerApplication (expected 1)"},
      {[&] { return DecodeArmadillo(p).map([](auto&&) {}); },
       "unsupported subprotocol version 0 in *waArmadilloApplication.Armadillo (expected 1)"},
      {[&] { return DecodeMultiDevice(p).map([](auto&&) {}); },
       "unsupported subprotocol version 0 in *waMultiDevice.MultiDevice (expected 1)"},
  };
  // The lambdas hold p by reference and decode it when called, so this loop has to run before p
  // gets a member below.
  for (const Case& c : cases) EXPECT_EQ(c.decode().error().message(), c.error);

  // Only the version is set and there are no message bytes, so the error depends on the version
  // alone.
  p.mutable_consumermessage()->set_version(2);
  auto wrong = DecodeConsumerMessage(p);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is(armadilloutil::ErrUnsupportedVersion));
  EXPECT_EQ(wrong.error().message(),
            "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)");
  // The member another one holds does not count as this one.
  EXPECT_EQ(DecodeArmadillo(p).error().message(),
            "unsupported subprotocol version 0 in *waArmadilloApplication.Armadillo (expected 1)");
}

}  // namespace
}  // namespace parlo::waMsgApplication
