#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace parlo::util {

// A few event loops, each an io_context run by one thread of its own. A connection takes one
// loop for its whole life (context() hands them out in turn), so its reads, writes and the
// handlers between them run on one thread: with several threads on one loop, every handler
// posted to it woke another thread and they contended for the loop's lock, which cost more
// than the handlers themselves. shared() is the process-wide one that carries the protocol
// connections' sockets; the HTTP server makes its own so its connections never wait behind
// them. Nothing may block on these threads: blocking work goes to the worker pool.
class IoRuntime {
 public:
  // loops == 0 picks min(4, hardware threads).
  explicit IoRuntime(size_t loops = 0);
  // Stops the loops and joins their threads.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // The next loop in turn: what is made on it (a socket, a strand, a timer) stays on it.
  boost::asio::io_context& context();
  boost::asio::io_context::executor_type executor() { return context().get_executor(); }
  size_t threadCount() const { return loops_.size(); }
  // True on one of this runtime's threads.
  bool onIoThread() const;

  void stop();

  // The process's runtime, started on first use.
  static IoRuntime& shared();

 private:
  struct Loop {
    // One thread runs it: the hint spares the loop from waking others for work it queues itself.
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace parlo::util
