// Contact display names: push names seen on messages and in history sync, and verified
// business names. Each stored change is announced once.
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace parlo {

// Stores name under user and, if that changed something, under the user's other JID too, then
// dispatches one event. The write for user decides alone: if it fails or changes nothing, the call
// ends before the other JID is touched.
void AccountQueries::storeNameChange(const Context& ctx, bool business, const types::JID& user,
                                     const types::JID& userAlt, const std::optional<types::MessageInfo>& info,
                                     const std::string& name) {
  auto contacts = core_.store()->Contacts();
  if (!contacts) return;
  auto put = [&](const types::JID& jid) {
    return business ? contacts->PutBusinessName(ctx, jid, name) : contacts->PutPushName(ctx, jid, name);
  };
  auto logFailure = [&](const types::JID& jid, const Error& err) {
    if (business) {
      core_.log()->Errorf("Failed to save business name of {} in device store: {}", jid.String(), err.message());
    } else {
      core_.log()->Errorf("Failed to save push name of {} in device store: {}", jid.String(), err.message());
    }
  };
  auto changed = put(user);
  if (!changed) {
    logFailure(user, changed.error());
    return;
  }
  if (!changed->Changed) return;
  types::JID alt = userAlt.ToNonAD();
  if (alt.IsEmpty()) {
    // The store is asked only when the caller gave no alternative; a failed lookup leaves alt
    // empty and the second write is skipped.
    auto found = core_.store()->GetAltJID(ctx, user);
    if (found) alt = *found;
  }
  if (!alt.IsEmpty()) {
    // A failure here is logged but does not hold back the event, since the name under user is
    // already stored.
    if (auto r = put(alt); !r) logFailure(alt, r.error());
  }
  if (business) {
    core_.log()->Debugf("Business name of {} changed from {} to {}, dispatching event", user.String(),
                        changed->Previous, name);
    core_.dispatchEvent(types::events::BusinessName{user, info, changed->Previous, name});
  } else {
    core_.log()->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(), changed->Previous,
                        name);
    // Both events report the previous name found under user; only this one also carries alt, which
    // may be empty.
    core_.dispatchEvent(types::events::PushName{user, alt, info, changed->Previous, name});
  }
}

void AccountQueries::updatePushName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                                    const std::optional<types::MessageInfo>& info, const std::string& name) {
  // The user JID goes through ToNonAD here, while updateBusinessName passes it on as given.
  storeNameChange(ctx, false, user.ToNonAD(), userAlt, info, name);
}

void AccountQueries::updateBusinessName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                                        const std::optional<types::MessageInfo>& info, const std::string& name) {
  storeNameChange(ctx, true, user, userAlt, info, name);
}

// Bulk counterpart of storeNameChange for history sync: each name is written only under the JID in
// its entry, and a change is logged without an event. A bad entry or a failed write is logged and
// the loop goes on, so one failure does not cost the remaining names.
void AccountQueries::handleHistoricalPushNames(const Context& ctx,
                                               const std::vector<WAWebProtobufsHistorySync::Pushname>& names) {
  auto contacts = core_.store()->Contacts();
  if (!contacts) return;
  core_.log()->Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    // A bare "-" is not stored, so a name already in the store stays as it is.
    if (entry.pushname() == "-") continue;
    auto jid = types::ParseJID(entry.id());
    if (!jid) {
      core_.log()->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.id(),
                         jid.error().message());
      continue;
    }
    auto changed = contacts->PutPushName(ctx, *jid, entry.pushname());
    if (!changed) {
      core_.log()->Warnf("Failed to store push name of {} from history sync: {}", jid->String(),
                         changed.error().message());
    } else if (changed->Changed) {
      core_.log()->Debugf("Got push name {} for {} in history sync", entry.pushname(), jid->String());
    }
  }
}

}  // namespace parlo
