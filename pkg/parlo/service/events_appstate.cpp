// Cases of the app-state events: calls, labels, archive.
#include "parlo/client.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/myclient.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

namespace {

void appState(EventCase& c, const ev::AppState&) {
  c.log.LogInfo("[{}] App state event received {}", c.m.userID, encodeJson(c.json(c.evt), false));
  c.skip();
}

}  // namespace

void addAppStateCases(EventTable& t) { t.on<ev::AppState, appState>(); }

}  // namespace meridian::parlo_service
