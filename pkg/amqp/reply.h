#pragma once

#include <amqp.h>

#include <string>

namespace meridian::amqp {

// The text of a failed RPC reply, with the broker's code and reason for a connection or
// channel close ("Exception (406) Reason: \"PRECONDITION_FAILED - ...\"").
std::string replyText(const amqp_rpc_reply_t& r);

}  // namespace meridian::amqp
