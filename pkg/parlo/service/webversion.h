#pragma once

// The version the web client of the service announces, read from its service-worker script, for
// instances whose configuration does not fix one. One lookup serves the whole process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parlo/socket/service_settings.h"
#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace meridian::parlo_service {

struct clientVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  bool operator==(const clientVersion&) const = default;
};

inline constexpr parlo::util::Duration webVersionCacheTTL = std::chrono::hours(1);
// How long a failed lookup is answered from memory before the host is asked again.
inline constexpr parlo::util::Duration webVersionFailureTTL = std::chrono::seconds(30);
// The longest a lookup may take; starts with nothing to go on wait for it.
inline constexpr std::chrono::milliseconds webVersionLookupTimeout = std::chrono::seconds(20);
// The largest script body read.
inline constexpr size_t webVersionMaxScriptBytes = size_t(4) << 20;

// The service-worker script of the web client the settings name.
std::string webVersionURL(const parlo::socket::ServiceSettings& s);

// The revision the script names, as version 2.3000.<revision>.
parlo::util::Result<clientVersion> parseClientRevision(std::string_view body);

class WebVersionLookup {
 public:
  // trustedCAs: PEM certificates trusted instead of the system's roots (empty: the system's).
  explicit WebVersionLookup(std::string swURL, parlo::util::Clock& clock = parlo::util::Clock::real(),
                            std::string trustedCAs = {})
      : url_(std::move(swURL)), trustedCAs_(std::move(trustedCAs)), clock_(clock) {}

  // The cached answer while it is fresh, otherwise one fetch. Lookups wait for each other, so
  // many instances starting at once cost one request. A failure is answered again without a
  // request for webVersionFailureTTL, and also while the next lookup is under way; a cached
  // answer past its hour is never used.
  parlo::util::Result<clientVersion> fetch();

 private:
  parlo::util::Result<clientVersion> fetchOnce();

  const std::string url_;
  const std::string trustedCAs_;
  parlo::util::Clock& clock_;
  // State below is protected by cachedWebVersionMu_.
  parlo::util::Mutex cachedWebVersionMu_;
  std::optional<clientVersion> cachedWebVersion_ GUARDED_BY(cachedWebVersionMu_);
  parlo::util::TimePoint cachedWebVersionAt_ GUARDED_BY(cachedWebVersionMu_){};
  std::optional<parlo::util::Error> lastFailure_ GUARDED_BY(cachedWebVersionMu_);
  parlo::util::TimePoint lastFailureAt_ GUARDED_BY(cachedWebVersionMu_){};
  bool lookupInFlight_ GUARDED_BY(cachedWebVersionMu_) = false;
  parlo::util::CondVar lookupDone_;
};

}  // namespace meridian::parlo_service
