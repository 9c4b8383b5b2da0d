#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::http {

inline const util::ErrorCode ErrSchemeNotAllowed{"only http and https URLs can be fetched"};
inline const util::ErrorCode ErrResponseTooLarge{"response body exceeds the size limit"};
// The connection failed or stalled (refused, reset, unresolved, timed out, TLS set-up): the
// identity of every such transport error, whose text is the transport's own.
inline const util::ErrorCode ErrNetwork{"network error"};

struct Response;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body sent in place of body: shared with the caller and read where it lies,
  // with no copy. It must not change while the request runs.
  std::shared_ptr<const std::string> sharedBody;
  // "http://host:port", "socks5://host:port" or empty for none.
  std::string proxy;
  // PEM certificates trusted instead of the system's roots; empty for the system's roots.
  std::string trustedCAs;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{60000};
  // Bodies are read into memory, so every caller states how much it is willing to hold.
  size_t maxResponseBytes = size_t(64) << 20;
  bool followRedirects = false;
  // When set, the body is read from here instead of from body: up to the given room at a
  // time, 0 at its end. bodySize is what the request announces as its length.
  std::function<util::Result<size_t>(char* out, size_t room)> bodySource;
  uint64_t bodySize = 0;
  // Puts bodySource back to its start, for a request sent again on a fresh connection; false
  // when it cannot.
  std::function<bool()> bodyRewind;
  // When set, the response body is handed here piece by piece (after the headers, which
  // the partly filled Response already holds) instead of being kept in Response::body; a
  // failure ends the transfer with that error. maxResponseBytes still bounds the total.
  std::function<util::Result<void>(const Response& head, std::string_view piece)> bodySink;
};

struct Response {
  long status = 0;
  // The status line after the version, as the server sent it ("404 Not Found").
  std::string statusLine;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;

  // The first header of that (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Performs one request. Only http and https are spoken, redirects included. The transfer
// ends at the earlier of the request's total timeout and ctx's deadline, or when ctx is
// cancelled. A non-2xx answer is a Response, not an error: the caller decides.
util::Result<Response> perform(const util::Context& ctx, const Request& req);

// Performs requests as perform does, keeping their connections alive for later requests to
// the same origin: finished transfers wait here with their open connections, the most
// recently used first, and the oldest is closed when more than maxIdle wait. A connection
// the server closed meanwhile is noticed before reuse, or the request is sent once more on a
// fresh one when it died unanswered. Safe for concurrent use; each request takes a transfer
// of its own.
class Pool {
 public:
  explicit Pool(size_t maxIdle = 32);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  util::Result<Response> perform(const util::Context& ctx, const Request& req);

  // Performs the request as perform does without waiting for it: as much of the request as
  // the connection takes at once goes out on this thread, and the pool's own thread carries
  // the transfer on (the answer, a resend after a dead kept-alive connection, the time
  // limits, ctx) and hands the outcome to done together with the request. done runs on the
  // pool's thread or on a thread inside start (this request's, or a later one's for a
  // transfer that ended meanwhile), never under a lock of the pool, and must not wait long.
  // Connections of these transfers are kept alive for the next ones; many may be in flight
  // at once.
  using Done = std::function<void(Request, util::Result<Response>)>;
  void start(const util::Context& ctx, Request req, Done done);

  // Transfers waiting with their connections (tests).
  size_t idle() const;

 private:
  struct Driver;
  Driver& driver();

  struct Idle {
    std::string origin;
    void* handle;
  };
  void* take(const std::string& origin);
  void give(std::string origin, void* handle);

  const size_t maxIdle_;
  mutable util::Mutex mu_;
  // The most recently given first; a handful at most. A vector, as every client's pool is
  // empty until its first transfer (a deque would take its first block at once).
  std::vector<Idle> idle_ GUARDED_BY(mu_);
  std::once_flag driverOnce_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace parlo::http
