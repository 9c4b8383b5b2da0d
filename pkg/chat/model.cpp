/*
 * Converts between JSON and the library's message types. Incoming message info is first reduced to
 * a few known fields, with keys renamed to their exact spelling, and then decoded by the library's
 * reader; outgoing send responses are written out field by field.
 */
#include "pkg/chat/model.h"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "parlo/types/json.h"
#include "parlo/util/strconv.h"

namespace meridian::chat {

namespace json = boost::json;

namespace {

// The fields of a message info that the history request carries; the other keys are ignored.
struct KnownMessage {
  parlo::types::JID Chat;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string ID;
  parlo::types::Time Timestamp;
};
// The member names listed here double as the accepted JSON keys, so renaming one changes the
// request format, and a field left out of the list is never filled.
BOOST_DESCRIBE_STRUCT(KnownMessage, (), (Chat, IsFromMe, IsGroup, ID, Timestamp))

}  // namespace

parlo::util::Result<parlo::types::MessageInfo> messageInfoFromJson(const json::value& v) {
  if (!v.is_object()) {
    return parlo::util::fail(
        parlo::util::Error("json: cannot unmarshal value into field messageInfo of type MessageInfo"));
  }
  json::object named;
  for (const auto& [key, value] : v.get_object()) {
    boost::mp11::mp_for_each<boost::describe::describe_members<KnownMessage, boost::describe::mod_public>>([&](auto m) {
      // Keys take the member's spelling, so "ISFROMME" is stored as "IsFromMe". With both "chat"
      // and "Chat" present, the later one overwrites the earlier; a key that matches no member is
      // dropped.
      if (parlo::util::AsciiEqualFold(m.name, key)) named[m.name] = value;
    });
  }
  KnownMessage known;
  if (auto r = parlo::types::FromJSON(json::value(std::move(named)), known); !r) {
    return parlo::util::fail(parlo::util::Error::wrap("json: cannot unmarshal field messageInfo", r.error()));
  }
  // Fields not copied here keep MessageInfo's defaults, whatever the body held.
  parlo::types::MessageInfo info;
  info.Chat = known.Chat;
  info.IsFromMe = known.IsFromMe;
  info.IsGroup = known.IsGroup;
  info.ID = known.ID;
  info.Timestamp = known.Timestamp;
  return info;
}

json::value toJson(const parlo::SendResponse& r) {
  const auto& t = r.DebugTimings;
  // Timings go out as integer nanosecond counts: 5 ms becomes 5000000.
  auto ns = [](parlo::util::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  return json::object{{"Timestamp", r.Timestamp.RFC3339()},
                      {"ID", r.ID},
                      {"ServerID", r.ServerID},
                      {"DebugTimings",
                       {{"LIDFetch", ns(t.LIDFetch)},
                        {"Queue", ns(t.Queue)},
                        {"Marshal", ns(t.Marshal)},
                        {"GetParticipants", ns(t.GetParticipants)},
                        {"GetDevices", ns(t.GetDevices)},
                        {"GroupEncrypt", ns(t.GroupEncrypt)},
                        {"PeerEncrypt", ns(t.PeerEncrypt)},
                        {"Send", ns(t.Send)},
                        {"Resp", ns(t.Resp)},
                        {"Retry", ns(t.Retry)}}},
                      {"Sender", r.Sender.String()}};
}

}  // namespace meridian::chat
