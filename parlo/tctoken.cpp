// Privacy tokens that contacts issued to this account: which stored token is still live, the
// key it is kept under, and the pruning of expired ones; the account's own token issued to
// the contacts it writes to; and the cs token that stands in when no privacy token is known.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/send.h"
#include "parlo/util/digest.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

namespace {

// Buckets are fixed 7-day spans counted from the Unix epoch, so the code below compares bucket
// numbers, not the seconds that have passed between two times.
constexpr std::int64_t kTCTokenBucketSeconds = 604800;  // 7 days
// The current bucket is one of the four, so a token stays live for at least 21 and less than 28
// days, depending on how far the current bucket has run.
constexpr std::int64_t kTCTokenNumBuckets = 4;
constexpr std::int64_t kTCTokenDBPruneIntervalSeconds = 24 * 3600;

types::Time tcTokenCutoff(const util::Clock& clock) {
  return currentTCTokenCutoffTimestamp(types::Time::FromSystem(clock.wallNow()));
}

// Ordinary contacts: users and LIDs, not the service account and not bots.
bool isTokenContact(const types::JID& jid) {
  const types::JID j = jid.ToNonAD();
  return (j.Server == types::DefaultUserServer || j.Server == types::HiddenUserServer) &&
         j.User != types::PSAJID.User && !j.IsBot();
}

// A zero time counts as expired, while a time exactly on the cutoff is still live.
bool tcTokenExpired(const util::Clock& clock, const types::Time& ts) {
  return ts.IsZero() || ts < tcTokenCutoff(clock);
}

}  // namespace

// Gives the start of the oldest bucket still accepted. For now = 1700000000 the bucket is 2810,
// and the cutoff is 2807 * 604800 = 1697673600. The result stays the same until the next bucket
// begins.
types::Time currentTCTokenCutoffTimestamp(types::Time now) {
  const std::int64_t bucket = now.Unix() / kTCTokenBucketSeconds;
  return types::Time::Unix((bucket - (kTCTokenNumBuckets - 1)) * kTCTokenBucketSeconds);
}

// A new token is due once the clock enters a later bucket, however little time has passed: 604799
// to 604800 crosses from bucket 0 to 1, while 604800 to 1209599 stays in bucket 1. A zero senderTS
// means nothing was issued yet.
bool shouldSendNewTCToken(types::Time senderTS, types::Time now) {
  return senderTS.IsZero() || senderTS.Unix() / kTCTokenBucketSeconds < now.Unix() / kTCTokenBucketSeconds;
}

bool shouldSendTCTokenInChatAction(const types::JID& jid) { return isTokenContact(jid); }
bool shouldSendCsToken(const types::JID& jid) { return isTokenContact(jid); }

// Has no failure result: without a LID store, on a lookup error or without a mapping, the
// contact's phone-number JID serves as the key.
types::JID AccountQueries::resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid) {
  types::JID key = jid.ToNonAD();
  if (key.Server != types::DefaultUserServer) return key;
  auto lids = core_.store()->LIDs();
  if (!lids) return key;
  auto lid = lids->GetLIDForPN(ctx, key);
  if (!lid) {
    core_.log()->Debugf("Failed to resolve LID for tctoken JID {}: {}", key.String(), lid.error().message());
    return key;
  }
  if (lid->IsEmpty()) return key;
  return lid->ToNonAD();
}

// An error means not logged in or a failed store read. An empty optional means there is no usable
// token: no token store, no record, an empty token or an expired one.
Result<std::optional<util::Bytes>> AccountQueries::ensureTCToken(const Context& ctx, const types::JID& jid) {
  if (!core_.store()->ID()) return util::fail(Error(ErrNotLoggedIn));
  caches_->deleteExpiredPrivacyTokens();
  auto tokens = core_.store()->PrivacyTokens();
  if (!tokens) return std::optional<util::Bytes>{};
  types::JID key = resolveTCTokenStorageLID(ctx, jid);
  auto rec = tokens->GetPrivacyToken(ctx, key);
  if (!rec) return util::fail(Error::wrap("failed to get privacy token", rec.error()));
  if (!*rec) return std::optional<util::Bytes>{};
  (void)caches_->validateAndSetTCTokenSenderTS(key, (*rec)->SenderTimestamp);
  // Pruning runs in the background and at most once a day, so an expired record can still be read
  // here and has to be turned away.
  if ((*rec)->Token.empty() || tcTokenExpired(core_.clock(), (*rec)->Timestamp)) return std::optional<util::Bytes>{};
  return std::optional<util::Bytes>{std::move((*rec)->Token)};
}

// Fills the map from the stored record but keeps an entry that is already there, so a timestamp
// set after a fresh issue is not replaced by the stored one. Returns false only if there is no
// entry and senderTS is zero or expired.
bool AccountCaches::validateAndSetTCTokenSenderTS(const types::JID& jid, types::Time senderTS) {
  types::JID key = jid.ToNonAD();
  util::MutexLock lk(tcTokenSenderTSLock_);
  if (tcTokenSenderTS_.count(key) != 0) return true;
  if (tcTokenExpired(core_.clock(), senderTS)) return false;
  tcTokenSenderTS_[key] = senderTS;
  unlockedCleanupTCTokenSenderTSMap();
  return true;
}

void AccountCaches::cleanupTCTokenSenderTSMap() {
  util::MutexLock lk(tcTokenSenderTSLock_);
  unlockedCleanupTCTokenSenderTSMap();
}

// The caller must hold tcTokenSenderTSLock_. Each insertion calls this, but the whole map is
// walked at most once in 7 days; the first call always walks it.
void AccountCaches::unlockedCleanupTCTokenSenderTSMap() {
  types::Time now = types::Time::FromSystem(core_.clock().wallNow());
  if (!lastTCTokenSenderTSCleanup_.IsZero() &&
      now.Unix() - lastTCTokenSenderTSCleanup_.Unix() < kTCTokenBucketSeconds) {
    return;
  }
  lastTCTokenSenderTSCleanup_ = now;
  types::Time cutoff = tcTokenCutoff(core_.clock());
  for (auto it = tcTokenSenderTS_.begin(); it != tcTokenSenderTS_.end();) {
    it = it->second < cutoff ? tcTokenSenderTS_.erase(it) : std::next(it);
  }
}

void AccountCaches::deleteExpiredPrivacyTokens() {
  bool expected = false;
  // The flag admits one caller at a time and also guards lastTCTokenDBPrune_, which is read and
  // written only while the flag is held. Each early return below must give it back.
  if (!tcTokenDBPruning_.compare_exchange_strong(expected, true)) return;
  types::Time now = types::Time::FromSystem(core_.clock().wallNow());
  auto tokens = core_.store()->PrivacyTokens();
  if (!tokens ||
      (!lastTCTokenDBPrune_.IsZero() && now.Unix() - lastTCTokenDBPrune_.Unix() < kTCTokenDBPruneIntervalSeconds)) {
    tcTokenDBPruning_.store(false);
    return;
  }
  // Set before the work starts, so the 24 hours run from the attempt, even if the deletion then
  // fails.
  lastTCTokenDBPrune_ = now;
  std::weak_ptr<void> weak = core_.weakKeepAlive();
  bool started = util::spawn([this, weak, tokens] {
    // The task holds a raw this, so it first needs a strong handle and touches no member if there
    // is none.
    auto self = weak.lock();
    if (!self) return;
    auto removed = tokens->DeleteExpiredPrivacyTokens(core_.options().BackgroundEventCtx, tcTokenCutoff(core_.clock()));
    if (!removed) {
      core_.log()->Warnf("Failed to remove expired tctokens from DB: {}", removed.error().message());
    } else if (*removed > 0) {
      core_.log()->Debugf("Removed {} expired tctokens from DB", *removed);
    }
    tcTokenDBPruning_.store(false);
  });
  // The task resets the flag itself; if it never started, that has to happen here or pruning would
  // stay blocked.
  if (!started) tcTokenDBPruning_.store(false);
}

// An unknown contact gives the zero time, which shouldSendNewTCToken takes as a reason to send.
types::Time AccountCaches::getTCTokenSenderTS(const types::JID& jid) {
  util::MutexLock lk(tcTokenSenderTSLock_);
  auto it = tcTokenSenderTS_.find(jid.ToNonAD());
  return it == tcTokenSenderTS_.end() ? types::Time{} : it->second;
}

void AccountCaches::setTCTokenSenderTS(const types::JID& jid, types::Time ts) {
  util::MutexLock lk(tcTokenSenderTSLock_);
  tcTokenSenderTS_[jid.ToNonAD()] = ts;
  unlockedCleanupTCTokenSenderTSMap();
}

Result<NodePtr> Sender::issuePrivacyToken(const Context& ctx, const types::JID& jid, types::Time ts) {
  binary::Node token{
      "token",
      {{"jid", jid.ToNonAD()}, {"t", std::to_string(ts.Unix())}, {"type", std::string("trusted_contact")}},
      {}};
  return core_.sendIQ(ctx, serverQuery("privacy", InfoQueryType::Set,
                                       binary::Node{"tokens", {}, std::vector<binary::Node>{std::move(token)}}));
}

void Sender::issuePrivacyTokenAndSave(const types::JID& jid, types::Time senderTS) {
  const Context& ctx = core_.options().BackgroundEventCtx;
  const types::JID key = jid.ToNonAD();
  // The request goes first: if it fails, neither the map nor the store is changed, and the old
  // timestamp still governs the next decision.
  if (auto r = issuePrivacyToken(ctx, key, senderTS); !r) {
    core_.log()->Errorf("Failed to issue privacy token for {}: {}", key.String(), r.error().message());
    return;
  }
  caches_->setTCTokenSenderTS(key, senderTS);
  auto tokens = core_.store()->PrivacyTokens();
  if (!tokens) return;
  auto rec = tokens->GetPrivacyToken(ctx, key);
  if (!rec) {
    core_.log()->Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", key.String(),
                        rec.error().message());
    return;
  }
  // Without a stored token there is no record to update, and the timestamp lives in memory only.
  if (!*rec || (*rec)->Token.empty()) return;
  // Working on a full copy keeps the contact's token and its own Timestamp as they were.
  store::PrivacyToken updated = **rec;
  updated.SenderTimestamp = senderTS;
  if (auto r = tokens->PutPrivacyTokens(ctx, {updated}); !r)
    core_.log()->Errorf("Failed to persist privacy token sender timestamp for {}: {}", key.String(),
                        r.error().message());
}

// ---- cs tokens -------------------------------------------------------------------------------

util::Bytes Sender::generateCsToken(const Context& ctx, const types::JID& jid) {
  // Each refusal or failure in this method gives empty bytes, not an error.
  if (!shouldSendCsToken(jid)) return {};
  auto salt = core_.store()->NCTSalt()->GetNCTSalt(ctx);
  if (!salt) {
    core_.log()->Debugf("Failed to load NCT salt for cstoken: {}", salt.error().message());
    return {};
  }
  if (!*salt || (*salt)->empty()) return {};
  types::JID lid = jid.ToNonAD();
  // The MAC is taken over the LID text, so a phone-number JID must be mapped first. Unlike
  // resolveTCTokenStorageLID, this does not fall back to the phone number.
  if (lid.Server == types::DefaultUserServer) {
    auto found = core_.store()->LIDs()->GetLIDForPN(ctx, lid);
    if (!found) {
      core_.log()->Debugf("Failed to resolve LID for cstoken JID {}: {}", lid.String(), found.error().message());
      return {};
    }
    if (found->IsEmpty()) return {};
    lid = found->ToNonAD();
  }
  if (lid.Server != types::HiddenUserServer) return {};
  // The salt is the key and the LID text the message, giving 32 bytes that stay the same for a
  // contact until the salt changes.
  auto mac = util::HMACSHA256(**salt, util::asBytes(lid.String()));
  return util::Bytes(mac.begin(), mac.end());
}

Result<void> Sender::storeNCTSalt(const Context& ctx, const util::Bytes& salt) {
  // An empty salt leaves the stored one in place; removal goes through clearNCTSalt.
  if (salt.empty()) return util::ok();
  if (auto r = core_.store()->NCTSalt()->PutNCTSalt(ctx, salt); !r) return util::fail(r.error());
  core_.log()->Debugf("Stored new NCT salt");
  return util::ok();
}

Result<void> Sender::clearNCTSalt(const Context& ctx) {
  core_.log()->Debugf("Clearing NCT salt");
  return core_.store()->NCTSalt()->DeleteNCTSalt(ctx);
}

}  // namespace parlo
