/*
 * Checks both decoders on transports built in memory and on ones sent through the wire format. The
 * tests cover version errors, an application without bytes, and a transport that carries only the
 * protocol part.
 */
#include "parlo/proto/waMsgTransport/decode.h"

#include <gtest/gtest.h>

#include "parlo/proto/armadilloutil/codec.h"
#include "parlo/protoutil/wire.h"

namespace parlo::waMsgTransport {
namespace {

// Wraps the message at the given version. The futureproof value is set beside it, and the decoders
// do not read it.
WAMsgTransport::MessageTransport transportWith(const google::protobuf::Message& app, int32_t version) {
  WAMsgTransport::MessageTransport t;
  *t.mutable_payload()->mutable_applicationpayload() = armadilloutil::Marshal(app, version).value();
  t.mutable_payload()->set_futureproof(WACommon::PLACEHOLDER);
  return t;
}

TEST(Decode, VersionErrorsNameTheTargetType) {
  // The first transport has no payload record, the second has one without an application payload;
  // both must read as version 0.
  WAMsgTransport::MessageTransport noPayload;
  WAMsgTransport::MessageTransport noUnit;
  noUnit.mutable_payload();
  const WAMsgTransport::MessageTransport fb = transportWith(WAMsgApplication::MessageApplication(), 2);
  struct Case {
    // The cases refer to the transports above without copying them, so those must outlive the
    // table.
    const WAMsgTransport::MessageTransport& transport;
    bool ig;
    const char* error;
  } cases[] = {
      {noPayload, false, "unsupported subprotocol version 0 in *waMsgApplication.MessageApplication (expected 2)"},
      {noUnit, false, "unsupported subprotocol version 0 in *waMsgApplication.MessageApplication (expected 2)"},
      {fb, true, "unsupported subprotocol version 2 in *instamadilloTransportPayload.TransportPayload (expected 3)"},
  };
  for (const Case& c : cases) {
    // The error is copied into a local because the result it comes from is a temporary that ends
    // with this statement.
    const util::Error err = c.ig ? DecodeIG(c.transport.payload()).error() : DecodeFB(c.transport.payload()).error();
    EXPECT_TRUE(err.is(armadilloutil::ErrUnsupportedVersion));
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(Decode, EachVersionOpensItsApplication) {
  // A matching version with no bytes is valid: it decodes to an empty message, not to an error.
  WACommon::SubProtocol bare;
  bare.set_version(2);
  WAMsgTransport::MessageTransport empty;
  *empty.mutable_payload()->mutable_applicationpayload() = bare;
  auto app = DecodeFB(empty.payload());
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->ByteSizeLong(), 0u);

  InstamadilloTransportPayload::TransportPayload ig;
  ig.mutable_delete_()->set_messageotid("o");
  ig.set_openeb(true);
  // Through the wire, as a received transport would come.
  WAMsgTransport::MessageTransport received;
  ASSERT_TRUE(protoutil::unmarshal(protoutil::marshal(transportWith(ig, 3)).value(), received).has_value());
  auto decoded = DecodeIG(received.payload());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->SerializeAsString(), ig.SerializeAsString());
  // The same payload is refused by the other decoder, since version 3 is not the 2 it expects.
  EXPECT_EQ(DecodeFB(received.payload()).error().message(),
            "unsupported subprotocol version 3 in *waMsgApplication.MessageApplication (expected 2)");
}

// With no payload set, the transport must still parse, and the payload must remain absent
// afterwards instead of coming back as an empty record.
TEST(Decode, PerDeviceTransportWithOnlyProtocolParses) {
  WAMsgTransport::MessageTransport t;
  t.mutable_protocol()->mutable_ancillary()->mutable_skdm()->set_groupid("g@g.us");
  t.mutable_protocol()->mutable_integral()->set_padding(std::string(3, '\x03'));
  WAMsgTransport::MessageTransport back;
  ASSERT_TRUE(protoutil::unmarshal(protoutil::marshal(t).value(), back).has_value());
  EXPECT_FALSE(back.has_payload());
  EXPECT_EQ(back.protocol().ancillary().skdm().groupid(), "g@g.us");
}

}  // namespace
}  // namespace parlo::waMsgTransport
