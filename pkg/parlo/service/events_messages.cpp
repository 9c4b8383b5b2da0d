// Cases of the message events.
#include "parlo/client.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/myclient.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

namespace {

void historySync(EventCase& c, const ev::HistorySync& e) {
  const std::string kind =
      e.Data ? WAWebProtobufsHistorySync::HistorySync_HistorySyncType_Name(e.Data->synctype()) : std::string();
  c.log.LogInfo("[{}] History sync event received {}", c.m.userID, kind);
  c.deliver("HistorySync");
}

}  // namespace

void addMessageCases(EventTable& t) { t.on<ev::HistorySync, historySync>(); }

}  // namespace meridian::parlo_service
