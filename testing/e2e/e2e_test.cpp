// The built binary against the real PostgreSQL, a webhook receiver and the peer program
// standing in for the service, driven over HTTP only.
#include "parlo/util/strconv.h"
#include "testing/e2e/e2e_fixture.h"
#include "testing/eventually.h"

using meridian::testing::eventually;

namespace meridian::testing::e2e {
namespace {

// Linking by QR code and by phone code, each followed by the whole life of the instance: a
// restart that logs in without a new link, logout and delete.
TEST_F(EndToEnd, LinkRestartLogoutAndDelete) {
  Peer& peer = startPeer();
  startMeridian(peer);
  struct Linked {
    std::string name, id, jid, phone;
  };
  std::vector<Linked> linked;
  const std::string number = "4917" + std::to_string(10000000 + ::getpid() % 80000000);
  for (const std::string method : {"qr", "code"}) {
    SCOPED_TRACE(method);
    const size_t from = mark();
    const std::string id = createAndConnect("e2e-" + method);
    auto qr = event("QRCode", from, id);
    ASSERT_TRUE(qr);
    const std::string code = text(qr->second, {"data", "code"});
    EXPECT_EQ(text(qr->second, {"data", "count"}), "1");
    auto shown = httpCall("GET", api("/instance/qr"), "tok-e2e-" + method);
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(text(parsed(shown.body), {"data", "code"}), code);
    EXPECT_EQ(text(parsed(shown.body), {"data", "qrcode"}).rfind("data:image/png;base64,", 0), 0u);

    parlo::http::Response link;
    if (method == "qr") {
      // The instance's QR answer goes to the peer as it is, as a newcomer pipes it.
      link = httpCall("POST", peer.control + "/scan", "", shown.body);
    } else {
      auto pair = httpCall("POST", api("/instance/pair"), "tok-e2e-" + method,
                           json::serialize(json::object{{"phone", "+" + number}}));
      ASSERT_EQ(pair.status, 200) << pair.body;
      const std::string pairingCode = text(parsed(pair.body), {"data", "PairingCode"});
      ASSERT_EQ(pairingCode.size(), 9u) << pair.body;
      link = httpCall("POST", peer.control + "/code", "", json::serialize(json::object{{"code", pairingCode}}));
    }
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string jid = text(parsed(link.body), {"jid"});
    if (method == "code") {
      EXPECT_EQ(text(parsed(link.body), {"phone"}), number);
    }

    auto paired = event("PairSuccess", from, id);
    ASSERT_TRUE(paired) << seen();
    EXPECT_EQ(text(paired->second, {"data", "jid"}), jid) << json::serialize(paired->second);
    // The client logged in as the new device. Its "Connected" event is published only once
    // the device knows its push name, which the phone hands over through app-state sync: the
    // device's first sync of an account's collection is a full one and dispatches nothing, so
    // the name is set until a change after it reaches the device.
    ASSERT_TRUE(loggedIn("e2e-" + method));
    EXPECT_TRUE(logHas(id, "events.Connected to Whatsapp for user"));
    std::optional<std::pair<size_t, json::value>> connected;
    for (int attempt = 0; attempt < 10 && !connected; ++attempt) {
      auto named = httpCall("POST", peer.control + "/accounts/" + jid.substr(0, jid.find_first_of(":@")) + "/push-name",
                            "", json::serialize(json::object{{"name", "Owner " + method}}));
      ASSERT_EQ(named.status, 200) << named.body;
      connected = event("Connected", from, id, 2s);
    }
    ASSERT_TRUE(connected) << seen();
    EXPECT_EQ(text(connected->second, {"data", "pushName"}), "Owner " + method);
    EXPECT_EQ(text(connected->second, {"data", "jid"}), jid);
    EXPECT_TRUE(rowConnected(id));
    EXPECT_EQ(rowJid(id), jid);
    EXPECT_EQ(deviceRows(jid), 1);
    EXPECT_FALSE(event("QRTimeout", from, id, 0s));
    linked.push_back({"e2e-" + method, id, jid, text(parsed(link.body), {"phone"})});
  }
  // The version announced was read from the peer's page over TLS rooted in its CA.
  EXPECT_TRUE(logHas(linked[0].id, "Setting whatsapp version from web to 2.3000.1019999999"));

  // A group made at the service by one account with the other as member reaches both
  // instances as joined, and a new subject as the group's change.
  {
    const size_t from = mark();
    auto made = httpCall(
        "POST", peer.control + "/groups", "",
        json::serialize(json::object{
            {"subject", "Tests"}, {"creator", linked[1].phone}, {"participants", json::array{linked[0].phone}}}));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string group = text(parsed(made.body), {"jid"});
    for (const auto& l : linked) {
      SCOPED_TRACE(l.name);
      auto joined = event("JoinedGroup", from, l.id);
      ASSERT_TRUE(joined) << seen();
      EXPECT_NE(json::serialize(joined->second).find(group), std::string::npos) << json::serialize(joined->second);
      EXPECT_NE(json::serialize(joined->second).find("Tests"), std::string::npos);
    }
    auto renamed = httpCall("POST", peer.control + "/groups/" + group + "/subject", "",
                            json::serialize(json::object{{"subject", "Renamed"}, {"by", linked[1].phone}}));
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    for (const auto& l : linked) {
      SCOPED_TRACE(l.name);
      auto changed = event("GroupInfo", from, l.id);
      ASSERT_TRUE(changed) << seen();
      EXPECT_NE(json::serialize(changed->second).find("Renamed"), std::string::npos)
          << json::serialize(changed->second);
    }
    auto unknown = httpCall("POST", peer.control + "/groups/1@g.us/subject", "",
                            json::serialize(json::object{{"subject", "x"}, {"by", linked[1].phone}}));
    EXPECT_EQ(unknown.status, 404) << unknown.body;
  }

  // A restart with CONNECT_ON_STARTUP brings both back as the linked devices: no codes.
  stopMeridian();
  const size_t restarted = mark();
  startMeridian(peer, {{"CONNECT_ON_STARTUP", "true"}});
  for (const auto& l : linked) {
    SCOPED_TRACE(l.name);
    ASSERT_TRUE(loggedIn(l.name));
    EXPECT_FALSE(event("QRCode", restarted, l.id, 0s));
    EXPECT_FALSE(event("LoggedOut", restarted, l.id, 0s));
  }
  auto devices = httpCall("GET", peer.control + "/devices");
  for (const auto& l : linked) EXPECT_NE(devices.body.find(l.jid), std::string::npos) << devices.body;

  for (const auto& l : linked) {
    SCOPED_TRACE(l.name);
    auto out = httpCall("DELETE", api("/instance/logout"), "tok-" + l.name);
    EXPECT_EQ(out.status, 200) << out.body;
    eventually([&] { return deviceRows(l.jid) == 0; }, std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_EQ(deviceRows(l.jid), 0);
    auto del = httpCall("DELETE", api("/instance/delete/" + l.id), kGlobalKey);
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_FALSE(one(mainDb_->dsn(), "SELECT id::text FROM instances WHERE id = $1::uuid", l.id));
    EXPECT_EQ(deviceRows(l.jid), 0);
  }
  // The service forgot the devices that logged out.
  devices = httpCall("GET", peer.control + "/devices");
  for (const auto& l : linked) EXPECT_EQ(devices.body.find(l.jid), std::string::npos) << devices.body;
  stopMeridian();
}

// An account whose push name the device does not know yet: a reconnect still leaves the
// record connected, so a restart with CONNECT_ON_STARTUP brings the instance back.
TEST_F(EndToEnd, AnAccountWithoutAPushNameComesBackAfterAReconnectAndARestart) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const size_t from = mark();
  const std::string id = linkedByQr(peer, "nameless").first;
  ASSERT_FALSE(HasFailure());

  auto again = httpCall("POST", api("/instance/reconnect"), "tok-nameless");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(loggedIn("nameless"));
  const bool stored =
      eventually([&] { return rowConnected(id); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
  EXPECT_TRUE(stored)
      << one(mainDb_->dsn(), "SELECT disconnect_reason FROM instances WHERE id = $1::uuid", id).value_or("");
  EXPECT_EQ(text(status("nameless"), {"data", "Name"}), "");
  // Without the name there is no "Connected" event yet.
  EXPECT_FALSE(event("Connected", from, id, 0s)) << seen();

  stopMeridian();
  const size_t restarted = mark();
  startMeridian(peer, {{"CONNECT_ON_STARTUP", "true"}});
  EXPECT_TRUE(loggedIn("nameless"));
  EXPECT_FALSE(event("QRCode", restarted, id, 0s));
  stopMeridian();
}

// Two processes with CLIENT_NAMEs of their own on one main database: the second one never
// starts a client for the first one's instance, whichever request asks, and says whose it is.
TEST_F(EndToEnd, AnotherProcesssInstanceGetsNoSecondClient) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"CLIENT_NAME", "alpha"}});
  const auto linked = linkedByQr(peer, "owned");
  const std::string &id = linked.first, &jid = linked.second;
  ASSERT_FALSE(HasFailure());
  const int before = connectionsOfDevice(peer, jid);
  const auto webhook = one(mainDb_->dsn(), "SELECT webhook FROM instances WHERE id = $1::uuid", id);

  const uint16_t otherPort = unusedLoopbackPort();
  auto other = launch(peer, otherPort, {{"CLIENT_NAME", "beta"}}, "beta");
  const std::string refusal = "instance " + id +
                              " belongs to the process with CLIENT_NAME \"alpha\" (this one is \"beta\"): its "
                              "client runs only there";
  // As it reads inside a JSON answer.
  const std::string quoted = json::serialize(json::value(refusal));
  const std::string inJson = quoted.substr(1, quoted.size() - 2);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    long status;  // 0: the route's own status for a failure, not checked here
  };
  const Case cases[] = {
      {"POST", "/instance/connect",
       json::serialize(json::object{{"webhookUrl", "http://127.0.0.1:9/elsewhere"}, {"subscribe", {"ALL"}}}), 500},
      {"GET", "/instance/qr", "", 400},
      {"POST", "/instance/pair", R"({"phone":"+491700000001"})", 500},
      {"POST", "/instance/reconnect", "", 500},
      {"DELETE", "/instance/logout", "", 400},
      {"GET", "/user/contacts", "", 0},
      {"POST", "/send/text", R"({"number":"491700000002","text":"hi"})", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = httpCall(tc.method, apiAt(otherPort, tc.path), "tok-owned", tc.body);
    if (tc.status != 0) {
      EXPECT_EQ(r.status, tc.status) << r.body;
    }
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(inJson), std::string::npos) << r.body;
  }
  EXPECT_EQ(
      text(parsed(httpCall("GET", apiAt(otherPort, "/instance/status"), "tok-owned").body), {"data", "Connected"}),
      "false");
  // The owner's client is the only one, and its settings are its own.
  EXPECT_EQ(connectionsOfDevice(peer, jid), before);
  EXPECT_TRUE(loggedIn("owned", 1s));
  EXPECT_EQ(one(mainDb_->dsn(), "SELECT webhook FROM instances WHERE id = $1::uuid", id), webhook);
  other->signal(SIGTERM);
  EXPECT_EQ(other->wait(), 0) << other->err();
  stopMeridian();
}

// An instance whose stored client name is empty (made by a process without one) is claimed by
// the first named process that starts its client; a second named process on the same database
// is then refused as for another owner, and both say whose it is.
TEST_F(EndToEnd, AnUnnamedInstanceRunsInOneNamedProcessOnly) {
  Peer& peer = startPeer();
  startMeridian(peer);
  const auto linked = linkedByQr(peer, "unnamed");
  const std::string &id = linked.first, &jid = linked.second;
  ASSERT_FALSE(HasFailure());
  stopMeridian();
  auto info = [&](uint16_t port) {
    return text(parsed(httpCall("GET", apiAt(port, "/instance/info/" + id), kGlobalKey).body), {"data", "client_name"});
  };
  ASSERT_TRUE(eventually([&] { return connectionsOfDevice(peer, jid, true) == 0; }, 30s, 50ms));

  startMeridian(peer, {{"CLIENT_NAME", "p1"}});
  const uint16_t otherPort = unusedLoopbackPort();
  auto other = launch(peer, otherPort, {{"CLIENT_NAME", "p2"}}, "p2");
  EXPECT_EQ(info(port_), "");
  const std::string connect = json::serialize(json::object{{"webhookUrl", receiver_.url()}, {"subscribe", {"ALL"}}});
  auto first = httpCall("POST", api("/instance/connect"), "tok-unnamed", connect);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(loggedIn("unnamed"));
  auto second = httpCall("POST", apiAt(otherPort, "/instance/connect"), "tok-unnamed", connect);
  EXPECT_EQ(second.status, 500) << second.body;
  EXPECT_NE(second.body.find("belongs to the process with CLIENT_NAME \\\"p1\\\" (this one is \\\"p2\\\")"),
            std::string::npos)
      << second.body;
  EXPECT_EQ(info(port_), "p1");
  EXPECT_EQ(info(otherPort), "p1");
  // A send through the second process starts no client there either.
  auto sent =
      httpCall("POST", apiAt(otherPort, "/send/text"), "tok-unnamed", R"({"number":"491700000002","text":"hi"})");
  EXPECT_NE(sent.status, 200) << sent.body;
  EXPECT_EQ(
      text(parsed(httpCall("GET", apiAt(otherPort, "/instance/status"), "tok-unnamed").body), {"data", "Connected"}),
      "false");
  EXPECT_EQ(connectionsOfDevice(peer, jid, true), 1);
  EXPECT_TRUE(loggedIn("unnamed", 1s));
  other->signal(SIGTERM);
  EXPECT_EQ(other->wait(), 0) << other->err();
  stopMeridian();
}

// A caller that gives up during a send's typing delay ends the wait, and nothing is sent; a
// delay past five minutes waits five minutes, with a warning.
TEST_F(EndToEnd, ATypingDelayEndsWhenItsCallerGoesAway) {
  Peer& peer = startPeer();
  // The recipient is not looked up first, so the send goes straight to its delay.
  startMeridian(peer, {{"CHECK_USER_EXISTS", "false"}});
  const std::string id = linkedByQr(peer, "typist").first;
  ASSERT_FALSE(HasFailure());
  const size_t from = mark();
  parlo::http::Request req;
  req.method = "POST";
  req.url = api("/send/text");
  req.headers = {{"apikey", "tok-typist"}, {"Content-Type", "application/json"}};
  req.body = R"({"number":"491700000002","text":"never","delay":2147483647})";
  req.totalTimeout = 1s;
  auto gaveUp = parlo::http::perform({}, req);
  ASSERT_FALSE(gaveUp) << "answered during the delay: " << gaveUp->body;
  EXPECT_TRUE(logHas(id, "past the longest typing delay; waiting 300000 ms"));
  EXPECT_TRUE(logHas(id, "The caller went away during the typing delay"));
  EXPECT_FALSE(event("SendMessage", from, id, 0s)) << seen();
  // The process is not held up by a wait that nobody waits for.
  stopMeridian();
}

// With a limit of two codes, the third code the service offers ends the linking attempt. The
// codes come in batches the peer sends on request, so the test does not wait out the display
// time of a code.
TEST_F(EndToEnd, QRTimeoutAtTheLimit) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"QRCODE_MAX_COUNT", "2"}});
  const size_t from = mark();
  const std::string id = createAndConnect("e2e-limit");
  auto first = event("QRCode", from, id);
  ASSERT_TRUE(first);
  const std::string code = text(first->second, {"data", "code"});
  auto more = [&] {
    auto r =
        httpCall("POST", peer.control + "/pair-device", "", json::serialize(json::object{{"code", code}, {"refs", 1}}));
    EXPECT_EQ(r.status, 200) << r.body;
  };
  more();
  auto second = event("QRCode", first->first + 1, id);
  ASSERT_TRUE(second);
  EXPECT_EQ(text(second->second, {"data", "count"}), "2");
  EXPECT_EQ(text(second->second, {"data", "maxCount"}), "2");
  more();
  auto timeout = event("QRTimeout", second->first + 1, id);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(text(timeout->second, {"data", "reason"}), "Maximum QR code count (2) reached");
  EXPECT_EQ(text(timeout->second, {"data", "qrcount"}), "2");
  EXPECT_EQ(text(timeout->second, {"data", "forceLogout"}), "true");
  // The instance starts over: a new connection and a new first code.
  auto again = event("QRCode", timeout->first + 1, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(text(again->second, {"data", "count"}), "1");
  EXPECT_NE(text(again->second, {"data", "code"}), code);
  EXPECT_EQ(text(status("e2e-limit"), {"data", "LoggedIn"}), "false");
  EXPECT_EQ(httpCall("DELETE", api("/instance/delete/" + id), kGlobalKey).status, 200);
  stopMeridian();
}

// A service that refuses the upgrade or proves itself with a broken certificate chain: the
// instance stays disconnected with the reason in its log, and the process serves on.
TEST_F(EndToEnd, RefusingOrBrokenServiceLeavesTheProcessUp) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--refuse-upgrade", "403"}, "403"},
      {{"--cert-fault", "leaf-signature"}, "failed to verify server cert: failed to verify leaf cert signature"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    Peer& peer = startPeer(tc.args);
    startMeridian(peer);
    const std::string name = "e2e-bad" + std::to_string(starts_);
    const std::string id = createAndConnect(name);
    EXPECT_TRUE(logHas(id, "Failed to connect: ")) << httpCall("GET", api("/instance/logs/" + id), kGlobalKey).body;
    EXPECT_TRUE(logHas(id, tc.reason, 1s)) << httpCall("GET", api("/instance/logs/" + id), kGlobalKey).body;
    EXPECT_EQ(text(status(name), {"data", "Connected"}), "false");
    EXPECT_FALSE(event("QRCode", 0, id, 0s));
    EXPECT_EQ(httpCall("GET", api("/server/ok")).status, 200);
    EXPECT_TRUE(meridian_->alive());
    stopMeridian();
  }
}

// The process registers its API document at start-up; the document and the viewer page need
// no key, and names the viewer does not have are not found.
TEST_F(EndToEnd, ApiDocumentAndViewerWithoutKey) {
  Peer& peer = startPeer();
  startMeridian(peer);
  auto doc = httpCall("GET", api("/swagger/doc.json"));
  ASSERT_EQ(doc.status, 200) << doc.body;
  std::string contentType;
  for (const auto& [name, value] : doc.headers)
    if (name == "content-type") contentType = value;
  EXPECT_EQ(contentType, "application/json; charset=utf-8");
  EXPECT_EQ(text(parsed(doc.body), {"swagger"}), "2.0");
  EXPECT_EQ(text(parsed(doc.body), {"info", "title"}), "Meridian");
  auto page = httpCall("GET", api("/swagger/index.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("./doc.json"), std::string::npos);
  auto other = httpCall("GET", api("/swagger/package.json"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "Not Found");
  stopMeridian();
}

// A disconnect of a linked instance leaves it disconnected until it is asked to reconnect:
// no "LoggedOut" (the device is still linked), no new connection of its own, and the
// subscriptions as they were stored.
TEST_F(EndToEnd, DisconnectLeavesTheLinkedInstanceDisconnectedUntilReconnect) {
  auto& peer = startPeer();
  startMeridian(peer);
  const auto [id, jid] = linkedByQr(peer, "parked");
  ASSERT_FALSE(jid.empty()) << seen();
  const auto events = one(mainDb_->dsn(), "SELECT events FROM instances WHERE id = $1::uuid", id);
  ASSERT_TRUE(events && !events->empty());

  const size_t from = mark();
  auto r = httpCall("POST", api("/instance/disconnect"), "tok-parked");
  ASSERT_EQ(r.status, 200) << r.body;
  // A client started again would be connected within a second or two.
  EXPECT_FALSE(eventually([&] { return text(status("parked"), {"data", "Connected"}) == "true"; }, 5s, 100ms));
  EXPECT_FALSE(event("LoggedOut", from, id, 0s)) << seen();
  EXPECT_EQ(one(mainDb_->dsn(), "SELECT events FROM instances WHERE id = $1::uuid", id), events);
  EXPECT_FALSE(rowConnected(id));

  r = httpCall("POST", api("/instance/reconnect"), "tok-parked");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(loggedIn("parked"));
  EXPECT_EQ(rowJid(id), jid);
  EXPECT_EQ(one(mainDb_->dsn(), "SELECT events FROM instances WHERE id = $1::uuid", id), events);
  EXPECT_FALSE(event("LoggedOut", from, id, 0s)) << seen();
}

// Two linked accounts; what the second one does reaches the first instance's webhook (and
// queue) as its events and rows.
TEST_F(MessageEvents, FromTheSecondAccountToTheFirstInstance) {
  auto amqpUrl = ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  auto s3 = ServiceEnv::require("MERIDIAN_TEST_S3_ENDPOINT");
  if (!amqpUrl || !s3) {
    if (HasFailure()) FAIL();
    GTEST_SKIP();
  }
  Peer& peer = startPeer();
  // The services' own settings go to the process as they are written.
  ChildProcess::Env env{{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile},
                        {"AMQP_URL", *amqpUrl},
                        {"WEBHOOK_FILES", "true"},
                        {"MINIO_ENABLED", "true"},
                        {"MINIO_ENDPOINT", *s3},
                        {"MINIO_USE_SSL", ServiceEnv::get("MERIDIAN_TEST_S3_USE_SSL").value_or("false")},
                        {"MINIO_ACCESS_KEY", *ServiceEnv::require("MERIDIAN_TEST_S3_ACCESS_KEY")},
                        {"MINIO_SECRET_KEY", *ServiceEnv::require("MERIDIAN_TEST_S3_SECRET_KEY")},
                        {"MINIO_BUCKET", *ServiceEnv::require("MERIDIAN_TEST_S3_BUCKET")},
                        {"MINIO_REGION", *ServiceEnv::require("MERIDIAN_TEST_S3_REGION")}};
  startMeridian(peer, env);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "msg-a", "4917" + base);
  const Account b = link(peer, "msg-b", "4916" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());

  // A text.
  size_t from = mark();
  const std::string textId = send(peer, b, a, {{"text", "hello from b"}});
  auto msg = messageEvent(a.id, textId, from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "conversation"}), "hello from b");
  EXPECT_EQ(text(*msg, {"data", "Info", "Sender"}), b.number + "@s.whatsapp.net");  // no device part
  EXPECT_EQ(text(*msg, {"data", "Info", "IsFromMe"}), "false");
  EXPECT_EQ(text(*msg, {"instanceName"}), "msg-a");
  // The second instance keeps its own row of the message it sent from another device.
  EXPECT_EQ(
      waitRow(mainDb_->dsn(),
              "SELECT status || '/' || source FROM messages WHERE message_id = $1 AND instance_id = '" + a.id + "'",
              textId),
      "Received/" + b.number);
  {
    auto conn = amqp::Connection::dial(*amqpUrl, 30s);
    ASSERT_TRUE(conn);
    BrokerReader reader(**conn);
    std::string queued;
    const std::string queue = parlo::util::AsciiLower(a.id + ".message");
    // The broker's copy is published apart from the webhook's; on a loaded machine (a
    // parallel test run) it can come seconds later.
    eventually(
        [&] {
          if (auto got = reader.drain(queue))
            for (const auto& m : *got) queued += m.body;
          return queued.find(textId) != std::string::npos;
        },
        30s, 50ms);
    EXPECT_NE(queued.find("hello from b"), std::string::npos);
  }

  // An image, stored in S3 behind a presigned link that serves its bytes.
  const std::string picture = "\x89PNG not really a picture, but its bytes travel as they are";
  from = mark();
  const std::string imageId =
      send(peer, b, a,
           {{"image",
             {{"data", parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(picture.data()), picture.size()})},
              {"mimetype", "image/png"},
              {"caption", "look"}}}});
  msg = messageEvent(a.id, imageId, from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "mimetype"}), "image/jpeg");
  EXPECT_EQ(text(*msg, {"data", "Message", "imageMessage", "caption"}), "look");
  EXPECT_EQ(text(*msg, {"data", "Message", "imageMessage", "JPEGThumbnail"}), "");
  const std::string url = text(*msg, {"data", "Message", "mediaUrl"});
  ASSERT_NE(url.find(imageId + ".jpg"), std::string::npos) << url;
  EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos) << url;
  // The test S3 server answers a PUT once the body has passed through its checksum, before its
  // file is written out, so a read right after the upload can find the object still empty.
  auto fetched = httpCall("GET", url);
  eventually(
      [&] {
        if (fetched.status != 200 || fetched.body.size() >= picture.size()) return true;
        fetched = httpCall("GET", url);
        return fetched.status != 200 || fetched.body.size() >= picture.size();
      },
      5s, 100ms);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, picture);

  // Delivery and read receipts of a message the first instance sent, and a presence. The
  // delivery receipt also names an id the instance never had: the event carries it, the
  // table gets no row of it.
  auto posted = httpCall("POST", api("/send/text"), "tok-" + a.name,
                         json::serialize(json::object{{"number", b.number}, {"text", "to be read"}}));
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string sent = text(parsed(posted.body), {"data", "Info", "ID"});
  const std::string madeUp = "3EB0" + base;
  from = mark();
  push(peer, a,
       json::object{
           {"Tag", "receipt"},
           {"Attrs", {{"from", b.number + "@s.whatsapp.net"}, {"id", sent}, {"t", "1778076189"}}},
           {"Content", json::array{json::object{
                           {"Tag", "list"},
                           {"Content", json::array{json::object{{"Tag", "item"}, {"Attrs", {{"id", madeUp}}}}}}}}}});
  // The second instance's client may report its own delivery first.
  const std::string both = json::serialize(json::array{json::string(sent), json::string(madeUp)});
  auto delivered = event("Receipt", from, a.id);
  while (delivered && text(delivered->second, {"data", "MessageIDs"}) != both)
    delivered = event("Receipt", delivered->first + 1, a.id);
  ASSERT_TRUE(delivered) << seen();
  EXPECT_EQ(text(delivered->second, {"state"}), "Delivered");
  // The second instance keeps a row of its own of the message it received.
  const std::string rowOfA = "SELECT status FROM messages WHERE message_id = $1 AND instance_id = '" + a.id + "'";
  EXPECT_EQ(waitRow(mainDb_->dsn(), rowOfA, sent), "Delivered");
  EXPECT_EQ(one(mainDb_->dsn(), "SELECT count(*)::text FROM messages WHERE message_id = $1", madeUp), "0");
  push(peer, a,
       json::object{
           {"Tag", "receipt"},
           {"Attrs", {{"from", b.number + "@s.whatsapp.net"}, {"id", sent}, {"type", "read"}, {"t", "1778076200"}}}});
  auto read = event("Receipt", delivered->first + 1, a.id);
  ASSERT_TRUE(read) << seen();
  EXPECT_EQ(text(read->second, {"state"}), "Read");
  eventually([&] { return one(mainDb_->dsn(), rowOfA, sent) == "Read"; }, 10s, 50ms);
  EXPECT_EQ(one(mainDb_->dsn(), rowOfA, sent), "Read");
  push(peer, a,
       json::object{{"Tag", "presence"}, {"Attrs", {{"from", b.number + "@s.whatsapp.net"}, {"type", "unavailable"}}}});
  auto presence = event("Presence", from, a.id);
  ASSERT_TRUE(presence) << seen();
  EXPECT_EQ(text(presence->second, {"state"}), "offline");

  // A list reply: a button click next to its message.
  from = mark();
  const std::string clickId =
      send(peer, b, a,
           {{"message",
             {{"listResponseMessage",
               {{"title", "Yes"}, {"listType", "SINGLE_SELECT"}, {"singleSelectReply", {{"selectedRowID", "r1"}}}}}}}});
  auto click = messageEvent(a.id, clickId, from, "ButtonClick");
  ASSERT_TRUE(click) << seen();
  EXPECT_EQ(text(*click, {"data", "buttonId"}), "r1");
  EXPECT_EQ(text(*click, {"data", "buttonText"}), "Yes");
  EXPECT_EQ(text(*click, {"data", "type"}), "list_response");
  EXPECT_TRUE(messageEvent(a.id, clickId, from));

  // A poll and a vote on it: the vote is decrypted and stored.
  from = mark();
  const std::string pollId =
      send(peer, b, a, {{"poll", {{"name", "Lunch?"}, {"options", json::array{"Pizza", "Sushi"}}}}});
  ASSERT_TRUE(messageEvent(a.id, pollId, from)) << seen();
  const std::string voteId = send(peer, b, a, {{"vote", {{"poll", pollId}, {"options", json::array{"Sushi"}}}}});
  ASSERT_TRUE(messageEvent(a.id, voteId, from)) << seen();
  EXPECT_EQ(waitRow(authDb_->dsn(),
                    "SELECT instance_id || '/' || array_to_string(selected_options, ',') || '/' || voter_phone"
                    " FROM poll_votes WHERE poll_message_id = $1 AND instance_id = '" +
                        a.id + "'",
                    pollId),
            a.id + "/" + sha256Hex("Sushi") + "/" + b.number);

  // A label the account edits elsewhere reaches the instance by app-state sync and lands in
  // the labels table. The first change to the account's empty collection reaches the instance
  // as a full sync, which dispatches no events; a change after the instance holds the
  // collection is an incremental one and becomes its "LabelEdit".
  auto editLabel = [&](const std::string& id, const std::string& name) {
    auto r = httpCall("POST", peer.control + "/accounts/" + a.number + "/labels", "",
                      json::serialize(json::object{{"id", id}, {"name", name}, {"color", 3}}));
    EXPECT_EQ(r.status, 200) << r.body;
  };
  const std::string labelSql =
      "SELECT label_name || '/' || label_color FROM labels WHERE label_id = $1 AND instance_id = '" + a.id + "'";
  editLabel("6", "Seed");
  std::optional<std::string> urgent;
  for (int attempt = 0; attempt < 10 && !urgent; ++attempt) {
    editLabel("7", "Urgent");
    eventually([&] { return (urgent = one(mainDb_->dsn(), labelSql, "7")).has_value(); }, 2s, 50ms);
  }
  EXPECT_EQ(urgent, "Urgent/3");

  // A call, rejected with the instance's message.
  auto settings = httpCall("PUT", api("/instance/" + a.id + "/advanced-settings"), "tok-msg-a",
                           json::serialize(json::object{{"rejectCall", true}, {"msgRejectCall", "busy now"}}));
  ASSERT_EQ(settings.status, 200) << settings.body;
  from = mark();
  push(peer, a,
       json::object{
           {"Tag", "call"},
           {"Attrs", {{"from", b.number + "@s.whatsapp.net"}, {"id", "CALLNODE1"}, {"t", "1778076189"}}},
           {"Content", json::array{json::object{
                           {"Tag", "offer"},
                           {"Attrs", {{"call-id", "CALL1"}, {"call-creator", b.number + "@s.whatsapp.net"}}}}}}});
  EXPECT_TRUE(eventually(
      [&] {
        return httpCall("GET", peer.control + "/accounts/" + b.number + "/received").body.find("busy now") !=
               std::string::npos;
      },
      10s, [&] { return httpCall("GET", peer.control + "/accounts/" + b.number + "/received").body; }, 50ms));
  EXPECT_NE(httpCall("GET", peer.control + "/devices/" + a.jid + "/nodes").body.find("CALL1"), std::string::npos);
  EXPECT_FALSE(event("CallOffer", from, a.id, 1s));

  // Without S3 the image comes embedded as Base64.
  stopMeridian();
  env.erase("MINIO_ENABLED");
  env["CONNECT_ON_STARTUP"] = "true";
  startMeridian(peer, env);
  ASSERT_TRUE(loggedIn("msg-a"));
  from = mark();
  const std::string embeddedId =
      send(peer, b, a,
           {{"image",
             {{"data", parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(picture.data()), picture.size()})},
              {"mimetype", "image/png"}}}});
  msg = messageEvent(a.id, embeddedId, from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "base64"}),
            parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(picture.data()), picture.size()}));
  EXPECT_EQ(text(*msg, {"data", "Message", "mediaUrl"}), "");
  stopMeridian();
}

}  // namespace
}  // namespace meridian::testing::e2e
