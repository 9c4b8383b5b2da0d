/*
 * Pins the text grammar of a JID and the address rules built on it. ParseJID and String are
 * checked against each other, first through tables of accepted and rejected texts, then by a
 * print-and-parse round trip. Further tests cover Signal addresses, predicates, SQL values and the
 * table that maps bot users to phone numbers. Expected JIDs are written as aggregates in the order
 * user, agent, device, integrator, server.
 */
#include "parlo/types/jid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "parlo/util/strconv.h"

namespace parlo::types {
namespace {

TEST(JIDTest, ParsesAndPrintsEveryKind) {
  struct Case {
    std::string_view text;
    JID want;
    std::string_view printed;  // empty: same as text
  };
  const Case cases[] = {
      {"", {}, ""},
      {"s.whatsapp.net", {"", 0, 0, 0, "s.whatsapp.net"}, ""},
      {"123456789@s.whatsapp.net", {"123456789", 0, 0, 0, "s.whatsapp.net"}, ""},
      {"123456789:12@s.whatsapp.net", {"123456789", 0, 12, 0, "s.whatsapp.net"}, ""},
      {"123:0@s.whatsapp.net", {"123", 0, 0, 0, "s.whatsapp.net"}, "123@s.whatsapp.net"},
      {"123.1:4@lid", {"123", 1, 4, 0, "lid"}, ""},
      {"123.2@lid", {"123", 2, 0, 0, "lid"}, "123.2:0@lid"},
      {"987654321@lid", {"987654321", 0, 0, 0, "lid"}, ""},
      {"120363025246125486@g.us", {"120363025246125486", 0, 0, 0, "g.us"}, ""},
      {"status@broadcast", {"status", 0, 0, 0, "broadcast"}, ""},
      {"1234567890@broadcast", {"1234567890", 0, 0, 0, "broadcast"}, ""},
      {"120363144038483540@newsletter", {"120363144038483540", 0, 0, 0, "newsletter"}, ""},
      {"867051314767696@bot", {"867051314767696", 0, 0, 0, "bot"}, ""},
      {"5511999:3@hosted", {"5511999", 0, 3, 0, "hosted"}, ""},
      {"77:9@hosted.lid", {"77", 0, 9, 0, "hosted.lid"}, ""},
      {"1000:2@msgr", {"1000", 0, 2, 0, "msgr"}, ""},
      {"1000:2@interop", {"1000", 0, 2, 0, "interop"}, ""},
      {"@x", {"", 0, 0, 0, "x"}, "x"},
      {"a@b@c", {"a", 0, 0, 0, "b"}, "a@b"},
      {"1.300:70000@lid", {"1", 44, 4464, 0, "lid"}, "1.44:4464@lid"},
      {"1.-1@lid", {"1", 255, 0, 0, "lid"}, "1.255:0@lid"},
      {"1:+5@s.whatsapp.net", {"1", 0, 5, 0, "s.whatsapp.net"}, "1:5@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    auto j = ParseJID(c.text);
    // Must stop on failure, since the next lines dereference the result. gtest evaluates the
    // streamed message only when the assertion fails, so error() is not called on success.
    ASSERT_TRUE(j.has_value()) << c.text << ": " << j.error().message();
    EXPECT_EQ(*j, c.want) << c.text;
    EXPECT_EQ(j->String(), c.printed.empty() ? c.text : c.printed) << c.text;
    // The text form has no place for the integrator, so parsing leaves it 0.
    EXPECT_EQ(j->Integrator, 0) << c.text;
  }
}

TEST(JIDTest, MalformedTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;  // whole text, or the prefix when prefix is set
    bool prefix;
  };
  const Case cases[] = {
      {"1.2.3@lid", "unexpected number of dots in JID", false},
      {"1:2:3@s.whatsapp.net", "unexpected number of colons in JID", false},
      {"1.2:3:4@lid", "unexpected number of colons in JID", false},
      {"1:x@s.whatsapp.net", "failed to parse device from JID: parsing \"x\": invalid syntax", false},
      {"1.x:2@lid", "failed to parse device from JID: ", true},
      {"1.1:x@lid", "failed to parse device from JID: ", true},
      {"1:@s.whatsapp.net", "failed to parse device from JID: ", true},
      {"1:99999999999999999999@s.whatsapp.net",
       "failed to parse device from JID: parsing \"99999999999999999999\": value out of range", false},
  };
  for (const auto& c : cases) {
    auto j = ParseJID(c.text);
    ASSERT_FALSE(j.has_value()) << c.text;
    if (c.prefix) {
      EXPECT_EQ(j.error().message().substr(0, c.error.size()), c.error) << c.text;
    } else {
      EXPECT_EQ(j.error().message(), c.error) << c.text;
    }
  }
  // Callers can tell failures apart by error identity as well as by text; the wrapped number error
  // stays reachable through is().
  EXPECT_TRUE(ParseJID("1.2.3@lid").error().is(ErrUnexpectedDots));
  EXPECT_TRUE(ParseJID("1:x@s").error().is(util::ErrSyntax));
}

TEST(JIDTest, RoundTripsWhatItPrints) {
  // Integrator stays 0 in these rows because String drops it, and the comparison would then fail.
  // 65535 is the largest device that does not wrap.
  const JID jids[] = {
      {"123", 1, 4, 0, "lid"},    {"123", 0, 4, 0, "lid"},     {"", 0, 0, 0, "g.us"},
      {"5", 200, 0, 0, "hosted"}, {"42", 0, 65535, 0, "msgr"}, {"x", 0, 0, 0, "s.whatsapp.net"},
  };
  for (const auto& j : jids) {
    auto back = ParseJID(j.String());
    ASSERT_TRUE(back.has_value()) << j.String();
    EXPECT_EQ(*back, j) << j.String();
  }
}

TEST(JIDTest, AgentsAndSignalAddresses) {
  const JID lid{"123", 0, 4, 0, "lid"};
  EXPECT_EQ(lid.ADString(), "123.0:4@lid");
  EXPECT_EQ(lid.ActualAgent(), LIDDomain);
  // The suffix is the agent derived from the server, not RawAgent: none for s.whatsapp.net, 1 for
  // lid, 128 for hosted, 129 for hosted.lid. The unknown server "other" falls back to RawAgent,
  // here 7.
  EXPECT_EQ(lid.SignalAddressUser(), "123_1");
  const auto addr = lid.SignalAddress();
  EXPECT_EQ(std::string(addr.raw().name, addr.raw().name_len), "123_1");
  EXPECT_EQ(addr.raw().device_id, 4);
  // The extra parentheses keep the commas of the braced JID from splitting the macro's arguments.
  EXPECT_EQ((JID{"123", 0, 4, 0, "s.whatsapp.net"}.SignalAddressUser()), "123");
  EXPECT_EQ((JID{"123", 0, 0, 0, "hosted"}.SignalAddressUser()), "123_128");
  EXPECT_EQ((JID{"123", 0, 0, 0, "hosted.lid"}.SignalAddressUser()), "123_129");
  EXPECT_EQ((JID{"123", 7, 0, 0, "other"}.SignalAddressUser()), "123_7");
  EXPECT_EQ((JID{"123", 7, 0, 0, "lid"}.ActualAgent()), LIDDomain);

  struct ADCase {
    std::uint8_t agent;
    std::string_view server;
    std::uint8_t rawAgent;
  };
  // NewADJID turns a known domain into a server name and stores agent 0, since the server already
  // implies it. The unknown domain 2 keeps its number and gets no server, so the JID counts as
  // empty although a user was passed.
  for (const auto& c : std::initializer_list<ADCase>{{LIDDomain, "lid", 0},
                                                     {HostedDomain, "hosted", 0},
                                                     {HostedLIDDomain, "hosted.lid", 0},
                                                     {WhatsAppDomain, "s.whatsapp.net", 0},
                                                     {2, "", 2}}) {
    const JID j = NewADJID("9", c.agent, 3);
    EXPECT_EQ(j.Server, c.server);
    EXPECT_EQ(j.RawAgent, c.rawAgent);
    EXPECT_EQ(j.Device, 3);
    EXPECT_EQ(j.IsEmpty(), c.server.empty());
  }
}

TEST(JIDTest, Predicates) {
  EXPECT_FALSE(StatusBroadcastJID.IsBroadcastList());
  EXPECT_TRUE((JID{"123", 0, 0, 0, "broadcast"}.IsBroadcastList()));
  EXPECT_FALSE((JID{"123", 0, 0, 0, "s.whatsapp.net"}.IsBroadcastList()));

  // On s.whatsapp.net a bot needs device 0 and a number of the right shape: 131655500641 has one
  // digit too many, 1313555000 one too few, and 1313555000a ends in a letter. On the "bot" server
  // even "anything" passes.
  struct BotCase {
    JID j;
    bool bot;
  };
  for (const auto& c : std::initializer_list<BotCase>{
           {{"13135550002", 0, 0, 0, "s.whatsapp.net"}, true},
           {{"13135550002", 0, 1, 0, "s.whatsapp.net"}, false},
           {{"13135550002", 0, 0, 0, "lid"}, false},
           {{"13165550064", 0, 0, 0, "s.whatsapp.net"}, true},
           {{"131655500641", 0, 0, 0, "s.whatsapp.net"}, false},
           {{"1313555000", 0, 0, 0, "s.whatsapp.net"}, false},
           {{"1313555000a", 0, 0, 0, "s.whatsapp.net"}, false},
           {{"anything", 0, 0, 0, "bot"}, true},
       }) {
    EXPECT_EQ(c.j.IsBot(), c.bot) << c.j.String();
  }

  // UserInt saturates: 2^64 - 1 is the largest value, and 2^64 yields the same result. A user that
  // is not a plain number gives 0.
  EXPECT_EQ((JID{"18446744073709551615", 0, 0, 0, "x"}.UserInt()), UINT64_MAX);
  EXPECT_EQ((JID{"18446744073709551616", 0, 0, 0, "x"}.UserInt()), UINT64_MAX);
  EXPECT_EQ((JID{"123", 0, 0, 0, "x"}.UserInt()), 123u);
  EXPECT_EQ((JID{"12a", 0, 0, 0, "x"}.UserInt()), 0u);
  EXPECT_EQ((JID{"-1", 0, 0, 0, "x"}.UserInt()), 0u);

  const JID interop{"5", 3, 2, 77, "interop"};
  // Dropping agent and device keeps the integrator, which takes part in equality although String
  // does not print it.
  EXPECT_EQ(interop.ToNonAD(), (JID{"5", 0, 0, 77, "interop"}));
  EXPECT_EQ(interop.String(), "5.3:2@interop");
  EXPECT_NE((JID{"5", 0, 0, 1, "interop"}), (JID{"5", 0, 0, 2, "interop"}));
  EXPECT_TRUE(EmptyJID.IsEmpty());
  EXPECT_EQ(PSAJID.String(), "0@s.whatsapp.net");
  EXPECT_EQ(ServerJID.String(), "s.whatsapp.net");
  EXPECT_EQ(GroupServerJID.String(), "g.us");
}

TEST(JIDTest, TextAndSQLConversions) {
  JID j{"1", 0, 0, 0, "s.whatsapp.net"};
  EXPECT_EQ(j.MarshalText(), "1@s.whatsapp.net");
  // A failed parse must leave the target as it was; the Scan checks below hold to the same rule.
  EXPECT_FALSE(j.UnmarshalText("1.2.3@x").has_value());
  EXPECT_EQ(j, (JID{"1", 0, 0, 0, "s.whatsapp.net"}));
  ASSERT_TRUE(j.UnmarshalText("2:3@lid").has_value());
  EXPECT_EQ(j, (JID{"2", 0, 3, 0, "lid"}));

  EXPECT_FALSE(EmptyJID.Value().has_value());
  EXPECT_EQ(j.Value(), "2:3@lid");

  JID target{"keep", 0, 0, 0, "lid"};
  const JID before = target;
  // A null column succeeds without clearing the target, so a reused JID keeps its earlier value.
  EXPECT_TRUE(target.Scan(SQLValue{}).has_value());
  EXPECT_EQ(target, before);
  auto intScan = target.Scan(SQLValue{std::int64_t{5}});
  ASSERT_FALSE(intScan.has_value());
  EXPECT_EQ(intScan.error().message(), "unsupported type int64 for scanning JID");
  EXPECT_EQ(target, before);
  EXPECT_FALSE(target.Scan(SQLValue{std::string("1:x@lid")}).has_value());
  EXPECT_EQ(target, before);
  ASSERT_TRUE(target.Scan(SQLValue{std::string("7@g.us")}).has_value());
  EXPECT_EQ(target, (JID{"7", 0, 0, 0, "g.us"}));
  ASSERT_TRUE(target.Scan(SQLValue{std::vector<std::uint8_t>{'8', '@', 'l', 'i', 'd'}}).has_value());
  EXPECT_EQ(target, (JID{"8", 0, 0, 0, "lid"}));
}

TEST(JIDTest, BotMapHasTheShapeOfTheTable) {
  const auto& map = BotJIDMap();
  ASSERT_EQ(map.size(), 206u);
  const std::regex botUser(R"(^1313555\d{4}$|^131655500\d{2}$)");
  // Indexed by user length 0 to 17; the assertion in the loop stops before a longer user could
  // write past the end. The expected counts 119 + 85 + 2 make 206, so no other length occurs.
  std::size_t lengths[18] = {};
  std::set<JID> values;
  for (const auto& [bot, phone] : map) {
    EXPECT_EQ(bot.Server, "bot");
    EXPECT_EQ(bot.ToNonAD(), bot);
    ASSERT_LT(bot.User.size(), 18u);
    ++lengths[bot.User.size()];
    EXPECT_EQ(phone.Server, "s.whatsapp.net");
    EXPECT_TRUE(std::regex_match(phone.User, botUser)) << phone.User;
    EXPECT_TRUE(IsBotUser(phone.User)) << phone.User;
    EXPECT_TRUE(phone.IsBot());
    values.insert(phone);
  }
  // As many distinct phones as entries: no two bots share a number.
  EXPECT_EQ(values.size(), 206u);
  EXPECT_EQ(lengths[15], 119u);
  EXPECT_EQ(lengths[16], 85u);
  EXPECT_EQ(lengths[17], 2u);
  for (const auto& [bot, phone] :
       std::initializer_list<std::pair<std::string, std::string>>{{"867051314767696", "13135550002"},
                                                                  {"1061492271844689", "13135550005"},
                                                                  {"245886058483988", "13135550009"},
                                                                  {"491811473512352", "13165550064"}}) {
    auto it = map.find(NewJID(bot, BotServer));
    ASSERT_NE(it, map.end()) << bot;
    EXPECT_EQ(it->second, NewJID(phone, DefaultUserServer));
  }
  // The server is part of the key, so the same digits under s.whatsapp.net find nothing.
  EXPECT_EQ(map.count(NewJID("867051314767696", DefaultUserServer)), 0u);
}

}  // namespace
}  // namespace parlo::types
