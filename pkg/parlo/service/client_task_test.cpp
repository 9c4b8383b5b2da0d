#include <boost/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

#include "pkg/parlo/service/runtime_fixture_test.h"
#include "pkg/server/http_server.h"
#include "pkg/server/router.h"
#include "testing/eventually.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace meridian::parlo_service {
namespace {

// Serves the web client's script only once the test lets it, so a client task can be held
// in its version lookup: still starting, nothing registered yet.
class HeldScript {
 public:
  HeldScript() {
    engine_.GET("/sw.js", {[this](server::Context& c) {
                  std::unique_lock lk(mu_);
                  ++asked_;
                  cv_.notify_all();
                  cv_.wait(lk, [&] { return released_; });
                  c.string(200, R"({"client_revision":1234})");
                }});
    server_ = std::make_unique<server::HttpServer>(engine_);
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~HeldScript() {
    release();
    (void)server_->shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  bool waitAsked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return asked_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
  bool released_ = false;
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
};

// An instance cleared (as a delete does) while its client task is still starting: the task
// neither registers its client nor connects, so nothing reaches the service or is published
// for the instance that is gone.
TEST_F(RuntimeTest, ATaskClearedWhileStartingNeitherRegistersNorConnects) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  HeldScript script;
  cfg_.WhatsappVersionMajor = 0;  // the version comes from the held script
  build(true, p->get(), [&](RuntimeOptions& o) { o.service.Origin = script.origin(); });
  auto inst = createInstance("gone");

  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  ASSERT_TRUE(script.waitAsked());
  EXPECT_TRUE(runtime_->hasClientTask(inst.Id));
  ASSERT_TRUE(runtime_->ClearInstanceCache(inst.Id, inst.Token));
  script.release();
  ASSERT_TRUE(waitIdle());

  EXPECT_FALSE((*p)->NextSession(std::chrono::milliseconds(300))) << "the cleared task connected";
  EXPECT_EQ(registries_.client(inst.Id), nullptr);
  EXPECT_EQ(runtime_->myClient(inst.Id), nullptr);
  EXPECT_FALSE(runtime_->hasClientTask(inst.Id));
  EXPECT_EQ(occurrences(logText(inst.Id), "Client task was replaced while starting"), 1u);
}

// A linked instance whose client task is started against a peer that holds every hello
// unanswered until the test releases them.
class HeldConnectTest : public RuntimeTest {
 protected:
  void startHoldingPeer() {
    peer::PeerOptions opts;
    opts.holdHellos = true;
    auto p = peer::TestPeer::Start(opts);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    peer_ = std::move(*p);
    build(true, peer_.get());
  }
  // A linked instance whose client task was started.
  instance::Instance startLinked(const std::string& user, uint16_t device, const std::string& name) {
    auto store = openStore();
    auto linked = saveLinked(*store, user, device);
    (void)store->Close();
    auto inst = createInstance(name, [&](instance::Instance& i) { i.Jid = linked->ID()->String(); });
    EXPECT_TRUE(runtime_->StartInstance(inst.Id));
    return inst;
  }
  // The instance, once its first connect waits in the handshake.
  instance::Instance startHeld(const std::string& user, uint16_t device, const std::string& name) {
    startHoldingPeer();
    if (!peer_) return {};
    auto inst = startLinked(user, device, name);
    EXPECT_TRUE(peer_->WaitHeldHellos(1));
    return inst;
  }

  // The peer goes first, as a test's own peer would at its end.
  void TearDown() override {
    peer_.reset();
    RuntimeTest::TearDown();
  }

  std::unique_ptr<peer::TestPeer> peer_;
};

// The instance is cleared (as a delete does) while its client's connect is held open in the
// handshake: the connect ends there, so when the service answers, nothing logs in with the
// instance's device and nothing is published for it.
TEST_F(HeldConnectTest, AClearDuringTheConnectEndsItBeforeTheLogin) {
  auto inst = startHeld("4915008", 3, "cleared");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(runtime_->ClearInstanceCache(inst.Id, inst.Token));
  peer_->ReleaseHellos();
  EXPECT_FALSE(peer_->NextSession(std::chrono::milliseconds(1000))) << "the cleared task logged in";
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(runtime_->hasClientTask(inst.Id));
  EXPECT_EQ(registries_.client(inst.Id), nullptr);
  EXPECT_EQ(receiver_.count(), 0u);
  EXPECT_EQ(occurrences(logText(inst.Id), "Failed to connect"), 0u);
}

// A reconnect while the first connect is held open: the first one ends at once and the
// fresh task dials; once the service answers, only the fresh task logs in and publishes.
TEST_F(HeldConnectTest, AReconnectDuringTheConnectLeavesOnlyTheFreshTask) {
  auto inst = startHeld("4915009", 5, "handed");
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> reconnected{false};
  std::thread reconnect([&] {
    EXPECT_TRUE(runtime_->ReconnectClient(inst.Id));
    reconnected = true;
  });
  // The reconnect waits two seconds on the test's clock before the fresh task starts.
  EXPECT_TRUE(advanceUntil([&] { return peer_->WaitHeldHellos(2, std::chrono::milliseconds(0)); }))
      << "the fresh task did not dial while the first connect was held";
  peer_->ReleaseHellos();
  EXPECT_TRUE(advanceUntil([&] { return reconnected.load(); }));
  reconnect.join();

  auto fresh = peer_->NextSession();
  ASSERT_TRUE(fresh) << fresh.error().message();
  peer::ServiceOptions so;
  so.preKeyCount = 60;
  auto svc = peer::ServiceSession::Serve(*fresh, so);
  ASSERT_EQ(postsOf(receiver_, 1, "Connected").size(), 1u);
  EXPECT_FALSE(peer_->NextSession(std::chrono::milliseconds(1000))) << "the retired task logged in too";
  auto c = registries_.client(inst.Id);
  ASSERT_TRUE(c && c->IsConnected());
}

// A fleet linking at once must not hold a thread per instance: while every connect waits for
// the service's answer no task of the runtime runs, and once it answers every instance logs in.
TEST_F(HeldConnectTest, ConnectsWaitingForTheServiceRunNoTask) {
  constexpr size_t kInstances = 8;
  startHoldingPeer();
  ASSERT_TRUE(peer_);
  for (size_t i = 0; i < kInstances; ++i) startLinked("49150" + std::to_string(30 + i), 3, "held-" + std::to_string(i));
  ASSERT_TRUE(peer_->WaitHeldHellos(kInstances));
  EXPECT_TRUE(meridian::testing::eventually(
      [&] {
        std::lock_guard lk(mu_);
        return running_ == 0;
      },
      5s))
      << "a client task waits for its connect";

  peer_->ReleaseHellos();
  std::vector<std::shared_ptr<peer::ServiceSession>> services;
  peer::ServiceOptions so;
  so.preKeyCount = 60;
  for (size_t i = 0; i < kInstances; ++i) {
    auto session = peer_->NextSession();
    ASSERT_TRUE(session) << session.error().message();
    services.push_back(peer::ServiceSession::Serve(*session, so));
  }
  EXPECT_EQ(postsOf(receiver_, kInstances, "Connected").size(), kInstances);
}

// A logout offers the stop to the client task and then takes the instance's stop channel
// away. The task restarts and must still be reachable: it registers a fresh channel, so a
// later stop (a QR timeout, a disconnect) restarts it again.
TEST_F(RuntimeTest, ARestartAfterTheStopChannelWasTakenAwayStillStops) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915006", 4);
  (void)store->Close();
  auto inst = createInstance("relogin", [&](instance::Instance& i) { i.Jid = device->ID()->String(); });
  peer::ServiceOptions so;
  so.preKeyCount = 60;

  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  auto first = (*p)->NextSession();
  ASSERT_TRUE(first) << first.error().message();
  auto svc1 = peer::ServiceSession::Serve(*first, so);
  ASSERT_EQ(postsOf(receiver_, 1, "Connected").size(), 1u);

  // What the logout does: the stop, then the channel is forgotten.
  ASSERT_TRUE(runtime_->raiseKill(inst.Id));
  registries_.removeStopChannel(inst.Id);
  auto second = (*p)->NextSession();
  ASSERT_TRUE(second) << second.error().message();
  auto svc2 = peer::ServiceSession::Serve(*second, so);
  ASSERT_EQ(postsOf(receiver_, 3, "Connected").size(), 2u);

  ASSERT_TRUE(advanceUntil([&] { return registries_.stopChannel(inst.Id).has_value(); }, 0s, 2000));
  EXPECT_TRUE(runtime_->raiseKill(inst.Id));
  auto third = (*p)->NextSession();
  ASSERT_TRUE(third) << third.error().message();
  auto svc3 = peer::ServiceSession::Serve(*third, so);
  EXPECT_EQ(postsOf(receiver_, 5, "Connected").size(), 3u);
  EXPECT_EQ(postsOf(receiver_, 5, "LoggedOut").size(), 2u);
}

// A registration stop that arrives while the task is waiting moves with a channel registered
// meanwhile: a restart of the instance (or a connect) that replaces the channel still reaches
// the running task.
TEST_F(RuntimeTest, AWaitingTaskFollowsAReplacedStopChannel) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto store = openStore();
  auto device = saveLinked(*store, "4915007", 6);
  (void)store->Close();
  auto inst = createInstance("follow", [&](instance::Instance& i) { i.Jid = device->ID()->String(); });
  peer::ServiceOptions so;
  so.preKeyCount = 60;

  ASSERT_TRUE(runtime_->StartInstance(inst.Id));
  auto first = (*p)->NextSession();
  ASSERT_TRUE(first) << first.error().message();
  auto svc1 = peer::ServiceSession::Serve(*first, so);
  ASSERT_EQ(postsOf(receiver_, 1, "Connected").size(), 1u);
  ASSERT_TRUE(waitIdle());

  auto old = registries_.stopChannel(inst.Id);
  ASSERT_TRUE(old);
  auto fresh = registries_.registerStopChannel(inst.Id);
  EXPECT_FALSE(old->trySend(true)) << "the task still listens on the replaced channel";
  EXPECT_TRUE(fresh.send(parlo::util::Context(), true));
  auto second = (*p)->NextSession();
  ASSERT_TRUE(second) << second.error().message();
  auto svc2 = peer::ServiceSession::Serve(*second, so);
  EXPECT_EQ(postsOf(receiver_, 3, "Connected").size(), 2u);
}

// Two unlinked instances starting at the same moment register with the service under their
// own operating-system names.
TEST_F(RuntimeTest, InstancesStartingTogetherRegisterWithTheirOwnProperties) {
  auto p = peer::TestPeer::Start();
  ASSERT_TRUE(p) << p.error().message();
  build(true, p->get());
  auto a = createInstance("alpha", [](instance::Instance& i) { i.OsName = "Alpha OS"; });
  auto b = createInstance("beta", [](instance::Instance& i) { i.OsName = "Beta OS"; });

  std::thread startA([&] { EXPECT_TRUE(runtime_->StartInstance(a.Id)); });
  std::thread startB([&] { EXPECT_TRUE(runtime_->StartInstance(b.Id)); });
  startA.join();
  startB.join();
  std::multiset<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto s = (*p)->NextSession();
    ASSERT_TRUE(s) << s.error().message();
    WAWebProtobufsWa6::ClientPayload payload;
    const auto bytes = (*s)->ClientPayload();
    ASSERT_TRUE(payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_TRUE(payload.has_devicepairingdata());
    WACompanionReg::DeviceProps props;
    ASSERT_TRUE(props.ParseFromString(payload.devicepairingdata().deviceprops()));
    EXPECT_EQ(props.platformtype(), WACompanionReg::DeviceProps::CHROME);
    EXPECT_EQ(props.version().tertiary(), 1u);
    names.insert(props.os());
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"Alpha OS", "Beta OS"}));
}

// A linked instance connected to a service that then goes away for longer than the restart
// waits: the restart finds nothing to dial and keeps trying, each time a little later.
class OutageTest : public RuntimeTest {
 protected:
  void goOffline(const std::string& user, uint16_t device, const std::string& name) {
    auto p = peer::TestPeer::Start();
    ASSERT_TRUE(p) << p.error().message();
    build(true, p->get());
    auto store = openStore();
    auto linked = saveLinked(*store, user, device);
    (void)store->Close();
    inst_ = createInstance(name, [&](instance::Instance& i) { i.Jid = linked->ID()->String(); });
    ASSERT_TRUE(runtime_->StartInstance(inst_.Id));
    auto first = (*p)->NextSession();
    ASSERT_TRUE(first) << first.error().message();
    firstStatic_ = (*first)->ClientStatic();
    {
      auto svc = peer::ServiceSession::Serve(*first, serving());
      ASSERT_EQ(postsOf(receiver_, 1, "Connected").size(), 1u);
    }
    again_.port = (*p)->Port();
    again_.rootKey = (*p)->RootKey();
    again_.staticKey = (*p)->StaticKey();
    again_.certificates = (*p)->Certificates();
    p->reset();
    // The drop's restart, then at least two more attempts while the service is away.
    ASSERT_TRUE(advanceUntil([&] {
      const auto text = logText(inst_.Id);
      const auto two = text.find("Connecting again in 2 seconds");
      return two != std::string::npos && text.find("Connecting again in 4 seconds", two) != std::string::npos;
    })) << "the instance gave up while the service was away";
  }

  static peer::ServiceOptions serving() {
    peer::ServiceOptions so;
    so.preKeyCount = 60;
    return so;
  }

  // The service back on its port, with the keys and certificate the clients trust.
  std::unique_ptr<peer::TestPeer> comeBack() {
    auto p = peer::TestPeer::Start(again_);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // The next session of p, moving the test's clock along for the back-off meanwhile.
  std::shared_ptr<peer::PeerSession> nextSession(peer::TestPeer& p, int maxSteps = 200) {
    std::shared_ptr<peer::PeerSession> s;
    (void)advanceUntil(
        [&] {
          if (auto n = p.NextSession(0ms)) s = *n;
          return s != nullptr;
        },
        1s, maxSteps);
    return s;
  }

  instance::Instance inst_;
  parlo::util::keys::Key32 firstStatic_{};
  peer::PeerOptions again_;
};

// Once the service is back the instance logs in again with its device by itself, with one
// client only, and nothing tells the instance's receivers it was logged out.
TEST_F(OutageTest, AnInstanceComesBackOnceTheServiceIsReachableAgain) {
  goOffline("4915010", 7, "outage");
  ASSERT_FALSE(HasFailure());
  auto back = comeBack();
  ASSERT_TRUE(back);
  auto session = nextSession(*back);
  ASSERT_TRUE(session) << "the instance did not come back";
  EXPECT_EQ(session->ClientStatic(), firstStatic_);
  auto svc = peer::ServiceSession::Serve(session, serving());
  EXPECT_EQ(postsOf(receiver_, 3, "Connected").size(), 2u);

  // No second client of the device comes along later, however long it is given.
  EXPECT_FALSE(nextSession(*back, 120)) << "a second client logged in for the device";
  auto c = registries_.client(inst_.Id);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(occurrences(logText(inst_.Id), "\"LoggedOut\""), 0u);
}

// A clear (as a delete does) ends the waiting: the instance does not come back.
TEST_F(OutageTest, AClearEndsTheWaiting) {
  goOffline("4915011", 8, "cleared");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(runtime_->ClearInstanceCache(inst_.Id, inst_.Token));
  EXPECT_TRUE(advanceUntil([&] { return !runtime_->hasClientTask(inst_.Id); }));
  auto back = comeBack();
  ASSERT_TRUE(back);
  EXPECT_FALSE(nextSession(*back, 120)) << "the cleared instance came back";
  EXPECT_EQ(registries_.client(inst_.Id), nullptr);
}

// A reconnect hands the waiting instance to a fresh task: that one comes back, alone.
TEST_F(OutageTest, AHandOverLeavesOnlyTheFreshTaskToComeBack) {
  goOffline("4915012", 9, "handed");
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> done{false};
  std::thread reconnect([&] {
    EXPECT_TRUE(runtime_->ReconnectClient(inst_.Id));
    done = true;
  });
  EXPECT_TRUE(advanceUntil([&] { return done.load(); }));
  reconnect.join();
  auto back = comeBack();
  ASSERT_TRUE(back);
  auto session = nextSession(*back);
  ASSERT_TRUE(session) << "the fresh task did not come back";
  auto svc = peer::ServiceSession::Serve(session, serving());
  EXPECT_EQ(postsOf(receiver_, 3, "Connected").size(), 2u);
  EXPECT_FALSE(nextSession(*back, 120)) << "the task handed over came back too";
  EXPECT_EQ(occurrences(logText(inst_.Id), "\"LoggedOut\""), 0u);
}

}  // namespace
}  // namespace meridian::parlo_service
