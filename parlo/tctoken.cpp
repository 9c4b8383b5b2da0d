// Privacy tokens that contacts issued to this account: which stored token is still live, the
// key it is kept under, and the pruning of expired ones.
#include "parlo/client.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

namespace {

constexpr std::int64_t kTCTokenBucketSeconds = 604800;  // 7 days
constexpr std::int64_t kTCTokenNumBuckets = 4;
constexpr std::int64_t kTCTokenDBPruneIntervalSeconds = 24 * 3600;

types::Time tcTokenCutoff(const util::Clock& clock) {
  std::int64_t now = types::Time::FromSystem(clock.wallNow()).Unix();
  std::int64_t bucket = now / kTCTokenBucketSeconds;
  return types::Time::Unix((bucket - (kTCTokenNumBuckets - 1)) * kTCTokenBucketSeconds);
}

bool tcTokenExpired(const util::Clock& clock, const types::Time& ts) {
  return ts.IsZero() || ts < tcTokenCutoff(clock);
}

}  // namespace

types::JID Client::resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid) {
  types::JID key = jid.ToNonAD();
  if (key.Server != types::DefaultUserServer) return key;
  auto lids = Store->LIDs();
  if (!lids) return key;
  auto lid = lids->GetLIDForPN(ctx, key);
  if (!lid) {
    Log->Debugf("Failed to resolve LID for tctoken JID {}: {}", key.String(), lid.error().message());
    return key;
  }
  if (lid->IsEmpty()) return key;
  return lid->ToNonAD();
}

Result<std::optional<util::Bytes>> Client::ensureTCToken(const Context& ctx, const types::JID& jid) {
  if (!Store->ID()) return util::fail(Error(ErrNotLoggedIn));
  deleteExpiredPrivacyTokens();
  auto tokens = Store->PrivacyTokens();
  if (!tokens) return std::optional<util::Bytes>{};
  types::JID key = resolveTCTokenStorageLID(ctx, jid);
  auto rec = tokens->GetPrivacyToken(ctx, key);
  if (!rec) return util::fail(Error::wrap("failed to get privacy token", rec.error()));
  if (!*rec) return std::optional<util::Bytes>{};
  (void)validateAndSetTCTokenSenderTS(key, (*rec)->SenderTimestamp);
  if ((*rec)->Token.empty() || tcTokenExpired(clock(), (*rec)->Timestamp)) return std::optional<util::Bytes>{};
  return std::optional<util::Bytes>{std::move((*rec)->Token)};
}

bool Client::validateAndSetTCTokenSenderTS(const types::JID& jid, types::Time senderTS) {
  types::JID key = jid.ToNonAD();
  std::lock_guard lk(tcTokenSenderTSLock_);
  if (tcTokenSenderTS_.count(key) != 0) return true;
  if (tcTokenExpired(clock(), senderTS)) return false;
  tcTokenSenderTS_[key] = senderTS;
  unlockedCleanupTCTokenSenderTSMap();
  return true;
}

void Client::unlockedCleanupTCTokenSenderTSMap() {
  types::Time now = types::Time::FromSystem(clock().wallNow());
  if (!lastTCTokenSenderTSCleanup_.IsZero() &&
      now.Unix() - lastTCTokenSenderTSCleanup_.Unix() < kTCTokenBucketSeconds) {
    return;
  }
  lastTCTokenSenderTSCleanup_ = now;
  types::Time cutoff = tcTokenCutoff(clock());
  for (auto it = tcTokenSenderTS_.begin(); it != tcTokenSenderTS_.end();) {
    it = it->second < cutoff ? tcTokenSenderTS_.erase(it) : std::next(it);
  }
}

void Client::deleteExpiredPrivacyTokens() {
  bool expected = false;
  if (!tcTokenDBPruning_.compare_exchange_strong(expected, true)) return;
  types::Time now = types::Time::FromSystem(clock().wallNow());
  auto tokens = Store->PrivacyTokens();
  if (!tokens ||
      (!lastTCTokenDBPrune_.IsZero() && now.Unix() - lastTCTokenDBPrune_.Unix() < kTCTokenDBPruneIntervalSeconds)) {
    tcTokenDBPruning_.store(false);
    return;
  }
  lastTCTokenDBPrune_ = now;
  std::weak_ptr<Client> weak = weak_from_this();
  bool started = util::spawn([weak, tokens] {
    auto self = weak.lock();
    if (!self) return;
    auto removed = tokens->DeleteExpiredPrivacyTokens(self->BackgroundEventCtx, tcTokenCutoff(self->clock()));
    if (!removed) {
      self->Log->Warnf("Failed to remove expired tctokens from DB: {}", removed.error().message());
    } else if (*removed > 0) {
      self->Log->Debugf("Removed {} expired tctokens from DB", *removed);
    }
    self->tcTokenDBPruning_.store(false);
  });
  if (!started) tcTokenDBPruning_.store(false);
}

}  // namespace parlo
