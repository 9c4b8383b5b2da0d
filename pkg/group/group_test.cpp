/*
 * Pins down the parts of the group code that need no connection: the mapping from a settings
 * action to a change, the decoding of an inline photo, and the JSON that callers receive. The
 * first two are tested with inputs that must be taken and with near misses that must not. The JSON
 * tests compare the order of keys as well as values, because the answers are built key by key and
 * a moved line would change them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "pkg/group/handler.h"
#include "pkg/group/service.h"

namespace meridian::group {
namespace {

namespace json = boost::json;
using K = SettingsChange::Kind;

// Matching is exact, so the table pairs each action with the whole change it stands for, including
// the fields its kind does not use: the on/off kinds have an empty mode, and the two member-add
// modes have `on` false.
TEST(SettingsActions, EachOfTheEightNamesOneCallAndNothingElseIsTaken) {
  struct Case {
    const char* action;
    K kind;
    bool on;
    std::string_view mode;
  };
  const Case table[] = {
      {"announcement", K::Announce, true, ""},
      {"not_announcement", K::Announce, false, ""},
      {"locked", K::Locked, true, ""},
      {"unlocked", K::Locked, false, ""},
      {"approval_on", K::JoinApproval, true, ""},
      {"approval_off", K::JoinApproval, false, ""},
      {"admin_add", K::MemberAddMode, false, "admin_add"},
      {"all_member_add", K::MemberAddMode, false, "all_member_add"},
  };
  for (const auto& c : table) {
    auto change = settingsChangeFor(c.action);
    ASSERT_TRUE(change) << c.action;
    EXPECT_EQ(change->kind, c.kind) << c.action;
    EXPECT_EQ(change->on, c.on) << c.action;
    EXPECT_EQ(change->memberAddMode, c.mode) << c.action;
  }
  // Near misses: other case, a trailing space, the empty text, and words close to a real action.
  for (const char* other : {"Announcement", "ADMIN_ADD", "locked ", "", "approve", "lock", "all_members_add"}) {
    EXPECT_FALSE(settingsChangeFor(other)) << other;
  }
}

TEST(PhotoDataURL, DecodesTheTwoPrefixesUnchangedAndRefusesEverythingElse) {
  // PNG and JPEG signatures: the bytes are passed on as given, no conversion.
  auto png = decodeDataURLImage("data:image/png;base64,iVBORw0KGgo=", 1024);
  ASSERT_TRUE(png) << png.error().message();
  // Twelve characters with one padding sign give these eight bytes.
  EXPECT_EQ(*png, (parlo::util::Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  auto jpeg = decodeDataURLImage("data:image/jpeg;base64,/9j/", 1024);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  // "/9j/" is four characters for three bytes.
  EXPECT_EQ(*jpeg, (parlo::util::Bytes{0xFF, 0xD8, 0xFF}));

  // In turn: an upper-case scheme, another image type, a web address, a prefix without ";base64",
  // and a bare payload. The service fetches web addresses before it gets to this function, but
  // only in lower case, so the upper-case one ends in this refusal too.
  for (const char* source : {"DATA:image/png;base64,iVBORw0KGgo=", "data:image/gif;base64,R0lG", "HTTPS://x/y.jpg",
                             "data:image/jpeg,/9j/", "/9j/"}) {
    auto r = decodeDataURLImage(source, 1024);
    ASSERT_FALSE(r) << source;
    EXPECT_TRUE(r.error().is(ErrInvalidImageSource)) << source;
    EXPECT_EQ(r.error().message(), "image data should be a valid URL or start with \"data:image/jpeg;base64,\"");
  }
  // The decoder's own text comes back for a payload that is not Base64.
  auto broken = decodeDataURLImage("data:image/png;base64,@@@@", 1024);
  ASSERT_FALSE(broken);
  // Callers tell a wrong source from a broken payload by the error's kind, so the kind must differ
  // here.
  EXPECT_FALSE(broken.error().is(ErrInvalidImageSource));
  EXPECT_EQ(broken.error().message(), parlo::util::Base64Decode("@@@@").error().message());
}

TEST(PhotoDataURL, TheSizeCapHoldsBeforeAndAfterDecoding) {
  // The cap is inclusive: three bytes pass a cap of three.
  EXPECT_TRUE(decodeDataURLImage("data:image/jpeg;base64,/9j/", 3));
  // Six bytes where three are allowed: refused however it is padded.
  for (const char* source : {"data:image/jpeg;base64,/9j//9j/", "data:image/jpeg;base64,/9j//9j//9j//9j/"}) {
    // Eight characters pass the estimate (8 / 4 is 2, not more than 3 / 3 + 1) and are refused
    // once decoded to six bytes; sixteen give 4 and are refused before decoding.
    auto r = decodeDataURLImage(source, 3);
    ASSERT_FALSE(r) << source;
    EXPECT_TRUE(r.error().is(ErrImageTooLarge)) << r.error().message();
  }
  // Far beyond the cap is refused without decoding (the payload is not even Base64).
  auto huge = decodeDataURLImage("data:image/png;base64," + std::string(4000, '!'), 3);
  // 4000 / 4 is 1000, far over 2. Had decoding come first, the error would be the decoder's and
  // not ErrImageTooLarge.
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(ErrImageTooLarge));
}

// Boost.JSON objects iterate in insertion order, so comparing this list checks the order of the
// keys and not just their presence.
std::vector<std::string> keysOf(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(GroupJSON, KeysStandInTheirOrderWithTheSettingRecordsFlattened) {
  parlo::types::GroupInfo g;
  g.JID = parlo::types::NewJID("120363001", parlo::types::GroupServer);
  g.GroupName.Name = "Team";
  g.GroupLocked.IsLocked = true;
  g.MemberAddMode = "admin_add";
  parlo::types::GroupParticipant p;
  p.JID = parlo::types::NewJID("491", parlo::types::DefaultUserServer);
  p.Error = 403;
  g.Participants.push_back(p);
  const auto v = parlo::types::ToJSON(g);
  const std::vector<std::string> want = {"JID",
                                         "OwnerJID",
                                         "OwnerPN",
                                         "Name",
                                         "NameSetAt",
                                         "NameSetBy",
                                         "NameSetByPN",
                                         "Topic",
                                         "TopicID",
                                         "TopicSetAt",
                                         "TopicSetBy",
                                         "TopicSetByPN",
                                         "TopicDeleted",
                                         "IsLocked",
                                         "IsAnnounce",
                                         "AnnounceVersionID",
                                         "IsEphemeral",
                                         "DisappearingTimer",
                                         "IsIncognito",
                                         "IsParent",
                                         "DefaultMembershipApprovalMode",
                                         "LinkedParentJID",
                                         "IsDefaultSubGroup",
                                         "IsJoinApprovalRequired",
                                         "AddressingMode",
                                         "GroupCreated",
                                         "CreatorCountryCode",
                                         "ParticipantVersionID",
                                         "Participants",
                                         "ParticipantCount",
                                         "MemberAddMode",
                                         "Suspended"};
  // One comparison catches a key that is added, dropped, renamed or moved.
  EXPECT_EQ(keysOf(v), want);
  EXPECT_EQ(v.at("JID"), "120363001@g.us");
  // Unset values still get their keys: an unset address is the empty text and an unset time is the
  // first day of year 1.
  EXPECT_EQ(v.at("OwnerJID"), "");
  EXPECT_EQ(v.at("NameSetAt"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v.at("IsLocked"), true);
  EXPECT_EQ(v.at("MemberAddMode"), "admin_add");
  const auto& member = v.at("Participants").as_array().at(0);
  EXPECT_EQ(keysOf(member), (std::vector<std::string>{"JID", "PhoneNumber", "LID", "IsAdmin", "IsSuperAdmin",
                                                      "DisplayName", "Error", "AddRequest"}));
  EXPECT_EQ(member.at("Error"), 403);
  EXPECT_TRUE(member.at("AddRequest").is_null());
}

TEST(CreateGroupJSON, FailedIsNullUntilAMemberIsRefused) {
  // The last member, `Failed`, has no value here, which differs from an empty list: it must come
  // out as null and not [].
  CreateGroupResult r{"1@g.us", "Team", "491@s.whatsapp.net", {"491@s.whatsapp.net", "492@s.whatsapp.net"}, {}};
  EXPECT_EQ(json::serialize(createGroupJSON(r)),
            R"({"jid":"1@g.us","name":"Team","owner":"491@s.whatsapp.net",)"
            R"("added":["491@s.whatsapp.net","492@s.whatsapp.net"],"failed":null})");
  r.Failed = std::vector<std::string>{"493@s.whatsapp.net"};
  EXPECT_EQ(createGroupJSON(r).at("failed"), json::array{"493@s.whatsapp.net"});
}

}  // namespace
}  // namespace meridian::group
