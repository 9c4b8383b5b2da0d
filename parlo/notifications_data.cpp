// Notifications that carry data: contacts' privacy tokens, channel live updates and the
// service's JSON updates about channel membership and reach-out limits.
#include <boost/json.hpp>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/notifications.h"
#include "parlo/types/events/newsletter.h"
#include "parlo/types/json.h"

namespace parlo {

// Stores the contact tokens of one notification, all under a single key: the LID in "sender_lid"
// without its device or, when that is absent, what resolveTCTokenStorageLID gives for the sender.
// Each child of <tokens> stands alone: one with another tag, another type or non-binary content is
// logged and skipped, and those after it are still read.
void Notifications::handlePrivacyTokenNotification(const Context& ctx, const NodePtr& node) {
  if (!core_.store() || !core_.store()->ID()) {
    core_.log()->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto tokens = node->GetOptionalChildByTag({"tokens"});
  if (!tokens.found) {
    core_.log()->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node->AttrGetter();
  const types::JID sender = ag.JID("from");
  types::JID key = ag.OptionalJIDOrEmpty("sender_lid").ToNonAD();
  if (key.IsEmpty()) key = queries_->resolveTCTokenStorageLID(ctx, sender.ToNonAD());
  // One check covers both "from" and "sender_lid", as both were read through the same getter. A
  // failure ends the handling before anything is stored.
  if (auto err = ag.Error()) {
    core_.log()->Warnf("privacy_token notification didn't have a sender ({})", err->message());
    return;
  }
  auto store = core_.store()->PrivacyTokens();
  for (const auto& child : tokens.node.GetChildren()) {
    if (child.Tag != "token") {
      core_.log()->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    const std::string type = cag.String("type");
    if (type != "trusted_contact") {
      core_.log()->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const auto* token = std::get_if<binary::Bytes>(&child.Content);
    if (!token) {
      core_.log()->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const types::Time ts = cag.UnixTime("t");
    // A missing "t" is only logged: the token is still stored, with the zero time.
    if (auto err = cag.Error())
      core_.log()->Warnf("privacy_token notification is missing some fields: {}", err->message());
    store::PrivacyToken rec{key, *token, ts, {}};
    // A missing token store becomes ErrNotLoggedIn here, so it ends in the same log line as a
    // failed write.
    if (auto r = store ? store->PutPrivacyTokens(ctx, {rec}) : util::fail(Error(ErrNotLoggedIn)); !r) {
      core_.log()->Errorf("Failed to save privacy token from {}: {}", key.String(), r.error().message());
    } else {
      core_.log()->Debugf("Received privacy token from {} (ts: {})", key.String(), ts.Unix());
    }
  }
}

namespace {

// The first of the update's known objects under "data" as its event; none when it has none.
// Any known object that does not decode fails the whole update.
Result<std::optional<Event>> mexEvent(const boost::json::value& doc, const types::events::MexNotificationData& mex) {
  const auto* top = doc.if_object();
  if (!top) return util::fail(Error("JSON value is not an object"));
  const auto* data = top->if_contains("data");
  if (!data || data->is_null()) return std::optional<Event>{};
  const auto* obj = data->if_object();
  if (!obj) return util::fail(Error("\"data\" is not an object"));
  // The pointer only lets the compiler deduce T; callers pass null and it is not read. An absent
  // or null key gives an empty optional, which is no failure. An error means that the object is
  // there but does not decode.
  auto decode = [&]<class T>(std::string_view key, T*) -> Result<std::optional<Event>> {
    const auto* v = obj->if_contains(key);
    if (!v || v->is_null()) return std::optional<Event>{};
    T evt;
    if (auto r = types::FromJSON(*v, evt); !r) return util::fail(r.error());
    evt.Mex = mex;
    return std::optional<Event>{Event{std::move(evt)}};
  };
  using namespace types::events;
  // The update is decoded as a whole: a malformed object fails it even beside a good one.
  std::optional<Event> first;
  // The list is built in full before the loop starts, so all four decodes run whatever the first
  // one gives. Its order sets the precedence, not the order in the JSON: a leave written before a
  // join still yields the join. The loop variable is a copy because the list's elements are const
  // and could not be moved from.
  for (auto r :
       {decode("xwa2_notify_newsletter_on_join", static_cast<NewsletterJoin*>(nullptr)),
        decode("xwa2_notify_newsletter_on_leave", static_cast<NewsletterLeave*>(nullptr)),
        decode("xwa2_notify_newsletter_on_mute_change", static_cast<NewsletterMuteChange*>(nullptr)),
        decode("xwa2_notify_account_reachout_timelock", static_cast<NotifyAccountReachoutTimelock*>(nullptr))}) {
    if (!r) return r;
    if (!first && *r) first = std::move(*r);
  }
  return first;
}

}  // namespace

// Each <update> child is parsed by itself, so bad JSON in one is logged and the next still counts.
// An update without binary content is skipped silently, and one that holds no known object
// dispatches nothing.
void Notifications::handleMexNotification(const Context&, const NodePtr& node) {
  const types::Time ts = node->AttrGetter().OptionalUnixTime("t");
  for (const auto& update : node->GetChildrenByTag("update")) {
    const auto* bytes = std::get_if<binary::Bytes>(&update.Content);
    if (!bytes) continue;
    types::events::MexNotificationData mex{ts, update.AttrGetter().OptionalString("op_name")};
    boost::system::error_code ec;
    auto doc = boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), ec);
    Result<std::optional<Event>> evt = ec ? util::fail(Error(ec.message())) : mexEvent(doc, mex);
    if (!evt) {
      core_.log()->Errorf("Failed to unmarshal JSON in mex event: {}", evt.error().message());
      continue;
    }
    if (*evt) core_.dispatchEvent(**evt);
  }
}

}  // namespace parlo
