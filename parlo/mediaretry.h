#pragma once

// Requests to upload the media of a received message again, and the notification that
// answers them.
#include <string>
#include <utility>

#include "parlo/binary/node.h"
#include "parlo/types/events/message.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace parlo {

// The sealed body of a re-upload request: AES-256-GCM under a key derived from the media key,
// the message id as additional data. Returns (ciphertext with tag, 12-byte IV).
util::Result<std::pair<util::Bytes, util::Bytes>> encryptMediaRetryReceipt(const std::string& messageID,
                                                                           util::ByteView mediaKey);

util::Result<types::events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);

}  // namespace parlo
