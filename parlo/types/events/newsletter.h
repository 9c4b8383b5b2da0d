/*
 * Describes channel events as plain data structs. Boost.Describe lists their fields for generic
 * code such as the JSON writer, and kJSONFields, where a struct has it, changes how fields are
 * keyed or leaves them out. A new field must also go into the struct's BOOST_DESCRIBE_STRUCT list,
 * or reflection won't see it.
 */
#pragma once

// Channel events.
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/json_keys.h"
#include "parlo/types/newsletter.h"
#include "parlo/types/text_forms.h"
#include "parlo/types/time.h"

namespace parlo::types::events {

// The time and operation name of the service's GraphQL-style notification; never in JSON.
struct MexNotificationData {
  Time Timestamp;
  std::string OpName;
  bool operator==(const MexNotificationData&) const = default;
};
BOOST_DESCRIBE_STRUCT(MexNotificationData, (), (Timestamp, OpName))

struct NewsletterJoin {
  MexNotificationData Mex;
  types::NewsletterMetadata NewsletterMetadata;
  // The empty name with true puts the metadata's fields at the event's own level, as JoinedGroup
  // does with its GroupInfo, while "-" keeps Mex out.
  static constexpr JSONField kJSONFields[] = {{"Mex", "-"}, {"NewsletterMetadata", "", true}};
};
BOOST_DESCRIBE_STRUCT(NewsletterJoin, (), (Mex, NewsletterMetadata))

struct NewsletterLeave {
  MexNotificationData Mex;
  JID ID;
  NewsletterRole Role;
  static constexpr JSONField kJSONFields[] = {{"Mex", "-"}, {"ID", "id"}, {"Role", "role"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterLeave, (), (Mex, ID, Role))

struct NewsletterMuteChange {
  MexNotificationData Mex;
  JID ID;
  NewsletterMuteState Mute;
  static constexpr JSONField kJSONFields[] = {{"Mex", "-"}, {"ID", "id"}, {"Mute", "mute"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterMuteChange, (), (Mex, ID, Mute))

// The service limits this account's reach-out: the kind, whether it is active and until when.
struct NotifyAccountReachoutTimelock {
  MexNotificationData Mex;
  std::string EnforcementType;
  bool IsActive = false;
  UnixSecondsTime TimeEnforcementEnds;
  // The words after the commas leave a key out when its value is empty, false or the zero time, so
  // an inactive limit has no is_active key.
  static constexpr JSONField kJSONFields[] = {{"Mex", "-"},
                                              {"EnforcementType", "enforcement_type,omitempty"},
                                              {"IsActive", "is_active,omitempty"},
                                              {"TimeEnforcementEnds", "time_enforcement_ends,omitzero"}};
};
BOOST_DESCRIBE_STRUCT(NotifyAccountReachoutTimelock, (), (Mex, EnforcementType, IsActive, TimeEnforcementEnds))

struct NewsletterLiveUpdate {
  types::JID JID;
  types::Time Time;
  // An element can be empty, so test each one before reading it.
  std::vector<std::optional<NewsletterMessage>> Messages;
};
BOOST_DESCRIBE_STRUCT(NewsletterLiveUpdate, (), (JID, Time, Messages))

}  // namespace parlo::types::events
