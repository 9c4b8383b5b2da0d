// Bot lists and bot profiles read from answers of the protocol test peer shaped as the
// service sends them.
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"

namespace parlo {
namespace {

using binary::Node;
using testsupport::kids;
using testsupport::pn;
using types::JID;
namespace peer = meridian::testing::peer;

// The content is set as raw bytes, the form that leaf elements such as name and description take
// in these answers. A node built with kids holds child nodes instead, and the last test uses that
// difference for a name that cannot be read as text.
Node text(std::string tag, std::string_view content) { return Node{std::move(tag), {}, util::toBytes(content)}; }

// The tests here script the peer for one namespace at a time, run a client call against it, then
// read back the request that the peer received.
class BotTest : public testsupport::ClientFixture {
 protected:
  // A client whose requests of namespace xmlns get answer(iq).
  LoggedIn answering(std::string xmlns, std::function<Node(const Node&)> answer) {
    auto o = stocked();
    // Requests of other namespaces fall through to the peer's default reply, so login and whatever
    // else the client asks for work as usual. The answer function is moved into the hook because
    // the hook goes on being called after this method has returned.
    o.onIQ = [xmlns, answer = std::move(answer)](const Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") == xmlns) return peer::Reply::Answer(answer(iq));
      return peer::Reply::Default();
    };
    return loggedIn(o);
  }
};

// Here "all" is a section type. The bot 13135550001 sits in a "featured" section and is absent
// from the expected list, while the section of type "all" gives its three bot children in answer
// order. A missing persona_id reads as an empty string and a missing jid as an empty JID, and the
// entry is kept in both cases. The child tagged "other" is passed over although it has a jid.
TEST_F(BotTest, BotListTakesTheBotsOfAllSections) {
  auto l = answering("bot", [](const Node& iq) {
    return peer::ServiceSession::Result(
        iq, {Node{"bot",
                  {},
                  kids({{"section",
                         {{"type", std::string("featured")}},
                         kids({{"bot", {{"jid", pn("13135550001")}, {"persona_id", std::string("F")}}, {}}})},
                        {"section",
                         {{"type", std::string("all")}},
                         kids({{"bot", {{"jid", pn("13135550002")}, {"persona_id", std::string("P2")}}, {}},
                               {"bot", {{"jid", pn("13135550003")}}, {}},
                               {"bot", {{"persona_id", std::string("P4")}}, {}},
                               {"other", {{"jid", pn("13135550005")}}, {}}})}})}});
  });
  auto list = l.client->GetBotListV2({});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list,
            (std::vector<types::BotListInfo>{{pn("13135550002"), "P2"}, {pn("13135550003"), ""}, {JID{}, "P4"}}));
  auto iq = l.svc->NextIQ("bot");
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->AttrGetter().OptionalString("type"), "get");
  EXPECT_EQ(iq->GetChildByTag({"bot"}).Attrs, (binary::AttrMap{{"v", std::string("2")}}));
}

// Failure texts are matched as substrings, so an error may wrap the expected text in more words.
TEST_F(BotTest, BotListFailures) {
  struct Case {
    const char* why;
    std::function<Node(const Node&)> answer;
    std::string text;
  };
  const Case cases[] = {
      {"no bot element", [](const Node& iq) { return peer::ServiceSession::Result(iq); },
       "missing <bot> element in response to bot list query"},
      {"an error answer", [](const Node& iq) { return peer::ServiceSession::ErrorAnswer(iq, 500, "internal-error"); },
       "internal-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The answer is fixed when the client logs in, so each case needs a client of its own.
    auto l = answering("bot", c.answer);
    auto list = l.client->GetBotListV2({});
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message().find(c.text), std::string::npos) << list.error().message();
    l.client->Disconnect();
  }
  // A bot element whose sections have other types is a success with an empty vector, unlike the
  // missing bot element above, which is an error.
  auto l = answering("bot", [](const Node& iq) {
    return peer::ServiceSession::Result(
        iq, {Node{"bot", {}, kids({{"section", {{"type", std::string("new")}}, kids({{"bot", {}, {}}})}})}});
  });
  auto none = l.client->GetBotListV2({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "sections of other types give nothing";
}

TEST_F(BotTest, ProfilesAreAskedByPersonaAndReadLeniently) {
  // This profile fills each field once. The default element has no content at all: its presence
  // alone makes IsDefault true. The second command has no description and the second prompt no
  // emoji, to show what a missing part reads as.
  const Node fullProfile{
      "profile",
      {{"persona_id", std::string("P2")}},
      kids({text("name", "Helper"),
            text("attributes", "fast"),
            text("description", "Answers questions"),
            text("category", "tools"),
            {"default", {}, {}},
            {"commands",
             {},
             kids({text("description", "Try these"),
                   {"command", {}, kids({text("name", "/imagine"), text("description", "a picture")})},
                   {"command", {}, kids({text("name", "/help")})}})},
            {"prompts",
             {},
             kids({{"prompt", {}, kids({text("emoji", "\xF0\x9F\x8E\xA8"), text("text", "Draw")})},
                   {"prompt", {}, kids({text("text", "Plain")})}})}})};
  // The name holds a child node rather than bytes, and there is no commands element, only a
  // description directly on the profile.
  const Node bareProfile{"profile", {}, kids({{"name", {}, kids({{"x", {}, {}}})}, text("description", "Own text")})};
  // The answer function captures the two profiles by reference, so they have to be declared before
  // the client and outlive it.
  auto l = answering("usync", [&](const Node& iq) {
    return peer::ServiceSession::Result(
        iq, {Node{"usync",
                  {},
                  kids({{"list",
                         {},
                         kids({{"user", {{"jid", pn("13135550002")}}, kids({{"bot", {}, kids({fullProfile})}})},
                               {"user", {{"jid", pn("13135550003")}}, kids({{"bot", {}, kids({bareProfile})}})}})}})}});
  });
  // User 13135550002 is listed twice, with "OLD" and then "P2". Four entries go out but the peer
  // answers for two users, and the result has one profile per answered user, not per entry asked.
  auto profiles = l.client->GetBotProfiles(
      {}, {{pn("13135550002"), "OLD"}, {pn("13135550003"), "P3"}, {pn("13135550002"), "P2"}, {pn("4915"), "X"}});
  ASSERT_TRUE(profiles) << profiles.error().message();
  ASSERT_EQ(profiles->size(), 2u);
  const auto& full = (*profiles)[0];
  // A prompt is its emoji, a space and its text, so the prompt without an emoji becomes " Plain"
  // with the space kept.
  EXPECT_EQ(full, (types::BotProfileInfo{pn("13135550002"),
                                         "Helper",
                                         "fast",
                                         "Answers questions",
                                         "tools",
                                         true,
                                         {"\xF0\x9F\x8E\xA8 Draw", " Plain"},
                                         "P2",
                                         {{"/imagine", "a picture"}, {"/help", ""}},
                                         "Try these"}));
  const auto& bare = (*profiles)[1];
  EXPECT_EQ(bare.Name, "") << "a name without bytes reads empty";
  EXPECT_FALSE(bare.IsDefault);
  EXPECT_TRUE(bare.Commands.empty());
  EXPECT_EQ(bare.CommandsDescription, "Own text") << "without commands the lookup stays on the profile";

  auto iq = l.svc->NextIQ("usync");
  ASSERT_TRUE(iq);
  const Node& usync = iq->GetChildByTag({"usync"});
  EXPECT_EQ(usync.AttrGetter().OptionalString("mode"), "query");
  EXPECT_EQ(usync.AttrGetter().OptionalString("context"), "interactive");
  EXPECT_EQ(usync.GetChildByTag({"query", "bot", "profile"}).Attrs, (binary::AttrMap{{"v", std::string("1")}}));
  const auto users = usync.GetChildByTag({"list"}).GetChildren();
  ASSERT_EQ(users.size(), 4u);
  // Entries 0 and 2 are the same user, so entry 0 is sent with "P2" although it was passed in with
  // "OLD".
  const std::string personas[] = {"P2", "P3", "P2"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(users[i].GetChildByTag({"bot", "profile"}).AttrGetter().OptionalString("persona_id"), personas[i])
        << "the last entry of a user names its persona";
  }
  EXPECT_TRUE(users[3].GetChildren().empty()) << "a user that is no bot is asked without a bot child";

  // A JID on the bot server fails the whole call with an error rather than being left out of the
  // request.
  auto refused = l.client->GetBotProfiles({}, {{types::NewJID("867", types::BotServer), "P"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown user server 'bot'");
}

}  // namespace
}  // namespace parlo
