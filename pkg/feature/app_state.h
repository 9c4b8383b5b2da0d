#pragma once

#include <string>

#include "parlo/appstate/appstate.h"
#include "parlo/types/time.h"
#include "parlo/util/error.h"
#include "pkg/feature/client_check.h"

namespace meridian::feature {

// Sends one app-state change of the chat and label features, stamped with the current time,
// and returns that time. A change the service accepted is a success even when the client's
// follow-up sync of the collection failed (that is logged as a warning): the change is in
// effect and sending it again would apply it twice.
parlo::util::Result<parlo::types::Time> sendAppState(const Services& s, parlo::Client& client,
                                                     const std::string& instanceId, parlo::appstate::PatchInfo patch);

// The outcome of an app-state send as the features answer it: success when the service
// accepted the change and only the follow-up sync failed (logged as a warning).
parlo::util::Result<void> acceptedChange(const Services& s, const std::string& instanceId,
                                         parlo::util::Result<void> sent);

}  // namespace meridian::feature
