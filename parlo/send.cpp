// Sending: the one entry point of every end-to-end message, its four routes (direct, group
// and status, newsletter, own devices), message ids, and the ring of sent messages that
// retry receipts are answered from.
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/internal/sender_key.h"
#include "parlo/store/signal.h"
#include "parlo/util/digest.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"
#include "waAICommon/WAWebProtobufsAICommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace parlo {

// The lanes get a function instead of a socket, so they ask for the current connection when they
// need it and follow a reconnect.
Sender::Sender(ClientCore& core, Connection& conn, AccountCaches& caches, AccountQueries& queries, PreKeys& prekeys)
    : core_(core), conn_(&conn), caches_(&caches), queries_(&queries), prekeys_(&prekeys), lanes_([this] {
        return conn_->currentSocket();
      }) {}

namespace E2E = WAWebProtobufsE2E;
using binary::Node;
using types::JID;
using util::Bytes;

namespace {

// Cuts to whole microseconds before dividing, which leaves at most three decimals: 1234567 ns
// becomes 1234 microseconds and prints as 1.234ms.
std::string durationText(util::Duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0);
}

// Messages that carry their own key material and get no message secret or reporting token.
bool isModificationMessage(const E2E::Message& m) {
  return m.has_reactionmessage() || m.has_encreactionmessage() || m.has_enceventresponsemessage() ||
         m.has_pollupdatemessage();
}

// Selects the direct route in sendMessage and, on a participant hash mismatch, the device cache to
// drop. Bots count as single recipients.
bool isOneToOneServer(std::string_view server) {
  return server == types::DefaultUserServer || server == types::HiddenUserServer || server == types::BotServer;
}

constexpr std::string_view kDefaultBotPersona = "867051314767696$760019659443059";

}  // namespace

// The answer is needed twice and has to be the same both times: sendMessage uses it to create the
// message secret, and the direct and group routes use it again when they add the token derived
// with that secret.
bool Client::shouldIncludeReportingToken(const E2E::Message& message) const {
  return SendReportingTokens && !isModificationMessage(message);
}

// The order of the entries is fixed. Optional steps are left out when they took no time, while the
// others are printed even at zero, giving text such as "queue=1.5ms marshal=2.25ms".
std::string MessageDebugTimings::LogText() const {
  std::string out;
  auto add = [&](std::string_view key, util::Duration d, bool optional) {
    if (optional && d == util::Duration::zero()) return;
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}={}", key, durationText(d));
  };
  add("lid_fetch", LIDFetch, true);
  add("queue", Queue, false);
  add("marshal", Marshal, false);
  add("get_participants", GetParticipants, true);
  add("get_devices", GetDevices, false);
  add("group_encrypt", GroupEncrypt, true);
  add("peer_encrypt", PeerEncrypt, false);
  add("send", Send, false);
  add("resp", Resp, false);
  add("retry", Retry, true);
  return out;
}

// ---- message ids -------------------------------------------------------------------------------

std::string makeMessageID(std::int64_t unixSeconds, const std::optional<JID>& own,
                          const std::array<std::uint8_t, 16>& random) {
  // The id is a hash over the time, the own account and 16 random bytes. The first 9 bytes of the
  // SHA-256 become 18 upper-case hex digits, which with the four-character prefix make 22
  // characters.
  Bytes data(8);
  // Writes the seconds with the highest byte first: the shift runs from 56 down to 0, so the value
  // 258 ends in the bytes 01 02.
  for (int i = 0; i < 8; ++i)
    data[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(unixSeconds) >> (56 - 8 * i));
  // Before login there is no account to mix in, and the time and random bytes carry the id alone.
  // The user is joined with the legacy server name, without the device number.
  if (own && !own->Server.empty()) {
    const std::string user = own->User + "@" + std::string(types::LegacyUserServer);
    data.insert(data.end(), user.begin(), user.end());
  }
  data.insert(data.end(), random.begin(), random.end());
  auto hash = util::SHA256Sum(data);
  return "3EB0" + util::AsciiUpper(util::hexEncode(util::ByteView(hash.data(), 9)));
}

// The milliseconds take the upper bits and 22 random bits the lower ones, so ids of different
// milliseconds sort by time. Time 1 with random 5 gives 4194304 + 5 = 4194309. Higher random bits
// are masked off, as they would spill into the time.
std::int64_t makeFacebookMessageID(std::int64_t unixMillis, std::uint32_t random) {
  return (unixMillis << 22) | static_cast<std::int64_t>(random & ((1U << 22) - 1));
}

std::int64_t GenerateFacebookMessageID() {
  auto r = util::randomArray<4>();
  // The bytes are widened to 32 unsigned bits before the shift; as plain ints, a first byte of 128
  // or more would be shifted into the sign bit.
  const std::uint32_t random =
      (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | std::uint32_t{r[3]};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return makeFacebookMessageID(ms.count(), random);
}

std::string Client::GenerateMessageID() const {
  // Messenger ids are the decimal text of the 64-bit number, while the others are the hashed hex
  // form. Without a store the hashed form is built without an account.
  if (MessengerConfig) return std::to_string(GenerateFacebookMessageID());
  const auto now = types::Time::FromSystem(clock().wallNow()).Unix();
  return makeMessageID(now, Store ? Store->ID() : std::nullopt, util::randomArray<16>());
}

// ---- the ring of sent messages -----------------------------------------------------------------

Result<void> Sender::addRecentMessage(const Context& ctx, const JID& to, const std::string& id,
                                      std::shared_ptr<const E2E::Message> msg,
                                      std::shared_ptr<const WAMsgApplication::MessageApplication> fb) {
  // The ordinary message takes precedence if both are given, and the format tag written to the
  // store below is chosen by the same test. parseRecentMessage relies on that tag to pick the
  // type.
  const google::protobuf::Message* kept = msg ? static_cast<const google::protobuf::Message*>(msg.get()) : fb.get();
  if (core_.options().UseRetryMessageStore && kept != nullptr) {
    std::string data;
    if (!kept->SerializeToString(&data))
      return util::fail(Error::wrap("failed to marshal message for retry store", Error("invalid protobuf")));
    // The store is written before the ring, and outside the ring's lock, so slow storage does not
    // block readers. If it fails the ring is left untouched, and sendMessage gives up before
    // anything is sent.
    if (auto r = core_.store()->EventBuf()->AddOutgoingEvent(ctx, to, id, msg ? "wa" : "fb", util::toBytes(data)); !r)
      return util::fail(Error::wrap("failed to add message to retry store", r.error()));
    const auto now = core_.clock().now();
    bool due = false;
    {
      util::MutexLock lk(retryStoreClearLock_);
      // Old entries are cleared on the first stored message and then once more than 12 hours have
      // passed. The time is set under the lock together with the test, so of several concurrent
      // sends only one does the clearing.
      due = !lastRetryStoreClear_ || now - *lastRetryStoreClear_ > std::chrono::hours(12);
      if (due) lastRetryStoreClear_ = now;
    }
    if (due) {
      if (auto r = core_.store()->EventBuf()->DeleteOldOutgoingEvents(ctx); !r)
        return util::fail(Error::wrap("failed to clear old messages from retry store", r.error()));
    }
  }
  util::WriterLock lk(recentMessagesLock_);
  recentMessageKey key{to, id};
  // The list grows by one slot per message until it is full, and then slots are reused in turn.
  // With a size of 3, messages one to three fill slots 0 to 2, and the fourth takes slot 0 and
  // pushes the first message out of the map.
  if (recentMessagesList_.size() < RecentMessagesSize) recentMessagesList_.emplace_back();
  auto& slot = recentMessagesList_[recentMessagesPtr_];
  // The slot's old entry has to go before the new one is stored. If both had the same key, erasing
  // afterwards would remove the message just added. An empty id marks a slot not used yet.
  if (!slot.ID.empty()) recentMessagesMap_.erase(slot);
  recentMessagesMap_[key] = RecentMessage{std::move(msg), std::move(fb)};
  slot = std::move(key);
  recentMessagesPtr_ = (recentMessagesPtr_ + 1) % RecentMessagesSize;
  return util::ok();
}

// Returns a copy whose shared pointers keep the message alive even if the ring overwrites its slot
// right after. An unknown key gives an empty RecentMessage, which callers test with IsEmpty.
RecentMessage Sender::getRecentMessage(const JID& to, const std::string& id) const {
  util::ReaderLock lk(recentMessagesLock_);
  auto it = recentMessagesMap_.find(recentMessageKey{to, id});
  return it == recentMessagesMap_.end() ? RecentMessage{} : it->second;
}

// The map is keyed by chat and id together, so a search by id alone has to walk through it; the
// ring's size bounds the work. An empty result tells wasSentToRequester that the message has left
// the ring.
std::vector<JID> Sender::recentMessageChats(const std::string& id) const {
  std::vector<JID> chats;
  util::ReaderLock lk(recentMessagesLock_);
  for (const auto& [key, kept] : recentMessagesMap_) {
    if (key.ID == id) chats.push_back(key.To);
  }
  return chats;
}

bool Sender::hasRecentMessage(const std::string& id) const {
  util::ReaderLock lk(recentMessagesLock_);
  for (const auto& entry : recentMessagesMap_) {
    if (entry.first.ID == id) return true;
  }
  return false;
}

// Answers false while there is no sender.
bool Client::SentRecently(const std::string& id) const { return sender_ && sender_->hasRecentMessage(id); }

// Reverses what addRecentMessage stored: the tag "wa" or "fb" selects the protobuf type, and
// exactly one field of the result is filled. An unknown tag or bytes that do not parse give an
// error, not an empty message.
Result<RecentMessage> parseRecentMessage(const std::string& format, util::ByteView data) {
  auto parse = [&](auto msg) -> Result<RecentMessage> {
    if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size())))
      return util::fail(Error::wrap("failed to unmarshal payload in retry store", Error("invalid protobuf")));
    RecentMessage out;
    // The choice must be made at compile time, since the lambda is instantiated for both pointer
    // types and neither could be assigned to the other's field.
    if constexpr (std::is_same_v<decltype(msg), std::shared_ptr<E2E::Message>>) {
      out.wa = std::move(msg);
    } else {
      out.fb = std::move(msg);
    }
    return out;
  };
  if (format == "wa") return parse(std::make_shared<E2E::Message>());
  if (format == "fb") return parse(std::make_shared<WAMsgApplication::MessageApplication>());
  return util::fail(Error::wrap("failed to unmarshal payload in retry store",
                                Error(fmt::format("unknown format in retry store: {}", format))));
}

// Needs an existing sender key under this name, so ownSenderKeyDistribution has to run first.
// Encrypting moves the stored chain one step on, which is why the result cannot be produced twice.
// Padding is the caller's task.
Result<Bytes> senderKeyEncrypt(const Context& ctx, store::SignalStore& signal,
                               const signal_protocol_sender_key_name& name, const Bytes& plaintext) {
  Bytes ciphertext;
  auto encrypted = signal.Run(ctx, [&](signal_protocol_store_context* st, signal_context* g) {
    group_cipher* cipher = nullptr;
    int rc = group_cipher_create(&cipher, st, &name, g);
    if (rc < 0) return rc;
    ciphertext_message* m = nullptr;
    rc = group_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &m);
    if (rc >= 0) {
      // The buffer belongs to m, so its bytes are copied before the message is released.
      const signal_buffer* b = ciphertext_message_get_serialized(m);
      ciphertext.assign(signal_buffer_const_data(b), signal_buffer_const_data(b) + signal_buffer_len(b));
      SIGNAL_UNREF(m);
    }
    group_cipher_free(cipher);
    return rc;
  });
  if (!encrypted) return util::fail(encrypted.error());
  return ciphertext;
}

// ---- SendMessage -------------------------------------------------------------------------------

// The response comes back on failure too, filled as far as the send got. The message is
// changed in place (message secret) and must not be shared with a concurrent send.
Client::SendOutcome Client::SendMessage(const Context& ctx, JID to, E2E::Message& message,
                                        const std::vector<SendRequestExtra>& extra) {
  return sender_->sendMessage(ctx, std::move(to), message, extra);
}

// Prepares the message and the addresses, takes the chat's turn, records the message for retries,
// writes it by the route that fits the server, and waits for the answer. The order matters: the
// destination may still change to a LID, so the turn, the ring and the secret store come after
// that and use the final address. The message is recorded and the waiter registered before
// writing, because receipts and answers can come at once.
Client::SendOutcome Sender::sendMessage(const Context& ctx, JID to, E2E::Message& message,
                                        const std::vector<SendRequestExtra>& extras) {
  SendResponse resp;
  // Captures resp by reference and copies it at the moment of the failure, so the caller sees what
  // was filled in up to then.
  auto failed = [&](Error e) { return SendOutcome{resp, std::move(e)}; };
  if (extras.size() > 1) return failed(Error("only one extra parameter may be provided to SendMessage"));
  SendRequestExtra req = extras.empty() ? SendRequestExtra{} : extras.front();
  // A chat is addressed without a device, since the routes find the devices themselves. Only peer
  // messages may name one.
  if (to.Device != 0 && !req.Peer) return failed(Error(ErrRecipientADJID));
  const auto ownJID = core_.store() ? core_.store()->ID() : std::nullopt;
  if (!ownJID || ownJID->Server.empty()) return failed(Error(ErrNotLoggedIn));
  // Zero means the default timeout. A negative value passes through unchanged and later makes the
  // first wait unlimited.
  if (req.Timeout == util::Duration::zero()) req.Timeout = DefaultSendTimeout;
  if (req.ID.empty()) req.ID = core_.generateMessageID();

  if (to.Server == types::NewsletterServer) {
    // An edit or a revocation in a newsletter is sent under the id of the message it changes, so
    // that id replaces the caller's or the generated one.
    if (message.has_editedmessage()) {
      req.ID = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() && message.protocolmessage().type() == E2E::ProtocolMessage_Type_REVOKE) {
      req.ID = message.protocolmessage().key().id();
    }
  }
  resp.ID = req.ID;

  bool botMode = false;
  if (!req.InlineBotJID.IsEmpty()) {
    if (!req.InlineBotJID.IsBot()) return failed(Error(ErrInvalidInlineBotID));
    botMode = true;
  } else {
    botMode = to.IsBot();
  }
  // A secret the message already has is kept. Otherwise 32 random bytes are set: bots need them
  // for the key derived below, and the reporting token is built from them too.
  if (botMode || core_.shouldIncludeReportingToken(message)) {
    auto* mci = message.mutable_messagecontextinfo();
    if (!mci->has_messagesecret()) {
      auto secret = util::randomArray<32>();
      mci->set_messagesecret(secret.data(), secret.size());
    }
  }

  nodeExtraParams extra;
  if (botMode) {
    auto* mci = message.mutable_messagecontextinfo();
    if (!mci->has_botmetadata()) mci->mutable_botmetadata()->set_personaid(std::string(kDefaultBotPersona));
    if (!req.InlineBotJID.IsEmpty()) {
      // The wrapped form holds the text and the bot metadata inside and the full context info,
      // with the secret, outside. It replaces the caller's message, so the other recipients get
      // the wrapped form as well.
      E2E::Message wrapper;
      auto* inner = wrapper.mutable_botinvokemessage()->mutable_message();
      if (message.has_extendedtextmessage()) *inner->mutable_extendedtextmessage() = message.extendedtextmessage();
      *inner->mutable_messagecontextinfo()->mutable_botmetadata() = mci->botmetadata();
      *wrapper.mutable_messagecontextinfo() = *mci;
      message = std::move(wrapper);
      // The move replaced the contents of message, so the earlier pointer must not be used any
      // more and is fetched again.
      mci = message.mutable_messagecontextinfo();
      // The bot gets its own copy, whose context info holds the metadata and a derived secret but
      // not the message secret itself. HKDF is one-way, so the bot cannot compute the original
      // from it.
      E2E::Message botCopy;
      *botCopy.mutable_botinvokemessage() = message.botinvokemessage();
      *botCopy.mutable_messagecontextinfo()->mutable_botmetadata() = mci->botmetadata();
      auto botSecret =
          util::hkdfutil::SHA256(util::asBytes(mci->messagesecret()), {}, util::asBytes("Bot Message"), 32);
      botCopy.mutable_messagecontextinfo()->set_botmessagesecret(botSecret.data(), botSecret.size());
      auto plain = marshalMessage(req.InlineBotJID, &botCopy);
      if (!plain) return failed(plain.error());
      // The bot's copy is encrypted for the bot's devices apart from the chat's recipients, and
      // travels in a node of its own within the same message.
      auto nodes = encryptMessageForDevices(ctx, {req.InlineBotJID}, req.ID, plain->plaintext, {}, {});
      if (!nodes) return failed(nodes.error());
      extra.botNode = Node{"bot", {}, std::move(nodes->first)};
    }
  }

  // The own address must be of the same kind as the chat's. It starts as the phone-number address
  // and is switched below for chats that work with LIDs.
  JID ownID = *ownJID;
  // A device that has not learnt its LID yet goes on sending as its phone-number address
  // rather than as nobody.
  const JID ownLID = core_.store()->GetLID().IsEmpty() ? *ownJID : core_.store()->GetLID();
  std::vector<JID> groupParticipants;
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    const auto start = core_.clock().now();
    if (to.Server == types::GroupServer) {
      auto group = caches_->getCachedGroupData(ctx, to);
      resp.DebugTimings.GetParticipants = core_.clock().now() - start;
      if (!group) return failed(Error::wrap("failed to get group members", group.error()));
      groupParticipants = group->Members;
      // In a LID-addressed group the message goes out under the own LID and says so. In a
      // community announcement group with meta data the LID is used too, but the addressing mode
      // is given as "pn".
      if (group->AddressingMode == types::AddressingModeLID) {
        ownID = ownLID;
        extra.addressingMode = std::string(types::AddressingModeLID);
      } else if (group->CommunityAnnouncementGroup && req.Meta) {
        ownID = ownLID;
        extra.addressingMode = "pn";
      }
    } else {
      auto members = getBroadcastListParticipants(ctx, to);
      resp.DebugTimings.GetParticipants = core_.clock().now() - start;
      if (!members) return failed(Error::wrap("failed to get broadcast list members", members.error()));
      groupParticipants = std::move(*members);
    }
  } else if (to.Server == types::HiddenUserServer) {
    ownID = ownLID;
  } else if (to.Server == types::DefaultUserServer && core_.store()->LIDMigrationTimestamp() > 0 && !req.Peer) {
    const auto start = core_.clock().now();
    auto lid = core_.store()->LIDs()->GetLIDForPN(ctx, to);
    if (!lid) return failed(Error::wrap(fmt::format("failed to get LID for PN {}", to.String()), lid.error()));
    JID found = *lid;
    if (found.IsEmpty()) {
      auto info = core_.getUserInfo(ctx, {to});
      if (!info)
        return failed(
            Error::wrap(fmt::format("failed to get user info for {} to fill LID cache", to.String()), info.error()));
      if (auto it = info->find(to); it != info->end()) found = it->second.LID;
    }
    resp.DebugTimings.LIDFetch = core_.clock().now() - start;
    if (found.IsEmpty()) return failed(Error(fmt::format("no LID found for {} from server", to.String())));
    core_.log()->Debugf("Replacing SendMessage destination with LID as migration timestamp is set {} -> {}",
                        to.String(), found.String());
    // From here on the LID is the chat: the turn, the ring and the message secret are all filed
    // under it. A retry receipt that names the phone number is still matched, as
    // getMessageForRetry also tries the other address.
    to = found;
    ownID = ownLID;
  }

  if (req.Meta) {
    Node meta{"meta", {}, {}};
    if (req.Meta->DeprecatedLIDSession) meta.Attrs.Set("deprecated_lid_session", *req.Meta->DeprecatedLIDSession);
    if (!req.Meta->ThreadMessageID.empty()) {
      meta.Attrs.Set("thread_msg_id", req.Meta->ThreadMessageID);
      meta.Attrs.Set("thread_msg_sender_jid", req.Meta->ThreadMessageSenderJID);
    }
    extra.metaNode = std::move(meta);
  }
  extra.additionalNodes = req.AdditionalNodes;
  resp.Sender = ownID;

  const auto queued = core_.clock().now();
  // Sends to one chat take turns, in a lane named by the final address. Named before the redirect
  // above, one chat could have two lanes and lose its order.
  auto place = lanes_.enter(ctx, to.String());
  if (!place) return failed(place.error());
  resp.DebugTimings.Queue = core_.clock().now() - queued;
  // Only the routes get the pinned context, which ties their writes to the connection the turn was
  // given on. Waiting for the answer uses the plain context, as a resend may need a newer
  // connection.
  const Context sendCtx = place->pinned(ctx);

  // The ring gets a copy of its own, because the caller may change the message after this call.
  // Peer messages are not recorded, so they cannot be resent from the ring.
  if (!req.Peer) {
    if (auto r = addRecentMessage(ctx, to, req.ID, std::make_shared<const E2E::Message>(message)); !r)
      return failed(r.error());
  }
  if (message.messagecontextinfo().has_messagesecret()) {
    const auto& secret = message.messagecontextinfo().messagesecret();
    // Losing the secret does not stop the message from being delivered, so a storage failure is
    // only logged.
    if (auto r = core_.store()->MsgSecrets()->PutMessageSecret(ctx, to, ownID, req.ID, util::toBytes(secret)); !r) {
      core_.log()->Warnf("Failed to store message secret key for outgoing message {}: {}", req.ID, r.error().message());
    } else {
      core_.log()->Debugf("Stored message secret key for outgoing message {}", req.ID);
    }
  }

  // Registered before the write, since an answer that arrived with no waiter in place would be
  // missed.
  auto waiter = conn_->waitResponse(req.ID);
  extra.answer = waiter;
  // Starts as the unknown-server error, which stays in place if none of the routes below matches.
  Result<routeResult> routed =
      util::fail(Error(ErrUnknownServer, fmt::format("{} {}", Error(ErrUnknownServer).message(), to.Server)));
  if (isOneToOneServer(to.Server)) {
    if (req.Peer) {
      auto data = sendPeerMessage(sendCtx, to, req.ID, message, resp.DebugTimings);
      routed = data ? Result<routeResult>(routeResult{"", std::move(*data)}) : util::fail(data.error());
    } else {
      routed = sendDM(sendCtx, ownID, to, req.ID, message, resp.DebugTimings, extra);
    }
  } else if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    routed = sendGroup(sendCtx, ownID, to, groupParticipants, req.ID, message, resp.DebugTimings, extra);
  } else if (to.Server == types::NewsletterServer) {
    auto data = sendNewsletter(sendCtx, to, req.ID, message, req.MediaHandle, resp.DebugTimings);
    routed = data ? Result<routeResult>(routeResult{"", std::move(*data)}) : util::fail(data.error());
  }
  // Reported before the failure check, so the lane hears of it whether or not the route succeeded.
  place->written();
  const auto sent = core_.clock().now();
  if (!routed) {
    // No answer will come for a message that was not written, so the waiter has to be taken out
    // again.
    conn_->cancelResponse(req.ID, waiter);
    return failed(routed.error());
  }

  auto answered = awaitSendAnswer(ctx, waiter, req, routed->data, sent, *place, resp);
  if (!answered) return failed(answered.error());
  std::optional<Error> result = answered->first;
  const std::string& serverHash = answered->second;
  // The server names its own hash of the participant list. If it differs from the one computed
  // here, the cached group or device list is out of date and is dropped, so the next send loads it
  // anew. This send is neither repeated nor failed; only a warning is logged.
  if (!serverHash.empty() && serverHash != routed->phash) {
    core_.log()->Warnf(
        "Server returned different participant list hash ({} != {}) when sending to {}. Some devices may not have "
        "received the message.",
        routed->phash, serverHash, to.String());
    if (to.Server == types::GroupServer) {
      caches_->forgetGroup(to);
    } else if (isOneToOneServer(to.Server)) {
      caches_->forgetDevices(to);
    }
  }
  // An error code from the server is returned next to a response that is already complete with id,
  // time and timings.
  return SendOutcome{resp, result};
}

// Waits for the answer and, if the connection ended instead, sends the same frame again and waits
// once more. A failure means that no usable answer came. An answer with an error code is a success
// of this method, with the code in the first part of the pair and the server's participant hash in
// the second.
Result<std::pair<std::optional<Error>, std::string>> Sender::awaitSendAnswer(
    const Context& ctx, const std::shared_ptr<Waiter>& waiter, const SendRequestExtra& req, const Bytes& frame,
    util::TimePoint sent, ChatLanes::Place& place, SendResponse& resp) {
  // sendMessage has already replaced zero by the default, so it is a negative timeout that turns
  // into an unlimited wait here.
  auto answer =
      waiter->wait(ctx, core_.clock(), req.Timeout > util::Duration::zero() ? req.Timeout : util::Duration::max());
  if (!answer) {
    // The waiter is removed first, then the cause is picked: a cancelled context comes before a
    // timeout, and the general request timeout is translated into the one for messages.
    conn_->cancelResponse(req.ID, waiter);
    if (auto e = ctx.err()) return util::fail(*e);
    if (answer.error().is(ErrIQTimedOut)) return util::fail(Error(ErrMessageTimedOut));
    return util::fail(answer.error());
  }
  resp.DebugTimings.Resp = core_.clock().now() - sent;
  NodePtr ack = *answer;
  if (endsConnection(*ack)) {
    const auto retryStart = core_.clock().now();
    // The chat's earlier sends that the connection took with it go out again first; the
    // turn is kept until the answer, so that the chat's later ones follow this one. A
    // resend is bounded like the first wait, so a dead connection never keeps the turn for
    // good.
    if (auto turn = place.resendTurn(ctx); !turn) return util::fail(turn.error());
    // The stored frame goes out as it was, with the same id and ciphertext. Nothing is encrypted
    // again, so the sessions do not move on. A negative timeout falls back to the default here,
    // unlike in the first wait.
    auto retried = conn_->retryFrame(ctx, "message send", req.ID, frame, ack,
                                     req.Timeout > util::Duration::zero() ? req.Timeout : DefaultSendTimeout);
    resp.DebugTimings.Retry = core_.clock().now() - retryStart;
    if (!retried) return util::fail(retried.error());
    ack = *retried;
  }
  auto ag = ack->AttrGetter();
  resp.ServerID = ag.OptionalInt("server_id");
  resp.Timestamp = ag.OptionalUnixTime("t");
  std::optional<Error> result;
  // A missing code reads as 0 and means success. Server id and time were filled in before, so they
  // are available with an error too.
  if (const auto code = ag.OptionalInt("error"); code != 0)
    result = Error(ErrServerReturnedError, fmt::format("{} {}", Error(ErrServerReturnedError).message(), code));
  return std::make_pair(std::move(result), ag.OptionalString("phash"));
}

Client::SendOutcome Client::SendPeerMessage(const Context& ctx, E2E::Message& message) {
  // The address is the own account without a device. The peer flag makes sendMessage skip the ring
  // and the redirect to a LID, and choose the peer route.
  const auto own = Store ? Store->ID() : std::nullopt;
  if (!own || own->Server.empty()) return SendOutcome{SendResponse{}, Error(ErrNotLoggedIn)};
  SendRequestExtra extra;
  extra.Peer = true;
  return SendMessage(ctx, own->ToNonAD(), message, {extra});
}

// ---- the routes --------------------------------------------------------------------------------

Result<Bytes> Sender::writeMessageNode(const Context& ctx, const Node& node, const nodeExtraParams& extra) {
  // Used for failures on both ways: those found while the node is handed over are returned, and
  // those that show up once the frame is queued reach the waiter, so awaitSendAnswer reports them.
  // The callback can run after this method has returned, so it holds the waiter by its own shared
  // pointer.
  auto wrapped = [](const Error& e) { return Error::wrap("failed to send message node", e); };
  // The answer is waited for anyway, so the write is not: waiting for both woke the sender
  // twice per message. The frame is queued in its nonce's turn on the connection the chat's
  // turn is pinned to, so the chat's next send still goes out behind it.
  auto data = extra.answer
                  ? core_.queueNodeAndGetData(
                        ctx, node, [answer = extra.answer, wrapped](const Error& e) { answer->fail(wrapped(e)); })
                  : core_.sendNodeAndGetData(ctx, node);
  if (!data) return util::fail(wrapped(data.error()));
  return data;
}

// Encrypts the message separately for the devices of the recipient and of the own account.
// Marshalling yields two plaintexts, the message itself and the device-sent form that
// prepareMessageNode gets for the own devices.
Result<Sender::routeResult> Sender::sendDM(const Context& ctx, const JID& ownID, const JID& to, const std::string& id,
                                           const E2E::Message& message, MessageDebugTimings& timings,
                                           const nodeExtraParams& extra) {
  auto start = core_.clock().now();
  auto plain = marshalMessage(to, &message);
  timings.Marshal = core_.clock().now() - start;
  if (!plain) return util::fail(plain.error());
  // A message to the own chat names the own account once: named twice, every own device
  // would be listed twice and get two envelopes from two sessions built one over the other,
  // and only the first of them decrypts, while the session kept is the other one.
  std::vector<JID> participants{to};
  if (ownID.ToNonAD() != to.ToNonAD()) participants.push_back(ownID.ToNonAD());
  auto prepared =
      prepareMessageNode(ctx, to, id, message, participants, plain->plaintext, plain->dsmPlaintext, timings, extra);
  if (!prepared) return util::fail(prepared.error());
  auto& [node, devices] = *prepared;
  // Checked before the write, so a message that nobody would get is reported as a failure and not
  // sent.
  if (auto reached = checkRecipientReached(node, to, id); !reached) return util::fail(reached.error());
  routeResult out{participantListHashV2(devices), {}};
  auto& children = std::get<std::vector<Node>>(node.Content);
  // The token needs the message secret, so both conditions are tested. It is computed over the
  // same plaintext that was encrypted.
  if (core_.shouldIncludeReportingToken(message) && message.messagecontextinfo().has_messagesecret())
    children.push_back(getMessageReportingToken(plain->plaintext, message, ownID, to, id));
  // A privacy token is preferred. If it is missing, empty or cannot be loaded, a cstoken is tried,
  // and if that is empty too the message goes without either; none of this stops the send.
  auto token = queries_->ensureTCToken(ctx, to);
  if (!token) core_.log()->Warnf("Failed to get privacy token for {}: {}", to.String(), token.error().message());
  if (token && *token && !(*token)->empty()) {
    children.push_back(Node{"tctoken", {}, **token});
  } else if (auto cs = generateCsToken(ctx, to); !cs.empty()) {
    children.push_back(Node{"cstoken", {}, std::move(cs)});
  }
  start = core_.clock().now();
  auto data = writeMessageNode(ctx, node, extra);
  timings.Send = core_.clock().now() - start;
  if (!data) return util::fail(data.error());
  out.data = std::move(*data);

  const JID key = queries_->resolveTCTokenStorageLID(ctx, to);
  const auto now = types::Time::FromSystem(core_.clock().wallNow());
  // A new token for the recipient is issued after the write and in the background, so it does not
  // hold up the message. The task keeps only a weak reference and does nothing if the client is
  // gone by the time it runs.
  if (shouldSendTCTokenInChatAction(to) && shouldSendNewTCToken(caches_->getTCTokenSenderTS(key), now)) {
    util::spawn([this, weak = core_.weakKeepAlive(), key, now] {
      if (auto self = weak.lock()) issuePrivacyTokenAndSave(key, now);
    });
  }
  return out;
}

Result<void> Sender::checkRecipientReached(const Node& node, const JID& to, const std::string& id) const {
  // A message that reaches no device of the recipient is no success: nobody would get it.
  // The recipient's devices are those not of the own account, unless the chat is the own;
  // a group's or a broadcast's are those of the other members and the own other devices.
  const JID ownPN = core_.store()->GetJID(), ownLID = core_.store()->GetLID();
  // The own account is known by two addresses. The LID is compared only once it is known, as an
  // empty one would match addresses without a user.
  auto isOwnUser = [&](const std::string& user) {
    return user == ownPN.User || (!ownLID.IsEmpty() && user == ownLID.User);
  };
  const bool anyDevice = isOwnUser(to.User) || to.Server == types::GroupServer || to.Server == types::BroadcastServer;
  bool reached = false;
  // A node without participants has no children to loop over and counts as not reached. In a
  // direct chat with someone else, a list that holds only own devices fails as well.
  for (const auto& c : node.GetChildByTag({"participants"}).GetChildren()) {
    if (anyDevice || !isOwnUser(c.AttrGetter().OptionalJIDOrEmpty("jid").User)) reached = true;
  }
  if (!reached)
    return util::fail(
        Error(ErrNoDevicesReached, fmt::format("{}: {} to {}", Error(ErrNoDevicesReached).message(), id, to.String())));
  return util::ok();
}

// Encrypts the message once with the own sender key and sends that key to the members' devices
// through their own sessions. The result is one shared ciphertext plus a small envelope per
// device.
Result<Sender::routeResult> Sender::sendGroup(const Context& ctx, const JID& ownID, const JID& to,
                                              const std::vector<JID>& participants, const std::string& id,
                                              const E2E::Message& message, MessageDebugTimings& timings,
                                              const nodeExtraParams& extra) {
  auto start = core_.clock().now();
  auto plain = marshalMessage(to, &message);
  timings.Marshal = core_.clock().now() - start;
  if (!plain) return util::fail(plain.error());

  start = core_.clock().now();
  auto sig = core_.store()->Signal();
  if (!sig) return util::fail(sig.error());
  store::SignalStore& signal = **sig;
  const std::string group = to.String();
  // The own sender key is named by the own LID; a device that has not learnt its LID yet
  // names it by its phone-number address, which is what its group members see it as.
  const JID keyOwner = core_.store()->GetLID().IsEmpty() ? core_.store()->GetJID() : core_.store()->GetLID();
  const auto sender = keyOwner.SignalAddress();
  const signal_protocol_sender_key_name name{group.data(), group.size(), sender.raw()};
  // Has to come before the encryption. It creates the key if there is none, and it describes the
  // chain as it stands before this message; taken afterwards, it would start one step too late for
  // the members to read this message.
  auto created = ownSenderKeyDistribution(ctx, signal, name);
  if (!created) {
    return util::fail(
        Error::wrap(fmt::format("failed to create sender key distribution message to send {} to {}", id, to.String()),
                    created.error()));
  }
  const Bytes skdm = std::move(*created);
  E2E::Message distMsg;
  distMsg.mutable_senderkeydistributionmessage()->set_groupid(group);
  distMsg.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(skdm.begin(), skdm.end()));
  std::string distBytes;
  if (!distMsg.SerializeToString(&distBytes)) {
    return util::fail(
        Error::wrap(fmt::format("failed to marshal sender key distribution message to send {} to {}", id, to.String()),
                    Error("invalid protobuf")));
  }
  // The padding is added here because senderKeyEncrypt takes its input as it is.
  auto encrypted = senderKeyEncrypt(ctx, signal, name, padMessage(plain->plaintext));
  timings.GroupEncrypt = core_.clock().now() - start;
  if (!encrypted) {
    return util::fail(Error::wrap(fmt::format("failed to encrypt group message to send {} to {}", id, to.String()),
                                  encrypted.error()));
  }

  // The per-device envelopes contain the key distribution, not the message, and there is no
  // separate form for the own devices, so that argument is empty.
  auto prepared = prepareMessageNode(ctx, to, id, message, participants, util::toBytes(distBytes), {}, timings, extra);
  if (!prepared) return util::fail(prepared.error());
  auto& [node, devices] = *prepared;
  // Other members' devices must get something; a group of only this device reaches nobody.
  if (auto reached = checkRecipientReached(node, to, id); !reached) return util::fail(reached.error());
  routeResult out{participantListHashV2(devices), {}};
  // Unlike in a direct chat, the hash is also written on the node, so the server can compare it
  // with its own list.
  node.Attrs.Set("phash", out.phash);
  auto& children = std::get<std::vector<Node>>(node.Content);
  binary::AttrMap skAttrs{{"v", std::string("2")}, {"type", std::string("skmsg")}};
  if (auto media = getMediaTypeFromMessage(message); !media.empty()) skAttrs.Set("mediatype", media);
  // The shared ciphertext is added next to the per-device envelopes. The type skmsg tells
  // receivers to decrypt it with the sender key rather than a session.
  children.push_back(Node{"enc", std::move(skAttrs), std::move(*encrypted)});
  if (core_.shouldIncludeReportingToken(message) && message.messagecontextinfo().has_messagesecret())
    children.push_back(getMessageReportingToken(plain->plaintext, message, ownID, to, id));
  start = core_.clock().now();
  auto data = writeMessageNode(ctx, node, extra);
  timings.Send = core_.clock().now() - start;
  if (!data) return util::fail(data.error());
  out.data = std::move(*data);
  return out;
}

// Newsletter messages go out as a plaintext element with no encryption. For an edit or a
// revocation the id passed in is already that of the message being changed.
Result<Bytes> Sender::sendNewsletter(const Context& ctx, const JID& to, const std::string& id,
                                     const E2E::Message& message, const std::string& mediaID,
                                     MessageDebugTimings& timings) {
  binary::AttrMap attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(message)}};
  if (!mediaID.empty()) attrs.Set("media_id", mediaID);
  // Points at the part to be sent: the message itself, the new content deep inside an edit, or
  // null for a revocation and for an edit without content. The type attribute above is still taken
  // from the outer message.
  const E2E::Message* content = &message;
  if (message.has_editedmessage()) {
    attrs.Set("edit", std::string(types::EditAttributeAdminEdit));
    const auto& fp = message.editedmessage();
    content =
        fp.has_message() && fp.message().has_protocolmessage() && fp.message().protocolmessage().has_editedmessage()
            ? &fp.message().protocolmessage().editedmessage()
            : nullptr;
  } else if (message.has_protocolmessage() && message.protocolmessage().type() == E2E::ProtocolMessage_Type_REVOKE) {
    attrs.Set("edit", std::string(types::EditAttributeAdminRevoke));
    content = nullptr;
  }
  auto start = core_.clock().now();
  auto plain = marshalMessage(to, content);
  timings.Marshal = core_.clock().now() - start;
  if (!plain) return util::fail(plain.error());
  binary::AttrMap plainAttrs;
  // With no content there is no media to describe, and the pointer must not be followed.
  if (content != nullptr) {
    if (auto media = getMediaTypeFromMessage(*content); !media.empty()) plainAttrs.Set("mediatype", media);
  }
  Node node{"message", std::move(attrs),
            std::vector<Node>{Node{"plaintext", std::move(plainAttrs), std::move(plain->plaintext)}}};
  start = core_.clock().now();
  auto data = core_.sendNodeAndGetData(ctx, node);
  timings.Send = core_.clock().now() - start;
  if (!data) return util::fail(Error::wrap("failed to send message node", data.error()));
  return std::move(*data);
}

// Sends to the own account without participant list, hash or tokens. The write is waited for here,
// so its failure comes back directly and not through the waiter.
Result<Bytes> Sender::sendPeerMessage(const Context& ctx, const JID& to, const std::string& id,
                                      const E2E::Message& message, MessageDebugTimings& timings) {
  auto node = preparePeerMessageNode(ctx, to, id, message, timings);
  if (!node) return util::fail(node.error());
  auto start = core_.clock().now();
  auto data = core_.sendNodeAndGetData(ctx, *node);
  timings.Send = core_.clock().now() - start;
  if (!data) return util::fail(Error::wrap("failed to send message node", data.error()));
  return std::move(*data);
}

}  // namespace parlo
