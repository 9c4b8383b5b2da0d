/*
 * Runs the instance REST API end to end for tests: real HTTP requests go through routing,
 * authentication, handler, service and repository to a private PostgreSQL database, while the
 * runtime underneath is a recorder. A test sets the runtime's public fields, sends requests with
 * call() or create(), then compares the answer, the stored rows and the recorded call lines. The
 * service and the recorder share one registry, so a client registered by a recorded start is
 * visible to the service. SetUp() must have finished before any helper is used, and a rebuild
 * replaces the recorder together with its settings.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <pqxx/pqxx>

#include "parlo/http/http_client.h"
#include "pkg/database/migrate.h"
#include "pkg/instance/handler.h"
#include "pkg/instance/repository.h"
#include "pkg/instance/service.h"
#include "pkg/middleware/middleware.h"
#include "pkg/passkey/ceremony/store.h"
#include "pkg/routes/routes.h"
#include "pkg/server/engine.h"
#include "pkg/server/http_server.h"
#include "testing/fresh_database.h"
#include "testing/instance/fake_client.h"
#include "testing/service_env.h"
#include "testing/skipping_clock.h"

namespace meridian::instance::testing {

using meridian::testing::FakeClient;

// The runtime as the service sees it: every call is recorded; StartInstance can bring a
// client to life the way the real runtime's client task would.
class RecordingRuntime : public parlo_service::ParloService {
 public:
  explicit RecordingRuntime(parlo_service::Registries& reg) : registries(reg) {}

  parlo_service::Registries& registries;
  // Guards calls and started, which are written from whichever thread runs the service, usually
  // the HTTP server's. The scripted fields below are read without it, so set them before sending
  // the request that uses them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<parlo_service::ClientData> started;
  bool running = false;  // UpdateInstanceSettings succeeds
  // While set, each StartInstance fails with this error and registers no client, even if
  // clientOnStart is also set.
  std::optional<parlo::util::Error> startError;
  std::shared_ptr<FakeClient> clientOnStart;  // registered by StartInstance
  // Handed back for whatever id is asked; empty means no passkey state.
  std::optional<parlo_service::PasskeyState> passkey;

  parlo::util::Result<void> StartInstance(const std::string& id) override {
    // Recorded before the outcome is decided, so a failed start still shows up in the calls. For
    // id "abc" the line is "StartInstance abc".
    record("StartInstance " + id);
    if (startError) return parlo::util::fail(*startError);
    if (clientOnStart) registries.setClient(id, clientOnStart);
    return parlo::util::ok();
  }
  void StartClient(parlo_service::ClientData data) override {
    // Must come before the lock below: record() takes the same non-recursive mutex, and calling it
    // with the lock held would deadlock.
    record("StartClient " + data.Instance.Id);
    std::lock_guard lk(mu);
    started.push_back(std::move(data));
  }
  parlo::util::Result<void> ReconnectClient(const std::string& id) override {
    record("ReconnectClient " + id);
    return parlo::util::ok();
  }
  parlo::util::Result<void> DisconnectClient(const std::string& id) override {
    record("DisconnectClient " + id);
    return parlo::util::ok();
  }
  parlo::util::Result<void> UpdateInstanceSettings(const std::string& id) override {
    record("UpdateInstanceSettings " + id);
    // With running left false, id "abc" yields the error "instance abc not found in runtime"; the
    // attempt is recorded either way.
    if (running) return parlo::util::ok();
    return parlo::util::fail(parlo::util::Error("instance " + id + " not found in runtime"));
  }
  parlo::util::Result<void> UpdateInstanceAdvancedSettings(const std::string& id) override {
    record("UpdateInstanceAdvancedSettings " + id);
    if (running) return parlo::util::ok();
    return parlo::util::fail(parlo::util::Error("instance " + id + " not found in runtime"));
  }
  parlo::util::Result<void> ClearInstanceCache(const std::string& id, const std::string& token) override {
    record("ClearInstanceCache " + id + " " + token);
    return parlo::util::ok();
  }
  parlo::util::Result<void> ForceUpdateJid(const std::string& id, const std::string& number) override {
    record("ForceUpdateJid " + id + " " + number);
    return parlo::util::ok();
  }
  std::optional<parlo_service::PasskeyState> PasskeyStateByInstance(const std::string& id) override {
    record("PasskeyStateByInstance " + id);
    return passkey;
  }
  parlo::util::Result<void> DeleteDevice(const Instance& i) override {
    record("DeleteDevice " + i.Id);
    return parlo::util::ok();
  }

  // Keeps the instance id and queue but drops the payload. Both overloads write the same line, so
  // a test cannot tell from it which one was called.
  void CallWebhook(const Instance& i, std::string_view queue, std::string_view) override {
    record("CallWebhook " + i.Id + " " + std::string(queue));
  }
  void CallWebhook(const Instance& i, std::string_view queue, const parlo_service::EncodedEvent&) override {
    record("CallWebhook " + i.Id + " " + std::string(queue));
  }
  void SendToGlobalQueues(std::string_view type, std::string_view, std::string_view id) override {
    record("SendToGlobalQueues " + std::string(type) + " " + std::string(id));
  }
  void ConnectOnStartup(const std::string& name) override { record("ConnectOnStartup " + name); }
  // Hands out the recorder's own store and leaves no line in the calls.
  meridian::passkey::ceremony::Store& PasskeyCeremonyStore() override { return ceremonies; }
  parlo::util::Result<void> SubmitPasskeyResponse(const std::string& id,
                                                  const parlo::types::WebAuthnResponse&) override {
    record("SubmitPasskeyResponse " + id);
    return parlo::util::ok();
  }
  parlo::util::Result<void> ConfirmPasskey(const std::string& id) override {
    record("ConfirmPasskey " + id);
    return parlo::util::ok();
  }

  // Returns a copy made under the lock, so a test can inspect it while the server thread goes on
  // recording.
  std::vector<std::string> recorded() {
    std::lock_guard lk(mu);
    return calls;
  }

 private:
  meridian::passkey::ceremony::Store ceremonies;
  void record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

// A status of 0 means that no HTTP answer arrived. json() parses the body anew on each call and
// throws if it is not valid JSON.
struct Answer {
  long status = 0;
  std::string body;
  boost::json::value json() const { return boost::json::parse(body); }
};

// A private database, the whole instance stack over it and the REST routes on a loopback
// HTTP server.
class InstanceApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kAdminKey = "admin-key-0123";

  void SetUp() override {
    auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    // Skips the test when no database URL is available. TearDown() still runs after a skip, with
    // db_ null.
    if (!url) GTEST_SKIP();
    db_ = std::make_unique<meridian::testing::FreshDatabase>(*url, "meridian_instance");
    name_ = db_->name();
    dsn_ = db_->dsn();
    auto pool = database::Pool::open(dsn_);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
    ASSERT_TRUE(database::migrateMainTables(*pool_));

    // Named after the database, so the log folder is tied to this test's own database.
    logDir_ = std::filesystem::temp_directory_path() / name_;
    cfg_.GlobalApiKey = kAdminKey;
    cfg_.LogDirectory = logDir_.string();
    cfg_.OsName = "TestOS";
    cfg_.ClientName = "client-a";
    build(true);
  }

  // (Re)builds the stack; without a runtime when `withRuntime` is false.
  void build(bool withRuntime) {
    if (server_) (void)server_->shutdown(std::chrono::seconds(5));
    // The thread has to be joined before serving_ is assigned again below, because assigning to a
    // joinable std::thread terminates the process. Shutdown comes first so that serve() can
    // return.
    if (serving_.joinable()) serving_.join();
    server_.reset();
    // Recorded calls and scripted answers start afresh here, whereas registries_, clock_ and the
    // database rows carry over from the previous build.
    runtime_ = std::make_unique<RecordingRuntime>(registries_);
    loggers_ = logger::NewLoggerManager(cfg_);
    repo_ = NewInstanceRepository(pool_);
    ServiceOptions opts;
    opts.clock = &clock_;
    opts.stopOffer = std::chrono::milliseconds(50);
    // Runs the job on the calling thread, so work the service hands to spawn has finished by the
    // time spawn returns.
    opts.spawn = [](std::function<void()> job) { job(); };
    // Without a runtime the service gets a null pointer, but runtime_ itself still exists and can
    // be inspected.
    service_ = NewInstanceService(*repo_, registries_, withRuntime ? runtime_.get() : nullptr, cfg_, *loggers_, opts);
    auth_ = middleware::NewMiddleware(cfg_, *service_);
    handler_ = NewInstanceHandler(*service_, cfg_);
    engine_ = server::newEngine([](std::string_view) {});
    routes::Routes r;
    r.authMiddleware = auth_.get();
    r.instanceHandler = handler_.get();
    r.AssignRoutes(*engine_);
    server_ = std::make_unique<server::HttpServer>(*engine_);
    // Port 0 lets the system pick a free port, which call() reads back through port(). If
    // listening fails, the assertion returns before the thread starts, leaving nothing to join.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }

  void TearDown() override {
    if (server_) (void)server_->shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
    server_.reset();
    if (!db_) return;
    // Connections are closed before db_ goes, since PostgreSQL by default refuses to drop a
    // database that still has sessions.
    pool_->close();
    pool_.reset();
    db_.reset();
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }

  // Sends one blocking request to the loopback server. An empty key leaves out the apikey header
  // altogether, and an empty body leaves out Content-Type. A transport failure marks the test as
  // failed without stopping it and returns an Answer with status 0.
  Answer call(const std::string& method, const std::string& path, const std::string& key, const std::string& body = "",
              const std::string& contentType = "application/json") {
    parlo::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    if (!key.empty()) req.headers.emplace_back("apikey", key);
    if (!body.empty()) req.headers.emplace_back("Content-Type", contentType);
    req.body = body;
    auto res = parlo::http::perform(parlo::util::Context(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return {};
    return {res->status, res->body};
  }

  // An instance created through the API.
  Instance create(const std::string& name, const std::string& token, const std::string& extra = "") {
    // The values are pasted in unescaped, so they must not contain quotes, and extra must begin
    // with its own comma: name "a", token "t" and extra ,"x":1 give
    // {"name":"a","token":"t","x":1}.
    auto a = call("POST", "/instance/create", kAdminKey,
                  "{\"name\":\"" + name + "\",\"token\":\"" + token + "\"" + extra + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    // Reads the instance back through the repository instead of the answer, so the caller gets
    // what was really stored. If it is missing, the test fails but continues with a default
    // Instance.
    auto stored = repo_->GetInstanceByToken(token);
    EXPECT_TRUE(stored);
    return stored ? *stored : Instance{};
  }

  // For queries that yield exactly one row; exec1 throws on any other count.
  pqxx::row one(const std::string& sql) {
    auto lease = pool_->acquire();
    pqxx::nontransaction tx(**lease);
    return tx.exec1(sql);
  }
  // For statements that return no rows; exec0 throws if some come back. A nontransaction has no
  // commit step, so the change is visible to the next request at once.
  void exec(const std::string& sql) {
    auto lease = pool_->acquire();
    pqxx::nontransaction tx(**lease);
    tx.exec0(sql);
  }

  // Comes from the clock that build() gives the service.
  std::vector<std::chrono::milliseconds> sleeps() { return clock_.waits(); }

  std::unique_ptr<meridian::testing::FreshDatabase> db_;
  std::string name_, dsn_;
  std::filesystem::path logDir_;
  std::shared_ptr<database::Pool> pool_;
  config::Config cfg_;
  parlo_service::Registries registries_;
  std::unique_ptr<RecordingRuntime> runtime_;
  std::unique_ptr<logger::LoggerManager> loggers_;
  std::unique_ptr<InstanceRepository> repo_;
  std::unique_ptr<InstanceService> service_;
  std::unique_ptr<middleware::Middleware> auth_;
  std::unique_ptr<InstanceHandler> handler_;
  std::unique_ptr<server::Engine> engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
  meridian::testing::SkippingClock clock_;
};

// The expected error body for comparing with Answer::body as text: err("x") gives {"error":"x"}.
// The text is not escaped.
inline std::string err(const std::string& text) { return "{\"error\":\"" + text + "\"}"; }

}  // namespace meridian::instance::testing
