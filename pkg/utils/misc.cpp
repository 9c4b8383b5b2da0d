/*
 * Draws random reference texts and sets single keys in a type-erased user-info record; the two
 * functions share no state.
 */
#include <array>

#include "parlo/util/random.h"
#include "pkg/console/console.h"
#include "pkg/parlo/service/interfaces/values.h"
#include "pkg/utils/utils.h"

namespace meridian::utils {

std::string GenerateRandomString(size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // 252 is the largest multiple of 36 below 256: bytes above it are drawn again, so every
  // character is equally likely.
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    const auto buf = parlo::util::randomArray<64>();
    for (unsigned char b : buf) {
      if (b >= 252) continue;
      // Byte 251, the highest one kept, gives 251 % 36 = 35, the last character.
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::any& UpdateUserInfo(std::any& values, const std::string& field, const std::string& value) {
  // The pointer form yields null on another type instead of throwing, and otherwise points into
  // the caller's object, so the write below lands there.
  auto* record = std::any_cast<parlo_service::Values>(&values);
  if (record == nullptr) {
    console::Log(console::LevelErr, "Failed to cast values to Values type");
    return values;
  }
  console::LogDebug("User info updated field: {} value: {}", field, value);
  record->m[field] = value;
  return values;
}

}  // namespace meridian::utils
