#pragma once

#include <cstdint>
#include <string>

#include "parlo/util/error.h"
#include "waCommon/WACommon.pb.h"

// The versioned unit of every layer boundary of the version-3 message format: the serialized
// bytes of an inner record in a SubProtocol together with the version of that inner layer.
namespace parlo::armadilloutil {

inline const util::ErrorCode ErrUnsupportedVersion{"unsupported subprotocol version"};

// Encodes `msg` into a new unit with `version`; payload and version are both present. An
// encoding failure is returned unchanged.
util::Result<WACommon::SubProtocol> Marshal(const google::protobuf::Message& msg, int32_t version);

// Decodes `unit` (null when absent) into `target` when its version (0 when absent) equals
// `expected`. A different version is an error wrapping ErrUnsupportedVersion, "unsupported
// subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)", and leaves
// `target` untouched without reading the payload; a payload that does not parse gives the
// decoder's error unchanged, and `target` is then not to be used.
util::Result<void> Unmarshal(google::protobuf::Message& target, const WACommon::SubProtocol* unit, int32_t expected);

// The same into a new record of type T.
template <class T>
util::Result<T> Unmarshal(const WACommon::SubProtocol* unit, int32_t expected) {
  T target;
  if (auto r = Unmarshal(target, unit, expected); !r) return util::fail(r.error());
  return target;
}

// The name version errors give a record type: a star, the schema package (the folder of its
// schema file), a point and its name ("*waMultiDevice.MultiDevice"; nested types joined by "_").
std::string TypeName(const google::protobuf::Descriptor* type);

}  // namespace parlo::armadilloutil
