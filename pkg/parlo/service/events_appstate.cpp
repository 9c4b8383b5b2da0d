// Cases of the app-state events: calls, labels, archive.
#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "parlo/client.h"
#include "pkg/label/repository.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/myclient.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

namespace {

void appState(EventCase& c, const ev::AppState&) {
  c.log.LogInfo("[{}] App state event received {}", c.m.userID, encodeJson(c.json(c.evt), false));
  c.skip();
}

std::string recordText(EventCase& c) { return encodeJson(c.json(c.evt), false); }

void callOffer(EventCase& c, const ev::CallOffer& e) {
  auto& m = c.m;
  const instance::Instance inst = m.Instance();
  if (!inst.RejectCall) {
    c.log.LogInfo("[{}] Got call offer {}", m.userID, recordText(c));
    c.deliver("CallOffer");
    return;
  }
  c.log.LogInfo("[{}] Auto-rejecting call from {}", m.userID, e.CallCreator.String());
  // The call keeps ringing on the caller's side when this fails: the log says so, and the
  // message below still goes, since it may reach the caller where the rejection did not.
  if (auto r = m.WAClient->RejectCall(parlo::util::Context(), e.CallCreator, e.CallID); !r)
    c.log.LogError("[{}] Failed to reject call from {}: {}", m.userID, e.CallCreator.String(), r.error().message());
  if (inst.MsgRejectCall.empty()) return;
  WAWebProtobufsE2E::Message msg;
  msg.mutable_extendedtextmessage()->set_text(inst.MsgRejectCall);
  auto [resp, err] = m.WAClient->SendMessage(parlo::util::Context(), e.CallCreator, msg);
  if (err)
    c.log.LogError("[{}] Failed to send reject call message: {}", m.userID, err->message());
  else
    c.log.LogInfo("[{}] Sent reject call message to {}", m.userID, e.CallCreator.String());
}

template <class T>
void logged(EventCase& c, const T&) {
  const char* what = nullptr;
  const char* event = nullptr;
  if constexpr (std::is_same_v<T, ev::CallOfferNotice>) {
    what = "[{}] Got call offer notice {}";
    event = "CallOfferNotice";
  } else if constexpr (std::is_same_v<T, ev::CallAccept>) {
    what = "[{}] Got call accept {}";
    event = "CallAccept";
  } else if constexpr (std::is_same_v<T, ev::CallTerminate>) {
    what = "[{}] Got call terminate {}";
    event = "CallTerminate";
  } else if constexpr (std::is_same_v<T, ev::CallRelayLatency>) {
    what = "[{}] Got call relay latency {}";
    event = "CallRelayLatency";
  } else if constexpr (std::is_same_v<T, ev::LabelAssociationChat>) {
    what = "[{}] Label association chat received {}";
    event = "LabelAssociationChat";
  } else {
    static_assert(std::is_same_v<T, ev::LabelAssociationMessage>);
    what = "[{}] Label association message received {}";
    event = "LabelAssociationMessage";
  }
  c.log.LogInfo(fmt::runtime(what), c.m.userID, recordText(c));
  c.deliver(event);
}

// A deleted label leaves the table, so the label list shows what the account has.
void storeLabel(MyClient& m, logger::Logger& log, const ev::LabelEdit& e) {
  auto* labels = m.context.stores.labels;
  if (labels == nullptr) return;
  auto r = e.Action && e.Action->deleted()
               ? labels->DeleteByLabelID(m.userID, e.LabelID)
               : labels->UpsertLabel({"", m.userID, e.LabelID, e.Action ? e.Action->name() : std::string(),
                                      std::to_string(e.Action ? e.Action->color() : 0),
                                      std::to_string(e.Action ? e.Action->predefinedid() : 0)});
  if (!r) log.LogError("[{}] Failed to upsert label: {}", m.userID, r.error().message());
}

void labelEdit(EventCase& c, const ev::LabelEdit& e) {
  c.log.LogInfo("[{}] Got label edit {}", c.m.userID, e.Action ? e.Action->ShortDebugString() : std::string("<nil>"));
  storeLabel(c.m, c.log, e);
  c.deliver("LabelEdit");
}

void archive(EventCase& c, const ev::Archive&) {
  // The data is an object of the handler's own, written with its members sorted like every
  // such object; the archive action inside keeps its record order.
  auto& data = c.env.data();
  std::vector<std::string> names;
  for (const auto& kv : data) names.emplace_back(kv.key());
  std::sort(names.begin(), names.end());
  boost::json::object sorted;
  for (const auto& n : names) sorted.emplace(n, std::move(data.at(n)));
  data = std::move(sorted);
  c.log.LogInfo("[{}] Chat archived", c.m.userID);
  c.deliver("Archive");
}

}  // namespace

void MyClient::fullSyncEvent(const parlo::Event& evt) {
  // The account's name may first arrive in a full sync (a device linked to an account that
  // has one): the "Connected" that waited for it follows as after any later change of it.
  if (std::any_cast<ev::PushNameSetting>(&evt) != nullptr) {
    (void)myEventHandler(evt);
    return;
  }
  const auto* e = std::any_cast<ev::LabelEdit>(&evt);
  if (e == nullptr) return;
  auto& log = context.log(userID);
  try {
    storeLabel(*this, log, *e);
  } catch (const std::exception& ex) {
    log.LogError("[{}] Panic while storing a label of a full sync: {}", userID, ex.what());
  }
}

void addAppStateCases(EventTable& t) {
  t.on<ev::AppState, appState>();
  t.on<ev::CallOffer, callOffer>();
  t.on<ev::CallOfferNotice, logged<ev::CallOfferNotice>>();
  t.on<ev::CallAccept, logged<ev::CallAccept>>();
  t.on<ev::CallTerminate, logged<ev::CallTerminate>>();
  t.on<ev::CallRelayLatency, logged<ev::CallRelayLatency>>();
  t.on<ev::LabelEdit, labelEdit>();
  t.on<ev::LabelAssociationChat, logged<ev::LabelAssociationChat>>();
  t.on<ev::LabelAssociationMessage, logged<ev::LabelAssociationMessage>>();
  t.on<ev::Archive, archive>();
}

}  // namespace meridian::parlo_service
