/*
 * Derives answers from message routing fields, such as whether a broadcast is incoming, and turns
 * routing and receipt types into readable text.
 */
#include "parlo/types/message.h"

#include "parlo/util/strconv.h"

namespace parlo::types {

bool MessageSource::IsIncomingBroadcast() const {
  return Chat.IsBroadcastList() && (!IsFromMe || !BroadcastListOwner.IsEmpty());
}

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return Sender.String() + " in " + Chat.String();
}

std::string ReceiptTypeGoString(std::string_view type) {
  if (type == ReceiptTypeDelivered) return "types.ReceiptTypeDelivered";
  if (type == ReceiptTypeRead) return "types.ReceiptTypeRead";
  if (type == ReceiptTypeReadSelf) return "types.ReceiptTypeReadSelf";
  if (type == ReceiptTypePlayed) return "types.ReceiptTypePlayed";
  // Types without a branch above still print, with their value quoted: "retry" gives
  // types.ReceiptType("retry").
  return "types.ReceiptType(" + util::Quote(type) + ")";
}

}  // namespace parlo::types
