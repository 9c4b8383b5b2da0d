// The TLS stream against an OpenSSL server in this process, on loopback, with blocking calls
// on a thread of its own: records that arrive in pieces, either side's close_notify, a server
// that stops reading under a large write, and handshakes that fail.
#include "parlo/socket/tls_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/peer/test_ca.h"

namespace parlo::socket {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

const meridian::testing::peer::TestCertificates& certificates() {
  static const auto certs = [] {
    auto c = meridian::testing::peer::MakeTestCertificates();
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }();
  return certs;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// The client's context as the WebSocket dial makes it: the peer verified against the given CA
// (none: the system's roots, which do not know the test CA), buffers released when idle.
Ctx clientContext(bool trustTestCA) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (trustTestCA) {
    BIO* pem = BIO_new_mem_buf(certificates().caPem.data(), static_cast<int>(certificates().caPem.size()));
    X509* ca = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
    X509_free(ca);
    BIO_free(pem);
  }
  return ctx;
}

// One connection at a time on 127.0.0.1: serve() accepts it on a thread, makes the TLS
// handshake unless told not to, and hands the connection to the test's server side.
class TlsServer {
 public:
  struct Conn {
    int fd;
    SSL* ssl;  // null when the handshake was not made
  };

  explicit TlsServer(int receiveBuffer = 0) : ctx_(SSL_CTX_new(TLS_server_method())) {
    BIO* cert = BIO_new_mem_buf(certificates().serverCertPem.data(), -1);
    BIO* key = BIO_new_mem_buf(certificates().serverKeyPem.data(), -1);
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_.get(), x);
    SSL_CTX_use_PrivateKey(ctx_.get(), k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listening, so that the accepted connection has it from its start.
    if (receiveBuffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TlsServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  tcp::endpoint endpoint() const { return {net::ip::address_v4::loopback(), port_}; }

  void serve(std::function<void(Conn)> side, bool handshake = true) {
    thread_ = std::thread([this, side = std::move(side), handshake] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      SSL* ssl = nullptr;
      if (handshake) {
        ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ssl = nullptr;
        }
      }
      side({fd, ssl});
      if (ssl != nullptr) SSL_free(ssl);
      ::close(fd);
    });
  }

  // Waits for the server side to finish.
  void join() { thread_.join(); }

 private:
  Ctx ctx_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Runs the loop until the operations started are done.
void runAll(net::io_context& io) {
  io.restart();
  io.run();
}

struct Client {
  Ctx ctx;
  net::io_context io;
  TlsStream stream;

  explicit Client(bool trustTestCA = true) : ctx(clientContext(trustTestCA)), stream(io.get_executor(), ctx.get()) {}

  error_code connect(const TlsServer& server) {
    error_code ec;
    stream.next_layer().connect(server.endpoint(), ec);
    if (ec) return ec;
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(stream.native_handle()), "localhost", 0);
    stream.async_handshake([&ec](error_code e) { ec = e; });
    runAll(io);
    return ec;
  }

  std::pair<error_code, std::string> readAll(size_t n) {
    std::string got(n, '\0');
    error_code ec;
    size_t done = 0;
    net::async_read(stream, net::buffer(got), [&](error_code e, size_t k) {
      ec = e;
      done = k;
    });
    runAll(io);
    got.resize(done);
    return {ec, got};
  }

  error_code readSome() {
    char b[64];
    error_code ec;
    stream.async_read_some(net::buffer(b), [&ec](error_code e, size_t) { ec = e; });
    runAll(io);
    return ec;
  }
};

// SSL_read until n bytes came or the stream ended.
std::string serverRead(SSL* ssl, size_t n) {
  std::string got;
  char b[4096];
  while (got.size() < n) {
    const int k = SSL_read(ssl, b, static_cast<int>(std::min(sizeof b, n - got.size())));
    if (k <= 0) break;
    got.append(b, static_cast<size_t>(k));
  }
  return got;
}

TEST(TlsStream, RecordsArrivingAByteAtATimeAndGatheredWrites) {
  TlsServer server;
  const std::string reply = "a reply sealed in one record and sent a byte at a time";
  std::promise<std::string> received;
  server.serve([&](TlsServer::Conn c) {
    ASSERT_NE(c.ssl, nullptr);
    // The client writes a header and a payload as two buffers: one record of both.
    received.set_value(serverRead(c.ssl, 8 + 5000));
    // Sealed into memory, then given to the socket a byte at a time, so that the client reads
    // the record's header and body in pieces.
    BIO* sealed = BIO_new(BIO_s_mem());
    SSL_set0_wbio(c.ssl, sealed);
    ASSERT_EQ(SSL_write(c.ssl, reply.data(), static_cast<int>(reply.size())), static_cast<int>(reply.size()));
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char* data = nullptr;
    const long size = BIO_get_mem_data(sealed, &data);
    for (long i = 0; i < size; ++i) {
      ASSERT_EQ(::send(c.fd, data + i, 1, MSG_NOSIGNAL), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Client client;
  ASSERT_FALSE(client.connect(server));

  const std::string head = "header: ", body(5000, 'b');
  error_code ec;
  size_t written = 0;
  const std::vector<net::const_buffer> pieces{net::buffer(head), net::buffer(body)};
  net::async_write(client.stream, pieces, [&](error_code e, size_t n) {
    ec = e;
    written = n;
  });
  runAll(client.io);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(written, head.size() + body.size());
  EXPECT_EQ(received.get_future().get(), head + body);

  auto [readError, got] = client.readAll(reply.size());
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_EQ(got, reply);
  server.join();
}

TEST(TlsStream, TheEndOfTheStreamTellsACloseNotifyFromACutConnection) {
  struct Case {
    const char* name;
    std::function<void(TlsServer::Conn)> end;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", [](TlsServer::Conn c) { SSL_shutdown(c.ssl); }, net::error::eof},
      {"cut without close_notify", [](TlsServer::Conn c) { ::shutdown(c.fd, SHUT_RDWR); },
       net::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server;
    server.serve([&](TlsServer::Conn conn) {
      ASSERT_NE(conn.ssl, nullptr);
      ASSERT_EQ(SSL_write(conn.ssl, "last", 4), 4);
      c.end(conn);
    });
    Client client;
    ASSERT_FALSE(client.connect(server));
    auto [ec, got] = client.readAll(4);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "last");
    EXPECT_EQ(client.readSome(), c.expected);
    server.join();
  }
}

TEST(TlsStream, ShutdownSendsCloseNotify) {
  TlsServer server;
  std::promise<int> serverSaw;
  server.serve([&](TlsServer::Conn c) {
    ASSERT_NE(c.ssl, nullptr);
    char b[16];
    const int k = SSL_read(c.ssl, b, sizeof b);
    serverSaw.set_value(k <= 0 ? SSL_get_error(c.ssl, k) : SSL_ERROR_NONE);
  });
  Client client;
  ASSERT_FALSE(client.connect(server));
  error_code ec = net::error::fault;
  client.stream.async_shutdown([&ec](error_code e) { ec = e; });
  runAll(client.io);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(serverSaw.get_future().get(), SSL_ERROR_ZERO_RETURN);
  server.join();
}

// A write far larger than the sockets can hold waits, with a read under way beside it, while
// the server reads nothing; it finishes whole once the server reads, and the read then gets
// the server's answer.
TEST(TlsStream, ALargeWriteWaitsForAServerThatStoppedReading) {
  TlsServer server(4096);
  std::promise<void> go;
  std::promise<std::string> received;
  std::string payload(4u << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  server.serve([&](TlsServer::Conn c) {
    ASSERT_NE(c.ssl, nullptr);
    go.get_future().wait();
    received.set_value(serverRead(c.ssl, payload.size()));
    ASSERT_EQ(SSL_write(c.ssl, "done", 4), 4);
  });
  Client client;
  const int small = 4096;
  client.stream.next_layer().open(tcp::v4());
  ::setsockopt(client.stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_FALSE(client.connect(server));

  bool wrote = false, read = false;
  error_code writeError, readError;
  size_t written = 0;
  char answer[4];
  net::async_write(client.stream, net::buffer(payload), [&](error_code e, size_t n) {
    wrote = true;
    writeError = e;
    written = n;
  });
  net::async_read(client.stream, net::buffer(answer), [&](error_code e, size_t) {
    read = true;
    readError = e;
  });
  // Everything that can run without the server runs: the write is then stuck on a full socket.
  client.io.restart();
  while (client.io.poll() > 0) {
  }
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(read);
  go.set_value();
  runAll(client.io);
  ASSERT_TRUE(wrote);
  ASSERT_FALSE(writeError) << writeError.message();
  EXPECT_EQ(written, payload.size());
  EXPECT_TRUE(received.get_future().get() == payload);
  ASSERT_TRUE(read);
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_EQ(std::string(answer, 4), "done");
  server.join();
}

// Writing to a server that reset the connection fails the write; it must not raise SIGPIPE,
// which would end the whole process.
TEST(TlsStream, WritingAfterTheServerResetFailsTheWrite) {
  TlsServer server;
  server.serve([&](TlsServer::Conn c) {
    ASSERT_NE(c.ssl, nullptr);
    // Closed with a zero linger time, the connection is reset instead of ended.
    const linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  Client client;
  ASSERT_FALSE(client.connect(server));
  server.join();
  error_code ec;
  const std::string chunk(1024, 'x');
  for (int i = 0; i < 100 && !ec; ++i) {
    net::async_write(client.stream, net::buffer(chunk), [&ec](error_code e, size_t) { ec = e; });
    runAll(client.io);
  }
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.category(), boost::system::system_category()) << ec.message();
}

TEST(TlsStream, HandshakeFailuresAreReportedAsErrors) {
  struct Case {
    const char* name;
    bool trustTestCA;
    bool serverHandshakes;
    std::function<void(TlsServer::Conn)> server;
  };
  const Case cases[] = {
      {"untrusted certificate", false, true, [](TlsServer::Conn) {}},
      {"not a TLS server", true, false,
       [](TlsServer::Conn c) {
         const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
         ::shutdown(c.fd, SHUT_RDWR);
       }},
      {"closed before answering", true, false, [](TlsServer::Conn c) { ::shutdown(c.fd, SHUT_RDWR); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server;
    server.serve(c.server, c.serverHandshakes);
    Client client(c.trustTestCA);
    const error_code ec = client.connect(server);
    EXPECT_TRUE(ec);
    server.join();
  }
}

}  // namespace
}  // namespace parlo::socket
