// Cases of the connection and pairing events.
#include <exception>

#include <boost/json.hpp>

#include "parlo/types/events/json.h"
#include "parlo/types/json.h"
#include "pkg/config/config.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/passkey/ceremony/open_url.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

namespace {

// Sends the account's presence; `done` is logged as a warning or, when `quiet`, as info.
void sendPresence(EventCase& c, bool available, const char* done, bool quiet = false) {
  const auto presence = available ? parlo::types::PresenceAvailable : parlo::types::PresenceUnavailable;
  // A failed send is only logged and nothing is returned, so callers carry on with storing and
  // publishing.
  if (auto r = c.m.WAClient->SendPresence(parlo::util::Context(), std::string(presence)); !r)
    c.log.LogWarn("[{}] Failed to send {} presence {}", c.m.userID, available ? "available" : "unavailable",
                  r.error().message());
  else if (quiet)
    c.log.LogInfo("[{}] {}", c.m.userID, done);
  else
    c.log.LogWarn("[{}] {}", c.m.userID, done);
}

// The stored record of a connected instance: what a restart reads to bring it back.
void storeConnected(EventCase& c) {
  // The two writes are separate: when clearing the QR code fails, the connected state written
  // before it stays and the caller still goes on.
  c.updateConnected(true, "");
  if (auto r = c.m.context.repo.UpdateQrcode(c.m.userID, ""); !r)
    c.log.LogError("[{}] Error updating instance: {}", c.m.userID, r.error().message());
}

// Serves both Connected and PushNameSetting, which is why it is a template that ignores the event
// itself and works from the name and JID in the case. A connection without a name is stored but
// not published; the later name setting runs the same path again and publishes it.
template <class T>
void connected(EventCase& c, const T&) {
  auto& m = c.m;
  c.log.LogInfo("[{}] events.Connected to Whatsapp for user '{}'", m.userID, c.pushName);
  // The connection is up whether or not the account's name is known yet. The event and the
  // presence need the name: they follow with the push-name setting that brings it.
  if (c.pushName.empty()) {
    storeConnected(c);
    return c.skip();
  }
  // Set explicitly because the event being handled may be a PushNameSetting, which also goes out
  // as "Connected".
  c.env.set("event", boost::json::string("Connected"));
  auto& data = c.env.reencodeData();
  data["status"] = "open";
  data["jid"] = c.ownJid;
  data["pushName"] = c.pushName;
  // The presence is sent before the row is written and the event dispatched, and its failure stops
  // neither. Without AlwaysOnline the account is actively marked unavailable, not just left alone.
  if (m.Instance().AlwaysOnline) {
    m.context.startPresenceTask(m.shared_from_this());
    sendPresence(c, true, "Marked self as available");
  } else {
    sendPresence(c, false, "Marked self as unavailable (alwaysOnline=false)", true);
  }
  storeConnected(c);
  m.dispatch(c.env);
}

// Records a finished pairing in the instance row and the user info cache, ends the passkey
// ceremony and publishes "PairSuccess". A missing row, a failed write or an empty cache is only
// logged: the event goes out in each case.
void pairSuccess(EventCase& c, const ev::PairSuccess& e) {
  auto& m = c.m;
  // Comes before the database work, so a slow or failing write does not delay it.
  m.wakeQRTask();
  auto& repo = m.context.repo;
  const std::string& userID = m.userID;
  c.env.set("event", boost::json::string("PairSuccess"));
  c.log.LogInfo("QR Pair Success for user '{}' with JID '{}' - '{}'", userID, e.ID.String(), c.ownJid);
  auto stored = repo.GetInstanceByID(userID);
  if (!stored) {
    c.log.LogError("[{}] Error getting instance: {}", userID, stored.error().message());
  } else {
    // These changes touch only the record just read, which feeds the JID and the log lines below;
    // the row itself is written column by column.
    stored->Qrcode.clear();
    stored->Connected = true;
    stored->DisconnectReason.clear();
    stored->Jid = c.ownJid;
    c.log.LogInfo("[{}] Updating JID: {} in Instance: {}", userID, c.ownJid, stored->Jid);
    c.log.LogInfo("[{}] Attempting to update instance in DB: {{Id:{} Name:{} Jid:{} Connected:{}}}", userID, stored->Id,
                  stored->Name, stored->Jid, stored->Connected);
    // Only the columns pairing changes: the row may have been edited meanwhile.
    auto r = repo.UpdateJid(userID, stored->Jid);
    // The chain stops at the first failure and logs that one. Nothing is rolled back here: if this
    // update fails, the JID is already stored and the QR code is not cleared.
    if (r) r = repo.UpdateConnected(userID, true, "");
    if (r) r = repo.UpdateQrcode(userID, "");
    if (!r)
      c.log.LogError("[{}] Error updating instance: {}", userID, r.error().message());
    else
      c.log.LogInfo("[{}] Instance successfully updated", userID);
  }
  // Looked up by the client's token and put back under the entry's own Token. Without an entry
  // none is created here.
  if (auto cached = m.context.userInfoCache.get(m.token)) {
    cached->m["Jid"] = e.ID.String();
    m.context.userInfoCache.setNoExpiry(cached->Get("Token"), *cached);
    c.log.LogInfo("[{}] User information set for user '{}'", userID, cached->Get("Id"));
  } else {
    c.log.LogWarn("[{}] No user info cached on pairing?", userID);
  }
  auto& data = c.env.reencodeData();
  data["status"] = "open";
  data["jid"] = c.ownJid;
  // The name may not be known yet at pairing; the member is then left out rather than sent empty.
  if (!c.pushName.empty()) data["pushName"] = c.pushName;
  m.context.ceremonies.Clear(userID);
  m.dispatch(c.env);
}

// The new state is stored and the event published before the kill is raised, because the kill
// stops this client.
void loggedOut(EventCase& c, const ev::LoggedOut& e) {
  auto& m = c.m;
  const std::string reason = ev::String(e.Reason);
  c.log.LogInfo("[{}] Logged out for reason {}", m.userID, reason);
  c.forgetUserInfo();
  c.updateConnected(false, reason);
  m.publishLoggedOut(c.env, reason, m.Instance());
  // The client task stops the client and starts the instance over; the dispatch task must
  // not hold the raise forever when no task takes it.
  m.context.spawn([svc = &m.context, id = m.userID] { svc->raiseKill(id); });
}

// Stores the closed state, then has a separate task restart the instance so that this handler does
// not wait for it. The task takes the service pointer and a copy of the id, not the case, whose
// references are only good while the event is being handled.
void disconnected(EventCase& c, const ev::Disconnected&) {
  c.forgetUserInfo();
  c.updateConnected(false, "Disconnected emitted because the websocket is closed by the server.");
  c.m.context.spawn([svc = &c.m.context, id = c.m.userID] {
    svc->log(id).LogInfo("[{}] Disconnected detected, restarting instance", id);
    if (auto r = svc->reconnect(id); !r)
      svc->log(id).LogError("[{}] Failed to restart instance: {}", id, r.error().message());
  });
  c.deliver("Disconnected");
}

// Unlike a disconnect, this starts no restart: the reason is stored and published, and nothing
// more is done here.
void connectFailure(EventCase& c, const ev::ConnectFailure& e) {
  const std::string reason = ev::String(e.Reason);
  c.log.LogInfo("[{}] Connection failed with reason {}", c.m.userID, reason);
  c.forgetUserInfo();
  c.updateConnected(false, reason);
  c.deliver("ConnectFailure");
}

// Leaves the stored connection state as it is and only publishes the ban, adding the reason as
// text to the event's data.
void temporaryBan(EventCase& c, const ev::TemporaryBan& e) {
  const std::string reason = ev::String(e.Code);
  c.log.LogInfo("[{}] User received temporary ban for {}", c.m.userID, reason);
  c.env.set("event", boost::json::string("TemporaryBan"));
  auto& data = c.env.reencodeData();
  data["reason"] = reason;
  // The plain tick count, in whatever unit the type of Expire has; no conversion is made here.
  data["expire"] = static_cast<int64_t>(e.Expire.count());
  c.m.dispatch(c.env);
}

void streamReplaced(EventCase& c, const ev::StreamReplaced&) {
  c.log.LogInfo("[{}] Received StreamReplaced event", c.m.userID);
}

void qr(EventCase& c, const ev::QR& e) { c.m.handleQRCodes(e.Codes); }

// Only the end of the "critical_block" sync sends a presence, and only once the name is known,
// since the presence needs it. The event is left unpublished either way.
void appStateSyncComplete(EventCase& c, const ev::AppStateSyncComplete& e) {
  if (!c.pushName.empty() && e.Name == "critical_block") sendPresence(c, false, "Marked self as unavailable");
  c.skip();
}

// Opens a passkey ceremony: encodes the challenge, stores it under a new token and publishes a
// link carrying that token. If the encoding throws, the error goes to the ceremony store and
// neither a token nor a "PasskeyRequest" event is produced.
void passkeyRequest(EventCase& c, const ev::PairPasskeyRequest& e) {
  auto& m = c.m;
  auto& store = m.context.ceremonies;
  std::string publicKey;
  try {
    // A request without a key is stored as the JSON text null, not treated as an error.
    publicKey = e.PublicKey ? encodeJson(parlo::types::ToJSON(*e.PublicKey), false) : "null";
  } catch (const std::exception& ex) {
    c.log.LogError("[{}] Failed to marshal passkey publicKey: {}", m.userID, ex.what());
    store.SetError(m.userID, "failed to encode passkey challenge");
    return;
  }
  // Must come before the link is built, which needs the token returned here.
  const std::string ceremonyToken = store.Start(m.userID, publicKey);
  c.log.LogInfo(
      "[{}] Passkey required: open the link of the \"PasskeyRequest\" event in a browser with the "
      "Meridian Passkey Helper extension (ceremony page {})",
      m.userID, m.context.config.PasskeyPublicURL);
  boost::json::object data;
  data["ceremonyToken"] = ceremonyToken;
  data["openUrl"] =
      passkey::ceremony::buildPasskeyOpenURL(m.context.webClientHost, m.context.config.PasskeyPublicURL, ceremonyToken);
  data["stage"] = "challenge";
  // Replaces the event's own JSON form, so subscribers get the token, the link and the stage
  // instead of the raw challenge. The confirmation and error cases below do the same with their
  // own stage.
  c.env.set("data", std::move(data));
  c.env.reencodeData();
  c.deliver("PasskeyRequest");
}

void passkeyConfirmation(EventCase& c, const ev::PairPasskeyConfirmation& e) {
  // The flag is fixed at false whatever the server sent; its SkipHandoffUX value only reaches the
  // log line.
  c.m.context.ceremonies.SetConfirmation(c.m.userID, e.Code, false);
  c.log.LogInfo("[{}] Passkey confirmation code received (skipHandoffUX from server={}, forced to manual)", c.m.userID,
                e.SkipHandoffUX);
  boost::json::object data;
  data["code"] = e.Code;
  data["stage"] = "confirmation";
  c.env.set("data", std::move(data));
  c.env.reencodeData();
  c.deliver("PasskeyConfirmation");
}

void passkeyError(EventCase& c, const ev::PairPasskeyError& e) {
  // A missing error and one with an empty message both become the fixed text, so the store and the
  // event always carry a reason.
  const std::string text = e.Error && !e.Error->message().empty() ? e.Error->message() : "unknown passkey error";
  c.m.context.ceremonies.SetError(c.m.userID, text);
  c.log.LogError("[{}] Passkey pairing error (continuation={}): {}", c.m.userID, e.Continuation, text);
  boost::json::object data;
  data["error"] = text;
  data["stage"] = "error";
  c.env.set("data", std::move(data));
  c.env.reencodeData();
  c.deliver("PasskeyError");
}

}  // namespace

// The table keeps one case per event type, so registering a type again with on() replaces its
// earlier case. OfflineSyncCompleted needs no function: it is published as it is.
void addConnectionCases(EventTable& t) {
  t.on<ev::Connected, connected<ev::Connected>>();
  t.on<ev::PushNameSetting, connected<ev::PushNameSetting>>();
  t.on<ev::PairSuccess, pairSuccess>();
  t.on<ev::LoggedOut, loggedOut>();
  t.on<ev::Disconnected, disconnected>();
  t.on<ev::ConnectFailure, connectFailure>();
  t.on<ev::TemporaryBan, temporaryBan>();
  t.on<ev::StreamReplaced, streamReplaced>();
  t.on<ev::QR, qr>();
  t.on<ev::AppStateSyncComplete, appStateSyncComplete>();
  t.on<ev::PairPasskeyRequest, passkeyRequest>();
  t.on<ev::PairPasskeyConfirmation, passkeyConfirmation>();
  t.on<ev::PairPasskeyError, passkeyError>();
  t.publish<ev::OfflineSyncCompleted>("OfflineSyncCompleted");
}

}  // namespace meridian::parlo_service
