/*
 * Runs the ceremony endpoints over real HTTP on the loopback address. The fixture's Runtime takes
 * the service's place and owns the store; tests open ceremonies in that store directly, send
 * requests through call(), and check both the answers and what Runtime recorded. Expiry follows a
 * FakeClock shared with the store, and the access log is collected so that it can be searched for
 * tokens.
 */
#include "pkg/passkey/handler/handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "parlo/http/http_client.h"
#include "parlo/util/fake_clock.h"
#include "pkg/passkey/ceremony/store.h"
#include "pkg/server/http_server.h"
#include "pkg/server/middleware.h"

namespace meridian::passkey::handler {
namespace {

using parlo::util::Result;

// The runtime seen from the endpoints: it forwards to the store the way the real one records
// a client's outcome, and fails when told to.
class Runtime : public parlo_service::ParloService {
 public:
  explicit Runtime(parlo::util::Clock& clock) : store(clock) {}
  ceremony::Store store;
  // When set, both passkey calls fail with this text.
  std::optional<std::string> failWith;
  std::vector<parlo::types::WebAuthnResponse> submitted;
  std::vector<std::string> confirmed;

  Result<void> SubmitPasskeyResponse(const std::string& id, const parlo::types::WebAuthnResponse& r) override {
    // Recorded before the failure check, so a test sees that the call arrived even when it fails.
    submitted.push_back(r);
    if (failWith) {
      // The failure goes to the store as well as to the caller, so a later GET shows stage error
      // with this text.
      store.SetError(id, *failWith);
      return parlo::util::fail(parlo::util::Error(*failWith));
    }
    store.SetAwaitingConfirmation(id);
    return parlo::util::ok();
  }
  Result<void> ConfirmPasskey(const std::string& id) override {
    confirmed.push_back(id);
    // Unlike a failed response, this leaves the stored state as it was.
    if (failWith) return parlo::util::fail(parlo::util::Error(*failWith));
    store.SetConfirmed(id);
    return parlo::util::ok();
  }
  ceremony::Store& PasskeyCeremonyStore() override { return store; }

  // The endpoints call none of the methods from here on.
  Result<void> StartInstance(const std::string&) override { return parlo::util::ok(); }
  void StartClient(parlo_service::ClientData) override {}
  Result<void> ReconnectClient(const std::string&) override { return parlo::util::ok(); }
  Result<void> DisconnectClient(const std::string&) override { return parlo::util::ok(); }
  Result<void> UpdateInstanceSettings(const std::string&) override { return parlo::util::ok(); }
  Result<void> UpdateInstanceAdvancedSettings(const std::string&) override { return parlo::util::ok(); }
  Result<void> ClearInstanceCache(const std::string&, const std::string&) override { return parlo::util::ok(); }
  Result<void> ForceUpdateJid(const std::string&, const std::string&) override { return parlo::util::ok(); }
  std::optional<parlo_service::PasskeyState> PasskeyStateByInstance(const std::string&) override { return {}; }
  Result<void> DeleteDevice(const instance::Instance&) override { return parlo::util::ok(); }
  void CallWebhook(const instance::Instance&, std::string_view, std::string_view) override {}
  void CallWebhook(const instance::Instance&, std::string_view, const parlo_service::EncodedEvent&) override {}
  void SendToGlobalQueues(std::string_view, std::string_view, std::string_view) override {}
  void ConnectOnStartup(const std::string&) override {}
};

class PasskeyEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines arrive off the test's thread while the test may read the log, hence the lock.
    engine.use(server::accessLog([this](std::string_view line) {
      std::lock_guard lk(logMu);
      accessLog += line;
    }));
    RegisterRoutes(engine, runtime);
    server = std::make_unique<server::HttpServer>(engine);
    // Port 0 takes a free port; listening before the thread starts lets call() use port() as soon
    // as SetUp ends.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->serve(); });
  }
  void TearDown() override {
    (void)server->shutdown(std::chrono::seconds(5));
    serving.join();
  }
  parlo::http::Response call(const std::string& method, const std::string& path, std::string body = "") {
    parlo::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/passkey-ceremony" + path;
    req.body = std::move(body);
    // POST /confirm is sent without a body and so without a content type.
    if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto r = parlo::http::perform({}, req);
    EXPECT_TRUE(r) << r.error().message();
    // After a transport failure the caller gets an empty response, so its own checks can run
    // without reading a missing value.
    return r.value_or(parlo::http::Response{});
  }

  parlo::util::FakeClock clock;
  Runtime runtime{clock};
  server::Engine engine;
  std::mutex logMu;
  std::string accessLog;
  std::unique_ptr<server::HttpServer> server;
  std::thread serving;
};

// rawId is Base64 for the bytes 1, 2, 3, which the first test compares.
const std::string kAssertion =
    R"({"id":"cred","rawId":"AQID","type":"public-key","response":{"clientDataJSON":"e30","authenticatorData":"AA","signature":"AQ"}})";

TEST_F(PasskeyEndpoints, CeremonyRunsThroughItsStages) {
  auto token = runtime.store.Start("inst-1", R"({"challenge":"AAEC","timeout":60000})");
  auto r = call("GET", "/" + token);
  EXPECT_EQ(r.status, 200);
  // The options come back as a JSON object, not as a quoted string.
  EXPECT_EQ(r.body, R"({"publicKey":{"challenge":"AAEC","timeout":60000},"skipHandoffUX":false,"stage":"challenge"})");

  r = call("POST", "/" + token + "/response", kAssertion);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(runtime.submitted.size(), 1u);
  EXPECT_EQ(runtime.submitted[0].ID, "cred");
  EXPECT_EQ(runtime.submitted[0].RawID, (std::vector<uint8_t>{1, 2, 3}));
  // publicKey is gone: SetAwaitingConfirmation cleared it.
  EXPECT_EQ(call("GET", "/" + token).body, R"({"skipHandoffUX":false,"stage":"awaiting_confirmation"})");

  // No endpoint sets the code; it reaches pollers through the store.
  runtime.store.SetConfirmation("inst-1", "ABCD-EFGH", false);
  EXPECT_EQ(call("GET", "/" + token).body, R"({"code":"ABCD-EFGH","skipHandoffUX":false,"stage":"confirmation"})");
  r = call("POST", "/" + token + "/confirm");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(runtime.confirmed, std::vector<std::string>{"inst-1"});
  // SetConfirmed changes the stage and clears the error only, so the code stays.
  EXPECT_EQ(call("GET", "/" + token).body, R"({"code":"ABCD-EFGH","skipHandoffUX":false,"stage":"confirmed"})");

  // The token is the ceremony's only credential: the access log shows where it was.
  std::lock_guard lk(logMu);
  EXPECT_EQ(accessLog.find(token), std::string::npos) << accessLog;
  EXPECT_NE(accessLog.find("/passkey-ceremony/:token/confirm"), std::string::npos) << accessLog;
}

TEST_F(PasskeyEndpoints, RefusedRequests) {
  auto token = runtime.store.Start("inst-1", R"({"challenge":"AAEC"})");

  // Refused by the handler before the runtime is called, so the stage stays at challenge and the
  // same token can be used below.
  auto r = call("POST", "/" + token + "/response", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("\"error\""), std::string::npos);
  EXPECT_TRUE(runtime.submitted.empty());
  EXPECT_EQ(runtime.store.StateByInstance("inst-1")->state.Stage, "challenge");

  // *path is the first character, a null for GET's empty path, so the GET carries no body.
  for (auto [method, path] : {std::pair{"GET", ""}, {"POST", "/response"}, {"POST", "/confirm"}}) {
    r = call(method, "/" + std::string(64, 'a') + path, *path ? kAssertion : "");
    EXPECT_EQ(r.status, 404) << method << path;
    EXPECT_EQ(r.body, R"({"error":"ceremony not found or expired"})");
  }

  // A client that refuses the assertion: the failure is answered and recorded for pollers.
  runtime.failWith = "failed to send passkey response: boom";
  r = call("POST", "/" + token + "/response", kAssertion);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed to send passkey response: boom"})");
  // SetError keeps PublicKey, so the options stand beside the error.
  EXPECT_EQ(
      call("GET", "/" + token).body,
      R"({"error":"failed to send passkey response: boom","publicKey":{"challenge":"AAEC"},"skipHandoffUX":false,"stage":"error"})");
}

TEST_F(PasskeyEndpoints, CeremonyExpiresAfterFiveIdleMinutes) {
  auto token = runtime.store.Start("inst-1", "{}");
  clock.advance(std::chrono::minutes(4));
  // Set at minute 4, the new expiry is minute 9: alive at 8, expired at 10.
  runtime.store.SetConfirmation("inst-1", "ABCD-EFGH", false);  // a change gives it five more
  clock.advance(std::chrono::minutes(4));
  EXPECT_EQ(call("GET", "/" + token).status, 200);
  clock.advance(std::chrono::minutes(2));
  // With the GET last, the POSTs find the entry still stored, and InstanceForToken has to reject
  // it by its expiry; the GET's Lookup then prunes it.
  for (auto [method, path] : {std::pair{"POST", "/confirm"}, {"POST", "/response"}, {"GET", ""}}) {
    EXPECT_EQ(call(method, "/" + token + path, *path ? kAssertion : "").status, 404) << method << path;
  }
  EXPECT_TRUE(runtime.confirmed.empty());
}

}  // namespace
}  // namespace meridian::passkey::handler
