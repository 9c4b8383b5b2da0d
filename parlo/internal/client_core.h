#pragma once

// What the parts of a client need of it, and all they reach of it: the request steps, event
// dispatch, the device store, the logs, the clock, the environment and HTTP settings, the
// options, the login flags, and the few operations of the client's own that parts use. Client
// implements it; a part takes it and the sibling parts it uses in its constructor, so a part can
// be built and driven alone against another implementation.
//
// Thread rules: every step may be called from any task; the references returned stay valid for
// the core's lifetime.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/client_fwd.h"
#include "parlo/client_options.h"
#include "parlo/client_types.h"
#include "parlo/errors.h"
#include "parlo/media_types.h"
#include "parlo/send_types.h"
#include "parlo/socket/websocket.h"
#include "parlo/store/device.h"
#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/types/user.h"
#include "parlo/util/clock.h"
#include "parlo/util/context.h"
#include "parlo/util/log/log.h"

namespace google::protobuf {
class Message;
}

namespace parlo {

using util::Context;
using util::Result;
using NodePtr = std::shared_ptr<binary::Node>;

class ClientCore {
 public:
  using SendOutcome = std::pair<SendResponse, std::optional<Error>>;

  virtual ~ClientCore() = default;

  // ---- Requests ----
  virtual Result<NodePtr> sendIQ(const Context& ctx, InfoQuery query) = 0;
  virtual Result<void> sendNode(const Context& ctx, const binary::Node& node) = 0;
  virtual Result<util::Bytes> sendNodeAndGetData(const Context& ctx, const binary::Node& node) = 0;
  // As sendNodeAndGetData without waiting for the write, for a node whose answer is awaited
  // anyway: failed (under the same limits as queueNode's) is told when the write fails.
  virtual Result<util::Bytes> queueNodeAndGetData(const Context& ctx, const binary::Node& node,
                                                  std::function<void(const util::Error&)> failed) = 0;
  // Queues the node's frame in its turn without waiting for the write; failed (which must not
  // send on the socket: it may run under the socket's write lock or on the I/O runtime) is told
  // when the node could not be queued or written.
  virtual void queueNode(const Context& ctx, const binary::Node& node,
                         std::function<void(const util::Error&)> failed) = 0;
  // An acknowledgement or receipt: queued (see queueNode), or with SynchronousAck written before
  // this returns.
  virtual void sendReply(const Context& ctx, const binary::Node& node,
                         std::function<void(const util::Error&)> failed) = 0;
  // Acknowledgements: at once in the background, or (SynchronousAck) by the returned function
  // after handling, unless it is told a handler failed.
  virtual std::function<void(bool cancelled)> maybeDeferredAck(const Context& ctx, const NodePtr& node) = 0;
  virtual void sendAck(const Context& ctx, const binary::Node& node, int errorCode) = 0;

  // ---- Events. dispatchEvent is true when a handler refused the event (returned false). ----
  virtual bool dispatchEvent(const Event& evt) = 0;
  virtual void dispatchEventAsync(Event evt) = 0;
  // Dispatches behind the events already started and waits until the handlers are done.
  virtual void dispatchEventInOrder(Event evt) = 0;

  // ---- State ----
  virtual const std::shared_ptr<store::Device>& store() const = 0;
  virtual const util::log::LoggerPtr& log() const = 0;
  virtual const util::log::LoggerPtr& recvLog() const = 0;
  virtual const util::log::LoggerPtr& sendLog() const = 0;
  virtual util::Clock& clock() const = 0;
  virtual const ClientEnvironment& environment() const = 0;
  // Copies of the HTTP settings of each kind of connection.
  virtual socket::HTTPClient mediaHTTP() const = 0;
  virtual socket::HTTPClient websocketHTTP() const = 0;
  virtual socket::HTTPClient preLoginHTTP() const = 0;
  // The options as the embedder set them; read them where they are used, not once.
  virtual const ClientOptions& options() const = 0;
  // Read and written without a lock from any task.
  virtual std::atomic<bool>& loggedIn() = 0;
  virtual std::atomic<bool>& paired() = 0;
  // Reconnect state: attempts since the last login, and when that login was.
  virtual std::atomic<int>& autoReconnectErrors() = 0;
  virtual std::atomic<util::WallTime>& lastSuccessfulConnect() = 0;
  // 0: not announced available; 1: announced available; 2: active receipts forced on.
  virtual std::atomic<uint32_t>& sendActiveReceipts() = 0;
  virtual void updateServerTimeOffset(int64_t serverUnix) = 0;
  // The telemetry session id, from the server time.
  virtual std::string unifiedSessionID() const = 0;
  // A share of the client's lifetime, for tasks that must keep it (and so its parts) alive; the
  // weak form for tasks that must not.
  virtual std::shared_ptr<void> keepAlive() = 0;
  virtual std::weak_ptr<void> weakKeepAlive() = 0;

  // ---- The client's own operations that parts use ----
  virtual SendOutcome sendMessage(const Context& ctx, types::JID to, WAWebProtobufsE2E::Message& message,
                                  const std::vector<SendRequestExtra>& extra) = 0;
  virtual SendOutcome sendPeerMessage(const Context& ctx, WAWebProtobufsE2E::Message& message) = 0;
  virtual std::string generateMessageID() const = 0;
  virtual bool shouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const = 0;
  virtual std::shared_ptr<WAWebProtobufsE2E::Message> buildUnavailableMessageRequest(const types::JID& chat,
                                                                                     const types::JID& sender,
                                                                                     const std::string& id) const = 0;
  virtual Result<void> sendProtocolMessageReceipt(const Context& ctx, const std::string& id,
                                                  const types::ReceiptType& msgType) = 0;
  virtual void sendUnifiedSession() = 0;
  virtual void storeLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second) = 0;
  virtual Result<types::events::Message> parseWebMessage(
      const types::JID& chat, const std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo>& msg) = 0;
  virtual Result<void> fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                     bool onlyIfNotSynced) = 0;
  virtual Result<types::PrivacySettings> tryFetchPrivacySettings(const Context& ctx, bool ignoreCache) = 0;
  virtual types::PrivacySettings getPrivacySettings(const Context& ctx) = 0;
  virtual Result<std::vector<types::StatusPrivacy>> getStatusPrivacy(const Context& ctx) = 0;
  virtual Result<std::map<types::JID, types::UserInfo>> getUserInfo(const Context& ctx,
                                                                    const std::vector<types::JID>& jids) = 0;
  // Never call it while holding the device cache lock.
  virtual Result<std::vector<types::JID>> getUserDevices(const Context& ctx, const std::vector<types::JID>& jids) = 0;
  virtual Result<util::Bytes> download(const Context& ctx, const google::protobuf::Message& msg) = 0;
  virtual Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> downloadHistorySync(
      const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronousStorage) = 0;
  virtual Result<void> deleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                                   util::ByteView encFileHash, const std::string& encHandle) = 0;
};

}  // namespace parlo
