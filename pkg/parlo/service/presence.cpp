#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "parlo/util/mutex.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/parlo/service/runtime.h"

namespace meridian::parlo_service {

namespace {

int64_t readBig(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// The UTC offset in seconds at Unix time t, from a compiled zone file: the type of the
// latest transition at or before t, or the first standard-time type before any transition.
std::optional<int64_t> zoneOffset(const std::string& path, int64_t t) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto header = [&](size_t at, size_t counts[6]) {
    if (f.size() < at + 44 || f[at] != 'T' || f[at + 1] != 'Z' || f[at + 2] != 'i' || f[at + 3] != 'f') return false;
    for (int i = 0; i < 6; ++i) counts[i] = static_cast<size_t>(readBig(&f[at + 20 + 4 * i], 4));
    return true;
  };
  size_t c[6];  // isut, isstd, leap, time, type, char
  if (!header(0, c)) return std::nullopt;
  size_t at = 44;
  int timeSize = 4;
  if (f[4] >= '2') {
    // Skip the 32-bit block; the 64-bit one follows with its own header.
    at += c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (!header(at, c)) return std::nullopt;
    at += 44;
    timeSize = 8;
  }
  const size_t timecnt = c[3], typecnt = c[4];
  if (typecnt == 0 || f.size() < at + timecnt * (timeSize + 1) + typecnt * 6) return std::nullopt;
  const unsigned char* times = &f[at];
  const unsigned char* idx = times + timecnt * timeSize;
  const unsigned char* types = idx + timecnt;
  size_t type = 0;
  for (size_t i = 0; i < typecnt; ++i) {
    if (types[i * 6 + 4] == 0) {
      type = i;
      break;
    }
  }
  for (size_t i = 0; i < timecnt; ++i) {
    if (readBig(times + i * timeSize, timeSize) > t) break;
    type = idx[i];
  }
  if (type >= typecnt) return std::nullopt;
  return readBig(types + type * 6, 4);
}

}  // namespace

std::optional<int> saoPauloHourFromZoneInfo(parlo::util::WallTime t) {
  const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  auto offset = zoneOffset("/usr/share/zoneinfo/America/Sao_Paulo", unix);
  if (!offset) return std::nullopt;
  const int64_t local = unix + *offset;
  return static_cast<int>(((local % 86400) + 86400) % 86400 / 3600);
}

// One always-online task: its instance's state and the timer of its next step. It holds no
// thread between steps.
struct parloService::PresenceRun {
  std::shared_ptr<MyClient> mycli;
  uint64_t gen = 0;
  parlo::util::Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  parlo::util::Timer timer GUARDED_BY(mu);
};

void parloService::startPresenceTask(const std::shared_ptr<MyClient>& mycli) {
  auto run = std::make_shared<PresenceRun>();
  run->mycli = mycli;
  run->gen = registries_.nextGeneration();
  // The stop comes with the instance's kill signal; the signal itself is left to the client
  // task.
  auto stop = [this, weak = std::weak_ptr<PresenceRun>(run)] {
    auto r = weak.lock();
    if (!r) return;
    {
      parlo::util::MutexLock lk(r->mu);
      if (r->stopped) return;
      r->stopped = true;
      r->timer.cancel();
    }
    log(r->mycli->userID).LogInfo("[{}] Received kill signal, stopping presence updates", r->mycli->userID);
  };
  const bool started = registries_.with(mycli->userID, [&](InstanceRecord& r) {
    // One presence task per instance, however often it reports being connected.
    if (r.presence != 0) return false;
    r.presence = run->gen;
    r.stopPresence = stop;
    return true;
  });
  if (started) presenceAfter(run, std::chrono::seconds(60), &parloService::presenceCycle);
}

void parloService::stopPresenceTask(const std::string& id) {
  std::function<void()> stop;
  registries_.with(id, [&](InstanceRecord& r) {
    r.presence = 0;
    stop = std::exchange(r.stopPresence, nullptr);
  });
  if (stop) stop();
}

bool parloService::hasPresenceTask(const std::string& id) const {
  return registries_.with(id, [&](InstanceRecord& r) { return r.presence != 0; });
}

// Runs step after d, as a task of its own, unless the presence task was stopped first.
void parloService::presenceAfter(const std::shared_ptr<PresenceRun>& run, parlo::util::Duration d,
                                 void (parloService::*step)(const std::shared_ptr<PresenceRun>&)) {
  parlo::util::MutexLock lk(run->mu);
  if (run->stopped) return;
  run->timer = clock().scheduleAfter(d, [this, run, step] { spawn([this, run, step] { (this->*step)(run); }); });
}

void parloService::endPresence(const PresenceRun& run) {
  registries_.with(run.mycli->userID, [&](InstanceRecord& r) {
    if (r.presence != run.gen) return;
    r.presence = 0;
    r.stopPresence = nullptr;
  });
}

// The client of the running instance: after a reconnect that is a newer one.
std::shared_ptr<parlo::Client> parloService::presenceClient(const PresenceRun& run) {
  if (auto current = myClient(run.mycli->userID)) return current->WAClient;
  return run.mycli->WAClient;
}

void parloService::presenceCycle(const std::shared_ptr<PresenceRun>& run) {
  const std::string& id = run->mycli->userID;
  auto& log = this->log(id);
  if (!repo_.GetInstanceByID(id)) {
    log.LogInfo("[{}] Instance no longer exists, stopping presence updates", id);
    endPresence(*run);
    return;
  }
  auto hour = opts_.saoPauloHour(clock().wallNow());
  if (!hour) {
    log.LogWarn("[{}] Time zone America/Sao_Paulo unavailable, presence cycle skipped", id);
  } else if (*hour != 0) {
    if (auto r =
            presenceClient(*run)->SendPresence(parlo::util::Context(), std::string(parlo::types::PresenceUnavailable));
        !r)
      log.LogError("[{}] Failed to set presence as unavailable {}", id, r.error().message());
    else
      log.LogInfo("[{}] Marked self as unavailable", id);
    // Back online after a few seconds; the next cycle is counted from then.
    presenceAfter(run, std::chrono::seconds(opts_.randomInt(1, 5)), &parloService::presenceBack);
    return;
  }
  presenceAfter(run, std::chrono::hours(opts_.randomInt(1, 3)), &parloService::presenceCycle);
}

void parloService::presenceBack(const std::shared_ptr<PresenceRun>& run) {
  const std::string& id = run->mycli->userID;
  auto& log = this->log(id);
  if (auto r = presenceClient(*run)->SendPresence(parlo::util::Context(), std::string(parlo::types::PresenceAvailable));
      !r)
    log.LogError("[{}] Failed to set presence as available {}", id, r.error().message());
  else
    log.LogInfo("[{}] Marked self as available", id);
  presenceAfter(run, std::chrono::hours(opts_.randomInt(1, 3)), &parloService::presenceCycle);
}

}  // namespace meridian::parlo_service
