#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/amqp/connection.h"
#include "pkg/console/console.h"

namespace meridian::amqp {

// The client's "channel/connection is not open" condition: the one a publication repairs
// by opening a new channel (and dialling anew when the connection is gone).
inline const parlo::util::ErrorCode ErrNotOpen{"Exception (504) Reason: \"channel/connection is not open\""};

// One channel's requests on a connection held under its lock. Every step leaves the
// connection in a known state: a broken socket or a connection close marks it lost, a
// channel close from the broker is acknowledged and marks the channel closed.
struct ChannelOps {
  amqp_connection_state_t c;
  uint16_t ch;
  bool connectionLost = false;
  bool channelClosed = false;

  // The reply's error, after the connection was left in a known state (see above).
  parlo::util::Error fromReply(const amqp_rpc_reply_t& r);
  parlo::util::Result<void> open();
  parlo::util::Result<void> confirmSelect();
  // Declares the queue durable and quorum-typed.
  parlo::util::Result<void> declare(std::string_view queue);
  // Closes the channel unless the broker or the connection already ended it.
  void close();
};

// Runs fn on the connection under its lock; a connection found lost is marked so, and
// a failure on a connection already closed is the not-open condition.
template <class Fn>
parlo::util::Result<void> onChannel(amqp::Connection& conn, uint16_t ch, Fn fn) {
  if (conn.isClosed()) return parlo::util::fail(parlo::util::Error(ErrNotOpen));
  parlo::util::Result<void> out = parlo::util::ok();
  bool lost = false;
  conn.withConnection([&](amqp_connection_state_t c) {
    ChannelOps ops{c, ch};
    out = fn(ops);
    lost = ops.connectionLost;
  });
  if (lost) {
    conn.markBroken();
    console::Log(console::LevelWarn, "RabbitMQ connection closed unexpectedly: {}", out ? "" : out.error().message());
    console::Log(console::LevelInfo, "Connection will be re-established on next message send");
  }
  return out;
}

// The publishing side of one connection. Publications go out on one confirm-mode channel,
// each waiting for its own confirm, matched to it by delivery tag: an ack is its success, a
// nack, a return (its queue has gone), the channel's close or the connection's loss fail
// exactly the publications they cover. Declarations use a channel of their own, so a refused
// one costs no publication its channel. Queues are declared once per connection. A channel
// whose confirm did not come in time takes no further publications and is closed at the
// broker once nothing waits on it; its number is free again when the broker has answered
// the close. Everything but the hand-over and the waits runs under the connection's lock.
//
// Publishers hand their messages to the connection's background task, which writes every
// message waiting at that moment and reads the broker's answers in the same turn: a
// publisher costs no turn at the connection's lock, which many publishers at once would
// otherwise queue up for (the background task included, delaying every confirm).
class Lane {
 public:
  // The lane of the connection, the same for every producer that uses it.
  static std::shared_ptr<Lane> attach(amqp::Connection& conn);

  bool lost() const { return lost_; }

  // Ready to publish to the queue: the publishing channel open, the queue declared when
  // `declare`.
  parlo::util::Result<void> prepare(std::string_view queue, bool declare);

  // Publishes persistently and waits for the broker's answer to this publication; the
  // timeout counts from the moment the message was written.
  parlo::util::Result<void> publish(std::string_view queue, std::string_view body, std::chrono::milliseconds timeout);

 private:
  using Key = std::pair<uint16_t, uint64_t>;  // channel, delivery tag
  struct Waiter {
    std::string queue;
    std::string body;
    // Written to the broker at sentAt; key names it from then on.
    bool sent = false;
    std::chrono::steady_clock::time_point sentAt;
    Key key{};
    bool done = false;
    bool returned = false;
    std::optional<parlo::util::Error> err;
    parlo::util::CondVar cv;
  };
  using Waiters = std::vector<std::shared_ptr<Waiter>>;

  explicit Lane(amqp::Connection& conn) : conn_(conn) {}

  // On the connection's background task, under its lock: writes what publishers handed over,
  // then reads every answer there is. False once the connection is gone.
  bool serve(amqp_connection_state_t c);
  // A publication that never went out: its result, told once the lock is left.
  void settle(Waiters& settled, const std::shared_ptr<Waiter>& w, const parlo::util::Error& why);
  // Waiters are woken once mu_ is free, so that they do not wake only to wait for it.
  static void notify(const Waiters& settled);
  // Under the connection's lock: the publishing channel open, the queue declared when
  // `declare` (once per connection).
  parlo::util::Result<void> prepareLocked(amqp_connection_state_t c, std::string_view queue, bool declare);
  // After a failed request on a channel: a channel the broker closed (and that was
  // acknowledged) frees its number, a lost connection fails everything waiting.
  void settle(const ChannelOps& ops);
  // Reads every frame there is; false once the connection is gone.
  bool read(amqp_connection_state_t c);
  // Reads and drops every frame there is, for a connection whose lane is gone; false once
  // the connection is.
  static bool discard(amqp_connection_state_t c);
  // One frame read from the broker; false when it ended the connection.
  bool dispatch(amqp_connection_state_t c, amqp_frame_t& frame);
  // An ack or nack of the channel's tag (and every tag before it when `multiple`).
  void resolve(uint16_t ch, uint64_t tag, bool multiple, bool nack);
  // Fails every publication waiting on the channel.
  void failChannel(uint16_t ch, const parlo::util::Error& why);
  // The connection was found lost: logged once, then as stop.
  void failAll(const parlo::util::Error& why);
  // The connection is gone or closed: everything waiting or handed over fails, and nothing
  // more is taken.
  void stop(const parlo::util::Error& why);
  // A retired channel that nothing waits on any more is closed at the broker.
  void closeIfDone(amqp_connection_state_t c, uint16_t ch);
  // Asks the broker to close the channel without waiting; the answer frees the number.
  void sendClose(amqp_connection_state_t c, uint16_t ch);

  amqp::Connection& conn_;
  // Set under mu_ (and the connection's lock, except when the background task ends); read
  // under either.
  std::atomic<bool> lost_{false};
  // Under the connection's lock.
  uint16_t pubChannel_ = 0;
  uint64_t nextTag_ = 1;
  uint16_t declChannel_ = 0;
  std::set<uint16_t> retiring_;
  std::set<uint16_t> closing_;
  // Under mu_, which is taken inside the connection's lock, never around it.
  parlo::util::Mutex mu_;
  // Written under both locks, read under either.
  std::set<std::string, std::less<>> declared_;
  // Handed over, not yet written, and whether the background task has been woken for them.
  Waiters queued_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
  std::map<Key, std::shared_ptr<Waiter>> pending_ GUARDED_BY(mu_);
};

}  // namespace meridian::amqp