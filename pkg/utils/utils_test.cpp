/*
 * Checks the utility functions mainly through tables of inputs and expected results, with the
 * failing input or row printed. The number tests compare whole address texts, so cleaning, country
 * rules and the group threshold are covered together. The console test captures standard error,
 * and the message tests build protobuf messages, or parse one from raw bytes, and compare the
 * returned name.
 */
#include "pkg/utils/utils.h"

#include <gtest/gtest.h>

#include "pkg/parlo/service/interfaces/values.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::utils {
namespace {

// Written out here instead of read from the library's constants, so a changed server name there
// makes these tests fail.
const std::string kUser = "@s.whatsapp.net";
const std::string kGroup = "@g.us";

TEST(CreateJID, CountryRulesAndCleaning) {
  struct Case {
    std::string in, want;
  };
  // Several rows sit on either side of one condition: 13 against 12 digits, area 31 against 30,
  // fifth digit 7 against 6. In "+55 (31) 98888-8888" the hyphen survives the first cleaning pass,
  // leaving 14 characters, still below the group threshold of 18; the digit pass then removes it
  // and the Brazilian rule applies.
  const Case cases[] = {
      {"5511999999999", "+5511999999999" + kUser},       // area 11: below 31, kept
      {"+55 (31) 98888-8888", "+553188888888" + kUser},  // Brazilian ninth digit removed
      {"5531688888888", "+5531688888888" + kUser},       // fifth digit 6: kept
      {"5531788888888", "+553188888888" + kUser},        // fifth digit 7: removed
      {"553188888888", "+553188888888" + kUser},         // 12 digits: unchanged
      {"5530988888888", "+5530988888888" + kUser},       // area 30: kept
      {"5215599999999", "+52599999999" + kUser},         // Mexico: third and fourth go
      {"5491199999999", "+541199999999" + kUser},        // Argentina: third goes
      {"521559999999", "+521559999999" + kUser},         // Mexico, 12 digits: unchanged
      {"5511999999999:7", "+5511999999999" + kUser},     // device suffix dropped first
      {"+1 (202) 555-0123", "+12025550123" + kUser},
      {"120363099999999999", "120363099999999999" + kGroup},
      {"5511999999999@abcd", "5511999999999" + kGroup},  // 18 bytes, unknown server
      {"abcdefghijklmnopqrstuvwxyz", kGroup},            // long, no digits: bare group server
      {"5511999999999" + kUser, "5511999999999" + kUser},
      {"status@broadcast", "status@broadcast"},
      {"123@lid", "123@lid"},
      {"120363@newsletter", "120363@newsletter"},
      {"1203-63" + kGroup, "1203-63" + kGroup},
  };
  for (const auto& tc : cases) {
    auto got = CreateJID(tc.in);
    // ASSERT ends the whole test, not just this row, because the next line dereferences the
    // result.
    ASSERT_TRUE(got) << tc.in << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
  // "abc" and "--" are not empty, so they pass the first check and fail only once no digit is
  // left.
  for (auto [in, err] :
       {std::pair{"", "number cannot be empty"}, {"abc", "invalid number format"}, {"--", "invalid number format"}}) {
    auto got = CreateJID(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), err) << in;
  }
}

TEST(FormatBRNumber, OnlyThirteenDigitMobiles) {
  EXPECT_EQ(formatBRNumber("5531988888888"), "553188888888");
  // This and the next two inputs each miss one condition: a letter in the area code, a country
  // code other than 55, and 12 digits instead of 13.
  EXPECT_EQ(formatBRNumber("55a1988888888"), "55a1988888888");
  EXPECT_EQ(formatBRNumber("5431988888888"), "5431988888888");
  EXPECT_EQ(formatBRNumber("553198888888"), "553198888888");
}

TEST(ParseJID, FlagAndAddress) {
  auto [jid, ok] = ParseJID("5511999999999");
  EXPECT_TRUE(ok);
  // The plus sign that CreateJID puts in front stays part of the user.
  EXPECT_EQ(jid.User, "+5511999999999");
  EXPECT_EQ(jid.Server, "s.whatsapp.net");
  EXPECT_EQ(jid.Device, 0);
  EXPECT_EQ(jid.RawAgent, 0);

  // A refused text still yields a JID with the default server and no user, so the flag is the only
  // sign of failure.
  auto [empty, emptyOk] = ParseJID("");
  EXPECT_FALSE(emptyOk);
  EXPECT_EQ(empty.Server, "s.whatsapp.net");
  EXPECT_TRUE(empty.User.empty());

  // This one fails in CreateJID, while the next gets through it and is refused by ParseAddress.
  EXPECT_FALSE(ParseJID("abc").second);
  EXPECT_FALSE(ParseJID("abcdefghijklmnopqrstuvwxyz").second);  // group server without user
  auto [status, statusOk] = ParseJID("status@broadcast");
  EXPECT_TRUE(statusOk);
  EXPECT_EQ(status.String(), "status@broadcast");
  // Exactly 18 digits, the shortest text that becomes a group.
  EXPECT_EQ(ParseJID("120363099999999999").first.Server, "g.us");
}

TEST(ParseJID, ConsoleLines) {
  struct Case {
    std::string in, line;
  };
  // An empty line means nothing at all may reach standard error. The empty input belongs there
  // because ParseJID returns before it logs.
  const Case cases[] = {
      {"", ""},
      {"5511999999999", ""},
      {"abc", "[WARN]\x1b[0m Failed to create JID: invalid number format"},
      {"abcdefghijklmnopqrstuvwxyz", "Invalid JID. No user specified: @g.us"},
  };
  for (const auto& tc : cases) {
    ::testing::internal::CaptureStderr();
    (void)ParseJID(tc.in);
    // Reading the text also ends the capture, which has to happen before the next row can start
    // another.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (tc.line.empty()) {
      EXPECT_EQ(err, "") << tc.in;
    } else {
      // The rows hold only part of the console line, hence a search instead of a comparison.
      EXPECT_NE(err.find(tc.line), std::string::npos) << tc.in << ": " << err;
    }
  }
}

TEST(PrepareNumbersForWhatsAppCheck, PlusFormAndPassThrough) {
  const std::vector<std::string> in = {"5511999999999" + kUser, "abc", "120363099999999999"};
  auto got = PrepareNumbersForWhatsAppCheck(in);
  ASSERT_TRUE(got);
  // One entry of each outcome, in input order: a user address reduced to its plus form, an
  // unusable text kept as it was, and a group that keeps its server.
  EXPECT_EQ(*got, (std::vector<std::string>{"+5511999999999", "abc", "120363099999999999" + kGroup}));
  EXPECT_EQ(*PrepareNumbersForWhatsAppCheck(in, false), in);
  // An explicit true behaves like the absent argument, and the Brazilian rule is applied on the
  // way.
  EXPECT_EQ(*PrepareNumbersForWhatsAppCheck({"5531988888888"}, true), std::vector<std::string>{"+553188888888"});
}

TEST(NormalizeProxyProtocol, ProtocolThenPort) {
  struct Case {
    std::string protocol, port, want;
  };
  // The rows with ports 42000, 43000 and 43001 fix the range as inclusive at both ends. "ftp"
  // shows that an unknown protocol falls back to the port, and " 2080 " that blanks around the
  // port are ignored.
  const Case cases[] = {
      {" HTTPS ", "", "https"}, {"socks", "", "socks5"},    {"SOCKS5", "8080", "socks5"}, {"http", "1080", "http"},
      {"", "1080", "socks5"},   {"ftp", "42500", "socks5"}, {"", "42000", "socks5"},      {"", "43000", "socks5"},
      {"", "43001", "http"},    {"", "8080", "http"},       {"", "abc", "http"},          {"", " 2080 ", "socks5"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(NormalizeProxyProtocol(tc.protocol, tc.port), tc.want) << tc.protocol << "|" << tc.port;
}

TEST(BuildProxyAddress, SchemesHostsAndCredentials) {
  struct Case {
    std::string protocol, host, port, user, password, want;
  };
  // In the last row the colon between user and password stays literal while the one inside the
  // password becomes %3A; otherwise the two could not be told apart.
  const Case cases[] = {
      {"", "10.0.0.1", "8080", "", "", "http://10.0.0.1:8080"},
      {"socks5", "::1", "1080", "", "", "socks5://[::1]:1080"},
      {"", " proxy.local ", " 3128 ", "bob", "", "http://bob@proxy.local:3128"},
      {"https", "p", "1", "bob", "s3cr:t@/", "https://bob:s3cr%3At%40%2F@p:1"},
  };
  for (const auto& tc : cases) {
    auto got = BuildProxyAddress(tc.protocol, tc.host, tc.port, tc.user, tc.password);
    ASSERT_TRUE(got) << tc.want;
    EXPECT_EQ(*got, tc.want);
  }
  // A host of blanks counts as missing because trimming comes before the check.
  EXPECT_EQ(BuildProxyAddress("", " ", "1", "", "").error().message(), "proxy host is required");
  EXPECT_EQ(BuildProxyAddress("", "h", " ", "", "").error().message(), "proxy port is required");
}

TEST(GenerateRandomString, AlphabetAndLength) {
  EXPECT_EQ(GenerateRandomString(0), "");
  const std::string a = GenerateRandomString(11), b = GenerateRandomString(11);
  EXPECT_EQ(a.size(), 11u);
  for (char c : a) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
  // Two 11-character draws from 36 characters match by chance about once in 10^17 runs, so a
  // failure here points at the generator.
  EXPECT_NE(a, b);
}

TEST(UpdateUserInfo, OnlyTheRecordType) {
  std::any values = parlo_service::Values{{{"Id", "x"}}};
  // The returned reference can be dropped, since the record inside values is changed in place.
  UpdateUserInfo(values, "Jid", "1@s.whatsapp.net");
  EXPECT_EQ(std::any_cast<parlo_service::Values>(values).Get("Jid"), "1@s.whatsapp.net");
  EXPECT_EQ(std::any_cast<parlo_service::Values>(values).Get("Id"), "x");
  std::any other = std::string("text");
  UpdateUserInfo(other, "Jid", "y");
  // This form of any_cast throws when the held type differs, so it also proves that the string was
  // not replaced by a record.
  EXPECT_EQ(std::any_cast<std::string>(other), "text");
}

TEST(GetMessageType, Rows) {
  using WAWebProtobufsE2E::Message;
  using WAWebProtobufsE2E::ProtocolMessage;
  struct Case {
    std::function<void(Message&)> fill;
    std::string want;
  };
  // Calling a mutable_ accessor is enough to mark a message field as present, so rows that only
  // need presence set no content.
  const Case cases[] = {
      {[](Message&) {}, "unknown"},
      {[](Message& m) {
         // Text and image are both set to pin the order of the tests: text wins.
         m.set_conversation("hi");
         m.mutable_imagemessage();
       },
       "text"},
      {[](Message& m) { m.mutable_imagemessage(); }, "image "},
      {[](Message& m) { m.mutable_imagemessage()->set_mimetype("image/jpeg"); }, "image image/jpeg"},
      {[](Message& m) { m.mutable_ptvmessage()->set_mimetype("video/mp4"); }, "round video video/mp4"},
      {[](Message& m) { m.mutable_reactionmessage(); }, "reaction remove"},
      {[](Message& m) { m.mutable_reactionmessage()->set_text("👍"); }, "reaction"},
      {[](Message& m) { m.mutable_protocolmessage(); }, "ignore"},
      {[](Message& m) { m.mutable_protocolmessage()->mutable_key(); }, "revoke"},
      {[](Message& m) { m.mutable_protocolmessage()->set_type(ProtocolMessage::MESSAGE_EDIT); }, "edit"},
      {[](Message& m) { m.mutable_protocolmessage()->set_type(ProtocolMessage::EPHEMERAL_SETTING); },
       "disappearing timer change"},
      {[](Message& m) { m.mutable_protocolmessage()->set_type(ProtocolMessage::APP_STATE_SYNC_KEY_SHARE); }, "ignore"},
      {[](Message& m) { m.mutable_protocolmessage()->set_type(static_cast<ProtocolMessage::Type>(7)); },
       "unknown_protocol_7"},
      {[](Message& m) {
         // The protocol message is tested before the buttons, and with neither type nor key it
         // ends as "ignore".
         m.mutable_protocolmessage();
         m.mutable_buttonsmessage();
       },
       "ignore"},
      {[](Message& m) { m.mutable_pollcreationmessagev3(); }, "poll create"},
      {[](Message& m) { m.mutable_enceventresponsemessage(); }, "ignore"},
      {[](Message& m) { m.mutable_paymentinvitemessage(); }, "payment"},
      {[](Message& m) { m.mutable_senderkeydistributionmessage(); }, "ignore"},
      {[](Message& m) { m.mutable_placeholdermessage(); }, "placeholder"},
      {[](Message& m) { m.mutable_albummessage(); }, "album"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A fresh message for each row keeps the fields of one case out of the next.
    Message m;
    cases[i].fill(m);
    EXPECT_EQ(GetMessageType(&m), cases[i].want) << "case " << i;
  }
  EXPECT_EQ(GetMessageType(nullptr), "ignore");
}

TEST(GetMessageType, UndeclaredProtocolTypeFromTheWire) {
  // Type 99 is declared nowhere: the record keeps it as an unknown field.
  WAWebProtobufsE2E::Message m;
  std::string wire = std::string("\x62\x02\x10\x63", 4);  // field 12 (protocolMessage) { type = 99 }
  ASSERT_TRUE(m.ParseFromString(wire));
  // If the number were lost, the type would read as unset and the result would be "ignore", as for
  // the empty protocol message in the table above.
  EXPECT_EQ(GetMessageType(&m), "unknown_protocol_99");
}

}  // namespace
}  // namespace meridian::utils
