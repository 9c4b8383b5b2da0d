// Contact display names: push names seen on messages and in history sync, and verified
// business names. Each stored change is announced once.
#include "parlo/client.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace parlo {

void Client::storeNameChange(const Context& ctx, bool business, const types::JID& user, const types::JID& userAlt,
                             const std::optional<types::MessageInfo>& info, const std::string& name) {
  auto contacts = Store->Contacts();
  if (!contacts) return;
  auto put = [&](const types::JID& jid) {
    return business ? contacts->PutBusinessName(ctx, jid, name) : contacts->PutPushName(ctx, jid, name);
  };
  auto logFailure = [&](const types::JID& jid, const Error& err) {
    if (business) {
      Log->Errorf("Failed to save business name of {} in device store: {}", jid.String(), err.message());
    } else {
      Log->Errorf("Failed to save push name of {} in device store: {}", jid.String(), err.message());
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
    auto found = Store->GetAltJID(ctx, user);
    if (found) alt = *found;
  }
  if (!alt.IsEmpty()) {
    if (auto r = put(alt); !r) logFailure(alt, r.error());
  }
  if (business) {
    Log->Debugf("Business name of {} changed from {} to {}, dispatching event", user.String(), changed->Previous, name);
    dispatchEvent(types::events::BusinessName{user, info, changed->Previous, name});
  } else {
    Log->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(), changed->Previous, name);
    dispatchEvent(types::events::PushName{user, alt, info, changed->Previous, name});
  }
}

void Client::updatePushName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                            const std::optional<types::MessageInfo>& info, const std::string& name) {
  storeNameChange(ctx, false, user.ToNonAD(), userAlt, info, name);
}

void Client::updateBusinessName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                                const std::optional<types::MessageInfo>& info, const std::string& name) {
  storeNameChange(ctx, true, user, userAlt, info, name);
}

void Client::handleHistoricalPushNames(const Context& ctx,
                                       const std::vector<WAWebProtobufsHistorySync::Pushname>& names) {
  auto contacts = Store->Contacts();
  if (!contacts) return;
  Log->Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    if (entry.pushname() == "-") continue;
    auto jid = types::ParseJID(entry.id());
    if (!jid) {
      Log->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.id(), jid.error().message());
      continue;
    }
    auto changed = contacts->PutPushName(ctx, *jid, entry.pushname());
    if (!changed) {
      Log->Warnf("Failed to store push name of {} from history sync: {}", jid->String(), changed.error().message());
    } else if (changed->Changed) {
      Log->Debugf("Got push name {} for {} in history sync", entry.pushname(), jid->String());
    }
  }
}

}  // namespace parlo
