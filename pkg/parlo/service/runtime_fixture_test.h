#pragma once

// A private main database, a device store in a temporary folder, a real webhook receiver and
// the runtime over them; background jobs either run at once or wait for the test.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <pqxx/pqxx>
#include <sstream>
#include <thread>

#include "parlo/store/sqlstore/container.h"
#include "parlo/types/proto_json.h"
#include "parlo/util/fake_clock.h"
#include "pkg/database/migrate.h"
#include "pkg/database/pool.h"
#include "pkg/events/webhook/webhook_producer.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/parlo/service/runtime.h"
#include "testing/fresh_database.h"
#include "testing/linked_device.h"
#include "testing/peer/phone.h"
#include "testing/peer/service.h"
#include "testing/peer/test_peer.h"
#include "testing/service_env.h"
#include "testing/webhook_receiver.h"
#include "waAdv/WAAdv.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace meridian::parlo_service {

namespace peer = meridian::testing::peer;
using namespace std::chrono_literals;

// A received webhook post as JSON, read as deep as the service writes it.
inline boost::json::object bodyOf(const meridian::testing::WebhookReceiver::Post& p) {
  boost::json::parse_options opts;
  opts.max_depth = parlo::types::kProtoJSONMaxDepth;
  return boost::json::parse(p.body, {}, opts).as_object();
}

// The first n posts of the receiver that carry `event`.
inline std::vector<boost::json::object> postsOf(meridian::testing::WebhookReceiver& r, size_t n,
                                                const std::string& event) {
  std::vector<boost::json::object> out;
  for (const auto& p : r.waitFor(n)) {
    auto o = bodyOf(p);
    if (o.at("event").as_string() == event) out.push_back(o);
  }
  return out;
}

namespace {
// A JSON value that should be a string, as text. In the anonymous namespace, where the tests
// of this folder keep their own helpers of that name: with the sources of a test program
// compiled together, they stay overloads of one another.
inline std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<not a string>";
}
}  // namespace

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    if (!url) {
      // A required service that is missing has already failed the test: stop here.
      if (HasFailure()) FAIL();
      GTEST_SKIP();
    }
    db_ = std::make_unique<meridian::testing::FreshDatabase>(*url, "meridian_runtime");
    name_ = db_->name();
    dsn_ = db_->dsn();
    auto pool = database::Pool::open(dsn_);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
    ASSERT_TRUE(database::migrateMainTables(*pool_));
    repo_ = instance::NewInstanceRepository(pool_);

    dir_ = std::filesystem::temp_directory_path() / name_;
    std::filesystem::create_directories(dir_ / "dbdata");
    cfg_.LogDirectory = (dir_ / "logs").string();
    cfg_.LogType = "json";
    // A fixed version keeps the clients away from the web client's script.
    cfg_.WhatsappVersionMajor = 2;
    cfg_.WhatsappVersionMinor = 3000;
    cfg_.WhatsappVersionPatch = 1;
    loggers_ = std::make_unique<logger::LoggerManager>(cfg_);
    webhook_ = std::make_unique<events::webhook::WebhookProducer>("", *loggers_);
    // Certificates are checked against wall time: start the fake clock at the real time.
    clock_.advance(
        std::chrono::duration_cast<parlo::util::Duration>(std::chrono::system_clock::now() - clock_.wallNow()));
  }

  void TearDown() override {
    if (runtime_) {
      // Reconnects started by dropped connections wait on the fake clock: move it along
      // until every task has ended.
      for (int step = 0; step < 400; ++step) {
        for (const auto& id : ids_) (void)runtime_->ClearInstanceCache(id, "");
        bool busy = false;
        for (const auto& id : ids_) busy = busy || runtime_->hasClientTask(id);
        busy = busy || runtime_->hasConnectUnderWay();
        {
          std::lock_guard lk(mu_);
          busy = busy || running_ > 0;
        }
        if (!busy) break;
        clock_.advance(1s);
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(waitIdle()) << "a runtime task outlived its test";
    }
    runtime_.reset();
    webhook_.reset();
    loggers_.reset();
    repo_.reset();
    if (pool_) pool_->close();
    pool_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Jobs run at once on threads of their own (`runJobs`), or wait in `jobs_` for the test.
  // `edit` changes the options last.
  void build(bool runJobs, const peer::TestPeer* p = nullptr, const std::function<void(RuntimeOptions&)>& edit = {}) {
    {
      std::lock_guard lk(mu_);
      spawned_ = 0;
    }
    RuntimeOptions o;
    o.clock = &clock_;
    o.exPath = dir_.string();
    o.raiseWait = 2s;
    if (p != nullptr) {
      o.service.WebSocketURL = p->URL();
      o.service.CertRootKey = p->RootKey().Pub;
      o.http.TrustedCAs = p->TrustedCAs();
    } else {
      o.service.WebSocketURL = "wss://127.0.0.1:9/ws/chat";
      o.http.DialTimeout = 1s;
    }
    o.showQr = [this](const std::string& s) {
      std::lock_guard lk(mu_);
      shown_.push_back(s);
    };
    o.saoPauloHour = [this](parlo::util::WallTime) -> std::optional<int> {
      if (hour_ < 0) return std::nullopt;
      return hour_.load();
    };
    o.randomInt = [](int lo, int) { return lo; };
    o.spawn = [this, runJobs](std::function<void()> job) {
      std::lock_guard lk(mu_);
      ++spawned_;
      if (!runJobs) {
        jobs_.push_back(std::move(job));
        return;
      }
      ++running_;
      std::thread([this, job = std::move(job)] {
        job();
        std::lock_guard lk(mu_);
        --running_;
        idle_.notify_all();
      }).detach();
    };
    if (edit) edit(o);
    runtime_ = NewParloService(*repo_, cfg_, registries_, Producers{nullptr, nullptr, nullptr, webhook_.get()},
                               *loggers_, std::move(o));
  }

  // Waits (bounded) until at most n started jobs are still running.
  bool waitIdle(int n = 0) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, 30s, [&] { return running_ <= n; });
  }
  size_t spawned() {
    std::lock_guard lk(mu_);
    return spawned_;
  }
  // Runs the waiting jobs (and those they add) until none is left.
  void runWaitingJobs() {
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lk(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  instance::Instance createInstance(const std::string& name, std::function<void(instance::Instance&)> edit = {}) {
    instance::Instance i;
    i.Id = instance::newUUID();
    i.Name = name;
    i.Token = "tok-" + name;
    i.Webhook = receiver_.url();
    i.Events = "CONNECTION,QRCODE,CONTACT";
    if (edit) edit(i);
    auto created = repo_->Create(i);
    EXPECT_TRUE(created) << created.error().message();
    ids_.push_back(i.Id);
    return created ? *created : i;
  }

  std::shared_ptr<parlo::store::sqlstore::Container> openStore() {
    auto c = parlo::store::sqlstore::Container::New(
        {}, cfg_.PostgresAuthDB.empty() ? "sqlite" : "postgres",
        cfg_.PostgresAuthDB.empty() ? "file:" + (dir_ / "dbdata/main.db").string() + "?_pragma=foreign_keys(1)"
                                    : cfg_.PostgresAuthDB);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Saves a device as pairing leaves it.
  static std::shared_ptr<parlo::store::Device> saveLinked(parlo::store::sqlstore::Container& c, const std::string& user,
                                                          uint16_t device, const std::string& pushName = "Tester") {
    auto d = c.NewDevice();
    parlo::types::JID id = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
    id.Device = device;
    d->SetID(id);
    d->SetPushName(pushName);
    d->SetAccount(meridian::testing::testAccount());
    EXPECT_TRUE(d->Save({}));
    return d;
  }

  // A MyClient over an unconnected client, as the client task builds it.
  std::shared_ptr<MyClient> myClientFor(const instance::Instance& i, std::shared_ptr<parlo::store::Device> device) {
    parlo::Client::Environment env;
    env.Service.WebSocketURL = "wss://127.0.0.1:9/ws/chat";
    env.Clock = &clock_;
    auto client = parlo::Client::NewClient(std::move(device), nullptr, env);
    clients_.push_back(client);
    auto m = std::make_shared<MyClient>(runtime_->handlerContext(), client, i, std::vector<std::string>{"CONNECTION"});
    runtime_->setMyClient(i.Id, m);
    return m;
  }

  std::string logText(const std::string& id) {
    const auto& file = loggers_->GetLogger(id).file();
    if (!file) return {};
    std::ifstream in(*file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  instance::Instance stored(const std::string& id) {
    auto r = repo_->GetInstanceByID(id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : instance::Instance{};
  }

  // Moves the fake clock a step at a time until pred holds.
  template <class Pred>
  bool advanceUntil(Pred pred, parlo::util::Duration step = 1s, int maxSteps = 400) {
    for (int i = 0; i < maxSteps; ++i) {
      if (pred()) return true;
      clock_.advance(step);
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  std::unique_ptr<meridian::testing::FreshDatabase> db_;
  std::string name_, dsn_;
  std::shared_ptr<database::Pool> pool_;
  std::unique_ptr<instance::InstanceRepository> repo_;
  std::filesystem::path dir_;
  config::Config cfg_;
  std::unique_ptr<logger::LoggerManager> loggers_;
  meridian::testing::WebhookReceiver receiver_;
  std::unique_ptr<events::webhook::WebhookProducer> webhook_;
  parlo::util::FakeClock clock_;
  Registries registries_;
  std::unique_ptr<parloService> runtime_;
  std::vector<std::string> ids_;
  std::vector<std::shared_ptr<parlo::Client>> clients_;
  std::atomic<int> hour_{12};  // below 0: the zone cannot be read

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::string> shown_;
  size_t spawned_ = 0;
  int running_ = 0;
};

}  // namespace meridian::parlo_service
