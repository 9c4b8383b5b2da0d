#include "pkg/parlo/service/webversion.h"

#include <charconv>
#include <regex>

#include "parlo/http/http_client.h"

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

// The script has carried the revision in several quotings over time; the first form that
// yields a positive number wins.
const std::regex& revisionPattern(int i) {
  static const std::regex patterns[] = {
      std::regex(R"re("client_revision":[\t\n\f\r ]*([0-9]+))re"),
      std::regex(R"re(\\"client_revision\\":[\t\n\f\r ]*([0-9]+))re"),
      std::regex(R"re(client_revision\\?\\"?:[\t\n\f\r ]*([0-9]+))re"),
      std::regex(R"re(["']client_revision["'][\t\n\f\r ]*:[\t\n\f\r ]*([0-9]+))re"),
  };
  return patterns[i];
}

}  // namespace

Result<clientVersion> parseClientRevision(std::string_view body) {
  for (int i = 0; i < 4; ++i) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(body.begin(), body.end(), m, revisionPattern(i))) continue;
    std::string_view digits(&*m[1].first, static_cast<size_t>(m[1].length()));
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) continue;
    return clientVersion{2, 3000, value};
  }
  std::string preview(body.substr(0, 500));
  if (body.size() > 500) preview += "...";
  return fail(Error("could not find client revision in the fetched content. Content preview: " + preview));
}

Result<clientVersion> WebVersionLookup::fetch() {
  std::lock_guard lk(cachedWebVersionMu_);
  if (cachedWebVersion_ && clock_.now() - cachedWebVersionAt_ < webVersionCacheTTL) return *cachedWebVersion_;
  parlo::http::Request req;
  req.url = url_;
  req.trustedCAs = trustedCAs_;
  // Every starting client waits on this lookup, so a host that never answers must not hold
  // them all: the transfer is bounded like any other fetch.
  req.maxResponseBytes = size_t(16) << 20;
  auto resp = parlo::http::perform({}, req);
  if (!resp) return fail(Error::wrap("failed to fetch WhatsApp Web version", resp.error()));
  auto version = parseClientRevision(resp->body);
  if (!version) return version;
  cachedWebVersion_ = *version;
  cachedWebVersionAt_ = clock_.now();
  return version;
}

}  // namespace meridian::parlo_service
