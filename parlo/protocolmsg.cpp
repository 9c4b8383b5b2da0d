// Decrypted version-2 messages: the parts a message carries besides its content (message
// secret, sender key, the protocol messages of the own devices) and its Message event.
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/internal/history_worker.h"
#include "parlo/internal/reception.h"
#include "parlo/store/signal.h"
#include "parlo/util/bytes.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace parlo {

using types::JID;
using util::Error;
using util::fail;
namespace E2E = WAWebProtobufsE2E;

// Returns true when a handler refused an event and false when all went through, the same sense as
// dispatchEvent. The helpers processProtocolParts and handleProtocolMessage use the opposite
// sense, where true means success. The protocol parts run first, and a refusal there ends the call
// before the Message event is dispatched.
bool Receiver::handleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                                      const std::shared_ptr<E2E::Message>& msg, int64_t retryCount) {
  // Only the own account's devices send copies of what they sent; from anyone else the
  // wrapper would pass off a message as this account's own.
  if (!info.IsFromMe && msg->has_devicesentmessage()) {
    core_.log()->Warnf("Dropping device-sent wrapper in {} from {}: not sent by an own device", info.ID,
                       info.SourceString());
    // Clears the wrapper in the shared message itself, so RawMessage below no longer has it
    // either. The rest of the message is still processed.
    msg->clear_devicesentmessage();
  }
  if (!processProtocolParts(ctx, info, *msg)) {
    // A handler refused an event the protocol message carried: report the failure, so the
    // node stays unacknowledged and comes again.
    return true;
  }
  types::events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  evt.RetryCount = retryCount;
  // Works from RawMessage, so it has to run after the assignments above and before the dispatch.
  evt.UnwrapRaw();
  return core_.dispatchEvent(evt);
}

// Handles the message secret, then the sender key, then the protocol message. Failures in the
// first two are logged and do not affect the result; false comes just from handleProtocolMessage.
bool Receiver::processProtocolParts(const Context& ctx, const types::MessageInfo& info, const E2E::Message& received) {
  // Reads the secret from the outer message, before msg may be moved to the wrapped one.
  storeMessageSecret(ctx, info, received);
  const E2E::Message* msg = &received;
  // A wrapper without an inner message is passed over, because its getter would return an empty
  // default and the outer message's own parts would be lost. The inner message belongs to
  // received, so the pointer stays valid for the whole call.
  if (info.IsFromMe && msg->has_devicesentmessage() && msg->devicesentmessage().has_message())
    msg = &msg->devicesentmessage().message();
  if (msg->has_senderkeydistributionmessage()) {
    if (info.IsGroup) {
      // The sender key is filed under this address, and group messages can be decrypted only when
      // looked up under the same one. If the sender is a phone-number JID and the alternative is a
      // LID, the LID is used; in other cases Sender stays.
      JID encIdentity = info.Sender;
      if (encIdentity.Server == types::DefaultUserServer && info.SenderAlt.Server == types::HiddenUserServer)
        encIdentity = info.SenderAlt;
      handleSenderKeyDistributionMessage(ctx, info.Chat, encIdentity,
                                         msg->senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
    } else {
      core_.log()->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender.String());
    }
  }
  if (msg->has_protocolmessage()) return handleProtocolMessage(ctx, info, *msg);
  return true;
}

void Receiver::storeMessageSecret(const Context& ctx, const types::MessageInfo& info, const E2E::Message& msg) {
  // With no context info the getters fall back to defaults, so a message without a secret also
  // ends at the empty check.
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  if (auto r =
          core_.store()->MsgSecrets()->PutMessageSecret(ctx, info.Chat, info.Sender, info.ID, util::toBytes(secret));
      !r) {
    core_.log()->Errorf("Failed to store message secret key for {}: {}", info.ID, r.error().message());
  } else {
    core_.log()->Debugf("Stored message secret key for {}", info.ID);
  }
}

// Parses the distribution message, then lets a libsignal group session builder store the sender
// key for this group and sender. Every failure is logged and ends the call, so the message that
// carried the key is still processed.
void Receiver::handleSenderKeyDistributionMessage(const Context& ctx, const JID& chat, const JID& from,
                                                  const std::string& axolotlSKDM) {
  const std::string group = chat.String();
  const auto sender = from.SignalAddress();
  // The struct holds a bare pointer to the group's text, not a copy, so group has to stay alive
  // until Run has returned.
  const signal_protocol_sender_key_name name{group.data(), group.size(), sender.raw()};
  auto sig = core_.store()->Signal();
  if (!sig) {
    core_.log()->Errorf("Failed to process sender key distribution message from {} for {}: {}", from.String(), group,
                        sig.error().message());
    return;
  }
  store::SignalStore& signal = **sig;
  sender_key_distribution_message* skdm = nullptr;
  if (int rc = sender_key_distribution_message_deserialize(&skdm, reinterpret_cast<const uint8_t*>(axolotlSKDM.data()),
                                                           axolotlSKDM.size(), signal.context());
      rc < 0) {
    core_.log()->Errorf("Failed to parse sender key distribution message from {} for {}: signal protocol error {}",
                        from.String(), group, rc);
    return;
  }
  // The callback reports libsignal's result code, negative on error. The builder is freed whether
  // or not processing succeeded; when creation fails there is nothing to free.
  auto r = signal.Run(ctx, [&](signal_protocol_store_context* st, signal_context* g) {
    group_session_builder* builder = nullptr;
    int rc = group_session_builder_create(&builder, st, g);
    if (rc < 0) return rc;
    rc = group_session_builder_process_session(builder, &name, skdm);
    group_session_builder_free(builder);
    return rc;
  });
  // Drops the reference gained by deserializing. It comes before the check of r so that both
  // outcomes release it.
  SIGNAL_UNREF(skdm);
  if (!r) {
    core_.log()->Errorf("Failed to process sender key distribution message from {} for {}: {}", from.String(), group,
                        r.error().message());
    return;
  }
  core_.log()->Debugf("Processed sender key distribution message from {}:{} in {}", sender.name, sender.deviceId,
                      group);
}

// Acts on the parts the protocol message carries; several may be present in one message. Returns
// false only if handling a peer data response reports a refusal. Messages from others return true
// untouched, so they still reach the Message event.
bool Receiver::handleProtocolMessage(const Context& ctx, const types::MessageInfo& info, const E2E::Message& msg) {
  // History, mappings and key shares are taken only from the account's own devices.
  if (!info.IsFromMe) return true;
  const E2E::ProtocolMessage& pm = msg.protocolmessage();
  // The outer lambda may hold references because it is called only within this function. The
  // spawned task can outlive the call, so it copies ctx, the ID and the type, and holds the client
  // alive through self.
  auto receiptTask = [this, &ctx, &info](types::ReceiptType type) {
    util::spawn([this, self = core_.keepAlive(), ctx, id = info.ID, type] {
      if (auto r = core_.sendProtocolMessageReceipt(ctx, id, type); !r)
        core_.log()->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, r.error().message());
    });
  };
  if (pm.has_historysyncnotification()) {
    if (!core_.options().ManualHistorySyncDownload)
      history_->enqueueHistorySyncNotification(ctx, pm.historysyncnotification());
    // The receipt is left out only when both options are set. With automatic download,
    // DisableManualHistorySyncReceipt has no effect.
    if (!(core_.options().ManualHistorySyncDownload && core_.options().DisableManualHistorySyncReceipt))
      receiptTask(std::string(types::ReceiptTypeHistorySync));
  }
  if (pm.has_lidmigrationmappingsyncmessage())
    storeLIDSyncMessage(ctx, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
  bool ok = true;
  // Responses are taken from device 0 only, not from the account's other devices. Operation types
  // without a case leave ok true.
  if (info.Sender.Device == 0 && pm.has_peerdataoperationrequestresponsemessage()) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    switch (resp.peerdataoperationrequesttype()) {
      case E2E::PLACEHOLDER_MESSAGE_RESEND:
        ok = handlePlaceholderResendResponse(resp);
        break;
      case E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        ok = appState_->handleAppStateRecovery(ctx, resp);
        break;
      default:
        break;
    }
  }
  if (pm.has_appstatesynckeyshare()) {
    // The share outlives the node's handling.
    util::spawn([this, self = core_.keepAlive(), share = pm.appstatesynckeyshare()] {
      appState_->handleAppStateSyncKeyShare(core_.options().BackgroundEventCtx, share);
    });
  }
  // Independent of the history receipt: a peer message with a history notification can cause both.
  if (info.Category == "peer") receiptTask(std::string(types::ReceiptTypePeerMsg));
  return ok;
}

// Dispatches the messages returned for an earlier resend request. A malformed item is logged and
// skipped without changing the result, since a redelivery would bring the same bytes. A refused
// event turns the result false, but the loop goes on so later items are still delivered; after a
// redelivery, handlers can see accepted items again.
bool Receiver::handlePlaceholderResendResponse(const E2E::PeerDataOperationRequestResponseMessage& msg) {
  const std::string& reqID = msg.stanzaid();
  core_.log()->Debugf("Handling response to placeholder resend request {} with {} items", reqID,
                      msg.peerdataoperationresult_size());
  bool ok = true;
  for (int i = 0; i < msg.peerdataoperationresult_size(); ++i) {
    const int item = i + 1;
    const auto& result = msg.peerdataoperationresult(i);
    if (!result.has_placeholdermessageresendresponse()) {
      core_.log()->Warnf("Missing response in item #{} of response to {}", item, reqID);
      continue;
    }
    const std::string& bytes = result.placeholdermessageresendresponse().webmessageinfobytes();
    auto web = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
    // Parsing also fails when a required field is missing, such as the message key.
    if (!web->ParseFromString(bytes)) {
      core_.log()->Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", item, reqID,
                         "invalid protobuf");
      continue;
    }
    auto evt = core_.parseWebMessage(JID{}, web);
    if (!evt) {
      core_.log()->Warnf("Failed to parse web message info in item #{} of response to {}: {}", item, reqID,
                         evt.error().message());
      continue;
    }
    // Must be set before the dispatch, so that handlers can match the message to its request.
    evt->UnavailableRequestID = reqID;
    if (core_.dispatchEvent(*evt)) ok = false;
  }
  return ok;
}

// Stores the shared keys first and fetches the app state collections afterwards, since the fetch
// may need the keys just received. One key that is new or was asked for is enough to lift the
// restriction to never-synced collections. With three keys of which two are already held and not
// requested, the third alone sets the flag to false.
void AppStateSync::handleAppStateSyncKeyShare(const Context& ctx, const E2E::AppStateSyncKeyShare& keys) {
  core_.log()->Debugf("Got {} new app state keys", keys.keys_size());
  bool onlyResyncIfNotSynced = true;
  {
    // Guards the lookup in appStateKeyRequests_. The block ends before the fetches, so the lock is
    // not held while they run.
    util::ReaderLock lk(appStateKeyRequestsLock_);
    for (const auto& key : keys.keys()) {
      const std::string& id = key.keyid().keyid();
      const std::string hexID = util::hexEncode(util::asBytes(id));
      const std::string upperHex = util::AsciiUpper(hexID);
      std::string fingerprint;
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        core_.log()->Errorf("Failed to marshal fingerprint of app state sync key {}", upperHex);
        continue;
      }
      // A collection may wait on a key this device did not hold, also one it asked for before
      // a restart: such a key syncs every collection, not only those never synced.
      const bool isReRequest = appStateKeyRequests_.count(hexID) != 0;
      auto held = core_.store()->AppStateKeys()->GetAppStateSyncKey(ctx, util::toBytes(id));
      // Must be read before the Put below, after which the key would be found. A failed lookup
      // also counts as new, which leads to the wider sync.
      const bool isNew = !held || !*held;
      store::AppStateSyncKey record{util::toBytes(key.keydata().keydata()), util::toBytes(fingerprint),
                                    key.keydata().timestamp()};
      auto r = core_.store()->AppStateKeys()->PutAppStateSyncKey(ctx, util::toBytes(id), record);
      if (isReRequest || isNew) onlyResyncIfNotSynced = false;
      if (!r) {
        core_.log()->Errorf("Failed to store app state sync key {}: {}", upperHex, r.error().message());
      } else {
        core_.log()->Debugf("Received app state sync key {} (ts: {})", upperHex, key.keydata().timestamp());
      }
    }
  }
  // Collections are fetched one after another in this order; a failure in one is logged and the
  // next is still tried.
  for (const char* name : {"critical_block", "critical_unblock_low", "regular_high", "regular", "regular_low"}) {
    if (auto r = fetchAppStateAfterKeyShare(ctx, name, onlyResyncIfNotSynced); !r)
      core_.log()->Errorf("Failed to do initial fetch of app state {}: {}", name, r.error().message());
  }
}

// Saves the migration time and the phone-number-to-LID pairs of a sync payload. A payload that
// does not parse changes nothing, and a failed save of the time does not stop the pairs from being
// stored.
void Receiver::storeLIDSyncMessage(const Context& ctx, const std::string& payload) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload parsed;
  if (!parsed.ParseFromString(payload)) {
    core_.log()->Errorf("Failed to unmarshal LID migration mapping sync payload");
    return;
  }
  // Zero means not set on both sides: a time already stored is never replaced, and a payload
  // without one is ignored.
  if (core_.store()->LIDMigrationTimestamp() == 0 && parsed.chatdbmigrationtimestamp() != 0) {
    const auto ts = static_cast<int64_t>(parsed.chatdbmigrationtimestamp());
    core_.store()->SetLIDMigrationTimestamp(ts);
    if (auto r = core_.store()->Save(ctx); !r) {
      core_.log()->Errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp: {}): {}", ts,
                          r.error().message());
    } else {
      core_.log()->Debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp: {})", ts);
    }
  }
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(static_cast<size_t>(parsed.pntolidmappings_size()));
  for (const auto& m : parsed.pntolidmappings()) {
    // The LID goes first and the phone number second. For pn 100 with assignedlid 7 the pair is 7
    // on the hidden server, then 100 on the default server. Both are JIDs, so the compiler would
    // not catch a swap.
    pairs.push_back({types::NewJID(std::to_string(m.assignedlid()), types::HiddenUserServer),
                     types::NewJID(std::to_string(m.pn()), types::DefaultUserServer)});
  }
  if (auto r = core_.store()->LIDs()->PutManyLIDMappings(ctx, pairs); !r) {
    core_.log()->Errorf("Failed to store phone number to LID mappings from sync message (pair_count: {}): {}",
                        pairs.size(), r.error().message());
  } else {
    core_.log()->Debugf("Stored PN-LID mappings from sync message (pair_count: {})", pairs.size());
  }
}

Result<void> Client::SendProtocolMessageReceipt(const Context& ctx, const std::string& id,
                                                const types::ReceiptType& msgType) {
  // Without an ID there is nothing to acknowledge; this counts as success and sends nothing.
  if (id.empty()) return util::ok();
  // The receipt goes to the account itself; without a Store the address is an empty JID.
  const JID own = Store ? Store->GetJID() : JID{};
  binary::Node receipt{"receipt", {{"id", id}, {"type", msgType}, {"to", own.ToNonAD()}}, {}};
  if (auto r = sendNodeAndGetData(ctx, receipt); !r) return fail(r.error());
  return util::ok();
}

}  // namespace parlo
