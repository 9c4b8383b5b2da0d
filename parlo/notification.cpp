// Server notifications: the dispatcher routes each "notification" node by its type.
#include "parlo/client.h"
#include "parlo/connection.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

void Client::handleNotification(const Context& ctx, const NodePtr& node) {
  auto ack = maybeDeferredAck(ctx, node);
  auto [type, ok] = node->AttrGetter().GetString("type", true);
  bool refused = false;
  if (ok) {
    // Types handled in a task of their own; the rest run in the node's task.
    static const std::map<std::string, Connection::NodeHandler, std::less<>> background = {
        {"crsc_continuation", &Client::tryHandlePasskeyContinuationNotification},
        {"account_sync", &Client::handleAccountSyncNotification},
        {"link_code_companion_reg", &Client::tryHandleCodePairNotification},
        // A sync waits on the network: never in the node's task.
        {"server_sync", &Client::handleAppStateNotification},
        {"encrypt", &Client::handleEncryptNotification},
    };
    static const std::map<std::string, Connection::NodeHandler, std::less<>> inline_ = {
        {"passkey_prologue_request", &Client::handlePasskeyNotification},
        {"mediaretry", &Client::handleMediaRetryNotification},
        {"mex", &Client::handleMexNotification},
        {"status", &Client::handleStatusNotification},
        {"devices", &Client::handleDeviceNotification},
        {"picture", &Client::handlePictureNotification},
        {"newsletter", &Client::handleNewsletterNotification},
        {"fbid:devices", &Client::handleFBDeviceNotification},
        {"privacy_token", &Client::handlePrivacyTokenNotification},
    };
    if (type == "w:gp2") {
      // In the node's task: the group cache follows the notifications in their order. A change
      // that a handler refused stays unacknowledged, so the server delivers it again.
      refused = handleGroupNotification(ctx, node);
    } else if (auto it = background.find(type); it != background.end()) {
      util::spawn([self = shared_from_this(), ctx, node, fn = it->second] { (self.get()->*fn)(ctx, node); });
    } else if (auto in = inline_.find(type); in != inline_.end()) {
      (this->*(in->second))(ctx, node);
    } else {
      Log->Debugf("Unhandled notification with type {}", type);
    }
  }
  // Group changes are the only type whose handling can hold the acknowledgement back.
  ack(refused);
}

}  // namespace parlo
