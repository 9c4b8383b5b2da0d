// The one translation unit of the client library that includes Boost.Beast: the WebSocket
// client with its TLS set-up and the SOCKS5 and HTTP CONNECT proxy tunnels.
#include "parlo/socket/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <map>
#include <optional>

#include "parlo/socket/tls_stream.h"
#include "parlo/util/io_runtime.h"
#include "parlo/util/mutex.h"
#include "parlo/util/ring_queue.h"
#include "parlo/util/strconv.h"

namespace parlo::socket {

// How beast's WebSocket stream ends the TLS stream under it after the close handshake: our
// close_notify, then the TCP teardown, which reads the socket to its end.
struct TlsTeardown : boost::asio::coroutine {
  TlsStream& stream;
  boost::beast::role_type role;
  boost::system::error_code first;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    BOOST_ASIO_CORO_REENTER(*this) {
      BOOST_ASIO_CORO_YIELD stream.async_shutdown(std::move(self));
      first = ec;
      BOOST_ASIO_CORO_YIELD {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(self));
      }
      self.complete(first ? first : ec);
    }
  }
};

// Found by beast's WebSocket stream through the stream's namespace.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(TlsTeardown{{}, stream, role, {}}, handler,
                                                                       stream);
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using util::Error;
using util::Result;

using WsStream = websocket::stream<TlsStream>;

constexpr size_t kMaskBufferBytes = 1024;

// Connections live on the shared I/O threads, which run until the process is gone. OpenSSL's
// own clean-up at exit would free its state under a connection still being torn down there, so
// it is switched off before anything else initialises OpenSSL; the process exit frees it all.
const bool kOpenSSLWithoutAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// A failure inside the dial coroutine, carrying our own error value through the exception
// that ends the coroutine.
struct DialFailure {
  Error error;
};

// A failure of the transport as our error: a stream that simply ended is ErrConnectionEOF,
// an error of the operating system keeps its number.
Error transportError(const boost::system::error_code& ec) {
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == http::error::end_of_stream) {
    return Error(ErrConnectionEOF);
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return Error(ec.message(), std::make_shared<NetworkError>(ec.value()));
  }
  return Error(ec.message());
}

struct Endpoint {
  std::string host;
  std::string port;
  std::string target;
  std::string user;
  std::string password;
  bool hasCredentials = false;
};

Result<Endpoint> parseEndpoint(const std::string& text, std::string_view defaultPort) {
  auto u = boost::urls::parse_uri(text);
  // The text is left out of the error: a proxy address may carry a password.
  if (!u) return util::fail(Error("invalid URL: " + u.error().message()));
  Endpoint ep;
  ep.host = u->host_address();
  if (u->host_type() == boost::urls::host_type::ipv6) {
    ep.host = std::string(u->encoded_host_address());
    if (ep.host.size() > 2 && ep.host.front() == '[') ep.host = ep.host.substr(1, ep.host.size() - 2);
  }
  ep.port = u->has_port() ? std::string(u->port()) : std::string(defaultPort);
  ep.target = std::string(u->encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) {
    ep.hasCredentials = true;
    ep.user = u->user();
    ep.password = u->password();
  }
  if (ep.host.empty()) return util::fail(Error("invalid URL: no host"));
  return ep;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// SSL contexts load the trust store once per distinct set of trusted certificates.
Result<std::shared_ptr<net::ssl::context>> sslContextFor(const std::string& trustedCAs) {
  static util::Mutex mu;
  static std::map<std::string, std::shared_ptr<net::ssl::context>> cache GUARDED_BY(mu);
  util::MutexLock lk(mu);
  if (auto it = cache.find(trustedCAs); it != cache.end()) return it->second;
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  // An idle connection holds no TLS record in flight: OpenSSL frees its read and write buffers
  // (some 34 KiB) whenever they are empty and takes them again for the next record, which is
  // what keeps thousands of idle connections small.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  ctx->set_verify_mode(net::ssl::verify_peer, ec);
  if (trustedCAs.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->add_certificate_authority(net::buffer(trustedCAs), ec);
  }
  if (ec) return util::fail(Error("failed to set up TLS trust: " + ec.message()));
  cache.emplace(trustedCAs, ctx);
  return ctx;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hostPort(const Endpoint& ep) {
  if (ep.host.find(':') != std::string::npos) return "[" + ep.host + "]:" + ep.port;
  return ep.host + ":" + ep.port;
}

net::awaitable<void> socks5Connect(tcp::socket& s, const Endpoint& proxy, const Endpoint& target) {
  auto fail = [](std::string text) { throw DialFailure{Error("socks5: " + text)}; };
  std::vector<uint8_t> out;
  if (proxy.hasCredentials) {
    out = {0x05, 0x02, 0x00, 0x02};
  } else {
    out = {0x05, 0x01, 0x00};
  }
  co_await net::async_write(s, net::buffer(out), net::use_awaitable);
  std::array<uint8_t, 2> choice{};
  co_await net::async_read(s, net::buffer(choice), net::use_awaitable);
  if (choice[0] != 0x05) fail("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == 0x02 && proxy.hasCredentials) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) fail("user name or password too long");
    out = {0x01, static_cast<uint8_t>(proxy.user.size())};
    out.insert(out.end(), proxy.user.begin(), proxy.user.end());
    out.push_back(static_cast<uint8_t>(proxy.password.size()));
    out.insert(out.end(), proxy.password.begin(), proxy.password.end());
    co_await net::async_write(s, net::buffer(out), net::use_awaitable);
    std::array<uint8_t, 2> status{};
    co_await net::async_read(s, net::buffer(status), net::use_awaitable);
    if (status[1] != 0x00) throw DialFailure{Error(ErrProxyAuthFailed)};
  } else if (choice[1] != 0x00) {
    fail("no acceptable authentication method");
  }
  out = {0x05, 0x01, 0x00};
  boost::system::error_code ec;
  auto addr = net::ip::make_address(target.host, ec);
  if (!ec && addr.is_v4()) {
    out.push_back(0x01);
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!ec && addr.is_v6()) {
    out.push_back(0x04);
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    if (target.host.size() > 255) fail("host name too long");
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(target.host.size()));
    out.insert(out.end(), target.host.begin(), target.host.end());
  }
  // The address's port is digits, but nothing bounds it: one past 16 bits is refused rather
  // than cut to another port.
  auto parsedPort = util::ParseUint(target.port);
  if (!parsedPort || *parsedPort > 65535) fail("invalid port " + util::Quote(target.port));
  const auto port = static_cast<uint16_t>(*parsedPort);
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
  co_await net::async_write(s, net::buffer(out), net::use_awaitable);
  std::array<uint8_t, 4> head{};
  co_await net::async_read(s, net::buffer(head), net::use_awaitable);
  if (head[1] != 0x00) fail("connect failed (reply " + std::to_string(head[1]) + ")");
  size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      std::array<uint8_t, 1> len{};
      co_await net::async_read(s, net::buffer(len), net::use_awaitable);
      rest = len[0] + 2u;
      break;
    }
    default:
      fail("unexpected address type " + std::to_string(head[3]));
  }
  std::vector<uint8_t> bound(rest);
  co_await net::async_read(s, net::buffer(bound), net::use_awaitable);
}

net::awaitable<void> httpConnect(tcp::socket& s, const Endpoint& proxy, const Endpoint& target) {
  http::request<http::empty_body> req(http::verb::connect, hostPort(target), 11);
  req.set(http::field::host, hostPort(target));
  if (proxy.hasCredentials)
    req.set(http::field::proxy_authorization, "Basic " + base64(proxy.user + ":" + proxy.password));
  co_await http::async_write(s, req, net::use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT answer has no body; the tunnel starts right after the header.
  parser.skip(true);
  co_await http::async_read_header(s, buf, parser, net::use_awaitable);
  const int status = parser.get().result_int();
  if (status != 200) throw DialFailure{Error("proxy refused CONNECT with HTTP status " + std::to_string(status))};
  if (buf.size() != 0) throw DialFailure{Error("proxy sent data before the tunnel opened")};
}

class BeastConn final : public WebSocketConn, public std::enable_shared_from_this<BeastConn> {
 public:
  BeastConn(net::any_io_executor strand, net::ssl::context& ssl, const HTTPClient& client)
      : strand_(strand),
        ws_(strand, ssl.native_handle()),
        writeTimer_(strand),
        writeQueueLimit_(client.WriteQueueLimit),
        writeTimeout_(client.WriteTimeout) {}

  // Parameters by value: the coroutine outlives the caller's frame.
  net::awaitable<void> dial(Endpoint target, HTTPHeaders headers, HTTPClient client, size_t readLimit) {
    // One deadline for the whole dial: it drops the connection, which ends the step under way.
    net::steady_timer deadline(strand_);
    deadline.expires_after(client.DialTimeout);
    deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->dialTimedOut_ = true;
      self->dropNow();
    });
    auto& tcpSocket = ws_.next_layer().next_layer();
    tcp::resolver resolver(strand_);
    std::optional<Endpoint> proxy;
    if (!client.Proxy.empty()) {
      auto p = parseEndpoint(client.Proxy, "1080");
      if (!p) throw DialFailure{Error::wrap("invalid proxy", p.error())};
      proxy = *p;
    }
    const Endpoint& first = proxy ? *proxy : target;
    auto addrs = co_await resolver.async_resolve(first.host, first.port, net::use_awaitable);
    // A connect would open the socket a drop during the lookup closed.
    if (dropped_) throw boost::system::system_error(net::error::operation_aborted);
    co_await net::async_connect(tcpSocket, addrs, net::use_awaitable);
    // Frames are small and each is awaited by the other side (a message by its ack, a query by
    // its answer): one written while an earlier one is still unacknowledged must not wait for
    // the service's delayed acknowledgement.
    boost::system::error_code noDelay;
    tcpSocket.set_option(tcp::no_delay(true), noDelay);
    if (proxy) {
      auto scheme = boost::urls::parse_uri(client.Proxy)->scheme();
      if (scheme == "socks5" || scheme == "socks5h") {
        co_await socks5Connect(tcpSocket, *proxy, target);
      } else if (scheme == "http") {
        co_await httpConnect(tcpSocket, *proxy, target);
      } else {
        throw DialFailure{Error("unsupported proxy scheme \"" + std::string(scheme) + "\"")};
      }
    }
    SSL* ssl = ws_.next_layer().native_handle();
    if (isIPLiteral(target.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      SSL_set1_host(ssl, target.host.c_str());
    }
    co_await ws_.next_layer().async_handshake(net::use_awaitable);

    ws_.read_message_max(readLimit);
    ws_.binary(true);
    // A client masks what it sends through a buffer of this size, which the stream keeps from
    // its first write until it closes, on every idle connection of a fleet (4 KiB by
    // default). Most frames (receipts, acks, texts) fit; a longer one is masked and written a
    // piece at a time, still as one WebSocket frame, as a browser sends it.
    ws_.write_buffer_bytes(kMaskBufferBytes);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    const bool defaultPort = target.port == "443";
    websocket::response_type res;
    boost::system::error_code ec;
    // Named, not a temporary inside the co_await: GCC 12 mishandles those across suspension.
    const std::string hostHeader = defaultPort ? target.host : hostPort(target);
    co_await ws_.async_handshake(res, hostHeader, target.target, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (res.result_int() != 0 && ec == websocket::error::upgrade_declined) {
        throw DialFailure{
            Error("expected handshake response status code 101 but got " + std::to_string(res.result_int()),
                  std::make_shared<ErrWithStatusCode>(res.result_int()))};
      }
      throw boost::system::system_error(ec);
    }
    websocket::stream_base::timeout t{};
    t.handshake_timeout = client.DialTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  void AsyncRead(ReadHandler done) override {
    net::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      auto buf = std::make_shared<beast::flat_buffer>();
      self->ws_.async_read(*buf, [self, buf, done = std::move(done)](boost::system::error_code ec, size_t) {
        if (ec) {
          done(util::fail(transportError(ec)));
          return;
        }
        auto data = std::make_shared<util::Bytes>(net::buffer_size(buf->data()));
        net::buffer_copy(net::buffer(*data), buf->data());
        done(Message{self->ws_.got_text() ? MessageType::Text : MessageType::Binary, std::move(data)});
      });
    });
  }

  void AsyncWrite(std::shared_ptr<const util::Bytes> data, WriteHandler done) override {
    net::post(strand_, [self = shared_from_this(), data = std::move(data), done = std::move(done)]() mutable {
      if (self->writeFailure_) {
        if (done) done(util::fail(*self->writeFailure_));
        return;
      }
      if (!self->writes_.empty() && self->queuedBytes_ + data->size() > self->writeQueueLimit_) {
        self->failWrites(Error(ErrWriteQueueFull));
        if (done) done(util::fail(*self->writeFailure_));
        return;
      }
      self->queuedBytes_ += data->size();
      self->writes_.emplace_back(std::move(data), std::move(done));
      if (self->writes_.size() == 1) self->writeNext();
    });
  }

  void Close(int code, WriteHandler done) override {
    net::post(strand_, [self = shared_from_this(), code, done = std::move(done)]() mutable {
      websocket::close_reason reason(static_cast<websocket::close_code>(code));
      self->ws_.async_close(reason, [self, done = std::move(done)](boost::system::error_code ec) {
        // The close handshake is done (or failed); either way the connection is finished.
        boost::system::error_code ignored;
        self->ws_.next_layer().next_layer().close(ignored);
        if (done) done(ec ? Result<void>(util::fail(transportError(ec))) : util::ok());
      });
    });
  }

  void Drop() override {
    net::post(strand_, [self = shared_from_this()] { self->dropNow(); });
  }

  void dropNow() {
    dropped_ = true;
    boost::system::error_code ignored;
    auto& tcpSocket = ws_.next_layer().next_layer();
    tcpSocket.shutdown(tcp::socket::shutdown_both, ignored);
    tcpSocket.close(ignored);
  }

  net::any_io_executor strand() const { return strand_; }
  // Strand only.
  bool dialTimedOut() const { return dialTimedOut_; }

 private:
  void writeNext() {
    auto& front = writes_.front();
    writeTimer_.expires_after(writeTimeout_);
    // A timer that fired just as its write finished is told apart by the write's number.
    writeTimer_.async_wait([weak = weak_from_this(), n = writeNumber_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->writeNumber_ != n) return;
      self->failWrites(Error(ErrWriteTimeout));
    });
    ws_.async_write(net::buffer(*front.first), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      ++self->writeNumber_;
      self->writeTimer_.cancel();
      auto [data, done] = std::move(self->writes_.front());
      self->writes_.pop_front();
      self->queuedBytes_ -= data->size();
      Result<void> r = util::ok();
      if (self->writeFailure_) {
        r = util::fail(*self->writeFailure_);
      } else if (ec) {
        r = util::fail(transportError(ec));
      }
      if (!self->writes_.empty()) self->writeNext();
      if (done) done(std::move(r));
    });
  }

  // Ends writing for good: the connection is dropped, which ends the write under way; it and
  // every message still waiting or queued later fail with why.
  void failWrites(Error why) {
    if (writeFailure_) return;
    writeFailure_ = std::move(why);
    dropNow();
  }

  net::any_io_executor strand_;
  WsStream ws_;
  // State below is touched on strand_ only.
  util::RingQueue<std::pair<std::shared_ptr<const util::Bytes>, WriteHandler>> writes_;
  size_t queuedBytes_ = 0;
  net::steady_timer writeTimer_;
  uint64_t writeNumber_ = 0;
  std::optional<Error> writeFailure_;
  bool dropped_ = false;
  bool dialTimedOut_ = false;
  // Constant after construction.
  const size_t writeQueueLimit_;
  const std::chrono::milliseconds writeTimeout_;
};

}  // namespace

void WebSocketConn::Dial(const util::Context& ctx, const std::string& url, const HTTPHeaders& headers,
                         const HTTPClient& client, size_t readLimit, DialHandler done) {
  if (client.Dial) return client.Dial(ctx, url, headers, readLimit, std::move(done));
  auto target = parseEndpoint(url, "443");
  if (!target) return done(util::fail(target.error()));
  if (auto scheme = boost::urls::parse_uri(url)->scheme(); scheme != "wss") {
    return done(util::fail(Error("unsupported WebSocket scheme \"" + std::string(scheme) + "\"")));
  }
  auto ssl = sslContextFor(client.TrustedCAs);
  if (!ssl) return done(util::fail(ssl.error()));
  if (ctx.done()) return done(util::fail(*ctx.err()));

  auto strand = net::make_strand(util::IoRuntime::shared().context());
  // The SSL context outlives the connection through the cache; keep a reference anyway.
  auto conn = std::make_shared<BeastConn>(strand, **ssl, client);
  auto cancelReg = std::make_shared<util::Registration>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<BeastConn> weak = conn;
  *cancelReg = ctx.onDone([weak, cancelled] {
    cancelled->store(true);
    if (auto c = weak.lock()) c->Drop();
  });
  net::co_spawn(strand, conn->dial(*target, headers, client, readLimit),
                [conn, done = std::move(done), cancelReg, cancelled, ctx, keepSsl = *ssl](std::exception_ptr e) {
                  cancelReg->reset();
                  if (!e) return done(std::shared_ptr<WebSocketConn>(conn));
                  conn->dropNow();
                  if (cancelled->load() && ctx.err()) return done(util::fail(*ctx.err()));
                  if (conn->dialTimedOut()) return done(util::fail(Error("dial timed out")));
                  try {
                    std::rethrow_exception(e);
                  } catch (const DialFailure& f) {
                    done(util::fail(f.error));
                  } catch (const boost::system::system_error& se) {
                    done(util::fail(transportError(se.code())));
                  } catch (const std::exception& ex) {
                    done(util::fail(Error(ex.what())));
                  }
                });
}

}  // namespace parlo::socket
