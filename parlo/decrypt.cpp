// Decryption of the payloads of incoming message nodes: pairwise Signal sessions, group
// sender keys and bot replies, the decrypted-event buffer around them, padding, and what the
// server and the sender are told afterwards. Normal messages that queued up together share one
// commit.
#include <signal/group_cipher.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/reception.h"
#include "parlo/store/signal.h"
#include "parlo/store/store.h"
#include "parlo/types/events/presence.h"
#include "parlo/util/digest.h"
#include "parlo/util/random.h"
#include "parlo/util/worker_pool.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {

using types::JID;
using util::Bytes;
using util::Error;
using util::fail;

namespace {

constexpr auto kBufferCleanupInterval = std::chrono::hours(12);
// How soon a store that failed under a received message is asked again, how often at most
// while it keeps failing, and the longest first wait after resets that brought nothing through.
constexpr util::Duration kHeldBackFirstWait = std::chrono::seconds(1);
constexpr util::Duration kHeldBackProbeEvery = std::chrono::seconds(5);
constexpr util::Duration kHeldBackLongestWait = std::chrono::minutes(1);

template <class T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p != nullptr) SIGNAL_UNREF(p);
  }
};

struct BufferFree {
  signal_buffer* p = nullptr;
  ~BufferFree() {
    if (p != nullptr) signal_buffer_free(p);
  }
  Bytes bytes() const {
    const auto* d = signal_buffer_const_data(p);
    return Bytes(d, d + signal_buffer_len(p));
  }
};

// The library's result code as an error callers can tell apart, keeping the store's own
// failure when a store callback was the cause.
Error signalError(int rc, const Error& err) {
  switch (rc) {
    case SG_ERR_UNTRUSTED_IDENTITY:
      return Error::pair(Error(ErrUntrustedIdentity), err);
    case SG_ERR_DUPLICATE_MESSAGE:
      return Error::pair(Error(ErrOldCounter), err);
    case SG_ERR_NO_SESSION:
      return Error::pair(Error(ErrNoSenderKey), err);
    default:
      return err;
  }
}

const Bytes* bytesContent(const binary::Node& n) { return std::get_if<binary::Bytes>(&n.Content); }

std::string addressText(const JID& jid) { return fmt::format("{}:{}", jid.SignalAddressUser(), jid.Device); }

}  // namespace

// ---- padding and the buffer key ---------------------------------------------------------------

Bytes padMessage(Bytes plaintext) {
  std::uint8_t n = util::randomArray<1>()[0] & 0x0F;
  if (n == 0) n = 15;
  plaintext.insert(plaintext.end(), n, n);
  return plaintext;
}

bool isValidPadding(util::ByteView plaintext) {
  if (plaintext.empty()) return false;
  const std::uint8_t n = plaintext.back();
  if (plaintext.size() < n) return false;
  for (std::size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) return false;
  }
  return true;
}

Result<Bytes> unpadMessage(Bytes plaintext, int version) {
  if (version == 3) return plaintext;
  if (plaintext.empty()) return fail(Error("plaintext is empty"));
  if (!isValidPadding(plaintext)) return fail(Error("plaintext doesn't have expected padding"));
  plaintext.resize(plaintext.size() - plaintext.back());
  return plaintext;
}

Bytes decryptedBufferKey(util::ByteView ciphertext, const std::vector<std::string>& extra) {
  Bytes input(ciphertext.begin(), ciphertext.end());
  for (const auto& e : extra) {
    input.push_back(0);
    input.insert(input.end(), e.begin(), e.end());
  }
  input.push_back(0);
  input.push_back(0);
  auto d = util::SHA256Sum(input);
  return Bytes(d.begin(), d.end());
}

// ---- the decrypted-event buffer ---------------------------------------------------------------

Result<std::pair<Bytes, Bytes>> Receiver::bufferedDecrypt(const Context& ctx, util::ByteView ciphertext,
                                                          types::Time serverTS,
                                                          const std::function<Result<Bytes>(const Context&)>& step,
                                                          const std::vector<std::string>& extra,
                                                          std::vector<BufferRow>* deferred) {
  auto sig = core_.store()->Signal();
  if (!sig) return fail(sig.error());
  // The library works on what the stores hold now, read outside any transaction; its writes
  // wait in the context, so that the store's one writer, which the decryptions of every
  // device of a SQLite file share, is held only to store them.
  const Context staged = (*sig)->WithStagedWrites(ctx);
  if (!core_.options().EnableDecryptedEventBuffer) {
    auto plain = step(staged);
    if (!plain) return fail(plain.error());
    if (deferred == nullptr) {
      if (auto r = (*sig)->PutCachedSessions(staged); !r) return fail(r.error());
    }
    return std::pair<Bytes, Bytes>(std::move(*plain), Bytes(32, 0));
  }
  Bytes hash = decryptedBufferKey(ciphertext, extra);
  // Only the debug lines name the hash: a received message does not write it out otherwise.
  const bool debug = core_.log()->enabled(util::log::Level::Debug);
  const std::string hashHex = debug ? util::hexEncode(hash) : std::string();
  auto buf = core_.store()->EventBuf();
  auto existing = buf->GetBufferedEvent(ctx, hash);
  if (!existing) return fail(Error::wrap("failed to get buffered event", existing.error()));
  if (*existing) {
    const auto& ev = **existing;
    if (!ev.Plaintext.empty()) {
      core_.log()->Debugf("Returning previously decrypted plaintext (ciphertext_hash: {}, insertion_time: {})", hashHex,
                          ev.InsertTime.RFC3339());
      return std::pair<Bytes, Bytes>(ev.Plaintext, std::move(hash));
    }
    core_.log()->Debugf("Returning event already processed error (ciphertext_hash: {}, insertion_time: {})", hashHex,
                        ev.InsertTime.RFC3339());
    return fail(
        Error::withCause(fmt::format("{} at {}", Error(EventAlreadyProcessed).message(), ev.InsertTime.RFC3339()),
                         Error(EventAlreadyProcessed)));
  }
  auto plain = step(staged);
  if (!plain) return fail(plain.error());
  if (debug) core_.log()->Debugf("Decrypted event, storing it (ciphertext_hash: {})", hashHex);
  BufferRow row{hash, std::move(*plain), serverTS};
  if (deferred != nullptr) {
    deferred->push_back(row);
  } else {
    if (auto r = storeDecrypted(staged, {row}); !r) return fail(r.error());
    if (debug) core_.log()->Debugf("Successfully decrypted and saved event (ciphertext_hash: {})", hashHex);
  }
  return std::pair<Bytes, Bytes>(std::move(row.plaintext), std::move(hash));
}

Result<void> Receiver::storeDecrypted(const Context& staged, const std::vector<BufferRow>& rows) {
  auto sig = core_.store()->Signal();
  if (!sig) return fail(sig.error());
  store::SignalStore& signal = **sig;
  if (!core_.options().EnableDecryptedEventBuffer) return signal.PutCachedSessions(staged);
  auto buf = core_.store()->EventBuf();
  return buf->DoDecryptionTxn(staged, [&](const Context& tx) -> Result<void> {
    if (auto r = signal.PutCachedSessions(tx); !r) return r;
    for (const auto& row : rows) {
      if (auto r = buf->PutBufferedEvent(tx, row.hash, row.plaintext, row.serverTime); !r)
        return fail(Error::wrap("failed to save decrypted event to buffer", r.error()));
    }
    return util::ok();
  });
}

void Receiver::markBufferedHandled(const Context& ctx, const Bytes& hash, const std::string& messageID) {
  auto buf = core_.store()->EventBuf();
  if (auto r = buf->ClearBufferedEventPlaintext(ctx, hash); !r) {
    core_.log()->Errorf("Failed to clear buffered event plaintext (ciphertext_hash: {}, message_id: {}): {}",
                        util::hexEncode(hash), messageID, r.error().message());
  } else if (core_.log()->enabled(util::log::Level::Debug)) {
    core_.log()->Debugf("Deleted event plaintext from buffer (ciphertext_hash: {}, message_id: {})",
                        util::hexEncode(hash), messageID);
  }
  if (ctx.done()) return;
  {
    util::MutexLock lk(bufferClearMu_);
    const auto now = core_.clock().now();
    if (lastDecryptedBufferClear_ && now - *lastDecryptedBufferClear_ <= kBufferCleanupInterval) return;
    lastDecryptedBufferClear_ = now;
  }
  util::spawn([this, self = core_.keepAlive(), buf] {
    if (auto r = buf->DeleteOldBufferedHashes(core_.options().BackgroundEventCtx); !r)
      core_.log()->Errorf("Failed to delete old buffered hashes: {}", r.error().message());
  });
}

// ---- messages held back for the service to deliver again --------------------------------------

void Receiver::holdBack(const types::MessageInfo& info, const Error& why) {
  core_.log()->Warnf("Leaving message {} from {} unacknowledged, to have it again once the store answers: {}", info.ID,
                     info.SourceString(), why.message());
  util::MutexLock lk(heldBackMu_);
  if (heldBackWaiting_) return;
  heldBackWaiting_ = true;
  const int resets = std::min(heldBackResets_.load(), 6);
  askStoreAgain(std::min<util::Duration>(kHeldBackFirstWait * (1 << resets), kHeldBackLongestWait));
}

void Receiver::askStoreAgain(util::Duration wait) {
  // The timer's thread is shared with every other timer: the store is asked on a task.
  heldBackTimer_ = core_.clock().scheduleAfter(wait, [this, weak = core_.weakKeepAlive(), wait] {
    if (auto self = weak.lock()) util::spawn([this, self, wait] { heldBackProbe(wait); });
  });
}

void Receiver::heldBackProbe(util::Duration waited) {
  // The held messages go into the decrypted-event buffer, in a write: its cleanup is a write
  // there that changes nothing they need, and passes only once the store takes writes.
  if (auto r = core_.store()->EventBuf()->DeleteOldBufferedHashes(core_.options().BackgroundEventCtx); !r) {
    core_.log()->Debugf("The store still fails, asking again later: {}", r.error().message());
    util::MutexLock lk(heldBackMu_);
    askStoreAgain(std::min<util::Duration>(waited * 2, kHeldBackProbeEvery));
    return;
  }
  {
    util::MutexLock lk(heldBackMu_);
    heldBackWaiting_ = false;
  }
  heldBackResets_.fetch_add(1);
  // Not connected, the next connection brings them anyway.
  if (!conn_->isConnected()) return;
  core_.log()->Infof("The store answers again: reconnecting to have the messages left unacknowledged");
  conn_->resetConnection();
}

// ---- sessions --------------------------------------------------------------------------------

void Receiver::migrateSessionStore(const Context& ctx, const JID& pn, const JID& lid) {
  if (auto r = core_.store()->Sessions()->MigratePNToLID(ctx, pn, lid); !r)
    core_.log()->Errorf("Failed to migrate signal store from {} to {}: {}", pn.String(), lid.String(),
                        r.error().message());
}

Result<void> Receiver::clearUntrustedIdentity(const Context& ctx, const JID& target) {
  const std::string addr = addressText(target);
  auto sig = core_.store()->Signal();
  if (!sig) return fail(sig.error());
  // Through the adapter, so that a decryption's staging holds the deletions with its other writes.
  if (auto r = (*sig)->DeleteIdentity(ctx, addr); !r) return fail(Error::wrap("failed to delete identity", r.error()));
  if (auto r = (*sig)->DeleteSession(ctx, addr); !r) return fail(Error::wrap("failed to delete session", r.error()));
  types::events::IdentityChange evt{target, types::Time::FromSystem(core_.clock().wallNow()), true};
  util::spawn([this, self = core_.keepAlive(), evt] { core_.dispatchEvent(evt); });
  return util::ok();
}

Result<Receiver::Decrypted> Receiver::decryptDM(const Context& ctx, const binary::Node& child, const JID& from,
                                                bool isPreKey, types::Time serverTS, std::vector<BufferRow>* run) {
  const Bytes* content = bytesContent(child);
  if (content == nullptr) return fail(Error("message content is not a byte slice"));
  auto sig = core_.store()->Signal();
  if (!sig) return fail(sig.error());
  store::SignalStore& signal = **sig;
  const auto address = from.SignalAddress();
  const signal_protocol_address raw = address.raw();
  signal_context* g = signal.context();

  Unref<pre_key_signal_message> preKeyMsg;
  Unref<signal_message> normalMsg;
  if (isPreKey) {
    if (int rc = pre_key_signal_message_deserialize(&preKeyMsg.p, content->data(), content->size(), g); rc < 0)
      return fail(Error::wrap("failed to parse prekey message", Error(fmt::format("signal protocol error {}", rc))));
  } else {
    if (int rc = signal_message_deserialize(&normalMsg.p, content->data(), content->size(), g); rc < 0)
      return fail(Error::wrap("failed to parse normal message", Error(fmt::format("signal protocol error {}", rc))));
  }
  // The session is read, advanced and stored under its address lock, the one every send and
  // retry of this address takes as well.
  const std::string sessionAddress = store::SignalAddressText(raw);
  store::SessionLocks locks;
  if (run == nullptr) locks = signal.LockSessions({sessionAddress});
  // A pre-key message may use up a one-time pre-key, which no session lock covers: the Signal
  // lock keeps other pre-key messages of this device from loading it until its removal is
  // stored.
  std::unique_lock<std::recursive_mutex> preKeys;
  if (isPreKey) preKeys = signal.HoldRun();
  // A normal message only advances its session: it is read once into a cache (the library
  // asks whether it exists and then loads it) and written back in one statement after the
  // decryption, inside the buffer's transaction when there is one. A pre-key message may
  // clear an untrusted identity and its session and try again, so it reads storage directly.
  Context sessionCtx = ctx;
  if (!isPreKey && run == nullptr) {
    auto cached = signal.WithCachedSessions(ctx, {sessionAddress});
    if (!cached) return fail(Error::wrap("failed to decrypt normal message", cached.error()));
    sessionCtx = std::move(cached->ctx);
  }
  auto decryptOnce = [&](const Context& c) -> Result<Bytes> {
    int rc = 0;
    BufferFree plain;
    auto r = signal.Run(c, [&](signal_protocol_store_context* st, signal_context* gc) {
      session_cipher* cipher = nullptr;
      rc = session_cipher_create(&cipher, st, &raw, gc);
      if (rc < 0) return rc;
      rc = isPreKey ? session_cipher_decrypt_pre_key_signal_message(cipher, preKeyMsg.p, nullptr, &plain.p)
                    : session_cipher_decrypt_signal_message(cipher, normalMsg.p, nullptr, &plain.p);
      session_cipher_free(cipher);
      return rc;
    });
    if (!r) return fail(signalError(rc, r.error()));
    return plain.bytes();
  };
  auto step = [&](const Context& c) -> Result<Bytes> {
    auto plain = decryptOnce(c);
    if (!plain && isPreKey && plain.error().is(ErrUntrustedIdentity) && core_.options().AutoTrustIdentity) {
      core_.log()->Warnf(
          "Got {} error while trying to decrypt prekey message from {}, clearing stored identity and retrying",
          plain.error().message(), from.String());
      if (auto r = clearUntrustedIdentity(c, from); !r)
        return fail(Error::wrap("failed to clear untrusted identity", r.error()));
      return decryptOnce(c);
    }
    return plain;
  };
  auto out =
      bufferedDecrypt(sessionCtx, *content, serverTS, step, {isPreKey ? "prekey" : "normal", from.String()}, run);
  if (!out) {
    return fail(
        Error::wrap(isPreKey ? "failed to decrypt prekey message" : "failed to decrypt normal message", out.error()));
  }
  auto unpadded = unpadMessage(std::move(out->first), static_cast<int>(child.AttrGetter().OptionalInt("v")));
  if (!unpadded) return fail(Error::wrap("failed to unpad message", unpadded.error()));
  return Decrypted{std::move(*unpadded), std::move(out->second)};
}

Result<Receiver::Decrypted> Receiver::decryptGroupMsg(const Context& ctx, const binary::Node& child, const JID& from,
                                                      const JID& chat, types::Time serverTS) {
  const Bytes* content = bytesContent(child);
  if (content == nullptr) return fail(Error("message content is not a byte slice"));
  auto sig = core_.store()->Signal();
  if (!sig) return fail(sig.error());
  store::SignalStore& signal = **sig;
  const std::string group = chat.String();
  const auto sender = from.SignalAddress();
  const signal_protocol_sender_key_name name{group.data(), group.size(), sender.raw()};
  Unref<sender_key_message> msg;
  if (int rc = sender_key_message_deserialize(&msg.p, content->data(), content->size(), signal.context()); rc < 0)
    return fail(Error::wrap("failed to parse group message", Error(fmt::format("signal protocol error {}", rc))));
  auto step = [&](const Context& c) -> Result<Bytes> {
    int rc = 0;
    BufferFree plain;
    auto r = signal.Run(c, [&](signal_protocol_store_context* st, signal_context* gc) {
      group_cipher* cipher = nullptr;
      rc = group_cipher_create(&cipher, st, &name, gc);
      if (rc < 0) return rc;
      rc = group_cipher_decrypt(cipher, msg.p, nullptr, &plain.p);
      group_cipher_free(cipher);
      return rc;
    });
    if (!r) return fail(signalError(rc, r.error()));
    return plain.bytes();
  };
  // Sender keys have no session lock: the Signal lock keeps other decryptions of this device
  // from reading the sender key until its advance is stored.
  const auto senderKeys = signal.HoldRun();
  auto out = bufferedDecrypt(ctx, *content, serverTS, step, {"senderkey", chat.String(), from.String()});
  if (!out) return fail(Error::wrap("failed to decrypt group message", out.error()));
  auto unpadded = unpadMessage(std::move(out->first), static_cast<int>(child.AttrGetter().OptionalInt("v")));
  if (!unpadded) return fail(unpadded.error());
  return Decrypted{std::move(*unpadded), std::move(out->second)};
}

Result<Bytes> Receiver::decryptBotReply(const Context& ctx, const binary::Node& child, const types::MessageInfo& info) {
  JID targetSender;
  if (!info.MsgMetaInfo.TargetSender.User.empty()) {
    targetSender = info.MsgMetaInfo.TargetSender;
  } else if (info.Sender.Server == types::BotServer) {
    targetSender = core_.store()->GetLID();
  } else {
    targetSender = core_.store()->GetJID();
  }
  std::string messageID = info.ID;
  if (info.MsgBotInfo.EditType == types::EditTypeInner || info.MsgBotInfo.EditType == types::EditTypeLast)
    messageID = info.MsgBotInfo.EditTargetID;
  auto secret = core_.store()->MsgSecrets()->GetMessageSecret(ctx, info.Chat, targetSender, info.MsgMetaInfo.TargetID);
  if (!secret)
    return fail(Error(
        fmt::format("failed to get message secret for {}: {}", info.MsgMetaInfo.TargetID, secret.error().message())));
  if (!secret->Secret) return fail(Error(fmt::format("message secret for {} not found", info.MsgMetaInfo.TargetID)));
  const Bytes* content = bytesContent(child);
  if (content == nullptr) throw std::runtime_error("bot reply content is not a byte slice");
  WAWebProtobufsE2E::MessageSecretMessage ms;
  if (!ms.ParseFromArray(content->data(), static_cast<int>(content->size())))
    return fail(Error("failed to unmarshal MessageSecretMessage protobuf: invalid protobuf"));
  return decryptBotMessage(ctx, *secret->Secret, util::asBytes(ms.enciv()), util::asBytes(ms.encpayload()), messageID,
                           targetSender, info);
}

// ---- one message node ------------------------------------------------------------------------

void Receiver::decryptMessages(const Context& ctx, types::MessageInfo info, const NodePtr& node) {
  try {
    auto unavailable = node->GetOptionalChildByTag({"unavailable"});
    auto enc = node->GetOptionalChildByTag({"enc"});
    if (unavailable.found && !enc.found) {
      std::string uType = unavailable.node.AttrGetter().OptionalString("type");
      core_.log()->Warnf("Unavailable message {} from {} (type: \"{}\")", info.ID, info.SourceString(), uType);
      backgroundIfAsyncAck([this, self = core_.keepAlive(), ctx, info, node] {
        immediateRequestMessageFromPhone(ctx, info);
        core_.sendAck(ctx, *node, 0);
      });
      types::events::UndecryptableMessage evt;
      evt.Info = info;
      evt.IsUnavailable = true;
      evt.UnavailableType = uType;
      core_.dispatchEvent(evt);
      return;
    }
    if (core_.log()->enabled(util::log::Level::Debug))
      core_.log()->Debugf("Decrypting message from {}", info.SourceString());
    const JID encAddr = messageSessionAddress(ctx, info);
    decryptResolved(ctx, std::move(info), node, encAddr, std::nullopt);
  } catch (const std::exception& e) {
    core_.log()->Errorf("Message decryption for {} panicked: {}", info.ID, e.what());
    core_.sendAck(ctx, *node, 0);
  }
}

JID Receiver::messageSessionAddress(const Context& ctx, types::MessageInfo& info) {
  JID encAddr = info.Sender;
  if (info.Sender.Server == types::DefaultUserServer && !info.Sender.IsBot()) {
    if (info.SenderAlt.Server == types::HiddenUserServer) {
      encAddr = info.SenderAlt;
      migrateSessionStore(ctx, info.Sender, info.SenderAlt);
    } else {
      auto lid = core_.store()->LIDs()->GetLIDForPN(ctx, info.Sender);
      if (!lid) {
        core_.log()->Errorf("Failed to get LID for {}: {}", info.Sender.String(), lid.error().message());
      } else if (!lid->IsEmpty()) {
        migrateSessionStore(ctx, info.Sender, *lid);
        encAddr = *lid;
        info.SenderAlt = *lid;
      } else {
        core_.log()->Warnf("No LID found for {}", info.Sender.String());
      }
    }
  }
  return encAddr;
}

void Receiver::decryptResolved(const Context& ctx, types::MessageInfo info, const NodePtr& node, const JID& encAddr,
                               std::optional<Result<Decrypted>> predecrypted) {
  try {
    bool containsDirectMsg = false;
    bool recognizedStanza = false;
    bool protobufFailed = false;
    for (const auto& child : node->GetChildren()) {
      if (child.Tag != "enc") continue;
      auto cag = child.AttrGetter();
      std::string encType = cag.OptionalString("type");
      if (encType.empty()) {
        recognizedStanza = true;
        continue;
      }
      Result<Decrypted> decrypted = fail(Error("unhandled"));
      if (predecrypted && encType == "msg") {
        decrypted = std::move(*predecrypted);
        predecrypted.reset();
        containsDirectMsg = true;
      } else if (encType == "pkmsg" || encType == "msg") {
        decrypted = decryptDM(ctx, child, encAddr, encType == "pkmsg", info.Timestamp);
        containsDirectMsg = true;
      } else if (encType == "skmsg" && info.IsGroup) {
        decrypted = decryptGroupMsg(ctx, child, encAddr, info.Chat, info.Timestamp);
      } else if (encType == "msmsg" && info.Sender.IsBot()) {
        auto plain = decryptBotReply(ctx, child, info);
        if (plain) {
          decrypted = Decrypted{std::move(*plain), std::nullopt};
        } else {
          decrypted = fail(plain.error());
        }
      } else {
        core_.log()->Warnf("Unhandled encrypted message (type {}) from {}", encType, info.SourceString());
        recognizedStanza = true;
        continue;
      }
      if (!decrypted) {
        const Error& err = decrypted.error();
        // A store that cannot take the message now is no fault of the message: no retry
        // receipt asks the sender for it again, and the service keeps it.
        if (err.is(store::ErrStoreUnavailable)) {
          holdBack(info, err);
          return;
        }
        if (err.is(EventAlreadyProcessed)) {
          core_.log()->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err.message());
          recognizedStanza = true;
          continue;
        }
        if (err.is(ErrOldCounter)) {
          core_.log()->Warnf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err.message());
          recognizedStanza = true;
          continue;
        }
        core_.log()->Warnf("Error decrypting message {} from {}: {}", info.ID, info.SourceString(), err.message());
        if (ctx.done() || err.is(util::ErrCanceled) || err.is(util::ErrDeadlineExceeded)) return;
        const bool isUnavailable = encType == "skmsg" && !containsDirectMsg && err.is(ErrNoSenderKey);
        if (encType != "msmsg") {
          if (core_.options().SynchronousAck) {
            sendRetryReceipt(ctx, node, info, isUnavailable);
            core_.sendAck(ctx, *node, 0);
          } else {
            // The retry receipt must not end with the node's task.
            util::spawn([this, self = core_.keepAlive(), node, info, isUnavailable] {
              sendRetryReceipt(core_.options().BackgroundEventCtx, node, info, isUnavailable);
            });
            core_.sendAck(ctx, *node, 0);
          }
        } else {
          core_.sendAck(ctx, *node, 495);
        }
        types::events::UndecryptableMessage evt;
        evt.Info = info;
        evt.IsUnavailable = isUnavailable;
        evt.DecryptFailMode = cag.OptionalString("decrypt-fail");
        core_.dispatchEvent(evt);
        return;
      }
      const int64_t retryCount = cag.OptionalInt("count");
      cancelDelayedRequestFromPhone(info.ID);
      bool handlerFailed = false;
      const int64_t version = cag.Int("v");
      if (version == 2) {
        auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
        if (!msg->ParseFromArray(decrypted->plaintext.data(), static_cast<int>(decrypted->plaintext.size()))) {
          core_.log()->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                             "invalid protobuf");
          protobufFailed = true;
          recognizedStanza = true;
          continue;
        }
        handlerFailed = handleDecryptedMessage(ctx, info, msg, retryCount);
        protobufFailed = false;
      } else if (version == 3) {
        handlerFailed = handleDecryptedArmadillo(ctx, info, decrypted->plaintext, retryCount, protobufFailed);
      } else {
        core_.log()->Warnf("Unknown version {} in decrypted message from {}", version, info.SourceString());
      }
      if (handlerFailed) {
        core_.log()->Warnf("Handler for {} failed", info.ID);
        return;
      }
      if (decrypted->hash && core_.options().EnableDecryptedEventBuffer)
        markBufferedHandled(ctx, *decrypted->hash, info.ID);
      recognizedStanza = true;
    }
    // Queued from here, in the order the messages were handled: a receipt waits for no worker.
    if (!recognizedStanza) {
      core_.sendAck(ctx, *node, 488);
    } else if (protobufFailed) {
      core_.sendAck(ctx, *node, 491);
    } else {
      sendMessageReceipt(ctx, info, *node);
    }
    noteHandled();
  } catch (const std::exception& e) {
    core_.log()->Errorf("Message decryption for {} panicked: {}", info.ID, e.what());
    core_.sendAck(ctx, *node, 0);
  }
}

// ---- message nodes decrypted together ----------------------------------------------------------

struct Receiver::RunMessage {
  NodePtr node;
  types::MessageInfo info;
  JID encAddr;
  const binary::Node* enc = nullptr;
  std::optional<Result<Decrypted>> decrypted;
};

namespace {

// The node's one "enc" child; nullptr when it has none, several or an unavailable marker.
const binary::Node* onlyEnc(const binary::Node& node) {
  const binary::Node* enc = nullptr;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "unavailable") return nullptr;
    if (child.Tag != "enc") continue;
    if (enc != nullptr) return nullptr;
    enc = &child;
  }
  return enc;
}

}  // namespace

bool Receiver::mayDecryptTogether(const binary::Node& node) {
  if (node.Tag != "message") return false;
  const auto* from = node.Attrs.Find("from");
  const auto* jid = from != nullptr ? std::get_if<JID>(from) : nullptr;
  if (jid == nullptr || jid->IsBot() ||
      (jid->Server != types::DefaultUserServer && jid->Server != types::HiddenUserServer))
    return false;
  const binary::Node* enc = onlyEnc(node);
  if (enc == nullptr || bytesContent(*enc) == nullptr) return false;
  const auto* type = enc->Attrs.Find("type");
  const auto* text = type != nullptr ? std::get_if<std::string>(type) : nullptr;
  return text != nullptr && *text == "msg";
}

void Receiver::handleMessageRun(const Context& ctx, const std::vector<NodePtr>& nodes) {
  std::vector<RunMessage> group;
  auto flush = [&] {
    decryptRunTogether(ctx, group);
    group.clear();
  };
  for (const auto& node : nodes) {
    auto info = parseMessageInfo(*node);
    if (!info || info->IsGroup || info->Sender.IsBot() || !mayDecryptTogether(*node)) {
      // Handled alone, after the ones before it.
      flush();
      handleEncryptedMessage(ctx, node);
      continue;
    }
    const binary::Node* enc = onlyEnc(*node);
    // The same payload twice (a redelivery) waits for the first one's outcome, as it would
    // one node at a time: the buffer then knows it was handled.
    const Bytes& payload = *bytesContent(*enc);
    if (std::any_of(group.begin(), group.end(), [&](const RunMessage& m) { return *bytesContent(*m.enc) == payload; }))
      flush();
    noteSenderDetails(ctx, *info);
    if (core_.log()->enabled(util::log::Level::Debug))
      core_.log()->Debugf("Decrypting message from {}", info->SourceString());
    JID encAddr = messageSessionAddress(ctx, *info);
    group.push_back(RunMessage{node, std::move(*info), std::move(encAddr), enc, std::nullopt});
  }
  flush();
}

void Receiver::decryptRunTogether(const Context& ctx, std::vector<RunMessage>& group) {
  if (group.empty()) return;
  if (group.size() > 1) {
    // One session lock set, one read of the sessions, one write-back and (with the buffer)
    // one transaction for the whole run, taken once all are decrypted; nothing is dispatched
    // or confirmed before its commit. Any failure gives the run up untouched: its messages
    // then go one at a time, each with the outcome it would have had alone.
    auto sig = core_.store()->Signal();
    std::vector<std::string> addresses;
    addresses.reserve(group.size());
    for (const auto& m : group) addresses.push_back(store::SignalAddressText(m.encAddr.SignalAddress().raw()));
    Result<void> together = util::ok();
    if (!sig) {
      together = fail(sig.error());
    } else {
      store::SignalStore& signal = **sig;
      auto locks = signal.LockSessions(addresses);
      auto cached = signal.WithCachedSessions(ctx, addresses);
      if (!cached) {
        together = fail(cached.error());
      } else {
        const Context staged = signal.WithStagedWrites(cached->ctx);
        std::vector<BufferRow> rows;
        for (auto& m : group) {
          auto d = decryptDM(staged, *m.enc, m.encAddr, false, m.info.Timestamp, &rows);
          if (!d) {
            together = fail(d.error());
            break;
          }
          m.decrypted = std::move(d);
        }
        if (together) together = storeDecrypted(staged, rows);
      }
    }
    if (!together) {
      core_.log()->Debugf("Decrypting {} messages one at a time: {}", group.size(), together.error().message());
      for (auto& m : group) m.decrypted.reset();
    }
  }
  for (auto& m : group) decryptResolved(ctx, std::move(m.info), m.node, m.encAddr, std::move(m.decrypted));
}

}  // namespace parlo
