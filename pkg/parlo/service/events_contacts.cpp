// Cases of the contact, name and group events.
#include "parlo/client.h"
#include "pkg/parlo/service/event_cases.h"

namespace meridian::parlo_service {

namespace ev = parlo::types::events;

// Gives each listed event type the name it is published under; these types need no case function
// here. IdentityChange goes through skip instead, so it gets no event name.
void addContactCases(EventTable& t) {
  t.publish<ev::Contact>("Contact");
  t.publish<ev::PushName>("PushName");
  t.publish<ev::Picture>("Picture");
  t.publish<ev::UserAbout>("UserAbout");
  t.publish<ev::GroupInfo>("GroupInfo");
  t.publish<ev::JoinedGroup>("JoinedGroup");
  t.publish<ev::NewsletterJoin>("NewsletterJoin");
  t.publish<ev::NewsletterLeave>("NewsletterLeave");
  t.skip<ev::IdentityChange>();
}

}  // namespace meridian::parlo_service
