#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace parlo::util {

// An io_context run on a few threads of its own. shared() is the process-wide one that
// carries the protocol connections' sockets and timers; the HTTP server makes its own
// single-threaded ones so its connections never wait behind them. Nothing may block on
// these threads: blocking work goes to the worker pool.
class IoRuntime {
 public:
  // threads == 0 picks min(4, hardware threads).
  explicit IoRuntime(size_t threads = 0);
  // Stops the loop and joins its threads.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  size_t threadCount() const { return threads_.size(); }
  // True on one of this runtime's threads.
  bool onIoThread() const;

  void stop();

  // The process's runtime, started on first use.
  static IoRuntime& shared();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace parlo::util
