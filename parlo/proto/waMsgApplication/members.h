#pragma once

#include <cstdint>

#include "parlo/proto/waArmadilloApplication/sub.h"
#include "parlo/proto/waConsumerApplication/sub.h"
#include "parlo/proto/waMultiDevice/sub.h"
#include "parlo/util/error.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

// The decodable members of a message application's sub-protocol payload. Decode reads the
// member through the sub-protocol codec (a member the payload does not hold counts as version
// 0); Set makes the payload hold the member with the encoded message, and after an encoding
// failure leaves that member unset. Business, payment and voip members are carried undecoded.
namespace parlo::waMsgApplication {

inline constexpr int32_t ConsumerApplicationVersion = 1;
inline constexpr int32_t ArmadilloApplicationVersion = 1;
inline constexpr int32_t MultiDeviceApplicationVersion = 1;

using SubProtocolPayload = WAMsgApplication::MessageApplication::SubProtocolPayload;

util::Result<WAConsumerApplication::ConsumerApplication> DecodeConsumerMessage(const SubProtocolPayload& p);
util::Result<void> SetConsumerMessage(SubProtocolPayload& p, const WAConsumerApplication::ConsumerApplication& m);

util::Result<WAArmadilloApplication::Armadillo> DecodeArmadillo(const SubProtocolPayload& p);
util::Result<void> SetArmadillo(SubProtocolPayload& p, const WAArmadilloApplication::Armadillo& m);

util::Result<WAMultiDevice::MultiDevice> DecodeMultiDevice(const SubProtocolPayload& p);
util::Result<void> SetMultiDevice(SubProtocolPayload& p, const WAMultiDevice::MultiDevice& m);

}  // namespace parlo::waMsgApplication
