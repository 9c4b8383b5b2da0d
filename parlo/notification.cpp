// Server notifications: the dispatcher routes each "notification" node by its type.
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/notifications.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

Notifications::Notifications(ClientCore& core, Connection& conn, AccountCaches& caches, AccountQueries& queries,
                             PreKeys& prekeys, Sender& sender, Linking& linking)
    : core_(core), caches_(&caches), queries_(&queries), prekeys_(&prekeys), sender_(&sender), linking_(&linking) {
  conn.setNodeHandler("notification",
                      [this](const Context& ctx, const NodePtr& node) { handleNotification(ctx, node); });
}

void Notifications::handleNotification(const Context& ctx, const NodePtr& node) {
  auto ack = core_.maybeDeferredAck(ctx, node);
  auto [type, ok] = node->AttrGetter().GetString("type", true);
  bool refused = false;
  if (ok) {
    // Types handled in a task of their own; the rest run in the node's task.
    static const std::map<std::string, Handler, std::less<>> background = {
        {"crsc_continuation", &Notifications::tryHandlePasskeyContinuationNotification},
        {"account_sync", &Notifications::handleAccountSyncNotification},
        {"link_code_companion_reg", &Notifications::tryHandleCodePairNotification},
        // A sync waits on the network: never in the node's task.
        {"server_sync", &Notifications::handleAppStateNotification},
        {"encrypt", &Notifications::handleEncryptNotification},
    };
    static const std::map<std::string, Handler, std::less<>> inline_ = {
        {"passkey_prologue_request", &Notifications::handlePasskeyNotification},
        {"mediaretry", &Notifications::handleMediaRetryNotification},
        {"mex", &Notifications::handleMexNotification},
        {"status", &Notifications::handleStatusNotification},
        {"devices", &Notifications::handleDeviceNotification},
        {"picture", &Notifications::handlePictureNotification},
        {"newsletter", &Notifications::handleNewsletterNotification},
        {"fbid:devices", &Notifications::handleFBDeviceNotification},
        {"privacy_token", &Notifications::handlePrivacyTokenNotification},
    };
    if (type == "w:gp2") {
      // In the node's task: the group cache follows the notifications in their order. A change
      // that a handler refused stays unacknowledged, so the server delivers it again.
      refused = queries_->handleGroupNotification(ctx, node);
    } else if (auto it = background.find(type); it != background.end()) {
      util::spawn([this, self = core_.keepAlive(), ctx, node, fn = it->second] { (this->*fn)(ctx, node); });
    } else if (auto in = inline_.find(type); in != inline_.end()) {
      (this->*(in->second))(ctx, node);
    } else {
      core_.log()->Debugf("Unhandled notification with type {}", type);
    }
  }
  // Group changes are the only type whose handling can hold the acknowledgement back.
  ack(refused);
}

}  // namespace parlo
