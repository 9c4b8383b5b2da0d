#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "parlo/send_types.h"
#include "parlo/types/message.h"
#include "parlo/util/error.h"

namespace meridian::chat {

// The request of the six chat-state routes.
struct BodyStruct {
  std::string Chat;  // a phone number or an address text
};

// The request of /chat/history-sync: the oldest message of the chat the caller knows, and how
// many messages before it are asked for.
struct HistorySyncRequestStruct {
  std::optional<parlo::types::MessageInfo> MessageInfo;
  std::int64_t Count = 0;
};

// A message-info object whose keys are the record's field names in any letter case.
parlo::util::Result<parlo::types::MessageInfo> messageInfoFromJson(const boost::json::value& v);

boost::json::value toJson(const parlo::SendResponse& r);

}  // namespace meridian::chat
