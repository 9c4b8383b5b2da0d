#pragma once

#include <string>
#include <string_view>

#include "parlo/util/error.h"

namespace google::protobuf {
class Message;
}

namespace parlo::protoutil {

inline const util::ErrorCode ErrRequiredNotSet{"proto: required field not set"};
inline const util::ErrorCode ErrInvalidWireFormat{"proto: cannot parse invalid wire-format data"};

// Encodes a record in the standard wire format, known fields by number and then the
// unknown fields it kept. A record with an unset required field, at any depth, is an
// ErrRequiredNotSet error naming the fields; nothing is written and nothing aborts.
util::Result<std::string> marshal(const google::protobuf::Message& msg);

// Clears `msg` and decodes `bytes` into it, keeping unknown fields. Bytes that are not
// valid wire format are ErrInvalidWireFormat; a required field missing at any depth is
// ErrRequiredNotSet. After a failure `msg` is not to be used.
util::Result<void> unmarshal(std::string_view bytes, google::protobuf::Message& msg);

}  // namespace parlo::protoutil
