#pragma once

// A linked device in a throw-away SQLite store, a client aimed at the protocol test peer and
// a recorder of the events the client dispatches.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <typeindex>
#include <vector>

#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/fake_clock.h"
#include "testing/eventually.h"
#include "testing/linked_device.h"
#include "testing/peer/service.h"
#include "testing/peer/test_peer.h"
#include "waAdv/WAAdv.pb.h"

namespace parlo::testsupport {

namespace peer = meridian::testing::peer;

inline constexpr std::chrono::seconds kWait{20};

// Events in the order the handlers saw them. Copies share one record, so a handler may keep
// recording after the test's copy is gone.
class EventRecorder {
 public:
  void record(const Event& e) {
    {
      std::lock_guard lk(s_->mu);
      s_->events.push_back(e);
    }
    s_->cv.notify_all();
  }

  // The first recorded event of type T at or after index `from` (waiting for it).
  template <class T>
  std::optional<T> waitFor(size_t from = 0, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(s_->mu);
    std::optional<T> found;
    s_->cv.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < s_->events.size(); ++i) {
        if (const T* t = std::any_cast<T>(&s_->events[i])) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <class T>
  size_t count() const {
    std::lock_guard lk(s_->mu);
    size_t n = 0;
    for (const auto& e : s_->events) n += e.type() == typeid(T) ? 1 : 0;
    return n;
  }

  // Every recorded event of type T, in order.
  template <class T>
  std::vector<T> all() const {
    std::lock_guard lk(s_->mu);
    std::vector<T> out;
    for (const auto& e : s_->events) {
      if (const T* t = std::any_cast<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  std::vector<std::type_index> types() const {
    std::lock_guard lk(s_->mu);
    std::vector<std::type_index> out;
    for (const auto& e : s_->events) out.emplace_back(e.type());
    return out;
  }

  size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->events.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Keeps every log line ("<module> <message>") of a logger and its sub-loggers.
class RecordingLogger final : public util::log::Logger {
 public:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  explicit RecordingLogger(std::shared_ptr<Lines> lines = std::make_shared<Lines>(), std::string module = "Client")
      : lines_(std::move(lines)), module_(std::move(module)) {}
  util::log::LoggerPtr Sub(std::string_view module) const override {
    return std::make_shared<RecordingLogger>(lines_, module_ + "/" + std::string(module));
  }
  bool enabled(util::log::Level) const override { return true; }
  void write(util::log::Level, std::string_view message) const override {
    std::lock_guard lk(lines_->mu);
    lines_->lines.push_back(module_ + " " + std::string(message));
  }
  // Lines that contain text.
  size_t count(std::string_view text) const {
    std::lock_guard lk(lines_->mu);
    size_t n = 0;
    for (const auto& l : lines_->lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<Lines> lines_;
  std::string module_;
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlo-client-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto c = store::sqlstore::Container::New({}, "sqlite3", "file:" + dir_ + "/store.db?_pragma=foreign_keys(1)");
    ASSERT_TRUE(c) << c.error().message();
    container_ = *c;
    // Certificates are checked against wall time: start the fake clock at the real time.
    clock_.advance(std::chrono::duration_cast<util::Duration>(std::chrono::system_clock::now() - clock_.wallNow()));
  }

  void TearDown() override {
    // Reconnect loops and timers use the fixture's clock: wait until every client is gone.
    std::vector<std::weak_ptr<Client>> gone;
    for (auto& c : clients_) {
      c->Disconnect();
      gone.push_back(c);
    }
    clients_.clear();
    for (auto& w : gone) {
      meridian::testing::eventually([&] { return w.expired(); }, std::chrono::seconds(10));
      EXPECT_TRUE(w.expired()) << "a client outlived its test";
    }
    if (container_) (void)container_->Close();
    std::filesystem::remove_all(dir_);
  }

  // A device as pairing leaves it: an own address and a signed account identity.
  std::shared_ptr<store::Device> linkedDevice(const std::string& user = "4915000") {
    auto d = container_->NewDevice();
    types::JID id = types::NewJID(user, types::DefaultUserServer);
    id.Device = 7;
    d->SetID(id);
    d->SetAccount(meridian::testing::testAccount());
    EXPECT_TRUE(d->Save({}));
    return d;
  }

  std::shared_ptr<Client> newClient(const peer::TestPeer& p, std::shared_ptr<store::Device> device,
                                    EventRecorder& events, util::log::LoggerPtr log = nullptr) {
    ClientEnvironment env;
    env.Service.WebSocketURL = p.URL();
    env.Service.CertRootKey = p.RootKey().Pub;
    env.Clock = &clock_;
    // PARLO_TEST_LOG=DEBUG shows the client's log lines.
    const char* level = std::getenv("PARLO_TEST_LOG");
    if (!log && level) log = util::log::Stdout("Client", level, false);
    auto c = Client::NewClient(std::move(device), log, env);
    socket::HTTPClient http;
    http.TrustedCAs = p.TrustedCAs();
    c->SetWebsocketHTTPClient(http);
    c->SetPreLoginHTTPClient(http);
    c->AddEventHandler([events](const Event& e) mutable { events.record(e); });
    clients_.push_back(c);
    return c;
  }

  static std::unique_ptr<peer::TestPeer> startPeer(peer::PeerOptions opts = {}) {
    auto p = peer::TestPeer::Start(opts);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // A linked client logged in to a fresh peer whose service runs with opts.
  struct LoggedIn {
    std::unique_ptr<peer::TestPeer> peer;
    EventRecorder events;
    std::shared_ptr<Client> client;
    std::shared_ptr<peer::ServiceSession> svc;
  };
  // The server holds enough pre-keys unless opts says otherwise.
  static peer::ServiceOptions stocked() {
    peer::ServiceOptions opts;
    opts.preKeyCount = 60;
    return opts;
  }
  LoggedIn loggedIn(peer::ServiceOptions opts = stocked(), std::shared_ptr<store::Device> device = nullptr,
                    util::log::LoggerPtr log = nullptr) {
    LoggedIn l;
    l.peer = startPeer();
    l.client = newClient(*l.peer, device ? device : linkedDevice(), l.events, std::move(log));
    auto connected = l.client->Connect();
    EXPECT_TRUE(connected) << connected.error().message();
    l.svc = serveNext(*l.peer, std::move(opts));
    EXPECT_TRUE(l.events.template waitFor<types::events::Connected>());
    return l;
  }
  static std::shared_ptr<peer::ServiceSession> serveNext(peer::TestPeer& p, peer::ServiceOptions opts = {}) {
    auto s = p.NextSession();
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    return peer::ServiceSession::Serve(*s, std::move(opts));
  }

  // Moves the fake clock a step at a time until pred holds; false when it never did.
  template <class Pred>
  bool advanceUntil(Pred pred, util::Duration step = std::chrono::seconds(1), int maxSteps = 1000) {
    for (int i = 0; i < maxSteps; ++i) {
      if (pred()) return true;
      clock_.advance(step);
      // Lets the tasks the timers started run before the next step.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  util::FakeClock clock_;
  std::string dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace parlo::testsupport
