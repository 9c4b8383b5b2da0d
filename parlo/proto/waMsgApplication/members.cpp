/*
 * Defines the decode and set functions for the consumer, armadillo and multi-device members of the
 * payload. They differ only in type, member and version, so one macro generates each pair and the
 * sub-protocol codec does the actual work.
 */
#include "parlo/proto/waMsgApplication/members.h"

#include "parlo/proto/armadilloutil/codec.h"

namespace parlo::waMsgApplication {

// Decode passes null for a member that is not held, and otherwise a pointer into p. Set encodes
// before it touches p, because the mutable accessor switches the payload to this member and drops
// the one it held. On failure it clears only its own member, so a different one already there
// survives.
#define PARLO_APPLICATION_MEMBER(Type, member, DecodeName, SetName, version)                  \
  util::Result<Type> DecodeName(const SubProtocolPayload& p) {                                \
    return armadilloutil::Unmarshal<Type>(p.has_##member() ? &p.member() : nullptr, version); \
  }                                                                                           \
  util::Result<void> SetName(SubProtocolPayload& p, const Type& m) {                          \
    auto unit = armadilloutil::Marshal(m, version);                                           \
    if (!unit) {                                                                              \
      if (p.has_##member()) p.clear_##member();                                               \
      return util::fail(unit.error());                                                        \
    }                                                                                         \
    *p.mutable_##member() = std::move(*unit);                                                 \
    return util::ok();                                                                        \
  }

PARLO_APPLICATION_MEMBER(WAConsumerApplication::ConsumerApplication, consumermessage, DecodeConsumerMessage,
                         SetConsumerMessage, ConsumerApplicationVersion)
PARLO_APPLICATION_MEMBER(WAArmadilloApplication::Armadillo, armadillo, DecodeArmadillo, SetArmadillo,
                         ArmadilloApplicationVersion)
PARLO_APPLICATION_MEMBER(WAMultiDevice::MultiDevice, multidevice, DecodeMultiDevice, SetMultiDevice,
                         MultiDeviceApplicationVersion)

#undef PARLO_APPLICATION_MEMBER

}  // namespace parlo::waMsgApplication
