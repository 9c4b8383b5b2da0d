/*
 * Pins the text and JSON forms of the shared records, along with the small rules attached to them.
 * Most JSON tests fill a record, turn it into a value and compare the serialised text, so key
 * names, key order and the form of empty members all count. The time tests go both ways, from
 * value to text and back. Table-driven tests loop over a local Case struct, and the cases share no
 * changing state, so one can be added or removed alone.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "parlo/types/group.h"
#include "parlo/types/json.h"
#include "parlo/types/message.h"
#include "parlo/types/text_forms.h"
#include "parlo/types/user.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace parlo::types {
namespace {

const JID kUser{"5511999999999", 0, 0, 0, "s.whatsapp.net"};
const JID kList{"1234", 0, 0, 0, "broadcast"};

// boost::json objects keep insertion order and serialise without spaces, so comparing this text
// also checks the order of keys.
std::string js(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(MessageSourceTest, IncomingBroadcastAndSourceString) {
  struct Case {
    JID chat;
    bool fromMe;
    JID owner;
    bool incoming;
  };
  // A message in a list chat is incoming when it is not from this account, or when it is but the
  // list has an owner set. The status broadcast address does not count as a list even with an
  // owner, and a user chat does not count either.
  for (const auto& c : std::initializer_list<Case>{{kList, false, {}, true},
                                                   {kList, true, {}, false},
                                                   {kList, true, kUser, true},
                                                   {StatusBroadcastJID, false, kUser, false},
                                                   {kUser, false, {}, false}}) {
    MessageSource s;
    s.Chat = c.chat;
    s.IsFromMe = c.fromMe;
    s.BroadcastListOwner = c.owner;
    EXPECT_EQ(s.IsIncomingBroadcast(), c.incoming) << c.chat.String() << " " << c.fromMe;
  }
  // With sender and chat equal, one address is printed. Setting only the sender's device makes
  // them differ, which gives the "sender in chat" form.
  MessageInfo info;
  info.Chat = kUser;
  info.Sender = kUser;
  EXPECT_EQ(info.SourceString(), "5511999999999@s.whatsapp.net");
  info.Sender.Device = 2;
  EXPECT_EQ(info.SourceString(), "5511999999999:2@s.whatsapp.net in 5511999999999@s.whatsapp.net");
}

TEST(ReceiptTypeTest, GoString) {
  struct Case {
    std::string_view type;
    std::string_view text;
  };
  // The empty type is the delivered receipt. Types with a named constant print that name; others,
  // such as "retry", print as a quoted conversion, with an inner quote escaped.
  for (const auto& c : std::initializer_list<Case>{{"", "types.ReceiptTypeDelivered"},
                                                   {"read", "types.ReceiptTypeRead"},
                                                   {"read-self", "types.ReceiptTypeReadSelf"},
                                                   {"played", "types.ReceiptTypePlayed"},
                                                   {"retry", "types.ReceiptType(\"retry\")"},
                                                   {"a\"b", "types.ReceiptType(\"a\\\"b\")"}}) {
    EXPECT_EQ(ReceiptTypeGoString(c.type), c.text);
  }
}

// The whole text is compared, so a new, renamed or moved member of MessageInfo fails here. Empty
// lists and unset optional parts come out as null, while empty addresses come out as "".
TEST(RecordJSONTest, MessageInfoInFieldOrder) {
  MessageInfo info;
  info.Chat = kUser;
  info.Sender = JID{"123", 0, 4, 0, "lid"};
  info.IsFromMe = true;
  info.AddressingMode = "lid";
  info.ID = "3EB0";
  // This is 2^53 + 1. Passing through a double would turn it into 9007199254740992.
  info.ServerID = 9007199254740993;  // above 2^53: must stay exact
  info.Type = "text";
  // The fraction is 120000000 nanoseconds, and the expected text drops trailing zeros: .12, not
  // .120000000.
  info.Timestamp = Time::Unix(1700000000, 120000000);
  info.MsgBotInfo.EditSenderTimestampMS = Time::UnixMilli(1700000000001);
  EXPECT_EQ(js(ToJSON(info)),
            R"({"Chat":"5511999999999@s.whatsapp.net","Sender":"123:4@lid","IsFromMe":true,"IsGroup":false,)"
            R"("AddressingMode":"lid","SenderAlt":"","RecipientAlt":"","BroadcastListOwner":"",)"
            R"("BroadcastRecipients":null,"ID":"3EB0","ServerID":9007199254740993,"Type":"text","PushName":"",)"
            R"("Timestamp":"2023-11-14T22:13:20.12Z","Category":"","Multicast":false,"MediaType":"","Edit":"",)"
            R"("MsgBotInfo":{"EditType":"","EditTargetID":"","EditSenderTimestampMS":"2023-11-14T22:13:20.001Z"},)"
            R"("MsgMetaInfo":{"TargetID":"","TargetSender":"","TargetChat":"","DeprecatedLIDSession":null,)"
            R"("ThreadMessageID":"","ThreadMessageSenderJID":""},"VerifiedName":null,"DeviceSentMeta":null})");
  // The exact integer survives a parse and a second serialisation.
  EXPECT_EQ(boost::json::parse(js(ToJSON(info))).at("ServerID").to_number<std::int64_t>(), 9007199254740993);

  info.BroadcastRecipients = {{JID{"1", 0, 0, 0, "lid"}, kUser}};
  info.DeviceSentMeta = DeviceSentMeta{"dest", "hash"};
  // The unset flag was null above. Setting it to false must give false, so the two states stay
  // apart.
  info.MsgMetaInfo.DeprecatedLIDSession = false;
  const auto v = ToJSON(info);
  EXPECT_EQ(js(v.at("BroadcastRecipients")), R"([{"LID":"1@lid","PN":"5511999999999@s.whatsapp.net"}])");
  EXPECT_EQ(js(v.at("DeviceSentMeta")), R"({"DestinationJID":"dest","Phash":"hash"})");
  EXPECT_EQ(js(v.at("MsgMetaInfo").at("DeprecatedLIDSession")), "false");
}

TEST(RecordJSONTest, VerifiedNameCarriesTheCertificate) {
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  // Bytes come out as Base64: 01 02 becomes "AQI=", and the signature "sig" becomes "c2ln".
  cert->set_details(std::string("\x01\x02", 2));
  cert->set_signature("sig");
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  // The largest unsigned 64-bit value, 2^64 - 1. It shows that serials above the signed range are
  // written neither negative nor rounded.
  details->set_serial(18446744073709551615u);
  details->set_verifiedname("Shop");
  auto* ln = details->add_localizednames();
  ln->set_lg("pt");
  ln->set_verifiedname("Loja");
  MessageInfo info;
  info.VerifiedName = VerifiedName{cert, details};
  EXPECT_EQ(
      js(ToJSON(info).at("VerifiedName")),
      R"({"Certificate":{"details":"AQI=","signature":"c2ln"},)"
      R"("Details":{"serial":18446744073709551615,"verifiedName":"Shop","localizedNames":[{"lg":"pt","verifiedName":"Loja"}]}})");
  // Null message pointers become JSON null and both keys stay present.
  EXPECT_EQ(js(ToJSON(VerifiedName{})), R"({"Certificate":null,"Details":null})");
}

// Parts such as GroupName and GroupTopic are members in C++, but their fields appear at the top
// level of the JSON, with no nested object. The full key list fixes both that flattening and the
// order.
TEST(RecordJSONTest, GroupInfoEmbedsItsParts) {
  GroupInfo g;
  g.JID = JID{"120363", 0, 0, 0, "g.us"};
  g.OwnerPN = kUser;
  g.GroupName.Name = "Team";
  g.GroupTopic.Topic = "about";
  g.GroupEphemeral.DisappearingTimer = 86400;
  g.GroupCreated = Time::Unix(1600000000);
  g.Participants.push_back(NewGroupParticipant(JID{"7", 0, 0, 0, "lid"}, kUser, "superadmin"));
  const auto v = ToJSON(g);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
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
  EXPECT_EQ(keys, want);
  // A time never set is written as the first instant of year 1, not as null or an empty string.
  EXPECT_EQ(js(v.at("NameSetAt")), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(js(v.at("GroupCreated")), R"("2020-09-13T12:26:40Z")");
  EXPECT_EQ(js(v.at("Participants")),
            R"([{"JID":"7@lid","PhoneNumber":"5511999999999@s.whatsapp.net","LID":"7@lid","IsAdmin":true,)"
            R"("IsSuperAdmin":true,"DisplayName":"","Error":0,"AddRequest":null}])");
}

TEST(GroupTest, ParticipantsAndModes) {
  struct Case {
    JID jid;
    JID alternate;
    std::string_view type;
    JID pn, lid;
    bool admin, superAdmin;
  };
  const JID lid{"7", 0, 0, 0, "lid"};
  // The first two cases give the same pair of addresses in opposite order. PhoneNumber and LID
  // must match in both, while JID keeps whichever address came first. The type "superadmin" sets
  // both flags, "admin" only one.
  for (const auto& c : std::initializer_list<Case>{{lid, kUser, "superadmin", kUser, lid, true, true},
                                                   {kUser, lid, "admin", kUser, lid, true, false},
                                                   {kUser, {}, "", kUser, {}, false, false}}) {
    const auto p = NewGroupParticipant(c.jid, c.alternate, c.type);
    EXPECT_EQ(p.JID, c.jid);
    EXPECT_EQ(p.PhoneNumber, c.pn);
    EXPECT_EQ(p.LID, c.lid);
    EXPECT_EQ(p.IsAdmin, c.admin);
    EXPECT_EQ(p.IsSuperAdmin, c.superAdmin);
  }
  EXPECT_TRUE(CheckGroupMemberAddMode("admin_add").has_value());
  EXPECT_TRUE(CheckGroupMemberAddMode("all_member_add").has_value());
  auto bad = CheckGroupMemberAddMode("everyone");
  // Stops the test before error() is read from a result that holds a value.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid mode, must be 'admin_add' or 'all_member_add'");
}

// Unlike MessageInfo, this record uses the service's lower-case keys, and it is read as well as
// written.
TEST(RecordJSONTest, ProfilePictureKeysBothWays) {
  const ProfilePictureInfo p{"https://pps/x", "123", "image", "/v/t61", {1, 2, 3}};
  const auto v = boost::json::value_from(p);
  EXPECT_EQ(js(v), R"({"url":"https://pps/x","id":"123","type":"image","direct_path":"/v/t61","hash":"AQID"})");
  // The keys are in another order and "extra" is unknown; neither may affect the record read.
  auto back = ProfilePictureInfoFromJSON(boost::json::parse(R"({"id":"123","url":"https://pps/x","extra":5,)"
                                                            R"("type":"image","direct_path":"/v/t61","hash":"AQID"})"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  // "!!" is not Base64 and 5 is not a text. Each must fail the parse, not leave an empty field.
  EXPECT_FALSE(ProfilePictureInfoFromJSON(boost::json::parse(R"({"hash":"!!"})")).has_value());
  EXPECT_FALSE(ProfilePictureInfoFromJSON(boost::json::parse(R"({"url":5})")).has_value());
}

TEST(RecordJSONTest, AccountRecords) {
  BusinessProfile b;
  b.JID = kUser;
  b.ProfileOptions = {{"commerce_experience", "catalog"}};
  b.Categories = {{"1", "Shop"}};
  EXPECT_EQ(js(ToJSON(b)),
            R"({"JID":"5511999999999@s.whatsapp.net","Address":"","Email":"","Categories":[{"ID":"1","Name":"Shop"}],)"
            R"("ProfileOptions":{"commerce_experience":"catalog"},"BusinessHoursTimeZone":"","BusinessHours":null})");
  // A map keyed by address becomes an object whose keys are the address texts, device included.
  const std::map<JID, int> byAddress = {{kUser, 1}, {JID{"2", 0, 3, 0, "lid"}, 2}};
  EXPECT_EQ(js(ToJSON(byAddress)), R"({"2:3@lid":2,"5511999999999@s.whatsapp.net":1})");

  PrivacySettings ps;
  // Set takes the service's setting name, which can differ from the member's: "last" fills
  // LastSeen. An unknown name returns false.
  EXPECT_TRUE(ps.Set("readreceipts", "none"));
  EXPECT_TRUE(ps.Set("last", "contacts"));
  EXPECT_FALSE(ps.Set("unknown", "x"));
  EXPECT_EQ(ps.ReadReceipts, "none");
  EXPECT_EQ(ps.LastSeen, "contacts");
  EXPECT_EQ(ps.GroupAdd, "");
  // Time::Unix(0) is a real moment in 1970, so it is not written as the year 1 text of an unset
  // time.
  const LocalChatSettings settings{true, Time::Unix(0), true, false};
  EXPECT_EQ(js(ToJSON(settings)),
            R"({"Found":true,"MutedUntil":"1970-01-01T00:00:00Z","Pinned":true,"Archived":false})");
}

TEST(TimeTest, TextForms) {
  struct Case {
    Time t;
    std::string_view text;
  };
  // The cases cover the zero time, a moment before 1970, a single nanosecond and a leap day in a
  // century year. One millisecond before 1970 must borrow from the second, giving 23:59:59.999.
  for (const auto& c : std::initializer_list<Case>{{Time{}, "0001-01-01T00:00:00Z"},
                                                   {Time::Unix(0), "1970-01-01T00:00:00Z"},
                                                   {Time::UnixMilli(-1), "1969-12-31T23:59:59.999Z"},
                                                   {Time::Unix(1700000000, 5), "2023-11-14T22:13:20.000000005Z"},
                                                   {Time::Unix(951782400), "2000-02-29T00:00:00Z"}}) {
    EXPECT_EQ(c.t.RFC3339(), c.text);
    auto back = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t);
  }
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  // The offset is subtracted: 23:13:20 at +01:00 is 22:13:20 UTC, which is 1700000000.
  EXPECT_EQ(Time::ParseRFC3339("2023-11-14T23:13:20+01:00")->Unix(), 1700000000);
  // Refused in turn: empty text, a date alone, month 13, a time without a zone, and plain junk.
  for (std::string_view bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "x"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
}

// Microsecond texts before 1970 keep a positive fraction of a second, and read back as written.
TEST(TimeTest, MicrosecondTextOnBothSidesOf1970) {
  struct Case {
    std::string_view text;
    Time t;
  };
  // Seconds round down and the rest is added back: -1500000 microseconds is second -2 plus 500 ms.
  // A whole number of seconds, -2000000, needs no borrow, and a last digit of 1 is 1000
  // nanoseconds.
  for (const auto& c : std::initializer_list<Case>{{"1500000", Time::Unix(1, 500'000'000)},
                                                   {"-1", Time::Unix(-1, 999'999'000)},
                                                   {"-1500000", Time::Unix(-2, 500'000'000)},
                                                   {"-2000000", Time::Unix(-2)},
                                                   {"1700000000000001", Time::Unix(1700000000, 1000)}}) {
    UnixMicrosTime m;
    ASSERT_TRUE(m.UnmarshalText(c.text).has_value()) << c.text;
    EXPECT_EQ(m.Unix(), c.t.Unix()) << c.text;
    EXPECT_EQ(m.Nanosecond(), c.t.Nanosecond()) << c.text;
    EXPECT_EQ(m.MarshalText(), c.text);
  }
  // "0" stands for an unset time here, so it reads as the zero Time and not as the start of 1970.
  UnixMicrosTime zero;
  ASSERT_TRUE(zero.UnmarshalText("0").has_value());
  EXPECT_TRUE(zero.IsZero());
}

}  // namespace
}  // namespace parlo::types
