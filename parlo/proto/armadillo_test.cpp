/*
 * Checks at compile time which schema messages RealMessageApplicationSub accepts, and at run time
 * how the MessageApplicationSub variant holds a decoded message or a raw unit. The assertions work
 * through the constructor's constraint, which reads the IsMessageApplicationSub marker, so the
 * sub.h headers included here must be visible before them. A missing marker therefore stops the
 * build and is not reported as a failing test.
 */
#include "parlo/proto/armadillo.h"

#include <gtest/gtest.h>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "parlo/proto/instamadilloAddMessage/sub.h"
#include "parlo/proto/instamadilloDeleteMessage/sub.h"
#include "parlo/proto/instamadilloSupplementMessage/sub.h"
#include "parlo/proto/waArmadilloApplication/sub.h"
#include "parlo/proto/waConsumerApplication/sub.h"
#include "parlo/proto/waMultiDevice/sub.h"

namespace parlo::armadillo {
namespace {

// Exactly the six schema messages are sub-protocol messages; the transport payload that
// carries three of them is not one itself.
static_assert(std::is_constructible_v<RealMessageApplicationSub,
                                      std::shared_ptr<const WAConsumerApplication::ConsumerApplication>>);
static_assert(
    std::is_constructible_v<RealMessageApplicationSub, std::shared_ptr<const WAArmadilloApplication::Armadillo>>);
static_assert(std::is_constructible_v<RealMessageApplicationSub, std::shared_ptr<const WAMultiDevice::MultiDevice>>);
static_assert(std::is_constructible_v<RealMessageApplicationSub,
                                      std::shared_ptr<const InstamadilloAddMessage::AddMessagePayload>>);
static_assert(std::is_constructible_v<RealMessageApplicationSub,
                                      std::shared_ptr<const InstamadilloDeleteMessage::DeleteMessagePayload>>);
static_assert(std::is_constructible_v<RealMessageApplicationSub,
                                      std::shared_ptr<const InstamadilloSupplementMessage::SupplementMessagePayload>>);
static_assert(!std::is_constructible_v<RealMessageApplicationSub,
                                       std::shared_ptr<const InstamadilloTransportPayload::TransportPayload>>);
// SubProtocol is a protobuf message as well, which shows that the marker decides and not the
// common base class.
static_assert(!std::is_constructible_v<RealMessageApplicationSub, std::shared_ptr<const WACommon::SubProtocol>>);

TEST(MessageApplicationSub, HoldsOneDecodedMessageOrAnUndecodedUnit) {
  auto md = std::make_shared<WAMultiDevice::MultiDevice>();
  md->mutable_payload()->mutable_signal();
  // The pointer to const is spelled out because the constructor deduces T from shared_ptr<const
  // T>, which a shared_ptr to a non-const message does not match.
  MessageApplicationSub sub = RealMessageApplicationSub(std::shared_ptr<const WAMultiDevice::MultiDevice>(md));
  const auto& real = std::get<RealMessageApplicationSub>(sub);
  ASSERT_NE(real.as<WAMultiDevice::MultiDevice>(), nullptr);
  EXPECT_TRUE(real.as<WAMultiDevice::MultiDevice>()->payload().has_signal());
  EXPECT_EQ(real.as<WAConsumerApplication::ConsumerApplication>(), nullptr);
  EXPECT_EQ(real.message().GetTypeName(), "WAMultiDevice.MultiDevice");

  Unsupported_Voip voip;
  voip.unit.set_payload("raw");
  voip.unit.set_version(9);
  // Assigning another alternative replaces the decoded message, and with it the object `real`
  // refers to; `real` must not be used from here on.
  sub = voip;
  EXPECT_EQ(std::get<Unsupported_Voip>(sub).unit.version(), 9);
}

}  // namespace
}  // namespace parlo::armadillo
