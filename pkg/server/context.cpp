/*
 * Runs a request through its chain of handlers and records the answer they choose. Context keeps
 * its place in the chain in index_, which next and abort both move, so nested calls and early
 * stops share one position. The answer methods fill the Response and mark it written, but do not
 * stop the chain; the abort variants do both. Helpers look up headers and query values, decode
 * paths and pick content types.
 */
#include "pkg/server/context.h"

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "parlo/util/bytes.h"
#include "parlo/util/strconv.h"

namespace meridian::server {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (parlo::util::AsciiEqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The replaced header moves to the end of the list. Neither view may point into this list, as one
// from get does, because erase runs before they are copied.
void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return parlo::util::AsciiEqualFold(kv.first, name); });
}

std::optional<std::string> Request::query(std::string_view key) const {
  if (rawQuery.empty()) return std::nullopt;
  // The leading "?" makes the parser read the text as a query rather than a path.
  const std::string text = "?" + rawQuery;  // the view below points into it
  auto u = boost::urls::parse_relative_ref(text);
  // A query that does not parse looks the same to the caller as a missing key.
  if (!u) return std::nullopt;
  for (auto p : u->params()) {
    if (p.key == key) return std::string(p.value);
  }
  return std::nullopt;
}

std::optional<std::string> decodePath(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must exist: "%4" fails because 0 + 2 >= 2, while "%41" passes and gives 4 * 16 +
    // 1 = 65, "A".
    if (i + 2 >= encoded.size()) return std::nullopt;
    int hi = parlo::util::hexDigitValue(encoded[i + 1]), lo = parlo::util::hexDigitValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // The loop's own increment skips the third character. Decoded output is not scanned again, so
    // "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

std::string Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Position starts at -1, so the first call runs step 0. If step 0 of three calls next itself, the
// inner loop runs steps 1 and 2 and leaves the index at 3; the outer loop then sees the end and
// runs nothing twice.
void Context::next() {
  if (chain_ == nullptr) return;
  ++index_;
  while (index_ >= 0 && static_cast<size_t>(index_) < chain_->size()) {
    if (admission_ != nullptr && index_ == admittedFrom_) {
      // Clearing the pointer applies the admission once. Without that, an empty range (from equal
      // to to) would match again after the jump and loop forever.
      const Admission* a = std::exchange(admission_, nullptr);
      for (const auto& [k, v] : a->values) values_[k] = v;
      if (a->refused) {
        res_.status = a->answer.status;
        res_.body = a->answer.body;
        // Headers set by steps before the admitted range stay unless the answer carries the same
        // name.
        for (const auto& [k, v] : a->answer.headers.all()) res_.headers.set(k, v);
        res_.written = a->answer.written;
        abort();
        break;
      }
      // With a range of 1 to 3, step 0 runs, steps 1 and 2 are skipped and step 3 is next.
      index_ = admittedTo_;
      continue;
    }
    (*chain_)[static_cast<size_t>(index_)](*this);
    // The handler may have moved the index through next or abort, so it is checked again before
    // advancing.
    if (index_ < 0 || static_cast<size_t>(index_) >= chain_->size()) break;
    ++index_;
  }
}

// Half the maximum is far past any chain's end, yet leaves room for the increments in next, so
// they neither overflow nor undo the abort.
void Context::abort() { index_ = std::numeric_limits<std::ptrdiff_t>::max() / 2; }

bool Context::aborted() const { return index_ >= std::numeric_limits<std::ptrdiff_t>::max() / 2; }

const std::any* Context::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::json(int status, const boost::json::value& body) {
  res_.status = status;
  res_.headers.set("Content-Type", "application/json; charset=utf-8");
  res_.body = boost::json::serialize(body);
  res_.written = true;
}

void Context::jsonText(int status, std::string body) {
  res_.status = status;
  res_.headers.set("Content-Type", "application/json; charset=utf-8");
  res_.body = std::move(body);
  res_.written = true;
}

void Context::jsonStream(int status, BodyStream stream) {
  res_.status = status;
  res_.headers.set("Content-Type", "application/json; charset=utf-8");
  // Cleared because the body is written ahead of the stream.
  res_.body.clear();
  res_.stream = std::move(stream);
  res_.written = true;
}

void Context::string(int status, std::string_view text) {
  res_.status = status;
  res_.headers.set("Content-Type", "text/plain; charset=utf-8");
  res_.body = std::string(text);
  res_.written = true;
}

void Context::status(int status) {
  res_.status = status;
  res_.body.clear();
  res_.written = true;
}

void Context::redirect(int status, std::string_view location) {
  res_.status = status;
  res_.headers.set("Location", location);
  res_.body.clear();
  res_.written = true;
}

void Context::file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    string(404, "404 page not found");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A regular file that cannot be opened is answered like a missing one.
  if (!in) {
    string(404, "404 page not found");
    return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  res_.status = 200;
  res_.headers.set("Content-Type", contentTypeOf(path));
  res_.body = std::move(ss).str();
  res_.written = true;
}

void Context::abortWithStatus(int s) {
  status(s);
  abort();
}

void Context::abortWithJson(int s, const boost::json::value& body) {
  json(s, body);
  abort();
}

// No status is chosen here, since the handshake comes after the chain has run.
void Context::upgradeWebSocket(WebSocketUpgrade upgrade) {
  res_.upgrade = std::make_shared<WebSocketUpgrade>(std::move(upgrade));
  res_.written = true;
}

void Context::abortWithError(int s, std::string_view text) { abortWithJson(s, boost::json::object{{"error", text}}); }

parlo::util::Result<boost::json::value> Context::bindJson() {
  if (req_.decodedBody) {
    boost::json::value v = std::move(*req_.decodedBody);
    // A moved-from optional still counts as set, so without the reset a second call would return
    // the emptied value; instead it parses the body text.
    req_.decodedBody.reset();
    return v;
  }
  if (req_.body.empty()) return parlo::util::fail(parlo::util::Error("EOF"));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req_.body, ec);
  if (ec) return parlo::util::fail(parlo::util::Error(ec.message()));
  return v;
}

std::string_view contentTypeOf(std::string_view fileName) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t dot = fileName.rfind('.');
  size_t slash = fileName.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension. Only the
  // last dot counts, so "app.min.js" is looked up as ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = fileName.substr(dot);
    for (const auto& [e, t] : types) {
      if (parlo::util::AsciiEqualFold(e, ext)) return t;
    }
  }
  return "application/octet-stream";
}

}  // namespace meridian::server
