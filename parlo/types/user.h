/*
 * Holds plain records for what the service tells about users: profiles, pictures, businesses,
 * privacy settings and bots. Kinds and settings are kept as strings rather than enums, so a value
 * without a constant here can still be stored. The BOOST_DESCRIBE_STRUCT after each record lists
 * its members for code that walks them, so a new field must be added there too. PrivacySettings
 * also has logic of its own: its Set picks a field by the setting's name.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/json_keys.h"
#include "parlo/types/message.h"

namespace parlo::types {

// The answer of the user-info query for one user.
struct UserInfo {
  // Written as types::VerifiedName because the member takes the type's own name, which would
  // otherwise change meaning inside the struct. GetUserInfo leaves it empty when the answer's
  // details can't be parsed.
  std::optional<types::VerifiedName> VerifiedName;
  std::string Status;
  // The id attribute of the answer's picture child, not the picture itself.
  std::string PictureID;
  std::vector<JID> Devices;
  // Left at its default when the answer gives no LID; GetUserInfo stores a mapping only when it is
  // not empty.
  JID LID;
};
BOOST_DESCRIBE_STRUCT(UserInfo, (), (VerifiedName, Status, PictureID, Devices, LID))

// One answer of the phone-number check.
struct IsOnWhatsAppResponse {
  // The contact text of the answer, with a trailing "@" and LegacyUserServer cut off when present.
  std::string Query;
  types::JID JID;
  // True only when the answer's contact type is exactly "in".
  bool IsIn = false;
  std::optional<types::VerifiedName> VerifiedName;
};
BOOST_DESCRIBE_STRUCT(IsOnWhatsAppResponse, (), (Query, JID, IsIn, VerifiedName))

// A profile picture; the one record here with JSON keys of its own ("url", "id", "type",
// "direct_path", "hash"), which the service's JSON answers also use.
struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
  std::string Type;
  std::string DirectPath;
  std::vector<std::uint8_t> Hash;
  bool operator==(const ProfilePictureInfo&) const = default;

  // The first text of a row repeats the member's name as a string, which the compiler does not
  // check, so a renamed member needs its row changed by hand.
  static constexpr JSONField kJSONFields[] = {
      {"URL", "url"}, {"ID", "id"}, {"Type", "type"}, {"DirectPath", "direct_path"}, {"Hash", "hash"}};
};
BOOST_DESCRIBE_STRUCT(ProfilePictureInfo, (), (URL, ID, Type, DirectPath, Hash))
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const ProfilePictureInfo& p);
// Keys that match no field are ignored; a key of the wrong type is an error.
util::Result<ProfilePictureInfo> ProfilePictureInfoFromJSON(const boost::json::value& v);

struct Blocklist {
  std::string DHash;
  std::vector<JID> JIDs;
  bool operator==(const Blocklist&) const = default;
};
BOOST_DESCRIBE_STRUCT(Blocklist, (), (DHash, JIDs))

struct Category {
  std::string ID;
  std::string Name;
  bool operator==(const Category&) const = default;
};
BOOST_DESCRIBE_STRUCT(Category, (), (ID, Name))

struct BusinessHoursConfig {
  std::string DayOfWeek;
  std::string Mode;
  std::string OpenTime;
  std::string CloseTime;
  bool operator==(const BusinessHoursConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(BusinessHoursConfig, (), (DayOfWeek, Mode, OpenTime, CloseTime))

struct BusinessProfile {
  types::JID JID;
  std::string Address;
  std::string Email;
  std::vector<Category> Categories;
  // Holds one value per option name, sorted by name, so the order of arrival is not kept.
  std::map<std::string, std::string> ProfileOptions;
  std::string BusinessHoursTimeZone;
  std::vector<BusinessHoursConfig> BusinessHours;
  bool operator==(const BusinessProfile&) const = default;
};
BOOST_DESCRIBE_STRUCT(BusinessProfile, (),
                      (JID, Address, Email, Categories, ProfileOptions, BusinessHoursTimeZone, BusinessHours))

struct BusinessMessageLinkTarget {
  types::JID JID;
  std::string PushName;
  // A plain text here, unlike the optional record of the same name in UserInfo.
  std::string VerifiedName;
  bool IsSigned = false;
  std::string VerifiedLevel;
  std::string Message;
  bool operator==(const BusinessMessageLinkTarget&) const = default;
};
BOOST_DESCRIBE_STRUCT(BusinessMessageLinkTarget, (), (JID, PushName, VerifiedName, IsSigned, VerifiedLevel, Message))

struct ContactQRLinkTarget {
  types::JID JID;
  std::string Type;
  std::string PushName;
  bool operator==(const ContactQRLinkTarget&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContactQRLinkTarget, (), (JID, Type, PushName))

// Privacy setting names and values carry the service's texts unchanged.
using PrivacySettingType = std::string;
// PrivacySettings::Set compares with these names exactly, case included. A new one needs a field,
// a row in the table of Set and an entry in the description.
inline constexpr std::string_view PrivacySettingTypeGroupAdd = "groupadd";
// Shorter than the field's name: Set("lastseen", ...) finds nothing and returns false.
inline constexpr std::string_view PrivacySettingTypeLastSeen = "last";
inline constexpr std::string_view PrivacySettingTypeStatus = "status";
inline constexpr std::string_view PrivacySettingTypeProfile = "profile";
inline constexpr std::string_view PrivacySettingTypeReadReceipts = "readreceipts";
inline constexpr std::string_view PrivacySettingTypeCallAdd = "calladd";
inline constexpr std::string_view PrivacySettingTypeOnline = "online";
inline constexpr std::string_view PrivacySettingTypeMessages = "messages";
inline constexpr std::string_view PrivacySettingTypeDefense = "defense";
inline constexpr std::string_view PrivacySettingTypeStickers = "stickers";

using PrivacySetting = std::string;
inline constexpr std::string_view PrivacySettingUndefined = "";
inline constexpr std::string_view PrivacySettingAll = "all";
inline constexpr std::string_view PrivacySettingContacts = "contacts";
inline constexpr std::string_view PrivacySettingContactAllowlist = "contact_allowlist";
// Not the same text as StatusPrivacyTypeBlacklist, which is "blacklist"; the two groups of
// constants can't stand in for each other, though both have "contacts".
inline constexpr std::string_view PrivacySettingContactBlacklist = "contact_blacklist";
inline constexpr std::string_view PrivacySettingMatchLastSeen = "match_last_seen";
inline constexpr std::string_view PrivacySettingKnown = "known";
inline constexpr std::string_view PrivacySettingNone = "none";
inline constexpr std::string_view PrivacySettingOnStandard = "on_standard";
inline constexpr std::string_view PrivacySettingOff = "off";

// Set writes one field by name and leaves the others alone, so settings can be updated one at a
// time.
struct PrivacySettings {
  PrivacySetting GroupAdd;
  PrivacySetting LastSeen;
  PrivacySetting Status;
  PrivacySetting Profile;
  PrivacySetting ReadReceipts;
  PrivacySetting CallAdd;
  PrivacySetting Online;
  PrivacySetting Messages;
  PrivacySetting Defense;
  PrivacySetting Stickers;
  bool operator==(const PrivacySettings&) const = default;

  // Stores value under the field of setting name; false for a name no field stands for.
  bool Set(std::string_view name, std::string value);
};
BOOST_DESCRIBE_STRUCT(PrivacySettings, (),
                      (GroupAdd, LastSeen, Status, Profile, ReadReceipts, CallAdd, Online, Messages, Defense, Stickers))

using StatusPrivacyType = std::string;
inline constexpr std::string_view StatusPrivacyTypeContacts = "contacts";
inline constexpr std::string_view StatusPrivacyTypeBlacklist = "blacklist";
inline constexpr std::string_view StatusPrivacyTypeWhitelist = "whitelist";

// The default comparison takes List in order: the same addresses in another order compare unequal.
struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
  bool operator==(const StatusPrivacy&) const = default;
};
BOOST_DESCRIBE_STRUCT(StatusPrivacy, (), (Type, List, IsDefault))

struct BotListInfo {
  // usync matches a bot by the User part of this address alone and sends the PersonaID of the
  // match.
  JID BotJID;
  std::string PersonaID;
  bool operator==(const BotListInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(BotListInfo, (), (BotJID, PersonaID))

struct BotProfileCommand {
  std::string Name;
  std::string Description;
  bool operator==(const BotProfileCommand&) const = default;
};
BOOST_DESCRIBE_STRUCT(BotProfileCommand, (), (Name, Description))

struct BotProfileInfo {
  types::JID JID;
  std::string Name;
  std::string Attributes;
  std::string Description;
  // A plain string; inside this struct the name hides the Category record above.
  std::string Category;
  bool IsDefault = false;
  std::vector<std::string> Prompts;
  std::string PersonaID;
  std::vector<BotProfileCommand> Commands;
  std::string CommandsDescription;
  bool operator==(const BotProfileInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(BotProfileInfo, (),
                      (JID, Name, Attributes, Description, Category, IsDefault, Prompts, PersonaID, Commands,
                       CommandsDescription))

}  // namespace parlo::types
