/*
 * Pings the server over one connection and forces a reconnect once answers have been missing for
 * too long. keepAliveLoop builds the shared state and arms a timer; the timer runs ping, which
 * sends a query and arms a deadline; an answer, a failed send or the deadline leads to finished,
 * which arms the next ping. These steps run on different threads and share one mutex, and the
 * timer and answer callbacks hold the state weakly. sendKeepAlive is a separate, blocking single
 * ping that uses none of that state.
 */
#include "parlo/client.h"
#include "parlo/internal/connection.h"
#include "parlo/util/random.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

// One connection's pings, driven by timers so that no thread waits between them.
struct Connection::KeepAlive : std::enable_shared_from_this<KeepAlive> {
  // The connection is the client's, so it lives as long as the client that client locks.
  Connection* conn = nullptr;
  std::weak_ptr<void> client;
  Context ctx;
  Context connCtx;
  std::mutex mu;
  util::TimePoint lastSuccess;
  int64_t failures = 0;
  // ID of the ping still awaiting its end, empty between pings. Whoever clears it first settles
  // the ping.
  std::string pending;
  util::Timer timer;
  util::Registration connDone;

  util::Duration interval() const {
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(KeepAliveIntervalMax - KeepAliveIntervalMin);
    // The guard avoids a range of 0 to -1 when both limits are equal.
    const int64_t extra = span.count() > 0 ? util::randomInt(0, span.count() - 1) : 0;
    return KeepAliveIntervalMin + std::chrono::milliseconds(extra);
  }

  void scheduleNext(ClientCore& core) {
    std::weak_ptr<KeepAlive> weak = weak_from_this();
    std::lock_guard lk(mu);
    if (connCtx.done()) return;
    // One timer slot serves both the wait between pings and the answer deadline, so only one of
    // them is armed at a time.
    timer = core.clock().scheduleAfter(interval(), [weak] {
      util::spawn([weak] {
        if (auto ka = weak.lock()) ka->ping();
      });
    });
  }

  void ping() {
    auto c = client.lock();
    if (!c || connCtx.done()) return;
    InfoQuery q;
    q.Namespace = "w:p";
    q.Type = InfoQueryType::Get;
    q.To = types::ServerJID;
    q.ID = conn->generateRequestID();
    std::weak_ptr<KeepAlive> weak = weak_from_this();
    std::string id = q.ID;
    {
      std::lock_guard lk(mu);
      // Set before sending, because the answer may arrive before the send call returns, and
      // finished ignores an ID that is not pending.
      pending = id;
    }
    auto sent = conn->sendIQAsyncAndGetData(connCtx, q, [weak, id](const NodePtr&) {
      util::spawn([weak, id] {
        if (auto ka = weak.lock()) ka->finished(id, true);
      });
    });
    // Checked before the send result, so a send that fails because the connection ended is not
    // counted as a failure.
    if (connCtx.done()) return;
    if (!sent) {
      conn->core_.log()->Warnf("Failed to send keepalive: {}", sent.error().message());
      finished(id, false);
      return;
    }
    std::lock_guard lk(mu);
    // If the answer has already come, finished may have armed the next ping in this timer, and a
    // deadline would overwrite it.
    if (pending != id) return;
    timer = conn->core_.clock().scheduleAfter(KeepAliveResponseDeadline, [weak, id] {
      util::spawn([weak, id] {
        auto ka = weak.lock();
        if (!ka) return;
        if (auto c = ka->client.lock()) {
          std::lock_guard lk(ka->mu);
          // This scope ends before finished is called, since finished locks the same non-recursive
          // mutex.
          if (ka->pending != id || ka->connCtx.done()) return;
          ka->conn->core_.log()->Warnf("Keepalive timed out");
        }
        ka->finished(id, false);
      });
    });
  }

  // The end of one ping: answered (of whatever type) or not.
  void finished(const std::string& id, bool success) {
    auto c = client.lock();
    if (!c) return;
    bool forceReconnect = false;
    {
      std::lock_guard lk(mu);
      // A late answer to a ping that already timed out changes nothing.
      if (pending != id || connCtx.done()) return;
      pending.clear();
      timer.cancel();
      if (success) {
        if (failures > 0) {
          failures = 0;
          conn->core_.dispatchEventAsync(types::events::KeepAliveRestored{});
        }
        lastSuccess = conn->core_.clock().now();
      } else {
        ++failures;
        // lastSuccess is on the clock used for intervals, so its age is subtracted from wall time:
        // 50 s old at 12:00:50 gives 12:00:00.
        auto wallLast = conn->core_.clock().wallNow() -
                        std::chrono::duration_cast<util::WallTime::duration>(conn->core_.clock().now() - lastSuccess);
        conn->core_.dispatchEventAsync(types::events::KeepAliveTimeout{failures, types::Time::FromSystem(wallLast)});
        forceReconnect =
            conn->core_.options().EnableAutoReconnect && conn->core_.clock().now() - lastSuccess > KeepAliveMaxFailTime;
      }
    }
    // Done after mu is released, because the connDone callback locks it too.
    if (forceReconnect) {
      conn->core_.log()->Debugf("Forcing reconnect due to keepalive failure");
      conn->disconnect();
      conn->resetExpectedDisconnect();
      // Capturing c keeps the client, and so the raw conn pointer, alive while reconnecting.
      util::spawn([c, conn = conn, ctx = ctx] { conn->autoReconnect(ctx); });
      return;
    }
    scheduleNext(conn->core_);
  }
};

// Returns whether the ping was answered, then whether the connection is still worth pinging: the
// second is false only once connCtx has ended.
std::pair<bool, bool> Connection::sendKeepAlive(const Context& connCtx) {
  InfoQuery q;
  q.Namespace = "w:p";
  q.Type = InfoQueryType::Get;
  q.To = types::ServerJID;
  auto sent = sendIQAsyncAndGetData(connCtx, q);
  if (connCtx.done()) return {false, false};
  if (!sent) {
    core_.log()->Warnf("Failed to send keepalive: {}", sent.error().message());
    return {false, true};
  }
  // Any answer counts, whatever its type.
  auto answer = sent->first->wait(connCtx, core_.clock(), KeepAliveResponseDeadline);
  if (answer) return {true, true};
  if (connCtx.done()) return {false, false};
  core_.log()->Warnf("Keepalive timed out");
  return {false, true};
}

void Connection::keepAliveLoop(const Context& ctx, const Context& connCtx) {
  auto ka = std::make_shared<KeepAlive>();
  ka->conn = this;
  ka->client = core_.weakKeepAlive();
  ka->ctx = ctx;
  ka->connCtx = connCtx;
  // The start counts as a success, so the time allowed for failures runs from here even if no ping
  // is ever answered.
  ka->lastSuccess = core_.clock().now();
  std::weak_ptr<KeepAlive> weak = ka;
  // The loop's state lives as long as its connection.
  ka->connDone = connCtx.onDone([ka] {
    std::lock_guard lk(ka->mu);
    ka->timer.cancel();
  });
  ka->scheduleNext(core_);
}

}  // namespace parlo
