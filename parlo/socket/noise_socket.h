#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "parlo/socket/frame_socket.h"
#include "parlo/socket/noise_cipher.h"
#include "parlo/util/context.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::socket {

class NoiseSocket;

// Receives every decrypted frame, in order, one at a time; the view is the frame's own buffer,
// valid during the call.
using FrameHandler = std::function<void(const util::Context&, util::MutableByteView frame)>;
// Told when the connection closed; remote is true when the server or the network ended it.
using DisconnectHandler = std::function<void(const util::Context&, std::shared_ptr<NoiseSocket>, bool remote)>;

// The encrypted frame channel a finished handshake yields: one key and nonce counter per
// direction. Received frames are decrypted in place and handed to the frame handler on the
// socket's consumer (a worker-pool task, one frame at a time). Sends are encrypted and queued
// in nonce order under one lock, so frames reach the wire in counter order even when a sender
// stops waiting; a counter that would wrap ends the connection with ErrNonceExhausted.
class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Made by NoiseHandshake::Finish (the client) or by a responder with its own key order.
  static std::shared_ptr<NoiseSocket> New(const util::Context& ctx, std::shared_ptr<FrameSocket> fs,
                                          NoiseCipher writeKey, NoiseCipher readKey, FrameHandler onFrame,
                                          DisconnectHandler onDisconnect);
  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // Encrypts and sends one frame, waiting for the write or for ctx to end (then ctx's error;
  // the frame still leaves in its turn). A ctx already done uses no nonce.
  util::Result<void> SendFrame(const util::Context& ctx, util::ByteView plaintext);
  // Encrypts one frame and queues it in its nonce's turn without waiting for the write; done
  // (which may be empty) gets the write's result on the I/O runtime, or the refusal at once.
  // For frames whose sender has nothing to do with the outcome but report it.
  void QueueFrame(const util::Context& ctx, util::ByteView plaintext, std::function<void(util::Result<void>)> done);
  // Only the first call acts: ends the consumer; with allowOnDisconnect false the disconnect
  // handler is dropped first; with disconnect true the WebSocket is closed with status 1000.
  void Stop(bool disconnect, bool allowOnDisconnect);
  bool IsConnected() const;

  const std::shared_ptr<FrameSocket>& frameSocket() const { return fs_; }
  // Moves both counters; for tests that reach the end of the nonce space.
  void setCountersForTesting(uint64_t write, uint64_t read);

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, NoiseCipher writeKey, NoiseCipher readKey, FrameHandler onFrame);
  void receive(const util::Context& ctx, Frame frame);
  // With writeLock_ held: refuses or queues one frame, whose write result goes to done.
  util::Result<void> queueLocked(const util::Context& ctx, util::ByteView plaintext, FrameSocket::SendDone done)
      REQUIRES(writeLock_);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  util::Mutex writeLock_;
  NoiseCipher writeKey_ GUARDED_BY(writeLock_);
  // The consumer's alone.
  NoiseCipher readKey_;
  std::atomic<bool> destroyed_{false};
  util::Registration ctxDone_;
};

}  // namespace parlo::socket
