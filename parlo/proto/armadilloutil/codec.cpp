/*
 * Wraps a serialized record together with its layer version and unwraps it again, comparing the
 * version before touching the payload. Failures travel back as results, and TypeName supplies the
 * record's name for the version error.
 */
#include "parlo/proto/armadilloutil/codec.h"

#include <algorithm>

#include "parlo/protoutil/wire.h"

namespace parlo::armadilloutil {

util::Result<WACommon::SubProtocol> Marshal(const google::protobuf::Message& msg, int32_t version) {
  auto bytes = protoutil::marshal(msg);
  if (!bytes) return util::fail(bytes.error());
  WACommon::SubProtocol unit;
  unit.set_payload(std::move(*bytes));
  unit.set_version(version);
  return unit;
}

util::Result<void> Unmarshal(google::protobuf::Message& target, const WACommon::SubProtocol* unit, int32_t expected) {
  const int32_t found = unit != nullptr ? unit->version() : 0;
  if (found != expected) {
    return util::fail(util::Error::withCause(std::string(ErrUnsupportedVersion.text) + " " + std::to_string(found) +
                                                 " in " + TypeName(target.GetDescriptor()) + " (expected " +
                                                 std::to_string(expected) + ")",
                                             util::Error(ErrUnsupportedVersion)));
  }
  // A null unit gets this far when `expected` is 0, and then decodes as an empty payload.
  return protoutil::unmarshal(unit != nullptr ? unit->payload() : std::string(), target);
}

std::string TypeName(const google::protobuf::Descriptor* type) {
  const std::string& file = type->file()->name();
  const std::string schema = file.substr(0, file.find('/'));
  // Drops the package and its dot: "WAMsgApplication.MessageApplication.Metadata" loses 17
  // characters, leaving "MessageApplication.Metadata".
  std::string path = type->full_name().substr(type->file()->package().size() + 1);
  std::replace(path.begin(), path.end(), '.', '_');
  return "*" + schema + "." + path;
}

}  // namespace parlo::armadilloutil
