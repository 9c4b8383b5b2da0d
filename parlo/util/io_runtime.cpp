#include "parlo/util/io_runtime.h"

#include <algorithm>
#include <exception>

#include "parlo/util/worker_pool.h"

namespace parlo::util {

IoRuntime::IoRuntime(size_t threads) : io_(), guard_(boost::asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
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

void IoRuntime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

bool IoRuntime::onIoThread() const {
  auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
}

IoRuntime& IoRuntime::shared() {
  // Never destroyed: sockets may still be closing while static objects are torn down.
  static IoRuntime* rt = new IoRuntime();
  return *rt;
}

}  // namespace parlo::util
