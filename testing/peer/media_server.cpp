// The test peer's media hosts: HTTPS over Beast, files kept on disk.
#include "testing/peer/media_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "parlo/types/jid.h"
#include "parlo/util/base64.h"
#include "parlo/util/io_runtime.h"
#include "parlo/util/random.h"
#include "testing/peer/test_ca.h"

namespace meridian::testing::peer {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using parlo::util::Bytes;
using parlo::util::ByteView;
using parlo::util::Error;
using parlo::util::Result;

std::string percentDecode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out.push_back(' ');
    } else if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> queryOf(std::string_view target) {
  std::map<std::string, std::string> q;
  auto pos = target.find('?');
  if (pos == std::string_view::npos) return q;
  std::string_view rest = target.substr(pos + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    q[percentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return q;
}

// The file id of a direct path "/m/<id>?...", or empty.
std::string idOf(std::string_view path) {
  if (path.rfind("/m/", 0) != 0) return {};
  path.remove_prefix(3);
  return std::string(path.substr(0, path.find('?')));
}

struct Store {
  std::string dir;
  std::string auth = parlo::util::hexEncode(parlo::util::randomBytes(16));
  mutable std::mutex mu;
  std::map<std::string, std::string> files;  // id -> path on disk
  std::vector<std::deque<MediaServer::Failure>> failures;
  std::vector<MediaServer::Request> requests;
  std::vector<std::string> hosts;
  bool omitDirectPath = false;
  std::map<std::string, std::string> stickerPacks;
  uint64_t next = 0;

  std::string newID() {
    std::lock_guard lk(mu);
    return std::to_string(++next) + "-" + parlo::util::hexEncode(parlo::util::randomBytes(4));
  }
  std::string pathFor(const std::string& id) const { return dir + "/" + id; }
  static std::string directPath(const std::string& id) { return "/m/" + id + "?ccb=11-4"; }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, net::ssl::context& ssl, std::shared_ptr<Store> store, size_t host)
      : stream_(std::move(sock), ssl), store_(std::move(store)), host_(host) {}

  net::awaitable<void> run() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    co_await stream_.async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(uint64_t(1) << 30);
      co_await http::async_read(stream_, buf, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      auto req = parser.release();
      bool keep = req.keep_alive();
      co_await answer(req, ec);
      if (ec || !keep) break;
    }
    stream_.next_layer().socket().close(ec);
  }

 private:
  net::awaitable<void> send(http::response<http::string_body>& res, boost::system::error_code& ec) {
    res.prepare_payload();
    co_await http::async_write(stream_, res, net::redirect_error(net::use_awaitable, ec));
  }

  net::awaitable<void> plain(int status, std::string body, bool keep, boost::system::error_code& ec,
                             std::string retryAfter = {}) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.keep_alive(keep);
    if (!retryAfter.empty()) res.set(http::field::retry_after, retryAfter);
    res.body() = std::move(body);
    co_await send(res, ec);
  }

  net::awaitable<void> answer(http::request<http::string_body>& req, boost::system::error_code& ec) {
    std::string target(req.target());
    std::optional<MediaServer::Failure> failure;
    {
      std::lock_guard lk(store_->mu);
      MediaServer::Request r{host_, std::string(req.method_string()), target, {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        r.headers.emplace_back(name, std::string(f.value()));
      }
      store_->requests.push_back(std::move(r));
      auto& q = store_->failures[host_];
      if (!q.empty()) {
        failure = q.front();
        q.pop_front();
      }
    }
    bool keep = req.keep_alive();
    if (failure) co_return co_await plain(failure->status, "scripted failure", keep, ec, failure->retryAfter);
    auto query = queryOf(target);
    std::string path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::get && path == "/sticker") {
      std::string json = "[]";
      {
        std::lock_guard lk(store_->mu);
        auto it = store_->stickerPacks.find(query["id"]);
        if (it != store_->stickerPacks.end()) json = it->second;
      }
      co_return co_await plain(200, json, keep, ec);
    }
    if (req.method() == http::verb::get) {
      std::string id = idOf(target);
      std::string file;
      {
        std::lock_guard lk(store_->mu);
        auto it = store_->files.find(id);
        if (it != store_->files.end()) file = it->second;
      }
      if (file.empty()) co_return co_await plain(404, "not found", keep, ec);
      // Served in large pieces, so a big file costs few writes and little memory.
      std::ifstream in(file, std::ios::binary);
      std::error_code sizeErr;
      uint64_t size = std::filesystem::file_size(file, sizeErr);
      if (!in || sizeErr) co_return co_await plain(500, "unreadable", keep, ec);
      http::response<http::buffer_body> res{http::status::ok, 11};
      res.keep_alive(keep);
      res.content_length(size);
      res.body().data = nullptr;
      res.body().more = true;
      http::response_serializer<http::buffer_body> sr{res};
      co_await http::async_write_header(stream_, sr, net::redirect_error(net::use_awaitable, ec));
      std::vector<char> buf(256 << 10);
      while (!ec) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto got = static_cast<size_t>(in.gcount());
        res.body().data = buf.data();
        res.body().size = got;
        res.body().more = got > 0;
        co_await http::async_write(stream_, sr, net::redirect_error(net::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (got == 0) break;
      }
      co_return;
    }
    if (query["auth"] != store_->auth) co_return co_await plain(401, "bad auth", keep, ec);
    if (req.method() == http::verb::post) {
      std::string id = store_->newID();
      {
        std::ofstream out(store_->pathFor(id), std::ios::binary);
        out.write(req.body().data(), static_cast<std::streamsize>(req.body().size()));
      }
      {
        std::lock_guard lk(store_->mu);
        store_->files[id] = store_->pathFor(id);
      }
      std::string dp = Store::directPath(id);
      bool newsletter = path.rfind("/newsletter/", 0) == 0;
      std::string json = "{\"url\":\"https://" + store_->hosts[host_] + dp + "\"";
      if (!store_->omitDirectPath) json += ",\"direct_path\":\"" + dp + "\"";
      if (newsletter) json += ",\"handle\":\"h-" + id + "\"";
      json += ",\"object_id\":\"o-" + id + "\"}";
      co_return co_await plain(200, json, keep, ec);
    }
    if (req.method() == http::verb::delete_) {
      auto decoded = parlo::util::Base64RawURLDecode(query["d_md"]);
      std::string id = decoded ? idOf(std::string(decoded->begin(), decoded->end())) : std::string();
      bool removed = false;
      {
        std::lock_guard lk(store_->mu);
        auto it = store_->files.find(id);
        if (it != store_->files.end()) {
          std::filesystem::remove(it->second);
          store_->files.erase(it);
          removed = true;
        }
      }
      co_return co_await plain(removed ? 200 : 404, "", keep, ec);
    }
    co_return co_await plain(405, "method not allowed", keep, ec);
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  std::shared_ptr<Store> store_;
  size_t host_;
};

class Host {
 public:
  Host(size_t index, net::ssl::context& ssl, std::shared_ptr<Store> store)
      : index_(index),
        ssl_(ssl),
        store_(std::move(store)),
        acceptor_(net::make_strand(parlo::util::IoRuntime::shared().context())) {}
  ~Host() {
    std::promise<void> closed;
    net::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  Result<uint16_t> listen() {
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return parlo::util::fail(Error("media host failed to listen: " + ec.message()));
    acceptNext();
    return acceptor_.local_endpoint().port();
  }

 private:
  void acceptNext() {
    acceptor_.async_accept(net::make_strand(parlo::util::IoRuntime::shared().context()),
                           [this](boost::system::error_code ec, tcp::socket sock) {
                             if (ec) return;
                             auto ex = sock.get_executor();
                             auto s = std::make_shared<Session>(std::move(sock), ssl_, store_, index_);
                             net::co_spawn(ex, s->run(), net::detached);
                             acceptNext();
                           });
  }
  size_t index_;
  net::ssl::context& ssl_;
  std::shared_ptr<Store> store_;
  tcp::acceptor acceptor_;
};

class Server final : public MediaServer {
 public:
  Server(std::shared_ptr<Store> store, std::string ca) : store_(std::move(store)), ca_(std::move(ca)) {}
  ~Server() override {
    hosts_.clear();
    std::error_code ec;
    std::filesystem::remove_all(store_->dir, ec);
  }

  Result<void> start(size_t n, const TestCertificates& certs) {
    boost::system::error_code ec;
    ssl_.use_certificate_chain(net::buffer(certs.serverCertPem), ec);
    if (!ec) ssl_.use_private_key(net::buffer(certs.serverKeyPem), net::ssl::context::pem, ec);
    if (ec) return parlo::util::fail(Error("media host TLS set-up failed: " + ec.message()));
    store_->failures.resize(n);
    for (size_t i = 0; i < n; ++i) {
      hosts_.push_back(std::make_unique<Host>(i, ssl_, store_));
      auto port = hosts_.back()->listen();
      if (!port) return parlo::util::fail(port.error());
      std::lock_guard lk(store_->mu);
      store_->hosts.push_back("127.0.0.1:" + std::to_string(*port));
    }
    return parlo::util::ok();
  }

  std::vector<std::string> Hosts() const override {
    std::lock_guard lk(store_->mu);
    return store_->hosts;
  }
  const std::string& TrustedCAs() const override { return ca_; }
  const std::string& Auth() const override { return store_->auth; }

  parlo::binary::Node MediaConnAnswer(const parlo::binary::Node& iq, int64_t ttl) const override {
    std::vector<parlo::binary::Node> hosts;
    for (const auto& h : Hosts()) hosts.push_back({"host", {{"hostname", h}}, {}});
    parlo::binary::Node conn{"media_conn",
                             {{"auth", store_->auth},
                              {"ttl", std::to_string(ttl)},
                              {"auth_ttl", std::to_string(ttl * 2)},
                              {"max_buckets", std::string("12")}},
                             std::move(hosts)};
    return parlo::binary::Node{"iq",
                               {{"id", iq.AttrGetter().OptionalString("id")},
                                {"type", std::string("result")},
                                {"from", parlo::types::ServerJID}},
                               std::vector<parlo::binary::Node>{std::move(conn)}};
  }

  std::string Put(ByteView data) override {
    std::string id = store_->newID();
    {
      std::ofstream out(store_->pathFor(id), std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::lock_guard lk(store_->mu);
    store_->files[id] = store_->pathFor(id);
    return Store::directPath(id);
  }

  Result<std::string> PutFile(const std::string& path) override {
    std::string id = store_->newID();
    std::error_code ec;
    std::filesystem::copy_file(path, store_->pathFor(id), ec);
    if (ec) return parlo::util::fail(Error("failed to copy media file: " + ec.message()));
    std::lock_guard lk(store_->mu);
    store_->files[id] = store_->pathFor(id);
    return Store::directPath(id);
  }

  std::optional<Bytes> Get(const std::string& directPath) const override {
    std::string file;
    {
      std::lock_guard lk(store_->mu);
      auto it = store_->files.find(idOf(directPath));
      if (it == store_->files.end()) return std::nullopt;
      file = it->second;
    }
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  void FailNext(size_t host, std::vector<Failure> failures) override {
    std::lock_guard lk(store_->mu);
    for (auto& f : failures) store_->failures.at(host).push_back(std::move(f));
  }

  void OmitDirectPath(bool omit) override {
    std::lock_guard lk(store_->mu);
    store_->omitDirectPath = omit;
  }

  void SetStickerPack(const std::string& id, std::string json) override {
    std::lock_guard lk(store_->mu);
    store_->stickerPacks[id] = std::move(json);
  }

  std::vector<Request> Requests() const override {
    std::lock_guard lk(store_->mu);
    return store_->requests;
  }

 private:
  std::shared_ptr<Store> store_;
  std::string ca_;
  net::ssl::context ssl_{net::ssl::context::tls_server};
  std::vector<std::unique_ptr<Host>> hosts_;
};

}  // namespace

std::string MediaServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

Result<std::unique_ptr<MediaServer>> MediaServer::Start(size_t hosts) {
  auto certs = MakeTestCertificates();
  if (!certs) return parlo::util::fail(certs.error());
  char tmpl[] = "/tmp/peer-media-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return parlo::util::fail(Error("failed to create the media folder"));
  auto store = std::make_shared<Store>();
  store->dir = tmpl;
  auto server = std::make_unique<Server>(store, certs->caPem);
  if (auto r = server->start(hosts, *certs); !r) return parlo::util::fail(r.error());
  return std::unique_ptr<MediaServer>(std::move(server));
}

}  // namespace meridian::testing::peer
