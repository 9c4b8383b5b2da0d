#pragma once

// The server notifications of one client: the dispatcher that routes each "notification" node
// by its type, and the handlers of the types that are not a part's own (pictures, status,
// account sync, the block list, pre-key counts, device lists, privacy tokens, channels). The
// handlers of linking, app-state and media-retry notifications forward to those parts.
#include "parlo/client.h"
#include "parlo/internal/client_core.h"

namespace parlo {

class Notifications {
 public:
  // Registers the handler of notifications with the connection.
  Notifications(ClientCore& core, Connection& conn, AccountCaches& caches, AccountQueries& queries, PreKeys& prekeys,
                Sender& sender, Linking& linking);
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  using Handler = void (Notifications::*)(const Context&, const NodePtr&);

 private:
  friend class DangerousInternalClient;

  void handleNotification(const Context& ctx, const NodePtr& node);
  void tryHandleCodePairNotification(const Context& ctx, const NodePtr& node);
  void handlePasskeyNotification(const Context& ctx, const NodePtr& node);
  void tryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node);
  void handleAppStateNotification(const Context& ctx, const NodePtr& node);
  void handleMediaRetryNotification(const Context& ctx, const NodePtr& node);
  void handlePictureNotification(const Context& ctx, const NodePtr& node);
  void handleStatusNotification(const Context& ctx, const NodePtr& node);
  void handleAccountSyncNotification(const Context& ctx, const NodePtr& node);
  void handleBlocklist(const Context& ctx, const binary::Node& node);
  void handleEncryptNotification(const Context& ctx, const NodePtr& node);
  void handleDeviceNotification(const Context& ctx, const NodePtr& node);
  void handleFBDeviceNotification(const Context& ctx, const NodePtr& node);
  void handleOwnDevicesNotification(const Context& ctx, const binary::Node& node, const types::JID& from);
  void handlePrivacyTokenNotification(const Context& ctx, const NodePtr& node);
  void handleNewsletterNotification(const Context& ctx, const NodePtr& node);
  void handleMexNotification(const Context& ctx, const NodePtr& node);
  ClientCore& core_;
  AccountCaches* caches_ = nullptr;
  AccountQueries* queries_ = nullptr;
  PreKeys* prekeys_ = nullptr;
  Sender* sender_ = nullptr;
  Linking* linking_ = nullptr;
};

}  // namespace parlo
