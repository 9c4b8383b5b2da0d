/*
 * Runs a fixed set of event loops, one thread each, and hands them out round robin. The
 * constructor starts the threads, each of which stays in run() until stop() ends it. The loop list
 * does not change after construction, so context() needs only an atomic counter to pick from it.
 */
#include "parlo/util/io_runtime.h"

#include <algorithm>
#include <exception>

#include "parlo/util/worker_pool.h"

namespace parlo::util {

IoRuntime::IoRuntime(size_t loops) {
  // hardware_concurrency() may return 0 when the count is unknown, which the clamp raises to 1; 16
  // becomes 4.
  if (loops == 0) loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  loops_.reserve(loops);
  for (size_t i = 0; i < loops; ++i) {
    auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
    loop.thread = std::thread([&io = loop.io] {
      for (;;) {
        try {
          // run() returns normally once the loop is stopped. After an exception it can be called
          // again without a restart, and continues with the handlers still queued.
          io.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the whole loop down with it.
          WorkerPool::reportPanic(e.what());
        } catch (...) {
          WorkerPool::reportPanic("unknown exception on an I/O thread");
        }
      }
    });
  }
}

IoRuntime::~IoRuntime() { stop(); }

boost::asio::io_context& IoRuntime::context() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

// Signals every loop before joining the first, so that they wind down together. Handlers still
// queued are not run, and a loop thread calling this skips itself, since a thread cannot join
// itself.
void IoRuntime::stop() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) loop->thread.join();
  }
}

bool IoRuntime::onIoThread() const {
  auto me = std::this_thread::get_id();
  return std::any_of(loops_.begin(), loops_.end(), [&](const auto& loop) { return loop->thread.get_id() == me; });
}

IoRuntime& IoRuntime::shared() {
  // Never destroyed: sockets may still be closing while static objects are torn down.
  static IoRuntime* rt = new IoRuntime();
  return *rt;
}

}  // namespace parlo::util
