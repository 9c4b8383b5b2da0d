/*
 * Holds values by string key behind one mutex. Reads and writes first give the sweep a chance to
 * run, then touch the map; erase goes straight to it. Between sweeps a stale entry still takes up
 * memory, but reads treat it as absent.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "parlo/util/clock.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace meridian::parlo_service {

// An in-memory map whose entries expire after a lifetime (the default one, or none); expired
// entries are swept on access once the sweep period has passed.
template <class V>
class ExpiringCache {
 public:
  ExpiringCache(parlo::util::Duration lifetime, parlo::util::Duration sweepEvery,
                parlo::util::Clock& clock = parlo::util::Clock::real())
      : lifetime_(lifetime), sweepEvery_(sweepEvery), clock_(clock), nextSweep_(clock.now() + sweepEvery) {}

  void set(const std::string& key, V value) { put(key, std::move(value), clock_.now() + lifetime_); }
  void setNoExpiry(const std::string& key, V value) { put(key, std::move(value), std::nullopt); }

  std::optional<V> get(const std::string& key) {
    parlo::util::MutexLock lk(mu_);
    sweepLocked();
    auto it = entries_.find(key);
    // The sweep may not be due yet, so the entry's own expiry is checked here too.
    if (it == entries_.end() || expired(it->second)) return std::nullopt;
    return it->second.value;
  }
  void erase(const std::string& key) {
    parlo::util::MutexLock lk(mu_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    V value;
    std::optional<parlo::util::TimePoint> expiresAt;
  };
  // With a 10 s lifetime, an entry set at 0 s is still returned at exactly 10 s.
  bool expired(const Entry& e) const { return e.expiresAt && clock_.now() > *e.expiresAt; }
  void put(const std::string& key, V value, std::optional<parlo::util::TimePoint> at) {
    parlo::util::MutexLock lk(mu_);
    sweepLocked();
    // Value and expiry are replaced together, so setting a key again restarts its lifetime.
    entries_.insert_or_assign(key, Entry{std::move(value), at});
  }
  void sweepLocked() REQUIRES(mu_) {
    if (clock_.now() < nextSweep_) return;
    // Counted from now, so a long idle spell causes one sweep, not several.
    nextSweep_ = clock_.now() + sweepEvery_;
    for (auto it = entries_.begin(); it != entries_.end();) it = expired(it->second) ? entries_.erase(it) : ++it;
  }

  const parlo::util::Duration lifetime_, sweepEvery_;
  // Held by reference: the clock must outlive the cache.
  parlo::util::Clock& clock_;
  parlo::util::Mutex mu_;
  parlo::util::TimePoint nextSweep_ GUARDED_BY(mu_);
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace meridian::parlo_service
