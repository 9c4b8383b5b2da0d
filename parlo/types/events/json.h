#pragma once

// The JSON form of every event, compiled once with the payload schemas so callers need not
// include them.
#include <boost/json/value.hpp>

#include "parlo/types/events/events.h"

namespace parlo::types::events {

#define PARLO_EVENT_TO_JSON(T) boost::json::value ToJSON(const T& event);
PARLO_EVENT_TYPES(PARLO_EVENT_TO_JSON)
#undef PARLO_EVENT_TO_JSON

}  // namespace parlo::types::events
