/*
 * Opens the application payload of a transport as one of two message types. Both decoders share
 * the lookup and differ only in the target type and the version they demand.
 */
#include "parlo/proto/waMsgTransport/decode.h"

#include "parlo/proto/armadilloutil/codec.h"

namespace parlo::waMsgTransport {

namespace {

// Returns null for an absent payload, and otherwise a pointer into the caller's record, valid only
// as long as that record.
const WACommon::SubProtocol* applicationPayload(const Payload& payload) {
  return payload.has_applicationpayload() ? &payload.applicationpayload() : nullptr;
}

}  // namespace

util::Result<WAMsgApplication::MessageApplication> DecodeFB(const Payload& payload) {
  return armadilloutil::Unmarshal<WAMsgApplication::MessageApplication>(applicationPayload(payload),
                                                                        FBMessageApplicationVersion);
}

util::Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(const Payload& payload) {
  return armadilloutil::Unmarshal<InstamadilloTransportPayload::TransportPayload>(applicationPayload(payload),
                                                                                  IGMessageApplicationVersion);
}

}  // namespace parlo::waMsgTransport
