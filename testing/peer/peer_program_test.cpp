// The peer program as a child process, driven over its control interface: a client links to
// it by QR code, and the notifications pushed through the control routes become the client's
// events.
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "parlo/types/events/group.h"
#include "parlo/types/events/message.h"
#include "parlo/types/events/newsletter.h"
#include "parlo/util/base64.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/http_call.h"
#include "testing/parlo/client_test_support.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

using meridian::testing::eventually;

namespace meridian::testing {
namespace {

namespace json = boost::json;
namespace ev = parlo::types::events;
using parlo::types::JID;

std::string member(const json::value& v, const char* name) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(name) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

std::string base64(std::string_view s) { return parlo::util::Base64Encode(parlo::util::Bytes(s.begin(), s.end())); }

class PeerProgramTest : public parlo::testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    peerDir_ = std::filesystem::path(dir_) / "peer";
    std::filesystem::create_directories(peerDir_);
    ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    program_ = std::make_unique<ChildProcess>(PEER_BINARY, std::vector<std::string>{"--dir", peerDir_.string()}, env,
                                              peerDir_, "peer");
    const std::string line = program_->firstLine();
    boost::system::error_code ec;
    where_ = json::parse(line, ec);
    ASSERT_FALSE(ec) << "the program printed no address line: " << line << program_->err();
    control_ = member(where_, "control");
  }
  void TearDown() override {
    client_.reset();
    ClientFixture::TearDown();
    program_.reset();
  }

  // A new device linked to a fresh test account of the program (or to the account of phone):
  // the client shows its QR code, the account's phone scans it over the control interface,
  // and the client logs in.
  std::string link(parlo::testsupport::EventRecorder& events, const std::string& phone = {}) {
    client_ = unlinkedClient(events);
    auto qr = client_->GetQRChannel({});
    EXPECT_TRUE(qr && client_->Connect());
    if (!qr) return {};
    auto item = (*qr)->receiveFor(std::chrono::seconds(30));
    EXPECT_TRUE(item && item->Event == "code");
    if (!item || item->Event != "code") return {};
    json::object scan{{"code", item->Code}};
    if (!phone.empty()) scan["phone"] = phone;
    auto linked = httpCall("POST", control_ + "/scan", "", json::serialize(scan));
    EXPECT_EQ(linked.status, 200) << linked.body;
    EXPECT_TRUE(events.waitFor<ev::PairSuccess>());
    EXPECT_TRUE(events.waitFor<ev::Connected>());
    return member(json::parse(linked.body), "phone");
  }

  // Stops the program and starts it again on its folder (after meanwhile); the control URL of
  // the new run (empty when it did not come up).
  std::string restart(const std::function<void()>& meanwhile = {}) {
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(), 0) << program_->err();
    if (meanwhile) meanwhile();
    ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    // Its output goes to files of another name: the first run's line is still in the old ones.
    program_ = std::make_unique<ChildProcess>(PEER_BINARY, std::vector<std::string>{"--dir", peerDir_.string()}, env,
                                              peerDir_, "peer-again");
    boost::system::error_code ec;
    const json::value again = json::parse(program_->firstLine(), ec);
    EXPECT_FALSE(ec) << program_->err();
    return ec ? std::string() : member(again, "control");
  }

  // A client of a new device that trusts the program, not connected yet.
  std::shared_ptr<parlo::Client> unlinkedClient(parlo::testsupport::EventRecorder& events) {
    parlo::ClientEnvironment env;
    env.Service.WebSocketURL = member(where_, "url");
    parlo::util::Bytes key;
    EXPECT_TRUE(parlo::util::hexDecode(member(where_, "rootKey"), key) && key.size() == env.Service.CertRootKey.size());
    std::copy(key.begin(), key.end(), env.Service.CertRootKey.begin());
    auto client = parlo::Client::NewClient(container_->NewDevice(), nullptr, env);
    clients_.push_back(client);
    std::ifstream caFile(member(where_, "caFile"));
    std::stringstream ca;
    ca << caFile.rdbuf();
    parlo::socket::HTTPClient http;
    http.TrustedCAs = ca.str();
    client->SetWebsocketHTTPClient(http);
    client->SetPreLoginHTTPClient(http);
    client->AddEventHandler([events](const parlo::Event& e) mutable { events.record(e); });
    return client;
  }

  std::filesystem::path peerDir_;
  std::string control_;
  json::value where_;
  std::shared_ptr<parlo::Client> client_;
  std::unique_ptr<ChildProcess> program_;
};

// The folder keeps the program's state, holding keys, for its owner only; a state it cannot
// read whole is refused at start rather than taken in part.
TEST_F(PeerProgramTest, ItsStateIsPrivateAndADamagedOneIsRefused) {
  const auto kept = peerDir_ / "state.json";
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    const char* why;
    std::string state;
    std::string error;
  } cases[] = {
      {"no JSON", "{\"port\":", "is not JSON"},
      {"a key that is no key", R"({"port":0,"rootKey":"00","staticKey":"00"})", "\"rootKey\" is no private key"},
      {"a port out of range", R"({"port":70000})", "\"port\" is not from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto dir = std::filesystem::path(dir_) / ("damaged-" + std::to_string(&c - cases));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "state.json") << c.state;
    ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    ChildProcess refused(PEER_BINARY, {"--dir", dir.string()}, env, dir, "peer");
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err().find(c.error), std::string::npos) << refused.err();
    EXPECT_EQ(refused.out(), "");
  }
}

// The one-time pre-keys the program holds for a device (-1: not listed).
int64_t preKeysHeld(const std::string& control, const std::string& device) {
  boost::system::error_code ec;
  const json::value listed = json::parse(httpCall("GET", control + "/devices").body, ec);
  if (ec || !listed.is_array()) return -1;
  for (const auto& d : listed.get_array()) {
    if (member(d, "jid") == device) return d.at("preKeys").to_number<int64_t>();
  }
  return -1;
}

bool appStateKeysShared(const std::string& control, const std::string& phone) {
  boost::system::error_code ec;
  const json::value listed = json::parse(httpCall("GET", control + "/devices").body, ec);
  if (ec || !listed.is_array()) return false;
  for (const auto& d : listed.get_array()) {
    if (member(d, "phone") == phone && d.at("appStateKeys").as_bool()) return true;
  }
  return false;
}

// The pre-keys the devices uploaded, less the ones handed out, are kept apart from the rest
// of the state and are all there again when the program starts again on its folder. A device
// that connects again is told the keys held for it, so it uploads no more.
TEST_F(PeerProgramTest, ThePreKeysHeldOutliveARestart) {
  parlo::testsupport::EventRecorder events;
  const std::string phone = link(events);
  ASSERT_FALSE(phone.empty());
  // The account's phone took one of the device's pre-keys to share the app-state keys.
  ASSERT_TRUE(eventually([&] { return appStateKeysShared(control_, phone); }, std::chrono::seconds(60)));
  // The linked device's keys, which only this client uploads.
  const std::string device = client_->Store->GetJID().String();
  const int64_t held = preKeysHeld(control_, device);
  ASSERT_GT(held, 0);

  // Its keys are checked and topped up before it reports being connected.
  client_->Disconnect();
  const size_t before = events.size();
  ASSERT_TRUE(client_->Connect());
  ASSERT_TRUE(events.waitFor<ev::Connected>(before));
  EXPECT_EQ(preKeysHeld(control_, device), held);

  // Gone before the restart, the client cannot reconnect and top its keys up meanwhile.
  client_->Disconnect();
  const std::string again = restart();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(preKeysHeld(again, device), held);
}

// The program's entry of a device in /devices (null when not listed).
json::value listedDevice(const std::string& control, const std::string& jid) {
  boost::system::error_code ec;
  const json::value listed = json::parse(httpCall("GET", control + "/devices").body, ec);
  if (ec || !listed.is_array()) return nullptr;
  for (const auto& d : listed.get_array()) {
    if (member(d, "jid") == jid) return d;
  }
  return nullptr;
}

bool flagOf(const json::value& device, const char* name) {
  const auto* o = device.if_object();
  const auto* m = o ? o->if_contains(name) : nullptr;
  return m && m->is_bool() && m->get_bool();
}

// The phone's entry is up with keys of its own, so that the account can be reached.
bool phoneIsUp(const std::string& control, const std::string& number) {
  const json::value phone = listedDevice(control, number + "@s.whatsapp.net");
  return phone.is_object() && flagOf(phone, "connected") && phone.at("preKeys").to_number<int64_t>() > 0;
}

// Every account has its phone as device 0, connected with its pre-keys up from the start and
// again after a restart. The phone shares each of the account's app-state keys with each
// device linked to it, a later one too, and a device is listed as holding them only once they
// are in its store.
TEST_F(PeerProgramTest, AnAccountsPhoneIsDeviceZeroAndSharesEveryKeyWithEveryDevice) {
  parlo::testsupport::EventRecorder atFirst, atSecond;
  const std::string number = link(atFirst);
  ASSERT_FALSE(number.empty());
  auto first = client_;
  EXPECT_TRUE(eventually([&] { return phoneIsUp(control_, number); }, std::chrono::seconds(30),
                         [&] { return json::serialize(listedDevice(control_, number + "@s.whatsapp.net")); }));
  const std::string firstJID = first->Store->GetJID().String();
  const auto keyHeld = [](parlo::Client& c, const parlo::util::Bytes& id) {
    auto k = c.Store->AppStateKeys()->GetAppStateSyncKey({}, id);
    return k && k->has_value();
  };
  // Listed as holding the keys only once the key is in the device's own store.
  ASSERT_TRUE(eventually(
      [&] {
        const bool listed = flagOf(listedDevice(control_, firstJID), "appStateKeys");
        auto latest = first->Store->AppStateKeys()->GetLatestAppStateSyncKeyID({});
        EXPECT_TRUE(!listed || (latest && latest->has_value())) << "listed as holding keys it has not got";
        return listed;
      },
      std::chrono::seconds(60)));
  auto firstKey = first->Store->AppStateKeys()->GetLatestAppStateSyncKeyID({});
  ASSERT_TRUE(firstKey && firstKey->has_value());

  // A second key, not shared yet; a device linked later gets both, from device 0.
  auto rotated = httpCall("POST", control_ + "/accounts/" + number + "/app-state/rotate-key", "", "{}");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  parlo::util::Bytes secondKey;
  ASSERT_TRUE(parlo::util::hexDecode(member(json::parse(rotated.body), "id"), secondKey));
  ASSERT_EQ(link(atSecond, number), number);
  auto second = client_;
  const std::string secondJID = second->Store->GetJID().String();
  EXPECT_NE(secondJID, firstJID);
  EXPECT_TRUE(
      eventually([&] { return flagOf(listedDevice(control_, secondJID), "appStateKeys"); }, std::chrono::seconds(60)));
  EXPECT_TRUE(keyHeld(*second, **firstKey)) << "the first key";
  EXPECT_TRUE(keyHeld(*second, secondKey)) << "the second key";
  EXPECT_FALSE(keyHeld(*first, secondKey)) << "shared with the device linked since only";
  const json::value phoneSent =
      json::parse(httpCall("GET", control_ + "/devices/" + number + "@s.whatsapp.net/nodes").body);
  for (const auto& n : phoneSent.as_array()) {
    if (member(n, "Tag") != "message") continue;
    const auto& attrs = n.at("Attrs");
    EXPECT_EQ(member(attrs, "category"), "peer") << json::serialize(n);
  }

  // The phone shares every key with every device when asked to.
  auto shared = httpCall("POST", control_ + "/accounts/" + number + "/phone", "", "{}");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(member(json::parse(shared.body), "jid"), number + "@s.whatsapp.net");
  EXPECT_TRUE(eventually([&] { return keyHeld(*first, secondKey); }, std::chrono::seconds(30)));

  // Started again on its folder, the program runs the phone again before it prints its line.
  first->Disconnect();
  second->Disconnect();
  const std::string again = restart();
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(phoneIsUp(again, number)) << json::serialize(listedDevice(again, number + "@s.whatsapp.net"));
}

// A folder an earlier version wrote, whose phone of an account ran as a companion device of
// its own, is taken back with the phone as device 0 and without that device.
TEST_F(PeerProgramTest, AnEarlierVersionsPhoneDeviceIsDroppedAtARestart) {
  parlo::testsupport::EventRecorder events;
  const std::string number = link(events);
  ASSERT_FALSE(number.empty());
  client_->Disconnect();
  const std::string former = number + ":7@s.whatsapp.net";
  const std::string again = restart([&] {
    std::ifstream in(peerDir_ / "state.json");
    std::stringstream text;
    text << in.rdbuf();
    json::value state = json::parse(text.str());
    for (auto& p : state.at("phones").as_array()) {
      if (member(p, "number") == number) p.as_object()["phoneDevice"] = 7;
    }
    state.at("devices").as_array().push_back(json::object{{"jid", former}, {"lid", "1" + number + ":7@lid"}});
    for (auto& a : state.at("accounts").as_array()) {
      if (member(a, "pn") == number + "@s.whatsapp.net") a.as_object()["devices"].as_array().push_back(7);
    }
    std::ofstream(peerDir_ / "state.json", std::ios::trunc) << json::serialize(state);
  });
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(phoneIsUp(again, number)) << json::serialize(listedDevice(again, number + "@s.whatsapp.net"));
  EXPECT_TRUE(listedDevice(again, former).is_null()) << httpCall("GET", again + "/devices").body;
}

// What one account's devices show another: chat states reach every device of the account,
// the phone's as well; the messages it sends carry its push name.
TEST_F(PeerProgramTest, ChatStatesReachEveryDeviceAndMessagesCarryThePushName) {
  parlo::testsupport::EventRecorder atA, atB;
  const std::string a = link(atA);
  auto clientA = client_;
  const std::string b = link(atB);
  auto clientB = client_;
  ASSERT_FALSE(a.empty() || b.empty());
  auto ran = httpCall("POST", control_ + "/accounts/" + a + "/phone", "", "{}");
  ASSERT_EQ(ran.status, 200) << ran.body;
  ASSERT_TRUE(eventually([&] { return phoneIsUp(control_, a); }, std::chrono::seconds(30)));

  const size_t before = atA.size();
  ASSERT_TRUE(clientB->SendChatPresence({}, parlo::types::NewJID(a, parlo::types::DefaultUserServer),
                                        std::string(parlo::types::ChatPresenceComposing), {}));
  auto shown = atA.waitFor<ev::ChatPresence>(before);
  ASSERT_TRUE(shown) << "the linked device is shown the chat state";
  EXPECT_EQ(shown->Sender.User, b);
  EXPECT_TRUE(eventually(
      [&] {
        return json::parse(httpCall("GET", control_ + "/accounts/" + a + "/chat-states").body).as_array().size() == 1;
      },
      std::chrono::seconds(30)))
      << "the phone is shown it too";

  auto sent = httpCall("POST", control_ + "/accounts/" + b + "/send", "",
                       json::serialize(json::object{{"to", a}, {"text", "named"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = member(json::parse(sent.body), "id");
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& m : atA.all<ev::Message>())
          if (m.Info.ID == id) return true;
        return false;
      },
      std::chrono::seconds(30)));
  for (const auto& m : atA.all<ev::Message>()) {
    if (m.Info.ID == id) {
      EXPECT_FALSE(m.Info.PushName.empty()) << "the sender's push name";
    }
  }
}

// A recovery request is answered to the device that asked alone: the account's other devices
// hold their own copy of the collection.
TEST_F(PeerProgramTest, ARecoveryAnswerGoesToTheDeviceThatAsked) {
  parlo::testsupport::EventRecorder atAsker, atOther;
  const std::string number = link(atAsker);
  ASSERT_FALSE(number.empty());
  auto asker = client_;
  ASSERT_EQ(link(atOther, number), number);
  auto other = client_;
  auto ran = httpCall("POST", control_ + "/accounts/" + number + "/phone", "", "{}");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const std::string askerJID = asker->Store->GetJID().String(), otherJID = other->Store->GetJID().String();
  ASSERT_TRUE(eventually(
      [&] {
        return flagOf(listedDevice(control_, askerJID), "appStateKeys") &&
               flagOf(listedDevice(control_, otherJID), "appStateKeys");
      },
      std::chrono::seconds(60)));
  // The messages a device acknowledged or sent a receipt for since the last look.
  const auto acked = [&](const std::string& jid) {
    std::vector<std::string> ids;
    const json::value sent = json::parse(httpCall("GET", control_ + "/devices/" + jid + "/nodes").body);
    for (const auto& n : sent.as_array()) {
      if (member(n, "Tag") == "receipt" || (member(n, "Tag") == "ack" && member(n.at("Attrs"), "class") == "message"))
        ids.push_back(member(n.at("Attrs"), "id"));
    }
    return ids;
  };
  (void)acked(askerJID);
  (void)acked(otherJID);

  WAWebProtobufsE2E::Message request;
  auto* pm = request.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* op = pm->mutable_peerdataoperationrequestmessage();
  op->set_peerdataoperationrequesttype(WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  op->mutable_syncdcollectionfatalrecoveryrequest()->set_collectionname("regular");
  auto [resp, err] = asker->SendPeerMessage({}, request);
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(eventually(
      [&] {
        return json::parse(httpCall("GET", control_ + "/accounts/" + number + "/phone").body)
                   .at("recoveryAnswers")
                   .to_number<int64_t>() == 1;
      },
      std::chrono::seconds(30)));
  std::vector<std::string> atAskerIDs;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& id : acked(askerJID)) atAskerIDs.push_back(id);
        return !atAskerIDs.empty();
      },
      std::chrono::seconds(30)))
      << "the device that asked got the answer";
  // The other device has been sent nothing since: it would have acknowledged the answer by now.
  EXPECT_EQ(acked(otherJID), std::vector<std::string>{});
}

// Until the account sets its status audience, the service answers it as the account's
// contacts, which the devices hold as the phone saved them: a saved account is a contact of the
// linked device, under its push name.
TEST_F(PeerProgramTest, TheStatusAudienceIsTheAccountsContactsUntilSet) {
  parlo::testsupport::EventRecorder atA, atB;
  const std::string a = link(atA);
  auto clientA = client_;
  const std::string b = link(atB);
  ASSERT_FALSE(a.empty() || b.empty());
  auto privacy = clientA->GetStatusPrivacy({});
  ASSERT_TRUE(privacy && !privacy->empty());
  EXPECT_EQ(privacy->front().Type, "contacts");
  EXPECT_TRUE(privacy->front().List.empty());

  ASSERT_TRUE(
      eventually([&] { return flagOf(listedDevice(control_, clientA->Store->GetJID().String()), "appStateKeys"); },
                 std::chrono::seconds(60)));
  auto saved = httpCall("POST", control_ + "/accounts/" + a + "/contacts", "",
                        json::serialize(json::object{{"numbers", json::array{b}}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const JID contact = parlo::types::NewJID(b, parlo::types::DefaultUserServer);
  EXPECT_TRUE(eventually(
      [&] {
        auto c = clientA->Store->Contacts()->GetContact({}, contact);
        return c && c->Found && c->FullName == "Sender " + b;
      },
      std::chrono::seconds(30)));
  for (const char* body : {R"({})", R"({"numbers":[]})", R"({"numbers":["no digits"]})"}) {
    EXPECT_EQ(httpCall("POST", control_ + "/accounts/" + a + "/contacts", "", body).status, 400) << body;
  }

  auto set = httpCall("POST", control_ + "/accounts/" + a + "/status-audience", "",
                      json::serialize(json::object{{"numbers", json::array{b}}}));
  ASSERT_EQ(set.status, 200) << set.body;
  privacy = clientA->GetStatusPrivacy({});
  ASSERT_TRUE(privacy && !privacy->empty());
  EXPECT_EQ(privacy->front().Type, "whitelist");
  ASSERT_EQ(privacy->front().List.size(), 1u);
  EXPECT_EQ(privacy->front().List.front().User, b);
}

// A group message's acknowledgement carries the hash of the members' devices as the service
// knows them: a sender whose list is out of date reads the group again before its next send.
TEST_F(PeerProgramTest, AGroupMessagesAcknowledgementCarriesTheMembersDeviceHash) {
  parlo::testsupport::EventRecorder atA, atB, atLater;
  const std::string a = link(atA);
  auto clientA = client_;
  const std::string b = link(atB);
  ASSERT_FALSE(a.empty() || b.empty());
  auto made = httpCall("POST", control_ + "/groups", "",
                       json::serialize(json::object{{"subject", "hash"}, {"creator", a}, {"participants", {b}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  auto group = parlo::types::ParseJID(member(json::parse(made.body), "jid"));
  ASSERT_TRUE(group);
  const std::string aJID = clientA->Store->GetJID().String();
  const auto groupReads = [&] {
    size_t n = 0;
    const json::value sent = json::parse(httpCall("GET", control_ + "/devices/" + aJID + "/nodes").body);
    for (const auto& node : sent.as_array()) {
      if (member(node, "Tag") == "iq" && member(node.at("Attrs"), "xmlns") == "w:g2") ++n;
    }
    return n;
  };
  WAWebProtobufsE2E::Message text;
  text.set_conversation("to the group");
  ASSERT_FALSE(clientA->SendMessage({}, *group, text).second);
  (void)groupReads();
  // A device of a member the sender has not heard of: its list of that member is out of date.
  ASSERT_EQ(link(atLater, b), b);
  ASSERT_FALSE(clientA->SendMessage({}, *group, text).second);
  EXPECT_EQ(groupReads(), 0u);
  ASSERT_FALSE(clientA->SendMessage({}, *group, text).second);
  EXPECT_EQ(groupReads(), 1u) << "the acknowledgement's hash differed, so the group was read again";
}

// The threads of a process, as the system counts them.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Connections are served without a thread waiting on each: many unlinked clients get their
// QR codes at once from a program that keeps a few threads, each connection is still answered
// when its turn comes, and each one's end is seen.
TEST_F(PeerProgramTest, ItServesManyConnectionsOnAFewThreads) {
  constexpr int kConnections = 120;
  parlo::testsupport::EventRecorder events;
  std::vector<std::shared_ptr<parlo::Client>> clients;
  std::vector<std::string> codes;
  for (int i = 0; i < kConnections; ++i) {
    auto client = unlinkedClient(events);
    auto qr = client->GetQRChannel({});
    ASSERT_TRUE(qr && client->Connect());
    auto item = (*qr)->receiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(item && item->Event == "code") << "connection " << i;
    clients.push_back(client);
    codes.push_back(item->Code);
  }
  EXPECT_TRUE(eventually([&] { return threadsOf(program_->pid()) < kConnections / 2; }, std::chrono::seconds(60),
                         [&] { return std::to_string(threadsOf(program_->pid())) + " threads"; }));

  // The first connection is still served: its code links the device, which logs in.
  auto linked = httpCall("POST", control_ + "/scan", "", json::serialize(json::object{{"code", codes.front()}}));
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_TRUE(events.waitFor<ev::PairSuccess>());
  EXPECT_TRUE(events.waitFor<ev::Connected>());

  for (auto& c : clients) c->Disconnect();
  auto ended = [&] {
    const json::value listed = json::parse(httpCall("GET", control_ + "/connections").body);
    int n = 0;
    for (const auto& c : listed.as_array()) n += c.at("ended").as_bool() ? 1 : 0;
    return n;
  };
  // Every connection so far: the unlinked ones and the linked device's login.
  EXPECT_TRUE(eventually([&] { return ended() == kConnections + 1; }, std::chrono::seconds(30),
                         [&] { return std::to_string(ended()) + " ended"; }));
}

// The descriptors a process has open, as the system counts them.
int descriptorsOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A linked device costs the program one descriptor, that of the connection the device is
// logged in on: the account's phone connects inside the program, and the connection the
// device registered on is let go once the device left it. So thousands of linked instances
// fit one process's descriptor limit.
TEST_F(PeerProgramTest, ALinkedDeviceHoldsOneDescriptorOfTheProgram) {
  // From the first account on, the phones' store is open for all of them.
  parlo::testsupport::EventRecorder first;
  ASSERT_FALSE(link(first).empty());
  const int before = descriptorsOf(program_->pid());
  constexpr int kDevices = 4;
  std::vector<parlo::testsupport::EventRecorder> events(kDevices);
  for (auto& e : events) ASSERT_FALSE(link(e).empty());
  // Other descriptors come and go meanwhile (the control interface's kept-alive connections,
  // the media hosts'), so the bound is fewer than two per device: a phone connected over a
  // socket cost three.
  EXPECT_TRUE(
      eventually([&] { return descriptorsOf(program_->pid()) - before < 2 * kDevices; }, std::chrono::seconds(30),
                 [&] { return std::to_string(descriptorsOf(program_->pid()) - before) + " more descriptors"; }));
}

// A burst of texts from two accounts' sending devices, several in flight at once: each text
// reaches the other account's device once, under the id the answer gives; a malformed burst is
// refused before anything goes.
TEST_F(PeerProgramTest, AccountsSendABurstOfTextsPipelined) {
  parlo::testsupport::EventRecorder atA, atB;
  const std::string a = link(atA);
  const std::string b = link(atB);
  ASSERT_FALSE(a.empty() || b.empty());
  constexpr int kTexts = 24;
  json::array texts;
  for (int i = 0; i < kTexts; ++i) {
    const bool fromA = i % 2 == 0;
    texts.push_back(
        json::object{{"from", fromA ? a : b}, {"to", fromA ? b : a}, {"text", "burst " + std::to_string(i)}});
  }
  auto sent =
      httpCall("POST", control_ + "/send-burst", "", json::serialize(json::object{{"texts", texts}, {"inFlight", 6}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const json::value answer = json::parse(sent.body);
  const auto& list = answer.at("sent").as_array();
  ASSERT_EQ(list.size(), static_cast<size_t>(kTexts));
  std::map<std::string, std::string> textOf;
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_GT(list[i].at("began").as_int64(), 0);
    textOf[member(list[i], "id")] = "burst " + std::to_string(i);
  }
  EXPECT_EQ(textOf.size(), static_cast<size_t>(kTexts)) << "each text has an id of its own";
  // Each device gets the texts of the other account, and its own phone's copies of what it sent.
  auto received = [&](parlo::testsupport::EventRecorder& at, const std::string& from) {
    std::map<std::string, std::string> got;
    for (const auto& m : at.all<ev::Message>()) {
      if (m.Info.Sender.User == from && !m.Info.IsFromMe && m.Message) got[m.Info.ID] = m.Message->conversation();
    }
    return got;
  };
  // The texts a device was given, the copies included; its sending device's own protocol
  // messages may still be on their way.
  auto textsAt = [](parlo::testsupport::EventRecorder& at) {
    size_t n = 0;
    for (const auto& m : at.all<ev::Message>()) n += m.Message && m.Message->has_conversation();
    return n;
  };
  std::map<std::string, std::string> wantAtA, wantAtB;
  for (const auto& [id, text] : textOf) (std::stoi(text.substr(6)) % 2 == 0 ? wantAtB : wantAtA)[id] = text;
  EXPECT_TRUE(eventually(
      [&] {
        return received(atA, b) == wantAtA && received(atB, a) == wantAtB &&
               textsAt(atA) == static_cast<size_t>(kTexts) && textsAt(atB) == static_cast<size_t>(kTexts);
      },
      std::chrono::seconds(60),
      [&] {
        return std::to_string(received(atA, b).size()) + " and " + std::to_string(received(atB, a).size()) +
               " received, " + std::to_string(textsAt(atA)) + " and " + std::to_string(textsAt(atB)) +
               " texts with the copies";
      }));
  EXPECT_EQ(atA.count<ev::UndecryptableMessage>() + atB.count<ev::UndecryptableMessage>(), 0u);

  const struct {
    const char* why;
    std::string body;
    int status;
  } refusals[] = {
      {"no texts", R"({"inFlight":2})", 400},
      {"a text without its chat", R"({"texts":[{"from":")" + a + R"(","text":"x"}]})", 400},
      {"too many in flight", R"({"texts":[],"inFlight":1000})", 400},
      {"an account the program does not know", R"({"texts":[{"from":"4900000001","to":")" + a + R"(","text":"x"}]})",
       404},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.why);
    auto answer = httpCall("POST", control_ + "/send-burst", "", r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
  }
  EXPECT_EQ(textsAt(atA), static_cast<size_t>(kTexts));
}

TEST_F(PeerProgramTest, NotificationsPushedOverTheControlInterfaceBecomeTheClientsEvents) {
  parlo::testsupport::EventRecorder events;
  const std::string phone = link(events);
  ASSERT_FALSE(phone.empty());
  const std::string route = control_ + "/accounts/" + phone + "/notifications";

  struct Case {
    const char* why;
    json::value body;
    std::function<void(size_t from)> check;
  };
  const Case cases[] = {
      {"a picture set by someone else, at the time the request names",
       json::object{
           {"type", "picture"},
           {"from", "4916000@s.whatsapp.net"},
           {"attrs", {{"t", "1700000000"}}},
           {"content",
            json::array{
                {{"Tag", "set"},
                 {"Attrs", {{"jid", "4916000@s.whatsapp.net"}, {"author", "4917000@s.whatsapp.net"}, {"id", "P1"}}}}}}},
       [&](size_t from) {
         auto p = events.waitFor<ev::Picture>(from);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->JID.User, "4916000");
         EXPECT_EQ(p->Author.User, "4917000");
         EXPECT_EQ(p->PictureID, "P1");
         EXPECT_EQ(p->Timestamp.Unix(), 1700000000);
       }},
      {"an about text: a child with bytes",
       json::object{{"type", "status"},
                    {"from", "4916000@s.whatsapp.net"},
                    {"content", json::array{{{"Tag", "set"}, {"Content", base64("on holiday")}}}}},
       [&](size_t from) {
         auto a = events.waitFor<ev::UserAbout>(from);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->JID.User, "4916000");
         EXPECT_EQ(a->Status, "on holiday");
         EXPECT_GT(a->Timestamp.Unix(), 1700000000) << "the service's own time when the request names none";
       }},
      {"the block list changed on another device: nested children",
       json::object{
           {"type", "account_sync"},
           {"from", phone + "@s.whatsapp.net"},
           {"content",
            json::array{
                {{"Tag", "blocklist"},
                 {"Attrs", {{"action", "modify"}, {"dhash", "d2"}, {"prev_dhash", "d1"}}},
                 {"Content", json::array{{{"Tag", "item"},
                                          {"Attrs", {{"jid", "4917000@s.whatsapp.net"}, {"action", "block"}}}}}}}}}},
       [&](size_t from) {
         auto b = events.waitFor<ev::Blocklist>(from);
         ASSERT_TRUE(b);
         EXPECT_EQ(b->DHash, "d2");
         EXPECT_EQ(b->PrevDHash, "d1");
         ASSERT_EQ(b->Changes.size(), 1u);
         EXPECT_EQ(b->Changes[0].JID.User, "4917000");
         EXPECT_EQ(b->Changes[0].Action, "block");
       }},
      {"a channel left elsewhere: a GraphQL update as bytes",
       json::object{
           {"type", "mex"},
           {"content",
            json::array{{{"Tag", "update"},
                         {"Attrs", {{"op_name", "NotificationNewsletterLeave"}}},
                         {"Content",
                          base64(R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"120363000000000042@newsletter",)"
                                 R"("role":"subscriber"}}})")}}}}},
       [&](size_t from) {
         auto l = events.waitFor<ev::NewsletterLeave>(from);
         ASSERT_TRUE(l);
         EXPECT_EQ(l->ID.String(), "120363000000000042@newsletter");
         EXPECT_EQ(l->Mex.OpName, "NotificationNewsletterLeave");
       }},
      {"a group renamed: from the group, by a participant",
       json::object{
           {"type", "w:gp2"},
           {"from", "120363000000000077@g.us"},
           {"attrs", {{"participant", "4916000@s.whatsapp.net"}}},
           {"content",
            json::array{{{"Tag", "subject"},
                         {"Attrs",
                          {{"subject", "Weekend plans"}, {"s_t", "1700000100"}, {"s_o", "4916000@s.whatsapp.net"}}}}}}},
       [&](size_t from) {
         auto g = events.waitFor<ev::GroupInfo>(from);
         ASSERT_TRUE(g);
         EXPECT_EQ(g->JID.String(), "120363000000000077@g.us");
         ASSERT_TRUE(g->Name);
         EXPECT_EQ(g->Name->Name, "Weekend plans");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t from = events.size();
    auto pushed = httpCall("POST", route, "", json::serialize(c.body));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    auto answer = json::parse(pushed.body);
    EXPECT_FALSE(member(answer, "id").empty());
    EXPECT_EQ(answer.at("devices").as_array().size(), 1u);
    c.check(from);
  }

  const struct {
    const char* why;
    std::string url;
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"no type", route, R"({"from":"4916000@s.whatsapp.net"})", 400, "type is required"},
      {"content that is no node", route, R"({"type":"picture","content":[{"Tag":"set","Content":7}]})", 400,
       "not a notification: node content must be an array of nodes or a base64 string"},
      {"attributes that are no object", route, R"({"type":"picture","attrs":["t"]})", 400, "attrs must be an object"},
      {"an account the program does not know", control_ + "/accounts/4900000001/notifications", R"({"type":"picture"})",
       404, "no such account"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.why);
    auto answer = httpCall("POST", r.url, "", r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_EQ(member(json::parse(answer.body), "error"), r.error);
  }

  client_->Disconnect();
  auto offline = httpCall("POST", route, "", R"({"type":"picture"})");
  eventually(
      [&] {
        if (offline.status != 200) return true;
        offline = httpCall("POST", route, "", R"({"type":"picture"})");
        return offline.status != 200;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  EXPECT_EQ(offline.status, 409) << offline.body;
  EXPECT_EQ(member(json::parse(offline.body), "error"), "no device of the account is connected");
}

}  // namespace
}  // namespace meridian::testing
