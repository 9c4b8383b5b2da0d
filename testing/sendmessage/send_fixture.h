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
#include "testing/skipping_clock.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::testing {

// A protocol client that records what is asked of it; each step can be made to fail.
class FakeSendClient : public SendClient {
 public:
  bool connected = true;
  std::vector<parlo::util::Error> sendErrors;  // failures of the next sends, in order
  std::optional<parlo::util::Error> presenceError, markError, downloadError, groupError;
  std::vector<parlo::types::IsOnWhatsAppResponse> registry;  // answers of IsOnWhatsApp by query
  std::optional<parlo::util::Error> registryError;
  parlo::types::GroupInfo group;
  std::map<std::string, std::string> media;  // direct path -> plaintext

  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::vector<WAWebProtobufsE2E::Message> sent;
  std::vector<parlo::SendRequestExtra> extras;

  bool IsConnected() const override { return connected; }
  std::optional<parlo::types::JID> ID() const override {
    return parlo::types::NewJID("5511900000000", parlo::types::DefaultUserServer);
  }
  std::string GenerateMessageID() const override { return "3EB0GENERATED"; }
  parlo::util::Result<parlo::SendResponse> SendMessage(const parlo::util::Context&, parlo::types::JID to,
                                                       WAWebProtobufsE2E::Message& message,
                                                       const parlo::SendRequestExtra& extra) override {
    std::lock_guard lk(mu);
    calls.push_back("SendMessage " + to.String());
    if (!sendErrors.empty()) {
      auto e = sendErrors.front();
      sendErrors.erase(sendErrors.begin());
      return parlo::util::fail(e);
    }
    sent.push_back(message);
    extras.push_back(extra);
    parlo::SendResponse r;
    r.ID = extra.ID.empty() ? "3EB0LIBRARY" : extra.ID;
    r.ServerID = 77;
    r.Timestamp = parlo::types::Time::Unix(1700000000);
    return r;
  }
  parlo::util::Result<void> SendChatPresence(const parlo::util::Context&, const parlo::types::JID& chat,
                                             const parlo::types::ChatPresence& state,
                                             const parlo::types::ChatPresenceMedia& m) override {
    record("ChatPresence " + chat.String() + " " + state + (m.empty() ? "" : " " + m));
    if (presenceError) return parlo::util::fail(*presenceError);
    return parlo::util::ok();
  }
  parlo::util::Result<void> SendPresence(const parlo::util::Context&, const parlo::types::Presence& state) override {
    record("Presence " + state);
    return parlo::util::ok();
  }
  parlo::util::Result<std::vector<parlo::types::IsOnWhatsAppResponse>> IsOnWhatsApp(
      const parlo::util::Context&, const std::vector<std::string>& phones) override {
    record("IsOnWhatsApp " + (phones.empty() ? std::string() : phones.front()));
    if (registryError) return parlo::util::fail(*registryError);
    std::vector<parlo::types::IsOnWhatsAppResponse> out;
    for (const auto& r : registry) {
      if (!phones.empty() && r.Query == phones.front()) out.push_back(r);
    }
    return out;
  }
  parlo::util::Result<parlo::types::GroupInfo> GetGroupInfo(const parlo::util::Context&,
                                                            const parlo::types::JID& g) override {
    record("GetGroupInfo " + g.String());
    if (groupError) return parlo::util::fail(*groupError);
    return group;
  }
  parlo::util::Result<void> MarkRead(const parlo::util::Context&, const std::vector<std::string>& ids,
                                     parlo::types::Time, const parlo::types::JID& chat, const parlo::types::JID& sender,
                                     const std::vector<parlo::types::ReceiptType>& types) override {
    std::string line = "MarkRead";
    for (const auto& i : ids) line += " " + i;
    line += " chat=" + chat.String() + " sender=" + sender.String();
    for (const auto& t : types) line += " type=" + t;
    record(line);
    if (markError) return parlo::util::fail(*markError);
    return parlo::util::ok();
  }
  parlo::util::Result<parlo::util::Bytes> Download(const parlo::util::Context&,
                                                   const google::protobuf::Message& m) override {
    const auto* f = m.GetDescriptor()->FindFieldByName("directPath");
    const std::string path = f ? m.GetReflection()->GetString(m, f) : std::string();
    record("Download " + path);
    if (downloadError) return parlo::util::fail(*downloadError);
    auto it = media.find(path);
    if (it == media.end()) return parlo::util::fail(parlo::util::Error("no such media"));
    return parlo::util::Bytes(it->second.begin(), it->second.end());
  }
  parlo::util::Result<parlo::UploadResponse> Upload(const parlo::util::Context&, parlo::util::ByteView,
                                                    const parlo::MediaType&) override {
    return parlo::util::fail(parlo::util::Error("uploads are not faked"));
  }
  parlo::util::Result<parlo::UploadResponse> UploadNewsletter(const parlo::util::Context&, parlo::util::ByteView,
                                                              const parlo::MediaType&) override {
    return parlo::util::fail(parlo::util::Error("uploads are not faked"));
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildRevoke(const parlo::types::JID& chat, const parlo::types::JID&,
                                                          const std::string& id) const override {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* p = m->mutable_protocolmessage();
    p->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
    p->mutable_key()->set_remotejid(chat.String());
    p->mutable_key()->set_fromme(true);
    p->mutable_key()->set_id(id);
    return m;
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildEdit(const parlo::types::JID& chat, const std::string& id,
                                                        const WAWebProtobufsE2E::Message& content) const override {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* p = m->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
    p->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
    p->mutable_key()->set_remotejid(chat.String());
    p->mutable_key()->set_fromme(true);
    p->mutable_key()->set_id(id);
    p->mutable_editedmessage()->CopyFrom(content);
    return m;
  }

  std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                                const std::vector<std::string>& options,
                                                                int selectable) const override {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* p = m->mutable_pollcreationmessage();
    p->set_name(name);
    for (const auto& o : options) p->add_options()->set_optionname(o);
    p->set_selectableoptionscount(selectable < 0 || size_t(selectable) > options.size() ? 0 : uint32_t(selectable));
    m->mutable_messagecontextinfo()->set_messagesecret(std::string(32, char(polls++)));
    return m;
  }
  mutable int polls = 1;

  std::vector<std::string> recorded() const {
    std::lock_guard lk(mu);
    return calls;
  }
  void record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

// The runtime as the send and message services see it: it records the starts, reconnects
// and published events; a start can register a client.
class FakeRuntime : public parlo_service::ParloService {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> payloads;  // JSON of CallWebhook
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
    client_ = std::make_shared<FakeSendClient>();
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
    d.clientPointer = [this](const std::string&) -> std::shared_ptr<SendClient> {
      std::lock_guard lk(clientMu_);
      return present_ ? client_ : nullptr;
    };
    d.parloService = &runtime_;
    d.config = &cfg_;
    d.loggerWrapper = loggers_.get();
    d.clock = &clock_;
    d.spawn = [](std::function<void()> job) { job(); };
    return std::make_unique<sendService>(std::move(d));
  }
  void setPresent(bool p) {
    std::lock_guard lk(clientMu_);
    present_ = p;
  }
  std::vector<std::chrono::milliseconds> waits() const { return clock_.waits(); }

  std::filesystem::path logDir_;
  config::Config cfg_;
  std::unique_ptr<logger::LoggerManager> loggers_;
  meridian::testing::SkippingClock clock_;
  FakeRuntime runtime_;
  std::shared_ptr<FakeSendClient> client_;
  std::mutex clientMu_;
  bool present_ = true;
  instance::Instance inst_;
  std::unique_ptr<sendService> service_;
};

}  // namespace meridian::sendmessage::testing
