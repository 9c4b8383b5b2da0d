// The peer program as a user meets it through the binary: its phones receive, vote, see who
// types and what media came, devices added to an account later are reached, status posts find
// an audience, and links outlive restarts of the peer program and of the binary.
#include "parlo/util/base64.h"
#include "testing/e2e/e2e_fixture.h"
#include "testing/eventually.h"
#include "testing/media/media_test_support.h"

using meridian::testing::eventually;

namespace meridian::testing::e2e {
namespace {

namespace mt = sendmessage::media::testing;

class StandIn : public MessageEvents {
 protected:
  // Sends text from one instance to another's number; the message id. Right after linking
  // the other device may not have published its keys yet, so the first send is repeated
  // until it reaches a device.
  std::string sendText(const Account& from, const Account& to, const std::string& body) {
    parlo::http::Response r;
    eventually(
        [&] {
          r = httpCall("POST", api("/send/text"), "tok-" + from.name,
                       json::serialize(json::object{{"number", to.number}, {"text", body}}));
          return r.status != 500 || r.body.find("reached no device") == std::string::npos;
        },
        10s, 100ms);
    EXPECT_EQ(r.status, 200) << r.body;
    return text(parsed(r.body), {"data", "Info", "ID"});
  }

  // What the account's phone received, waiting until the message id is among it.
  json::value atPhone(const Peer& peer, const Account& a, const std::string& id) {
    json::value list, found;
    if (eventually(
            [&] {
              list = parsed(httpCall("GET", peer.control + "/accounts/" + a.number + "/received").body);
              if (list.is_array()) {
                for (const auto& m : list.get_array())
                  if (text(m, {"id"}) == id) found = m;
              }
              return !found.is_null();
            },
            15s, 50ms))
      return found;
    ADD_FAILURE() << "the phone of " << a.number << " did not receive " << id << ": " << json::serialize(list);
    return nullptr;
  }

  // After the peer's restart the instance reconnects by itself and logs in as the same device,
  // and its receivers are not told it was logged out since the mark `restarted`.
  void cameBack(const Peer& peer, const Account& acc, size_t restarted) {
    SCOPED_TRACE(acc.name);
    EXPECT_TRUE(eventually(
        [&] {
          auto listed = parsed(httpCall("GET", peer.control + "/devices").body);
          if (listed.is_array()) {
            for (const auto& d : listed.get_array())
              if (text(d, {"jid"}) == acc.jid && text(d, {"connected"}) == "true") return true;
          }
          return false;
        },
        60s, 500ms));
    EXPECT_TRUE(loggedIn(acc.name));
    EXPECT_FALSE(event("LoggedOut", restarted, acc.id, 0s));
  }
};

// Each account's phone is there from its first link, so it gets what an instance sends the
// account; a device linked to the account later is reached once the service's answer to a
// send told the sender that its device list is out of date.
TEST_F(StandIn, PhonesFromTheStartAndDevicesAddedLaterAreReached) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "later-a", "4917" + base);
  const Account b = link(peer, "later-b", "4916" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());

  size_t from = mark();
  const std::string first = sendText(a, b, "first");
  EXPECT_TRUE(messageEvent(b.id, first, from)) << seen();
  EXPECT_EQ(text(atPhone(peer, b, first), {"text"}), "first");

  // A second device of the second account, linked after the first instance wrote to it.
  const Account b2 = link(peer, "later-b2", b.number);
  ASSERT_FALSE(b2.id.empty());
  ASSERT_NE(b2.jid, b.jid);
  from = mark();
  const std::string second = sendText(a, b, "second");
  EXPECT_TRUE(messageEvent(b.id, second, from)) << seen();
  // The answer to that send told the first instance that its list of the account's devices
  // is out of date.
  EXPECT_TRUE(eventually(
      [&] { return meridian_->out().find("Server returned different participant list hash") != std::string::npos; },
      10s, 100ms));
  const std::string third = sendText(a, b, "third");
  auto reached = messageEvent(b2.id, third, from);
  ASSERT_TRUE(reached) << seen();
  EXPECT_EQ(text(*reached, {"data", "Message", "extendedTextMessage", "text"}), "third") << json::serialize(*reached);
  EXPECT_TRUE(messageEvent(b.id, third, from)) << seen();
  // Once the lists agree, the answers do too.
  auto warnings = [&] {
    const std::string out = meridian_->out();
    size_t n = 0;
    for (size_t at = out.find("different participant list hash"); at != std::string::npos;
         at = out.find("different participant list hash", at + 1))
      ++n;
    return n;
  };
  const size_t before = warnings();
  const std::string fourth = sendText(a, b, "fourth");
  EXPECT_TRUE(messageEvent(b2.id, fourth, from)) << seen();
  EXPECT_EQ(warnings(), before);
  stopMeridian();
}

// The phone votes on a poll an instance sent, and the instance counts the vote.
TEST_F(StandIn, ThePhoneVotesOnAnInstancesPoll) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "poll-a", "4915" + base);
  const Account b = link(peer, "poll-b", "4914" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  (void)sendText(a, b, "ready?");

  auto sent =
      httpCall("POST", api("/send/poll"), "tok-" + a.name,
               json::serialize(json::object{
                   {"number", b.number}, {"question", "Lunch?"}, {"options", {"yes", "no"}}, {"maxAnswer", 1}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string pollId = text(parsed(sent.body), {"data", "Info", "ID"});
  ASSERT_FALSE(atPhone(peer, b, pollId).is_null());
  auto vote = httpCall(
      "POST", peer.control + "/accounts/" + b.number + "/send", "",
      json::serialize(json::object{{"to", a.number}, {"vote", {{"poll", pollId}, {"options", json::array{"no"}}}}}));
  ASSERT_EQ(vote.status, 200) << vote.body;
  auto results = pollResults(a, pollId);
  ASSERT_EQ(results.status, 200) << results.body;
  auto r = parsed(results.body);
  EXPECT_EQ(text(r, {"totalVotes"}), "1") << results.body;
  EXPECT_EQ(text(r, {"optionCounts"}), "{\"" + sha256Hex("no") + "\":1}") << results.body;
  EXPECT_NE(results.body.find(b.number), std::string::npos) << results.body;
  stopMeridian();
}

// A status post with the audience left as it is reaches the account's contacts, as its phone
// saved them, and no other account; the phone shows who types to it and lists received media
// with the digest of their bytes, which it serves.
TEST_F(StandIn, StatusAudienceTypingAndMediaAtThePhone) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile}});
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "seen-a", "4913" + base);
  const Account b = link(peer, "seen-b", "4912" + base);
  const Account stranger = link(peer, "seen-c", "4911" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty() || stranger.id.empty());
  (void)sendText(a, b, "ready?");
  auto saved = httpCall("POST", peer.control + "/accounts/" + a.number + "/contacts", "",
                        json::serialize(json::object{{"numbers", json::array{b.number}}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(eventually(
      [&] { return httpCall("GET", api("/user/contacts"), "tok-" + a.name).body.find(b.number) != std::string::npos; },
      30s, [&] { return httpCall("GET", api("/user/contacts"), "tok-" + a.name).body; }, 100ms));

  size_t from = mark();
  auto posted =
      httpCall("POST", api("/send/status/text"), "tok-" + a.name, json::serialize(json::object{{"text", "bom dia"}}));
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string statusId = text(parsed(posted.body), {"data", "Info", "ID"});
  auto seenByB = messageEvent(b.id, statusId, from);
  ASSERT_TRUE(seenByB) << seen();
  EXPECT_EQ(text(*seenByB, {"data", "Info", "Chat"}), "status@broadcast");
  EXPECT_EQ(text(atPhone(peer, b, statusId), {"chat"}), "status@broadcast");
  // Sent to the contact's devices and the stranger's alike, it would have reached both by now.
  const std::string atStranger = httpCall("GET", peer.control + "/accounts/" + stranger.number + "/received").body;
  EXPECT_EQ(atStranger.find(statusId), std::string::npos) << atStranger;
  EXPECT_FALSE(event("Message", from, stranger.id, 0s)) << seen();

  from = mark();
  auto typing = httpCall("POST", api("/message/presence"), "tok-" + a.name,
                         json::serialize(json::object{{"number", b.number}, {"state", "composing"}}));
  ASSERT_EQ(typing.status, 200) << typing.body;
  json::value states;
  eventually(
      [&] {
        states = parsed(httpCall("GET", peer.control + "/accounts/" + b.number + "/chat-states").body);
        return states.is_array() && !states.get_array().empty();
      },
      10s, 50ms);
  ASSERT_TRUE(states.is_array() && !states.get_array().empty()) << json::serialize(states);
  EXPECT_EQ(text(states.get_array()[0], {"state"}), "composing");
  EXPECT_EQ(text(states.get_array()[0], {"chat"}), a.number + "@s.whatsapp.net");
  auto shown = event("ChatPresence", from, b.id);
  ASSERT_TRUE(shown) << seen();
  EXPECT_NE(json::serialize(shown->second).find("composing"), std::string::npos) << json::serialize(shown->second);

  const std::string png = mt::generatedImage(64, 48, ".png");
  auto media =
      httpCall("POST", api("/send/media"), "tok-" + a.name,
               json::serialize(json::object{
                   {"number", b.number},
                   {"type", "image"},
                   {"caption", "a picture"},
                   {"url", parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(png.data()), png.size()})}}));
  ASSERT_EQ(media.status, 200) << media.body;
  const std::string mediaId = text(parsed(media.body), {"data", "Info", "ID"});
  json::value got = atPhone(peer, b, mediaId);
  EXPECT_EQ(text(got, {"text"}), "a picture") << json::serialize(got);
  EXPECT_EQ(text(got, {"media", "kind"}), "image") << json::serialize(got);
  EXPECT_EQ(text(got, {"media", "mimetype"}), "image/png");
  EXPECT_EQ(text(got, {"media", "size"}), std::to_string(png.size()));
  EXPECT_EQ(text(got, {"media", "sha256"}), sha256Hex(png));
  auto bytes = httpCall("GET", peer.control + "/accounts/" + b.number + "/received/" + mediaId + "/media");
  EXPECT_EQ(bytes.status, 200);
  EXPECT_TRUE(bytes.body == png) << bytes.body.size() << " bytes";
  EXPECT_EQ(httpCall("GET", peer.control + "/accounts/" + b.number + "/received/" + statusId + "/media").status, 404);
  stopMeridian();
}

// Links survive a restart of the peer program on its folder, and then one of the binary.
TEST_F(StandIn, LinksOutliveRestartsOfThePeerAndOfTheBinary) {
  Peer& peer = startPeer();
  const std::string url = peer.url, rootKey = peer.rootKey;
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "kept-a", "4911" + base);
  const Account b = link(peer, "kept-b", "4910" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  (void)sendText(a, b, "before");
  // The account's app state: a label its phone made reaches the instance's labels table (the
  // first change only seeds the collection, which the instance takes in as a full sync).
  auto labelled = [&](const std::string& id, const std::string& name) {
    std::optional<std::string> row;
    for (int attempt = 0; attempt < 10 && !row; ++attempt) {
      // Through the peer running now.
      auto r = httpCall("POST", peers_.back().control + "/accounts/" + a.number + "/labels", "",
                        json::serialize(json::object{{"id", id}, {"name", name}, {"color", 3}}));
      EXPECT_EQ(r.status, 200) << r.body;
      eventually(
          [&] {
            row = one(mainDb_->dsn(),
                      "SELECT label_name FROM labels WHERE label_id = $1 AND instance_id = '" + a.id + "'", id);
            return row.has_value();
          },
          10s, 50ms);
    }
    return row;
  };
  EXPECT_EQ(labelled("7", "Before"), "Before");

  const size_t restarted = mark();
  peer.process->signal(SIGTERM);
  EXPECT_EQ(peer.process->wait(), 0) << peer.process->err();
  Peer& again = startPeer({}, "peer0");
  EXPECT_EQ(again.url, url);
  EXPECT_EQ(again.rootKey, rootKey);
  auto devices = httpCall("GET", again.control + "/devices").body;
  for (const auto* acc : {&a, &b}) EXPECT_NE(devices.find(acc->jid), std::string::npos) << devices;

  auto bothReached = [&](const std::string& body) {
    const size_t from = mark();
    const std::string id = sendText(a, b, body);
    EXPECT_TRUE(messageEvent(b.id, id, from)) << body << ": " << seen();
    EXPECT_EQ(text(atPhone(again, b, id), {"text"}), body);
  };
  for (const auto* acc : {&a, &b}) cameBack(again, *acc, restarted);
  bothReached("after the peer's restart");
  // The collections were kept: the next change follows on from the versions both sides hold.
  EXPECT_EQ(labelled("8", "After"), "After");

  stopMeridian();
  const size_t second = mark();
  startMeridian(again);
  for (const auto* acc : {&a, &b}) {
    SCOPED_TRACE(acc->name);
    auto connected = httpCall("POST", api("/instance/connect"), "tok-" + acc->name,
                              json::serialize(json::object{{"webhookUrl", receiver_.url()}, {"subscribe", {"ALL"}}}));
    EXPECT_EQ(connected.status, 200) << connected.body;
    EXPECT_TRUE(loggedIn(acc->name));
    EXPECT_FALSE(event("QRCode", second, acc->id, 0s));
    EXPECT_FALSE(event("LoggedOut", second, acc->id, 0s));
  }
  bothReached("after the binary's restart");
  stopMeridian();
}

// The peer program stays away longer than the wait of the restart that follows a dropped
// connection: the instances' fresh starts find nothing to dial, and they still come back by
// themselves once the peer is there again.
TEST_F(StandIn, LinksOutliveAnOutageLongerThanTheRestartWait) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "away-a", "4919" + base);
  const Account b = link(peer, "away-b", "4918" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  (void)sendText(a, b, "before");

  const size_t restarted = mark();
  peer.process->signal(SIGTERM);
  EXPECT_EQ(peer.process->wait(), 0) << peer.process->err();
  for (const auto* acc : {&a, &b}) EXPECT_TRUE(logHas(acc->id, "Failed to connect")) << acc->name;
  Peer& again = startPeer({}, "peer0");
  for (const auto* acc : {&a, &b}) cameBack(again, *acc, restarted);
  const size_t from = mark();
  const std::string id = sendText(a, b, "after the outage");
  EXPECT_TRUE(messageEvent(b.id, id, from)) << seen();
  EXPECT_EQ(text(atPhone(again, b, id), {"text"}), "after the outage");
  stopMeridian();
}

}  // namespace
}  // namespace meridian::testing::e2e
