// The send API as a user drives it: two instances linked at the peer program, plain HTTP
// against the binary, and what arrives at the other instance's webhook.
#include "testing/e2e/e2e_fixture.h"
#include "testing/page_server.h"

namespace meridian::testing::e2e {
namespace {

// Runs one long conversation between two linked instances over plain HTTP and checks three views
// of it: the answer to the request, the event published by an instance, and the protocol nodes the
// sender's device gave to the peer. post supplies the first and nodesOf the last, which hasChild
// helps to read. The steps depend on their order: the first text is later quoted, looked up,
// edited and revoked, and a message from the second account's phone is reacted to and marked. A
// mark() before a send limits the event search to what follows it.
class SendApi : public MessageEvents {
 protected:
  struct Answer {
    long status;
    json::value body;
    // The unparsed body, kept so that a failed check can print what the server really said.
    std::string raw;
  };
  Answer post(const Account& from, const std::string& path, const json::value& body) {
    auto r = httpCall("POST", api(path), "tok-" + from.name, json::serialize(body));
    return {r.status, parsed(r.body), r.body};
  }
  // The nodes the account's linked device sent to the service since the last call.
  json::array nodesOf(const Peer& peer, const Account& a) {
    // Reading takes the nodes away: a second call does not return them again. A call whose result
    // is dropped therefore serves to clear what earlier steps left behind.
    auto r = httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes");
    auto v = parsed(r.body);
    // An answer that is not a list counts as no nodes, so a caller that polls simply tries again.
    return v.is_array() ? v.get_array() : json::array();
  }
  static bool hasChild(const json::value& node, const std::string& tag) {
    // A plain text search through the node's JSON, at any depth, which matches a value as well as
    // a tag. The quotes make it match the whole word.
    return json::serialize(node).find("\"" + tag + "\"") != std::string::npos;
  }
};

TEST_F(SendApi, TextsLinksAndMessageOperationsBetweenTwoInstances) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile}, {"WEBHOOK_FILES", "true"}});
  // Eight digits from the process id: 4321 gives 10004321, so the first account is 491710004321
  // and the second 491610004321.
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "send-a", "4917" + base);
  const Account b = link(peer, "send-b", "4916" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());

  // A text reaches the other instance, and the sender's own event tells what went out.
  size_t from = mark();
  auto sent = post(a, "/send/text", json::object{{"number", b.number}, {"text", "hello b"}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(text(sent.body, {"message"}), "success");
  // The id the service gave the first text. The reply, the status queries, the edit and the revoke
  // below all refer to it.
  const std::string textId = text(sent.body, {"data", "Info", "ID"});
  ASSERT_FALSE(textId.empty()) << sent.raw;
  EXPECT_EQ(text(sent.body, {"data", "Info", "Chat"}), b.number + "@s.whatsapp.net");
  EXPECT_EQ(text(sent.body, {"data", "Info", "Type"}), "ExtendedTextMessage");
  EXPECT_EQ(text(sent.body, {"data", "Message", "extendedTextMessage", "text"}), "hello b");
  EXPECT_EQ(text(sent.body, {"data", "MessageContextInfo", "stanzaID"}), "");
  auto got = messageEvent(b.id, textId, from);
  ASSERT_TRUE(got) << seen();
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "text"}), "hello b");
  // The last argument selects another kind of event: the sender publishes SendMessage for the id
  // that the receiver sees as Message.
  auto own = messageEvent(a.id, textId, from, "SendMessage");
  ASSERT_TRUE(own) << seen();
  EXPECT_EQ(text(*own, {"instanceName"}), "send-a");
  EXPECT_EQ(text(*own, {"data", "Message", "extendedTextMessage", "text"}), "hello b");

  // Typing for the delay, then the reply, forwarded, with a chosen id.
  nodesOf(peer, a);
  from = mark();
  // Taken before the request, so the check below covers the whole call: the answer may not come
  // before the 1200 ms of typing are over.
  const auto started = std::chrono::steady_clock::now();
  sent = post(a, "/send/text",
              json::object{{"number", b.number},
                           {"text", "a reply"},
                           {"id", "3EB0CHOSEN" + base},
                           {"delay", 1200},
                           {"forwardingScore", 2},
                           {"quoted", {{"messageId", textId}, {"participant", a.number + "@s.whatsapp.net"}}}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
  EXPECT_EQ(text(sent.body, {"data", "Info", "ID"}), "3EB0CHOSEN" + base);
  std::vector<std::string> states;
  // The message itself and other traffic are in the list too, so nodes other than chatstate are
  // passed over. An unknown state is recorded as a question mark, which makes the comparison fail
  // visibly instead of vanishing.
  for (const auto& n : nodesOf(peer, a)) {
    if (text(n, {"Tag"}) != "chatstate") continue;
    states.push_back(hasChild(n, "composing") ? "composing" : hasChild(n, "paused") ? "paused" : "?");
  }
  // Compares order and number: one composing, then one paused, with no repeats during the delay.
  EXPECT_EQ(states, (std::vector<std::string>{"composing", "paused"}));
  got = messageEvent(b.id, "3EB0CHOSEN" + base, from);
  ASSERT_TRUE(got) << seen();
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "contextInfo", "stanzaID"}), textId);
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "contextInfo", "forwardingScore"}), "2");
  // The request gave a forwarding score of 2 and no such flag; the flag follows from the score.
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "contextInfo", "isForwarded"}), "true");

  // Mentions of every member of a group.
  auto group = httpCall("POST", peer.control + "/groups", "",
                        json::serialize(json::object{
                            {"creator", a.number}, {"participants", json::array{b.number}}, {"subject", "Team"}}));
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string groupJid = text(parsed(group.body), {"jid"});
  from = mark();
  // The text names nobody, so the mentions found below can come only from mentionAll.
  sent = post(a, "/send/text", json::object{{"number", groupJid}, {"text", "hi all"}, {"mentionAll", true}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(text(sent.body, {"data", "Info", "IsGroup"}), "true");
  got = messageEvent(b.id, text(sent.body, {"data", "Info", "ID"}), from);
  ASSERT_TRUE(got) << seen();
  const std::string mentioned = text(*got, {"data", "Message", "extendedTextMessage", "contextInfo", "mentionedJID"});
  // The sender is looked for too: the list covers the whole group, not just the other members.
  EXPECT_NE(mentioned.find(a.number), std::string::npos) << mentioned;
  EXPECT_NE(mentioned.find(b.number), std::string::npos) << mentioned;

  // A link with the preview of its page.
  PageServer pages;
  // Not a real JPEG, so code that tried to decode or resize the preview would fail on it.
  pages.page("/thumb.jpg", "JPEG-BYTES", 200, "image/jpeg");
  pages.page("/post",
             "<html><head><title>The post</title><meta name=\"description\" content=\"What it says\">"
             "<meta property=\"og:image\" content=\"" +
                 pages.url("/thumb.jpg") + "\"></head></html>");
  from = mark();
  // The address stands after another word and ends in a fragment, to show that it is picked out of
  // the text.
  sent = post(a, "/send/link", json::object{{"number", b.number}, {"text", "look " + pages.url("/post") + "#top"}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  got = messageEvent(b.id, text(sent.body, {"data", "Info", "ID"}), from);
  ASSERT_TRUE(got) << seen();
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "title"}), "The post");
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "description"}), "What it says");
  // The matched address comes without the #top that was sent.
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "matchedText"}), pages.url("/post"));
  // The ten bytes served at /thumb.jpg, in Base64: the picture is passed on as fetched.
  EXPECT_EQ(text(*got, {"data", "Message", "extendedTextMessage", "JPEGThumbnail"}), "SlBFRy1CWVRFUw==");
  // Both fetches name the service and its version.
  for (const auto& agent : pages.userAgents()) EXPECT_EQ(agent.rfind("Meridian/", 0), 0u) << agent;
  // One fetch for the page and one for its picture; a repeated fetch would raise the count.
  EXPECT_EQ(pages.userAgents().size(), 2u);

  // The required fields, in their order, and the routes' number checks.
  struct Refusal {
    std::string path;
    json::object body;
    long status;
    std::string error;
  };
  // The rows start with an empty body and add fields, which shows which check comes first: with
  // nothing given, the number is reported before the missing text. Missing or malformed fields
  // give 400, while the rows with 500 pass those checks and fail later. The id with a NUL is built
  // with its length of 3, since a plain literal would end after the first letter.
  const Refusal refusals[] = {
      {"/send/text", {}, 400, "phone number is required"},
      {"/send/text", {{"number", b.number}}, 400, "message body is required"},
      {"/send/link", {{"number", b.number}}, 400, "message body is required"},
      {"/send/text",
       {{"number", b.number}, {"text", "x"}, {"delay", "soon"}},
       400,
       "json: cannot unmarshal value into field delay of type int32"},
      {"/message/react", {{"number", b.number}}, 400, "message reaction is required"},
      {"/message/react", {{"number", b.number}, {"reaction", "x"}}, 500, "missing id in payload"},
      {"/message/presence", {{"number", b.number}}, 400, "state is required"},
      {"/message/presence", {{"number", b.number}, {"state", "<dancing/>"}}, 400, "state must be composing or paused"},
      {"/message/markread", {{"number", b.number}}, 400, "id is required"},
      {"/message/markplayed", {{"number", b.number}, {"id", json::array{}}}, 400, "id is required"},
      {"/message/status", {}, 400, "id is required"},
      {"/message/status", {{"id", std::string(2000, 'x')}}, 400, "id is too long: the limit is 1024 bytes"},
      {"/message/status", {{"id", std::string("a\0b", 3)}}, 400, "id must not contain a NUL character"},
      {"/message/delete", {}, 400, "chat is required"},
      {"/message/delete", {{"chat", b.number}}, 400, "messageId is required"},
      {"/message/edit", {{"chat", b.number}, {"messageId", "x"}}, 400, "message is required"},
      {"/message/downloadmedia", {{"message", {{"conversation", "only text"}}}}, 500, "invalid media type"},
      {"/message/delete", {{"chat", "no digits"}, {"messageId", "x"}}, 500, "invalid phone number"},
  };
  for (const auto& r : refusals) {
    auto answer = post(a, r.path, r.body);
    EXPECT_EQ(answer.status, r.status) << r.path << " " << answer.raw;
    // The whole text must match, so a change of wording in the server shows up here.
    EXPECT_EQ(text(answer.body, {"error"}), r.error) << r.path << " " << answer.raw;
  }
  // Both the token and the JSON are bad. The 401 shows that the token is checked before the body
  // is parsed.
  EXPECT_EQ(httpCall("POST", api("/send/text"), "wrong-token", "{not json").status, 401);

  // A message from the other account's phone to react to, mark and ask about.
  from = mark();
  // Sent by the account's phone through the peer, not through the gateway, so the first instance
  // holds it as a received message.
  const std::string incoming = send(peer, b, a, {{"text", "from b's phone"}});
  ASSERT_TRUE(messageEvent(a.id, incoming, from)) << seen();

  from = mark();
  auto reacted =
      post(a, "/message/react", json::object{{"number", b.number}, {"reaction", "\xf0\x9f\x91\x8d"}, {"id", incoming}});
  ASSERT_EQ(reacted.status, 200) << reacted.raw;
  EXPECT_EQ(text(reacted.body, {"data", "Info", "Type"}), "ReactionMessage");
  EXPECT_EQ(text(reacted.body, {"data", "MessageContextInfo"}), "null");
  got = messageEvent(b.id, text(reacted.body, {"data", "Info", "ID"}), from);
  ASSERT_TRUE(got) << seen();
  // The reaction is a message with its own id, used for the lookup above; its key points to the
  // message reacted to.
  EXPECT_EQ(text(*got, {"data", "Message", "reactionMessage", "key", "ID"}), incoming);

  // Drops the nodes of the reaction and of earlier steps, because the sequence is compared exactly
  // below.
  nodesOf(peer, a);
  auto presence = post(a, "/message/presence", json::object{{"number", b.number}, {"state", "composing"}});
  ASSERT_EQ(presence.status, 200) << presence.raw;
  // The year 1 value is what a time that was never set looks like.
  EXPECT_NE(text(presence.body, {"data", "timestamp"}), "0001-01-01T00:00:00Z");
  auto marked = post(a, "/message/markread", json::object{{"number", b.number}, {"id", json::array{incoming}}});
  ASSERT_EQ(marked.status, 200) << marked.raw;
  auto played = post(a, "/message/markplayed", json::object{{"number", b.number}, {"id", json::array{incoming}}});
  ASSERT_EQ(played.status, 200) << played.raw;
  std::vector<std::string> seenNodes;
  // Receipts are not acknowledged: the last may still be on its way.
  for (int i = 0; i < 100 && seenNodes.size() < 3; ++i) {
    for (const auto& n : nodesOf(peer, a)) {
      const std::string tag = text(n, {"Tag"});
      if (tag == "chatstate" && hasChild(n, "composing")) seenNodes.push_back("composing");
      // Receipts for other messages are skipped by id. The type tells the two requests apart: read
      // for markread, played for markplayed.
      if (tag == "receipt" && text(n, {"Attrs", "id"}) == incoming) seenNodes.push_back(text(n, {"Attrs", "type"}));
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seenNodes, (std::vector<std::string>{"composing", "read", "played"}));

  // Rows are the instance's own: the message b's phone sent is a's row, not b's.
  auto status = post(a, "/message/status", json::object{{"id", incoming}});
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(text(status.body, {"data", "result", "message_id"}), incoming);
  EXPECT_EQ(text(status.body, {"data", "result", "source"}), b.number);
  // The row of the second instance is waited for, not assumed to be there once its event is out.
  // The query for it below is made once, without a retry.
  ASSERT_TRUE(waitRow(mainDb_->dsn(),
                      "SELECT status FROM messages WHERE message_id = $1 AND instance_id = '" + b.id + "'", textId));
  status = post(a, "/message/status", json::object{{"id", "3EB0NOSUCHMESSAGE"}});
  ASSERT_EQ(status.status, 200) << status.raw;
  // An unknown id is not an error: the answer is 200 with a null result.
  EXPECT_EQ(text(status.body, {"data", "result"}), "null");
  // The same message id is asked of both instances. Each must answer from its own row, so the row
  // ids differ, and the receiver's row says Received.
  auto theirs = post(b, "/message/status", json::object{{"id", textId}});
  auto mine = post(a, "/message/status", json::object{{"id", textId}});
  EXPECT_EQ(text(theirs.body, {"data", "result", "status"}), "Received") << theirs.raw;
  EXPECT_NE(text(theirs.body, {"data", "result", "id"}), text(mine.body, {"data", "result", "id"}));

  // An edit and a revoke of a's own text.
  from = mark();
  // Comes before the revoke, which takes the same text away.
  auto edited =
      post(a, "/message/edit", json::object{{"chat", b.number}, {"messageId", textId}, {"message", "hello, b"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  ASSERT_FALSE(text(edited.body, {"data", "messageId"}).empty());
  // Looks for a zone offset set off by a space, a different layout from the T and Z form that the
  // presence check compares with.
  EXPECT_NE(text(edited.body, {"data", "timestamp"}).find(" +"), std::string::npos) << edited.raw;
  // An edit travels as a message of its own, so the event is found by the new id and not by that
  // of the edited text.
  got = messageEvent(b.id, text(edited.body, {"data", "messageId"}), from);
  ASSERT_TRUE(got) << seen();
  EXPECT_NE(json::serialize(*got).find("hello, b"), std::string::npos);
  auto revoked = post(a, "/message/delete", json::object{{"chat", b.number}, {"messageId", textId}});
  ASSERT_EQ(revoked.status, 200) << revoked.raw;
  got = messageEvent(b.id, text(revoked.body, {"data", "messageId"}), from);
  ASSERT_TRUE(got) << seen();
  // The event is found by the revoke's own id and must name the revoked text somewhere inside.
  EXPECT_NE(json::serialize(*got).find(textId), std::string::npos);

  // The media of an image b's phone sent, handed back as the event carried it.
  const std::string picture = "\x89PNG bytes that travel as they are";
  from = mark();
  const std::string imageId =
      send(peer, b, a,
           {{"image",
             {{"data", parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(picture.data()), picture.size()})},
              {"mimetype", "image/png"}}}});
  auto image = messageEvent(a.id, imageId, from);
  ASSERT_TRUE(image) << seen();
  // The event's Message object goes back whole, since the route finds the media from the message
  // alone. at throws if either member is missing.
  auto media = post(a, "/message/downloadmedia", json::object{{"message", image->at("data").at("Message")}});
  ASSERT_EQ(media.status, 200) << media.raw;
  // The answer is a data URI: the type given at sending, then the original bytes in Base64.
  EXPECT_EQ(text(media.body, {"data", "base64"}),
            "data:image/png;base64," +
                parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(picture.data()), picture.size()}));
}

}  // namespace
}  // namespace meridian::testing::e2e
