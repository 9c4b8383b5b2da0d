#include "pkg/parlo/service/myclient.h"

#include <cstdlib>
#include <exception>
#include <typeindex>
#include <unordered_map>

#include <boost/json.hpp>

#include "parlo/types/events/json.h"
#include "parlo/types/json.h"
#include "pkg/instance/service.h"
#include "pkg/parlo/service/envelope.h"
#include "pkg/parlo/service/runtime.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

namespace {

// The name and JSON form of every catalogue event, by its type.
struct EventForm {
  std::string name;
  boost::json::value (*json)(const parlo::Event&);
};
const std::unordered_map<std::type_index, EventForm>& eventForms() {
  static const auto forms = [] {
    std::unordered_map<std::type_index, EventForm> m;
#define PARLO_EVENT_FORM(T) \
  m.emplace(std::type_index(typeid(ev::T)),   \
            EventForm{#T, [](const parlo::Event& e) { return ev::ToJSON(std::any_cast<const ev::T&>(e)); }});
    PARLO_EVENT_TYPES(PARLO_EVENT_FORM)
#undef PARLO_EVENT_FORM
    return m;
  }();
  return forms;
}

const EventForm* formOf(const parlo::Event& e) {
  auto it = eventForms().find(std::type_index(e.type()));
  return it == eventForms().end() ? nullptr : &it->second;
}

std::string passkeyPublicURL() {
  const char* v = std::getenv("PASSKEY_PUBLIC_URL");
  return v == nullptr || *v == '\0' ? std::string("<SET_PASSKEY_PUBLIC_URL>") : std::string(v);
}

}  // namespace

MyClient::MyClient(parloService& svc, std::shared_ptr<parlo::Client> client, instance::Instance inst,
                   std::vector<std::string> subscriptions)
    : service(svc), WAClient(std::move(client)), userID(inst.Id), token(inst.Token) {
  updateSettings(std::move(inst), std::move(subscriptions));
}

instance::Instance MyClient::Instance() const {
  std::lock_guard lk(mu_);
  return instance_;
}

void MyClient::setInstance(instance::Instance i) {
  std::lock_guard lk(mu_);
  instance_ = std::move(i);
}

void MyClient::updateSettings(instance::Instance i, std::vector<std::string> subscriptions) {
  std::lock_guard lk(mu_);
  webhookUrl_ = i.Webhook;
  rabbitmqEnable_ = i.RabbitmqEnable;
  natsEnable_ = i.NatsEnable;
  websocketEnable_ = i.WebSocketEnable;
  subscriptions_ = std::move(subscriptions);
  instance_ = std::move(i);
}

std::vector<std::string> MyClient::subscriptions() const {
  std::lock_guard lk(mu_);
  return subscriptions_;
}

bool MyClient::linked() const { return WAClient && WAClient->Store && WAClient->Store->ID().has_value(); }

bool MyClient::dispatch(Envelope& env, const std::string& tokenOverride) {
  auto& log = service.log(userID);
  const instance::Instance inst = Instance();
  env.set("instanceToken", boost::json::string(tokenOverride.empty() ? token : tokenOverride));
  env.set("instanceId", boost::json::string(userID));
  env.set("instanceName", boost::json::string(inst.Name));
  std::string json;
  try {
    json = env.encode();
  } catch (const std::exception&) {
    log.LogError("[{}] Failed to marshal JSON for queue", userID);
    return false;
  }
  const auto* e = env.get("event");
  const std::string eventText = e != nullptr && e->is_string() ? std::string(e->get_string()) : "";
  const std::string queue = instanceQueueName(userID, eventText);
  const std::string name = env.eventName();
  log.LogInfo("[{}] ===== DISPATCHING WEBHOOK ===== Event: {}, Queue: {}, DataSize: {} bytes", userID, name, queue,
              json.size());
  service.deliver(inst, eventText, queue, std::move(json));
  return true;
}

void MyClient::myEventHandler(const parlo::Event& evt) {
  // A failing case must not take the client's dispatch down with it; the event is lost.
  try {
    handle(evt);
  } catch (const std::exception& ex) {
    service.log(userID).LogError("[{}] Panic in event handler: {}", userID, ex.what());
  } catch (...) {
    service.log(userID).LogError("[{}] Panic in event handler", userID);
  }
}

void MyClient::handle(const parlo::Event& evt) {
  auto& log = service.log(userID);
  auto& repo = service.repo();
  const auto& cfg = service.config();
  const EventForm* form = evt.has_value() ? formOf(evt) : nullptr;
  Envelope env(form != nullptr ? form->json(evt) : boost::json::value(boost::json::object()));
  auto skip = [&] { log.LogWarn("[{}] ===== WEBHOOK SKIPPED ===== doWebhook=false", userID); };
  auto deliver = [&](const char* name) {
    env.set("event", boost::json::string(name));
    dispatch(env);
  };
  auto updateConnected = [&](bool connected, const std::string& reason) {
    changeInstance([&](instance::Instance& i) {
      i.Connected = connected;
      i.DisconnectReason = reason;
    });
    if (auto r = repo.UpdateConnected(userID, connected, reason); !r)
      log.LogError("[{}] Error updating instance: {}", userID, r.error().message());
  };
  auto forgetUserInfo = [&] {
    service.userInfoCache().erase(Instance().Token);
    log.LogInfo("[{}] User info cache entry cleared", userID);
  };
  const std::string pushName = WAClient && WAClient->Store ? WAClient->Store->PushName() : std::string();
  const std::string ownJid = WAClient && WAClient->Store ? WAClient->Store->GetJID().String() : std::string();

  if (!evt.has_value() || form == nullptr) {
    log.LogWarn("[{}] Unhandled event {}: {}", userID, evt.has_value() ? evt.type().name() : "<nil>", "{}");
    return;
  }
  const std::type_index t(evt.type());

  if (t == typeid(ev::Connected) || t == typeid(ev::PushNameSetting)) {
    log.LogInfo("[{}] events.Connected to Whatsapp for user '{}'", userID, pushName);
    if (pushName.empty()) return skip();
    env.set("event", boost::json::string("Connected"));
    auto& data = env.reencodeData();
    data["status"] = "open";
    data["jid"] = ownJid;
    data["pushName"] = pushName;
    if (Instance().AlwaysOnline) {
      service.startPresenceTask(shared_from_this());
      if (auto r = WAClient->SendPresence(parlo::util::Context(), std::string(parlo::types::PresenceAvailable)); !r)
        log.LogWarn("[{}] Failed to send available presence {}", userID, r.error().message());
      else
        log.LogWarn("[{}] Marked self as available", userID);
    } else {
      if (auto r = WAClient->SendPresence(parlo::util::Context(), std::string(parlo::types::PresenceUnavailable)); !r)
        log.LogWarn("[{}] Failed to send unavailable presence {}", userID, r.error().message());
      else
        log.LogInfo("[{}] Marked self as unavailable (alwaysOnline=false)", userID);
    }
    updateConnected(true, "");
    if (auto r = repo.UpdateQrcode(userID, ""); !r)
      log.LogError("[{}] Error updating instance: {}", userID, r.error().message());
    dispatch(env);
    return;
  }

  if (t == typeid(ev::PairSuccess)) {
    const auto& e = std::any_cast<const ev::PairSuccess&>(evt);
    env.set("event", boost::json::string("PairSuccess"));
    log.LogInfo("QR Pair Success for user '{}' with JID '{}' - '{}'", userID, e.ID.String(), ownJid);
    auto stored = repo.GetInstanceByID(userID);
    if (!stored) {
      log.LogError("[{}] Error getting instance: {}", userID, stored.error().message());
    } else {
      stored->Qrcode.clear();
      stored->Connected = true;
      stored->DisconnectReason.clear();
      stored->Jid = ownJid;
      log.LogInfo("[{}] Updating JID: {} in Instance: {}", userID, ownJid, stored->Jid);
      log.LogInfo("[{}] Attempting to update instance in DB: {{Id:{} Name:{} Jid:{} Connected:{}}}", userID,
                  stored->Id, stored->Name, stored->Jid, stored->Connected);
      // Only the columns pairing changes: the row may have been edited meanwhile.
      auto r = repo.UpdateJid(userID, stored->Jid);
      if (r) r = repo.UpdateConnected(userID, true, "");
      if (r) r = repo.UpdateQrcode(userID, "");
      if (!r)
        log.LogError("[{}] Error updating instance: {}", userID, r.error().message());
      else
        log.LogInfo("[{}] Instance successfully updated", userID);
    }
    if (auto cached = service.userInfoCache().get(token)) {
      cached->m["Jid"] = e.ID.String();
      service.userInfoCache().setNoExpiry(cached->Get("Token"), *cached);
      log.LogInfo("[{}] User information set for user '{}'", userID, cached->Get("Id"));
    } else {
      log.LogWarn("[{}] No user info cached on pairing?", userID);
    }
    auto& data = env.reencodeData();
    data["status"] = "open";
    data["jid"] = ownJid;
    if (!pushName.empty()) data["pushName"] = pushName;
    service.PasskeyCeremonyStore().Clear(userID);
    dispatch(env);
    return;
  }

  if (t == typeid(ev::LoggedOut)) {
    const auto& e = std::any_cast<const ev::LoggedOut&>(evt);
    const std::string reason = ev::String(e.Reason);
    env.set("event", boost::json::string("LoggedOut"));
    log.LogInfo("[{}] Logged out for reason {}", userID, reason);
    forgetUserInfo();
    updateConnected(false, reason);
    env.reencodeData()["reason"] = reason;
    const instance::Instance inst = Instance();
    env.set("instanceToken", boost::json::string(inst.Token));
    env.set("instanceId", boost::json::string(userID));
    env.set("instanceName", boost::json::string(inst.Name));
    std::string json;
    try {
      json = env.encode();
    } catch (const std::exception&) {
      log.LogError("[{}] Failed to marshal JSON for LoggedOut event", userID);
    }
    if (!json.empty()) {
      const std::string queue = instanceQueueName(userID, "LoggedOut");
      log.LogInfo("[{}] ===== DISPATCHING LOGGEDOUT EVENT ===== Queue: {}", userID, queue);
      if (cfg.AmqpGlobalEnabled || cfg.NatsGlobalEnabled)
        log.LogInfo("[{}] Sending LoggedOut to global queues - AMQP: {}, NATS: {}", userID, cfg.AmqpGlobalEnabled,
                    cfg.NatsGlobalEnabled);
      service.deliver(inst, "LoggedOut", queue, std::move(json));
    }
    // The client task stops the client and starts the instance over; the dispatch task must
    // not hold the raise forever when no task takes it.
    service.spawn([svc = &service, id = userID] { svc->raiseKill(id); });
    return;
  }

  if (t == typeid(ev::Disconnected)) {
    forgetUserInfo();
    updateConnected(false, "Disconnected emitted because the websocket is closed by the server.");
    service.spawn([svc = &service, id = userID] {
      svc->log(id).LogInfo("[{}] Disconnected detected, restarting instance", id);
      if (auto r = svc->ReconnectClient(id); !r) svc->log(id).LogError("[{}] Failed to restart instance: {}", id,
                                                                        r.error().message());
    });
    return deliver("Disconnected");
  }

  if (t == typeid(ev::ConnectFailure)) {
    const auto& e = std::any_cast<const ev::ConnectFailure&>(evt);
    const std::string reason = ev::String(e.Reason);
    log.LogInfo("[{}] Connection failed with reason {}", userID, reason);
    forgetUserInfo();
    updateConnected(false, reason);
    return deliver("ConnectFailure");
  }

  if (t == typeid(ev::TemporaryBan)) {
    const auto& e = std::any_cast<const ev::TemporaryBan&>(evt);
    const std::string reason = ev::String(e.Code);
    log.LogInfo("[{}] User received temporary ban for {}", userID, reason);
    env.set("event", boost::json::string("TemporaryBan"));
    auto& data = env.reencodeData();
    data["reason"] = reason;
    data["expire"] = static_cast<int64_t>(e.Expire.count());
    dispatch(env);
    return;
  }

  if (t == typeid(ev::StreamReplaced)) {
    log.LogInfo("[{}] Received StreamReplaced event", userID);
    return;
  }

  if (t == typeid(ev::QR)) {
    handleQRCodes(std::any_cast<const ev::QR&>(evt).Codes);
    return;
  }

  if (t == typeid(ev::AppStateSyncComplete)) {
    const auto& e = std::any_cast<const ev::AppStateSyncComplete&>(evt);
    if (!pushName.empty() && e.Name == "critical_block") {
      if (auto r = WAClient->SendPresence(parlo::util::Context(), std::string(parlo::types::PresenceUnavailable)); !r)
        log.LogWarn("[{}] Failed to send unavailable presence {}", userID, r.error().message());
      else
        log.LogWarn("[{}] Marked self as unavailable", userID);
    }
    return skip();
  }

  if (t == typeid(ev::PairPasskeyRequest)) {
    const auto& e = std::any_cast<const ev::PairPasskeyRequest&>(evt);
    auto& store = service.PasskeyCeremonyStore();
    std::string publicKey;
    try {
      publicKey = e.PublicKey ? encodeJson(parlo::types::ToJSON(*e.PublicKey), false) : "null";
    } catch (const std::exception& ex) {
      log.LogError("[{}] Failed to marshal passkey publicKey: {}", userID, ex.what());
      store.SetError(userID, "failed to encode passkey challenge");
      return;
    }
    const std::string ceremonyToken = store.Start(userID, publicKey);
    const std::string base = passkeyPublicURL();
    log.LogInfo("[{}] Passkey required: open the link of the \"PasskeyRequest\" event in a browser with the "
                "Meridian Passkey Helper extension (ceremony page {})",
                userID, base);
    boost::json::object data;
    data["ceremonyToken"] = ceremonyToken;
    data["openUrl"] = instance::buildPasskeyOpenURL(service.options().webClientHost, ceremonyToken);
    data["stage"] = "challenge";
    env.set("data", std::move(data));
    env.reencodeData();
    return deliver("PasskeyRequest");
  }

  if (t == typeid(ev::PairPasskeyConfirmation)) {
    const auto& e = std::any_cast<const ev::PairPasskeyConfirmation&>(evt);
    service.PasskeyCeremonyStore().SetConfirmation(userID, e.Code, false);
    log.LogInfo("[{}] Passkey confirmation code received (skipHandoffUX from server={}, forced to manual)", userID,
                e.SkipHandoffUX);
    boost::json::object data;
    data["code"] = e.Code;
    data["stage"] = "confirmation";
    env.set("data", std::move(data));
    env.reencodeData();
    return deliver("PasskeyConfirmation");
  }

  if (t == typeid(ev::PairPasskeyError)) {
    const auto& e = std::any_cast<const ev::PairPasskeyError&>(evt);
    const std::string text = e.Error && !e.Error->message().empty() ? e.Error->message() : "unknown passkey error";
    service.PasskeyCeremonyStore().SetError(userID, text);
    log.LogError("[{}] Passkey pairing error (continuation={}): {}", userID, e.Continuation, text);
    boost::json::object data;
    data["error"] = text;
    data["stage"] = "error";
    env.set("data", std::move(data));
    env.reencodeData();
    return deliver("PasskeyError");
  }

  // Published as they are.
  static const std::unordered_map<std::type_index, const char*> plain = {
      {typeid(ev::Contact), "Contact"},
      {typeid(ev::PushName), "PushName"},
      {typeid(ev::Picture), "Picture"},
      {typeid(ev::UserAbout), "UserAbout"},
      {typeid(ev::GroupInfo), "GroupInfo"},
      {typeid(ev::JoinedGroup), "JoinedGroup"},
      {typeid(ev::NewsletterJoin), "NewsletterJoin"},
      {typeid(ev::NewsletterLeave), "NewsletterLeave"},
      {typeid(ev::OfflineSyncCompleted), "OfflineSyncCompleted"},
  };
  if (auto it = plain.find(t); it != plain.end()) return deliver(it->second);

  if (t == typeid(ev::HistorySync)) {
    const auto& e = std::any_cast<const ev::HistorySync&>(evt);
    const std::string kind =
        e.Data ? WAWebProtobufsHistorySync::HistorySync_HistorySyncType_Name(e.Data->synctype()) : std::string();
    log.LogInfo("[{}] History sync event received {}", userID, kind);
    return deliver("HistorySync");
  }
  if (t == typeid(ev::AppState)) {
    log.LogInfo("[{}] App state event received {}", userID, encodeJson(form->json(evt), false));
    return skip();
  }
  if (t == typeid(ev::IdentityChange)) return skip();

  log.LogWarn("[{}] Unhandled event {}: {}", userID, form->name, encodeJson(form->json(evt), false));
}

}  // namespace meridian::parlo_service
