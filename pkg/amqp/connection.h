#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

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

  // Hands every frame the broker sends to `reader` instead of discarding what nobody waits
  // for: the background task then calls it under the connection's lock as soon as the socket
  // has data, when wake() was called, and at least every few milliseconds; it reads what is
  // there (and may send) and returns false once the connection is gone. `stopped` runs once
  // when the task ends (the connection closed or lost), under the lock. Set once, before
  // anything is published.
  void setReader(std::function<bool(amqp_connection_state_t_*)> reader, std::function<void()> stopped);
  // Has the background task call the reader soon, without waiting for data from the broker.
  void wake();

  // State that every user of the connection shares (its publishing side): made by `make` on
  // first use, the same object afterwards.
  std::shared_ptr<void> sharedState(const std::function<std::shared_ptr<void>()>& make);

  // Channel numbers come from the free ones, at most maxOpenChannels (or the broker's limit)
  // at once: a number goes back only once its channel is closed at both ends. Nothing when all
  // are taken.
  std::optional<uint16_t> takeChannel();
  void releaseChannel(uint16_t channel);
  // How many channels were handed out over the connection's life (diagnostics and tests).
  uint64_t channelsTaken() const;
  static constexpr uint16_t maxOpenChannels = 512;

  bool isClosed() const;
  // For users that saw the connection fail inside withConnection: later users see it closed
  // and dial anew; nothing more is sent on it.
  void markBroken();
  // Closes the connection politely; later calls do nothing.
  parlo::util::Result<void> close();

 private:
  Connection(amqp_connection_state_t_* conn, std::chrono::seconds heartbeat);
  void pump(std::chrono::seconds heartbeat);

  mutable parlo::util::Mutex mu_;
  amqp_connection_state_t_* const conn_ PT_GUARDED_BY(mu_);  // the library's state is used under mu_
  parlo::util::CondVar stop_;
  // Written under mu_; read without it by isClosed(), which publishers call on every event.
  std::atomic<bool> closed_{false};
  std::function<bool(amqp_connection_state_t_*)> reader_ GUARDED_BY(mu_);
  std::function<void()> stopped_ GUARDED_BY(mu_);
  // An eventfd that wake() and closing signal, watched beside the socket.
  int wakeFd_ = -1;
  parlo::util::Mutex stateMu_;
  std::shared_ptr<void> state_ GUARDED_BY(stateMu_);
  mutable parlo::util::Mutex channelsMu_;
  uint16_t channelLimit_;
  uint16_t nextFresh_ GUARDED_BY(channelsMu_) = 1;
  std::vector<uint16_t> freeChannels_ GUARDED_BY(channelsMu_);
  uint64_t channelsTaken_ GUARDED_BY(channelsMu_) = 0;
  std::thread heartbeat_;
};

}  // namespace meridian::amqp
