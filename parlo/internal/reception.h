#pragma once

// Message reception: the client's Receiver, and the plain functions beside it (payload
// padding, the key derivation of message secrets, the named errors of Signal decryption).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlo/client.h"
#include "parlo/internal/client_core.h"
#include "parlo/types/events/message.h"
#include "parlo/types/jid.h"
#include "parlo/util/bytes.h"
#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/semaphore.h"

namespace WACommon {
class MessageKey;
}
namespace WAWebProtobufsE2E {
class PeerDataOperationRequestResponseMessage;
}

namespace parlo {

// How long a request to the own phone for an undecryptable message waits for the message
// to be decrypted after all.
inline util::Duration RequestFromPhoneDelay = std::chrono::seconds(5);

// What the Signal-protocol library reports, as errors callers can tell apart.
inline const util::ErrorCode ErrUntrustedIdentity{"untrusted identity"};
inline const util::ErrorCode ErrOldCounter{"message with old counter"};
inline const util::ErrorCode ErrNoSenderKey{"no sender key"};

// Appends 1 to 15 bytes, each holding the pad length, drawn from the secure random source.
util::Bytes padMessage(util::Bytes plaintext);
// Strips the padding of a version-2 payload; version 3 is returned unchanged.
util::Result<util::Bytes> unpadMessage(util::Bytes plaintext, int version);
bool isValidPadding(util::ByteView plaintext);

// The hash a ciphertext is kept under in the decrypted-event buffer.
util::Bytes decryptedBufferKey(util::ByteView ciphertext, const std::vector<std::string>& extra);

// The use case of a key derived from a message secret; part of the derivation input.
using MsgSecretType = std::string_view;
inline constexpr MsgSecretType MsgSecretPollVote = "Poll Vote";
inline constexpr MsgSecretType MsgSecretReaction = "Enc Reaction";
inline constexpr MsgSecretType MsgSecretComment = "Enc Comment";
inline constexpr MsgSecretType MsgSecretEventResponse = "Event Response";
inline constexpr MsgSecretType MsgSecretEventEdit = "Event Edit";
inline constexpr MsgSecretType MsgSecretMessageEdit = "Message Edit";
inline constexpr MsgSecretType MsgSecretPollEdit = "Poll Edit";
inline constexpr MsgSecretType MsgSecretReportToken = "Report Token";
inline constexpr MsgSecretType MsgSecretBotMsg = "";

// The 32-byte key of one modification and, for the use cases that have it, the additional
// data of its AES-GCM seal.
std::pair<util::Bytes, std::optional<util::Bytes>> generateMsgSecretKey(MsgSecretType modificationType,
                                                                        const types::JID& modificationSender,
                                                                        const std::string& origMsgID,
                                                                        const types::JID& origMsgSender,
                                                                        util::ByteView origMsgSecret);
// The sender of the message a modification's key points at.
util::Result<types::JID> getOrigSenderFromKey(const types::events::Message& msg, const WACommon::MessageKey& key);
// The key naming a message.
WACommon::MessageKey getKeyFromInfo(const types::MessageInfo& msgInfo);
// SHA-256 of each option name.
std::vector<util::Bytes> HashPollOptions(const std::vector<std::string>& optionNames);

// Message reception of one client: the decryption of incoming message nodes, what their
// decrypted content carries (protocol messages, message secrets, sender keys), the receipts
// sent and taken, and the retry protocol with its bookkeeping. Owned by the client and built
// with it; it runs on the client's tasks (the node handler queue and the tasks it spawns),
// which hold the client and so this object alive.
class Receiver {
 public:
  // Registers the handlers of messages and receipts with the connection.
  Receiver(ClientCore& core, Connection& conn, Sender& sender, AccountCaches& caches, AccountQueries& queries,
           PreKeys& prekeys, HistoryWorker& history, AppStateSync& appState);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Message nodes: read, decrypted and handed to the client's processing of their content.
  void handleEncryptedMessage(const Context& ctx, const NodePtr& node);
  struct Decrypted {
    util::Bytes plaintext;
    std::optional<util::Bytes> hash;  // absent for bot replies
  };
  // Message nodes that may be decrypted with others queued after them: one normal pairwise
  // payload in a direct chat.
  static bool mayDecryptTogether(const binary::Node& node);
  // Several such nodes taken from the queue at once, in arrival order: decrypted within one
  // store transaction and one commit, then dispatched and confirmed one by one.
  void handleMessageRun(const Context& ctx, const std::vector<NodePtr>& nodes);
  struct RunMessage;
  // A decrypted payload's row of the decrypted-event buffer, stored with its staged records.
  struct BufferRow {
    util::Bytes hash;
    util::Bytes plaintext;
    types::Time serverTime;
  };
  // Cancels every delayed request to the own phone (Disconnect).
  void clearDelayedMessageRequests();
  // At most n retry receipts are answered at once (the others wait); n <= 0 lifts the limit.
  void setMaxParallelRetryReceiptHandling(int n);

  // Receipts: incoming ones and those this client sends for the messages it takes in.
  void handleReceipt(const Context& ctx, const NodePtr& node);
  bool readReceiptsOff(const Context& ctx);

  // The address parser of incoming stanzas, with the own addresses of this client.
  Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool requireParticipant) const;
  // Session-store steps that decryption and sending share.
  void migrateSessionStore(const Context& ctx, const types::JID& pn, const types::JID& lid);
  Result<void> clearUntrustedIdentity(const Context& ctx, const types::JID& target);
  // Message secrets.
  Result<util::Bytes> decryptMsgSecret(const Context& ctx, const types::events::Message& msg, std::string_view useCase,
                                       util::ByteView iv, util::ByteView payload,
                                       const WACommon::MessageKey& origMsgKey);
  Result<std::pair<util::Bytes, util::Bytes>> encryptMsgSecret(const Context& ctx, const types::JID& ownID,
                                                               const types::JID& chat, const types::JID& origSender,
                                                               const std::string& origMsgID, std::string_view useCase,
                                                               util::ByteView plaintext);

 private:
  friend class DangerousInternalClient;
  bool handlePlaintextMessage(const Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  void decryptMessages(const Context& ctx, types::MessageInfo info, const NodePtr& node);
  // The LID-PN mapping and the names a message node carries about its sender.
  void noteSenderDetails(const Context& ctx, const types::MessageInfo& info);
  // The address whose session decrypts the message, moving a PN session to its LID first.
  types::JID messageSessionAddress(const Context& ctx, types::MessageInfo& info);
  // The rest of decryptMessages once the session address is known; with predecrypted, the
  // node's one "msg" payload was already decrypted and its state committed.
  void decryptResolved(const Context& ctx, types::MessageInfo info, const NodePtr& node, const types::JID& encAddr,
                       std::optional<Result<Decrypted>> predecrypted);
  void decryptRunTogether(const Context& ctx, std::vector<RunMessage>& group);
  // run: the caller holds the session locks and the staged session cache in ctx, and stores
  // the staged records with the buffer rows added to run itself; normal messages only.
  Result<Decrypted> decryptDM(const Context& ctx, const binary::Node& child, const types::JID& from, bool isPreKey,
                              types::Time serverTS, std::vector<BufferRow>* run = nullptr);
  Result<Decrypted> decryptGroupMsg(const Context& ctx, const binary::Node& child, const types::JID& from,
                                    const types::JID& chat, types::Time serverTS);
  Result<util::Bytes> decryptBotReply(const Context& ctx, const binary::Node& child, const types::MessageInfo& info);
  // The plaintext and buffer key of a payload: from the buffer when it was decrypted before,
  // else from step, which is given a context that stages the library's writes and runs
  // outside any transaction. Those writes and the buffer row are then stored together, or,
  // with deferred, left for the caller to store with the row added there.
  Result<std::pair<util::Bytes, util::Bytes>> bufferedDecrypt(
      const Context& ctx, util::ByteView ciphertext, types::Time serverTS,
      const std::function<Result<util::Bytes>(const Context&)>& step, const std::vector<std::string>& extra,
      std::vector<BufferRow>* deferred = nullptr);
  // Stores the records staged in the context and the rows, in one transaction that may share
  // its commit with other devices' when the buffer is on; returns once they are durable.
  Result<void> storeDecrypted(const Context& staged, const std::vector<BufferRow>& rows);
  void markBufferedHandled(const Context& ctx, const util::Bytes& hash, const std::string& messageID);
  // A message node left unacknowledged because the device store could not take it now, with
  // no retry receipt and no event: the service delivers what was not acknowledged when the
  // client connects again. Once the store takes writes again (asked after 1 s, then at most
  // every 5 s), the connection is reset so that it does. One such wait at a time; a reset
  // that brought no message through doubles the first wait of the next, up to a minute. Any
  // thread.
  void holdBack(const types::MessageInfo& info, const util::Error& why);
  // A message node went through to its receipt: the next hold-back waits the shortest time.
  void noteHandled() {
    if (heldBackResets_.load(std::memory_order_relaxed) != 0) heldBackResets_.store(0, std::memory_order_relaxed);
  }

  // The retry protocol: asking a sender (and the own phone) for a message again, and
  // answering such requests for the messages this client sent.
  void sendRetryReceipt(const Context& ctx, const NodePtr& node, const types::MessageInfo& info,
                        bool forceIncludeIdentity);
  void immediateRequestMessageFromPhone(const Context& ctx, const types::MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& messageID);
  void tryHandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt, const NodePtr& node);
  void delayedRequestMessageFromPhone(const types::MessageInfo& info);
  Result<void> handleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt, const NodePtr& node);
  Result<std::optional<RecentMessage>> getMessageForRetry(const Context& ctx, const types::events::Receipt& receipt,
                                                          const std::string& id);
  // Whether the requester is one the message went to: the user of the chat the message was
  // kept under, a member of that group or broadcast list, or the own account.
  Result<bool> wasSentToRequester(const Context& ctx, const types::events::Receipt& receipt, const std::string& id);
  std::pair<std::string, bool> shouldRecreateSession(const Context& ctx, int64_t retryCount, const types::JID& jid);
  // The version-2 resend's envelope for the requester, under its LID when one is known.
  Result<std::pair<binary::Node, bool>> encryptForRetry(const Context& ctx, const util::Bytes& plaintext,
                                                        const types::JID& requester, const PreKeyBundle* bundle,
                                                        const binary::AttrMap& encAttrs);
  Result<std::optional<types::events::Receipt>> parseReceipt(const binary::Node& node);
  void handleGroupedReceipt(const types::events::Receipt& partial, const binary::Node& participants);
  void sendMessageReceipt(const Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  void backgroundIfAsyncAck(std::function<void()> fn);
  Result<types::MessageInfo> parseMessageInfo(const binary::Node& node) const;
  // What is done with decrypted content: protocol messages, message secrets, app-state keys
  // (handed to the client's AppStateSync) and history sync (to its HistoryWorker).
  bool handleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg, int64_t retryCount);
  bool processProtocolParts(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void storeMessageSecret(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void handleSenderKeyDistributionMessage(const Context& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& axolotlSKDM);
  bool handleProtocolMessage(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  bool handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg);
  void storeLIDSyncMessage(const Context& ctx, const std::string& payload);
  bool handleDecryptedArmadillo(const Context& ctx, const types::MessageInfo& info, const util::Bytes& plaintext,
                                int64_t retryCount, bool& protobufFailed);
  Result<util::Bytes> decryptBotMessage(const Context& ctx, util::ByteView messageSecret, util::ByteView iv,
                                        util::ByteView payload, const std::string& messageID,
                                        const types::JID& targetSenderJID, const types::MessageInfo& info);
  // The record built so far comes back in out also when an attribute fails.
  static Result<types::MsgBotInfo> parseMsgBotInfo(const binary::Node& child, types::MsgBotInfo& out);
  static Result<types::MsgMetaInfo> parseMsgMetaInfo(const binary::Node& child, types::MsgMetaInfo& out);
  ClientCore& core_;
  Connection* conn_ = nullptr;
  Sender* sender_ = nullptr;
  AccountCaches* caches_ = nullptr;
  AccountQueries* queries_ = nullptr;
  PreKeys* prekeys_ = nullptr;
  HistoryWorker* history_ = nullptr;
  AppStateSync* appState_ = nullptr;
  // Limits the retry receipts handled at once; unset means no limit.
  std::atomic<std::shared_ptr<util::WeightedSemaphore>> retrySema_;
  // Each of the four locks below guards the one map that follows it, and only that; none is
  // held while another is taken.
  util::Mutex messageRetriesLock_;
  std::map<std::string, int64_t> messageRetries_ GUARDED_BY(messageRetriesLock_);
  util::SharedMutex pendingPhoneRerequestsLock_;
  std::map<std::string, util::CancelFunc> pendingPhoneRerequests_ GUARDED_BY(pendingPhoneRerequestsLock_);
  util::Mutex incomingRetryRequestCounterLock_;
  std::map<std::pair<types::JID, std::string>, int64_t> incomingRetryRequestCounter_
      GUARDED_BY(incomingRetryRequestCounterLock_);
  util::Mutex sessionRecreateHistoryLock_;
  std::map<types::JID, util::TimePoint> sessionRecreateHistory_ GUARDED_BY(sessionRecreateHistoryLock_);
  // When the last cleanup of old buffered ciphertext hashes started.
  util::Mutex bufferClearMu_;
  std::optional<util::TimePoint> lastDecryptedBufferClear_ GUARDED_BY(bufferClearMu_);
  // The wait of holdBack; heldBackMu_ guards the flag and the timer after it.
  void askStoreAgain(util::Duration wait) REQUIRES(heldBackMu_);
  void heldBackProbe(util::Duration waited);
  util::Mutex heldBackMu_;
  bool heldBackWaiting_ GUARDED_BY(heldBackMu_) = false;
  util::Timer heldBackTimer_ GUARDED_BY(heldBackMu_);
  // Connection resets since a message last went through.
  std::atomic<int> heldBackResets_{0};
};

}  // namespace parlo
