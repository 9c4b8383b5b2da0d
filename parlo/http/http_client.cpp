#include "parlo/http/http_client.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>

#include "parlo/util/mutex.h"
#include "parlo/util/strconv.h"

namespace parlo::http {

namespace {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const util::Context* ctx;
  size_t limit;
  bool tooLarge = false;
  Response* resp;
  const Request* req = nullptr;
  uint64_t received = 0;
  // The first failure of the request's body source or sink.
  std::optional<util::Error> streamErr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->received + len > t->limit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->received += len;
  if (t->req->bodySink) {
    if (auto r = t->req->bodySink(*t->resp, std::string_view(data, len)); !r) {
      t->streamErr = r.error();
      return 0;
    }
    return len;
  }
  t->resp->body.append(data, len);
  return len;
}

size_t onRead(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->req->bodySource(out, size * n);
  if (!r) {
    t->streamErr = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !t->req->bodyRewind || !t->req->bodyRewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// Failures of the connection itself, as opposed to the request or the answer.
bool isNetworkFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (after a redirect or a 100 Continue) starts a new header block.
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp->headers.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->resp->statusLine = std::string(rest);
    // Known before the body, for sinks that look at it.
    long status = 0;
    for (char ch : rest.substr(0, rest.find(' '))) {
      if (ch < '0' || ch > '9') break;
      status = status * 10 + (ch - '0');
    }
    t->resp->status = status;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = util::AsciiLower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t->resp->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

bool allowedScheme(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = util::AsciiLower(std::string_view(url).substr(0, colon));
  return scheme == "http" || scheme == "https";
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

// What a transfer needs alive while curl works on it, beside the request itself.
struct Prepared {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_blob cas{};
  // The context's deadline came before the request's own limit.
  bool deadlineRules = false;
};

// Sets the request on a fresh or reset transfer; t, req and p must stay in place until it ends.
void prepare(CURL* c, Transfer& t, const util::Context& ctx, const Request& req, Prepared& p) {
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    p.headers.reset(curl_slist_append(p.headers.release(), line.c_str()));
  }
  // Without this, curl waits for a 100 Continue before sending larger bodies.
  p.headers.reset(curl_slist_append(p.headers.release(), "Expect:"));
  // A body goes out with the content type its caller names, or with none: curl's own default
  // (a form's) would claim a media upload or a signed store request to be what it is not.
  const bool typed = std::any_of(req.headers.begin(), req.headers.end(),
                                 [](const auto& h) { return util::AsciiEqualFold(h.first, "Content-Type"); });
  if (!typed) p.headers.reset(curl_slist_append(p.headers.release(), "Content-Type:"));

  auto total = req.totalTimeout;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().now());
    if (left < total) {
      total = std::max(left, std::chrono::milliseconds(1));
      p.deadlineRules = true;
    }
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, p.headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!req.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  p.cas = curl_blob{const_cast<char*>(req.trustedCAs.data()), req.trustedCAs.size(), CURL_BLOB_NOCOPY};
  if (!req.trustedCAs.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &p.cas);

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.bodySource) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.sharedBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.sharedBody->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.sharedBody->data());
  } else if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
}

// The outcome of a transfer that curl ended with rc.
util::Result<Response> outcome(CURL* c, CURLcode rc, const Transfer& t, const util::Context& ctx, const Prepared& p,
                               Response resp) {
  if (rc != CURLE_OK) {
    if (t.tooLarge) return util::fail(util::Error(ErrResponseTooLarge));
    if (t.streamErr) return util::fail(*t.streamErr);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto e = ctx.err()) return util::fail(*e);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && p.deadlineRules) return util::fail(util::Error(util::ErrDeadlineExceeded));
    if (isNetworkFailure(rc)) return util::fail(util::Error(ErrNetwork, std::string(curl_easy_strerror(rc))));
    return util::fail(util::Error(std::string(curl_easy_strerror(rc))));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// Sets the request on a fresh or reset transfer and performs it.
util::Result<Response> transfer(CURL* c, const util::Context& ctx, const Request& req) {
  Response resp;
  Transfer t{&ctx, req.maxResponseBytes, false, &resp, &req, 0, std::nullopt};
  Prepared p;
  prepare(c, t, ctx, req, p);
  CURLcode rc = curl_easy_perform(c);
  return outcome(c, rc, t, ctx, p, std::move(resp));
}

// What connections of a URL can be shared by: the proxy and scheme://authority.
std::string originOf(const Request& req) {
  auto start = req.url.find("://") + 3;
  auto end = req.url.find_first_of("/?#", start);
  return req.proxy + " " + util::AsciiLower(std::string_view(req.url).substr(0, end));
}

}  // namespace

util::Result<Response> perform(const util::Context& ctx, const Request& req) {
  if (!allowedScheme(req.url)) return util::fail(util::Error(ErrSchemeNotAllowed));
  if (auto e = ctx.err()) return util::fail(*e);
  initOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return util::fail(util::Error("failed to create an HTTP transfer"));
  return transfer(curl.get(), ctx, req);
}

namespace {

// One started transfer, from start until its outcome is handed over.
struct Started {
  util::Context ctx;
  Request req;
  Pool::Done done;
  Response resp;
  Transfer t{&ctx, 0, false, &resp, &req, 0, std::nullopt};
  Prepared p;
  CURL* handle = nullptr;
  util::Registration onCancel;
};

}  // namespace

// The transfers of start, on one curl multi handle driven by one thread with epoll. The
// multi handle is used under mu only; the thread waits in epoll_wait without it, so start
// can add a transfer and send its request on the caller's thread meanwhile. Sockets are
// registered with epoll as curl asks, from whichever thread runs curl, so a started request
// needs no wake-up of the thread unless it brings the next timeout forward.
struct Pool::Driver {
  explicit Driver(size_t maxIdle) : maxIdle(maxIdle) {
    multi = curl_multi_init();
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd, &ev);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // The kept-alive connections of the multi handle, bounded like the pool's idle transfers.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdle));
    thread = std::thread([this] { run(); });
  }

  ~Driver() {
    {
      util::MutexLock lk(mu);
      stopping = true;
    }
    wake();
    thread.join();
    // Nothing may be left in flight by an owner that waited for its transfers; any that is
    // ends here with an error.
    std::vector<Started*> left(running.begin(), running.end());
    for (Started* s : left) {
      curl_multi_remove_handle(multi, s->handle);
      finish(s, util::fail(util::Error(ErrNetwork, "the connection pool was closed")));
    }
    for (Started* s : pending) finish(s, util::fail(util::Error(ErrNetwork, "the connection pool was closed")));
    for (CURL* c : spare) curl_easy_cleanup(c);
    curl_multi_cleanup(multi);
    ::close(ep);
    ::close(wakeFd);
  }

  void wake() const {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* d = static_cast<Driver*>(user);
    // curl calls back from inside curl_multi_socket_action, which runs under mu.
    d->mu.assertHeld();
    if (what == CURL_POLL_REMOVE) {
      if (d->socks.erase(s) > 0) ::epoll_ctl(d->ep, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    ev.data.fd = s;
    bool known = !d->socks.emplace(s).second;
    if (::epoll_ctl(d->ep, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
      // A number closed and opened again behind our back: registered or not, as it is now.
      ::epoll_ctl(d->ep, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
    }
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* user) {
    auto* d = static_cast<Driver*>(user);
    // From inside a curl_multi_* call made under mu.
    d->mu.assertHeld();
    if (ms < 0) {
      d->timer.reset();
    } else {
      d->timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  void start(const util::Context& ctx, Request req, Done done) {
    auto s = std::make_unique<Started>();
    s->ctx = ctx;
    s->req = std::move(req);
    s->done = std::move(done);
    s->t.limit = s->req.maxResponseBytes;
    {
      util::MutexLock lk(spareMu);
      if (!spare.empty()) {
        s->handle = spare.back();
        spare.pop_back();
      }
    }
    if (s->handle == nullptr) s->handle = curl_easy_init();
    if (s->handle == nullptr) {
      Request back = std::move(s->req);
      return s->done(std::move(back), util::fail(util::Error("failed to create an HTTP transfer")));
    }
    // Set up outside the lock: only the multi handle is shared.
    prepare(s->handle, s->t, s->ctx, s->req, s->p);
    curl_easy_setopt(s->handle, CURLOPT_PRIVATE, s.get());
    // A cancelled context ends its transfer at once rather than at its next activity.
    s->onCancel = s->ctx.onDone([this] { wake(); });
    std::vector<std::pair<Started*, util::Result<Response>>> ended;
    bool wakeUp = false;
    {
      if (!mu.try_lock()) {
        // The pool's thread is at work on the multi handle right now: rather than wait for
        // it, leave the transfer to it, to be added as soon as it is done.
        {
          util::MutexLock pl(pendingMu);
          pending.push_back(s.release());
        }
        wake();
        return;
      }
      util::MutexLock lk(mu, std::adopt_lock);
      addTransfers({s.release()});
      collect(ended);
      wakeUp = sleeping && timer && *timer < sleepUntil;
    }
    // The pool's thread sleeps until its own next look at the timer; it is woken only when
    // curl now wants to be called back sooner.
    if (wakeUp) wake();
    for (auto& [e, r] : ended) finish(e, std::move(r));
  }

  // Adds the transfers and runs the ones that are due, these among them: each takes a
  // kept-alive connection (or starts connecting) and writes its request (holding mu).
  void addTransfers(const std::vector<Started*>& added) REQUIRES(mu) {
    for (Started* s : added) {
      running.insert(s);
      curl_multi_add_handle(multi, s->handle);
    }
    int still = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still);
  }

  // Takes the ended transfers off the multi handle (holding mu).
  void collect(std::vector<std::pair<Started*, util::Result<Response>>>& ended) REQUIRES(mu) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* c = m->easy_handle;
      CURLcode rc = m->data.result;
      Started* s = nullptr;
      curl_easy_getinfo(c, CURLINFO_PRIVATE, &s);
      curl_multi_remove_handle(multi, c);
      running.erase(s);
      ended.emplace_back(s, outcome(c, rc, s->t, s->ctx, s->p, std::move(s->resp)));
    }
    // Transfers whose context ended, without waiting for curl to look at them again.
    for (auto it = running.begin(); it != running.end();) {
      Started* s = *it;
      if (!s->ctx.done()) {
        ++it;
        continue;
      }
      it = running.erase(it);
      curl_multi_remove_handle(multi, s->handle);
      ended.emplace_back(s, util::fail(*s->ctx.err()));
    }
  }

  // Hands the outcome over and keeps the transfer for a later request (not holding mu).
  void finish(Started* raw, util::Result<Response> r) {
    std::unique_ptr<Started> s(raw);
    s->onCancel.reset();
    if (s->handle != nullptr) {
      // Nothing of this request (its headers, body, callbacks' data) stays referenced.
      curl_easy_reset(s->handle);
      util::MutexLock lk(spareMu);
      if (spare.size() < maxIdle) {
        spare.push_back(s->handle);
      } else {
        curl_easy_cleanup(s->handle);
      }
      s->handle = nullptr;
    }
    Done done = std::move(s->done);
    Request req = std::move(s->req);
    s.reset();
    done(std::move(req), std::move(r));
  }

  void run() {
    epoll_event events[64];
    std::vector<Started*> added;
    std::vector<std::pair<Started*, util::Result<Response>>> ended;
    util::MutexLock lk(mu);
    while (!stopping) {
      auto now = std::chrono::steady_clock::now();
      // At least once a second, so that a timeout curl asks for meanwhile is never late by
      // more than that without a wake-up.
      auto until = now + kLongestSleep;
      if (timer && *timer < until) until = *timer;
      int timeout =
          static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
      sleepUntil = until;
      sleeping = true;
      lk.unlock();
      int n = ::epoll_wait(ep, events, 64, timeout);
      lk.lock();
      sleeping = false;
      if (stopping) break;
      int still = 0;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wakeFd) {
          uint64_t v = 0;
          (void)!::read(wakeFd, &v, sizeof v);
          continue;
        }
        uint32_t re = events[i].events;
        int ev = 0;
        if (re & (EPOLLIN | EPOLLHUP)) ev |= CURL_CSELECT_IN;
        if (re & EPOLLOUT) ev |= CURL_CSELECT_OUT;
        if (re & EPOLLERR) ev |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, ev, &still);
      }
      if (timer && std::chrono::steady_clock::now() >= *timer) {
        timer.reset();
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still);
      }
      {
        util::MutexLock pl(pendingMu);
        added.swap(pending);
      }
      if (!added.empty()) {
        addTransfers(added);
        added.clear();
      }
      collect(ended);
      if (ended.empty()) continue;
      lk.unlock();
      for (auto& [s, r] : ended) finish(s, std::move(r));
      ended.clear();
      lk.lock();
    }
  }

  static constexpr std::chrono::milliseconds kLongestSleep{1000};

  const size_t maxIdle;
  CURLM* multi = nullptr;
  int wakeFd = -1;
  int ep = -1;
  util::Mutex mu;
  // The sockets registered with epoll, and when curl wants to be called back without any
  // socket activity.
  std::unordered_set<curl_socket_t> socks GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> timer GUARDED_BY(mu);
  // The thread waits in epoll_wait until sleepUntil at the latest.
  bool sleeping GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point sleepUntil GUARDED_BY(mu);
  std::unordered_set<Started*> running GUARDED_BY(mu);
  // Started while the thread held mu, for the thread to add.
  util::Mutex pendingMu;
  std::vector<Started*> pending GUARDED_BY(pendingMu);
  // Transfers of ended requests, ready for the next ones.
  util::Mutex spareMu;
  std::vector<CURL*> spare GUARDED_BY(spareMu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread thread;
};

Pool::Pool(size_t maxIdle) : maxIdle_(maxIdle) {}

Pool::~Pool() {
  driver_.reset();
  for (auto& i : idle_) curl_easy_cleanup(static_cast<CURL*>(i.handle));
}

Pool::Driver& Pool::driver() {
  std::call_once(driverOnce_, [this] { driver_ = std::make_unique<Driver>(maxIdle_); });
  return *driver_;
}

void Pool::start(const util::Context& ctx, Request req, Done done) {
  if (!allowedScheme(req.url)) return done(std::move(req), util::fail(util::Error(ErrSchemeNotAllowed)));
  if (auto e = ctx.err()) return done(std::move(req), util::fail(*e));
  initOnce();
  driver().start(ctx, std::move(req), std::move(done));
}

size_t Pool::idle() const {
  util::MutexLock lk(mu_);
  return idle_.size();
}

void* Pool::take(const std::string& origin) {
  util::MutexLock lk(mu_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->origin == origin) {
      void* h = it->handle;
      idle_.erase(it);
      return h;
    }
  }
  return nullptr;
}

void Pool::give(std::string origin, void* handle) {
  CURL* evicted = nullptr;
  {
    util::MutexLock lk(mu_);
    idle_.insert(idle_.begin(), Idle{std::move(origin), handle});
    if (idle_.size() > maxIdle_) {
      evicted = static_cast<CURL*>(idle_.back().handle);
      idle_.pop_back();
    }
  }
  if (evicted != nullptr) curl_easy_cleanup(evicted);
}

util::Result<Response> Pool::perform(const util::Context& ctx, const Request& req) {
  if (!allowedScheme(req.url)) return util::fail(util::Error(ErrSchemeNotAllowed));
  if (auto e = ctx.err()) return util::fail(*e);
  initOnce();
  std::string origin = originOf(req);
  std::unique_ptr<CURL, CurlDeleter> curl(static_cast<CURL*>(take(origin)));
  if (!curl) curl.reset(curl_easy_init());
  if (!curl) return util::fail(util::Error("failed to create an HTTP transfer"));
  auto out = transfer(curl.get(), ctx, req);
  // Nothing of this request (its headers, body, callbacks' data) stays referenced.
  curl_easy_reset(curl.get());
  give(std::move(origin), curl.release());
  return out;
}

}  // namespace parlo::http
