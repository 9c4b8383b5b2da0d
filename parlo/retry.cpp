// The retry protocol: asking a sender to encrypt an undecryptable message again (and the own
// phone to resend it), and answering such requests for the messages this client sent.
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/errors.h"
#include "parlo/fbmessage.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/prekeys.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/internal/sender_key.h"
#include "parlo/send_types.h"
#include "parlo/store/signal.h"
#include "parlo/util/keys.h"
#include "parlo/util/semaphore.h"
#include "parlo/util/worker_pool.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace parlo {

using binary::Node;
using types::JID;
using util::Bytes;
namespace E2E = WAWebProtobufsE2E;

namespace {

// A message gets at most four retry receipts; the fifth failure gives up.
constexpr int64_t kMaxRetryReceipts = 5;
// The tenth request of one device for one message and every later one is dropped.
constexpr int64_t kMaxIncomingRetries = 9;

Node bytesNode(std::string tag, Bytes data) { return Node{std::move(tag), {}, std::move(data)}; }

// An address with no user matches nothing. The alternate address in wasSentToRequester stays empty
// when no mapping is known, and without this test it would equal an own address that is not set.
// The device part is not compared.
bool sameUser(const JID& a, const JID& b) { return !a.User.empty() && a.User == b.User && a.Server == b.Server; }

}  // namespace

// Group sends and group retries both come through here. libsignal creates a sender key state if
// the name has none yet and otherwise describes the current one, so the bytes carry the chain at
// its present position and a receiver can read from that iteration on, not before it.
Result<Bytes> ownSenderKeyDistribution(const Context& ctx, store::SignalStore& signal,
                                       const signal_protocol_sender_key_name& name) {
  Bytes skdm;
  auto created = signal.Run(ctx, [&](signal_protocol_store_context* st, signal_context* g) {
    group_session_builder* builder = nullptr;
    int rc = group_session_builder_create(&builder, st, g);
    if (rc < 0) return rc;
    sender_key_distribution_message* dist = nullptr;
    rc = group_session_builder_create_session(builder, &dist, &name);
    if (rc >= 0) {
      // A sender_key_distribution_message begins with its ciphertext_message base, which makes the
      // cast valid. The serialized buffer belongs to dist, so the bytes have to be copied out
      // before the unref.
      const signal_buffer* b = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(dist));
      skdm.assign(signal_buffer_const_data(b), signal_buffer_const_data(b) + signal_buffer_len(b));
      SIGNAL_UNREF(dist);
    }
    // Reached on success and failure alike, so the builder is freed once in both cases and rc
    // still carries the result out to signal.Run.
    group_session_builder_free(builder);
    return rc;
  });
  if (!created) return util::fail(created.error());
  return skdm;
}

// ---- asking for a message again ------------------------------------------------------------

void Receiver::sendRetryReceipt(const Context& ctx, const NodePtr& node, const types::MessageInfo& info,
                                bool forceIncludeIdentity) {
  // The id stays empty if the attribute is missing or is not a plain string. It keys the failure
  // counter below and names the message in the retry element.
  std::string id;
  if (const auto* v = node->Attrs.Find("id"); v != nullptr && std::holds_alternative<std::string>(*v))
    id = std::get<std::string>(*v);
  // A message that was itself a resend says how often its sender was asked already.
  int64_t carried = 0;
  // The count is read only when the node has a single enc child; with several children the message
  // is treated as not asked for before, and carried stays 0.
  if (node->GetChildren().size() == 1 && node->GetChildren().front().Tag == "enc")
    carried = node->GetChildren().front().AttrGetter().OptionalInt("count");
  int64_t retryCount = 0;
  {
    util::MutexLock lk(messageRetriesLock_);
    // A new id starts at zero, so its first failure yields 1. If that first failure is on a
    // resend, counting goes on from the sender's number: with carried 2 the stored count becomes
    // 3, the next failure gives 4, and the one after gives 5 and stops. Later failures ignore
    // carried, as the counter already includes it.
    retryCount = ++messageRetries_[id];
    if (retryCount == 1 && carried > 0) {
      retryCount = carried + 1;
      messageRetries_[id] = retryCount;
    }
  }
  if (retryCount >= kMaxRetryReceipts) {
    core_.log()->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  // The phone is asked once per message, on the first failure counted from 1. A message whose
  // count was taken over from a resend starts at 2 or more and skips this.
  if (retryCount == 1) {
    if (core_.options().SynchronousAck) {
      immediateRequestMessageFromPhone(ctx, info);
    } else {
      // The task outlives this call, so it holds the client alive through self and works on its
      // own copy of info. It gets no context from here because delayedRequestMessageFromPhone
      // makes its own.
      util::spawn([this, self = core_.keepAlive(), info] { delayedRequestMessageFromPhone(info); });
    }
  }

  Node receipt{"receipt", {{"id", info.ID}, {"type", std::string("retry")}}, {}};
  // The receipt goes back to where the message came from, and recipient and participant are copied
  // only if present, so the answer can be matched to the same chat and device.
  if (const auto* from = node->Attrs.Find("from")) receipt.Attrs.Set("to", *from);
  for (const char* a : {"recipient", "participant"}) {
    if (const auto* v = node->Attrs.Find(a)) receipt.Attrs.Set(a, *v);
  }
  if (info.Type == "peer_msg" && info.IsFromMe) receipt.Attrs.Set("category", std::string("peer"));
  binary::AttrMap retryAttrs{{"count", retryCount}, {"id", id}, {"v", int64_t{1}}};
  if (const auto* t = node->Attrs.Find("t")) retryAttrs.Set("t", *t);
  // The registration id is sent as four bytes with the highest first; 258, for example, becomes 00
  // 00 01 02.
  std::vector<Node> children{Node{"retry", std::move(retryAttrs), {}},
                             bytesNode("registration", util::bigEndian(core_.store()->RegistrationID, 4))};
  // From the second request on, or when the caller insists, the receipt carries a full key bundle,
  // so the sender can build a new session without fetching prekeys. If no prekey can be made the
  // receipt still goes out, without the keys element. If the account identity is missing or cannot
  // be serialized, nothing is sent.
  if (retryCount > 1 || forceIncludeIdentity) {
    auto key = core_.store()->PreKeys()->GenOnePreKey(ctx);
    if (!key) core_.log()->Errorf("Failed to get prekey for retry receipt: {}", key.error().message());
    auto account = core_.store()->Account();
    std::string accountBytes;
    if (!account || !account->SerializeToString(&accountBytes)) {
      core_.log()->Errorf("Failed to marshal account info: {}", account ? "invalid protobuf" : "no account identity");
      return;
    }
    if (key) {
      // The bundle holds the key type, the public identity key, one fresh one-time prekey, the
      // signed prekey and the serialized account identity. On the answering side
      // handleRetryReceipt looks for this same keys element and reads it with nodeToPreKeyBundle.
      const auto& identity = core_.store()->IdentityKey.Pub;
      children.push_back(Node{"keys",
                              {},
                              std::vector<Node>{bytesNode("type", Bytes{util::keys::kDjbType}),
                                                bytesNode("identity", Bytes(identity.begin(), identity.end())),
                                                preKeyToNode(*key), preKeyToNode(core_.store()->SignedPreKey),
                                                bytesNode("device-identity", util::toBytes(accountBytes))}});
    }
  }
  receipt.Content = std::move(children);
  if (auto r = core_.sendNodeAndGetData(ctx, receipt); !r)
    core_.log()->Errorf("Failed to send retry receipt for {}: {}", id, r.error().message());
}

// ---- asking the own phone -------------------------------------------------------------------

void Receiver::immediateRequestMessageFromPhone(const Context& ctx, const types::MessageInfo& info) {
  // The request goes out as a peer message and names chat, sender and id of the message wanted. A
  // failure is only logged, so callers get no sign of it.
  auto request = core_.buildUnavailableMessageRequest(info.Chat, info.Sender, info.ID);
  auto [resp, err] = core_.sendPeerMessage(ctx, *request);
  if (err) {
    core_.log()->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, err->message());
  } else {
    core_.log()->Debugf("Requested message {} from phone", info.ID);
  }
}

void Receiver::delayedRequestMessageFromPhone(const types::MessageInfo& info) {
  // The delayed request is opt-in and is switched off when a Messenger configuration is set.
  // cancelDelayedRequestFromPhone makes the same test, since nothing can be pending otherwise.
  if (!core_.options().AutomaticMessageRerequestFromPhone || core_.options().MessengerConfig) return;
  Context ctx;
  util::CancelFunc cancel;
  {
    util::WriterLock lk(pendingPhoneRerequestsLock_);
    // One request per message id may be pending. The check and the insertion share one write lock,
    // so two tasks for the same id cannot both pass.
    if (pendingPhoneRerequests_.contains(info.ID)) return;
    // The context derives from the background one, not from the handler that noticed the failure,
    // so the wait survives that handler. Its cancel function goes into the map, where
    // cancelDelayedRequestFromPhone and clearDelayedMessageRequests can reach it.
    std::tie(ctx, cancel) = util::withCancel(core_.options().BackgroundEventCtx);
    pendingPhoneRerequests_[info.ID] = cancel;
  }
  // No lock is held during the wait, otherwise nobody could cancel it. The result is true when the
  // whole delay has passed and false when the context was cancelled. The same context is passed
  // on, so a cancel that comes late still reaches the request being sent.
  if (core_.clock().sleepFor(ctx, RequestFromPhoneDelay)) {
    immediateRequestMessageFromPhone(ctx, info);
  } else {
    core_.log()->Debugf("Cancelled delayed request for message {} from phone", info.ID);
  }
  {
    util::WriterLock lk(pendingPhoneRerequestsLock_);
    // The entry is removed after either outcome, which lets a later failure of the same id
    // schedule a new request.
    pendingPhoneRerequests_.erase(info.ID);
  }
  // Calling this after a normal end is harmless to the request, which is already done, and
  // releases what the derived context holds.
  cancel();
}

// Cancelling wakes the waiting task, and that task removes its own map entry. The map is only read
// here, so a reader lock is enough; the woken task waits for it to be released before it erases.
void Receiver::cancelDelayedRequestFromPhone(const std::string& messageID) {
  if (!core_.options().AutomaticMessageRerequestFromPhone || core_.options().MessengerConfig) return;
  util::ReaderLock lk(pendingPhoneRerequestsLock_);
  if (auto it = pendingPhoneRerequests_.find(messageID); it != pendingPhoneRerequests_.end()) it->second();
}

// Wakes all pending tasks without emptying the map; the tasks erase their own entries once the
// lock is free.
void Receiver::clearDelayedMessageRequests() {
  util::WriterLock lk(pendingPhoneRerequestsLock_);
  for (const auto& [id, cancel] : pendingPhoneRerequests_) cancel();
}

// ---- answering a retry receipt --------------------------------------------------------------

Result<std::optional<RecentMessage>> Receiver::getMessageForRetry(const Context& ctx,
                                                                  const types::events::Receipt& receipt,
                                                                  const std::string& id) {
  // The places are tried from cheapest to last resort: the ring under the receipt's chat, the ring
  // under that chat's other address, the retry store, and the application hook. The first hit
  // wins. An empty optional means that nothing was found, which the caller turns into an error; a
  // failed lookup is returned as an error directly.
  const JID& chat = receipt.Chat;
  const JID& requester = receipt.Sender;
  if (auto m = sender_->getRecentMessage(chat, id); !m.IsEmpty()) {
    core_.log()->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", chat.String(), id,
                        requester.String());
    return std::optional<RecentMessage>(std::move(m));
  }
  // A chat between two users may have been stored under its phone number or its LID, for
  // sendMessage can replace the one with the other before it stores. Groups and other servers have
  // no second address and leave alt empty.
  JID alt;
  if (chat.Server == types::HiddenUserServer) {
    auto pn = core_.store()->LIDs()->GetPNForLID(ctx, chat);
    if (!pn)
      return util::fail(Error::wrap(fmt::format("failed to get alternate JID for {}", chat.String()), pn.error()));
    alt = *pn;
  } else if (chat.Server == types::DefaultUserServer) {
    auto lid = core_.store()->LIDs()->GetLIDForPN(ctx, chat);
    if (!lid)
      return util::fail(Error::wrap(fmt::format("failed to get alternate JID for {}", chat.String()), lid.error()));
    alt = *lid;
  }
  // An empty alt also results when the mapping is simply unknown. That is no error; the search
  // goes on with the remaining places.
  if (!alt.IsEmpty()) {
    if (auto m = sender_->getRecentMessage(alt, id); !m.IsEmpty()) {
      core_.log()->Debugf(
          "Found message in local cache with alternate chat JID {} to accept retry receipt for {}/{} from {}",
          alt.String(), chat.String(), id, requester.String());
      return std::optional<RecentMessage>(std::move(m));
    }
  }
  if (core_.options().UseRetryMessageStore) {
    // The store is given both addresses in one query. Once it is enabled, this branch returns in
    // all cases, so the hook below is consulted only without the store.
    auto row = core_.store()->EventBuf()->GetOutgoingEvent(ctx, chat, alt, id);
    if (!row) return util::fail(Error::wrap("failed to get message from retry store", row.error()));
    auto kept = parseRecentMessage(row->Format, row->Plaintext);
    if (!kept) return util::fail(kept.error());
    return std::optional<RecentMessage>(std::move(*kept));
  }
  if (core_.options().GetMessageForRetry) {
    if (auto msg = core_.options().GetMessageForRetry(requester, chat, id)) {
      core_.log()->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}",
                          chat.String(), id, requester.String());
      // The hook supplies an ordinary message, so only the first field is filled and the version-3
      // field stays null.
      return std::optional<RecentMessage>(RecentMessage{std::move(msg), nullptr});
    }
  }
  return std::optional<RecentMessage>();
}

Result<bool> Receiver::wasSentToRequester(const Context& ctx, const types::events::Receipt& receipt,
                                          const std::string& id) {
  // The device part is dropped because membership is checked by user: a message sent to a user may
  // be asked for by one of that user's devices.
  const JID requester = receipt.Sender.ToNonAD();
  // The requester's other address, so a member listed by phone number matches its LID too.
  JID requesterAlt;
  if (requester.Server == types::HiddenUserServer) {
    // A failed mapping lookup ends the check with an error instead of a plain no, and the caller
    // then resends nothing. A mapping that is merely absent gives an empty alternate, which
    // sameUser matches to nobody.
    auto pn = core_.store()->LIDs()->GetPNForLID(ctx, requester);
    if (!pn) return util::fail(pn.error());
    requesterAlt = pn->ToNonAD();
  } else if (requester.Server == types::DefaultUserServer) {
    auto lid = core_.store()->LIDs()->GetLIDForPN(ctx, requester);
    if (!lid) return util::fail(lid.error());
    requesterAlt = lid->ToNonAD();
  }
  auto is = [&](const JID& user) { return sameUser(requester, user) || sameUser(requesterAlt, user); };
  // The own account's other devices receive copies of what this client sends, so they pass without
  // a look at the chats.
  if (is(core_.store()->GetJID()) || is(core_.store()->GetLID())) return true;
  // A one-to-one receipt names the requester itself as the chat, so the chat that counts is
  // the one the message was sent to. Once the message has left the ring, only the retry store
  // still knows it: the store hands out a message kept under the receipt's chat (or that
  // chat's other address) alone, so that chat is the one it was sent to. Without the store
  // nothing tells who the message went to, and an application hook would answer by its id.
  auto chats = sender_->recentMessageChats(id);
  if (chats.empty()) {
    if (!core_.options().UseRetryMessageStore) {
      core_.log()->Warnf(
          "No resend of {} to {}: it has left the ring of recent sends, and without the retry store "
          "nothing tells whom it was sent to",
          id, receipt.Sender.String());
      return false;
    }
    chats.push_back(receipt.Chat);
  }
  // The same id can be in the ring under several chats, and one that includes the requester is
  // enough. For a group or broadcast list the members are those known now, not those at the time
  // of sending. For other chats the chat address is the only member.
  for (const JID& chat : chats) {
    std::vector<JID> members;
    if (chat.Server == types::GroupServer) {
      auto group = caches_->getCachedGroupData(ctx, chat);
      if (!group) return util::fail(group.error());
      members = group->Members;
    } else if (chat.Server == types::BroadcastServer) {
      auto list = sender_->getBroadcastListParticipants(ctx, chat);
      if (!list) return util::fail(list.error());
      members = std::move(*list);
    } else {
      members.push_back(chat);
    }
    for (const auto& m : members) {
      if (is(m.ToNonAD())) return true;
    }
  }
  return false;
}

// Decides whether a request without keys justifies fetching a bundle and replacing the session.
// The lock is held from the session check to the history update, so two requests of one device
// handled at once cannot both be told to recreate.
std::pair<std::string, bool> Receiver::shouldRecreateSession(const Context& ctx, int64_t retryCount, const JID& jid) {
  util::MutexLock lk(sessionRecreateHistoryLock_);
  auto sig = core_.store()->Signal();
  if (!sig) return {"", false};
  const auto address = jid.SignalAddress();
  auto contains = (*sig)->ContainsSession(ctx, address.raw());
  // If the store cannot be read, the session is left as it is, because its state is unknown.
  if (!contains) return {"", false};
  const auto now = core_.clock().now();
  // Without a session nothing can be encrypted, so neither the retry count nor the hourly limit
  // applies. The time is still recorded and counts for the limit below.
  if (!*contains) {
    sessionRecreateHistory_[jid] = now;
    return {"we don't have a Signal session with them", true};
  }
  if (retryCount < 2) return {"", false};
  auto it = sessionRecreateHistory_.find(jid);
  // With a session present, a device gets a new one at most once an hour. After a recreation at
  // 10:00, a request with count 2 at 10:30 is answered on the existing session, while one at 11:01
  // recreates it.
  if (it == sessionRecreateHistory_.end() || it->second + std::chrono::hours(1) < now) {
    sessionRecreateHistory_[jid] = now;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

void Client::SetMaxParallelRetryReceiptHandling(int n) { receiver_->setMaxParallelRetryReceiptHandling(n); }

void Receiver::setMaxParallelRetryReceiptHandling(int n) {
  // Zero or a negative number removes the limit. A new semaphore starts with all its slots free,
  // so handlers still running under the previous one do not count against the new limit.
  retrySema_.store(n > 0 ? std::make_shared<util::WeightedSemaphore>(n) : nullptr);
}

void Receiver::tryHandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt, const NodePtr& node) {
  const std::string firstID = receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs.front();
  // The semaphore taken is the one released, whatever a later setting puts in its place.
  auto sema = retrySema_.load();
  // If no slot is obtained the request is dropped here, before the guard exists, so no slot is
  // given back that was not taken.
  if (sema && !sema->Acquire(ctx)) return;
  // The destructor returns the slot on a normal end and on an exception alike. The pointer is null
  // when no limit is set.
  struct Release {
    std::shared_ptr<util::WeightedSemaphore> s;
    ~Release() {
      if (s) s->Release();
    }
  } release{std::move(sema)};
  try {
    if (auto r = handleRetryReceipt(ctx, receipt, node); !r) {
      core_.log()->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.Chat.String(), firstID,
                          receipt.Sender.String(), r.error().message());
    }
  } catch (const std::exception& e) {
    core_.log()->Errorf("Retry receipt handler panicked: {}\n{}", e.what(), "(no stack)");
  }
}

Result<void> Receiver::handleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt,
                                          const NodePtr& node) {
  auto retryChild = node->GetOptionalChildByTag({"retry"});
  if (!retryChild.found) return util::fail(MakeElementMissingError("retry", "retry receipt"));
  // The getter remembers a failed read, so the three required attributes are read first and
  // checked together before any value is used.
  auto ag = retryChild.node.AttrGetter();
  const std::string id = ag.String("id");
  const types::Time timestamp = ag.UnixTime("t");
  const int64_t retryCount = ag.Int("count");
  if (auto e = ag.Error()) return util::fail(*e);
  const JID& requester = receipt.Sender;

  // Only a device the message went to may have it again, whatever the store would hand out.
  auto addressed = wasSentToRequester(ctx, receipt, id);
  if (!addressed) return util::fail(Error::wrap("failed to check the recipients of the message", addressed.error()));
  if (!*addressed) {
    return util::fail(Error(
        fmt::format("{} asked for {} in {}, which was not sent to it", requester.String(), id, receipt.Chat.String())));
  }

  auto found = getMessageForRetry(ctx, receipt, id);
  if (!found) return util::fail(found.error());
  if (!*found) return util::fail(Error(fmt::format("couldn't find message {}", id)));
  const RecentMessage& kept = **found;
  // A version-3 message is resent as one, with the node attributes of its consumer message.
  std::optional<messageAttrs> fbAttrs;
  if (kept.fb) {
    auto a = getAttrsFromFBApplication(*kept.fb);
    if (!a) return util::fail(a.error());
    fbAttrs = std::move(*a);
  }

  int64_t internalCounter = 0;
  {
    util::MutexLock lk(incomingRetryRequestCounterLock_);
    // The key is the full address with its device, plus the message id, and the number is counted
    // here rather than taken from the request, whose count attribute the other side chooses.
    // Requests that failed the checks above have not been counted.
    internalCounter = ++incomingRetryRequestCounter_[{requester, id}];
  }
  if (internalCounter > kMaxIncomingRetries) {
    core_.log()->Warnf("Dropping retry request from {} for {}: internal retry counter is {}", requester.String(), id,
                       internalCounter);
    return util::ok();
  }

  // The kept message is shared with the sender and other retries; additions go to a copy.
  E2E::Message msg = kept.wa ? *kept.wa : E2E::Message{};
  std::optional<Sender::FBSenderKeyDistribution> fbSKDM;
  std::optional<Sender::FBDeviceSentMessage> fbDSM;
  const JID& chat = receipt.Chat;
  if (receipt.IsGroup) {
    const std::string group = chat.String();
    // The owner is chosen by the same rule as in sendGroup. A different name would address another
    // sender key than the one that encrypts the group's messages, and the requester could not use
    // it.
    const JID keyOwner = core_.store()->GetLID().IsEmpty() ? core_.store()->GetJID() : core_.store()->GetLID();
    const auto sender = keyOwner.SignalAddress();
    // The name holds pointers into group and into the address, so both locals must live until the
    // key has been used.
    const signal_protocol_sender_key_name name{group.data(), group.size(), sender.raw()};
    auto sig = core_.store()->Signal();
    auto created = sig ? ownSenderKeyDistribution(ctx, **sig, name) : Result<Bytes>(util::fail(sig.error()));
    // The resend itself is encrypted for the one device and does not need the sender key, so a
    // failure here only leaves the key out. The key serves the group messages that follow.
    if (!created) {
      core_.log()->Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}",
                         id, group, requester.String(), created.error().message());
    } else if (kept.fb) {
      fbSKDM.emplace();
      fbSKDM->set_groupid(group);
      fbSKDM->set_axolotlsenderkeydistributionmessage(created->data(), created->size());
    } else {
      msg.mutable_senderkeydistributionmessage()->set_groupid(group);
      msg.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
          std::string(created->begin(), created->end()));
    }
  } else if (receipt.IsFromMe && kept.fb) {
    // An own device asks about a message this account sent, so the copy has to name the chat it
    // was meant for; the envelope's address alone would point at the own account.
    fbDSM.emplace();
    fbDSM->set_destinationjid(chat.String());
  } else if (receipt.IsFromMe) {
    E2E::Message wrapped;
    wrapped.mutable_devicesentmessage()->set_destinationjid(chat.String());
    *wrapped.mutable_devicesentmessage()->mutable_message() = *kept.wa;
    msg = std::move(wrapped);
  }

  // The hook sees the message after the sender key or the device-sent wrapper was added, and gets
  // null for a version-3 message. A refusal counts as handled, not as an error.
  if (core_.options().PreRetryCallback &&
      !core_.options().PreRetryCallback(receipt, id, retryCount, kept.wa ? &msg : nullptr)) {
    core_.log()->Debugf("Cancelled retry receipt in PreRetryCallback");
    return util::ok();
  }

  std::string plain;
  Bytes franking;
  if (kept.fb) {
    if (!kept.fb->SerializeToString(&plain))
      return util::fail(Error::wrap("failed to marshal consumer message", Error("invalid protobuf")));
    // The tag is computed over the exact serialized bytes that become the payload below.
    // Serializing again for the payload could give other bytes and a tag that does not fit.
    franking = frankingTag(util::asBytes(kept.fb->metadata().frankingkey()), util::asBytes(plain));
  } else if (!msg.SerializeToString(&plain)) {
    return util::fail(Error::wrap("failed to marshal message", Error("invalid protobuf")));
  }

  std::optional<PreKeyBundle> bundle;
  // Keys in the receipt come first and need no server query. Without them shouldRecreateSession
  // decides whether to fetch some; if it declines, bundle stays empty and the existing session is
  // used.
  if (node->GetOptionalChildByTag({"keys"}).found) {
    auto b = nodeToPreKeyBundle(requester.Device, *node);
    if (!b) return util::fail(Error::wrap("failed to read prekey bundle in retry receipt", b.error()));
    bundle = std::move(*b);
  } else if (auto [reason, recreate] = shouldRecreateSession(ctx, retryCount, requester); recreate) {
    core_.log()->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
                        requester.String(), reason);
    auto keys = prekeys_->fetchPreKeys(ctx, {requester});
    if (!keys) return util::fail(keys.error());
    // The fetch as a whole can succeed while this device has an error of its own, is missing from
    // the answer or has no bundle. In these cases the resend stops.
    auto it = keys->find(requester);
    if (it != keys->end() && it->second.err) return util::fail(Error::wrap("failed to fetch prekeys", *it->second.err));
    if (it == keys->end() || !it->second.bundle)
      return util::fail(
          Error(fmt::format("didn't get prekey bundle for {} (response size: {})", requester.String(), keys->size())));
    bundle = it->second.bundle;
  }

  const std::string msgType = fbAttrs ? fbAttrs->Type : kept.fb ? "text" : getTypeFromMessage(msg);
  binary::AttrMap encAttrs;
  if (auto media = fbAttrs ? fbAttrs->MediaType : kept.fb ? "" : getMediaTypeFromMessage(msg); !media.empty())
    encAttrs.Set("mediatype", media);

  // The id and time are those named in the request, so the resend stands for the original message
  // rather than a new one.
  binary::AttrMap attrs{{"type", msgType}, {"id", id}, {"t", timestamp.Unix()}};
  if (const auto* from = node->Attrs.Find("from")) attrs.Set("to", *from);
  if (!receipt.IsGroup) attrs.Set("device_fanout", false);
  for (const char* a : {"participant", "recipient", "edit"}) {
    if (const auto* v = node->Attrs.Find(a)) attrs.Set(a, *v);
  }
  std::vector<Node> content;
  if (kept.fb) {
    // Encrypted under the requester's own address, without the device identity.
    const auto payload = fbApplicationPayload(util::toBytes(plain));
    auto enc = sender_->encryptMessageForDeviceV3(ctx, &payload, fbSKDM ? &*fbSKDM : nullptr, fbDSM ? &*fbDSM : nullptr,
                                                  requester, bundle ? &*bundle : nullptr, encAttrs, nullptr);
    if (!enc) return util::fail(Error::wrap("failed to encrypt message for retry", enc.error()));
    // The count travels on the enc element, where sendRetryReceipt on a receiving client reads it
    // to continue the numbering.
    enc->Attrs.Set("count", retryCount);
    content.push_back(std::move(*enc));
    content.push_back(Node{"franking", {}, std::vector<Node>{Node{"franking_tag", {}, std::move(franking)}}});
  } else {
    auto wa = encryptForRetry(ctx, util::toBytes(plain), requester, bundle ? &*bundle : nullptr, encAttrs);
    if (!wa) return util::fail(wa.error());
    auto& [encNode, includeIdentity] = *wa;
    encNode.Attrs.Set("count", retryCount);
    // The flag from encryptForRetry tells the content builder whether to add the device identity.
    content = sender_->getMessageContent(std::move(encNode), msg, attrs, includeIdentity, {});
  }
  Node resend{"message", attrs, std::move(content)};
  if (auto r = core_.sendNodeAndGetData(ctx, resend); !r)
    return util::fail(Error::wrap("failed to send retry message", r.error()));
  core_.log()->Debugf("Sent retry #{} for {}/{} to {}", retryCount, chat.String(), id, requester.String());
  return util::ok();
}

// Prefers the LID for a requester known by phone number. The session is migrated before
// encrypting, so that one built under the phone number is found under the LID. If the lookup fails
// or knows no LID, the phone-number address is used and the resend still goes out.
Result<std::pair<Node, bool>> Receiver::encryptForRetry(const Context& ctx, const Bytes& plaintext,
                                                        const JID& requester, const PreKeyBundle* bundle,
                                                        const binary::AttrMap& encAttrs) {
  JID encryptionIdentity = requester;
  if (requester.Server == types::DefaultUserServer) {
    auto lid = core_.store()->LIDs()->GetLIDForPN(ctx, requester);
    if (!lid) {
      core_.log()->Warnf("Failed to get LID for {}: {}", requester.String(), lid.error().message());
    } else if (!lid->IsEmpty()) {
      migrateSessionStore(ctx, requester, *lid);
      encryptionIdentity = *lid;
    }
  }
  auto enc = sender_->encryptMessageForDevice(ctx, plaintext, encryptionIdentity, bundle, &encAttrs, nullptr);
  if (!enc) return util::fail(Error::wrap("failed to encrypt message for retry", enc.error()));
  return enc;
}

}  // namespace parlo
