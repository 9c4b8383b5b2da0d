#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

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

void parloService::startPresenceTask(const std::shared_ptr<MyClient>& mycli) {
  uint64_t gen = 0;
  parlo::util::Context stop;
  {
    std::lock_guard lk(mu_);
    // One presence task per instance, however often it reports being connected.
    if (presence_.count(mycli->userID) != 0) return;
    auto [ctx, cancel] = parlo::util::withCancel(parlo::util::Context());
    gen = ++nextPresence_;
    presence_.emplace(mycli->userID, PresenceTask{gen, cancel});
    stop = ctx;
  }
  spawn([this, mycli, stop, gen] {
    schedulePresenceUpdates(mycli, stop);
    std::lock_guard lk(mu_);
    auto it = presence_.find(mycli->userID);
    if (it != presence_.end() && it->second.generation == gen) presence_.erase(it);
  });
}

void parloService::stopPresenceTask(const std::string& id) {
  parlo::util::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = presence_.find(id);
    if (it == presence_.end()) return;
    cancel = it->second.cancel;
    presence_.erase(it);
  }
  cancel();
}

bool parloService::hasPresenceTask(const std::string& id) const {
  std::lock_guard lk(mu_);
  return presence_.count(id) != 0;
}

void parloService::schedulePresenceUpdates(std::shared_ptr<MyClient> mycli, parlo::util::Context stop) {
  auto& log = this->log(mycli->userID);
  parlo::util::Duration period = std::chrono::seconds(60);
  while (true) {
    // The stop context ends with the instance's kill signal; the signal itself is left to
    // the client task.
    if (!clock().sleepFor(stop, period)) {
      log.LogInfo("[{}] Received kill signal, stopping presence updates", mycli->userID);
      return;
    }
    if (!repo_.GetInstanceByID(mycli->userID)) {
      log.LogInfo("[{}] Instance no longer exists, stopping presence updates", mycli->userID);
      return;
    }
    processPresenceUpdates(*mycli, stop);
    period = std::chrono::hours(opts_.randomInt(1, 3));
  }
}

void parloService::processPresenceUpdates(MyClient& mycli, const parlo::util::Context& stop) {
  auto& log = this->log(mycli.userID);
  auto hour = opts_.saoPauloHour(clock().wallNow());
  if (!hour) {
    log.LogWarn("[{}] Time zone America/Sao_Paulo unavailable, presence cycle skipped", mycli.userID);
    return;
  }
  if (*hour == 0) return;
  // The client of the running instance: after a reconnect that is a newer one.
  std::shared_ptr<parlo::Client> client = mycli.WAClient;
  if (auto current = myClient(mycli.userID)) client = current->WAClient;
  if (auto r = client->SendPresence(parlo::util::Context(), std::string(parlo::types::PresenceUnavailable)); !r)
    log.LogError("[{}] Failed to set presence as unavailable {}", mycli.userID, r.error().message());
  else
    log.LogInfo("[{}] Marked self as unavailable", mycli.userID);
  if (!clock().sleepFor(stop, std::chrono::seconds(opts_.randomInt(1, 5)))) return;
  if (auto r = client->SendPresence(parlo::util::Context(), std::string(parlo::types::PresenceAvailable)); !r)
    log.LogError("[{}] Failed to set presence as available {}", mycli.userID, r.error().message());
  else
    log.LogInfo("[{}] Marked self as available", mycli.userID);
}

}  // namespace meridian::parlo_service
