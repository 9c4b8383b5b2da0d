/*
 * Writes nodes to the socket and pairs incoming answers with the requests that wait for them, by
 * id. A query registers a waiter, is marshalled and written, then blocks until the receiving side
 * takes that waiter out of a shared map and hands it the node. When the connection drops, the
 * waiters get the closing node instead of an answer, and a query may then resend its saved bytes
 * once on a new connection. The map is guarded by one lock, and a waiter has to be registered
 * before its request is written, or a quick answer would find nobody.
 */
#include <fmt/format.h>

#include "parlo/binary/codec.h"
#include "parlo/client.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/send_lanes.h"

namespace parlo {

// The ID is not set here; the sending functions generate one when they find it empty.
InfoQuery serverQuery(std::string xmlns, InfoQueryType type, binary::Node content) {
  InfoQuery q;
  q.Namespace = std::move(xmlns);
  q.Type = type;
  q.To = types::ServerJID;
  q.Content = std::vector<binary::Node>{std::move(content)};
  return q;
}

std::string Connection::generateRequestID() { return uniqueID_ + std::to_string(++idCounter_); }

// Registering an id again replaces the earlier waiter in the map, which retryFrame relies on when
// it reuses the id of the interrupted query.
std::shared_ptr<Connection::Waiter> Connection::waitResponse(const std::string& id,
                                                             std::function<void(const NodePtr&)> onAnswer) {
  auto w = std::make_shared<Waiter>();
  w->onAnswer = std::move(onAnswer);
  util::MutexLock lk(responseWaitersLock_);
  responseWaiters_[id] = w;
  return w;
}

void Connection::cancelResponse(const std::string& id, const std::shared_ptr<Waiter>& w) {
  util::MutexLock lk(responseWaitersLock_);
  w->ch.close();
  auto it = responseWaiters_.find(id);
  // The entry is erased only if it is still this waiter, because a later registration under the
  // same id must survive the cancelling of an older one.
  if (it != responseWaiters_.end() && it->second == w) responseWaiters_.erase(it);
}

// Returns true once a waiter has claimed the node. The entry is removed as it is claimed, so a
// second answer with the same id is reported as unhandled.
bool Connection::receiveResponse(const Context& ctx, const NodePtr& node) {
  if (node->Tag != "iq" && node->Tag != "ack") return false;
  const auto* idAttr = node->Attrs.Find("id");
  const auto* id = idAttr != nullptr ? std::get_if<std::string>(idAttr) : nullptr;
  if (id == nullptr) return false;
  std::shared_ptr<Waiter> w;
  {
    util::MutexLock lk(responseWaitersLock_);
    auto it = responseWaiters_.find(*id);
    if (it == responseWaiters_.end()) return false;
    w = std::move(it->second);
    responseWaiters_.erase(it);
  }
  // Delivery happens outside the lock because it may run a callback or block on the channel, and
  // either would hold up other users of the map.
  w->deliver(ctx, node);
  return true;
}

void Connection::clearResponseWaiters(const binary::Node& node) {
  auto shared = std::make_shared<binary::Node>(node);
  util::MutexLock lk(responseWaitersLock_);
  for (auto& [id, w] : responseWaiters_) {
    // A waiter whose channel can't take the node at once is closed instead, so this loop never
    // blocks while holding the lock. The node goes to the channel even for waiters with an
    // onAnswer callback, which is not run here.
    if (!w->ch.trySend(shared)) w->ch.close();
  }
  responseWaiters_.clear();
}

Result<util::Bytes> Client::sendNodeAndGetData(const Context& ctx, const binary::Node& node) {
  return writeNode(ctx, node, nullptr);
}

Result<util::Bytes> Client::queueNodeAndGetData(const Context& ctx, const binary::Node& node,
                                                std::function<void(const Error&)> failed) {
  return writeNode(ctx, node, &failed);
}

// A null failed means the frame is sent before returning and write errors come back in the result.
// Otherwise the frame is queued and failed hears only of errors in the write itself: a missing
// socket or a marshalling error is still returned, without calling it. The returned bytes are what
// was marshalled, so a caller can resend them unchanged.
Result<util::Bytes> Client::writeNode(const Context& ctx, const binary::Node& node,
                                      std::function<void(const Error&)>* failed) {
  // A message pinned to the connection its chat's turn was taken on goes there or fails
  // there: written on a newer one, it could pass an earlier message still to be resent.
  const auto* pinned = ctx.value(kPinnedConnection);
  auto sock = pinned != nullptr ? *pinned : conn_->currentSocket();
  if (!sock) return util::fail(Error(ErrNotConnected));
  auto payload = binary::Marshal(node);
  if (!payload) return util::fail(payload.error());
  if (sendLog_->enabled(util::log::Level::Debug)) sendLog_->Debugf("{}", node.LogString());
  if (failed == nullptr) {
    if (auto r = sock->SendFrame(ctx, *payload); !r) return util::fail(r.error());
  } else {
    sock->QueueFrame(ctx, *payload, [failed = std::move(*failed)](Result<void> r) {
      if (!r) failed(r.error());
    });
  }
  return std::move(*payload);
}

// Unlike writeNode, this has no result, so errors found before queueing also go to failed. It
// takes the current socket and does not look at kPinnedConnection.
void Client::queueNode(const Context& ctx, const binary::Node& node, std::function<void(const Error&)> failed) {
  auto sock = conn_->currentSocket();
  if (!sock) return failed(Error(ErrNotConnected));
  auto payload = binary::Marshal(node);
  if (!payload) return failed(payload.error());
  if (sendLog_->enabled(util::log::Level::Debug)) sendLog_->Debugf("{}", node.LogString());
  sock->QueueFrame(ctx, *payload, [failed = std::move(failed)](Result<void> r) {
    if (!r) failed(r.error());
  });
}

void Client::sendReply(const Context& ctx, const binary::Node& node, std::function<void(const Error&)> failed) {
  if (!SynchronousAck) return queueNode(ctx, node, std::move(failed));
  if (auto r = sendNode(ctx, node); !r) failed(r.error());
}

Result<void> Client::sendNode(const Context& ctx, const binary::Node& node) {
  auto r = sendNodeAndGetData(ctx, node);
  if (!r) return util::fail(r.error());
  return util::ok();
}

namespace {

binary::Node iqNode(const InfoQuery& query) {
  binary::AttrMap attrs{{"id", query.ID},
                        {"xmlns", query.Namespace},
                        {"type", std::string(query.Type == InfoQueryType::Get ? "get" : "set")}};
  if (!query.SMaxID.empty()) attrs.Set("smax_id", query.SMaxID);
  if (!query.To.IsEmpty()) attrs.Set("to", query.To);
  if (!query.Target.IsEmpty()) attrs.Set("target", query.Target);
  return binary::Node{"iq", std::move(attrs), query.Content};
}

}  // namespace

// The query is taken by reference so that a generated ID is visible to the caller. On success the
// caller gets the waiter to wait on and the bytes to resend; on a failed write the waiter has
// already been removed.
Result<std::pair<std::shared_ptr<Connection::Waiter>, util::Bytes>> Connection::sendIQAsyncAndGetData(
    const Context& ctx, InfoQuery& query, std::function<void(const NodePtr&)> onAnswer) {
  if (query.ID.empty()) query.ID = generateRequestID();
  auto w = waitResponse(query.ID, std::move(onAnswer));
  auto data = core_.sendNodeAndGetData(ctx, iqNode(query));
  if (!data) {
    cancelResponse(query.ID, w);
    return util::fail(data.error());
  }
  return std::make_pair(std::move(w), std::move(*data));
}

// These nodes reach a waiter in place of an answer when the connection ends.
bool endsConnection(const binary::Node& n) { return n.Tag == "xmlstreamend" || n.Tag == "stream:error"; }

Result<NodePtr> Client::sendIQ(const Context& ctx, InfoQuery query) {
  if (query.Timeout <= util::Duration::zero()) query.Timeout = DefaultRequestTimeout;
  if (query.ID.empty()) query.ID = conn_->generateRequestID();
  auto waiter = conn_->waitResponse(query.ID);
  // The answer is waited for anyway, so the write is not: a failed one ends that wait. The
  // time the write takes counts against the query's.
  auto data = queueNodeAndGetData(ctx, iqNode(query), [waiter](const Error& e) { waiter->fail(e); });
  // Reached only when nothing was queued, so no answer can come and the waiter must not stay in
  // the map.
  if (!data) {
    conn_->cancelResponse(query.ID, waiter);
    return util::fail(data.error());
  }
  auto answer = waiter->wait(ctx, clock(), query.Timeout);
  if (!answer) {
    // Only an unwritten query leaves: a late answer to one that timed out is still taken.
    if (waiter->failed()) conn_->cancelResponse(query.ID, waiter);
    return util::fail(answer.error());
  }
  NodePtr res = *answer;
  if (endsConnection(*res)) {
    if (query.NoRetry) return util::fail(MakeDisconnectedError("info query", *res));
    // The retry gets the full timeout again, not what is left of it. A query with 20 seconds can
    // wait up to 20 for the first answer, then for the reconnect, then up to 20 more.
    auto retried = conn_->retryFrame(ctx, "info query", query.ID, *data, res, query.Timeout);
    if (!retried) return util::fail(retried.error());
    res = *retried;
  }
  auto ag = res->AttrGetter();
  std::string type = ag.OptionalString("type");
  if (res->Tag == "iq" && type == "result") return res;
  if (res->Tag == "iq" && type == "error") return util::fail(parseIQError(*res));
  // Anything else that carried the right id ends here, such as an ack, which receiveResponse also
  // accepts. The raw node is kept in the error.
  IQError unexpected;
  unexpected.RawNode = *res;
  return util::fail(MakeIQError(std::move(unexpected)));
}

// A plain xmlstreamend never counts; a stream error does if its code is 401 or its conflict child
// says the session was replaced or the device removed.
bool isAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  auto ag = node.AttrGetter();
  if (ag.OptionalString("code") == "401") return true;
  auto conflict = node.GetOptionalChildByTag({"conflict"});
  if (!conflict.found) return false;
  std::string type = conflict.node.AttrGetter().OptionalString("type");
  return type == "replaced" || type == "device_removed";
}

// Resends the same bytes under the same id after a reconnect, at most once: a second interruption
// is returned as an error.
Result<NodePtr> Connection::retryFrame(const Context& ctx, const std::string& kind, const std::string& id,
                                       const util::Bytes& data, const NodePtr& origResp, util::Duration timeout) {
  if (isAuthErrorDisconnect(*origResp)) {
    core_.log()->Debugf(
        "{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth error", id,
        kind, origResp->LogString());
    return util::fail(MakeDisconnectedError(kind, *origResp));
  }
  core_.log()->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...", id,
                      kind, origResp->LogString());
  if (!waitForConnection(RetryReconnectWait)) {
    core_.log()->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", kind, id);
    return util::fail(MakeDisconnectedError(kind, *origResp));
  }
  auto sock = currentSocket();
  if (!sock) return util::fail(Error(ErrNotConnected));
  // A new waiter is needed because the first one left the map when its connection ended.
  auto w = waitResponse(id);
  if (auto r = sock->SendFrame(ctx, data); !r) {
    cancelResponse(id, w);
    return util::fail(r.error());
  }
  // A timeout of zero or less becomes the maximum duration, which wait treats as having no timer.
  auto answer = w->wait(ctx, core_.clock(), timeout > util::Duration::zero() ? timeout : util::Duration::max());
  if (!answer) return util::fail(answer.error());
  if (!endsConnection(**answer)) return *answer;
  core_.log()->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", kind, id,
                      (*answer)->LogString());
  return util::fail(MakeDisconnectedError(kind + " (retry)", **answer));
}

Result<NodePtr> Connection::Waiter::wait(const Context& ctx, util::Clock& clock, util::Duration timeout) {
  std::optional<Context> timed;
  util::CancelFunc cancel;
  if (timeout < std::chrono::hours(24 * 365 * 100)) {
    auto [c, f] = util::withTimeout(util::withClock(ctx, clock), timeout);
    timed = c;
    cancel = f;
  }
  auto r = ch.receive(timed ? *timed : ctx);
  cancel();
  if (r) return *r;
  // This asks the caller's ctx, not the timed one, so an expired timer is not mistaken for a
  // cancelled caller.
  if (auto err = ctx.err()) return util::fail(*err);
  {
    util::MutexLock lk(failedMu_);
    // Checked before the closed channel, since fail also closes it and a write error would
    // otherwise be reported as a disconnect.
    if (failed_) return util::fail(*failed_);
  }
  if (r.error().is(util::ErrChannelClosed)) return util::fail(MakeDisconnectedError("info query", xmlStreamEndNode()));
  return util::fail(Error(ErrIQTimedOut));
}

void Connection::Waiter::fail(const Error& e) {
  {
    util::MutexLock lk(failedMu_);
    // The first error is kept, and it is stored before the channel closes so that the woken wait
    // finds it.
    if (!failed_) failed_ = e;
  }
  ch.close();
}

// True only after fail; a channel closed by cancelResponse or clearResponseWaiters does not count.
bool Connection::Waiter::failed() {
  util::MutexLock lk(failedMu_);
  return failed_.has_value();
}

void Connection::Waiter::deliver(const Context& ctx, const NodePtr& node) {
  // With a callback the node bypasses the channel, so a wait on this waiter is not woken by the
  // answer.
  if (onAnswer) {
    onAnswer(node);
    return;
  }
  // Refused only when ctx ended or the waiter closed its channel: it stopped waiting, and the
  // late answer has no one to go to.
  (void)ch.send(ctx, node);
}

}  // namespace parlo
