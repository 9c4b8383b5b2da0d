/*
 * Pins the merge rules of the registration check and the exact JSON text of the answers. The JSON
 * tests compare whole serialized strings, so a renamed key, a changed key order or an empty list
 * in place of null makes them fail.
 */
#include "pkg/user/model.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace meridian::user {
namespace {

// Sets RemoteJID as the service does: the JID for a user that was found, the query as sent for one
// that was not.
User user(const std::string& query, bool in, const std::string& jid) {
  return User{query, in, jid, in ? jid : query, std::nullopt, ""};
}

TEST(MergeCheckUserResults, KeepsTheFirstPassesOrderAndTakesOnlyNewFinds) {
  CheckUserCollection first{{user("+491", true, "491@s.whatsapp.net"), user("+492", false, "492@s.whatsapp.net"),
                             user("+493", false, "493@s.whatsapp.net"), user("+494", false, "494@s.whatsapp.net")}};
  CheckUserCollection second{{
      user("+491", false, "491@s.whatsapp.net"),  // the second pass does not undo a find
      user("+492", false, "x@s.whatsapp.net"),
      user("+492", true, "492@s.whatsapp.net"),  // a later user of the same query wins
      user("+493", false, "493@s.whatsapp.net"),
      user("+499", true, "499@s.whatsapp.net"),  // a query the first pass lacks is not added
  }};
  auto merged = mergeCheckUserResults(first, second);
  ASSERT_EQ(merged.Users.size(), 4u);
  const std::pair<const char*, bool> want[] = {{"+491", true}, {"+492", true}, {"+493", false}, {"+494", false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(merged.Users[i].Query, want[i].first);
    EXPECT_EQ(merged.Users[i].IsInWhatsapp, want[i].second) << want[i].first;
  }
  // Shows that the whole record was taken over and not just the flag: the first pass held "+492"
  // here, because the user was unknown then.
  EXPECT_EQ(merged.Users[1].RemoteJID, "492@s.whatsapp.net");
  // The second pass has no +494, so the first pass's record stays, with the query as its
  // RemoteJID.
  EXPECT_EQ(merged.Users[3].RemoteJID, "+494");
}

TEST(UserRecords, AbsentValuesAreNullInTheAnswers) {
  EXPECT_EQ(boost::json::serialize(toJson(std::vector<ContactInfo>{})), "null");
  EXPECT_EQ(boost::json::serialize(toJson(CheckUserCollection{})), R"({"Users":null})");
  CheckUserCollection one{{user("+491", false, "491@s.whatsapp.net")}};
  EXPECT_EQ(boost::json::serialize(toJson(one)),
            R"({"Users":[{"Query":"+491","IsInWhatsapp":false,"JID":"491@s.whatsapp.net","RemoteJID":"+491",)"
            R"("LID":null,"VerifiedName":""}]})");
  UserCollection info;
  // Leaves out the verified name and the devices but sets the LID: the first two must come out as
  // null, while the empty picture id stays an empty string.
  info.Users[parlo::types::NewJID("491", parlo::types::DefaultUserServer)] = UserInfo{{}, "hi", "", {}, "77@lid"};
  EXPECT_EQ(boost::json::serialize(toJson(info)),
            R"({"Users":{"491@s.whatsapp.net":{"VerifiedName":null,"Status":"hi","PictureID":"","Devices":null,)"
            R"("LID":"77@lid"}}})");
}

}  // namespace
}  // namespace meridian::user
