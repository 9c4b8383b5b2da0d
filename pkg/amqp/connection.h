#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "parlo/util/error.h"

struct amqp_connection_state_t_;

namespace meridian::amqp {

// One AMQP 0-9-1 connection. The client library is not thread-safe, so every use goes
// through withConnection, which also serialises the background task that keeps heartbeats
// flowing while nothing else is sent.
class Connection {
 public:
  // Dials the URL (amqp:// or amqps://; credentials and virtual host from the URL) and logs
  // in with the given heartbeat and the locale "en_US".
  static parlo::util::Result<std::unique_ptr<Connection>> dial(std::string_view url, std::chrono::seconds heartbeat);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fn with the raw connection under the connection's lock.
  void withConnection(const std::function<void(amqp_connection_state_t_*)>& fn);

  bool isClosed() const;
  // For users that saw the connection fail inside withConnection: later users see it closed
  // and dial anew; nothing more is sent on it.
  void markBroken();
  // Closes the connection politely; later calls do nothing.
  parlo::util::Result<void> close();

 private:
  Connection(amqp_connection_state_t_* conn, std::chrono::seconds heartbeat);
  void pump(std::chrono::seconds heartbeat);

  amqp_connection_state_t_* conn_;
  mutable std::mutex mu_;
  std::condition_variable stop_;
  bool closed_ = false;
  std::thread heartbeat_;
};

}  // namespace meridian::amqp
