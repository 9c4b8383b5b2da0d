// Interactive sends between two linked instances: each kind reaches the other instance with
// its structure, and poll votes reach the results route of the instance that holds them.
#include "parlo/util/bytes.h"
#include "parlo/util/digest.h"
#include "testing/e2e/e2e_fixture.h"
#include "testing/eventually.h"
#include "testing/page_server.h"

using meridian::testing::eventually;

namespace meridian::testing::e2e {
namespace {

// How poll options travel: the lower-case hexadecimal SHA-256 of the option's name.
std::string optionHash(const std::string& s) {
  return parlo::util::hexEncode(parlo::util::SHA256Sum(parlo::util::toBytes(s)));
}

// The first element of the list at the path, or null.
json::value first(const json::value& v, std::initializer_list<const char*> path) {
  json::value list = parsed(text(v, path));
  if (!list.is_array() || list.get_array().empty()) return nullptr;
  return list.get_array()[0];
}

class InteractiveSends : public MessageEvents {
 protected:
  // Posts a send of the account's instance; the answer's status and body.
  std::pair<int, json::value> post(const Account& from, const std::string& route, json::object body) {
    auto r = httpCall("POST", api(route), "tok-" + from.name, json::serialize(body));
    return {r.status, parsed(r.body)};
  }

  // The same for a first send to an account just linked, whose device may not have published
  // its keys yet: repeated while it reaches no device.
  std::pair<int, json::value> postFirst(const Account& from, const std::string& route, const json::object& body) {
    std::pair<int, json::value> answer;
    eventually(
        [&] {
          answer = post(from, route, body);
          return answer.first != 500 || text(answer.second, {"error"}).find("reached no device") == std::string::npos;
        },
        10s, 100ms);
    return answer;
  }

  // The message content of the instance's "Message" event for the message id.
  json::value received(const Account& to, const std::string& id, size_t from) {
    auto ev = messageEvent(to.id, id, from);
    EXPECT_TRUE(ev) << "no Message event for " << id << ": " << seen();
    if (!ev) return {};
    return parsed(text(*ev, {"data", "Message"}));
  }

  // The nodes the account's linked device sent to the peer since the last call, as JSON text.
  std::string sentNodes(const Peer& peer, const Account& a) {
    return httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes").body;
  }
};

TEST_F(InteractiveSends, EachKindReachesTheOtherInstanceAndPollResultsStayWithTheirInstance) {
  Peer& peer = startPeer();
  PageServer media;
  media.page("/card.jpg", std::string("\xff\xd8\xff\xe0 not really a jpeg", 22), 200, "image/jpeg");
  startMeridian(peer, {{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile}});
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "ia-a", "4917" + base);
  const Account b = link(peer, "ia-b", "4916" + base);
  const Account c = link(peer, "ia-c", "4915" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty() || c.id.empty());
  (void)sentNodes(peer, b);

  // Quick replies, marked as business. Reception takes the content out of its future-proof
  // wrapper; the message secret travels beside it.
  // Right after linking, the first instance's device may not have published its keys yet:
  // the first send is repeated until the device is reached.
  const json::object quickReplies{
      {"number", a.number},
      {"title", "Pergunta"},
      {"description", "Escolha"},
      {"footer", "Rodape"},
      {"buttons", json::array{json::object{{"type", "reply"}, {"displayText", "Sim"}, {"id", "yes"}},
                              json::object{{"type", "reply"}, {"displayText", "Não"}, {"id", "no"}}}}};
  size_t from = mark();
  auto [status, answer] = postFirst(b, "/send/button", quickReplies);
  ASSERT_EQ(status, 200) << json::serialize(answer);
  std::string id = text(answer, {"data", "Info", "ID"});
  json::value m = received(a, id, from);
  EXPECT_EQ(text(m, {"buttonsMessage", "contentText"}), "Escolha") << json::serialize(m);
  EXPECT_EQ(text(m, {"buttonsMessage", "footerText"}), "Rodape");
  EXPECT_EQ(parlo::util::Base64Decode(text(m, {"messageContextInfo", "messageSecret"}))->size(), 32u);
  EXPECT_EQ(parsed(text(m, {"buttonsMessage", "buttons"})),
            json::parse(R"([{"buttonID":"yes","buttonText":{"displayText":"Sim"},"type":1},)"
                        R"({"buttonID":"no","buttonText":{"displayText":"Não"},"type":1}])"));
  std::string nodes = sentNodes(peer, b);
  EXPECT_NE(nodes.find(R"("Tag":"native_flow","Attrs":{"name":"quick_reply"})"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find(R"("Tag":"bot","Attrs":{"biz_bot":"1"})"), std::string::npos) << nodes;

  // Links and calls: a native flow with its parameters as compact JSON.
  from = mark();
  std::tie(status, answer) = post(
      b, "/send/button",
      {{"number", a.number},
       {"title", "Loja"},
       {"description", "Veja"},
       {"footer", "f"},
       {"buttons", json::array{json::object{{"type", "url"}, {"displayText", "Site"}, {"url", "https://x.test"}},
                               json::object{{"type", "call"}, {"displayText", "Ligar"}, {"phoneNumber", "+55"}}}}});
  ASSERT_EQ(status, 200) << json::serialize(answer);
  m = received(a, text(answer, {"data", "Info", "ID"}), from);
  EXPECT_EQ(
      parsed(text(m, {"interactiveMessage", "InteractiveMessage", "NativeFlowMessage", "buttons"})),
      json::parse(
          R"([{"name":"cta_url","buttonParamsJSON":"{\"display_text\":\"Site\",\"merchant_url\":\"https://x.test\",)"
          R"(\"url\":\"https://x.test\"}"},)"
          R"({"name":"cta_call","buttonParamsJSON":"{\"display_text\":\"Ligar\",\"phone_number\":\"+55\"}"}])"));
  EXPECT_EQ(text(m, {"interactiveMessage", "body", "text"}), "*Loja*\n\nVeja\n");
  nodes = sentNodes(peer, b);
  EXPECT_NE(nodes.find(R"("Tag":"native_flow","Attrs":{"name":"mixed"})"), std::string::npos) << nodes;

  // A pix payment button.
  from = mark();
  std::tie(status, answer) =
      post(b, "/send/button",
           {{"number", a.number},
            {"title", "Pague"},
            {"description", "d"},
            {"footer", "f"},
            {"buttons",
             json::array{json::object{
                 {"type", "pix"}, {"currency", "BRL"}, {"name", "Loja"}, {"keyType", "random"}, {"key", "k-1"}}}}});
  ASSERT_EQ(status, 200) << json::serialize(answer);
  m = received(a, text(answer, {"data", "Info", "ID"}), from);
  const json::value pix = parsed(text(m, {"interactiveMessage"}));
  EXPECT_EQ(text(pix, {"body", "text"}), "Pague");
  EXPECT_EQ(text(pix, {"InteractiveMessage", "NativeFlowMessage", "messageParamsJSON"}),
            R"({"native_flow_name":"order_details","version":1})");
  auto payment = parsed(text(first(pix, {"InteractiveMessage", "NativeFlowMessage", "buttons"}), {"buttonParamsJSON"}));
  EXPECT_EQ(
      parsed(text(payment, {"payment_settings"})),
      json::parse(
          R"([{"pix_static_code":{"key":"k-1","key_type":"EVP","merchant_name":"Loja"},"type":"pix_static_code"}])"));

  // The combination rules answer 500 with their text; nothing is sent.
  std::tie(status, answer) =
      post(b, "/send/button",
           {{"number", a.number},
            {"title", "t"},
            {"description", "d"},
            {"footer", "f"},
            {"buttons", json::array{json::object{{"type", "reply"}}, json::object{{"type", "pix"}}}}});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(text(answer, {"error"}), "botão do tipo 'pix' não pode ser combinado com outros botões");

  // A list: default row ids never repeat across sections.
  from = mark();
  std::tie(status, answer) =
      post(b, "/send/list",
           {{"number", a.number},
            {"title", "Menu"},
            {"description", "Escolha"},
            {"buttonText", "Abrir"},
            {"footerText", "f"},
            {"sections", json::array{json::object{{"title", "A"}, {"rows", json::array{json::object{{"title", "x"}}}}},
                                     json::object{{"rows", json::array{json::object{{"title", "y"}}}}}}}});
  ASSERT_EQ(status, 200) << json::serialize(answer);
  m = received(a, text(answer, {"data", "Info", "ID"}), from);
  EXPECT_EQ(parsed(text(m, {"listMessage", "sections"})),
            json::parse(R"([{"title":"A","rows":[{"title":"x","description":"","rowID":"row_0_0"}]},)"
                        R"({"title":" ","rows":[{"title":"y","description":"","rowID":"row_1_0"}]}])"));
  nodes = sentNodes(peer, b);
  EXPECT_NE(nodes.find(R"("Tag":"list","Attrs":{"v":"2","type":"single_select"})"), std::string::npos) << nodes;

  // A carousel: its card image fetched and uploaded to the media server.
  from = mark();
  std::tie(status, answer) =
      post(b, "/send/carousel",
           {{"number", a.number},
            {"body", "Ofertas"},
            {"cards", json::array{json::object{
                          {"header", json::object{{"title", "Camisa"}, {"imageUrl", media.url("/card.jpg")}}},
                          {"body", json::object{{"text", "Algodão"}}},
                          {"buttons", json::array{json::object{
                                          {"type", "url"}, {"displayText", "Ver"}, {"id", "https://x.test"}}}}}}}});
  ASSERT_EQ(status, 200) << json::serialize(answer);
  m = received(a, text(answer, {"data", "Info", "ID"}), from);
  const json::value card = first(m, {"interactiveMessage", "InteractiveMessage", "CarouselMessage", "cards"});
  EXPECT_EQ(text(m, {"interactiveMessage", "body", "text"}), "Ofertas");
  EXPECT_EQ(text(card, {"header", "title"}), "Camisa");
  EXPECT_EQ(text(card, {"header", "hasMediaAttachment"}), "true") << json::serialize(card);
  EXPECT_EQ(text(card, {"header", "Media", "ImageMessage", "mimetype"}), "image/jpeg");
  EXPECT_EQ(text(card, {"header", "Media", "ImageMessage", "fileLength"}), "22");
  EXPECT_EQ(parsed(text(card, {"InteractiveMessage", "NativeFlowMessage", "buttons"})),
            json::parse(
                R"([{"name":"cta_url","buttonParamsJSON":"{\"display_text\":\"Ver\",\"url\":\"https://x.test\"}"}])"));

  // A poll from the second account and its vote: stored for the first instance, and reported
  // by the results route to the instances that received it alone.
  from = mark();
  const std::string pollId =
      send(peer, b, a, {{"poll", {{"name", "Almoço?"}, {"options", json::array{"Pizza", "Sushi"}}}}});
  ASSERT_TRUE(messageEvent(a.id, pollId, from)) << seen();
  const std::string voteId = send(peer, b, a, {{"vote", {{"poll", pollId}, {"options", json::array{"Sushi"}}}}});
  ASSERT_TRUE(messageEvent(a.id, voteId, from)) << seen();
  auto results = pollResults(a, pollId);
  ASSERT_EQ(results.status, 200) << results.body;
  auto r = parsed(results.body);
  EXPECT_EQ(text(r, {"pollMessageId"}), pollId);
  EXPECT_EQ(text(r, {"totalVotes"}), "1");
  EXPECT_EQ(text(r, {"optionCounts"}), "{\"" + optionHash("Sushi") + "\":1}");
  EXPECT_EQ(text(first(r, {"voters"}), {"phone"}), b.number);
  EXPECT_EQ(text(first(r, {"votes"}), {"voteMessageId"}), voteId);
  // The second account's own instance holds the vote as its own; an instance that never saw
  // the poll is told there are no votes.
  auto other = httpCall("GET", api("/polls/" + pollId + "/results"), "tok-" + c.name);
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_EQ(text(parsed(other.body), {"error"}), "No votes found for this poll");
  EXPECT_EQ(httpCall("GET", api("/polls/" + pollId + "/results")).status, 401);
}

// Without the registry check, which would find the number as written, the address is what
// the request says: with formatJid false a carousel goes to it as written, without the
// country rules that drop the ninth digit of this Brazilian mobile number.
TEST_F(InteractiveSends, ACarouselWithFormatJidFalseGoesToTheAddressAsWritten) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"CHECK_USER_EXISTS", "false"}});
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account from = link(peer, "cf-a", "4917" + base);
  const Account br = link(peer, "cf-br", "55319" + base);
  ASSERT_FALSE(from.id.empty() || br.id.empty());
  const json::object carousel{{"number", br.number + "@s.whatsapp.net"},
                              {"formatJid", false},
                              {"cards", json::array{json::object{{"header", json::object{{"title", "Camisa"}}},
                                                                 {"body", json::object{{"text", "Algodão"}}}}}}};
  const size_t since = mark();
  auto [status, answer] = postFirst(from, "/send/carousel", carousel);
  ASSERT_EQ(status, 200) << json::serialize(answer);
  EXPECT_EQ(text(answer, {"data", "Info", "Chat"}), br.number + "@s.whatsapp.net");
  json::value m = received(br, text(answer, {"data", "Info", "ID"}), since);
  EXPECT_EQ(
      text(first(m, {"interactiveMessage", "InteractiveMessage", "CarouselMessage", "cards"}), {"header", "title"}),
      "Camisa");
}

}  // namespace
}  // namespace meridian::testing::e2e
