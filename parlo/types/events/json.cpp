/*
 * Turns event structs into Boost.JSON values, with one ToJSON function for each type that
 * PARLO_EVENT_TYPES lists, and each hands its event to the general types::ToJSON. The overloads in
 * parlo::armadillo supply the form of sub-messages met on the way. The schema headers are needed
 * because message.h only forward-declares the protobuf classes its events point to.
 */
#include "parlo/types/events/json.h"

#include <variant>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "parlo/types/json.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace parlo::armadillo {

// A sub-protocol message is written as the schema message it holds; one carried undecoded
// as its unit.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const RealMessageApplicationSub& sub) {
  // Stays in the namespace of its argument type, where Boost.JSON's conversion finds it by
  // argument-dependent lookup.
  out = types::ProtoToJSON(sub.message());
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const Unsupported_BusinessApplication& sub) {
  out = types::ProtoToJSON(sub.unit);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const Unsupported_PaymentApplication& sub) {
  out = types::ProtoToJSON(sub.unit);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Unsupported_Voip& sub) {
  out = types::ProtoToJSON(sub.unit);
}

}  // namespace parlo::armadillo

namespace parlo::types::events {

// The types:: qualifier matters: an unqualified call would pick the function being defined and
// recurse without end.
#define PARLO_EVENT_TO_JSON(T) \
  boost::json::value ToJSON(const T& event) { return types::ToJSON(event); }
PARLO_EVENT_TYPES(PARLO_EVENT_TO_JSON)
#undef PARLO_EVENT_TO_JSON

}  // namespace parlo::types::events
