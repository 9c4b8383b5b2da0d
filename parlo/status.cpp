// Who sees a status post: the account's status privacy lists and the audience they imply.
#include <algorithm>

#include "parlo/client.h"
#include "parlo/internal/send.h"

namespace parlo {

using types::JID;

namespace {

// Stands in when there is nothing to read from the server: one contacts list that names no users
// and is flagged as default, so callers still find a list to decide by.
std::vector<types::StatusPrivacy> defaultStatusPrivacy() {
  return {types::StatusPrivacy{std::string(types::StatusPrivacyTypeContacts), {}, true}};
}

}  // namespace

Result<std::vector<types::StatusPrivacy>> Client::GetStatusPrivacy(const Context& ctx) {
  auto resp = sendIQ(ctx, serverQuery("status", InfoQueryType::Get, binary::Node{"privacy", {}, {}}));
  if (!resp) {
    // A not-found reply counts as no lists configured; other errors go back to the caller.
    if (resp.error().is(ErrIQNotFound)) return defaultStatusPrivacy();
    return util::fail(resp.error());
  }
  auto privacy = (*resp)->GetOptionalChildByTag({"privacy"});
  if (!privacy.found) return defaultStatusPrivacy();
  std::vector<types::StatusPrivacy> out;
  for (const auto& list : privacy.node.GetChildren()) {
    if (list.Tag != "list") continue;
    auto ag = list.AttrGetter();
    types::StatusPrivacy p;
    p.IsDefault = ag.OptionalBool("default");
    p.Type = ag.String("type");
    for (const auto& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      auto [jid, ok] = user.AttrGetter().GetJID("jid", false);
      // A user entry whose jid can't be read is skipped, while a bad attribute on the list itself
      // fails the whole call below.
      if (ok) p.List.push_back(jid);
    }
    out.push_back(std::move(p));
    // Keeps the default list in front, where getStatusBroadcastRecipients looks: A, B (default), C
    // comes out as B, A, C. With none flagged, the first list received stays in front.
    if (out.back().IsDefault) std::swap(out.front(), out.back());
    if (!ag.OK()) return util::fail(*ag.Error());
  }
  if (out.empty()) return defaultStatusPrivacy();
  return out;
}

Result<std::vector<JID>> Sender::getStatusBroadcastRecipients(const Context& ctx) {
  auto lists = core_.getStatusPrivacy(ctx);
  if (!lists) return util::fail(Error::wrap("failed to get status privacy", lists.error()));
  // The front list alone decides, so the result must hold at least one; GetStatusPrivacy gives its
  // default instead of an empty vector.
  const types::StatusPrivacy& decides = lists->front();
  if (decides.Type == types::StatusPrivacyTypeWhitelist) return decides.List;
  auto contacts = core_.store()->Contacts()->GetAllContacts(ctx);
  if (!contacts) return util::fail(Error::wrap("failed to get contact list from db", contacts.error()));
  std::vector<JID> excluded;
  // Stays empty for other types, which therefore reach every contact that has a full name.
  if (decides.Type == types::StatusPrivacyTypeBlacklist) excluded = decides.List;
  std::vector<JID> out;
  for (const auto& [jid, info] : *contacts) {
    if (info.FullName.empty()) continue;
    if (std::find(excluded.begin(), excluded.end(), jid) != excluded.end()) continue;
    out.push_back(jid);
  }
  return out;
}

Result<std::vector<JID>> Sender::getBroadcastListParticipants(const Context& ctx, const JID& jid) {
  if (jid != types::StatusBroadcastJID) return util::fail(Error(ErrBroadcastListUnsupported));
  auto recipients = getStatusBroadcastRecipients(ctx);
  if (!recipients) return util::fail(recipients.error());
  const auto own = core_.store()->ID();
  if (!own) return util::fail(Error(ErrNotLoggedIn));
  const JID self = own->ToNonAD();
  // Compares the user part only, so an own entry with another device or server still counts and
  // the account isn't added twice.
  const bool hasSelf =
      std::any_of(recipients->begin(), recipients->end(), [&](const JID& r) { return r.User == self.User; });
  if (!hasSelf) recipients->push_back(self);
  return recipients;
}

}  // namespace parlo
