#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "parlo/types/json.h"
#include "pkg/logger/logger.h"
#include "pkg/passkey/ceremony/store.h"
#include "pkg/sendMessage/service.h"
#include "testing/instance/fake_client.h"
#include "testing/skipping_clock.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::testing {

using meridian::testing::FakeClient;

// The runtime as the send and message services see it: it records the starts, reconnects
// and published events; a start can register a client.
class FakeRuntime : public parlo_service::ParloService {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> payloads;  // JSON of CallWebhook
  std::vector<std::string> events;    // "<event> <chat>" handed beside the text, when it was
  std::optional<parlo::util::Error> startError;
  std::function<void(const std::string&)> onStart;

  parlo::util::Result<void> StartInstance(const std::string& id) override {
    record("StartInstance " + id);
    if (startError) return parlo::util::fail(*startError);
    if (onStart) onStart(id);
    return parlo::util::ok();
  }
  void StartClient(parlo_service::ClientData) override {}
  parlo::util::Result<void> ReconnectClient(const std::string& id) override {
    record("ReconnectClient " + id);
    return parlo::util::ok();
  }
  parlo::util::Result<void> DisconnectClient(const std::string&) override { return parlo::util::ok(); }
  parlo::util::Result<void> UpdateInstanceSettings(const std::string&) override { return parlo::util::ok(); }
  parlo::util::Result<void> UpdateInstanceAdvancedSettings(const std::string&) override { return parlo::util::ok(); }
  parlo::util::Result<void> ClearInstanceCache(const std::string&, const std::string&) override {
    return parlo::util::ok();
  }
  parlo::util::Result<void> ForceUpdateJid(const std::string&, const std::string&) override {
    return parlo::util::ok();
  }
  std::optional<parlo_service::PasskeyState> PasskeyStateByInstance(const std::string&) override {
    return std::nullopt;
  }
  void CallWebhook(const instance::Instance& i, std::string_view queue, std::string_view json) override {
    std::lock_guard lk(mu);
    calls.push_back("CallWebhook " + i.Id + " " + std::string(queue));
    payloads.emplace_back(json);
  }
  void CallWebhook(const instance::Instance& i, std::string_view queue,
                   const parlo_service::EncodedEvent& event) override {
    {
      std::lock_guard lk(mu);
      events.push_back(event.event + " " + event.chat);
    }
    CallWebhook(i, queue, std::string_view(*event.text));
  }
  void SendToGlobalQueues(std::string_view type, std::string_view, std::string_view id) override {
    record("SendToGlobalQueues " + std::string(type) + " " + std::string(id));
  }
  void ConnectOnStartup(const std::string&) override {}
  passkey::ceremony::Store& PasskeyCeremonyStore() override { return ceremonies_; }
  parlo::util::Result<void> SubmitPasskeyResponse(const std::string&, const parlo::types::WebAuthnResponse&) override {
    return parlo::util::ok();
  }
  parlo::util::Result<void> ConfirmPasskey(const std::string&) override { return parlo::util::ok(); }
  parlo::util::Result<void> DeleteDevice(const instance::Instance&) override { return parlo::util::ok(); }

  std::vector<std::string> recorded() {
    std::lock_guard lk(mu);
    return calls;
  }
  void record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }

 private:
  passkey::ceremony::Store ceremonies_;
};

// The send service over a fake client and runtime, with time that skips every wait.
class SendServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ =
        std::filesystem::temp_directory_path() / ("send-service-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    cfg_.LogDirectory = logDir_.string();
    cfg_.CheckUserExists = false;
    cfg_.WebhookFiles = false;
    loggers_ = std::make_unique<logger::LoggerManager>(cfg_);
    client_ = std::make_shared<FakeClient>();
    inst_.Id = "9a7c3c2e-0000-4000-8000-000000000001";
    inst_.Name = "alice";
    inst_.Token = "tok-alice";
    service_ = makeService();
  }
  void TearDown() override {
    service_.reset();
    loggers_.reset();
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }

  std::unique_ptr<sendService> makeService() {
    SendServiceDeps d;
    d.clientPointer = [this](const std::string&) -> std::shared_ptr<InstanceClient> {
      std::lock_guard lk(clientMu_);
      ++lookups_;
      return present_ ? client_ : nullptr;
    };
    d.parloService = &runtime_;
    d.config = &cfg_;
    d.loggerWrapper = loggers_.get();
    d.clock = &clock_;
    d.spawn = [](std::function<void()> job) { job(); };
    d.polls = polls_;
    return std::make_unique<sendService>(std::move(d));
  }
  void setPresent(bool p) {
    std::lock_guard lk(clientMu_);
    present_ = p;
  }
  std::vector<std::chrono::milliseconds> waits() const { return clock_.waits(); }
  // The registry lookups of the client since the last call, which starts the count again.
  int takeLookups() {
    std::lock_guard lk(clientMu_);
    return std::exchange(lookups_, 0);
  }

  std::filesystem::path logDir_;
  config::Config cfg_;
  std::unique_ptr<logger::LoggerManager> loggers_;
  meridian::testing::SkippingClock clock_;
  FakeRuntime runtime_;
  std::shared_ptr<FakeClient> client_;
  std::mutex clientMu_;
  bool present_ = true;
  int lookups_ = 0;
  instance::Instance inst_;
  // Where sent polls keep their options; none by default.
  poll::PollService* polls_ = nullptr;
  std::unique_ptr<sendService> service_;
};

}  // namespace meridian::sendmessage::testing
