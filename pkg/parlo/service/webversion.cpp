#include "pkg/parlo/service/webversion.h"

#include <charconv>

#include "parlo/http/http_client.h"
#include "parlo/util/mutex.h"

namespace meridian::parlo_service {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

std::string webVersionURL(const parlo::socket::ServiceSettings& s) {
  std::string base = s.Origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/sw.js";
}

namespace {

constexpr std::string_view kName = "client_revision";

bool isBlank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isQuote(char c) { return c == '"' || c == '\''; }

// A cursor over the script text: every step reads forward only, so a scan costs one pass
// however the text is built.
struct Cursor {
  std::string_view text;
  size_t at;

  bool take(std::string_view s) {
    if (text.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  }
  bool takeIf(bool (*pred)(char)) {
    if (at >= text.size() || !pred(text[at])) return false;
    ++at;
    return true;
  }
  void skipBlanks() {
    while (takeIf(isBlank)) {
    }
  }
  // The run of digits here, empty when there is none.
  std::string_view digits() {
    size_t from = at;
    while (takeIf(isDigit)) {
    }
    return text.substr(from, at - from);
  }
};

// The script has carried the revision in several quotings over time. Each form is the name,
// what must stand right before it, and what follows it up to the digits; the digits of the
// leftmost place a form matches are its answer.
using Before = bool (*)(std::string_view text, size_t nameAt);
using After = bool (*)(Cursor& c);

bool quotedBefore(std::string_view text, size_t at) { return at >= 1 && text[at - 1] == '"'; }
bool escapedQuoteBefore(std::string_view text, size_t at) { return at >= 2 && text.substr(at - 2, 2) == "\\\""; }
bool anythingBefore(std::string_view, size_t) { return true; }
bool anyQuoteBefore(std::string_view text, size_t at) { return at >= 1 && isQuote(text[at - 1]); }

bool quotedAfter(Cursor& c) { return c.take("\":"); }
bool escapedQuoteAfter(Cursor& c) { return c.take("\\\":"); }
// One or two backslashes, an optional quote, the colon.
bool backslashesAfter(Cursor& c) {
  if (!c.take("\\")) return false;
  (void)c.take("\\");
  (void)c.take("\"");
  return c.take(":");
}
bool anyQuoteAfter(Cursor& c) {
  if (!c.takeIf(isQuote)) return false;
  c.skipBlanks();
  return c.take(":");
}

struct Form {
  Before before;
  After after;
};
constexpr Form kForms[] = {
    {quotedBefore, quotedAfter},
    {escapedQuoteBefore, escapedQuoteAfter},
    {anythingBefore, backslashesAfter},
    {anyQuoteBefore, anyQuoteAfter},
};

// The digits of the form's leftmost match, or nothing.
std::optional<std::string_view> leftmostMatch(std::string_view body, const Form& form) {
  for (size_t at = body.find(kName); at != std::string_view::npos; at = body.find(kName, at + 1)) {
    if (!form.before(body, at)) continue;
    Cursor c{body, at + kName.size()};
    if (!form.after(c)) continue;
    c.skipBlanks();
    auto digits = c.digits();
    if (!digits.empty()) return digits;
  }
  return std::nullopt;
}

}  // namespace

Result<clientVersion> parseClientRevision(std::string_view body) {
  for (const Form& form : kForms) {
    auto digits = leftmostMatch(body, form);
    if (!digits) continue;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (ec != std::errc() || end != digits->data() + digits->size() || value <= 0) continue;
    return clientVersion{2, 3000, value};
  }
  std::string preview(body.substr(0, 500));
  if (body.size() > 500) preview += "...";
  return fail(Error("could not find client revision in the fetched content. Content preview: " + preview));
}

Result<clientVersion> WebVersionLookup::fetch() {
  parlo::util::MutexLock lk(cachedWebVersionMu_);
  for (;;) {
    const auto now = clock_.now();
    if (cachedWebVersion_ && now - cachedWebVersionAt_ < webVersionCacheTTL) return *cachedWebVersion_;
    if (lastFailure_ && now - lastFailureAt_ < webVersionFailureTTL) return fail(*lastFailure_);
    if (!lookupInFlight_) break;
    // Another start is asking the host already. Starts that have nothing to go on wait for
    // its answer, so many at once cost one request; once a lookup has failed, the others
    // take that failure at once instead of waiting out a host that may never answer.
    if (lastFailure_) return fail(*lastFailure_);
    lookupDone_.wait(lk);
  }
  lookupInFlight_ = true;
  lk.unlock();
  auto version = fetchOnce();
  lk.lock();
  lookupInFlight_ = false;
  if (version) {
    cachedWebVersion_ = *version;
    cachedWebVersionAt_ = clock_.now();
    lastFailure_.reset();
  } else {
    lastFailure_ = version.error();
    lastFailureAt_ = clock_.now();
  }
  lookupDone_.notify_all();
  return version;
}

Result<clientVersion> WebVersionLookup::fetchOnce() {
  parlo::http::Request req;
  req.url = url_;
  req.trustedCAs = trustedCAs_;
  // Every starting client waits on this lookup, so a host that never answers must not hold
  // them all: the transfer is bounded like any other fetch. The script is a few hundred
  // kilobytes; the cap leaves it ample room.
  req.maxResponseBytes = webVersionMaxScriptBytes;
  req.totalTimeout = webVersionLookupTimeout;
  auto resp = parlo::http::perform({}, req);
  if (!resp) return fail(Error::wrap("failed to fetch WhatsApp Web version", resp.error()));
  return parseClientRevision(resp->body);
}

}  // namespace meridian::parlo_service
