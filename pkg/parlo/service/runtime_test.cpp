#include <boost/json.hpp>

#include "parlo/types/events/events.h"
#include "pkg/instance/service.h"
#include "pkg/parlo/service/runtime_fixture_test.h"
#include "pkg/passkey/ceremony/open_url.h"
#include "testing/eventually.h"
#include "testing/peer/local_proxy.h"
#include "testing/skipping_clock.h"

using meridian::testing::eventually;

namespace meridian::parlo_service {
namespace {

namespace ev = parlo::types::events;

parlo::types::JID deviceJid(const std::string& user, uint16_t device) {
  auto j = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
  j.Device = device;
  return j;
}

// A stored instance with a linked device: the runtime builds, registers, connects and logs
// in its client; a kill signal publishes "LoggedOut" and the restart reuses the device.
TEST_F(RuntimeTest, StartConnectKillAndRestartWithTheSameDevice) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915000", 7);
  (void)store->Close();
  auto inst = createInstance("one", [&](instance::Instance& i) {
    i.Jid = device->ID()->String();
    i.AlwaysOnline = true;
  });

  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  peer::ServiceOptions so;
  so.preKeyCount = 60;
  auto first = (*p)->NextSession();
  ASSERT_TRUE(first) << first.error().message();
  auto svc1 = peer::ServiceSession::Serve(*first, so);

  auto posts = receiver_.waitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  const std::string expected = R"({"data":{"jid":")" + device->ID()->String() +
                               R"(","pushName":"Tester","status":"open"},"event":"Connected","instanceId":")" +
                               inst.Id + R"(","instanceName":"one","instanceToken":"tok-one"})";
  EXPECT_EQ(posts[0].body, expected);
  EXPECT_TRUE(advanceUntil([&] { return stored(inst.Id).Connected; }, 0s));
  auto c1 = registries_.client(inst.Id);
  ASSERT_TRUE(c1 && c1->IsConnected());
  // Always-online: the account is marked available and the presence task runs.
  EXPECT_TRUE(svc1->Next([](const peer::Node& n) { return n.Tag == "presence"; }));
  EXPECT_TRUE(runtime_->hasPresenceTask(inst.Id));

  EXPECT_TRUE(runtime_->raiseKill(inst.Id));
  // The kill also ends the presence task (the client task alone took the raise).
  EXPECT_TRUE(advanceUntil(
      [&] { return occurrences(logText(inst.Id), "Received kill signal, stopping presence updates") == 1; }, 0s, 4000));
  auto second = (*p)->NextSession();
  ASSERT_TRUE(second) << second.error().message();
  auto svc2 = peer::ServiceSession::Serve(*second, so);
  auto loggedOut = postsOf(receiver_, 3, "LoggedOut");
  ASSERT_EQ(loggedOut.size(), 1u);
  EXPECT_EQ(boost::json::serialize(loggedOut[0].at("data")), R"({"reason":"Logged out"})");
  EXPECT_EQ(postsOf(receiver_, 3, "Connected").size(), 2u);
  // The same linked device logs in again: no new scan.
  EXPECT_EQ((*second)->ClientStatic(), (*first)->ClientStatic());
  auto c2 = registries_.client(inst.Id);
  ASSERT_TRUE(c2 && c2 != c1 && c2->IsConnected());
  EXPECT_TRUE(runtime_->hasClientTask(inst.Id));
}

// A service that closes the connection during the handshake: one more try after five
// seconds, and when that also fails the task ends, leaving the unconnected client registered.
// The five seconds are a timer: no task of the instance waits them out.
TEST_F(RuntimeTest, ConnectionClosedDuringTheHandshakeIsTriedOnceMoreAfterFiveSeconds) {
  peer::PeerOptions opts;
  opts.helloFault = peer::HelloFault::CloseOnHello;
  auto p = peer::TestPeer::Start(opts);
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915020", 4);
  (void)store->Close();
  auto inst = createInstance("closing", [&](instance::Instance& i) { i.Jid = device->ID()->String(); });

  const auto started = clock_.now();
  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  ASSERT_TRUE(advanceUntil([&] { return occurrences(logText(inst.Id), "(EOF). Tentando reconectar") == 1; }, 0s, 4000));
  EXPECT_TRUE(waitIdle()) << "a task waits out the five seconds";
  EXPECT_TRUE(advanceUntil([&] { return occurrences(logText(inst.Id), "Falha na segunda tentativa de conex") == 1; },
                           1s, 4000));
  EXPECT_GE(clock_.now() - started, 5s);
  const std::string log = logText(inst.Id);
  EXPECT_EQ(occurrences(log, "(EOF). Tentando reconectar em 5 segundos..."), 1u);
  EXPECT_EQ(occurrences(log, "Failed to connect"), 0u);
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(runtime_->hasClientTask(inst.Id));
  auto c = registries_.client(inst.Id);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->IsConnected());
}

// A proxy that refuses the instance's credentials: the client connects without it.
TEST_F(RuntimeTest, ProxyThatRefusesTheLoginIsLeftOutOfTheConnect) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto proxy = peer::LocalProxy::Start(peer::LocalProxy::Kind::Socks5, "meridian", "s3cret");
  ASSERT_TRUE(proxy) << proxy.error().message();
  const std::string url = (*proxy)->URL();
  auto store = openStore();
  auto device = saveLinked(*store, "4915021", 5);
  (void)store->Close();
  auto inst = createInstance("refused", [&](instance::Instance& i) {
    i.Jid = device->ID()->String();
    i.Proxy = instance::encodeProxy({"socks5", url.substr(url.rfind(':') + 1), "wrong", "meridian", "127.0.0.1"});
  });

  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  auto session = (*p)->NextSession();
  ASSERT_TRUE(session) << session.error().message();
  peer::ServiceOptions so;
  so.preKeyCount = 60;
  auto svc = peer::ServiceSession::Serve(*session, so);
  EXPECT_TRUE(advanceUntil([&] { return occurrences(logText(inst.Id), "Successfully connected without proxy") == 1; },
                           0s, 4000));
  EXPECT_EQ(occurrences(logText(inst.Id), "Proxy authentication failed, attempting to connect without proxy"), 1u);
  auto c = registries_.client(inst.Id);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsConnected());
}

// Ten requests at once start one client task, which opens one connection.
TEST_F(RuntimeTest, ConcurrentStartsStartOneClientTask) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915001", 3);
  (void)store->Close();
  auto inst = createInstance("many", [&](instance::Instance& i) { i.Jid = device->ID()->String(); });

  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) callers.emplace_back([&] { EXPECT_TRUE(runtime_->StartInstance(inst.Id)); });
  for (auto& t : callers) t.join();
  auto s = (*p)->NextSession();
  ASSERT_TRUE(s) << s.error().message();
  peer::ServiceOptions so;
  so.preKeyCount = 60;
  auto svc = peer::ServiceSession::Serve(*s, so);
  ASSERT_EQ(postsOf(receiver_, 1, "Connected").size(), 1u);
  // Only the one task is left running; the others ended at once.
  ASSERT_TRUE(waitIdle(1));
  const std::string log = logText(inst.Id);
  EXPECT_EQ(occurrences(log, "Starting websocket connection to Whatsapp"), 1u);
  EXPECT_EQ(occurrences(log, "Client task already running"), 9u);
}

// The phone links the device while the first code is up: the batch ends then, not when the
// code's minute is over, and shows nothing more. The fake clock stands still, so only the link
// can end the code's wait.
TEST_F(RuntimeTest, QRBatchEndsWhenTheDeviceLinks) {
  cfg_.QrcodeMaxCount = 0;
  build(true);
  meridian::testing::WebhookReceiver receiver;
  auto inst = createInstance("qr-linked-now", [&](instance::Instance& i) { i.Webhook = receiver.url(); });
  auto store = openStore();
  auto device = store->NewDevice();
  auto mycli = myClientFor(inst, device);
  mycli->handleQRCodes({"a", "b"});
  ASSERT_EQ(receiver.waitFor(1).size(), 1u);
  ASSERT_TRUE(clock_.waitForTimers(1));
  device->SetID(deviceJid("4915010", 3));
  ev::PairSuccess pair;
  pair.ID = *device->ID();
  mycli->myEventHandler(pair);
  ASSERT_TRUE(waitIdle());
  int codes = 0;
  for (const auto& post : receiver.waitFor(0)) {
    const std::string event = S(bodyOf(post).at("event"));
    EXPECT_NE(event, "QRTimeout");
    codes += event == "QRCode";
  }
  EXPECT_EQ(codes, 1);
}

// QR codes are stored and published at 0, 60 and 80 s; with a limit of N, N codes are shown
// and the next ends the batch with "QRTimeout" and the kill raise. While a code is up no task
// of the batch runs: a fleet linking at once must not hold a thread per instance.
TEST_F(RuntimeTest, QRCodesRotateAndTimeOutAtTheLimit) {
  cfg_.QrcodeMaxCount = 3;
  cfg_.LogType = "";
  build(true);
  auto inst = createInstance("qr");
  auto store = openStore();
  auto mycli = myClientFor(inst, store->NewDevice());
  auto ch = registries_.registerStopChannel(inst.Id);
  std::atomic<bool> killed{false};
  std::thread taker([&] { killed = ch.receive().has_value(); });

  mycli->handleQRCodes({"code-1", "code-2", "code-3", "code-4", "code-5"});
  const std::vector<parlo::util::Duration> gaps = {0s, 60s, 20s};
  for (size_t i = 0; i < gaps.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(clock_.waitForTimers(1));
      clock_.advance(gaps[i] - 1s);
      EXPECT_EQ(receiver_.count(), i) << "code " << i + 1 << " came early";
      clock_.advance(1s);
    }
    auto posts = receiver_.waitFor(i + 1);
    ASSERT_EQ(posts.size(), i + 1);
    auto body = bodyOf(posts[i]);
    EXPECT_EQ(S(body.at("event")), "QRCode");
    const auto& data = body.at("data").as_object();
    EXPECT_EQ(S(data.at("code")), "code-" + std::to_string(i + 1));
    EXPECT_EQ(data.at("count").as_int64(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(data.at("maxCount").as_int64(), 3);
    EXPECT_EQ(std::string(data.at("qrcode").as_string()).rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(stored(inst.Id).Qrcode, std::string(data.at("qrcode").as_string()) + "|code-" + std::to_string(i + 1));
    ASSERT_TRUE(clock_.waitForTimers(1));
    EXPECT_TRUE(waitIdle()) << "a task waits out code " << i + 1;
  }
  ASSERT_TRUE(clock_.waitForTimers(1));
  clock_.advance(20s);
  auto posts = receiver_.waitFor(4);
  ASSERT_EQ(posts.size(), 4u);
  auto timeout = bodyOf(posts[3]);
  EXPECT_EQ(S(timeout.at("event")), "QRTimeout");
  EXPECT_EQ(boost::json::serialize(timeout.at("data")),
            R"({"forceLogout":true,"maxCount":3,"qrcount":3,"reason":"Maximum QR code count (3) reached"})");
  taker.join();
  EXPECT_TRUE(killed);
  EXPECT_EQ(stored(inst.Id).Qrcode, "");
  EXPECT_EQ(stored(inst.Id).DisconnectReason, "Maximum QR code count (3) reached");
  std::lock_guard lk(mu_);
  EXPECT_EQ(shown_.size(), 3u);
  // The code itself is drawn on the terminal, never written to the log file.
  EXPECT_EQ(logText(inst.Id).find("code-1"), std::string::npos);
}

// A batch that ends without a limit publishes "QRTimeout" with empty data; a passkey ceremony,
// a device linked between two codes or a replaced client ends the task quietly.
TEST_F(RuntimeTest, QRBatchEndsQuietlyForCeremonyOrLink) {
  cfg_.QrcodeMaxCount = 0;
  build(true);
  struct Case {
    std::string name;
    std::function<void(MyClient&, const std::string&)> between;  // after the first code
    bool timeout;
  };
  const Case cases[] = {
      {"exhausted", [](MyClient&, const std::string&) {}, true},
      {"ceremony", [&](MyClient&, const std::string& id) { runtime_->PasskeyCeremonyStore().Start(id, "{}"); }, false},
      {"linked",
       [](MyClient& m, const std::string&) {
         m.WAClient->Store->SetID(parlo::types::NewJID("4915009", parlo::types::DefaultUserServer));
       },
       false},
      // The instance was stopped or restarted meanwhile: the old batch must not raise the
      // stop signal of the run that replaced it.
      {"replaced", [&](MyClient&, const std::string& id) { runtime_->setMyClient(id, nullptr); }, false},
  };
  auto store = openStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meridian::testing::WebhookReceiver receiver;
    auto inst = createInstance("qr-" + c.name, [&](instance::Instance& i) { i.Webhook = receiver.url(); });
    ASSERT_TRUE(repo_->UpdateConnected(inst.Id, true, "kept"));
    auto mycli = myClientFor(inst, store->NewDevice());
    const size_t before = spawned();
    mycli->handleQRCodes({"a", "b"});
    ASSERT_EQ(receiver.waitFor(1).size(), 1u);
    c.between(*mycli, inst.Id);
    ASSERT_TRUE(clock_.waitForTimers(1));
    clock_.advance(60s);
    if (c.timeout) {
      ASSERT_EQ(receiver.waitFor(2).size(), 2u);
      ASSERT_TRUE(clock_.waitForTimers(1));
      clock_.advance(20s);
      auto posts = receiver.waitFor(3);
      ASSERT_EQ(posts.size(), 3u);
      EXPECT_EQ(S(bodyOf(posts[2]).at("event")), "QRTimeout");
      EXPECT_EQ(boost::json::serialize(bodyOf(posts[2]).at("data")), "{}");
      EXPECT_EQ(stored(inst.Id).DisconnectReason, "kept");
      EXPECT_TRUE(stored(inst.Id).Connected);
    } else {
      ASSERT_TRUE(waitIdle());
      EXPECT_EQ(receiver.count(), 1u);
      // The first code's step, the one delivery, and the step after the code's time that
      // found the batch over.
      EXPECT_EQ(spawned() - before, 3u);
      EXPECT_NE(stored(inst.Id).Qrcode, "");
    }
  }
}

// The connection and pairing cases keep the stored record current.
TEST_F(RuntimeTest, ConnectionEventsUpdateTheStoredInstance) {
  build(false);
  auto store = openStore();
  auto inst = createInstance("events");
  auto device = store->NewDevice();
  auto mycli = myClientFor(inst, device);
  ASSERT_TRUE(repo_->UpdateQrcode(inst.Id, "old|code"));
  ASSERT_TRUE(repo_->UpdateConnected(inst.Id, false, "Reconnecting"));

  // Without a push name nothing is published, but the record says connected, so a restart
  // brings the instance back; the push-name setting then reports the connection.
  mycli->myEventHandler(ev::Connected{});
  EXPECT_EQ(spawned(), 0u);
  EXPECT_NE(logText(inst.Id).find("===== WEBHOOK SKIPPED ====="), std::string::npos);
  EXPECT_TRUE(stored(inst.Id).Connected);
  EXPECT_EQ(stored(inst.Id).DisconnectReason, "");
  EXPECT_EQ(stored(inst.Id).Qrcode, "");
  ASSERT_TRUE(repo_->UpdateQrcode(inst.Id, "old|code"));
  device->SetID(deviceJid("4915002", 4));
  device->SetPushName("Alice");
  mycli->myEventHandler(ev::PushNameSetting{});
  ASSERT_EQ(spawned(), 1u);
  runWaitingJobs();
  auto connected = bodyOf(receiver_.waitFor(1).at(0));
  EXPECT_EQ(S(connected.at("event")), "Connected");
  EXPECT_EQ(S(connected.at("data").at("pushName")), "Alice");
  EXPECT_EQ(S(connected.at("data").at("status")), "open");
  EXPECT_TRUE(stored(inst.Id).Connected);
  EXPECT_EQ(stored(inst.Id).Qrcode, "");

  ASSERT_TRUE(repo_->UpdateConnected(inst.Id, false, "x"));
  runtime_->PasskeyCeremonyStore().Start(inst.Id, "{}");
  ev::PairSuccess pair;
  pair.ID = *device->ID();
  mycli->myEventHandler(pair);
  runWaitingJobs();
  auto row = stored(inst.Id);
  EXPECT_EQ(row.Jid, device->ID()->String());
  EXPECT_TRUE(row.Connected);
  EXPECT_EQ(row.DisconnectReason, "");
  EXPECT_FALSE(runtime_->PasskeyCeremonyStore().StateByInstance(inst.Id));
  auto paired = bodyOf(receiver_.waitFor(2).at(1));
  EXPECT_EQ(S(paired.at("event")), "PairSuccess");
  EXPECT_EQ(S(paired.at("data").at("jid")), device->ID()->String());

  const size_t before = spawned();
  mycli->myEventHandler(ev::Disconnected{});
  EXPECT_EQ(stored(inst.Id).DisconnectReason, "Disconnected emitted because the websocket is closed by the server.");
  EXPECT_FALSE(stored(inst.Id).Connected);
  EXPECT_EQ(spawned() - before, 2u);  // the reconnect and the delivery
  {
    std::lock_guard lk(mu_);
    jobs_.pop_front();  // the reconnect: a restart is not what this test is about
  }
  runWaitingJobs();
  EXPECT_EQ(S(bodyOf(receiver_.waitFor(3).at(2)).at("event")), "Disconnected");

  ev::ConnectFailure failure;
  failure.Reason = ev::ConnectFailureTempBanned;
  mycli->myEventHandler(failure);
  EXPECT_EQ(stored(inst.Id).DisconnectReason, ev::String(ev::ConnectFailureTempBanned));
  runWaitingJobs();
}

// The passkey events drive the ceremony store and publish their own objects.
TEST_F(RuntimeTest, PasskeyEventsDriveTheCeremony) {
  build(false);
  auto store = openStore();
  cfg_.PasskeyPublicURL = "https://gw.example/ceremony";
  auto inst = createInstance("passkey", [](instance::Instance& i) { i.Events = "ALL"; });
  auto mycli = myClientFor(inst, store->NewDevice());
  auto& ceremonies = runtime_->PasskeyCeremonyStore();

  ev::PairPasskeyRequest request;
  request.PublicKey = parlo::types::WebAuthnPublicKey{};
  request.PublicKey->RelyingPartID = "example.org";
  mycli->myEventHandler(request);
  auto state = ceremonies.StateByInstance(inst.Id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state.Stage, "challenge");
  EXPECT_NE(state->state.PublicKey.find("\"rpId\":\"example.org\""), std::string::npos);
  runWaitingJobs();
  auto req = bodyOf(receiver_.waitFor(1).at(0));
  EXPECT_EQ(S(req.at("event")), "PasskeyRequest");
  EXPECT_EQ(S(req.at("data").at("ceremonyToken")), state->token);
  EXPECT_EQ(S(req.at("data").at("openUrl")),
            passkey::ceremony::buildPasskeyOpenURL("web.whatsapp.com", "https://gw.example/ceremony", state->token));
  EXPECT_EQ(S(req.at("data").at("stage")), "challenge");
  // Neither the token nor the link reaches the log file.
  EXPECT_EQ(logText(inst.Id).find(state->token), std::string::npos);

  ev::PairPasskeyConfirmation confirmation{"123456", true};
  mycli->myEventHandler(confirmation);
  state = ceremonies.StateByInstance(inst.Id);
  EXPECT_EQ(state->state.Stage, "confirmation");
  EXPECT_EQ(state->state.Code, "123456");
  EXPECT_FALSE(state->state.SkipHandoffUX);
  runWaitingJobs();
  EXPECT_EQ(boost::json::serialize(bodyOf(receiver_.waitFor(2).at(1)).at("data")),
            R"({"code":"123456","stage":"confirmation"})");

  mycli->myEventHandler(ev::PairPasskeyError{});
  EXPECT_EQ(ceremonies.StateByInstance(inst.Id)->state.Error, "unknown passkey error");
  EXPECT_FALSE(ceremonies.HasActiveByInstance(inst.Id));
  runWaitingJobs();
  EXPECT_EQ(boost::json::serialize(bodyOf(receiver_.waitFor(3).at(2)).at("data")),
            R"({"error":"unknown passkey error","stage":"error"})");

  // Without a live client the passkey operations fail and leave the ceremony alone.
  auto submitted = runtime_->SubmitPasskeyResponse(inst.Id, {});
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), "no active client for instance " + inst.Id);
  EXPECT_EQ(ceremonies.StateByInstance(inst.Id)->state.Stage, "error");
  EXPECT_FALSE(runtime_->ConfirmPasskey(inst.Id));
}

// Unhandled and skipped events, queue names and the number of delivery tasks.
TEST_F(RuntimeTest, HandlerFrame) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    cfg_.NatsGlobalEnabled = global;
    build(false);
    auto store = openStore();
    instance::Instance inst;
    inst.Id = global ? "AbC-2" : "AbC-1";
    inst.Name = "frame";
    inst.Token = "tok-frame";
    auto mycli = myClientFor(inst, store->NewDevice());
    mycli->myEventHandler(ev::KeepAliveTimeout{});
    mycli->myEventHandler(ev::IdentityChange{});
    mycli->myEventHandler(parlo::Event{});
    EXPECT_EQ(spawned(), 0u);
    const std::string log = logText(inst.Id);
    EXPECT_NE(log.find("Unhandled event KeepAliveTimeout"), std::string::npos);
    EXPECT_EQ(occurrences(log, "===== WEBHOOK SKIPPED ====="), 1u);
    mycli->myEventHandler(ev::Contact{});
    EXPECT_EQ(spawned(), global ? 2u : 1u);
    EXPECT_NE(logText(inst.Id).find("Queue: " + std::string(global ? "abc-2" : "abc-1") + ".contact"),
              std::string::npos);
    {
      std::lock_guard lk(mu_);
      jobs_.clear();
    }
    runtime_.reset();
  }
}

// The operations that start, reload and forget instances.
TEST_F(RuntimeTest, InstanceOperations) {
  cfg_.ProxyHost = "127.0.0.1";
  cfg_.ProxyPort = "1080";
  build(false);

  // The default proxy needs all four values: without a user name the record keeps none.
  auto plain = createInstance("plain", [](instance::Instance& i) { i.Proxy = ""; });
  ASSERT_TRUE(runtime_->StartInstance(plain.Id));
  EXPECT_EQ(stored(plain.Id).Proxy, "");
  EXPECT_EQ(spawned(), 1u);

  // A stored proxy that is not JSON fails after the stop channel was replaced; no task starts.
  auto bad = createInstance("bad", [](instance::Instance& i) { i.Proxy = "{not json"; });
  auto r = runtime_->StartInstance(bad.Id);
  EXPECT_FALSE(r);
  EXPECT_TRUE(registries_.stopChannel(bad.Id));
  EXPECT_EQ(spawned(), 1u);

  // Settings of an instance that is not running.
  auto settings = runtime_->UpdateInstanceSettings(plain.Id);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), "instance " + plain.Id + " not found in runtime");
  EXPECT_FALSE(runtime_->UpdateInstanceAdvancedSettings(plain.Id));

  // Reconnecting an instance whose record is gone clears its entries and starts nothing.
  auto gone = createInstance("gone");
  registries_.registerStopChannel(gone.Id);
  ASSERT_TRUE(repo_->Delete(gone.Id));
  auto rec = runtime_->ReconnectClient(gone.Id);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "failed to get instance: record not found");
  EXPECT_FALSE(registries_.stopChannel(gone.Id));
  EXPECT_EQ(spawned(), 1u);
}

TEST_F(RuntimeTest, DefaultProxyAndSubscriptionsOfARunningInstance) {
  cfg_.ProxyProtocol = "socks5";
  cfg_.ProxyHost = "127.0.0.1";
  cfg_.ProxyPort = "1080";
  cfg_.ProxyUsername = "user";
  cfg_.ProxyPassword = "secret";
  build(false);
  auto inst = createInstance("proxied", [](instance::Instance& i) { i.Proxy = ""; });
  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  auto proxy = instance::decodeProxy(stored(inst.Id).Proxy);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->Host, "127.0.0.1");
  EXPECT_EQ(proxy->Username, "user");
  EXPECT_EQ(proxy->Protocol, "socks5");

  // A running instance takes new settings without a restart: subscriptions keep the first
  // occurrence of each valid name; other pieces are logged and dropped.
  auto store = openStore();
  auto mycli = myClientFor(inst, store->NewDevice());
  {
    std::lock_guard lk(mu_);
    jobs_.clear();
  }
  // Registered as the client task would.
  runtime_->StartClient(ClientData{inst, {}, "", false});  // no peer: the connect fails and the task ends
  // The ended task gives the instance up, so a later start can run a new one. The failed
  // connect goes on in a job of its own.
  EXPECT_TRUE(meridian::testing::eventually(
      [&] {
        runWaitingJobs();
        return !runtime_->hasClientTask(inst.Id);
      },
      10s));
  ASSERT_TRUE(pool_);
  {
    pqxx::connection c(dsn_);
    pqxx::work tx(c);
    tx.exec_params("UPDATE instances SET events = $1, webhook = $2 WHERE id = $3", "MESSAGE,CALL,MESSAGE,call",
                   "http://127.0.0.1:1/new", inst.Id);
    tx.commit();
  }
  auto m = runtime_->myClient(inst.Id);
  ASSERT_TRUE(m);
  ASSERT_TRUE(runtime_->UpdateInstanceSettings(inst.Id));
  EXPECT_EQ(m->subscriptions(), (std::vector<std::string>{"MESSAGE", "CALL"}));
  EXPECT_EQ(m->Instance().Webhook, "http://127.0.0.1:1/new");
  EXPECT_EQ(occurrences(logText(inst.Id), "Message type discarded"), 1u);
  {
    pqxx::connection c(dsn_);
    pqxx::work tx(c);
    tx.exec_params("UPDATE instances SET events = '' WHERE id = $1", inst.Id);
    tx.commit();
  }
  ASSERT_TRUE(runtime_->UpdateInstanceSettings(inst.Id));
  EXPECT_EQ(m->subscriptions(), std::vector<std::string>{"MESSAGE"});
}

// Start-up goes on after an instance that fails to start.
TEST_F(RuntimeTest, ConnectOnStartupGoesOnAfterAFailure) {
  build(false);
  std::vector<instance::Instance> all;
  for (const char* name : {"s1", "s2", "s3"}) {
    all.push_back(createInstance(name, [&](instance::Instance& i) {
      if (std::string(name) == "s2") i.Proxy = "{broken";
    }));
    ASSERT_TRUE(repo_->UpdateConnected(all.back().Id, true, ""));
  }
  createInstance("idle");
  runtime_->ConnectOnStartup("");
  EXPECT_EQ(spawned(), 2u);
  EXPECT_TRUE(registries_.stopChannel(all[0].Id));
  EXPECT_TRUE(registries_.stopChannel(all[2].Id));
  EXPECT_NE(logText("").find("Found 3 connected instances"), std::string::npos);
  EXPECT_NE(logText("").find("Error starting client"), std::string::npos);
}

// The address of a device whose record lost it comes back from the device store: the whole
// user part must match, and the highest device number wins.
TEST_F(RuntimeTest, ForceUpdateJidOnThePostgresDeviceStore) {
  cfg_.PostgresAuthDB = dsn_;
  build(false);
  auto store = openStore();
  ASSERT_TRUE(store);
  saveLinked(*store, "5511999", 3);
  saveLinked(*store, "5511999", 12);
  saveLinked(*store, "55119990", 40);  // a longer number that starts with the same digits
  saveLinked(*store, "5511_99", 50);   // LIKE's wildcard must not match
  (void)store->Close();

  auto inst = createInstance("jid");
  ASSERT_TRUE(runtime_->ForceUpdateJid(inst.Id, "5511999"));
  EXPECT_EQ(stored(inst.Id).Jid, "5511999:12@s.whatsapp.net");

  auto other = createInstance("nojid");
  ASSERT_TRUE(runtime_->ForceUpdateJid(other.Id, "5511"));
  EXPECT_EQ(stored(other.Id).Jid, "");
  ASSERT_TRUE(runtime_->ForceUpdateJid(other.Id, "5511%"));
  EXPECT_EQ(stored(other.Id).Jid, "");

  // Deleting a linked instance's device leaves nothing behind.
  auto linked = stored(inst.Id);
  ASSERT_TRUE(runtime_->DeleteDevice(linked));
  auto again = openStore();
  auto found = again->GetDevice({}, *parlo::types::ParseJID(linked.Jid));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  (void)again->Close();
}

// Always-online: one presence task per instance, nothing sent in São Paulo's first hour,
// and the task ends on the kill signal.
TEST_F(RuntimeTest, PresenceTask) {
  build(false);
  auto store = openStore();
  auto inst = createInstance("online", [](instance::Instance& i) { i.AlwaysOnline = true; });
  auto device = store->NewDevice();
  device->SetID(deviceJid("4915003", 2));
  device->SetPushName("Bob");
  auto mycli = myClientFor(inst, device);

  mycli->myEventHandler(ev::Connected{});
  mycli->myEventHandler(ev::Connected{});
  EXPECT_TRUE(runtime_->hasPresenceTask(inst.Id));
  {
    std::lock_guard lk(mu_);
    // Two deliveries; the single presence task waits on a timer, not on a thread.
    ASSERT_EQ(jobs_.size(), 2u);
    jobs_.clear();
  }
  EXPECT_EQ(clock_.pendingTimers(), 1u);
  auto failures = [&] { return occurrences(logText(inst.Id), "Failed to set presence as unavailable"); };
  hour_ = 0;
  clock_.advance(60s);
  // The first cycle at hour 0 sends nothing; the next one (an hour later) does. Sending fails
  // here, as the client is not connected, which shows that it was tried.
  runWaitingJobs();
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(clock_.pendingTimers(), 1u);
  hour_ = 1;
  clock_.advance(1h);
  runWaitingJobs();
  EXPECT_EQ(failures(), 1u);
  // Back online a second later, then the next cycle an hour on.
  clock_.advance(1s);
  runWaitingJobs();
  EXPECT_EQ(occurrences(logText(inst.Id), "Failed to set presence as available"), 1u);
  EXPECT_EQ(clock_.pendingTimers(), 1u);
  runtime_->stopPresenceTask(inst.Id);
  EXPECT_NE(logText(inst.Id).find("Received kill signal, stopping presence updates"), std::string::npos);
  // Nothing more after the stop.
  clock_.advance(3h);
  runWaitingJobs();
  EXPECT_EQ(failures(), 1u);
  EXPECT_FALSE(runtime_->hasPresenceTask(inst.Id));
}

}  // namespace
}  // namespace meridian::parlo_service

namespace meridian::parlo_service {
namespace {

// An unlinked instance shows QR codes; the phone scans one, the row gets the device's
// address, and a later restart logs in with the linked device instead of asking for a scan.
TEST_F(RuntimeTest, QRLinkEndToEndAndRestartReusesTheDevice) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto phone = std::make_shared<peer::PrimaryPhone>("4915" + std::to_string(100000 + ::getpid() % 800000), 4);
  auto inst = createInstance("link");
  auto options = [&](bool login) {
    peer::ServiceOptions so;
    so.preKeyCount = 60;
    if (!login) so.loginNode = peer::Node{};
    so.phone = phone;
    return so;
  };

  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  auto first = (*p)->NextSession();
  ASSERT_TRUE(first) << first.error().message();
  auto svc1 = peer::ServiceSession::Serve(*first, options(false));
  svc1->SendNode(peer::PrimaryPhone::PairDeviceRequest({"ref-1", "ref-2", "ref-3"}));
  auto qr = postsOf(receiver_, 1, "QRCode");
  ASSERT_EQ(qr.size(), 1u);
  const std::string code = S(qr[0].at("data").at("code"));
  EXPECT_EQ(stored(inst.Id).Qrcode.substr(stored(inst.Id).Qrcode.find('|') + 1), code);

  ASSERT_TRUE(phone->ScanQR(*svc1, code));
  ASSERT_TRUE(phone->WaitLinked()) << ::testing::PrintToString(phone->Problems());
  auto paired = postsOf(receiver_, 2, "PairSuccess");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(S(paired[0].at("data").at("status")), "open");
  auto row = stored(inst.Id);
  EXPECT_EQ(row.Jid, phone->DeviceJID.String());
  EXPECT_TRUE(row.Connected);
  EXPECT_EQ(row.Qrcode, "");
  // The service restarts the stream after linking; the client logs in as the device.
  auto second = (*p)->NextSession();
  ASSERT_TRUE(second) << second.error().message();
  auto svc2 = peer::ServiceSession::Serve(*second, options(true));

  // The QR task notices the link at its next step and ends without a timeout.
  ASSERT_TRUE(clock_.waitForTimers(1));
  clock_.advance(60s);
  ASSERT_TRUE(waitIdle(1));  // only the client task is left

  // Stop and start again in the same process: the linked device logs in, no new codes.
  ASSERT_TRUE(runtime_->raiseKill(inst.Id));
  auto third = (*p)->NextSession();
  ASSERT_TRUE(third) << third.error().message();
  auto svc3 = peer::ServiceSession::Serve(*third, options(true));
  WAWebProtobufsWa6::ClientPayload payload;
  auto raw = (*third)->ClientPayload();
  ASSERT_TRUE(payload.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_EQ(std::to_string(payload.username()), phone->DeviceJID.User);
  EXPECT_FALSE(payload.has_devicepairingdata());
  auto posts = receiver_.waitFor(3);
  for (const auto& post : posts) EXPECT_NE(S(bodyOf(post).at("event")), "QRTimeout");
}

}  // namespace
}  // namespace meridian::parlo_service

namespace meridian::parlo_service {
namespace {

// The hour comes from the system's zone file, daylight-saving years included.
TEST(SaoPauloHour, FromZoneInfo) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/Sao_Paulo")) GTEST_SKIP() << "no zone files";
  struct Case {
    int64_t unix;
    int hour;
  };
  const Case cases[] = {
      {1781321400, 0},   // 2026-06-13 03:30 UTC, UTC-3
      {1781323200, 1},   // 04:00 UTC
      {1781308800, 21},  // 00:00 UTC
      {1543631400, 0},   // 2018-12-01 02:30 UTC, summer time UTC-2
      {1543633200, 1},   // 03:00 UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    EXPECT_EQ(saoPauloHourFromZoneInfo(parlo::util::WallTime(std::chrono::seconds(c.unix))), c.hour);
  }
}

}  // namespace
}  // namespace meridian::parlo_service
