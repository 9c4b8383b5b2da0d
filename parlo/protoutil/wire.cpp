#include "parlo/protoutil/wire.h"

#include <limits>
#include <mutex>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

namespace parlo::protoutil {

namespace {

google::protobuf::LogHandler* previousLogHandler = nullptr;

// The library's debug checks report every string field that is not valid UTF-8; strings
// carry their bytes unchecked here, so those reports are noise from any peer's data.
void filterLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  if (message.find("contains invalid UTF-8 data") != std::string::npos) return;
  if (previousLogHandler != nullptr) previousLogHandler(level, file, line, message);
}

void quietUtf8Reports() {
  static std::once_flag once;
  std::call_once(once, [] { previousLogHandler = google::protobuf::SetLogHandler(&filterLog); });
}

util::Error requiredError(const google::protobuf::Message& msg) {
  return util::Error(ErrRequiredNotSet, "proto: required field not set in " + msg.GetDescriptor()->full_name() + ": " +
                                            msg.InitializationErrorString());
}

}  // namespace

util::Result<std::string> marshal(const google::protobuf::Message& msg) {
  // The non-partial serializer asserts on missing required fields; check first instead.
  if (!msg.IsInitialized()) return util::fail(requiredError(msg));
  quietUtf8Reports();
  std::string out;
  if (!msg.SerializePartialToString(&out)) {
    return util::fail(util::Error("proto: cannot encode " + msg.GetDescriptor()->full_name()));
  }
  return out;
}

util::Result<void> unmarshal(std::string_view bytes, google::protobuf::Message& msg) {
  quietUtf8Reports();
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return util::fail(ErrInvalidWireFormat);
  }
  if (!msg.IsInitialized()) return util::fail(requiredError(msg));
  return util::ok();
}

}  // namespace parlo::protoutil
