#pragma once

// The client's queue of received nodes waiting for their handlers (handler_queue.cpp); the
// client makes it when it is built.
#include "parlo/internal/connection.h"
#include "parlo/util/mutex.h"
#include "parlo/util/ring_queue.h"

namespace parlo {

// mu guards every field; busy is set while a task handles the node it took.
struct Connection::HandlerQueue {
  static constexpr size_t kCapacity = 2048;
  util::Mutex mu;
  util::RingQueue<NodePtr> nodes GUARDED_BY(mu);
  bool busy GUARDED_BY(mu) = false;
  bool overflowing GUARDED_BY(mu) = false;
  Context evtCtx;
  Context connCtx;
  util::Registration connDone;
};

}  // namespace parlo
