// History sync: the phone's chunks of chat history, fetched, inflated within bounds and
// decoded one at a time by one worker, handed out as events, and the side data the library
// keeps (message secrets, privacy tokens, phone-number/LID pairs, push names, the NCT salt,
// the LID migration time) stored from them.
#include <fmt/format.h>

#include "parlo/binary/codec.h"
#include "parlo/client.h"
#include "parlo/errors.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/history_worker.h"
#include "parlo/internal/send.h"
#include "parlo/media_types.h"
#include "parlo/mediaretry.h"
#include "parlo/util/worker_pool.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace parlo {

using types::JID;
using util::Error;
using util::fail;
namespace E2E = WAWebProtobufsE2E;
namespace HS = WAWebProtobufsHistorySync;

// Queues a copy of the notification and makes sure that a worker is running. The order matters:
// the item goes in before the flag is tested, while a stopping worker clears the flag before it
// looks at the queue. Whichever way the two interleave, at least one side notices the item and
// starts a worker.
void HistoryWorker::enqueueHistorySyncNotification(const Context& ctx, const E2E::HistorySyncNotification& notif) {
  if (auto r = historySyncNotifications_.send(ctx, std::make_shared<E2E::HistorySyncNotification>(notif)); !r) {
    core_.log()->Warnf("Dropped history sync notification (chunk {}): {}", notif.chunkorder(), r.error().message());
    return;
  }
  bool expected = false;
  // Only the caller that turns the flag from false to true starts a worker, so several
  // notifications arriving together still get one.
  if (historySyncHandlerStarted_.compare_exchange_strong(expected, true)) startHistorySyncWorker();
}

// Expects historySyncHandlerStarted_ to have been set by the caller. The task takes its own handle
// on the queue, so that waiting on it does not need the client to be alive.
void HistoryWorker::startHistorySyncWorker() {
  util::spawn([this, weak = core_.weakKeepAlive(), queue = historySyncNotifications_] {
    handleHistorySyncNotificationLoop(weak, queue);
  });
}

// The worker holds the client only while it works on a chunk, so a dropped client is not
// kept alive by a worker waiting for the next one; its queue is closed then, which ends the
// wait.
void HistoryWorker::handleHistorySyncNotificationLoop(const std::weak_ptr<void>& weak, HistorySyncQueue queue) {
  Context ctx;
  util::Clock* clk = nullptr;
  util::log::LoggerPtr log;
  // Whatever the wait needs is fetched while the client is held; the reference is dropped at the
  // end of this block.
  if (auto self = weak.lock()) {
    ctx = core_.options().BackgroundEventCtx;
    clk = &core_.clock();
    log = core_.log();
  } else {
    return;
  }
  try {
    for (;;) {
      // A worker that sees no notification for a minute stops, and the next one queued starts
      // another. The timeout is built anew for each round, so time spent on a chunk does not count
      // as idle.
      auto [wait, cancel] = util::withTimeout(util::withClock(ctx, *clk), std::chrono::minutes(1));
      auto next = queue.receive(wait);
      cancel();
      // An idle timeout, a closed queue and an ended context all leave the loop here, towards the
      // restart check below.
      if (!next) break;
      auto self = weak.lock();
      // With the client gone there is no flag left to clear, hence a return instead of a break.
      if (!self) return;
      const auto& notif = **next;
      auto data = core_.downloadHistorySync(ctx, notif, false);
      if (!data) {
        log->Errorf("Failed to download history sync: {}", data.error().message());
        // The chunk is given up without being retried, and its media is not deleted from the
        // server.
        continue;
      }
      types::events::HistorySync evt;
      evt.Data = *data;
      core_.dispatchEvent(evt);
      // Deletion comes after the chunk has been decoded and its event dispatched, because the
      // server's copy cannot be fetched again afterwards. A failed deletion is only logged and the
      // loop goes on.
      if (auto r = core_.deleteMedia(ctx, MediaTypeHistory, notif.directpath(), util::toBytes(notif.fileencsha256()),
                                     notif.enchandle());
          !r) {
        log->Warnf("Failed to delete history sync media from server: {}", r.error().message());
      }
    }
  } catch (const std::exception& e) {
    log->Errorf("History sync handler panicked: {}\n{}", e.what(), "(no stack trace)");
  }
  auto self = weak.lock();
  if (!self) return;
  // The flag is cleared before the queue is examined, to catch a notification that came in during
  // shutdown. Say one is queued while the flag is still true: its sender starts nothing, but
  // size() is then 1 and the worker restarts itself. If the sender saw false instead, it has set
  // the flag, the exchange below fails and no second worker appears.
  historySyncHandlerStarted_ = false;
  if (queue.size() == 0) return;
  bool expected = false;
  if (!historySyncHandlerStarted_.compare_exchange_strong(expected, true)) return;
  log->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
  startHistorySyncWorker();
}

// Fetches (or takes inline), inflates and decodes one chunk of history and stores its side
// data: before returning with synchronousStorage, otherwise in the background.
Result<std::shared_ptr<HS::HistorySync>> Client::DownloadHistorySync(const Context& ctx,
                                                                     const E2E::HistorySyncNotification& notif,
                                                                     bool synchronousStorage) {
  // Owns the bytes only when they were downloaded; for an inline payload, data points into notif.
  // It therefore has to stay untouched until inflation is over.
  util::Bytes downloaded;
  util::ByteView data;
  if (notif.has_initialhistbootstrapinlinepayload()) {
    data = util::asBytes(notif.initialhistbootstrapinlinepayload());
  } else {
    auto blob = Download(ctx, notif);
    if (!blob) return fail(Error::wrap("failed to download", blob.error()));
    downloaded = std::move(*blob);
    data = downloaded;
  }
  if (auto bad = binary::ZlibHeaderError(data)) return fail(Error::wrap("failed to prepare to decompress", *bad));
  // The limit applies to the inflated size, as a small compressed chunk can expand to many times
  // its length.
  util::Result<util::Bytes> inflated = binary::InflateZlib(data, MaxHistorySyncBytes);
  // The compressed copy is no longer needed while the record is decoded.
  downloaded = {};
  if (!inflated) return fail(Error::wrap("failed to decompress", inflated.error()));
  auto record = std::make_shared<HS::HistorySync>();
  if (!record->ParseFromArray(inflated->data(), static_cast<int>(inflated->size())))
    return fail(Error::wrap("failed to unmarshal", Error("invalid history sync record")));
  // Frees the inflated bytes before storage begins, since the parsed record holds its own copy and
  // a chunk can be large.
  inflated = util::Bytes{};
  Log->Debugf("Received history sync (type {}, chunk {}, progress {})",
              HS::HistorySync::HistorySyncType_Name(record->synctype()), record->chunkorder(), record->progress());
  // Storage failures are logged inside storeHistorySync and do not reach the caller, so a returned
  // record does not prove that its side data was saved.
  if (synchronousStorage) {
    history_->storeHistorySync(ctx, *record);
  } else {
    // Storage runs beside the event; the record stays alive until it is done.
    util::spawn([self = shared_from_this(), record, ctx = BackgroundEventCtx] {
      self->history_->storeHistorySync(ctx, *record);
    });
  }
  return record;
}

// Each part is stored on its own, and a failure in one is logged without stopping the rest.
void HistoryWorker::storeHistorySync(const Context& ctx, const HS::HistorySync& record) {
  if (auto r = sender_->storeNCTSalt(ctx, util::toBytes(record.nctsalt())); !r)
    core_.log()->Warnf("Failed to store NCT salt from history sync: {}", r.error().message());
  // The pairs go in before the conversations are handled, because storeHistoricalMessageSecrets
  // looks up the phone number of a LID chat and may need a pair from this same chunk.
  if (record.phonenumbertolidmappings_size() > 0) storeHistoricalPNLIDMappings(ctx, record);
  if (record.synctype() == HS::HistorySync::PUSH_NAME) {
    queries_->handleHistoricalPushNames(ctx, {record.pushnames().begin(), record.pushnames().end()});
  } else if (record.conversations_size() > 0) {
    storeHistoricalMessageSecrets(ctx, record);
  }
  if (record.has_globalsettings()) storeGlobalSettings(ctx, record.globalsettings());
}

// Gathers secrets and tokens over the whole record and writes each kind in one batch. Without an
// own JID nothing is stored, as messages sent by this account could not be given a sender.
void HistoryWorker::storeHistoricalMessageSecrets(const Context& ctx, const HS::HistorySync& record) {
  JID own = core_.store()->GetJID();
  if (own.IsEmpty()) return;
  own = own.ToNonAD();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  // Text that is empty or malformed becomes an empty JID, so the checks on Server below cover both
  // cases.
  auto parsed = [](const std::string& text) -> JID {
    if (text.empty()) return {};
    auto j = types::ParseJID(text);
    return j ? *j : JID{};
  };
  for (const auto& conv : record.conversations()) {
    const JID chat = parsed(conv.id());
    if (chat.Server.empty()) continue;
    // Privacy tokens are stored under the phone number. A LID chat whose number is unknown, or a
    // chat on any other server such as a group, leaves this empty and its token is skipped; its
    // message secrets are still collected.
    JID pn;
    if (chat.Server == types::DefaultUserServer) {
      pn = chat;
    } else if (chat.Server == types::HiddenUserServer) {
      if (auto found = core_.store()->LIDs()->GetPNForLID(ctx, chat)) pn = *found;
    }
    if (!pn.IsEmpty() && conv.has_tctoken()) {
      tokens.push_back({pn, util::toBytes(conv.tctoken()),
                        types::Time::Unix(static_cast<int64_t>(conv.tctokentimestamp())),
                        types::Time::Unix(static_cast<int64_t>(conv.tctokensendertimestamp()))});
    }
    for (const auto& entry : conv.messages()) {
      const auto& web = entry.message();
      if (!web.has_messagesecret()) continue;
      const auto& key = web.key();
      // In a one-to-one chat the other party is the chat itself, so no participant is needed.
      // Elsewhere the key's participant is preferred over the message's. For example, in a group
      // chat an incoming message whose key names no participant takes the one on the message, and
      // is skipped if that is missing too.
      JID sender;
      if (key.fromme()) {
        sender = own;
      } else if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer) {
        sender = chat;
      } else if (!key.participant().empty()) {
        sender = parsed(key.participant());
      } else if (!web.participant().empty()) {
        sender = parsed(web.participant());
      }
      if (sender.Server.empty() || key.id().empty()) continue;
      // The chat is kept as the record gives it, so secrets of a LID chat are filed under the LID,
      // unlike the tokens above.
      secrets.push_back({chat, sender, key.id(), util::toBytes(web.messagesecret())});
    }
  }
  if (!secrets.empty()) {
    core_.log()->Debugf("Storing {} message secret keys in history sync", secrets.size());
    if (auto r = core_.store()->MsgSecrets()->PutMessageSecrets(ctx, secrets); !r) {
      core_.log()->Errorf("Failed to store message secret keys in history sync: {}", r.error().message());
    } else {
      core_.log()->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    core_.log()->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    if (auto r = core_.store()->PrivacyTokens()->PutPrivacyTokens(ctx, tokens); !r) {
      core_.log()->Errorf("Failed to store privacy tokens in history sync: {}", r.error().message());
    } else {
      core_.log()->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

// Collects the pairs that parse and stores them together; a malformed one is logged and skipped
// without losing the others.
void HistoryWorker::storeHistoricalPNLIDMappings(const Context& ctx, const HS::HistorySync& record) {
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : record.phonenumbertolidmappings()) {
    auto pn = types::ParseJID(m.pnjid());
    if (!pn) {
      core_.log()->Errorf("Failed to parse phone number from history sync (pn_jid={}, lid_jid={})", m.pnjid(),
                          m.lidjid());
      continue;
    }
    // Numbers on the legacy server are moved to the default one, so that the same phone number is
    // not stored under two different JIDs.
    if (pn->Server == types::LegacyUserServer) pn->Server = std::string(types::DefaultUserServer);
    auto lid = types::ParseJID(m.lidjid());
    if (!lid) {
      core_.log()->Errorf("Failed to parse LID from history sync (pn_jid={}, lid_jid={})", m.pnjid(), m.lidjid());
      continue;
    }
    pairs.push_back({*lid, *pn});
  }
  if (auto r = core_.store()->LIDs()->PutManyLIDMappings(ctx, pairs); !r) {
    core_.log()->Errorf("Failed to store phone number to LID mappings from history sync (pair_count={}): {}",
                        pairs.size(), r.error().message());
  } else {
    core_.log()->Debugf("Stored PN-LID mappings from history sync (pair_count={})", pairs.size());
  }
}

// The first positive timestamp wins. If the store holds 0 and a chunk brings 1000, then 1000 is
// saved; a later chunk with 2000 changes nothing, and neither does a zero or negative value.
void HistoryWorker::storeGlobalSettings(const Context& ctx, const HS::GlobalSettings& settings) {
  const int64_t ts = settings.chatdblidmigrationtimestamp();
  if (core_.store()->LIDMigrationTimestamp() != 0 || ts <= 0) return;
  core_.store()->SetLIDMigrationTimestamp(ts);
  if (auto r = core_.store()->Save(ctx); !r) {
    core_.log()->Errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp={}): {}", ts,
                        r.error().message());
  } else {
    core_.log()->Debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp={})", ts);
  }
}

// Sends a server-error receipt for a history sync message to the account's own JID. The message ID
// goes into the encryption as well as the id attribute, so both must come from the same message.
// Fails with ErrNotLoggedIn when there is no store or no own JID.
Result<void> Client::SendHistorySyncServerErrorReceipt(const Context& ctx, const std::string& msgID,
                                                       util::ByteView mediaKey) {
  auto enc = encryptMediaRetryReceipt(msgID, mediaKey);
  if (!enc) return fail(Error::wrap("failed to encrypt history sync server-error receipt", enc.error()));
  const JID own = Store ? Store->GetJID() : JID{};
  if (own.IsEmpty()) return fail(ErrNotLoggedIn);
  binary::Node receipt{
      "receipt",
      {{"id", msgID}, {"type", std::string("server-error")}, {"to", own.ToNonAD()}, {"category", std::string("peer")}},
      std::vector<binary::Node>{
          {"encrypt", {}, std::vector<binary::Node>{{"enc_p", {}, enc->first}, {"enc_iv", {}, enc->second}}}}};
  if (auto r = sendNode(ctx, receipt); !r)
    return fail(Error::wrap("Failed to send history sync server-error receipt", r.error()));
  return util::ok();
}

}  // namespace parlo
