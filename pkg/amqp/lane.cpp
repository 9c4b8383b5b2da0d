// The publishing side of an AMQP connection: one confirm-mode channel, its confirms matched
// to the waiting publishers, and the channel requests made on the connection's behalf.
#include "pkg/amqp/lane.h"

#include <algorithm>

#include "parlo/util/mutex.h"
#include "pkg/amqp/reply.h"

namespace meridian::amqp {

namespace {

amqp_bytes_t bytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The next frame there is, without waiting; AMQP_STATUS_TIMEOUT once none is left, when the
// frames read are handled and the memory they were decoded into goes back.
int nextFrame(amqp_connection_state_t c, amqp_frame_t& frame) {
  timeval immediately{0, 0};
  const int status = amqp_simple_wait_frame_noblock(c, &frame, &immediately);
  if (status == AMQP_STATUS_TIMEOUT) amqp_maybe_release_buffers(c);
  return status;
}

}  // namespace

parlo::util::Error ChannelOps::fromReply(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) connectionLost = true;
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t okm{};
      amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm);
      channelClosed = true;
    } else {
      amqp_connection_close_ok_t okm{};
      amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &okm);
      connectionLost = true;
    }
  }
  return parlo::util::Error(amqp::replyText(r));
}

parlo::util::Result<void> ChannelOps::open() {
  amqp_channel_open(c, ch);
  auto r = amqp_get_rpc_reply(c);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return parlo::util::fail(fromReply(r));
  return parlo::util::ok();
}

parlo::util::Result<void> ChannelOps::confirmSelect() {
  amqp_confirm_select(c, ch);
  auto r = amqp_get_rpc_reply(c);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return parlo::util::fail(fromReply(r));
  return parlo::util::ok();
}

parlo::util::Result<void> ChannelOps::declare(std::string_view queue) {
  amqp_table_entry_t entries[2];
  entries[0].key = amqp_cstring_bytes("x-queue-type");
  entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[0].value.value.bytes = amqp_cstring_bytes("quorum");
  entries[1].key = amqp_cstring_bytes("x-ha-policy");
  entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[1].value.value.bytes = amqp_cstring_bytes("all");
  amqp_table_t args{2, entries};
  amqp_queue_declare(c, ch, bytesOf(queue), 0, 1, 0, 0, args);
  auto r = amqp_get_rpc_reply(c);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return parlo::util::fail(fromReply(r));
  return parlo::util::ok();
}

void ChannelOps::close() {
  if (connectionLost || channelClosed) return;
  auto r = amqp_channel_close(c, ch, AMQP_REPLY_SUCCESS);
  // Read for what it marks (a lost connection, a closed channel), which the lane's next use
  // finds; the channel is being given up, so its error has no one to go to.
  if (r.reply_type != AMQP_RESPONSE_NORMAL) (void)fromReply(r);
}

std::shared_ptr<Lane> Lane::attach(amqp::Connection& conn) {
  return std::static_pointer_cast<Lane>(conn.sharedState([&conn]() -> std::shared_ptr<void> {
    auto lane = std::shared_ptr<Lane>(new Lane(conn));
    std::weak_ptr<Lane> weak = lane;
    conn.setReader(
        [weak](amqp_connection_state_t c) {
          if (auto l = weak.lock()) return l->serve(c);
          return discard(c);
        },
        [weak] {
          if (auto l = weak.lock()) l->stop(parlo::util::Error(ErrNotOpen));
        });
    return lane;
  }));
}

parlo::util::Result<void> Lane::prepare(std::string_view queue, bool declare) {
  if (declare) {
    // A queue this connection has declared needs nothing: the background task opens a
    // publishing channel again when one was closed.
    parlo::util::MutexLock lk(mu_);
    if (!lost_ && declared_.contains(queue)) return parlo::util::ok();
  }
  parlo::util::Result<void> out = parlo::util::ok();
  bool lostNow = false;
  conn_.withConnection([&](amqp_connection_state_t c) {
    out = prepareLocked(c, queue, declare);
    (void)read(c);
    lostNow = lost_;
  });
  if (lostNow) conn_.markBroken();
  return out;
}

parlo::util::Result<void> Lane::publish(std::string_view queue, std::string_view body,
                                        std::chrono::milliseconds timeout) {
  auto w = std::make_shared<Waiter>();
  w->queue = std::string(queue);
  w->body = std::string(body);
  bool wake = false;
  parlo::util::MutexLock lk(mu_);
  if (lost_) return parlo::util::fail(parlo::util::Error(ErrNotOpen));
  queued_.push_back(w);
  wake = !woken_;
  woken_ = true;
  lk.unlock();
  if (wake) conn_.wake();

  // Woken only by the answer: until the message is written its deadline is not known, so
  // the wait looks again from time to time.
  lk.lock();
  for (;;) {
    const auto deadline = w->sent ? w->sentAt + timeout
                                  : std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    if (w->cv.wait_until(lk, deadline, [&]() REQUIRES(mu_) { return w->done; })) break;
    if (w->sent && std::chrono::steady_clock::now() >= w->sentAt + timeout) break;
  }
  if (w->done) return w->err ? parlo::util::fail(*w->err) : parlo::util::ok();
  const Key key = w->key;
  pending_.erase(key);
  lk.unlock();
  conn_.withConnection([&](amqp_connection_state_t c) {
    if (lost_) return;
    if (key.first == pubChannel_) {
      pubChannel_ = 0;
      retiring_.insert(key.first);
    }
    closeIfDone(c, key.first);
  });
  return parlo::util::fail(
      parlo::util::Error("the broker did not confirm the message within " + durationText(timeout)));
}

bool Lane::serve(amqp_connection_state_t c) {
  Waiters batch;
  {
    parlo::util::MutexLock lk(mu_);
    batch.swap(queued_);
    woken_ = false;
  }
  Waiters settled;
  for (auto& w : batch) {
    if (lost_) {
      settle(settled, w, parlo::util::Error(ErrNotOpen));
      continue;
    }
    if (auto r = prepareLocked(c, w->queue, true); !r) {
      settle(settled, w, r.error());
      continue;
    }
    const Key key{pubChannel_, nextTag_++};
    {
      parlo::util::MutexLock lk(mu_);
      w->key = key;
      w->sent = true;
      w->sentAt = std::chrono::steady_clock::now();
      pending_[key] = w;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.delivery_mode = 2;
    // Mandatory: a queue deleted behind this connection's back is reported, not an ack
    // for a message that went nowhere.
    int status = amqp_basic_publish(c, key.first, amqp_empty_bytes, bytesOf(w->queue), 1, 0, &props, bytesOf(w->body));
    if (status != AMQP_STATUS_OK) failAll(parlo::util::Error(amqp_error_string2(status)));
  }
  notify(settled);
  return read(c);
}

void Lane::settle(Waiters& settled, const std::shared_ptr<Waiter>& w, const parlo::util::Error& why) {
  {
    parlo::util::MutexLock lk(mu_);
    w->done = true;
    w->err = why;
  }
  settled.push_back(w);
}

void Lane::notify(const Waiters& settled) {
  for (const auto& w : settled) w->cv.notify_all();
}

parlo::util::Result<void> Lane::prepareLocked(amqp_connection_state_t c, std::string_view queue, bool declare) {
  if (lost_) return parlo::util::fail(parlo::util::Error(ErrNotOpen));
  if (pubChannel_ == 0) {
    auto n = conn_.takeChannel();
    if (!n)
      return parlo::util::fail(
          parlo::util::Error::wrap("falha ao abrir canal", parlo::util::Error("every channel number is in use")));
    ChannelOps ops{c, *n};
    auto r = ops.open();
    if (!r) {
      r = parlo::util::fail(parlo::util::Error::wrap("falha ao abrir canal", r.error()));
    } else if (r = ops.confirmSelect(); !r) {
      r = parlo::util::fail(parlo::util::Error::wrap("falha ao configurar confirms do canal", r.error()));
    }
    if (!r) {
      settle(ops);
      return r;
    }
    pubChannel_ = *n;
    nextTag_ = 1;
  }
  if (!declare) return parlo::util::ok();
  {
    parlo::util::MutexLock lk(mu_);
    if (declared_.contains(queue)) return parlo::util::ok();
  }
  if (declChannel_ == 0) {
    auto n = conn_.takeChannel();
    if (!n)
      return parlo::util::fail(
          parlo::util::Error::wrap("falha ao abrir canal", parlo::util::Error("every channel number is in use")));
    ChannelOps ops{c, *n};
    if (auto r = ops.open(); !r) {
      settle(ops);
      return parlo::util::fail(parlo::util::Error::wrap("falha ao abrir canal", r.error()));
    }
    declChannel_ = *n;
  }
  ChannelOps ops{c, declChannel_};
  if (auto r = ops.declare(queue); !r) {
    if (ops.channelClosed) declChannel_ = 0;
    settle(ops);
    return parlo::util::fail(parlo::util::Error::wrap("falha ao declarar fila " + std::string(queue), r.error()));
  }
  parlo::util::MutexLock lk(mu_);
  declared_.emplace(queue);
  return parlo::util::ok();
}

void Lane::settle(const ChannelOps& ops) {
  if (ops.connectionLost) {
    failAll(parlo::util::Error(ErrNotOpen));
  } else if (ops.channelClosed) {
    conn_.releaseChannel(ops.ch);
  } else {
    // Opened but not set up: closed politely, its number then free.
    sendClose(ops.c, ops.ch);
  }
}

bool Lane::read(amqp_connection_state_t c) {
  if (lost_) return false;
  for (;;) {
    amqp_frame_t frame;
    const int status = nextFrame(c, frame);
    if (status == AMQP_STATUS_TIMEOUT) return true;
    if (status != AMQP_STATUS_OK) {
      failAll(parlo::util::Error(amqp_error_string2(status)));
      return false;
    }
    if (!dispatch(c, frame)) return false;
  }
}

bool Lane::discard(amqp_connection_state_t c) {
  for (;;) {
    amqp_frame_t frame;
    const int status = nextFrame(c, frame);
    if (status == AMQP_STATUS_TIMEOUT) return true;
    if (status != AMQP_STATUS_OK) return false;
  }
}

bool Lane::dispatch(amqp_connection_state_t c, amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;  // the content of a return
  const amqp_method_number_t id = frame.payload.method.id;
  const uint16_t ch = frame.channel;
  if (ch == 0) {
    if (id != AMQP_CONNECTION_CLOSE_METHOD) return true;
    amqp_connection_close_ok_t okm{};
    amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &okm);
    failAll(parlo::util::Error(amqp::replyText({AMQP_RESPONSE_SERVER_EXCEPTION, frame.payload.method, 0})));
    return false;
  }
  switch (id) {
    case AMQP_BASIC_ACK_METHOD: {
      auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      resolve(ch, m->delivery_tag, m->multiple != 0, false);
      closeIfDone(c, ch);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
      resolve(ch, m->delivery_tag, m->multiple != 0, true);
      closeIfDone(c, ch);
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      auto* m = static_cast<amqp_basic_return_t*>(frame.payload.method.decoded);
      std::string queue(static_cast<const char*>(m->routing_key.bytes), m->routing_key.len);
      // The return names no delivery tag: every publication to that queue still waiting
      // on the channel fails (the queue is gone for all of them) and is declared anew on
      // its next attempt.
      parlo::util::MutexLock lk(mu_);
      declared_.erase(queue);
      for (auto it = pending_.lower_bound({ch, 0}); it != pending_.end() && it->first.first == ch; ++it) {
        if (it->second->queue == queue) it->second->returned = true;
      }
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t okm{};
      amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm);
      parlo::util::Error why(amqp::replyText({AMQP_RESPONSE_SERVER_EXCEPTION, frame.payload.method, 0}));
      if (ch == pubChannel_) pubChannel_ = 0;
      if (ch == declChannel_) declChannel_ = 0;
      retiring_.erase(ch);
      closing_.erase(ch);
      failChannel(ch, why);
      conn_.releaseChannel(ch);
      break;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      if (closing_.erase(ch) != 0) conn_.releaseChannel(ch);
      break;
    default:
      break;
  }
  return true;
}

void Lane::resolve(uint16_t ch, uint64_t tag, bool multiple, bool nack) {
  Waiters settled;
  {
    parlo::util::MutexLock lk(mu_);
    auto finish = [&](const std::shared_ptr<Waiter>& w) {
      w->done = true;
      if (nack) {
        w->err = parlo::util::Error("the broker refused the message (nack)");
      } else if (w->returned) {
        w->err = parlo::util::Error("the broker found no queue " + w->queue + " for the message");
      }
      settled.push_back(w);
    };
    if (!multiple) {
      if (auto it = pending_.find({ch, tag}); it != pending_.end()) {
        finish(it->second);
        pending_.erase(it);
      }
    } else {
      auto it = pending_.lower_bound({ch, 0});
      while (it != pending_.end() && it->first.first == ch && it->first.second <= tag) {
        finish(it->second);
        it = pending_.erase(it);
      }
    }
  }
  notify(settled);
}

void Lane::failChannel(uint16_t ch, const parlo::util::Error& why) {
  Waiters settled;
  {
    parlo::util::MutexLock lk(mu_);
    auto it = pending_.lower_bound({ch, 0});
    while (it != pending_.end() && it->first.first == ch) {
      it->second->done = true;
      it->second->err = why;
      settled.push_back(it->second);
      it = pending_.erase(it);
    }
  }
  notify(settled);
}

void Lane::failAll(const parlo::util::Error& why) {
  if (!lost_) {
    console::Log(console::LevelWarn, "RabbitMQ connection closed unexpectedly: {}", why.message());
    console::Log(console::LevelInfo, "Connection will be re-established on next message send");
  }
  stop(why);
}

void Lane::stop(const parlo::util::Error& why) {
  Waiters settled;
  {
    parlo::util::MutexLock lk(mu_);
    lost_ = true;
    for (auto& [key, w] : pending_) settled.push_back(w);
    pending_.clear();
    for (auto& w : queued_) settled.push_back(w);
    queued_.clear();
    for (auto& w : settled) {
      w->done = true;
      w->err = why;
    }
  }
  notify(settled);
}

void Lane::closeIfDone(amqp_connection_state_t c, uint16_t ch) {
  if (lost_ || !retiring_.contains(ch)) return;
  {
    parlo::util::MutexLock lk(mu_);
    auto it = pending_.lower_bound({ch, 0});
    if (it != pending_.end() && it->first.first == ch) return;
  }
  retiring_.erase(ch);
  sendClose(c, ch);
}

void Lane::sendClose(amqp_connection_state_t c, uint16_t ch) {
  amqp_channel_close_t m{};
  m.reply_code = AMQP_REPLY_SUCCESS;
  m.reply_text = amqp_empty_bytes;
  if (amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_METHOD, &m) != AMQP_STATUS_OK) {
    failAll(parlo::util::Error(ErrNotOpen));
    return;
  }
  closing_.insert(ch);
}

}  // namespace meridian::amqp
