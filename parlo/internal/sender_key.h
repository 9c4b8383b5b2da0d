#pragma once

// The own sender key of a group, shared by group sends and by resends into a group.
#include <signal/signal_protocol.h>

#include "parlo/store/signal.h"
#include "parlo/util/bytes.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace parlo {

// The distribution message of the own sender key named `name`; the key is created when the
// store has none yet.
util::Result<util::Bytes> ownSenderKeyDistribution(const util::Context& ctx, store::SignalStore& signal,
                                                   const signal_protocol_sender_key_name& name);
// The signed sender-key message of plaintext under the own sender key `name`.
util::Result<util::Bytes> senderKeyEncrypt(const util::Context& ctx, store::SignalStore& signal,
                                           const signal_protocol_sender_key_name& name, const util::Bytes& plaintext);

}  // namespace parlo
