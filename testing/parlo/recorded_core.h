/*
 * Calls that the client's parts make on their core end up here as entries in lists that a test
 * reads afterwards. A written node is recorded first and then handed to the test's callback, which
 * can play the service's side; an info query is looked up in a table that the test fills
 * beforehand. Operations belonging to the whole client are noted by name and mostly answered with
 * an error, so a part's failure path runs. One mutex guards the lists, the table and the callback,
 * because parts may call from their own tasks. The parts hold references to the core and to each
 * other, so the core is built first and destroyed last, after the tasks have given back their
 * shares of life.
 */
#pragma once

// A client core that records what the parts ask of it, for driving one part of the client alone:
// the nodes written, queued and answered, the acknowledgements, the info queries (answered from a
// table by namespace), the events dispatched and the client's own operations asked for (which it
// refuses). The device store is a real one; the clock a fake one. With it, the parts that
// reception and sending stand on.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/internal/client_core.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/history_worker.h"
#include "parlo/internal/prekeys.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/util/fake_clock.h"
#include "testing/eventually.h"
#include "testing/parlo/client_test_support.h"

namespace parlo::testsupport {

class RecordedCore final : public ClientCore {
 public:
  // An immediate acknowledgement carries the caller's error code and leaves cancelled false; a
  // deferred one has code 0 and takes cancelled from the handler.
  struct Ack {
    binary::Node node;
    int code = 0;
    // For a deferred acknowledgement: whether the handler said it was cancelled.
    bool cancelled = false;
  };

  RecordedCore(std::shared_ptr<store::Device> device, util::FakeClock& clock)
      : device_(std::move(device)), clock_(clock), log_(util::log::Noop()) {
    // The environment points at the same caller-owned clock that clock() returns, so that clock
    // must outlive the core.
    env_.Clock = &clock_;
  }

  // Handed out without the mutex, so change options before a part's task can be reading them.
  ClientOptions& mutableOptions() { return options_; }
  // Answers for info queries, by their namespace; a query of another namespace fails.
  void answerIQ(const std::string& xmlns, binary::Node answer) {
    std::lock_guard lk(mu_);
    // An answer stays in the table and serves repeated queries; a second call for the same
    // namespace replaces it.
    iqAnswers_[xmlns] = std::move(answer);
  }
  // Called with each node written (sendNode, sendNodeAndGetData, queueNodeAndGetData), after it
  // was recorded: a test answers it here, as the service would.
  void onWrite(std::function<void(const binary::Node&)> f) {
    std::lock_guard lk(mu_);
    onWrite_ = std::move(f);
  }

  // How many shares of life (keepAlive) tasks still hold.
  long sharesOut() const { return alive_.use_count() - 1; }

  // These return copies made under the mutex, so a test can walk one while tasks go on recording;
  // later entries need a fresh call.
  std::vector<binary::Node> written() const { return copy(written_); }
  std::vector<binary::Node> replies() const { return copy(replies_); }
  std::vector<Ack> acks() const { return copy(acks_); }
  std::vector<InfoQuery> iqs() const { return copy(iqs_); }
  std::vector<Event> events() const { return copy(events_); }
  std::vector<std::string> operations() const { return copy(operations_); }

  Result<NodePtr> sendIQ(const Context&, InfoQuery query) override {
    std::lock_guard lk(mu_);
    // Recorded before the lookup, so a query that fails with ErrIQNotFound still shows in iqs().
    iqs_.push_back(query);
    auto it = iqAnswers_.find(query.Namespace);
    if (it == iqAnswers_.end()) return util::fail(Error(ErrIQNotFound));
    // The caller gets its own copy of the node, so changes to it do not reach the table.
    return std::make_shared<binary::Node>(it->second);
  }
  Result<void> sendNode(const Context&, const binary::Node& node) override {
    write(node);
    return util::ok();
  }
  Result<util::Bytes> sendNodeAndGetData(const Context&, const binary::Node& node) override {
    write(node);
    return util::Bytes{};
  }
  // The callback parameter is never called here; the write counts as done when this returns.
  Result<util::Bytes> queueNodeAndGetData(const Context&, const binary::Node& node,
                                          std::function<void(const util::Error&)>) override {
    write(node);
    return util::Bytes{};
  }
  void queueNode(const Context&, const binary::Node& node, std::function<void(const util::Error&)>) override {
    write(node);
  }
  // Replies are kept apart from written nodes and do not trigger the onWrite callback.
  void sendReply(const Context&, const binary::Node& node, std::function<void(const util::Error&)>) override {
    std::lock_guard lk(mu_);
    replies_.push_back(node);
  }
  // Nothing is recorded until the returned function runs, so a missing entry in acks() means that
  // the handler has not finished its acknowledgement. Running it twice gives two entries. It
  // captures the core itself and must not run after the core is gone.
  std::function<void(bool)> maybeDeferredAck(const Context&, const NodePtr& node) override {
    return [this, node](bool cancelled) {
      std::lock_guard lk(mu_);
      acks_.push_back({*node, 0, cancelled});
    };
  }
  void sendAck(const Context&, const binary::Node& node, int errorCode) override {
    std::lock_guard lk(mu_);
    acks_.push_back({node, errorCode, false});
  }

  bool dispatchEvent(const Event& evt) override {
    std::lock_guard lk(mu_);
    events_.push_back(evt);
    return false;
  }
  // Both variants record at once on the calling thread, so events() shows the order of the calls
  // and not any effect of queueing.
  void dispatchEventAsync(Event evt) override { dispatchEvent(evt); }
  void dispatchEventInOrder(Event evt) override { dispatchEvent(evt); }

  const std::shared_ptr<store::Device>& store() const override { return device_; }
  const util::log::LoggerPtr& log() const override { return log_; }
  const util::log::LoggerPtr& recvLog() const override { return log_; }
  const util::log::LoggerPtr& sendLog() const override { return log_; }
  util::Clock& clock() const override { return clock_; }
  const ClientEnvironment& environment() const override { return env_; }
  socket::HTTPClient mediaHTTP() const override { return {}; }
  socket::HTTPClient websocketHTTP() const override { return {}; }
  socket::HTTPClient preLoginHTTP() const override { return {}; }
  const ClientOptions& options() const override { return options_; }
  std::atomic<bool>& loggedIn() override { return loggedIn_; }
  std::atomic<bool>& paired() override { return paired_; }
  std::atomic<int>& autoReconnectErrors() override { return reconnectErrors_; }
  std::atomic<util::WallTime>& lastSuccessfulConnect() override { return lastConnect_; }
  std::atomic<uint32_t>& sendActiveReceipts() override { return activeReceipts_; }
  void updateServerTimeOffset(int64_t) override { asked("updateServerTimeOffset"); }
  std::string unifiedSessionID() const override { return {}; }
  // Each copy handed out raises the use count by one: with two tasks holding one, the count is 3
  // and sharesOut() gives 2. A weak reference counts only while it is locked.
  std::shared_ptr<void> keepAlive() override { return alive_; }
  std::weak_ptr<void> weakKeepAlive() override { return alive_; }

  SendOutcome sendMessage(const Context&, types::JID, WAWebProtobufsE2E::Message&,
                          const std::vector<SendRequestExtra>&) override {
    return {SendResponse{}, refuse("sendMessage")};
  }
  SendOutcome sendPeerMessage(const Context&, WAWebProtobufsE2E::Message&) override {
    return {SendResponse{}, refuse("sendPeerMessage")};
  }
  // The counter is raised before use, so a new core gives 3EB0RECORDED1, then 3EB0RECORDED2, which
  // lets a test predict the IDs.
  std::string generateMessageID() const override { return "3EB0RECORDED" + std::to_string(++ids_); }
  bool shouldIncludeReportingToken(const WAWebProtobufsE2E::Message&) const override { return false; }
  std::shared_ptr<WAWebProtobufsE2E::Message> buildUnavailableMessageRequest(const types::JID&, const types::JID&,
                                                                             const std::string&) const override {
    return nullptr;
  }
  Result<void> sendProtocolMessageReceipt(const Context&, const std::string&, const types::ReceiptType&) override {
    return util::fail(refuse("sendProtocolMessageReceipt"));
  }
  void sendUnifiedSession() override { asked("sendUnifiedSession"); }
  // Only the request is noted; nothing is put in the device store, so a test that needs the
  // mapping must store it itself.
  void storeLIDPNMapping(const Context&, const types::JID&, const types::JID&) override { asked("storeLIDPNMapping"); }
  Result<types::events::Message> parseWebMessage(const types::JID&,
                                                 const std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo>&) override {
    return util::fail(refuse("parseWebMessage"));
  }
  Result<void> fetchAppState(const Context&, const std::string&, bool, bool) override {
    return util::fail(refuse("fetchAppState"));
  }
  Result<types::PrivacySettings> tryFetchPrivacySettings(const Context&, bool) override {
    return util::fail(refuse("tryFetchPrivacySettings"));
  }
  // The return type has no room for an error, so the call is noted and default settings come back.
  types::PrivacySettings getPrivacySettings(const Context&) override {
    asked("getPrivacySettings");
    return {};
  }
  Result<std::vector<types::StatusPrivacy>> getStatusPrivacy(const Context&) override {
    return util::fail(refuse("getStatusPrivacy"));
  }
  Result<std::map<types::JID, types::UserInfo>> getUserInfo(const Context&, const std::vector<types::JID>&) override {
    return util::fail(refuse("getUserInfo"));
  }
  Result<std::vector<types::JID>> getUserDevices(const Context&, const std::vector<types::JID>&) override {
    return util::fail(refuse("getUserDevices"));
  }
  Result<util::Bytes> download(const Context&, const google::protobuf::Message&) override {
    return util::fail(refuse("download"));
  }
  Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> downloadHistorySync(
      const Context&, const WAWebProtobufsE2E::HistorySyncNotification&, bool) override {
    return util::fail(refuse("downloadHistorySync"));
  }
  Result<void> deleteMedia(const Context&, const MediaType&, const std::string&, util::ByteView,
                           const std::string&) override {
    return util::fail(refuse("deleteMedia"));
  }

 private:
  // Takes the list by reference so that the copying itself happens under the lock. The mutex is
  // not recursive, so a caller must not hold it already.
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) const {
    std::lock_guard lk(mu_);
    return v;
  }
  void write(const binary::Node& node) {
    std::function<void(const binary::Node&)> answer;
    {
      std::lock_guard lk(mu_);
      written_.push_back(node);
      // Copied under the lock because a test may replace the callback from another thread
      // meanwhile.
      answer = onWrite_;
    }
    // Runs after the lock is released, so the callback may itself use written() or answerIQ()
    // without deadlock. It runs on the writer's thread, before the send returns, so an answer can
    // reach a part before its send call has come back.
    if (answer) answer(node);
  }
  void asked(const std::string& what) {
    std::lock_guard lk(mu_);
    operations_.push_back(what);
  }
  // Notes the name, then builds the error from it: "download" lands in operations() and the error
  // reads "not offered by the recorded core: download". It takes the mutex through asked(), so
  // call it without the lock.
  Error refuse(const std::string& what) {
    asked(what);
    return Error("not offered by the recorded core: " + what);
  }

  std::shared_ptr<store::Device> device_;
  util::FakeClock& clock_;
  util::log::LoggerPtr log_;
  ClientEnvironment env_;
  ClientOptions options_;
  std::atomic<bool> loggedIn_{true};
  std::atomic<bool> paired_{true};
  std::atomic<int> reconnectErrors_{0};
  std::atomic<util::WallTime> lastConnect_{};
  std::atomic<uint32_t> activeReceipts_{0};
  // The number is never read; only the pointer's use count matters.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  mutable std::atomic<int> ids_{0};

  // Guards the fields below it; mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::map<std::string, binary::Node> iqAnswers_;
  std::function<void(const binary::Node&)> onWrite_;
  std::vector<binary::Node> written_;
  std::vector<binary::Node> replies_;
  std::vector<Ack> acks_;
  std::vector<InfoQuery> iqs_;
  std::vector<Event> events_;
  std::vector<std::string> operations_;
};

// The parts that reception and sending stand on, each built against the one recorded core and
// wired as the client wires them.
struct PartsOnCore {
  // The parts refer to each other in a circle, which constructors alone cannot close: the caches
  // need the queries, and the sender and the connection need the receiver, all built later. The
  // setters in the body supply those links, so no part should be used before this constructor
  // returns.
  explicit PartsOnCore(RecordedCore& core)
      : conn(core),
        caches(core),
        queries(core, caches, conn),
        prekeys(core),
        appState(core),
        sender(core, conn, caches, queries, prekeys),
        history(core, sender, queries),
        receiver(core, conn, sender, caches, queries, prekeys, history, appState) {
    caches.setAccountQueries(queries);
    sender.setReceiver(receiver);
    conn.setReceiver(receiver);
  }
  // Members are built in this order whatever the initializer list says, and destroyed in reverse.
  // Keep each part below the ones its constructor takes; the receiver takes all the others and so
  // comes last.
  parlo::Connection conn;
  parlo::AccountCaches caches;
  parlo::AccountQueries queries;
  parlo::PreKeys prekeys;
  parlo::AppStateSync appState;
  parlo::Sender sender;
  parlo::HistoryWorker history;
  parlo::Receiver receiver;
};

// A linked device's recorded core and the parts on it; the parts go once no task of theirs holds
// the core's share of life, as they would go with the client.
class PartsOnCoreFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    core_ = std::make_unique<RecordedCore>(linkedDevice(), clock_);
    // The parts keep to this core, so it must exist before them.
    parts_ = std::make_unique<PartsOnCore>(*core_);
  }
  void TearDown() override {
    // A task still holding a share may be using the parts, so this waits up to kWait before they
    // are destroyed. Running out of time fails the test but lets the teardown go on.
    EXPECT_TRUE(meridian::testing::eventually([&] { return core_->sharesOut() == 0; }, kWait));
    parts_.reset();
    core_.reset();
    ClientFixture::TearDown();
  }

  // Declared before parts_, so that even without the explicit resets the parts would be destroyed
  // first.
  std::unique_ptr<RecordedCore> core_;
  std::unique_ptr<PartsOnCore> parts_;
};

}  // namespace parlo::testsupport
