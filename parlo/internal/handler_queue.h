#pragma once

// The client's queue of received nodes waiting for their handlers (handler_queue.cpp); the
// client makes it when it is built.
#include <deque>
#include <mutex>

#include "parlo/internal/connection.h"

namespace parlo {

// mu guards every field; busy is set while a task handles the node it took.
struct Connection::HandlerQueue {
  static constexpr size_t kCapacity = 2048;
  std::mutex mu;
  std::deque<NodePtr> nodes;
  bool busy = false;
  bool overflowing = false;
  Context evtCtx;
  Context connCtx;
  util::Registration connDone;
};

}  // namespace parlo
