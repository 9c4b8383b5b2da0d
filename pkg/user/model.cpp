/*
 * Merges the two passes of the registration check and writes the answer records as JSON under
 * fixed keys. The service calls the merge after a second pass, and the handlers pass the toJson
 * overloads on as formatters. An absent optional is written as null, so its key is still present.
 */
#include "pkg/user/model.h"

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::user {

namespace json = boost::json;

namespace {

json::value optionalText(const std::optional<std::string>& t) { return t ? json::value(*t) : json::value(nullptr); }

}  // namespace

CheckUserCollection mergeCheckUserResults(CheckUserCollection first, const CheckUserCollection& second) {
  // Holds pointers into second, which outlives the map and is not changed here. Assigning through
  // [] replaces an earlier entry: for +492 unknown and then +492 found, the found one stays.
  std::map<std::string, const User*> byQuery;
  for (const auto& u : second.Users) byQuery[u.Query] = &u;
  for (auto& u : first.Users) {
    auto it = byQuery.find(u.Query);
    // The whole record is replaced, so JID, RemoteJID, LID and name come from the same pass. A
    // user already found in the first pass is left alone.
    if (it != byQuery.end() && it->second->IsInWhatsapp && !u.IsInWhatsapp) u = *it->second;
  }
  return first;
}

json::value toJson(const UserCollection& c) {
  json::object users;
  for (const auto& [jid, info] : c.Users) {
    // With no users this gives {"Users":{}}, unlike the list of the registration check, which
    // turns into null.
    users[jid.String()] = json::object{{"VerifiedName", parlo::types::ToJSON(info.VerifiedName)},
                                       {"Status", info.Status},
                                       {"PictureID", info.PictureID},
                                       {"Devices", parlo::types::ToJSON(info.Devices)},
                                       {"LID", optionalText(info.LID)}};
  }
  return json::object{{"Users", std::move(users)}};
}

json::value toJson(const CheckUserCollection& c) {
  json::array users;
  for (const auto& u : c.Users) {
    users.push_back(json::object{{"Query", u.Query},
                                 {"IsInWhatsapp", u.IsInWhatsapp},
                                 {"JID", u.JID},
                                 {"RemoteJID", u.RemoteJID},
                                 {"LID", optionalText(u.LID)},
                                 {"VerifiedName", u.VerifiedName}});
  }
  // Both branches are spelled as json::value because an array and nullptr have no common type for
  // the conditional.
  return json::object{{"Users", users.empty() ? json::value(nullptr) : json::value(std::move(users))}};
}

json::value toJson(const std::vector<ContactInfo>& contacts) {
  if (contacts.empty()) return nullptr;
  json::array out;
  for (const auto& ci : contacts) {
    out.push_back(json::object{{"Jid", ci.Jid},
                               {"Found", ci.Found},
                               {"FirstName", ci.FirstName},
                               {"FullName", ci.FullName},
                               {"PushName", ci.PushName},
                               {"BusinessName", ci.BusinessName}});
  }
  return out;
}

}  // namespace meridian::user
