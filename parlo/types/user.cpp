#include "parlo/types/user.h"

#include <boost/json.hpp>

#include "parlo/util/base64.h"

namespace parlo::types {

namespace json = boost::json;

void tag_invoke(const json::value_from_tag&, json::value& out, const ProfilePictureInfo& p) {
  json::object o;
  o.emplace("url", p.URL);
  o.emplace("id", p.ID);
  o.emplace("type", p.Type);
  o.emplace("direct_path", p.DirectPath);
  o.emplace("hash", p.Hash.empty() ? json::value(nullptr) : json::value(json::string(util::Base64Encode(p.Hash))));
  out = std::move(o);
}

util::Result<ProfilePictureInfo> ProfilePictureInfoFromJSON(const json::value& v) {
  if (!v.is_object()) return util::fail(util::Error("profile picture info must be a JSON object"));
  ProfilePictureInfo p;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"url", &p.URL}, {"id", &p.ID}, {"type", &p.Type}, {"direct_path", &p.DirectPath}};
  for (const auto& [key, value] : v.get_object()) {
    if (value.is_null()) continue;
    bool matched = false;
    for (const auto& [name, field] : texts) {
      if (key != name) continue;
      if (!value.is_string()) return util::fail(util::Error("profile picture \"" + std::string(name) + "\" must be text"));
      *field = value.get_string();
      matched = true;
    }
    if (!matched && key == "hash") {
      if (!value.is_string()) return util::fail(util::Error("profile picture \"hash\" must be Base64 text"));
      auto hash = util::Base64Decode(value.get_string());
      if (!hash) return util::fail(util::Error::wrap("failed to decode profile picture hash", hash.error()));
      p.Hash = std::move(*hash);
    }
  }
  return p;
}

bool PrivacySettings::Set(std::string_view name, std::string value) {
  const std::pair<std::string_view, PrivacySetting*> fields[] = {
      {PrivacySettingTypeGroupAdd, &GroupAdd},         {PrivacySettingTypeLastSeen, &LastSeen},
      {PrivacySettingTypeStatus, &Status},             {PrivacySettingTypeProfile, &Profile},
      {PrivacySettingTypeReadReceipts, &ReadReceipts}, {PrivacySettingTypeCallAdd, &CallAdd},
      {PrivacySettingTypeOnline, &Online},             {PrivacySettingTypeMessages, &Messages},
      {PrivacySettingTypeDefense, &Defense},           {PrivacySettingTypeStickers, &Stickers},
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
