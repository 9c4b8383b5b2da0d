#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/message.h"

namespace meridian::user {

// Request records of the /user routes.
struct CheckUserStruct {
  std::vector<std::string> Number;
  std::optional<bool> FormatJid;  // absent when not sent
};
struct GetAvatarStruct {
  std::string Number;
  bool Preview = false;
};
struct BlockStruct {
  std::string Number;
};
struct PrivacyStruct {
  std::string GroupAdd, LastSeen, Status, Profile, ReadReceipts, CallAdd, Online;
};
struct SetProfilePictureStruct {
  std::string Image;  // the address of the picture to download
};
struct SetProfileNameStruct {
  std::string Name;
};
struct SetProfileStatusStruct {
  std::string Status;
};

// What the service answers: written under the field names.
struct UserInfo {
  std::optional<parlo::types::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<parlo::types::JID> Devices;
  std::optional<std::string> LID;
};
struct UserCollection {
  std::map<parlo::types::JID, UserInfo> Users;
};
struct User {
  std::string Query;
  bool IsInWhatsapp = false;
  std::string JID;
  std::string RemoteJID;
  std::optional<std::string> LID;
  std::string VerifiedName;
};
struct CheckUserCollection {
  std::vector<User> Users;
};
struct ContactInfo {
  std::string Jid;
  bool Found = false;
  std::string FirstName, FullName, PushName, BusinessName;
};

// The first pass of the registration check with a user of the second pass in place of the
// first pass's where only the second found the same query on WhatsApp: the first pass's
// length and order. A later user of the second pass with the same query wins.
CheckUserCollection mergeCheckUserResults(CheckUserCollection first, const CheckUserCollection& second);

boost::json::value toJson(const UserCollection& c);
boost::json::value toJson(const CheckUserCollection& c);
// Null when there is no contact.
boost::json::value toJson(const std::vector<ContactInfo>& contacts);

}  // namespace meridian::user
