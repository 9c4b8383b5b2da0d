#include "parlo/socket/tls_stream.h"

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <new>

namespace parlo::socket {

namespace {

// The socket BIO OpenSSL would use writes with write(2), which raises SIGPIPE when the server
// has gone; this one sends with MSG_NOSIGNAL, as asio does, and otherwise behaves the same: a
// call that would block asks to be retried.
int descriptorOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(descriptorOf(b), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(descriptorOf(b), data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "parlo socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Before each OpenSSL call: what is left of an earlier failure on this thread would be taken
// for this call's.
void clearErrors() {
  ERR_clear_error();
  errno = 0;
}

}  // namespace

TlsStream::TlsStream(const executor_type& ex, SSL_CTX* ctx) : socket_(ex), ssl_(SSL_new(ctx)) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

TlsStream::Step TlsStream::handshakeStep() {
  if (SSL_get_rbio(ssl_) == nullptr) {
    // The socket is connected (and through its proxy) only now: its descriptor is known.
    const BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return {Step::Done, boost::asio::error::no_memory};
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_.native_handle())));
    SSL_set_bio(ssl_, bio, bio);
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return {Step::Done, ec};
  }
  clearErrors();
  return after(SSL_do_handshake(ssl_), 0);
}

TlsStream::Step TlsStream::shutdownStep() {
  clearErrors();
  const int ret = SSL_shutdown(ssl_);
  // 0: our close_notify is out and the server's not yet in, which is all that is waited for.
  if (ret >= 0) return {};
  return after(ret, 0);
}

TlsStream::Step TlsStream::readStep(void* data, size_t size) {
  if (size == 0) return {};
  clearErrors();
  size_t n = 0;
  // Called before after() reads n: the order of a call's arguments is unspecified.
  const int ret = SSL_read_ex(ssl_, data, size, &n);
  return after(ret, n);
}

TlsStream::Step TlsStream::writeStep(const void* data, size_t size) {
  if (size == 0) return {};
  clearErrors();
  size_t n = 0;
  // Called before after() reads n: the order of a call's arguments is unspecified.
  const int ret = SSL_write_ex(ssl_, data, size, &n);
  return after(ret, n);
}

TlsStream::Step TlsStream::after(int ret, size_t bytes) {
  const int savedErrno = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_NONE:
      return {Step::Done, {}, bytes};
    case SSL_ERROR_WANT_READ:
      return {Step::WantRead, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Step::WantWrite, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Step::Done, boost::asio::error::eof};
    case SSL_ERROR_SYSCALL:
      // No error of the system: the connection ended without the server's close_notify.
      if (savedErrno == 0) return {Step::Done, boost::asio::ssl::error::stream_truncated};
      return {Step::Done, boost::system::error_code(savedErrno, boost::system::system_category())};
    default: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return {Step::Done, boost::asio::ssl::error::stream_truncated};
      if (e == 0) return {Step::Done, boost::asio::ssl::error::unspecified_system_error};
      return {Step::Done, boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category())};
    }
  }
}

}  // namespace parlo::socket
