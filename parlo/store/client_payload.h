#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace WAWebProtobufsWa6 {
class ClientPayload;
class ClientPayload_UserAgent_AppVersion;
}  // namespace WAWebProtobufsWa6
namespace WACompanionReg {
class DeviceProps;
}

namespace parlo::store {

// A web-client version: primary.secondary.tertiary.
struct WAVersionContainer {
  std::uint32_t primary = 0;
  std::uint32_t secondary = 0;
  std::uint32_t tertiary = 0;

  std::string String() const;
  // MD5 of the text form; the build hash of the registration payload.
  std::array<std::uint8_t, 16> Hash() const;
  WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion ProtoAppVersion() const;
};

// The version this client presents.
inline constexpr WAVersionContainer BuiltInVersion{2, 3000, 1042386815};

// The process-wide payload template and companion properties. Readers get copies; writers
// change them under the templates' lock, so a connecting client never sees half a change.
WAWebProtobufsWa6::ClientPayload BaseClientPayload();
void UpdateBaseClientPayload(const std::function<void(WAWebProtobufsWa6::ClientPayload&)>& change);
WACompanionReg::DeviceProps DeviceProps();
void UpdateDeviceProps(const std::function<void(WACompanionReg::DeviceProps&)>& change);

}  // namespace parlo::store
