// Profile pictures: the request in both forms, every answer status from node fixtures, and
// the pictures of the protocol test peer.
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/pictures.h"

namespace parlo {
namespace {

using binary::AttrMap;
using binary::Node;
using testsupport::grp;
using testsupport::kids;
using testsupport::pn;
using types::JID;
namespace peer = meridian::testing::peer;

// Fills only the three options the outcome tests vary. The group, invite code and persona ID stay
// empty, so the client adds no attribute for them.
GetProfilePictureParams params(bool preview, std::string existingID, bool community) {
  return GetProfilePictureParams{preview, std::move(existingID), community, JID{}, "", ""};
}

// Gives each test a peer service with its own accounts and picture store. Pictures is built from
// accounts, so accounts has to stay declared first: members are initialised in declaration order.
class PictureTest : public testsupport::ClientFixture {
 protected:
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  std::shared_ptr<peer::Pictures> pictures = std::make_shared<peer::Pictures>(accounts);

  // Puts the fixture's two stores into the stocked peer options. They are shared pointers, so a
  // picture set after login is still seen by the running service.
  peer::ServiceOptions options() {
    auto o = stocked();
    o.accounts = accounts;
    o.pictures = pictures;
    return o;
  }
};

// Checks what goes out on the wire, not what comes back: each case makes one call, drops its
// result and compares the query the service received.
TEST_F(PictureTest, RequestTakesTheUserOrTheCommunityForm) {
  auto l = loggedIn(options());
  auto now = types::Time::FromSystem(clock_.wallNow());
  // Two tokens that differ in age: 4920 has one stamped with the fixture's current time, 4921 has
  // one stamped 1000 seconds after the epoch, which counts as expired. User 4930 has none, so its
  // cases expect no tctoken child.
  ASSERT_TRUE(l.client->Store->PrivacyTokens()->PutPrivacyTokens(
      {}, {{pn("4920"), util::Bytes{1, 2}, now, {}}, {pn("4921"), util::Bytes{3}, types::Time::Unix(1000), {}}}));
  // Sets every option except the community flag, so a user query must carry all four optional
  // attributes: id, invite, common_gid and persona_id.
  const GetProfilePictureParams everything{true, "old", false, grp("777"), "INV", "P1"};
  struct Case {
    const char* why;
    JID jid;
    std::optional<GetProfilePictureParams> params;
    std::string xmlns;
    AttrMap iqAttrs;  // besides id and xmlns
    AttrMap picture;
    std::optional<util::Bytes> token;
  };
  // The last case repeats these options with the community flag set. There common_gid and
  // persona_id must vanish and parent_group_jid must appear, while id and invite stay in both
  // forms.
  const Case cases[] = {
      {"absent options: the full picture of a user, asked of the service",
       pn("4930"),
       std::nullopt,
       "w:profile:picture",
       {{"type", std::string("get")}, {"to", types::ServerJID}, {"target", pn("4930")}},
       {{"query", std::string("url")}, {"type", std::string("image")}},
       std::nullopt},
      {"every option of the user form",
       pn("4930"),
       everything,
       "w:profile:picture",
       {{"type", std::string("get")}, {"to", types::ServerJID}, {"target", pn("4930")}},
       {{"query", std::string("url")},
        {"type", std::string("preview")},
        {"id", std::string("old")},
        {"invite", std::string("INV")},
        {"common_gid", grp("777")},
        {"persona_id", std::string("P1")}},
       std::nullopt},
      {"a group without server part adds no common_gid",
       pn("4930"),
       GetProfilePictureParams{false, "", false, JID{}, "", ""},
       "w:profile:picture",
       {{"type", std::string("get")}, {"to", types::ServerJID}, {"target", pn("4930")}},
       {{"query", std::string("url")}, {"type", std::string("image")}},
       std::nullopt},
      {"a live privacy token goes along",
       pn("4920"),
       std::nullopt,
       "w:profile:picture",
       {{"type", std::string("get")}, {"to", types::ServerJID}, {"target", pn("4920")}},
       {{"query", std::string("url")}, {"type", std::string("image")}},
       util::Bytes{1, 2}},
      {"an expired one does not",
       pn("4921"),
       std::nullopt,
       "w:profile:picture",
       {{"type", std::string("get")}, {"to", types::ServerJID}, {"target", pn("4921")}},
       {{"query", std::string("url")}, {"type", std::string("image")}},
       std::nullopt},
      {"a community is asked itself, without the user-form extras",
       grp("555"),
       GetProfilePictureParams{true, "old", true, grp("777"), "INV", "P1"},
       "w:g2",
       {{"type", std::string("get")}, {"to", grp("555")}},
       {{"query", std::string("url")},
        {"type", std::string("preview")},
        {"id", std::string("old")},
        {"invite", std::string("INV")},
        {"parent_group_jid", grp("555")}},
       std::nullopt},
  };
  // All cases share one login, so each must take its own query off the service before the next
  // case sends another in the same namespace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    (void)l.client->GetProfilePictureInfo({}, c.jid, c.params);
    auto iq = l.svc->NextIQ(c.xmlns);
    ASSERT_TRUE(iq);
    // The id differs from request to request and the namespace was already matched by NextIQ.
    // Erasing both allows an exact comparison of the rest, which also catches surplus attributes,
    // such as a target on a community query.
    AttrMap attrs = iq->Attrs;
    attrs.Erase("id");
    attrs.Erase("xmlns");
    EXPECT_EQ(attrs, c.iqAttrs) << iq->String();
    // The community form nests the picture element inside a pictures element, while the user form
    // has it directly under the query.
    const bool community = c.xmlns == "w:g2";
    auto picture =
        community ? iq->GetOptionalChildByTag({"pictures", "picture"}) : iq->GetOptionalChildByTag({"picture"});
    ASSERT_TRUE(picture.found) << iq->String();
    EXPECT_EQ(picture.node.Attrs, c.picture);
    auto token = picture.node.GetOptionalChildByTag({"tctoken"});
    // Presence is compared in both directions, so an expired token that was sent fails as surely
    // as a live one left out. The bytes are read only if a token was both expected and found.
    EXPECT_EQ(token.found, c.token.has_value());
    if (c.token && token.found) {
      EXPECT_EQ(std::get<binary::Bytes>(token.node.Content), *c.token);
    }
  }
}

// Runs against the peer's own picture service, with no scripted answers, so request and answer are
// tested together for a user, a hidden picture, a missing one and a community.
TEST_F(PictureTest, PicturesOfTheService) {
  auto l = loggedIn(options());
  const JID user = pn("4930"), hidden = pn("4931"), community = grp("555");
  pictures->SetPicture(user, {"100", "https://pps.example/1", "/v/1", "AQID"});
  pictures->SetPicture(hidden, {"200", "https://pps.example/2", "/v/2", ""});
  // Hiding the picture from this number is what turns the later query for 4931 into a refusal,
  // although a picture is set.
  pictures->HideFrom(hidden, pn("4915000"));
  pictures->SetPicture(community, {"300", "https://pps.example/3", "/v/3", ""});

  auto [full, err] = l.client->GetProfilePictureInfo({}, user, std::nullopt);
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(full);
  // The record lists the URL before the ID, the reverse of the order given to SetPicture. The hash
  // text AQID arrives decoded as the bytes 1, 2, 3.
  EXPECT_EQ(*full, (types::ProfilePictureInfo{"https://pps.example/1", "100", "image", "/v/1", {1, 2, 3}}));
  auto [preview, perr] = l.client->GetProfilePictureInfo({}, user, params(true, "", false));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Type, "preview");
  // The held ID 100 equals the stored one, so the call returns neither record nor error. Callers
  // must read that pair as "keep what you have", not as a failure.
  auto [same, serr] = l.client->GetProfilePictureInfo({}, user, params(false, "100", false));
  EXPECT_FALSE(same) << "the held picture is current";
  EXPECT_FALSE(serr);

  struct Refusal {
    JID jid;
    const ErrorCode* human;
    const Error* iq;
    std::string text;
  };
  // User 4939 was never given a picture, so its query is answered as not found, whereas 4931 has
  // one that may not be seen.
  const Refusal refusals[] = {
      {hidden, &ErrProfilePictureUnauthorized, &ErrIQNotAuthorized,
       "the user has hidden their profile picture from you"},
      {pn("4939"), &ErrProfilePictureNotSet, &ErrIQNotFound, "that user or group does not have a profile picture"},
  };
  for (const auto& r : refusals) {
    auto [none, rerr] = l.client->GetProfilePictureInfo({}, r.jid, std::nullopt);
    EXPECT_FALSE(none);
    ASSERT_TRUE(rerr);
    EXPECT_EQ(rerr->message(), r.text);
    // The error has to match both the picture error and the query error it wraps, so callers can
    // test for either one. Its message is that of the picture error alone.
    EXPECT_TRUE(rerr->is(*r.human));
    EXPECT_TRUE(rerr->is(*r.iq));
  }

  auto [group, gerr] = l.client->GetProfilePictureInfo({}, community, params(false, "", true));
  ASSERT_FALSE(gerr) << gerr->message();
  ASSERT_TRUE(group);
  EXPECT_EQ(group->ID, "300");
}

// Feeds scripted answers to the client, which reaches forms the picture service does not produce
// on request, and sorts the results into four outcomes by which half of the returned pair is set.
TEST_F(PictureTest, EveryAnswerFormHasItsOutcome) {
  enum class Outcome { Record, RecordWithErrors, Nothing, Error };
  struct Case {
    const char* why;
    std::vector<Node> content;
    GetProfilePictureParams params;
    Outcome outcome;
    std::string text;  // the error's text, or for a record its URL
  };
  const AttrMap full{{"id", std::string("1")},
                     {"url", std::string("https://u")},
                     {"type", std::string("image")},
                     {"direct_path", std::string("/d")}};
  // Takes the attributes by value, so each case changes a copy and the complete set stays intact
  // for the others.
  auto with = [](AttrMap a, std::string k, std::string v) {
    a.Set(std::move(k), std::move(v));
    return a;
  };
  AttrMap noURL = full;
  noURL.Erase("url");
  // In the hash case the text is AQID*A==. Four valid characters precede the asterisk, which is
  // one whole Base64 group, so AQID alone is decoded and the record comes without an error.
  const Case cases[] = {
      {"unchanged, also without a held id",
       {Node{"picture", {{"status", std::string("304")}}, {}}},
       {},
       Outcome::Nothing,
       ""},
      {"no picture at all",
       {Node{"picture", {{"status", std::string("204")}}, {}}},
       {},
       Outcome::Error,
       "that user or group does not have a profile picture"},
      {"a hash that is not Base64 does not fail",
       {Node{"picture", with(full, "hash", "AQID*A=="), {}}},
       {},
       Outcome::Record,
       "https://u"},
      {"a missing url gives the rest and the error list",
       {Node{"picture", noURL, {}}},
       {},
       Outcome::RecordWithErrors,
       ""},
      {"a status that is no number",
       {Node{"picture", with(full, "status", "ok"), {}}},
       {},
       Outcome::RecordWithErrors,
       "https://u"},
      {"no picture element without a held id",
       {},
       {},
       Outcome::Error,
       "missing <picture> element in response to profile picture query"},
      {"no picture element with a held id", {}, params(false, "9", false), Outcome::Nothing, ""},
      {"a community answer without pictures",
       {Node{"picture", full, {}}},
       params(false, "", true),
       Outcome::Error,
       "missing <pictures> element in response to profile picture query"},
      {"a community answer",
       {Node{"pictures", {}, kids({{"picture", full, {}}})}},
       params(false, "", true),
       Outcome::Record,
       "https://u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto o = options();
    // The handler keeps a reference to the case, which lives in the array and so outlasts the
    // client of this round.
    o.onIQ = [&c](const Node& iq) {
      const auto ns = iq.AttrGetter().OptionalString("xmlns");
      // Only the two picture namespaces get the scripted content. Other queries, such as those
      // made during login, fall through to the peer's default reply.
      if (ns == "w:profile:picture" || ns == "w:g2")
        return peer::Reply::Answer(peer::ServiceSession::Result(iq, c.content));
      return peer::Reply::Default();
    };
    auto l = loggedIn(o);
    // The same group JID serves all cases, because the form of the query follows from the
    // community flag and not from the kind of JID.
    auto [info, err] = l.client->GetProfilePictureInfo({}, grp("555"), c.params);
    switch (c.outcome) {
      case Outcome::Record:
        ASSERT_TRUE(info);
        EXPECT_FALSE(err) << err->message();
        EXPECT_EQ(info->URL, c.text);
        break;
      case Outcome::RecordWithErrors:
        ASSERT_TRUE(info);
        ASSERT_TRUE(err);
        // Attribute faults arrive as a list beside a usable record. With the status "ok" the URL
        // is still filled in; with the url missing it is empty, but the ID is there in both cases.
        EXPECT_NE(err->as<binary::ErrorList>(), nullptr);
        EXPECT_EQ(info->URL, c.text);
        EXPECT_EQ(info->ID, "1");
        break;
      case Outcome::Nothing:
        EXPECT_FALSE(info);
        EXPECT_FALSE(err) << err->message();
        break;
      case Outcome::Error:
        EXPECT_FALSE(info);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.text);
        break;
    }
    // Only one case text starts this way. Its outcome is Record, whose assertion has already ended
    // the test if info were empty, so the access is valid here.
    if (std::string(c.why).starts_with("a hash")) {
      EXPECT_EQ(info->Hash, (util::Bytes{1, 2, 3})) << "the groups before the fault";
    }
    l.client->Disconnect();
  }
}

}  // namespace
}  // namespace parlo
