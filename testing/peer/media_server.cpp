// The test peer's media hosts: HTTPS over Beast, files kept in memory or on disk.
#include "testing/peer/media_server.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "parlo/types/jid.h"
#include "parlo/util/base64.h"
#include "parlo/util/random.h"
#include "parlo/util/strconv.h"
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

// Decodes one key or value: "a%20b+c" becomes "a b c", while "%zz" and a cut-off "%4" at the end
// are copied as they are.
std::string percentDecode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out.push_back(' ');
    } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      // Only two hex digits are an escape: anything else after a '%' is read as it stands,
      // as a host does, instead of throwing out of the connection's thread.
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own step skips the '%'.
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Splits the query before decoding, so an escaped '&' or '=' stays part of its value. A key
// without '=' maps to an empty string and the last of several equal keys wins: "/x?a=1&b&a=2"
// gives a = "2" and b = "".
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
    // npos + 1 wraps to 0, so without this the last pair would be read again forever.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return q;
}

// The file id of a direct path "/m/<id>?...", or empty.
std::string idOf(std::string_view path) {
  // "/m/7-ab?ccb=11-4" gives "7-ab". The same works without a query, where find returns npos and
  // substr takes the rest.
  if (path.rfind("/m/", 0) != 0) return {};
  path.remove_prefix(3);
  return std::string(path.substr(0, path.find('?')));
}

// A buffer of a known size that is filled right after it is made, so it is never zeroed first.
// A large one asks for huge pages: touching fresh memory a small page at a time costs more than
// the copy into it.
struct RawBuffer {
  explicit RawBuffer(size_t n) : data(allocate(n)), size(n) {}
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  // Both malloc and aligned_alloc memory go back through free, which delete[] would not do.
  std::unique_ptr<char[], Free> data;
  size_t size;

 private:
  static constexpr size_t kHuge = size_t(2) << 20;
  static char* allocate(size_t n) {
    // malloc(0) may return null, so an empty file asks for one byte.
    if (n < kHuge) return static_cast<char*>(std::malloc(std::max<size_t>(n, 1)));
    // aligned_alloc wants a size that is a multiple of the alignment: 3 MiB is rounded up to 4
    // MiB. The size field keeps the real length, so the padding is not served.
    size_t rounded = (n + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    // Just a hint to the kernel; the buffer works the same when it is refused, so the result is
    // not looked at.
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<char*>(p);
  }
};

// A stored file: uploads and placed bytes stay in memory, so serving them costs no disk
// write or read; a file placed from disk stays there, so a large one never fills memory.
struct StoredFile {
  // Set for files in memory, while path is set for files on disk; serving and deleting pick their
  // way by which one is there. Sharing the buffer makes a copy of the entry cheap and lets a
  // running download finish after the file is deleted.
  std::shared_ptr<const RawBuffer> bytes;
  std::string path;
};

// The state shared by the hosts, their sessions and the server, held by shared_ptr. The folder and
// the auth token are set before the first host listens and stay the same from then on, so they are
// read without the lock.
struct Store {
  std::string dir;
  std::string auth = parlo::util::hexEncode(parlo::util::randomBytes(16));
  mutable std::mutex mu;
  std::map<std::string, StoredFile> files;  // by id
  // One queue for each host, found by the host's index; an answer takes from the front and
  // FailNext adds at the back.
  std::vector<std::deque<MediaServer::Failure>> failures;
  std::vector<MediaServer::Request> requests;
  std::vector<std::string> hosts;
  bool omitDirectPath = false;
  std::map<std::string, std::string> stickerPacks;
  uint64_t next = 0;

  // Takes mu itself, so a caller must not hold it: the mutex is not recursive. The counter alone
  // makes ids unique within a store; the result looks like "3-" followed by eight hex digits.
  std::string newID() {
    std::lock_guard lk(mu);
    return std::to_string(++next) + "-" + parlo::util::hexEncode(parlo::util::randomBytes(4));
  }
  std::string pathFor(const std::string& id) const { return dir + "/" + id; }
  // The path a client gets for a file; idOf turns it back into the id.
  static std::string directPath(const std::string& id) { return "/m/" + id + "?ccb=11-4"; }
};

// One connection, served on a thread of its own with blocking reads and writes: a transfer is
// many record-sized pieces, and on a thread of its own each costs one system call instead of
// a round through an event loop.
class Session {
 public:
  Session(tcp::socket sock, net::ssl::context& ssl, std::shared_ptr<Store> store, size_t host)
      : fd_(sock.native_handle()), stream_(std::move(sock), ssl), store_(std::move(store)), host_(host) {}

  // Ends the connection, waking a blocked read or write of run() on another thread. The
  // descriptor stays open until the session is destroyed, so this never reaches another file.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // One TLS handshake, then request after request until an error or until the client does not want
  // the connection kept. It blocks, so shutdown() from another thread is the way to end it early.
  void run() {
    boost::system::error_code ec;
    stream_.handshake(net::ssl::stream_base::server, ec);
    if (ec) return;
    // Lives outside the loop because a read may already have taken in bytes of the next request,
    // which a new buffer would lose.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles a single message, so each request gets a new one.
      http::request_parser<http::buffer_body> parser;
      // Beast's own limit for a request body is far too small for media uploads; this raises it to
      // 1 GiB.
      parser.body_limit(kBodyLimit);
      http::read_header(stream_, buf, parser, ec);
      if (ec) break;
      auto body = readBody(buf, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      bool keep = req.keep_alive();
      answer(req, std::move(body), ec);
      if (ec || !keep) break;
    }
    // The socket itself is closed when the session is destroyed, which can be as late as the
    // host's next accepted connection. Shutting it down here tells the client right away.
    shutdown();
  }

 private:
  static constexpr uint64_t kBodyLimit = uint64_t(1) << 30;
  using Header = http::request<http::buffer_body>;

  // The body straight into a buffer of the announced size; a body of unknown length is
  // gathered first.
  std::shared_ptr<RawBuffer> readBody(beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p,
                                      boost::system::error_code& ec) {
    // A request without a body is complete after its header; it gets an empty buffer, so null
    // stays the sign of a failed read.
    if (p.is_done()) return std::make_shared<RawBuffer>(0);
    if (auto len = p.content_length()) {
      auto body = std::make_shared<RawBuffer>(static_cast<size_t>(*len));
      size_t got = 0;
      while (!p.is_done()) {
        // The parser writes straight to this spot, and on return the body's size field says how
        // much of the room is left unused.
        p.get().body().data = body->data.get() + got;
        p.get().body().size = body->size - got;
        http::read(stream_, buf, p, ec);
        // Says that the room given is full, which is the normal way for this body type to hand
        // over a piece and no failure.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return nullptr;
        // Total size minus the room left is the number of bytes filled so far, and so the offset
        // where the next read goes on.
        got = body->size - p.get().body().size;
      }
      return body;
    }
    std::string gathered;
    std::vector<char> piece(256 << 10);
    while (!p.is_done()) {
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      http::read(stream_, buf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return nullptr;
      // Takes just the part of the piece that was filled: with 100 KiB read into the 256 KiB
      // piece, 156 KiB are left and 100 KiB are appended.
      gathered.append(piece.data(), piece.size() - p.get().body().size);
    }
    auto body = std::make_shared<RawBuffer>(gathered.size());
    std::memcpy(body->data.get(), gathered.data(), gathered.size());
    return body;
  }

  void send(http::response<http::string_body>& res, boost::system::error_code& ec) {
    // Sets Content-Length from the string; on a kept connection the client needs it to find the
    // end of the answer.
    res.prepare_payload();
    http::write(stream_, res, ec);
  }

  // A short text or JSON answer. The 11 is Beast's way to write HTTP/1.1.
  void plain(int status, std::string body, bool keep, boost::system::error_code& ec, std::string retryAfter = {}) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.keep_alive(keep);
    if (!retryAfter.empty()) res.set(http::field::retry_after, retryAfter);
    res.body() = std::move(body);
    send(res, ec);
  }

  // Handles one request whose body is already read. The order matters: it is logged first, then a
  // scripted failure may replace the answer, then sticker lists and downloads are served without a
  // token, and whatever is left must carry the auth token. Store data is copied out under the lock
  // and sent after it is released, so a slow client does not hold up the other connections.
  void answer(const Header& req, std::shared_ptr<const RawBuffer> body, boost::system::error_code& ec) {
    std::string target(req.target());
    std::optional<MediaServer::Failure> failure;
    {
      std::lock_guard lk(store_->mu);
      MediaServer::Request r{host_, std::string(req.method_string()), target, {}};
      for (const auto& f : req) {
        r.headers.emplace_back(parlo::util::AsciiLower(f.name_string()), std::string(f.value()));
      }
      // Logged before the failure is chosen, so Requests() also shows the requests that were made
      // to fail.
      store_->requests.push_back(std::move(r));
      auto& q = store_->failures[host_];
      if (!q.empty()) {
        failure = q.front();
        q.pop_front();
      }
    }
    bool keep = req.keep_alive();
    // run() has read the whole body by now, so the connection can go on to the next request after
    // a failure too.
    if (failure) return plain(failure->status, "scripted failure", keep, ec, failure->retryAfter);
    auto query = queryOf(target);
    std::string path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::get && path == "/sticker") {
      std::string json = "[]";
      {
        // An id without a pack, or a request without an id, leaves the empty array in place.
        std::lock_guard lk(store_->mu);
        auto it = store_->stickerPacks.find(query["id"]);
        if (it != store_->stickerPacks.end()) json = it->second;
      }
      return plain(200, json, keep, ec);
    }
    if (req.method() == http::verb::get) {
      std::string id = idOf(target);
      std::optional<StoredFile> file;
      {
        std::lock_guard lk(store_->mu);
        auto it = store_->files.find(id);
        // Copies the entry, which holds its own reference to the buffer; the download then does
        // not depend on the map any more.
        if (it != store_->files.end()) file = it->second;
      }
      if (!file) return plain(404, "not found", keep, ec);
      if (file->bytes) return serveMemory(*file->bytes, keep, ec);
      return serveDisk(file->path, keep, ec);
    }
    // A missing "auth" reads as an empty string, which does not equal the token of 32 hex digits.
    if (query["auth"] != store_->auth) return plain(401, "bad auth", keep, ec);
    if (req.method() == http::verb::post) {
      // Made before the lock below, since newID() takes the same mutex.
      std::string id = store_->newID();
      {
        std::lock_guard lk(store_->mu);
        store_->files[id] = StoredFile{std::move(body), {}};
      }
      std::string dp = Store::directPath(id);
      // Uploads under this prefix also get a "handle" in their answer.
      bool newsletter = path.rfind("/newsletter/", 0) == 0;
      // Put together by hand: hosts and ids consist of digits, dots, colons, hyphens and hex
      // letters, so nothing needs escaping.
      std::string json = "{\"url\":\"https://" + store_->hosts[host_] + dp + "\"";
      if (!store_->omitDirectPath) json += ",\"direct_path\":\"" + dp + "\"";
      if (newsletter) json += ",\"handle\":\"h-" + id + "\"";
      json += ",\"object_id\":\"o-" + id + "\"}";
      return plain(200, json, keep, ec);
    }
    if (req.method() == http::verb::delete_) {
      // "d_md" holds the file's direct path in URL-safe base64 without padding. Text that does not
      // decode leaves the id empty, and as no file has an empty id the answer is 404.
      auto decoded = parlo::util::Base64RawURLDecode(query["d_md"]);
      std::string id = decoded ? idOf(std::string(decoded->begin(), decoded->end())) : std::string();
      bool removed = false;
      {
        std::lock_guard lk(store_->mu);
        auto it = store_->files.find(id);
        if (it != store_->files.end()) {
          // Files in memory have no path; their buffer is freed when the last download using it
          // lets go.
          if (!it->second.path.empty()) std::filesystem::remove(it->second.path);
          store_->files.erase(it);
          removed = true;
        }
      }
      return plain(removed ? 200 : 404, "", keep, ec);
    }
    return plain(405, "method not allowed", keep, ec);
  }

  // A file held in memory in one write: the stream cuts it into records itself.
  void serveMemory(const RawBuffer& file, bool keep, boost::system::error_code& ec) {
    http::response<http::buffer_body> res{http::status::ok, 11};
    res.keep_alive(keep);
    res.content_length(file.size);
    // Points at the stored bytes instead of copying them. The caller's copy of the entry keeps
    // them alive until the write returns.
    res.body().data = file.data.get();
    res.body().size = file.size;
    // Tells the serializer that this one buffer is the whole body.
    res.body().more = false;
    http::write(stream_, res, ec);
  }

  // A file on disk in large pieces, so a big one costs few writes and little memory.
  void serveDisk(const std::string& path, bool keep, boost::system::error_code& ec) {
    std::ifstream in(path, std::ios::binary);
    std::error_code sizeErr;
    // The size is needed up front, because it is sent as Content-Length before the first byte is
    // read.
    uint64_t size = std::filesystem::file_size(path, sizeErr);
    if (!in || sizeErr) return plain(500, "unreadable", keep, ec);
    http::response<http::buffer_body> res{http::status::ok, 11};
    res.keep_alive(keep);
    res.content_length(size);
    // No data yet but more to come: this lets the header go out on its own before the first piece
    // is read.
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    http::write_header(stream_, sr, ec);
    std::vector<char> buf(1 << 20);
    // A file of 2.5 MiB takes reads of 1, 1 and 0.5 MiB and a fourth that gets 0 bytes. That empty
    // one sets more to false, which lets the serializer finish the message; need_buffer after the
    // others just asks for the next piece.
    while (!ec) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto got = static_cast<size_t>(in.gcount());
      res.body().data = buf.data();
      res.body().size = got;
      res.body().more = got > 0;
      http::write(stream_, sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (got == 0) break;
    }
  }

  // Declared before stream_ because members are set up in this order: the descriptor has to be
  // read before the socket is moved into the stream.
  const int fd_;
  net::ssl::stream<tcp::socket> stream_;
  std::shared_ptr<Store> store_;
  size_t host_;
};

// A listening socket whose connections are each served on a thread of their own.
class Host {
 public:
  // The index picks the host's failure queue and address in the store. The io context and the TLS
  // context are kept by reference and must outlive the host.
  Host(size_t index, net::io_context& io, net::ssl::context& ssl, std::shared_ptr<Store> store)
      : index_(index), io_(io), ssl_(ssl), store_(std::move(store)), acceptor_(io) {}
  ~Host() {
    // Wakes the blocked accept and every blocked session; then all of them end.
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Joined before mu_ is taken: the accept loop may be waiting for that lock, and once it has
    // ended no further connection can be added to the list.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::lock_guard lk(mu_);
    // Shuts all of them down before the first join, so the sessions end side by side and not one
    // after the other.
    for (auto& c : connections_) c.session->shutdown();
    for (auto& c : connections_) c.thread.join();
  }
  // Port 0 lets the system choose a free port, which is read back once the socket is bound.
  // Clients that connect before the accept thread runs wait in the listen queue.
  Result<uint16_t> listen() {
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return parlo::util::fail(Error("media host failed to listen: " + ec.message()));
    uint16_t port = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return port;
  }

 private:
  struct Connection {
    std::shared_ptr<Session> session;
    // Set as the last act of the thread, so the accept loop can tell a finished connection without
    // blocking on it.
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      // A signal during accept is no reason to stop listening.
      if (ec == net::error::interrupted) continue;
      // The destructor's shutdown of the listening socket ends up here and lets the thread finish.
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(sock), ssl_, store_, index_);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lk(mu_);
      // Threads of connections that ended are joined here, so they do not pile up.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->done->load()) {
          ++it;
          continue;
        }
        // The flag is already set, so this join returns almost at once.
        it->thread.join();
        it = connections_.erase(it);
      }
      // The thread's function holds its own references to the session and the flag, so both
      // outlive the run whatever happens to the list entry.
      connections_.push_back({session, done, std::thread([session, done] {
                                session->run();
                                done->store(true);
                              })});
    }
  }

  size_t index_;
  net::io_context& io_;
  net::ssl::context& ssl_;
  std::shared_ptr<Store> store_;
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<Connection> connections_;  // guarded by mu_
};

// Owns the TLS context, the io context and the hosts, and offers the tests' view of the store that
// the sessions work on. Calls from tests and from session threads meet at the store's mutex.
class Server final : public MediaServer {
 public:
  Server(std::shared_ptr<Store> store, TestCertificates certs) : store_(std::move(store)), certs_(std::move(certs)) {}
  ~Server() override {
    // Stops the hosts and joins their threads before the folder goes, so no session is still
    // reading a file in it.
    hosts_.clear();
    std::error_code ec;
    std::filesystem::remove_all(store_->dir, ec);
  }

  Result<void> start(size_t n, const TestCertificates& certs) {
    boost::system::error_code ec;
    ssl_.use_certificate_chain(net::buffer(certs.serverCertPem), ec);
    if (!ec) ssl_.use_private_key(net::buffer(certs.serverKeyPem), net::ssl::context::pem, ec);
    if (ec) return parlo::util::fail(Error("media host TLS set-up failed: " + ec.message()));
    // Done before the first host listens: sessions index this vector by host, and a later resize
    // could move the queues under them.
    store_->failures.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // Added to the list before listen(), so after a failure the destructor takes down this host
      // with the earlier ones.
      hosts_.push_back(std::make_unique<Host>(i, io_, ssl_, store_));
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
  const std::string& TrustedCAs() const override { return certs_.caPem; }
  const TestCertificates& Certificates() const override { return certs_; }
  const std::string& Auth() const override { return store_->auth; }

  // Lists the hosts in their starting order and copies the query's id so the client can match the
  // answer. The token's life is twice that of the host list: the default of 300 gives 600.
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
    auto bytes = std::make_shared<RawBuffer>(data.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!data.empty()) std::memcpy(bytes->data.get(), data.data(), data.size());
    std::lock_guard lk(store_->mu);
    store_->files[id] = StoredFile{std::move(bytes), {}};
    return Store::directPath(id);
  }

  // Works on a copy in the server's folder, so the caller may change or delete the original
  // afterwards.
  Result<std::string> PutFile(const std::string& path) override {
    std::string id = store_->newID();
    std::error_code ec;
    std::filesystem::copy_file(path, store_->pathFor(id), ec);
    if (ec) return parlo::util::fail(Error("failed to copy media file: " + ec.message()));
    // The entry is added when the copy is complete, so no download can find a half-written file.
    std::lock_guard lk(store_->mu);
    store_->files[id] = StoredFile{nullptr, store_->pathFor(id)};
    return Store::directPath(id);
  }

  std::optional<Bytes> Get(const std::string& directPath) const override {
    StoredFile file;
    {
      std::lock_guard lk(store_->mu);
      auto it = store_->files.find(idOf(directPath));
      if (it == store_->files.end()) return std::nullopt;
      // Copied so that the lock is free while the bytes are duplicated or read from disk.
      file = it->second;
    }
    if (file.bytes) return Bytes(file.bytes->data.get(), file.bytes->data.get() + file.bytes->size);
    std::ifstream in(file.path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  void FailNext(size_t host, std::vector<Failure> failures) override {
    std::lock_guard lk(store_->mu);
    // Adds behind failures that are still waiting. An index without a host makes at() throw.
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
  TestCertificates certs_;
  net::ssl::context ssl_{net::ssl::context::tls_server};
  // Only makes the sockets: every one of them is used with blocking calls.
  net::io_context io_;
  // Declared after the contexts the hosts refer to, so it is also destroyed before them.
  std::vector<std::unique_ptr<Host>> hosts_;
};

}  // namespace

// Returns the first match. Names are stored in lower case and compared exactly, so the name has to
// be given in lower case; a missing header and an empty one both give an empty string.
std::string MediaServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

Result<std::unique_ptr<MediaServer>> MediaServer::Start(size_t hosts, std::optional<TestCertificates> certificates) {
  auto certs = certificates ? Result<TestCertificates>(*certificates) : MakeTestCertificates();
  if (!certs) return parlo::util::fail(certs.error());
  char tmpl[] = "/tmp/peer-media-XXXXXX";
  // Fills in the template with the real folder name, which is why it is an array and not a
  // constant.
  if (mkdtemp(tmpl) == nullptr) return parlo::util::fail(Error("failed to create the media folder"));
  auto store = std::make_shared<Store>();
  store->dir = tmpl;
  // From here on the server owns the folder: when start() fails, its destructor removes the folder
  // and stops the hosts already running.
  auto server = std::make_unique<Server>(store, *certs);
  if (auto r = server->start(hosts, *certs); !r) return parlo::util::fail(r.error());
  return std::unique_ptr<MediaServer>(std::move(server));
}

}  // namespace meridian::testing::peer
