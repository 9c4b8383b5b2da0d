// The account-feature routes (/user, /chat, /label, /unlabel, /call) of the built binary against the
// peer program: their refusals, and their effects on the service and the account's devices.
#include "testing/e2e/e2e_fixture.h"
#include "testing/eventually.h"

using meridian::testing::eventually;

namespace meridian::testing::e2e {
namespace {

// One request with a content type of the caller's choosing (none for an empty text).
parlo::http::Response callWith(const std::string& method, const std::string& url, const std::string& apikey,
                               const std::string& body, const std::string& contentType) {
  parlo::http::Request req;
  req.method = method;
  req.url = url;
  // An empty key leaves the header out altogether instead of sending it empty, and the same goes
  // for the content type below. A case can thus present a request that names no content type,
  // which is a different input from one with a blank value.
  if (!apikey.empty()) req.headers.emplace_back("apikey", apikey);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.body = body;
  req.totalTimeout = std::chrono::seconds(60);
  auto r = parlo::http::perform({}, req);
  if (r) return *r;
  // A request that got no answer comes back as a Response holding only the error text in its body.
  // The table loop prints the body when the status differs, so the transport error shows up in the
  // failed check.
  parlo::http::Response failed;
  failed.body = r.error().message();
  return failed;
}

// Helpers shared by the tests below. Each request is signed with "tok-" plus the account's name,
// so an instance has to be created with a token of that form to be reachable through them. What
// they poll is the peer's control interface, not the tested binary, so an effect is confirmed from
// the far side and not from the binary's own answer.
class FeatureApi : public MessageEvents {
 protected:
  // A wrong status is recorded with EXPECT and the parsed body is still returned, so the test runs
  // on after a failure. Callers that expect a refusal pass its status as want; otherwise anything
  // but 200 fails the test.
  json::value post(const Account& a, const std::string& path, const json::value& body, long want = 200) {
    auto r = httpCall("POST", api(path), "tok-" + a.name, json::serialize(body));
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return parsed(r.body);
  }
  json::value get(const Account& a, const std::string& path, long want = 200) {
    auto r = httpCall("GET", api(path), "tok-" + a.name);
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return parsed(r.body);
  }

  // Polls the app-state changes the account's own sending device at the peer has seen until
  // one of that kind for that chat (or label) shows up.
  std::optional<json::object> seenByOtherDevice(const Peer& peer, const Account& a, const std::string& type,
                                                const std::string& jid, const std::string& labelId = "") {
    // 300 rounds with a 50 ms pause make about 15 seconds, plus the time of the requests. A caller
    // that wraps this in a shorter eventually should know that one call for an entry that never
    // comes takes that long by itself.
    for (int i = 0; i < 300; ++i) {
      auto seen = parsed(httpCall("GET", peer.control + "/accounts/" + a.number + "/app-state").body);
      if (const auto* list = seen.if_array()) {
        // The list is walked from its end, so of several matching entries the last one is
        // returned. The unmute and profile-name checks depend on this: a walk from the front would
        // return the older mute or the older name each time.
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
          const auto& e = it->as_object();
          // All three fields have to match exactly. With the default labelId an entry that carries
          // a label is passed over, and a label edit, which belongs to no chat, is looked up with
          // an empty jid.
          if (text(e, {"type"}) == type && text(e, {"jid"}) == jid && text(e, {"labelId"}) == labelId)
            return e.at("values").as_object();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Polls the peer until the account's phone has shared its app-state keys with the linked
  // device and the device synced with them.
  bool appStateKeysShared(const Peer& peer, const Account& a) {
    // The device is matched by its jid and not by the account's number, because two instances of
    // one account share the number and each has to receive the keys for itself. A body that is not
    // an array counts as not yet and is asked for again.
    return eventually(
        [&] {
          auto v = parsed(httpCall("GET", peer.control + "/devices").body);
          if (const auto* list = v.if_array()) {
            for (const auto& d : *list)
              if (text(d, {"jid"}) == a.jid && text(d, {"appStateKeys"}) == "true") return true;
          }
          return false;
        },
        30s, 50ms);
  }
};

// The instance is created but never linked, so no refusal here can come from the messaging
// service. One instance serves the whole table because a refused request is expected to leave
// nothing behind for the next case.
TEST_F(FeatureApi, EveryRouteRefusesWhatItCannotServeBeforeTheClientIsAsked) {
  Peer& peer = startPeer();
  startMeridian(peer);
  auto created = httpCall("POST", api("/instance/create"), kGlobalKey,
                          json::serialize(json::object{{"name", "feat-check"}, {"token", "tok-feat-check"}}));
  ASSERT_EQ(created.status, 200) << created.body;

  // One row of the table: why labels the failure output, and body is sent as it stands, broken
  // JSON included. A filled answer is compared with the whole response body, byte for byte, so a
  // changed error text breaks the row.
  struct Case {
    const char* why;
    const char* method;
    const char* path;
    std::string body;
    std::string contentType;
    long status;
    std::string answer;  // empty: any {"error": ...}
  };
  const std::string js = "application/json";
  // The rows tell three layers apart. A validation step runs first on some routes, then the
  // decoder, then the checks for required fields. The body "{" shows the difference: /user/check
  // answers "Invalid JSON format" from the step, while /user/privacy passes it to the decoder,
  // whose wording is left open by an empty answer. Where several fields are missing, the expected
  // text also fixes which one is checked first. The NUL case sits in a raw string, so the server
  // receives the JSON escape and not a zero byte.
  const Case cases[] = {
      {"no number at all", "POST", "/user/info", "{}", js, 400, errorOf("phone number is required")},
      {"a single number where a list belongs passes the step and fails decoding", "POST", "/user/info",
       R"({"number":"4915123456789"})", js, 400, ""},
      {"the validation step refuses an empty list", "POST", "/user/info", R"({"number":[]})", js, 400,
       errorOf("number array cannot be empty")},
      {"the validation step refuses broken JSON", "POST", "/user/check", "{", js, 400, errorOf("Invalid JSON format")},
      {"the check without numbers", "POST", "/user/check", R"({"formatJid":true})", js, 400,
       errorOf("phone number is required")},
      {"the avatar without a number", "POST", "/user/avatar", R"({"preview":true})", js, 400,
       errorOf("phone number is required")},
      {"privacy: the first missing field in the check order", "POST", "/user/privacy",
       R"({"groupAdd":"all","lastSeen":"all","online":"all","profile":"all","readReceipts":"all"})", js, 400,
       errorOf("call add is required")},
      {"privacy: an empty body", "POST", "/user/privacy", "", "", 400, errorOf("EOF")},
      {"privacy: broken JSON goes to the decoder", "POST", "/user/privacy", "{", js, 400, ""},
      {"block without a number", "POST", "/user/block", "{}", js, 400, errorOf("phone number is required")},
      {"unblock without a number", "POST", "/user/unblock", "{}", js, 400, errorOf("phone number is required")},
      {"a picture without its address", "POST", "/user/profilePicture", "{}", js, 400, errorOf("image is required")},
      {"a name that is empty", "POST", "/user/profileName", R"({"name":""})", js, 400, errorOf("name is required")},
      {"a name past the bound is not sent", "POST", "/user/profileName",
       json::serialize(json::object{{"name", std::string(200000, 'n')}}), js, 400,
       errorOf("name is too long: the limit is 1024 bytes")},
      {"an about text of the wrong type", "POST", "/user/profileStatus", R"({"status":5})", js, 400, ""},
      {"an about text that is missing", "POST", "/user/profileStatus", "{}", js, 400, errorOf("status is required")},
      {"pin without a chat", "POST", "/chat/pin", "{}", js, 400, errorOf("chat is required")},
      {"unpin with an empty chat", "POST", "/chat/unpin", R"({"chat":""})", js, 400, errorOf("chat is required")},
      {"archive without a chat", "POST", "/chat/archive", "{}", js, 400, errorOf("chat is required")},
      {"unarchive without a chat", "POST", "/chat/unarchive", "{}", js, 400, errorOf("chat is required")},
      {"mute: the step judges a number key first", "POST", "/chat/mute", R"({"number":"abc"})", js, 400,
       errorOf("Invalid number format: invalid number format")},
      {"mute: a valid number key is not the chat", "POST", "/chat/mute", R"({"number":"4915123456789"})", js, 400,
       errorOf("chat is required")},
      {"unmute without a chat", "POST", "/chat/unmute", "{}", js, 400, errorOf("chat is required")},
      {"a JSON body under another content type skips the step and still reaches the handler", "POST", "/chat/pin",
       R"({"number":"abc"})", "text/plain", 400, errorOf("chat is required")},
      {"a null body has no record", "POST", "/chat/pin", "null", js, 400, errorOf("request body is required")},
      {"a chat holding a NUL byte cannot be kept", "POST", "/chat/pin", R"({"chat":"49\u0000151"})", js, 400, ""},
      {"history without its message", "POST", "/chat/history-sync", R"({"count":50})", js, 400,
       errorOf("message info is required")},
      {"history whose chat is no address", "POST", "/chat/history-sync",
       R"({"messageInfo":{"chat":"a.b.c@s.whatsapp.net"}})", js, 400, ""},
      {"history whose time is no RFC 3339 text", "POST", "/chat/history-sync",
       R"({"messageInfo":{"Timestamp":"yesterday"}})", js, 400, ""},
      {"label a chat without it", "POST", "/label/chat", R"({"labelId":"1"})", js, 400, errorOf("jid is required")},
      {"label a chat without the label", "POST", "/label/chat", R"({"jid":"4915123456789"})", js, 400,
       errorOf("label id is required")},
      {"label a message without the message", "POST", "/label/message", R"({"jid":"x","labelId":"1"})", js, 400,
       errorOf("message id is required")},
      {"edit a label without its id, though deleted", "POST", "/label/edit", R"({"name":"n","deleted":true})", js, 400,
       errorOf("label id is required")},
      {"edit a label without a name, though deleted", "POST", "/label/edit", R"({"labelId":"1","deleted":true})", js,
       400, errorOf("name is required")},
      {"a colour that is no integer", "POST", "/label/edit", R"({"labelId":"1","name":"n","color":1.5})", js, 400, ""},
      {"unlabel a chat without it", "POST", "/unlabel/chat", "{}", js, 400, errorOf("jid is required")},
      {"unlabel a message without it", "POST", "/unlabel/message", "{}", js, 400, errorOf("jid is required")},
      {"a channel without a name", "POST", "/newsletter/create", R"({"description":"d"})", js, 400,
       errorOf("name is required")},
      {"a channel's broken JSON goes to the decoder", "POST", "/newsletter/create", "{", js, 400, ""},
      {"channel info without its address", "POST", "/newsletter/info", R"({"jid":""})", js, 400,
       errorOf("jid is required")},
      {"channel info: the validation step refuses broken JSON", "POST", "/newsletter/info", "{", js, 400,
       errorOf("Invalid JSON format")},
      {"channel info whose address the parser refuses", "POST", "/newsletter/info", R"({"jid":"1:2:3@newsletter"})", js,
       400, ""},
      {"channel info: the step judges a newsletterId it finds", "POST", "/newsletter/info",
       R"({"jid":"1@newsletter","newsletterId":""})", js, 400, errorOf("newsletterId is required and cannot be empty")},
      {"an invite without its key", "POST", "/newsletter/link", "{}", js, 400, errorOf("key is required")},
      {"a subscription without its channel", "POST", "/newsletter/subscribe", "{}", js, 400,
       errorOf("jid is required")},
      {"messages without their channel", "POST", "/newsletter/messages", R"({"count":5})", js, 400,
       errorOf("jid is required")},
      {"messages with a count that is no integer", "POST", "/newsletter/messages",
       R"({"jid":"1@newsletter","count":"5"})", js, 400, ""},
      {"a call whose creator is a number", "POST", "/call/reject", R"({"callCreator":5})", js, 400, ""},
  };
  // The checks are EXPECTs, so one wrong row does not hide the rows after it, and the trace names
  // the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = callWith(c.method, api(c.path), "tok-feat-check", c.body, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.path;
    } else {
      auto v = parsed(r.body);
      // With the wording left open, the shape is still fixed: an object with the single key
      // "error" and a text that is not empty. A second key in the answer would fail here.
      EXPECT_TRUE(v.is_object() && v.as_object().size() == 1 && !text(v, {"error"}).empty()) << r.body;
    }
  }
  // Every route is behind the instance's token.
  for (const char* path : {"/user/contacts", "/label/list", "/user/blocklist"}) {
    // The instance exists at this point, so the 401 is owed to the token alone. The three paths
    // are plain reads that need no body, which keeps the validation of bodies out of the result.
    auto r = httpCall("GET", api(path), "not-a-token");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, errorOf("not authorized")) << path;
  }
  // An instance without a running client is started by the first feature request; its
  // unlinked client is connected, so the label list (from the database) answers.
  auto listed = httpCall("GET", api("/label/list"), "tok-feat-check");
  EXPECT_EQ(listed.status, 200) << listed.body;
  // An instance without labels answers an empty array, not null. The comparison is with the raw
  // body, so added whitespace would fail it too.
  EXPECT_EQ(listed.body, "[]");
  stopMeridian();
}

// The sections run against one pair of linked accounts and build on each other. The seeded label
// has to arrive before any chat change, label "6" is then put on a chat, and label "31" is
// created, listed and deleted in that order. Moving a section means checking what the earlier ones
// left at the peer and in the database.
TEST_F(FeatureApi, UserChatLabelAndCallRoutesReachTheServiceAndTheAccountsOtherDevice) {
  Peer& peer = startPeer();
  ChildProcess::Env env;
  // The variable is set only when the environment supplies an address. Without one the binary is
  // started with no AMQP_URL from here, and the rest of the test runs the same way.
  if (auto amqpUrl = ServiceEnv::require("MERIDIAN_TEST_AMQP_URL")) env["AMQP_URL"] = *amqpUrl;
  startMeridian(peer, env);
  // The process id gives each run its own numbers. The sum lies between 10000000 and 89999999, so
  // it has eight digits whatever the id: process 4321 gives 10004321, and account a becomes
  // 491710004321. The four-digit prefixes keep the accounts within a test apart.
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "feat-a", "4917" + base);
  const Account b = link(peer, "feat-b", "4916" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  const std::string bJid = b.number + "@s.whatsapp.net";
  // This number is never linked in the test, so the peer has no account for it. It differs from a
  // and b in its prefix only.
  const std::string stranger = "4915" + base;

  // The registration check tells the peer's accounts from other numbers; the one not found
  // is asked again as sent, and keeps its place.
  auto checked = post(a, "/user/check", json::object{{"number", {b.number, stranger}}, {"formatJid", true}});
  const auto* users = checked.at_pointer("/data/Users").if_array();
  // ASSERT is needed here because the lines below dereference the pointer and index both entries.
  // The position matters as well: the answers must stand in the order of the request, b first and
  // the stranger second.
  ASSERT_TRUE(users != nullptr && users->size() == 2) << checked;
  EXPECT_EQ(text((*users)[0], {"IsInWhatsapp"}), "true");
  EXPECT_EQ(text((*users)[0], {"JID"}), bJid);
  EXPECT_EQ(text((*users)[0], {"RemoteJID"}), bJid);
  EXPECT_EQ(text((*users)[1], {"IsInWhatsapp"}), "false");
  EXPECT_EQ(text((*users)[1], {"RemoteJID"}), text((*users)[1], {"Query"}));
  EXPECT_EQ(text((*users)[1], {"VerifiedName"}), "");

  // User information, keyed by the address the service answered.
  auto info = post(a, "/user/info", json::object{{"number", {b.number}}});
  // Unlike the check route, which answers with an array, this one answers with an object keyed by
  // address. The containment check comes first so that the whole answer is printed before at()
  // throws on a missing key.
  EXPECT_TRUE(info.at_pointer("/data/Users").as_object().contains(bJid)) << info;
  const auto& bInfo = info.at_pointer("/data/Users").as_object().at(bJid).as_object();
  // Only the presence of the keys is required. Their values depend on what the peer holds for b
  // and are left open.
  for (const char* key : {"VerifiedName", "Status", "PictureID", "Devices", "LID"})
    EXPECT_TRUE(bInfo.contains(key)) << key << " " << info;

  // Privacy settings round-trip; a value the service refuses stops the rest.
  const json::object privacy{{"groupAdd", "contacts"},     {"lastSeen", "none"},     {"status", "all"},
                             {"profile", "contacts"},      {"readReceipts", "none"}, {"callAdd", "known"},
                             {"online", "match_last_seen"}};
  auto set = post(a, "/user/privacy", privacy);
  auto read = get(a, "/user/privacy");
  // The request spells the fields with a small first letter and the answers with a capital one, so
  // the pairs are written out again. Each value is looked for both in the answer to the change and
  // in a separate read, which shows that the change was kept and not merely echoed.
  for (const auto& [field, value] : std::vector<std::pair<const char*, const char*>>{{"GroupAdd", "contacts"},
                                                                                     {"LastSeen", "none"},
                                                                                     {"Status", "all"},
                                                                                     {"Profile", "contacts"},
                                                                                     {"ReadReceipts", "none"},
                                                                                     {"CallAdd", "known"},
                                                                                     {"Online", "match_last_seen"}}) {
    EXPECT_EQ(text(set, {"data", field}), value) << field << " " << set;
    EXPECT_EQ(text(read, {"data", field}), value) << field << " " << read;
  }
  // The copy changes two fields: groupAdd from "contacts" to "all", which is valid, and status to
  // a value the service refuses. The settings are sent one after another and are not rolled back,
  // so after the 500 the first change stands while status keeps its old value. Reordering the
  // sends in the handler would change what this test sees.
  json::object refused = privacy;
  refused["groupAdd"] = "all";
  refused["status"] = "nobody-at-all";
  auto failed = post(a, "/user/privacy", refused, 500);
  EXPECT_FALSE(text(failed, {"error"}).empty());
  read = get(a, "/user/privacy");
  EXPECT_EQ(text(read, {"data", "GroupAdd"}), "all");  // sent before the refusal
  EXPECT_EQ(text(read, {"data", "Status"}), "all");    // refused: unchanged
  EXPECT_EQ(text(read, {"data", "Profile"}), "contacts");

  // Block and unblock change the account's list at the service.
  auto blocked = post(a, "/user/block", json::object{{"number", b.number}});
  // The block is looked for in three places: the answer, the peer's own list, and the list as the
  // route reads it afterwards. The unblock is checked at the peer, where the address must be gone.
  EXPECT_NE(json::serialize(blocked.at_pointer("/data/JIDs")).find(bJid), std::string::npos) << blocked;
  EXPECT_NE(httpCall("GET", peer.control + "/accounts/" + a.number + "/blocklist").body.find(bJid), std::string::npos);
  EXPECT_NE(json::serialize(get(a, "/user/blocklist")).find(bJid), std::string::npos);
  post(a, "/user/unblock", json::object{{"number", b.number}});
  EXPECT_EQ(httpCall("GET", peer.control + "/accounts/" + a.number + "/blocklist").body.find(bJid), std::string::npos);

  // The own about text is answered back; a picture address that is not http(s) is not fetched.
  auto about = post(a, "/user/profileStatus", json::object{{"status", "in a meeting"}});
  EXPECT_EQ(json::serialize(about), R"({"message":"success","data":{"status":"in a meeting"}})");
  auto picture = post(a, "/user/profilePicture", json::object{{"image", "file:///etc/hostname"}}, 500);
  EXPECT_NE(text(picture, {"error"}).find("failed to fetch image from URL"), std::string::npos) << picture;
  auto contacts = get(a, "/user/contacts");
  EXPECT_EQ(text(contacts, {"message"}), "success");

  // The instance learns the account's app-state key from the account's other device with a
  // first label change there.
  const std::string labelSql = "SELECT label_name FROM labels WHERE label_id = $1 AND instance_id = '" + a.id + "'";
  std::optional<std::string> seeded;
  // Each attempt writes the label at the peer again and then waits up to 2 seconds for its row in
  // the database, so the loop gives up after roughly 20 seconds. The lambda stores the row in
  // seeded, which is also what ends the loop, so the result of eventually is not needed.
  for (int attempt = 0; attempt < 10 && !seeded; ++attempt) {
    auto r = httpCall("POST", peer.control + "/accounts/" + a.number + "/labels", "",
                      json::serialize(json::object{{"id", "6"}, {"name", "Seed"}, {"color", 1}}));
    ASSERT_EQ(r.status, 200) << r.body;
    eventually([&] { return (seeded = one(mainDb_->dsn(), labelSql, "6")).has_value(); }, 2s, 50ms);
  }
  // Everything below that changes chats or labels needs the key learned here, so the test stops if
  // the row never came. An empty optional compares unequal to the text and fails as well.
  ASSERT_EQ(seeded, "Seed");

  // Chat state reaches the account's other device as app-state events; the answers carry the
  // time of the change.
  auto pinned = post(a, "/chat/pin", json::object{{"chat", b.number}});
  const std::string at = text(pinned, {"data", "timestamp"});
  // A text beginning with "0001-" names the year 1, so it cannot be the time of this change and is
  // refused along with an empty one.
  EXPECT_FALSE(at.empty() || at.rfind("0001-", 0) == 0) << pinned;
  // The request named the chat by its bare number, while the event is looked up under the full
  // address, so this also checks that the route turned the one into the other.
  auto pin = seenByOtherDevice(peer, a, "Pin", bJid);
  ASSERT_TRUE(pin);
  EXPECT_EQ(text(*pin, {"pinned"}), "true");
  post(a, "/chat/archive", json::object{{"chat", b.number}});
  auto archive = seenByOtherDevice(peer, a, "Archive", bJid);
  ASSERT_TRUE(archive);
  EXPECT_EQ(text(*archive, {"archived"}), "true");
  post(a, "/chat/mute", json::object{{"chat", b.number}});
  auto mute = seenByOtherDevice(peer, a, "Mute", bJid);
  ASSERT_TRUE(mute);
  EXPECT_EQ(text(*mute, {"muted"}), "true");
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The end is in milliseconds. The clock is read only after the event was seen, so the end lies
  // slightly under an hour from now: if polling took 4 seconds, it is now + 3596000, inside the
  // window of 3500000 to 3700000. The request gave no duration, so the hour is what the route uses
  // without one.
  const auto end = std::stoll(text(*mute, {"muteEndTimestamp"}));
  EXPECT_GT(end, now + 3500 * 1000);  // one hour from the change
  EXPECT_LT(end, now + 3700 * 1000);
  post(a, "/chat/unmute", json::object{{"chat", b.number}});
  // The earlier mute is still in the peer's list and matches the search at once, so a single
  // lookup could return it before the unmute arrives. The loop therefore repeats until the last
  // entry says "false", and the checks below read the value it left behind.
  eventually(
      [&] {
        mute = seenByOtherDevice(peer, a, "Mute", bJid);
        return mute && text(*mute, {"muted"}) == "false";
      },
      10s, 50ms);
  ASSERT_TRUE(mute);
  EXPECT_EQ(text(*mute, {"muted"}), "false");

  // Labels on chats and messages, and a label edit, reach the other device too.
  EXPECT_EQ(json::serialize(post(a, "/label/chat", json::object{{"jid", b.number}, {"labelId", "6"}})),
            R"({"message":"success"})");
  auto onChat = seenByOtherDevice(peer, a, "LabelAssociationChat", bJid, "6");
  ASSERT_TRUE(onChat);
  EXPECT_EQ(text(*onChat, {"labeled"}), "true");
  post(a, "/unlabel/message", json::object{{"jid", b.number}, {"labelId", "6"}, {"messageId", "3EB0FEATURE"}});
  // The search goes by chat and label, and the message id is not compared. No message with the id
  // in the request was sent in this test, so the route does not depend on the message being known.
  auto onMessage = seenByOtherDevice(peer, a, "LabelAssociationMessage", bJid, "6");
  ASSERT_TRUE(onMessage);
  EXPECT_EQ(text(*onMessage, {"labeled"}), "false");
  // The colour is sent as its low 32 bits.
  post(a, "/label/edit", json::object{{"labelId", "31"}, {"name", "Feature"}, {"color", 4294967298LL}});
  auto edit = seenByOtherDevice(peer, a, "LabelEdit", "", "31");
  ASSERT_TRUE(edit);
  EXPECT_EQ(text(*edit, {"name"}), "Feature");
  // The request sent 4294967298, which is 2^32 + 2. Cutting it to 32 bits leaves 2, and the label
  // list further down must show the same number.
  EXPECT_EQ(text(*edit, {"color"}), "2");
  EXPECT_EQ(text(*edit, {"deleted"}), "false");

  // The list is the instance's rows of the labels table, and only its own.
  std::string listed;
  // The row is written some time after the request was answered, so the list is asked for until it
  // appears. The quotes are part of the search: a bare 31 could also turn up inside an id or a
  // longer number.
  eventually(
      [&] {
        listed = httpCall("GET", api("/label/list"), "tok-feat-a").body;
        return listed.find("\"31\"") != std::string::npos;
      },
      10s, 50ms);
  auto rows = parsed(listed);
  ASSERT_TRUE(rows.is_array()) << listed;
  bool found = false;
  // Every row is checked for its owner and its keys, but the values are compared for label "31"
  // alone, since the seeded label may stand in the list too. The flag turns a list without that
  // row into a failure instead of a loop that checks nothing.
  for (const auto& row : rows.as_array()) {
    EXPECT_EQ(text(row, {"instance_id"}), a.id);
    for (const char* key : {"id", "instance_id", "label_id", "label_name", "label_color", "predefined_id"})
      EXPECT_TRUE(row.as_object().contains(key)) << key;
    if (text(row, {"label_id"}) == "31") {
      found = true;
      EXPECT_EQ(text(row, {"label_name"}), "Feature");
      EXPECT_EQ(text(row, {"label_color"}), "2");
    }
  }
  EXPECT_TRUE(found) << listed;
  // Account b made no label change, so its list must be empty although a's rows are in the same
  // table.
  EXPECT_EQ(httpCall("GET", api("/label/list"), "tok-feat-b").body, "[]");

  // A deleted label leaves the table.
  post(a, "/label/edit", json::object{{"labelId", "31"}, {"name", "Feature"}, {"deleted", true}});
  // At the start listed still holds the answer that contained the label, so the first round always
  // asks again. Once an answer without it has been stored, the test at the top ends the wait with
  // no further request.
  eventually(
      [&] {
        if (listed.find("\"31\"") == std::string::npos) return true;
        listed = httpCall("GET", api("/label/list"), "tok-feat-a").body;
        return listed.find("\"31\"") == std::string::npos;
      },
      10s, 50ms);
  EXPECT_EQ(listed.find("\"31\""), std::string::npos) << listed;

  // The history request goes to the account's own phone as a peer message, not to the chat.
  (void)httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes");
  auto history =
      httpCall("POST", api("/chat/history-sync"), "tok-feat-a",
               json::serialize(json::object{
                   {"messageInfo",
                    {{"chat", bJid}, {"id", "3EB0OLDEST"}, {"isFromMe", false}, {"timestamp", "2026-01-02T03:04:05Z"}}},
                   {"count", 10}}));
  EXPECT_EQ(history.status, 200) << history.body;
  std::vector<std::string> messagesTo;
  const json::value sentNodes = parsed(httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes").body);
  // The device sends other kinds of nodes as well, so only those tagged "message" are kept.
  // Recipient and category are joined into one text, which lets a single comparison cover both.
  for (const auto& n : sentNodes.as_array()) {
    if (text(n, {"Tag"}) == "message")
      messagesTo.push_back(text(n, {"Attrs", "to"}) + " " + text(n, {"Attrs", "category"}));
  }
  // Comparing the whole vector demands exactly one message. One sent to the chat would show b's
  // address here, and a second copy would make the vector longer; either fails.
  EXPECT_EQ(messagesTo, std::vector<std::string>{a.number + "@s.whatsapp.net peer"});

  // A call offered to the instance is rejected by its creator and id, as its events name them;
  // the rejection is what the device then sends to the service.
  push(peer, a,
       json::object{{"Tag", "call"},
                    {"Attrs", {{"from", bJid}, {"id", "CALLNODE9"}, {"t", "1778076189"}}},
                    {"Content", json::array{json::object{
                                    {"Tag", "offer"}, {"Attrs", {{"call-id", "CALLREJ9"}, {"call-creator", bJid}}}}}}});
  // The pushed call has two ids: "CALLNODE9" on the outer node and "CALLREJ9" on the offer inside
  // it. The call is rejected by the second one, and that is the id expected in the node sent to
  // the service.
  EXPECT_EQ(json::serialize(post(a, "/call/reject", json::object{{"callCreator", bJid}, {"callId", "CALLREJ9"}})),
            R"({"message":"success"})");
  EXPECT_TRUE(eventually(
      [&] {
        const std::string sentNodes = httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes").body;
        // Both texts must be in the same answer. Otherwise a reject for some other call, or a node
        // that merely mentions this call, would be enough.
        return sentNodes.find("\"reject\"") != std::string::npos && sentNodes.find("CALLREJ9") != std::string::npos;
      },
      10s, [&] { return httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes").body; }, 50ms));
  // The creator may fail in three ways: as a number, as a text that is no address, and as an
  // object. Each must be refused with 400 even though this instance is linked and could send.
  for (const char* body : {R"({"callCreator":5,"callId":"x"})", R"({"callCreator":"a.b.c@s.whatsapp.net"})",
                           R"({"callCreator":{"User":"1"}})"}) {
    auto r = httpCall("POST", api("/call/reject"), "tok-feat-a", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
  }
  // The body has no callCreator at all, yet the complaint is about the number, so the validation
  // step runs ahead of the handler on this route too.
  auto numberChecked = httpCall("POST", api("/call/reject"), "tok-feat-a", R"({"number":"abc","callId":"x"})");
  EXPECT_EQ(numberChecked.status, 400);
  EXPECT_EQ(numberChecked.body, errorOf("Invalid number format: invalid number format"));
  stopMeridian();
}

// The phone shares the account's app-state keys with a device right after linking it, so a
// chat change works before the phone changed anything itself.
TEST_F(FeatureApi, AChatIsPinnedRightAfterLinking) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "pin-a", "4917" + base);
  ASSERT_FALSE(a.id.empty());
  // Linking returns before the keys are sure to have arrived. Without this wait the pin below
  // could be sent too early and fail for a reason the test is not about.
  ASSERT_TRUE(appStateKeysShared(peer, a)) << httpCall("GET", peer.control + "/devices").body;
  // No account is linked under this number, so the pin does not need the other side of the chat to
  // exist at the peer.
  const std::string chat = "4916" + base;
  auto pinned = post(a, "/chat/pin", json::object{{"chat", chat}});
  EXPECT_EQ(text(pinned, {"message"}), "success") << pinned;
  auto pin = seenByOtherDevice(peer, a, "Pin", chat + "@s.whatsapp.net");
  ASSERT_TRUE(pin);
  EXPECT_EQ(text(*pin, {"pinned"}), "true");
  stopMeridian();
}

// A second instance of an account is a device of the account like the first: the phone hands
// it the account's app-state keys too, so its chat changes reach the phone. With the phone
// running, what another account types to the account reaches both instances, and a message
// names its sender by the sender's push name.
TEST_F(FeatureApi, ASecondInstanceOfAnAccountGetsTheKeysAndWhatTheAccountIsShown) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account first = link(peer, "twin-a", "4914" + base);
  ASSERT_FALSE(first.id.empty());
  // Passing the first account's number links a second instance to the same account instead of
  // creating a new one. The third instance belongs to another account and acts as the one who
  // types and writes.
  const Account second = link(peer, "twin-b", first.number);
  const Account other = link(peer, "twin-c", "4913" + base);
  ASSERT_FALSE(second.id.empty() || other.id.empty());
  // The wait for the keys finds a device by its jid. If both instances had the same one, the keys
  // of the first could pass for those of the second.
  ASSERT_NE(first.jid, second.jid);
  ASSERT_TRUE(appStateKeysShared(peer, second)) << httpCall("GET", peer.control + "/devices").body;
  auto pinned = post(second, "/chat/pin", json::object{{"chat", other.number}});
  EXPECT_EQ(text(pinned, {"message"}), "success") << pinned;
  EXPECT_TRUE(seenByOtherDevice(peer, second, "Pin", other.number + "@s.whatsapp.net"));

  auto ran = httpCall("POST", peer.control + "/accounts/" + first.number + "/phone", "", "{}");
  ASSERT_EQ(ran.status, 200) << ran.body;
  // The mark is taken before the request, so an event that arrives while the request is still
  // being answered counts, and one from before it does not. It is taken anew ahead of the message
  // below.
  size_t from = mark();
  auto typing = httpCall("POST", api("/message/presence"), "tok-" + other.name,
                         json::serialize(json::object{{"number", first.number}, {"state", "composing"}}));
  ASSERT_EQ(typing.status, 200) << typing.body;
  EXPECT_TRUE(event("ChatPresence", from, first.id)) << seen();
  EXPECT_TRUE(event("ChatPresence", from, second.id)) << seen();

  from = mark();
  auto sent = httpCall("POST", peer.control + "/accounts/" + other.number + "/send", "",
                       json::serialize(json::object{{"to", first.number}, {"text", "who is it?"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The event is found by the id the peer gave the message, so other messages reaching this
  // instance are not mistaken for it.
  auto got = messageEvent(first.id, text(parsed(sent.body), {"id"}), from);
  ASSERT_TRUE(got) << seen();
  EXPECT_EQ(text(*got, {"data", "Info", "PushName"}), "Sender " + other.number) << json::serialize(*got);
  stopMeridian();
}

// The own profile name is the account's push-name setting: the account's other device learns
// it, the instance shows it and announces it with its presence, and an account linked without
// a name gets its "Connected" handling once it has one.
TEST_F(FeatureApi, TheOwnProfileNameIsTheAccountsPushNameSetting) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "name-a", "4915" + base);
  ASSERT_FALSE(a.id.empty());
  ASSERT_TRUE(appStateKeysShared(peer, a));
  // The account has to start without a name. Otherwise the first round of the loop would not show
  // what happens when an account gets its first one.
  EXPECT_EQ(text(status(a.name), {"data", "Name"}), "");

  // The first name is the collection's first change, the second one a later change.
  for (const std::string name : {"Meridian Desk", "Meridian Two"}) {
    SCOPED_TRACE(name);
    // Each round takes its own mark, so the second one cannot be satisfied by the "Connected"
    // event of the first. Both rounds expect such an event, not just the one that sets the first
    // name.
    const size_t from = mark();
    auto named = post(a, "/user/profileName", json::object{{"name", name}});
    EXPECT_EQ(json::serialize(named),
              json::serialize(json::object{{"message", "success"}, {"data", {{"name", name}}}}));
    auto connected = connectedAs(a, name, from);
    ASSERT_TRUE(connected) << seen();
    EXPECT_EQ(text(*connected, {"data", "jid"}), a.jid);
    EXPECT_TRUE(rowConnected(a.id));
    EXPECT_EQ(text(status(a.name), {"data", "Name"}), name);
    std::optional<json::object> seenThere;
    // In the second round the entry with the first name is already there and is returned
    // immediately, so the loop goes on until the last entry carries the new name.
    eventually(
        [&] {
          seenThere = seenByOtherDevice(peer, a, "PushNameSetting", "");
          return seenThere && text(*seenThere, {"name"}) == name;
        },
        10s, 50ms);
    ASSERT_TRUE(seenThere);
    EXPECT_EQ(text(*seenThere, {"name"}), name);
    // The presence that follows carries the name to the service.
    EXPECT_TRUE(eventually(
        [&] {
          auto nodes = parsed(httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes").body);
          if (const auto* list = nodes.if_array()) {
            for (const auto& n : *list)
              if (text(n, {"Tag"}) == "presence" && text(n, {"Attrs", "name"}) == name) return true;
          }
          return false;
        },
        10s, 50ms))
        << name;
  }
  auto empty = httpCall("POST", api("/user/profileName"), "tok-name-a", R"({"name":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, errorOf("name is required"));
  stopMeridian();
}

// The steps form a chain: the id from the creation is used for the info, subscribe and messages
// requests, and the invite from the same answer must lead back to that id.
TEST_F(FeatureApi, NewsletterRoutesCreateFindListAndReadAChannel) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "feat-news", "4918" + base);
  ASSERT_FALSE(a.id.empty());

  // An account that follows no channel gets an empty list.
  EXPECT_EQ(json::serialize(get(a, "/newsletter/list")), R"({"message":"success","data":[]})");

  auto created = post(a, "/newsletter/create", json::object{{"name", "Feature news"}});
  const std::string channel = text(created, {"data", "id"});
  ASSERT_NE(channel.find("@newsletter"), std::string::npos) << created;
  EXPECT_EQ(text(created, {"data", "thread_metadata", "name", "text"}), "Feature news");
  EXPECT_EQ(text(created, {"data", "thread_metadata", "description", "text"}), "");
  const std::string invite = text(created, {"data", "thread_metadata", "invite"});

  auto info = post(a, "/newsletter/info", json::object{{"jid", channel}});
  EXPECT_EQ(text(info, {"data", "id"}), channel);
  EXPECT_EQ(text(info, {"data", "thread_metadata", "name", "text"}), "Feature news");
  for (const char* key : {"id", "state", "thread_metadata", "viewer_metadata"})
    EXPECT_TRUE(info.at_pointer("/data").as_object().contains(key)) << key << " " << info;

  // The invite was read from the creation answer further up but is demanded only here, so the
  // lookup by address is tested even when the invite is missing.
  ASSERT_FALSE(invite.empty()) << created;
  auto byInvite = post(a, "/newsletter/link", json::object{{"key", invite}});
  EXPECT_EQ(text(byInvite, {"data", "id"}), channel) << byInvite;

  auto listed = get(a, "/newsletter/list");
  const auto* channels = listed.at_pointer("/data").if_array();
  // The account is new and followed nothing before, so exactly one channel is expected. It is
  // listed before the subscribe request is made, which shows that creating a channel is enough to
  // have it in the list.
  ASSERT_TRUE(channels != nullptr && channels->size() == 1) << listed;
  EXPECT_EQ(text((*channels)[0], {"id"}), channel);
  EXPECT_EQ(text((*channels)[0], {"thread_metadata", "name", "text"}), "Feature news");

  EXPECT_EQ(json::serialize(post(a, "/newsletter/subscribe", json::object{{"jid", channel}})),
            R"({"message":"success"})");
  auto messages = post(a, "/newsletter/messages", json::object{{"jid", channel}, {"count", 10}});
  EXPECT_EQ(text(messages, {"message"}), "success") << messages;
  // Nothing was posted to the channel here, so only the presence of "data" is required and its
  // content is left open.
  EXPECT_TRUE(messages.as_object().contains("data")) << messages;

  // A channel the service does not know is the library's error.
  auto unknown = post(a, "/newsletter/info", json::object{{"jid", "999999999999@newsletter"}}, 500);
  // The address is well formed, so it passes the checks that answer 400 for a missing or
  // unreadable one, and the failure comes back as a 500 once the service has been asked.
  EXPECT_FALSE(text(unknown, {"error"}).empty()) << unknown;
  stopMeridian();
}

}  // namespace
}  // namespace meridian::testing::e2e
