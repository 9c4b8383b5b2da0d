/*
 * Connects user records to JSON and to the service's setting names: the picture record goes
 * through the shared ToJSON and FromJSON helpers, and PrivacySettings::Set finds the field for a
 * name in a table.
 */
#include "parlo/types/user.h"

#include <boost/json.hpp>

#include "parlo/types/json.h"

namespace parlo::types {

namespace json = boost::json;

void tag_invoke(const json::value_from_tag&, json::value& out, const ProfilePictureInfo& p) { out = ToJSON(p); }

util::Result<ProfilePictureInfo> ProfilePictureInfoFromJSON(const json::value& v) {
  auto p = FromJSON<ProfilePictureInfo>(v);
  if (!p) return util::fail(util::Error::wrap("failed to read profile picture info", p.error()));
  return p;
}

bool PrivacySettings::Set(std::string_view name, std::string value) {
  // The rows point at this object's own members, so storing through field changes the settings
  // directly. A setting without a row is refused by Set even if it has a field.
  const std::pair<std::string_view, PrivacySetting*> fields[] = {
      {PrivacySettingTypeGroupAdd, &GroupAdd},
      {PrivacySettingTypeLastSeen, &LastSeen},
      {PrivacySettingTypeStatus, &Status},
      {PrivacySettingTypeProfile, &Profile},
      {PrivacySettingTypeReadReceipts, &ReadReceipts},
      {PrivacySettingTypeCallAdd, &CallAdd},
      {PrivacySettingTypeOnline, &Online},
      {PrivacySettingTypeMessages, &Messages},
      {PrivacySettingTypeDefense, &Defense},
      {PrivacySettingTypeStickers, &Stickers},
  };
  for (const auto& [n, field] : fields) {
    if (n == name) {
      *field = std::move(value);
      return true;
    }
  }
  return false;
}

}  // namespace parlo::types
