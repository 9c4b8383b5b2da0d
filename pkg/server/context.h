#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace meridian::server {

// Header names compare without regard to case; the first spelling set is the one sent.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every earlier value of the name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;
  // The request target as sent (path and query, still percent-encoded).
  std::string target;
  // The decoded path, without the query.
  std::string path;
  // The query text after "?", still encoded; empty when there is none.
  std::string rawQuery;
  Headers headers;
  std::string body;
  // The body as a step of the chain already decoded it, when it did: the tree bindJson would
  // decode from body, left for the handler so that it is not decoded twice. A step that
  // changes body sets this to the tree of the new body, or resets it.
  std::optional<boost::json::value> decodedBody;
  std::string remoteAddress;
  // Ends when the caller closes the connection while the request's chain runs on the worker
  // pool (a chain that may wait), so that a wait on the caller's behalf can end with it. A
  // request pipelined behind this one ends the watch: the caller is there. Never ends for
  // chains that run in place.
  parlo::util::Context caller;

  // The first value of a query parameter, decoded.
  std::optional<std::string> query(std::string_view key) const;
};

// The result of one WebSocket send: settled at once when the frame went out on the sender's
// own thread, which then costs no shared state to allocate and signal; otherwise settled by
// the I/O thread once the frame is written or has failed.
class SendOutcome {
 public:
  explicit SendOutcome(parlo::util::Result<void> now) : now_(std::move(now)) {}
  explicit SendOutcome(std::future<parlo::util::Result<void>> later) : later_(std::move(later)) {}

  // True when get() returns without waiting.
  bool ready() const {
    return now_.has_value() || later_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the result when it is not settled yet; call once.
  parlo::util::Result<void> get() { return now_ ? std::move(*now_) : later_.get(); }

 private:
  std::optional<parlo::util::Result<void>> now_;
  std::future<parlo::util::Result<void>> later_;
};

// One accepted WebSocket connection. Frames are written in the order send() was called, each
// completely before the next; pings and closes from the peer are answered while it is read.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one text message; the text is copied only when it has to wait. The result is
  // settled once it is written or the write failed; a write that does not finish within the
  // connection's write limit closes the connection.
  virtual SendOutcome send(std::string_view text) = 0;
  // Closes the connection; the reader then ends and onClose runs.
  virtual void close() = 0;
};

// What a handler asks for to turn its request into a WebSocket connection once the chain has
// run. The upgrade itself answers a request that is not a valid WebSocket handshake with 400.
struct WebSocketUpgrade {
  // After the handshake, before the first read; on the worker pool.
  std::function<void(const std::shared_ptr<WebSocket>&)> onOpen;
  // When reading ended (the peer closed, the network broke or a protocol error); text
  // messages the peer sends are discarded. On the worker pool.
  std::function<void(const std::shared_ptr<WebSocket>&)> onClose;
  // When the handshake failed; the request has been answered with an HTTP error.
  std::function<void(const parlo::util::Error&)> onFail;
};

// A body made in pieces while it is written, so that its whole size is never held: each call
// appends the next piece to `out` and answers true while more follow, false with the last one.
// The server calls it on its worker pool, one call at a time and only once the piece before
// is written. A failure once the answer has begun cuts the answer short (the connection
// closes without the body's end), so the client never takes it for whole.
using BodyStream = std::function<parlo::util::Result<bool>(std::string& out)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Written after body, when set (chunked; HTTP/1.0 clients and HEAD get it gathered whole).
  BodyStream stream;
  // True once a step or handler chose the answer; later steps leave it alone.
  bool written = false;
  // Set by a handler that takes the connection over as a WebSocket.
  std::shared_ptr<WebSocketUpgrade> upgrade;
};

class Context;
// A step of a route's chain, or its final handler: same shape.
using Handler = std::function<void(Context&)>;

// What a route's group steps (authentication) decided from the request line and headers
// alone, before the body was read. The chain that runs once the body is in does not run
// those steps again: it takes over their values, or their answer when they refused.
struct Admission {
  bool refused = false;
  // The answer the steps gave when they refused.
  Response answer;
  std::map<std::string, std::any> values;
};

// One request on its way through a route's chain of steps. A step either answers and stops
// the chain (abort) or passes the request on (next, or simply returning).
class Context {
 public:
  Context(Request& req, Response& res) : req_(req), res_(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& request() { return req_; }
  const Request& request() const { return req_; }
  Response& response() { return res_; }

  // A path parameter (":name" is one segment; "*name" the rest of the path with its "/").
  std::string param(std::string_view name) const;

  // Runs the rest of the chain now, so a step can act after the handler (an access log).
  void next();
  // The steps after the current one do not run.
  void abort();
  bool aborted() const;

  // Values earlier steps store for later ones ("instance" after authentication).
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* get(const std::string& key) const;
  template <class T>
  const T* value(const std::string& key) const {
    const std::any* v = get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Answers. Each sets the status, the body and its content type, and marks the response
  // written.
  void json(int status, const boost::json::value& body);
  // A JSON answer already serialized, for one too large to hold as a tree.
  void jsonText(int status, std::string body);
  // A JSON answer written in pieces as they are made (see BodyStream).
  void jsonStream(int status, BodyStream stream);
  void string(int status, std::string_view text);
  void status(int status);
  void redirect(int status, std::string_view location);
  // The file's content with the content type of its extension; 404 when it is missing or
  // is not a regular file.
  void file(const std::string& path);

  // Takes the connection over as a WebSocket once the chain has run (see WebSocketUpgrade).
  void upgradeWebSocket(WebSocketUpgrade upgrade);

  void abortWithStatus(int status);
  void abortWithJson(int status, const boost::json::value& body);
  // {"error": text}, the shape of every failure answer of the API.
  void abortWithError(int status, std::string_view text);

  // The body decoded as JSON. Fails with the decoder's text: "EOF" for an empty body. The
  // tree a step left (Request::decodedBody) is taken, by the first call, instead of decoding.
  parlo::util::Result<boost::json::value> bindJson();

  // For the engine: the chain to run and the parameters of the matched route.
  void setChain(const std::vector<Handler>* chain) { chain_ = chain; }
  // For the engine: the steps [from, to) of the chain already ran as `admission`.
  void setAdmission(const Admission* admission, size_t from, size_t to) {
    admission_ = admission;
    admittedFrom_ = static_cast<std::ptrdiff_t>(from);
    admittedTo_ = static_cast<std::ptrdiff_t>(to);
  }
  // For the engine: the values the steps stored, moved out.
  std::map<std::string, std::any> takeValues() { return std::move(values_); }
  std::vector<std::pair<std::string, std::string>>& params() { return params_; }

 private:
  Request& req_;
  Response& res_;
  const std::vector<Handler>* chain_ = nullptr;
  std::ptrdiff_t index_ = -1;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any> values_;
  const Admission* admission_ = nullptr;
  std::ptrdiff_t admittedFrom_ = 0;
  std::ptrdiff_t admittedTo_ = 0;
};

// The content type of a file name's extension ("application/octet-stream" when unknown).
std::string_view contentTypeOf(std::string_view fileName);

// Percent-decoding of a path ("+" stays); nothing when an escape is malformed.
std::optional<std::string> decodePath(std::string_view encoded);

}  // namespace meridian::server
