/*
 * Sends the account's own presence and typing state, subscribes to the presence of others, and
 * turns incoming presence and chat state nodes into events. The sending methods check their
 * preconditions first, then build one node and return the error of the send, if any. The handlers
 * have no caller to answer, so they log what they cannot parse and drop it, while an unknown type
 * or state is logged but still dispatched.
 */
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/reception.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

Result<void> Client::SendPresence(const Context& ctx, const types::Presence& state) {
  const std::string pushName = Store ? Store->PushName() : std::string();
  const bool messenger = MessengerConfig.has_value();
  if (pushName.empty() && !messenger) return util::fail(util::Error(ErrNoPushName));
  if (state == types::PresenceAvailable) {
    // The task holds only a weak reference, so it does not keep the client alive and does nothing
    // if the client is gone by then.
    util::spawn([self = weak_from_this()] {
      if (auto c = self.lock()) c->sendUnifiedSession();
    });
    uint32_t expected = 0;
    // Moves the flag only from 0 to 1, and the other branch only from 1 to 0. Any other value,
    // such as 2, survives both. This happens before the send, so a failed send does not undo it.
    sendActiveReceipts.compare_exchange_strong(expected, 1);
  } else {
    uint32_t expected = 1;
    sendActiveReceipts.compare_exchange_strong(expected, 0);
  }
  binary::Node node{"presence", {{"type", state}}, {}};
  if (!messenger) node.Attrs.Set("name", pushName);
  auto sent = sendNodeAndGetData(ctx, node);
  if (!sent) return util::fail(sent.error());
  return util::ok();
}

}  // namespace parlo

namespace parlo {

void Client::handlePresence(const Context&, const NodePtr& node) {
  auto ag = node->AttrGetter();
  types::events::Presence evt;
  evt.From = ag.JID("from");
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    Log->Debugf("Unrecognized presence type '{}' in presence event from {}", type, evt.From.String());
  }
  const std::string last = ag.OptionalString("last");
  // A value of "deny" is no timestamp. Parsing it would record an error and lose the whole event,
  // so LastSeen is simply left unset.
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  if (auto err = ag.Error()) {
    Log->Warnf("Error parsing presence event: {}", err->message());
    return;
  }
  dispatchEvent(evt);
}

void Client::handleChatState(const Context&, const NodePtr& node) {
  auto source = receiver_->parseMessageSource(*node, true);
  if (!source) {
    Log->Warnf("Failed to parse chat state update: {}", source.error().message());
    return;
  }
  const auto& children = node->GetChildren();
  // The state is the tag of the single child, so with none or several there is no one state to
  // report.
  if (children.size() != 1) {
    Log->Warnf("Failed to parse chat state update: unexpected number of children in element ({})", children.size());
    return;
  }
  const auto& child = children[0];
  if (child.Tag != types::ChatPresenceComposing && child.Tag != types::ChatPresencePaused) {
    Log->Warnf("Unrecognized chat presence state {}", child.Tag);
  }
  types::events::ChatPresence evt;
  static_cast<types::MessageSource&>(evt) = std::move(*source);
  evt.State = child.Tag;
  evt.Media = child.AttrGetter().OptionalString("media");
  dispatchEvent(evt);
}

// A failed token lookup ends the call, but a missing token does so only if
// ErrorOnSubscribePresenceWithoutToken is set. Otherwise the subscription is sent without the
// tctoken child.
Result<void> Client::SubscribePresence(const Context& ctx, const types::JID& jid) {
  auto token = queries_->ensureTCToken(ctx, jid);
  if (!token) return util::fail(Error::wrap("failed to get privacy token", token.error()));
  binary::Node node{"presence", {{"type", std::string("subscribe")}, {"to", jid}}, {}};
  if (*token) {
    node.Content = std::vector<binary::Node>{{"tctoken", {}, **token}};
  } else if (ErrorOnSubscribePresenceWithoutToken) {
    return util::fail(Error::withCause(
        fmt::format("{} for {}", Error(ErrNoPrivacyToken).message(), jid.ToNonAD().String()), ErrNoPrivacyToken));
  } else {
    Log->Debugf("Trying to subscribe to presence of {} without privacy token", jid.String());
  }
  auto sent = sendNodeAndGetData(ctx, node);
  if (!sent) return util::fail(sent.error());
  return util::ok();
}

Result<void> Client::SendChatPresence(const Context& ctx, const types::JID& jid, const types::ChatPresence& state,
                                      const types::ChatPresenceMedia& media) {
  const auto own = Store ? Store->ID() : std::nullopt;
  if (!own) return util::fail(Error(ErrNotLoggedIn));
  // The state becomes an element name on the wire: only the known states are sent.
  if (state != types::ChatPresenceComposing && state != types::ChatPresencePaused) {
    return util::fail(Error(fmt::format("unknown chat presence state \"{}\"", state)));
  }
  binary::Node child{state, {}, {}};
  // Media describes what is being composed, so it is dropped without an error when the state is
  // paused.
  if (state == types::ChatPresenceComposing && !media.empty()) child.Attrs.Set("media", media);
  binary::Node node{"chatstate", {{"from", *own}, {"to", jid}}, std::vector<binary::Node>{std::move(child)}};
  auto sent = sendNodeAndGetData(ctx, node);
  if (!sent) return util::fail(sent.error());
  return util::ok();
}

}  // namespace parlo
