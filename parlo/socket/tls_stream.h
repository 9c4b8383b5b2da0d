#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace parlo::socket {

// A TLS client stream over a TCP socket that holds no record buffers of its own. OpenSSL reads
// and writes the non-blocking socket itself, and with SSL_MODE_RELEASE_BUFFERS on the context
// its read and write buffers exist only while a record is in flight: an idle connection keeps
// the SSL object and its session, nothing the size of a record. (asio's ssl::stream keeps a BIO
// pair and two buffers of the largest record, some 68 KiB, for the life of every connection,
// which is most of what an idle linked instance costs.)
//
// An asio stream (async_read_some, async_write_some) for beast's WebSocket stream to sit on. One
// read and one write may be under way at once; everything, the operations and their
// completions, runs on the executor the stream was made with, which must be a strand when the
// I/O threads are several.
class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  // Most plaintext one record carries: a write takes at most this much at a time.
  static constexpr size_t kMaxRecordPlaintext = 16384;

  // ctx must outlive the stream. A failure to make the SSL object throws std::bad_alloc.
  TlsStream(const executor_type& ex, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The client's handshake over the connected socket. Completes with (error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return run([](TlsStream& s) { return s.handshakeStep(); }, VoidResult{}, std::forward<Token>(token));
  }

  // Sends close_notify, without waiting for the server's: the WebSocket teardown that follows
  // reads the socket to its end anyway. Completes with (error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run([](TlsStream& s) { return s.shutdownStep(); }, VoidResult{}, std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer. The server's close_notify ends the stream with
  // asio's eof; the connection's end without one with ssl::error::stream_truncated.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      into = boost::asio::mutable_buffer(*it);
      if (into.size() != 0) break;
    }
    return run([into](TlsStream& s) { return s.readStep(into.data(), into.size()); }, SizeResult{},
               std::forward<Token>(token));
  }

  // Writes one record of at most kMaxRecordPlaintext bytes. A write of several buffers (the
  // WebSocket frame header and its payload) is gathered into one record, in a copy that lives
  // as long as the write.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    size_t total = 0, pieces = 0;
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (pieces++ == 0) first = b;
      total += b.size();
    }
    std::shared_ptr<uint8_t[]> gathered;
    boost::asio::const_buffer from = first;
    if (pieces > 1 && first.size() < kMaxRecordPlaintext) {
      const size_t size = total < kMaxRecordPlaintext ? total : kMaxRecordPlaintext;
      gathered = std::shared_ptr<uint8_t[]>(new uint8_t[size]);
      boost::asio::buffer_copy(boost::asio::buffer(gathered.get(), size), buffers);
      from = boost::asio::const_buffer(gathered.get(), size);
    } else if (from.size() > kMaxRecordPlaintext) {
      from = boost::asio::const_buffer(from.data(), kMaxRecordPlaintext);
    }
    return run([from, gathered](TlsStream& s) { return s.writeStep(from.data(), from.size()); }, SizeResult{},
               std::forward<Token>(token));
  }

 private:
  // Where one attempt of an OpenSSL call left the operation.
  struct Step {
    enum Next { Done, WantRead, WantWrite } next = Done;
    boost::system::error_code ec;
    size_t bytes = 0;
  };
  Step handshakeStep();
  Step shutdownStep();
  Step readStep(void* data, size_t size);
  Step writeStep(const void* data, size_t size);
  // The step after an OpenSSL call that returned ret, with bytes done when it succeeded.
  Step after(int ret, size_t bytes);

  struct VoidResult {
    template <class Self>
    static void complete(Self& self, boost::system::error_code ec, size_t) {
      self.complete(ec);
    }
    using Signature = void(boost::system::error_code);
  };
  struct SizeResult {
    template <class Self>
    static void complete(Self& self, boost::system::error_code ec, size_t n) {
      self.complete(ec, n);
    }
    using Signature = void(boost::system::error_code, size_t);
  };

  // Attempts the call; while OpenSSL wants the socket readable or writable, waits for that and
  // attempts it again. A call that finishes on its first attempt completes through a post, as
  // an asio operation never calls its handler from inside the call that started it.
  template <class Attempt, class Result>
  struct Op {
    TlsStream* stream;
    Attempt attempt;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
      if (waitError) return Result::complete(self, waitError, 0);
      const Step step = attempt(*stream);
      if (step.next != Step::Done) {
        waited = true;
        auto& socket = stream->socket_;
        socket.async_wait(step.next == Step::WantRead ? next_layer_type::wait_read : next_layer_type::wait_write,
                          std::move(self));
        return;
      }
      if (waited) return Result::complete(self, step.ec, step.bytes);
      // The handler's own executor, else the stream's; taken before self is moved.
      const auto ex = self.get_executor();
      boost::asio::post(ex, boost::asio::append(std::move(self), step.ec, step.bytes));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, size_t bytes) {
      Result::complete(self, ec, bytes);
    }
  };

  template <class Attempt, class Result, class Token>
  auto run(Attempt attempt, Result, Token&& token) {
    return boost::asio::async_compose<Token, typename Result::Signature>(Op<Attempt, Result>{this, std::move(attempt)},
                                                                         token, socket_);
  }

  next_layer_type socket_;
  SSL* ssl_;
};

}  // namespace parlo::socket
