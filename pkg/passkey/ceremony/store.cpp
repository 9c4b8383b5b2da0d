/*
 * Keeps the passkey ceremonies in two maps under one lock: byToken_ holds the entries, byInst_ the
 * current token of an instance. Start writes both, the setters reach an entry through byInst_ and
 * push its expiry on, and the readers return copies that stay valid after the lock is released.
 * Expired entries are deleted by Start and Lookup; the const readers hold a shared lock and only
 * treat them as absent.
 */
#include "pkg/passkey/ceremony/store.h"

#include "parlo/protojson/format.h"
#include "parlo/util/bytes.h"
#include "parlo/util/mutex.h"
#include "parlo/util/random.h"

namespace meridian::passkey::ceremony {

// Each optional member writes its own trailing comma, which works because skipHandoffUX and stage
// always follow.
std::string stateJson(const State& s) {
  std::string out = "{";
  if (!s.Code.empty()) {
    out += "\"code\":";
    parlo::protojson::appendString(out, s.Code);
    out += ',';
  }
  if (!s.Error.empty()) {
    out += "\"error\":";
    parlo::protojson::appendString(out, s.Error);
    out += ',';
  }
  if (!s.PublicKey.empty()) {
    out += "\"publicKey\":";
    // Appended as it is, so it must already be valid JSON.
    out += s.PublicKey;
    out += ',';
  }
  out += "\"skipHandoffUX\":";
  out += s.SkipHandoffUX ? "true" : "false";
  out += ",\"stage\":";
  parlo::protojson::appendString(out, s.Stage);
  out += '}';
  return out;
}

void Store::prune(parlo::util::TimePoint now) {
  for (auto it = byToken_.begin(); it != byToken_.end();) {
    // An entry whose expiry equals now survives, as in live().
    if (it->second.expiresAt < now) {
      auto inst = byInst_.find(it->second.instanceID);
      // Only a link that still names this token is removed, and before the entry, whose key the
      // test reads.
      if (inst != byInst_.end() && inst->second == it->first) byInst_.erase(inst);
      it = byToken_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Store::Start(const std::string& instanceId, std::string publicKey) {
  // 32 random bytes give 64 hex digits; they are drawn before the lock is taken.
  auto token = parlo::util::hexEncode(parlo::util::randomBytes(32));
  parlo::util::WriterLock lk(mu_);
  auto now = clock_.now();
  prune(now);
  // Without this the old token would stay valid beside the new one until it expired.
  if (auto old = byInst_.find(instanceId); old != byInst_.end()) byToken_.erase(old->second);
  byToken_[token] =
      Entry{instanceId, State{StageChallenge, std::move(publicKey), "", false, ""}, now + CeremonyLifetime};
  byInst_[instanceId] = token;
  return token;
}

// A change revives an entry that expired but was not pruned yet: only Start and Lookup prune.
template <typename F>
void Store::change(const std::string& instanceId, F&& apply) {
  parlo::util::WriterLock lk(mu_);
  auto inst = byInst_.find(instanceId);
  if (inst == byInst_.end()) return;
  auto it = byToken_.find(inst->second);
  if (it == byToken_.end()) return;
  // Runs under the write lock, so apply must not call back into the store.
  apply(it->second.state);
  it->second.expiresAt = clock_.now() + CeremonyLifetime;
}

void Store::SetConfirmation(const std::string& instanceId, const std::string& code, bool skipHandoffUX) {
  change(instanceId, [&](State& s) {
    s.Stage = StageConfirmation;
    s.Code = code;
    s.SkipHandoffUX = skipHandoffUX;
    s.Error.clear();
  });
}

void Store::SetAwaitingConfirmation(const std::string& instanceId) {
  change(instanceId, [](State& s) {
    s.Stage = StageAwaitingConfirmation;
    // Once this is empty, stateJson leaves publicKey out of its answers. Code is untouched.
    s.PublicKey.clear();
    s.Error.clear();
  });
}

void Store::SetConfirmed(const std::string& instanceId) {
  change(instanceId, [](State& s) {
    s.Stage = StageConfirmed;
    s.Error.clear();
  });
}

void Store::SetError(const std::string& instanceId, const std::string& message) {
  change(instanceId, [&](State& s) {
    s.Stage = StageError;
    s.Error = message;
  });
}

void Store::Clear(const std::string& instanceId) {
  parlo::util::WriterLock lk(mu_);
  auto inst = byInst_.find(instanceId);
  if (inst == byInst_.end()) return;
  byToken_.erase(inst->second);
  byInst_.erase(inst);
}

std::optional<Store::TokenState> Store::Lookup(const std::string& token) {
  // A write lock even for a read, since prune erases.
  parlo::util::WriterLock lk(mu_);
  prune(clock_.now());
  auto it = byToken_.find(token);
  if (it == byToken_.end()) return std::nullopt;
  return TokenState{it->second.instanceID, it->second.state};
}

std::optional<std::string> Store::InstanceForToken(const std::string& token) const {
  parlo::util::ReaderLock lk(mu_);
  auto it = byToken_.find(token);
  if (it == byToken_.end() || !live(it->second)) return std::nullopt;
  return it->second.instanceID;
}

std::optional<Store::InstanceState> Store::StateByInstance(const std::string& instanceId) const {
  parlo::util::ReaderLock lk(mu_);
  auto inst = byInst_.find(instanceId);
  if (inst == byInst_.end()) return std::nullopt;
  auto it = byToken_.find(inst->second);
  if (it == byToken_.end() || !live(it->second)) return std::nullopt;
  return InstanceState{it->first, it->second.state};
}

bool Store::HasActiveByInstance(const std::string& instanceId) const {
  // No lock is taken here, as StateByInstance takes it.
  auto s = StateByInstance(instanceId);
  return s && s->state.Stage != StageError;
}

}  // namespace meridian::passkey::ceremony
