#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/client.h"
#include "parlo/util/context.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/instance/model.h"
#include "pkg/message/model.h"
#include "pkg/parlo/service/cache.h"
#include "pkg/parlo/service/handler_context.h"

namespace meridian::parlo_service {

class Envelope;

// The state the event handler, the QR task and the presence task work on for one run of an
// instance's client. The instance record and the delivery switches are replaced by settings
// updates while the tasks read them, so they are read as copies under a lock.
class MyClient : public std::enable_shared_from_this<MyClient> {
 public:
  MyClient(const HandlerContext& context, std::shared_ptr<parlo::Client> client, instance::Instance instance,
           std::vector<std::string> subscriptions);

  const HandlerContext& context;
  const std::shared_ptr<parlo::Client> WAClient;
  std::atomic<uint32_t> eventHandlerID{1};
  const std::string userID;
  const std::string token;
  std::atomic<int64_t> qrcodeCount{0};
  // The receipts already recorded ("<instance>_<message id>_<state>"), for 30 minutes each.
  ExpiringCache<bool> processedMessages;

  instance::Instance Instance() const;
  void setInstance(instance::Instance i);
  // Replaces the record, the delivery switches and the subscriptions at once.
  void updateSettings(instance::Instance i, std::vector<std::string> subscriptions);
  std::vector<std::string> subscriptions() const;
  // Changes fields of the live record in place.
  template <class F>
  void changeInstance(F&& f) {
    parlo::util::MutexLock lk(mu_);
    f(instance_);
  }

  // Every event of the client passes through here, on the task that dispatches it. False
  // when the event could not be kept: the client then leaves its message unacknowledged, and
  // the service delivers it again.
  bool myEventHandler(const parlo::Event& evt);
  // An event a full sync or recovery of app state built without dispatching it: only the
  // instance's own tables take it (labels), and nothing is published, except for the
  // account's push name, which is handled as when it changes (its "Connected").
  void fullSyncEvent(const parlo::Event& evt);
  // Starts the QR task for one batch of codes and returns at once. Between two codes the
  // batch is a timer of the clock, not a waiting thread: a fleet linking at once would
  // otherwise hold a thread per instance for each batch's first minute.
  void handleQRCodes(std::vector<std::string> codes);
  // Ends the wait of the running batch at once: a linked device has no code left to show.
  void wakeQRTask();
  // Ends a batch of codes: clears the stored code, publishes "QRTimeout" and stops the run.
  void teardownQR(const std::string& reason, bool forceLogout);

  // Publishes env as the instance's "LoggedOut" event with the reason added to its data.
  void publishLoggedOut(Envelope& env, const std::string& reason, const instance::Instance& inst);
  // Writes one message row in the background when the process keeps messages.
  void persistMessageAsync(message::Message row);
  // Moves the instance's stored rows of these message ids on to the status, in one
  // background task; ids without a row get none, except the client's own recent sends
  // (`sent`), which have no row before their first receipt.
  void updateStatusesAsync(std::vector<std::string> messageIds, std::vector<std::string> sent, std::string timestamp,
                           std::string status, std::string source);
  // The same before it returns: the row of a received message is in the store before the
  // receipt that follows its handling tells the service it arrived, so that a crash between
  // the two cannot lose a message the service will not send again. A failed write is logged
  // and returned.
  [[nodiscard]] parlo::util::Result<void> persistMessage(message::Message row);
  // True when an undecryptable message may reconnect the client now, and marks the time: any
  // contact can send such a message, so at most one reconnect of the instance per 10 minutes
  // follows from them, whichever run of its client they reach.
  bool takeUndecryptableReconnect();
  // Completes, encodes and hands an envelope to delivery. False when it could not be encoded.
  bool dispatch(Envelope& env, const std::string& tokenOverride = "");
  // The envelope with the instance's token, id and name, as JSON; none (logged) when it
  // cannot be written.
  std::optional<std::string> stampAndEncode(Envelope& env, const std::string& instanceToken,
                                            const std::string& instanceName, std::string_view what);

 private:
  bool handle(const parlo::Event& evt);
  struct QRBatch;
  // Shows the batch's next code and sets the timer for the one after, or ends the batch once
  // its last code's time is over.
  void runQRStep(const std::shared_ptr<QRBatch>& batch);
  bool linked() const;

  mutable parlo::util::Mutex mu_;
  instance::Instance instance_ GUARDED_BY(mu_);
  std::string webhookUrl_ GUARDED_BY(mu_), rabbitmqEnable_ GUARDED_BY(mu_), natsEnable_ GUARDED_BY(mu_),
      websocketEnable_ GUARDED_BY(mu_);
  std::vector<std::string> subscriptions_ GUARDED_BY(mu_);
  std::shared_ptr<QRBatch> qrBatch_ GUARDED_BY(mu_);  // the latest batch
};

}  // namespace meridian::parlo_service
