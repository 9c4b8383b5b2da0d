#include "parlo/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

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
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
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
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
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

// Sets the request on a fresh or reset transfer and performs it.
util::Result<Response> transfer(CURL* c, const util::Context& ctx, const Request& req) {
  Response resp;
  Transfer t{&ctx, req.maxResponseBytes, false, &resp, &req, 0, std::nullopt};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // Without this, curl waits for a 100 Continue before sending larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  auto total = req.totalTimeout;
  bool deadlineRules = false;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().now());
    if (left < total) {
      total = std::max(left, std::chrono::milliseconds(1));
      deadlineRules = true;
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
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!req.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  curl_blob cas{const_cast<char*>(req.trustedCAs.data()), req.trustedCAs.size(), CURL_BLOB_NOCOPY};
  if (!req.trustedCAs.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &cas);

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
  } else if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (t.tooLarge) return util::fail(util::Error(ErrResponseTooLarge));
    if (t.streamErr) return util::fail(*t.streamErr);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto e = ctx.err()) return util::fail(*e);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineRules) return util::fail(util::Error(util::ErrDeadlineExceeded));
    if (isNetworkFailure(rc)) return util::fail(util::Error(ErrNetwork, std::string(curl_easy_strerror(rc))));
    return util::fail(util::Error(std::string(curl_easy_strerror(rc))));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// What connections of a URL can be shared by: the proxy and scheme://authority.
std::string originOf(const Request& req) {
  auto start = req.url.find("://") + 3;
  auto end = req.url.find_first_of("/?#", start);
  std::string origin = req.url.substr(0, end);
  std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return req.proxy + " " + origin;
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

Pool::~Pool() {
  for (auto& i : idle_) curl_easy_cleanup(static_cast<CURL*>(i.handle));
}

size_t Pool::idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void* Pool::take(const std::string& origin) {
  std::lock_guard lk(mu_);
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
    std::lock_guard lk(mu_);
    idle_.push_front({std::move(origin), handle});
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
