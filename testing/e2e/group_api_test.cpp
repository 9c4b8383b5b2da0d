// The /group and /community routes of the built binary against the peer program, which holds
// the groups and the other accounts: their refusals, and a group's life from creation to leave.
#include "parlo/util/digest.h"
#include "testing/e2e/e2e_fixture.h"
#include "testing/page_server.h"

namespace meridian::testing::e2e {
namespace {

// The refusal checks compare the complete response body, so this text has to match the route's
// answer character for character. It names jpeg, yet the group test also sends a png data URL and
// expects it to be accepted.
const std::string kInvalidSource = "image data should be a valid URL or start with \"data:image/jpeg;base64,\"";
// Lists the same eight actions as the settings table in the group test. An action added to the
// route changes this text and needs a row there too.
const std::string kInvalidSettingsAction =
    "invalid action. Valid actions: announcement, not_announcement, locked, unlocked, approval_on, approval_off, "
    "admin_add, all_member_add";

// Helpers shared by both tests. They send JSON with the token "tok-" plus the account name, so an
// instance has to be created under that token before its account can be used. Status checks are
// EXPECTs: a wrong status is recorded with the path and body, the test goes on, and the parsed
// answer is still returned.
class GroupApi : public MessageEvents {
 protected:
  json::value post(const Account& a, const std::string& path, const json::value& body, long want = 200) {
    auto r = httpCall("POST", api(path), "tok-" + a.name, json::serialize(body));
    EXPECT_EQ(r.status, want) << path << " " << json::serialize(body) << " " << r.body;
    return parsed(r.body);
  }
  json::value get(const Account& a, const std::string& path, long want = 200) {
    auto r = httpCall("GET", api(path), "tok-" + a.name);
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return parsed(r.body);
  }
  // Asks the service again on every call, so a check through another account shows that a change
  // really left the one that made it. The result is returned by value because the parsed answer is
  // a temporary.
  json::value info(const Account& a, const std::string& group) {
    return post(a, "/group/info", json::object{{"groupJid", group}}).as_object()["data"];
  }
  // 500 with exactly this text.
  void refused(const Account& a, const std::string& path, const json::value& body, const std::string& error) {
    // Does not go through post(), because the raw body is compared: an extra key or a different
    // wording fails even when the status is 500.
    auto r = httpCall("POST", api(path), "tok-" + a.name, json::serialize(body));
    EXPECT_EQ(r.status, 500) << path << " " << json::serialize(body) << " " << r.body;
    EXPECT_EQ(r.body, errorOf(error)) << path << " " << json::serialize(body);
  }
  static std::vector<std::string> texts(const json::value& v) {
    std::vector<std::string> out;
    // A null or missing list gives an empty vector, so a "failed" of null and an empty array look
    // the same here. Tests that care about the difference check is_null() or the serialized text.
    if (const auto* list = v.if_array())
      for (const auto& e : *list) out.emplace_back(e.as_string());
    return out;
  }
  static std::vector<std::string> members(const json::value& group) {
    std::vector<std::string> out;
    for (const auto& m : group.at("Participants").as_array()) out.emplace_back(m.at("JID").as_string());
    // Sorted so that a comparison does not depend on the order in which the service lists the
    // members. Expected lists must therefore be written in ascending order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // SHA-256 in base64, the form in which the peer reports the hash of a picture it holds. The view
  // does not own its bytes, which is fine because the sum is taken before the function returns.
  static std::string digest(const std::string& bytes) {
    auto sum =
        parlo::util::SHA256Sum(parlo::util::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return parlo::util::Base64Encode(sum);
  }
};

// Works with an instance that is created but never linked to an account, so these refusals have to
// come from checking the request itself. That is why the status here is 400, while errors met in
// carrying out a request answer 500 in the other test.
TEST_F(GroupApi, EveryRouteRefusesAMissingFieldWithItsOwnText) {
  Peer& peer = startPeer();
  startMeridian(peer);
  // The token given here is the one sent with each case below. Without the instance the cases
  // could not reach the field checks, hence the ASSERT.
  auto created = httpCall("POST", api("/instance/create"), kGlobalKey,
                          json::serialize(json::object{{"name", "grp-check"}, {"token", "tok-grp-check"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  struct Case {
    const char* path;
    std::string body;
    std::string answer;  // empty: any {"error": ...}
  };
  // The spelling differs by route and is part of the contract: info, invitelink, photo, name and
  // description say groupJID, while participant, leave and settings say groupJid. Where several
  // fields are missing, the row fixes which is named first: an empty body to /community/add is
  // answered with the community jid, not the group jid. Rows with an empty answer send a value of
  // the wrong type or an address that does not parse.
  const Case cases[] = {
      {"/group/info", "{}", errorOf("groupJID is required")},
      {"/group/info", "{", errorOf("Invalid JSON format")},
      {"/group/invitelink", R"({"reset":true})", errorOf("groupJID is required")},
      {"/group/invitelink", R"({"groupJid":"1@g.us","reset":"yes"})", ""},
      {"/group/photo", R"({"image":"https://x/y.jpg"})", errorOf("groupJID is required")},
      {"/group/photo", R"({"groupJid":"1@g.us"})", errorOf("image is required")},
      {"/group/name", R"({"name":"n"})", errorOf("groupJID is required")},
      {"/group/name", R"({"groupJid":"1@g.us","name":""})", errorOf("name is required")},
      {"/group/description", R"({"description":"d"})", errorOf("groupJID is required")},
      {"/group/create", R"({"participants":["4915123456789"]})", errorOf("groupName is required")},
      {"/group/create", R"({"groupName":"g"})", errorOf("participants are required")},
      {"/group/create", R"({"groupName":"g","participants":[]})", errorOf("participants are required")},
      {"/group/create", R"({"groupName":"g","participants":"4915123456789"})", ""},
      {"/group/participant", R"({"action":"add","participants":["4915123456789"]})", errorOf("groupJid is required")},
      {"/group/participant", R"({"groupJid":"1@g.us","participants":["4915123456789"]})",
       errorOf("action is required")},
      {"/group/participant", R"({"groupJid":"1@g.us","action":"add"})", errorOf("participants are required")},
      // The address parser refuses it while the body is bound.
      {"/group/participant", R"({"groupJid":"1:2:3@g.us","action":"add","participants":["4915123456789"]})", ""},
      {"/group/join", "{}", errorOf("code is required")},
      {"/group/leave", "{}", errorOf("groupJid is required")},
      {"/group/leave", R"({"groupJid":"1:2:3@g.us"})", ""},
      {"/group/settings", R"({"action":"locked"})", errorOf("groupJid is required")},
      {"/group/settings", R"({"groupJid":"1@g.us"})", errorOf("action is required")},
      {"/community/create", "{}", errorOf("community name is required")},
      {"/community/create", R"({"communityName":""})", errorOf("community name is required")},
      {"/community/add", "{}", errorOf("community jid is required")},
      {"/community/add", R"({"groupJid":["1@g.us"]})", errorOf("community jid is required")},
      {"/community/add", R"({"communityJid":"2@g.us"})", errorOf("group jid is required")},
      {"/community/remove", R"({"communityJid":"2@g.us","groupJid":[]})", errorOf("group jid is required")},
      {"/community/add", R"({"communityJid":"2@g.us","groupJid":"1@g.us"})", ""},
      {"/community/remove", "{", errorOf("Invalid JSON format")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = httpCall("POST", api(c.path), "tok-grp-check", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      auto v = parsed(r.body);
      // The wording is left open for these rows, but the shape is not: one key, "error", with a
      // text that is not empty.
      EXPECT_TRUE(v.is_object() && v.as_object().size() == 1 && !text(v, {"error"}).empty()) << r.body;
    }
  }
  // These two routes take no body, so the token is what can be refused.
  for (const char* path : {"/group/list", "/group/myall"}) {
    EXPECT_EQ(httpCall("GET", api(path), "not-a-token").status, 401) << path;
  }
  stopMeridian();
}

// One long scenario in which later steps build on earlier ones: g1 and g2, the membership of b and
// c, the stored picture and the final settings are all carried forward. Moving or removing a step
// changes what the later checks must expect.
TEST_F(GroupApi, AGroupAndACommunityFromCreationToLeave) {
  Peer& peer = startPeer();
  startMeridian(peer);
  // The remainder is 0 to 79999999, so base runs from 10000000 to 89999999 and has eight digits
  // whatever the process id. Process 4321 gives 10004321, and a becomes 491710004321. Equal
  // lengths let the prefix alone decide the sort order.
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "grp-a", "4917" + base);
  const Account b = link(peer, "grp-b", "4916" + base);
  const Account c = link(peer, "grp-c", "4915" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty() || c.id.empty());
  // Prefixes 4915, 4916 and 4917 sort as c, b, a, which is the order used in the expected member
  // lists below.
  const std::string aPN = a.number + "@s.whatsapp.net", bPN = b.number + "@s.whatsapp.net",
                    cPN = c.number + "@s.whatsapp.net";

  // An account in no group: an empty list, and no own group at all.
  EXPECT_EQ(json::serialize(get(a, "/group/list")), R"({"message":"success","data":[]})");
  // The two routes differ when there is nothing to report: /group/list answers an empty array,
  // /group/myall answers null.
  EXPECT_EQ(json::serialize(get(a, "/group/myall")), R"({"message":"success","data":null})");

  // A group of three: everyone is added, nobody failed.
  auto made = post(a, "/group/create", json::object{{"groupName", "Team"}, {"participants", {b.number, c.number}}});
  // A reference into made, which has to stay alive and unchanged while team is used.
  const auto& team = made.at("data");
  const std::string g1(team.at("jid").as_string());
  EXPECT_NE(g1.find("@g.us"), std::string::npos) << made;
  EXPECT_EQ(team.at("name"), "Team");
  EXPECT_EQ(text(team, {"owner"}), aPN);
  // Two numbers were sent but three addresses come back, because the creator is counted among the
  // added.
  auto added = texts(team.at("added"));
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{cPN, bPN, aPN}));
  EXPECT_TRUE(team.at("failed").is_null()) << made;
  EXPECT_EQ(members(info(b, g1)), (std::vector<std::string>{cPN, bPN, aPN}));

  // A member whose privacy refuses the add is reported failed; the group stays with the others.
  const std::string refuser = "4914" + base;
  // Must come before the create call, since the peer decides on the add while the group is being
  // made. This number is never linked to an instance; it exists at the peer alone.
  ASSERT_EQ(httpCall("POST", peer.control + "/accounts/" + refuser + "/refuse-group-adds", "", "{}").status, 200);
  auto second = post(a, "/group/create", json::object{{"groupName", "Second"}, {"participants", {b.number, refuser}}});
  const std::string g2(second.at_pointer("/data/jid").as_string());
  EXPECT_EQ(texts(second.at_pointer("/data/failed")), (std::vector<std::string>{refuser + "@s.whatsapp.net"}));
  EXPECT_EQ(texts(second.at_pointer("/data/added")).size(), 2u) << second;
  // Nothing is created from a member that does not convert.
  refused(a, "/group/create", json::object{{"groupName", "Never"}, {"participants", {b.number, ""}}},
          "invalid phone number");
  // Still two, g1 and g2, which proves that the refused "Never" left no group behind, although its
  // first participant was valid.
  EXPECT_EQ(get(a, "/group/list").at("data").as_array().size(), 2u);
  EXPECT_EQ(get(a, "/group/myall").at("data").as_array().size(), 2u);
  // b belongs to both groups but created neither, so its own list is null while /group/list shows
  // two.
  EXPECT_TRUE(get(b, "/group/myall").at("data").is_null());
  EXPECT_EQ(get(b, "/group/list").at("data").as_array().size(), 2u);

  // Name and description; an empty description deletes it.
  EXPECT_EQ(json::serialize(post(a, "/group/name", json::object{{"groupJid", g1}, {"name", "Team 2"}})),
            R"({"message":"success"})");
  EXPECT_EQ(info(c, g1).at("Name"), "Team 2");
  // Read from the peer's own record, so the new name is confirmed without passing through the
  // program under test.
  EXPECT_EQ(text(parsed(httpCall("GET", peer.control + "/groups/" + g1).body), {"subject"}), "Team 2");
  post(a, "/group/description", json::object{{"groupJid", g1}, {"description", "Our team"}});
  EXPECT_EQ(info(b, g1).at("Topic"), "Our team");
  post(a, "/group/description", json::object{{"groupJid", g1}, {"description", ""}});
  EXPECT_EQ(info(b, g1).at("Topic"), "");
  refused(a, "/group/name", json::object{{"groupJid", "abc"}, {"name", "x"}}, "invalid group jid");
  // An address with the right server but nothing before the @ is refused just like one without a
  // server.
  refused(a, "/group/info", json::object{{"groupJid", "@g.us"}}, "invalid group jid");

  // The photo from a URL and from data URLs reaches the service byte for byte.
  PageServer pages;
  // The header bytes stand in a literal of their own because a hex escape takes in every hex digit
  // that follows: joined to the text, \xE0 would swallow the "a" of "a small picture".
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "a small picture";
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "another picture";
  pages.page("/team.jpg", jpeg, 200, "image/jpeg");
  pages.page("/page.html", "<html>hello</html>", 200, "text/html");
  auto fromUrl = post(a, "/group/photo", json::object{{"groupJid", g1}, {"image", pages.url("/team.jpg")}});
  const std::string firstId(fromUrl.at("data").as_string());
  auto held = parsed(httpCall("GET", peer.control + "/pictures/" + g1).body);
  EXPECT_EQ(text(held, {"id"}), firstId);
  EXPECT_EQ(text(held, {"hash"}), digest(jpeg));
  const auto pngBytes = parlo::util::Bytes(png.begin(), png.end());
  auto fromData =
      post(a, "/group/photo",
           json::object{{"groupJid", g1}, {"image", "data:image/png;base64," + parlo::util::Base64Encode(pngBytes)}});
  held = parsed(httpCall("GET", peer.control + "/pictures/" + g1).body);
  EXPECT_EQ(text(held, {"id"}), std::string(fromData.at("data").as_string()));
  // Replacing the photo must give a new id; the hash and size then show that the held bytes are
  // those of the png.
  EXPECT_NE(text(held, {"id"}), firstId);
  EXPECT_EQ(text(held, {"hash"}), digest(png));
  EXPECT_EQ(text(held, {"size"}), std::to_string(png.size()));
  // What the service does not take as a picture is its refusal; an error page is never sent.
  refused(a, "/group/photo", json::object{{"groupJid", g1}, {"image", pages.url("/page.html")}},
          "the given data is not a valid image");
  auto missing = post(a, "/group/photo", json::object{{"groupJid", g1}, {"image", pages.url("/none.jpg")}}, 500);
  // rfind with position 0 tests for a prefix, so whatever follows the 404 in the message is left
  // open.
  EXPECT_EQ(text(missing, {"error"}).rfind("failed to fetch image from URL: the server answered 404", 0), 0u)
      << missing;
  // The scheme in capitals gets the same answer as an unsupported data URL, so the prefix check is
  // case-sensitive.
  refused(a, "/group/photo", json::object{{"groupJid", g1}, {"image", "HTTPS://example.org/x.jpg"}}, kInvalidSource);
  refused(a, "/group/photo", json::object{{"groupJid", g1}, {"image", "data:image/gif;base64,R0lGOD=="}},
          kInvalidSource);
  // The prefix is accepted here and the failure comes from the content, as @ is not a base64
  // character.
  auto broken = post(a, "/group/photo", json::object{{"groupJid", g1}, {"image", "data:image/jpeg;base64,@@@@"}}, 500);
  EXPECT_FALSE(text(broken, {"error"}).empty());
  // Five failed attempts later, the peer still holds the png: a refused photo leaves the old one
  // in place.
  EXPECT_EQ(text(parsed(httpCall("GET", peer.control + "/pictures/" + g1).body), {"hash"}), digest(png));

  // Members: promote one, remove another; a refusal of the service is not answered as success.
  EXPECT_EQ(json::serialize(post(a, "/group/participant",
                                 json::object{{"groupJid", g1}, {"action", "promote"}, {"participants", {b.number}}})),
            R"({"message":"success"})");
  const auto promoted = info(a, g1);
  for (const auto& m : promoted.at("Participants").as_array()) {
    if (text(m, {"JID"}) == bPN) {
      EXPECT_EQ(m.at("IsAdmin"), true);
    }
  }
  post(a, "/group/participant", json::object{{"groupJid", g1}, {"action", "remove"}, {"participants", {c.number}}});
  EXPECT_EQ(members(info(a, g1)), (std::vector<std::string>{bPN, aPN}));
  // Relies on the removal just above: c is no longer a member and gets 404, while promoting b,
  // already an admin, counts as accepted. That makes 1 of 2, and the message names c alone.
  refused(a, "/group/participant",
          json::object{{"groupJid", g1}, {"action", "promote"}, {"participants", {b.number, c.number}}},
          "the service refused 1 of 2 participants: " + cPN + " (error 404)");
  refused(a, "/group/participant", json::object{{"groupJid", g1}, {"action", "kick"}, {"participants", {b.number}}},
          "invalid participant change 'kick', must be 'add', 'remove', 'promote' or 'demote'");
  refused(a, "/group/participant", json::object{{"groupJid", g1}, {"action", "add"}, {"participants", {""}}},
          "invalid phone number");

  // Every setting, read back from the service.
  struct Setting {
    const char* action;
    const char* key;
    json::value want;
  };
  // Order matters. Each on/off pair switches a value on and then off again, so the second read
  // cannot pass on a leftover state, and the group ends unlocked, without join approval and open
  // for members to add others. The steps below depend on that.
  const Setting settings[] = {
      {"announcement", "IsAnnounce", true},
      {"not_announcement", "IsAnnounce", false},
      {"locked", "IsLocked", true},
      {"unlocked", "IsLocked", false},
      {"approval_on", "IsJoinApprovalRequired", true},
      {"approval_off", "IsJoinApprovalRequired", false},
      {"admin_add", "MemberAddMode", "admin_add"},
      {"all_member_add", "MemberAddMode", "all_member_add"},
  };
  for (const auto& s : settings) {
    EXPECT_EQ(json::serialize(post(a, "/group/settings", json::object{{"groupJid", g1}, {"action", s.action}})),
              R"({"message":"success"})")
        << s.action;
    EXPECT_EQ(info(b, g1).at(s.key), s.want) << s.action;
  }
  // Action names are case-sensitive. The next check relies on "unlocked" having run last, so a
  // true there would mean that "Locked" had been applied.
  refused(a, "/group/settings", json::object{{"groupJid", g1}, {"action", "Locked"}}, kInvalidSettingsAction);
  EXPECT_EQ(info(b, g1).at("IsLocked"), false);
  refused(a, "/group/settings", json::object{{"groupJid", "abc"}, {"action", "locked"}}, "invalid group jid");

  // The removed member joins again by the invite link; a reset link revokes the old code.
  auto link = post(a, "/group/invitelink", json::object{{"groupJid", g1}});
  const std::string inviteLink(link.at("data").as_string());
  ASSERT_FALSE(inviteLink.empty()) << link;
  EXPECT_EQ(json::serialize(post(c, "/group/join", json::object{{"code", inviteLink}})), R"({"message":"success"})");
  // c is back at once, without an admin's approval, because the settings loop left approval_off in
  // force.
  EXPECT_EQ(members(info(a, g1)).size(), 3u);
  auto reset = post(a, "/group/invitelink", json::object{{"groupJid", g1}, {"reset", true}});
  EXPECT_NE(std::string(reset.at("data").as_string()), inviteLink);
  // c leaves first so that the next join comes from a non-member and is refused because of the
  // code.
  EXPECT_EQ(json::serialize(post(c, "/group/leave", json::object{{"groupJid", g1}})), R"({"message":"success"})");
  // The earlier join sent the whole link; this one sends the bare code after the last slash, so a
  // link ending in /ABC gives ABC. Both forms are accepted as input.
  refused(c, "/group/join", json::object{{"code", inviteLink.substr(inviteLink.rfind('/') + 1)}},
          "that group invite link has been revoked");

  // A community of the two groups; one is taken out again. A group the service does not hold
  // is reported failed without stopping the others.
  auto community = post(a, "/community/create", json::object{{"communityName", "Neighbours"}});
  const std::string parent(community.at_pointer("/data/JID").as_string());
  EXPECT_EQ(community.at_pointer("/data/IsParent"), true) << community;
  EXPECT_EQ(community.at_pointer("/data/Name"), "Neighbours");
  auto linked = post(a, "/community/add", json::object{{"communityJid", parent}, {"groupJid", {g1, g2}}});
  // Groups are reported in the order they were sent, and failed is null, not an empty array, when
  // nothing failed.
  EXPECT_EQ(json::serialize(linked.at("data")),
            json::serialize(json::object{{"success", {g1, g2}}, {"failed", nullptr}}));
  EXPECT_EQ(text(info(a, g1), {"LinkedParentJID"}), parent);
  EXPECT_EQ(text(info(a, g2), {"LinkedParentJID"}), parent);
  const std::string unknown = "120363999999999999@g.us";
  // The unknown group stands first on purpose: g2 can be unlinked only if the route carries on
  // after a failure.
  auto unlinked = post(a, "/community/remove", json::object{{"communityJid", parent}, {"groupJid", {unknown, g2}}});
  EXPECT_EQ(json::serialize(unlinked.at("data")),
            json::serialize(json::object{{"success", {g2}}, {"failed", {unknown}}}));
  // A group outside any community has an empty string here, not null. g1 keeps its parent, so the
  // removal touched g2 alone.
  EXPECT_EQ(info(a, g2).at("LinkedParentJID"), "");
  EXPECT_EQ(text(info(a, g1), {"LinkedParentJID"}), parent);
  refused(a, "/community/add", json::object{{"communityJid", "abc"}, {"groupJid", {g1}}}, "error parse community jid");

  // Leaving: the group is gone from the member's list.
  EXPECT_EQ(json::serialize(post(b, "/group/leave", json::object{{"groupJid", g1}})), R"({"message":"success"})");
  // c left earlier and b has just gone, so the creator remains as the sole member.
  EXPECT_EQ(members(info(a, g1)), (std::vector<std::string>{aPN}));
  // Kept in a variable because the loop walks an array inside it; looping directly over the call's
  // result could leave the array dangling. b is still in g2, so the list is searched for g1
  // instead of being expected empty.
  const auto left = get(b, "/group/list");
  for (const auto& g : left.at("data").as_array()) EXPECT_NE(text(g, {"JID"}), g1);
  stopMeridian();
}

}  // namespace
}  // namespace meridian::testing::e2e
