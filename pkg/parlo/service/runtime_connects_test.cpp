// The runtime's connects: a reconnect's fresh task, linking by code and passkey, many
// instances and connect requests at once, and a device the service logged out.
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

// A reconnect hands the instance to a fresh task: the old one ends without touching the
// entries of the new one, and the same device logs in again.
TEST_F(RuntimeTest, ReconnectHandsTheInstanceToAFreshTask) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915004", 5);
  (void)store->Close();
  auto inst = createInstance("again", [&](instance::Instance& i) { i.Jid = device->ID()->String(); });
  peer::ServiceOptions so;
  so.preKeyCount = 60;

  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  auto first = (*p)->NextSession();
  ASSERT_TRUE(first) << first.error().message();
  auto svc1 = peer::ServiceSession::Serve(*first, so);
  ASSERT_EQ(postsOf(receiver_, 1, "Connected").size(), 1u);
  auto old = registries_.client(inst.Id);

  std::atomic<bool> done{false};
  parlo::util::Result<void> result;
  std::thread reconnect([&] {
    result = runtime_->ReconnectClient(inst.Id);
    done = true;
  });
  ASSERT_TRUE(advanceUntil([&] { return done.load(); }, 500ms));
  reconnect.join();
  ASSERT_TRUE(result) << result.error().message();
  auto second = (*p)->NextSession();
  ASSERT_TRUE(second) << second.error().message();
  auto svc2 = peer::ServiceSession::Serve(*second, so);
  ASSERT_EQ(postsOf(receiver_, 2, "Connected").size(), 2u);
  EXPECT_EQ((*second)->ClientStatic(), (*first)->ClientStatic());
  // The old task saw it was replaced and ended; the new entries stay.
  ASSERT_TRUE(advanceUntil([&] { return waitIdle(1); }, 1s, 5));
  auto now = registries_.client(inst.Id);
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_TRUE(now->IsConnected());
  EXPECT_FALSE(old->IsConnected());
  EXPECT_TRUE(runtime_->myClient(inst.Id));
  EXPECT_EQ(occurrences(logText(inst.Id), "\"LoggedOut\""), 0u);
}

}  // namespace
}  // namespace meridian::parlo_service

namespace meridian::parlo_service {
namespace {

// Linking by code through the registered client, and by passkey through the runtime's two
// passkey operations, each ending in "PairSuccess" with the row updated.
TEST_F(RuntimeTest, CodeAndPasskeyLinking) {
  for (bool passkey : {false, true}) {
    SCOPED_TRACE(passkey ? "passkey" : "code");
    auto p = peer::TestPeer::Start();
    ASSERT_TRUE(p) << p.error().message();
    build(true, p->get());
    meridian::testing::WebhookReceiver receiver;
    auto phone = std::make_shared<peer::PrimaryPhone>(
        "4916" + std::to_string(100000 + (::getpid() * 2 + (passkey ? 1 : 0)) % 800000), 6);
    auto inst = createInstance(passkey ? "bykey" : "bycode", [&](instance::Instance& i) {
      i.Webhook = receiver.url();
      i.Events = "ALL";
    });
    peer::ServiceOptions so;
    so.preKeyCount = 60;
    so.loginNode = peer::Node{};
    so.phone = phone;
    ASSERT_TRUE(runtime_->StartInstance(inst.Id));
    auto first = (*p)->NextSession();
    ASSERT_TRUE(first) << first.error().message();
    auto svc = peer::ServiceSession::Serve(*first, so);
    ASSERT_TRUE(advanceUntil([&] { return runtime_->myClient(inst.Id) != nullptr; }, 0s, 4000));
    auto& ceremonies = runtime_->PasskeyCeremonyStore();

    if (!passkey) {
      auto client = registries_.client(inst.Id);
      ASSERT_TRUE(client);
      auto code = client->PairPhone({}, "+49 (151) 123-4567", true, "1", "Chrome (Linux)");
      ASSERT_TRUE(code) << code.error().message();
      ASSERT_TRUE(phone->EnterCode(*svc, *code));
    } else {
      phone->RequestPasskey(
          *svc, R"({"challenge":"Y2hhbGxlbmdl","timeout":60000,"rpId":"whatsapp.com","allowCredentials":[]})");
      ASSERT_EQ(receiver.waitFor(1).size(), 1u);
      EXPECT_EQ(S(bodyOf(receiver.waitFor(1)[0]).at("event")), "PasskeyRequest");
      EXPECT_EQ(ceremonies.StateByInstance(inst.Id)->state.Stage, "challenge");
      parlo::types::WebAuthnResponse r;
      r.ID = "Y3JlZA";
      r.RawID = parlo::types::URLBytes(parlo::util::toBytes("cred"));
      r.Type = "public-key";
      r.Response.ClientDataJSON = parlo::types::URLBytes(parlo::util::toBytes("{}"));
      r.Response.AuthenticatorData = parlo::types::URLBytes(parlo::util::toBytes("auth"));
      r.Response.Signature = parlo::types::URLBytes(parlo::util::toBytes("sig"));
      ASSERT_TRUE(runtime_->SubmitPasskeyResponse(inst.Id, r));
      auto posts = receiver.waitFor(2);
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(S(bodyOf(posts[1]).at("event")), "PasskeyConfirmation");
      EXPECT_EQ(ceremonies.StateByInstance(inst.Id)->state.Stage, "confirmation");
      EXPECT_EQ(ceremonies.StateByInstance(inst.Id)->state.Code, phone->PasskeyConfirmationCode());
      ASSERT_TRUE(runtime_->ConfirmPasskey(inst.Id));
    }
    ASSERT_TRUE(phone->WaitLinked()) << ::testing::PrintToString(phone->Problems());
    // The stream restart after linking: the client logs in as the new device.
    so.loginNode.reset();
    auto second = (*p)->NextSession();
    ASSERT_TRUE(second) << second.error().message();
    auto svc2 = peer::ServiceSession::Serve(*second, so);
    ASSERT_TRUE(advanceUntil([&] { return stored(inst.Id).Jid == phone->DeviceJID.String(); }, 0s, 4000));
    EXPECT_TRUE(stored(inst.Id).Connected);
    EXPECT_FALSE(ceremonies.StateByInstance(inst.Id));
    for (const auto& id : ids_) (void)runtime_->ClearInstanceCache(id, "");
    eventually([&] { return !runtime_->hasClientTask(inst.Id); }, std::chrono::seconds(10));
    ASSERT_TRUE(waitIdle());
  }
}

}  // namespace
}  // namespace meridian::parlo_service

namespace meridian::parlo_service {
namespace {

// Many instances starting at once on the SQLite device store each write and upload their
// pre-keys: no write is lost to another connection's lock.
TEST_F(RuntimeTest, ManyInstancesStartTogetherOnSQLite) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  constexpr int kInstances = 8;
  auto store = openStore();
  std::vector<instance::Instance> all;
  for (int i = 0; i < kInstances; ++i) {
    auto device = saveLinked(*store, "4915100" + std::to_string(i), 2);
    all.push_back(createInstance("bulk" + std::to_string(i), [&](instance::Instance& r) {
      r.Jid = device->ID()->String();
      r.Connected = true;
    }));
    ASSERT_TRUE(repo_->UpdateConnected(all.back().Id, true, ""));
  }
  (void)store->Close();
  runtime_->ConnectOnStartup("");
  std::vector<std::shared_ptr<peer::ServiceSession>> sessions;
  for (int i = 0; i < kInstances; ++i) {
    auto s = (*p)->NextSession();
    ASSERT_TRUE(s) << s.error().message();
    sessions.push_back(peer::ServiceSession::Serve(*s));  // the server holds no pre-keys
  }
  auto attr = [](const peer::Node& n, std::string_view key) {
    const auto* v = n.Attrs.Find(key);
    const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
    return s != nullptr ? *s : std::string();
  };
  // Eight devices generate and send their full pre-key supply at once: on a loaded machine
  // under the sanitizers that takes far longer than one answer does.
  for (auto& svc : sessions) {
    auto upload = svc->Next(
        [&](const peer::Node& n) { return n.Tag == "iq" && attr(n, "xmlns") == "encrypt" && attr(n, "type") == "set"; },
        std::chrono::seconds(90));
    ASSERT_TRUE(upload) << upload.error().message();
  }
  ASSERT_EQ(postsOf(receiver_, kInstances, "Connected").size(), static_cast<size_t>(kInstances));
}

}  // namespace
}  // namespace meridian::parlo_service

namespace meridian::parlo_service {
namespace {

// Ten connection requests at once through the instance API start one client: one task and
// one connection at the service.
TEST_F(RuntimeTest, ConcurrentConnectRequestsStartOneClient) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915200", 3);
  (void)store->Close();
  auto inst = createInstance("connect", [&](instance::Instance& i) { i.Jid = device->ID()->String(); });
  meridian::testing::SkippingClock clock;
  instance::ServiceOptions so;
  so.clock = &clock;
  so.spawn = [this](std::function<void()> job) { runtime_->spawn(std::move(job)); };
  auto service = instance::NewInstanceService(*repo_, registries_, runtime_.get(), cfg_, *loggers_, so);

  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&] {
      instance::ConnectStruct c;
      c.WebhookUrl = receiver_.url();
      c.Subscribe = {"CONNECTION"};
      auto r = service->Connect(c, inst);
      EXPECT_TRUE(r) << r.error().message();
    });
  }
  for (auto& t : callers) t.join();
  auto s = (*p)->NextSession();
  ASSERT_TRUE(s) << s.error().message();
  peer::ServiceOptions opts;
  opts.preKeyCount = 60;
  auto svc = peer::ServiceSession::Serve(*s, opts);
  ASSERT_EQ(postsOf(receiver_, 1, "Connected").size(), 1u);
  ASSERT_TRUE(waitIdle(1));
  EXPECT_EQ(occurrences(logText(inst.Id), "Starting websocket connection to Whatsapp"), 1u);
}

}  // namespace
}  // namespace meridian::parlo_service

namespace meridian::parlo_service {
namespace {

// The service logs the device out: the event is published once by the handler, the client
// task stops the client, publishes its own "LoggedOut" and comes back with a new device.
TEST_F(RuntimeTest, LoggedOutByTheServiceRestartsWithANewDevice) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915300", 8);
  (void)store->Close();
  auto inst = createInstance("out", [&](instance::Instance& i) { i.Jid = device->ID()->String(); });
  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  auto first = (*p)->NextSession();
  ASSERT_TRUE(first) << first.error().message();
  peer::ServiceOptions refuse;
  refuse.loginNode = peer::ServiceSession::Failure(401);
  auto svc1 = peer::ServiceSession::Serve(*first, refuse);

  auto second = (*p)->NextSession();
  ASSERT_TRUE(second) << second.error().message();
  peer::ServiceOptions unlinked;
  unlinked.loginNode = peer::Node{};
  auto svc2 = peer::ServiceSession::Serve(*second, unlinked);
  // A registration, not a login: the old device is gone.
  WAWebProtobufsWa6::ClientPayload payload;
  auto raw = (*second)->ClientPayload();
  ASSERT_TRUE(payload.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_TRUE(payload.has_devicepairingdata());

  auto loggedOut = postsOf(receiver_, 2, "LoggedOut");
  ASSERT_EQ(loggedOut.size(), 2u);
  std::vector<std::string> reasons;
  for (const auto& o : loggedOut) reasons.push_back(S(o.at("data").at("reason")));
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{ev::String(ev::ConnectFailureLoggedOut), "Logged out"}));
  auto row = stored(inst.Id);
  EXPECT_FALSE(row.Connected);
  EXPECT_EQ(row.DisconnectReason, ev::String(ev::ConnectFailureLoggedOut));
}

}  // namespace
}  // namespace meridian::parlo_service
