#pragma once

#include <cstdint>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "parlo/util/error.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

// Opening the application payload of a version-3 transport. Both decoders take the payload
// record as the transport holds it (its default instance when absent) and pass on what the
// sub-protocol codec gives: the version error when the application payload has another
// version (0 when absent), or the parse error of its bytes.
namespace parlo::waMsgTransport {

inline constexpr int32_t FBMessageApplicationVersion = 2;
inline constexpr int32_t IGMessageApplicationVersion = 3;

using Payload = WAMsgTransport::MessageTransport::Payload;

util::Result<WAMsgApplication::MessageApplication> DecodeFB(const Payload& payload);
util::Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(const Payload& payload);

}  // namespace parlo::waMsgTransport
