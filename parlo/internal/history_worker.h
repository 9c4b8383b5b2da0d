#pragma once

// The history sync of one client: the queue of history-sync notifications and the one worker
// that takes them in order, with the steps that store what a chunk of history carries beside
// its messages. The public download of a chunk is Client's.
#include <atomic>
#include <memory>

#include "parlo/client.h"
#include "parlo/internal/client_core.h"
#include "parlo/util/channel.h"

namespace WAWebProtobufsHistorySync {
class HistorySync;
class GlobalSettings;
}  // namespace WAWebProtobufsHistorySync

namespace parlo {

class HistoryWorker {
 public:
  HistoryWorker(ClientCore& core, Sender& sender, AccountQueries& queries)
      : core_(core), sender_(&sender), queries_(&queries) {}
  HistoryWorker(const HistoryWorker&) = delete;
  HistoryWorker& operator=(const HistoryWorker&) = delete;

  using HistorySyncQueue = util::Channel<std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification>>;
  void enqueueHistorySyncNotification(const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif);
  void storeHistorySync(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);

 private:
  friend class DangerousInternalClient;
  void startHistorySyncWorker();
  // Runs while weak (the client owning this part) can be locked.
  void handleHistorySyncNotificationLoop(const std::weak_ptr<void>& weak, HistorySyncQueue queue);
  void storeHistoricalMessageSecrets(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);
  void storeHistoricalPNLIDMappings(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);
  void storeGlobalSettings(const Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  friend class Client;
  ClientCore& core_;
  Sender* sender_ = nullptr;
  AccountQueries* queries_ = nullptr;
  // The worker starts with the first notification; the client's destructor closes the queue,
  // which ends a worker that outlives the client.
  HistorySyncQueue historySyncNotifications_{32};
  std::atomic<bool> historySyncHandlerStarted_{false};
};

}  // namespace parlo
