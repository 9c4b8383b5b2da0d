// Reception of version-3 payloads: the transport is opened, its application layer decoded by
// its version, a sender key it distributes is stored, and the message goes to the handlers
// as an FBMessage event.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/fbmessage.h"
#include "parlo/internal/reception.h"
#include "parlo/proto/armadilloutil/codec.h"
#include "parlo/proto/instamadilloAddMessage/sub.h"
#include "parlo/proto/instamadilloDeleteMessage/sub.h"
#include "parlo/proto/instamadilloSupplementMessage/sub.h"
#include "parlo/proto/waMsgApplication/members.h"
#include "parlo/proto/waMsgTransport/decode.h"
#include "parlo/protoutil/wire.h"

namespace parlo {

using types::events::FBMessage;
using util::Error;
namespace App = WAMsgApplication;

namespace {

// Puts the message on the heap as a shared, immutable object. The forwarding reference keeps both
// uses cheap where possible: a temporary from take is moved in, while a const reference such as
// tp.add() is copied, and std::decay_t strips the reference and const from the stored type.
template <class T>
armadillo::RealMessageApplicationSub real(T&& msg) {
  return armadillo::RealMessageApplicationSub(std::make_shared<const std::decay_t<T>>(std::forward<T>(msg)));
}

// A decoded sub-protocol message as the record's Message; a decoding or version error as it is.
template <class T>
util::Result<void> take(FBMessage& record, util::Result<T> decoded) {
  // On failure record.Message stays unset, and the caller gets the sub-protocol decoder's error
  // without added context.
  if (!decoded) return util::fail(decoded.error());
  record.Message = real(std::move(*decoded));
  return util::ok();
}

}  // namespace

// Needs record.Transport to be set already. FBApplication is stored before its payload is
// examined, so an application without a payload succeeds with an empty Message, and
// handleDecryptedArmadillo still dispatches it.
util::Result<void> decodeFBArmadillo(FBMessage& record) {
  auto app = waMsgTransport::DecodeFB(record.Transport->payload());
  if (!app) return util::fail(Error::wrap("failed to unmarshal application", app.error()));
  record.FBApplication = std::make_shared<App::MessageApplication>(std::move(*app));
  if (!record.FBApplication->has_payload()) return util::ok();
  // This reference points into the object record.FBApplication owns, so that pointer must not be
  // replaced while the switches below run.
  const auto& payload = record.FBApplication->payload();
  switch (payload.content_case()) {
    // These content kinds fail the whole decode, which ends with protobufFailed set and no event.
    case App::MessageApplication_Payload::kCoreContent:
      return util::fail(Error("unsupported core content payload"));
    case App::MessageApplication_Payload::kApplicationData:
      return util::fail(Error("unsupported application data payload"));
    case App::MessageApplication_Payload::kSignal:
      return util::fail(Error("unsupported signal payload"));
    case App::MessageApplication_Payload::kSubProtocol:
      break;
    default:
      return util::fail(Error("unsupported application payload content type: <nil>"));
  }
  const auto& sub = payload.subprotocol();
  using Sub = App::MessageApplication_SubProtocolPayload;
  switch (sub.subProtocol_case()) {
    case Sub::kConsumerMessage:
      return take(record, waMsgApplication::DecodeConsumerMessage(sub));
    case Sub::kArmadillo:
      return take(record, waMsgApplication::DecodeArmadillo(sub));
    case Sub::kMultiDevice:
      return take(record, waMsgApplication::DecodeMultiDevice(sub));
    case Sub::kBusinessMessage:
      // Unlike the content kinds refused above, these three sub-protocols count as decoded: the
      // raw sub-message is wrapped and reaches the handlers undecoded.
      record.Message = armadillo::Unsupported_BusinessApplication{sub.businessmessage()};
      return util::ok();
    case Sub::kPaymentMessage:
      record.Message = armadillo::Unsupported_PaymentApplication{sub.paymentmessage()};
      return util::ok();
    case Sub::kVoip:
      record.Message = armadillo::Unsupported_Voip{sub.voip()};
      return util::ok();
    default:
      return util::fail(Error("unsupported subprotocol type: <nil>"));
  }
}

// Also needs record.Transport. It never sets FBApplication, so Message alone decides whether an
// event follows.
util::Result<void> decodeIGArmadillo(FBMessage& record) {
  auto ig = waMsgTransport::DecodeIG(record.Transport->payload());
  if (!ig) return util::fail(Error::wrap("failed to unmarshal IG transport", ig.error()));
  record.IGTransport = std::make_shared<InstamadilloTransportPayload::TransportPayload>(std::move(*ig));
  const auto& tp = *record.IGTransport;
  using TP = InstamadilloTransportPayload::TransportPayload;
  switch (tp.transportPayload_case()) {
    case TP::kAdd:
      record.Message = real(tp.add());
      break;
    case TP::kDelete:
      // Protobuf appends the underscore because delete is a C++ keyword.
      record.Message = real(tp.delete_());
      break;
    case TP::kSupplement:
      record.Message = real(tp.supplement());
      break;
    // An unset or unknown kind is no error: Message stays empty, so the caller dispatches nothing
    // but still stores a sender key that came along.
    default:
      break;
  }
  return util::ok();
}

util::Result<FBMessage> decodeArmadillo(util::ByteView data) {
  FBMessage record;
  auto transport = std::make_shared<WAMsgTransport::MessageTransport>();
  if (auto r =
          protoutil::unmarshal(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), *transport);
      !r)
    return util::fail(Error::wrap("failed to unmarshal transport", r.error()));
  record.Transport = std::move(transport);
  // A transport without a payload is a valid result, since its ancillary part may still carry a
  // sender key.
  if (!record.Transport->has_payload()) return record;
  const auto& payload = record.Transport->payload();
  // A payload lacking an application part gets version 0 and goes through the same comparison as a
  // received version.
  const int32_t version = payload.has_applicationpayload() ? payload.applicationpayload().version() : 0;
  util::Result<void> decoded = util::ok();
  if (version == FBMessageApplicationVersion) {
    decoded = decodeFBArmadillo(record);
  } else if (version == IGMessageApplicationVersion) {
    decoded = decodeIGArmadillo(record);
  } else {
    // The text names the rejected version, while the cause keeps the error code.
    return util::fail(
        Error::withCause(fmt::format("{} {} in MessageTransport", armadilloutil::ErrUnsupportedVersion.text, version),
                         Error(armadilloutil::ErrUnsupportedVersion)));
  }
  if (!decoded) return util::fail(decoded.error());
  return record;
}

// Returns what dispatchEvent reports, or false when nothing was dispatched. protobufFailed is
// written on both paths and tells a decoding failure apart from a message that had nothing to
// dispatch.
bool Receiver::handleDecryptedArmadillo(const Context& ctx, const types::MessageInfo& info,
                                        const util::Bytes& plaintext, int64_t retryCount, bool& protobufFailed) {
  auto decoded = decodeArmadillo(plaintext);
  if (!decoded) {
    core_.log()->Warnf("Failed to decode armadillo message from {}: {}", info.SourceString(),
                       decoded.error().message());
    protobufFailed = true;
    return false;
  }
  protobufFailed = false;
  FBMessage evt = std::move(*decoded);
  evt.Info = info;
  evt.RetryCount = retryCount;
  // No presence checks are needed along this chain, because protobuf getters return an empty
  // default for an unset sub-message. Transport itself is set whenever decodeArmadillo succeeds.
  const auto& ancillary = evt.Transport->protocol().ancillary();
  // The key is handled before the early return and before dispatch, so a message that carries
  // nothing but a key still delivers it.
  if (ancillary.has_skdm()) {
    if (info.IsGroup) {
      handleSenderKeyDistributionMessage(ctx, info.Chat, info.Sender,
                                         ancillary.skdm().axolotlsenderkeydistributionmessage());
    } else {
      // Outside a group the key is ignored, but the rest of the message is still processed.
      core_.log()->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender.String());
    }
  }
  if (!evt.Message && !evt.FBApplication) return false;
  return core_.dispatchEvent(evt);
}

}  // namespace parlo
