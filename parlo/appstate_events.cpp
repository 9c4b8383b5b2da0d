// App-state events: every decoded mutation becomes its typed event, and the settings the
// client keeps locally (chat mute, pin and archive, contact names, push name, NCT salt) are
// written to the device store.
#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/types/events/events.h"

namespace parlo {

namespace ev = types::events;
namespace sa = WAWebProtobufSyncAction;

namespace {

// Text that does not parse becomes an empty JID instead of an error, so one odd index element
// cannot fail a whole patch. Callers cannot tell such a JID from one that was never given.
types::JID parseLenient(const std::string& text) {
  auto r = types::ParseJID(text);
  return r ? *r : types::JID{};
}

// The action member of the value, or nothing when the value lacks it.
template <class T>
std::shared_ptr<T> member(const appstate::Mutation& m, bool (sa::SyncActionValue::*has)() const,
                          const T& (sa::SyncActionValue::*get)() const) {
  // A protobuf getter hands out a default instance for an unset member. Without the has check an
  // event would carry an empty action where it should carry a null one.
  if (!m.Action || !((*m.Action).*has)()) return nullptr;
  // The action is copied, so the event stays valid after the mutation it came from is gone.
  return std::make_shared<T>(((*m.Action).*get)());
}

}  // namespace

// Splits the mutations in one pass and keeps their order. The first half of the result points into
// the given vector, so that vector must outlive it and must not be resized meanwhile.
std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> AppStateSync::filterContacts(
    const std::vector<appstate::Mutation>& mutations) {
  std::vector<const appstate::Mutation*> rest;
  std::vector<store::ContactEntry> contacts;
  for (const auto& m : mutations) {
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      // Both sides of the choice are lasting objects, so the reference binds without a copy. A
      // mutation without an action gives an entry with empty names.
      const auto& c = m.Action ? m.Action->contactaction() : sa::ContactAction::default_instance();
      contacts.push_back({parseLenient(m.Index[1]), c.firstname(), c.fullname()});
    } else {
      rest.push_back(&m);
    }
  }
  return {std::move(rest), std::move(contacts)};
}

// Runs the mutations in order and stops at the first that fails. Events added before the failure
// stay in the vector, so a caller has to discard them itself if the patch is not kept. With events
// null the store writes still happen.
Result<void> AppStateSync::collectEventsToDispatch(const Context& ctx, const std::string& name,
                                                   const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                                   std::vector<Event>* events) {
  std::vector<const appstate::Mutation*> todo;
  // On this path contacts are written in one bulk call and bring neither a raw nor a typed event;
  // the other mutations take the usual way below. Any other collection, a later patch, or the
  // option being set sends contacts through dispatchAppState one by one.
  if (name == appstate::WAPatchCriticalUnblockLow && fullSync && !core_.options().EmitAppStateEventsOnFullSync) {
    auto [rest, contacts] = filterContacts(mutations);
    core_.log()->Debugf("Mass inserting app state snapshot with {} contacts into the store", contacts.size());
    if (auto r = core_.store()->Contacts()->PutAllContactNames(ctx, std::move(contacts)); !r)
      return fail(
          Error(fmt::format("failed to update contact store with data from snapshot: {}", r.error().message())));
    todo = std::move(rest);
  } else {
    todo.reserve(mutations.size());
    for (const auto& m : mutations) todo.push_back(&m);
  }
  for (const auto* m : todo) {
    // The raw event goes in ahead of the typed one, and also for kinds that dispatchAppState does
    // not know. Removals bring no raw event.
    if (events && m->Operation == appstate::ss::SyncdMutation_SyncdOperation_SET) {
      events->push_back(ev::AppState{m->Index, m->Action});
    }
    // Called even when nobody collects events, because the store updates are made inside it.
    auto evt = dispatchAppState(ctx, name, *m, fullSync);
    if (!evt) return fail(evt.error());
    // The first star opens the result and the second the optional; a mutation without a typed
    // event leaves the optional empty and adds nothing.
    if (events && *evt) events->push_back(std::move(**evt));
  }
  return util::ok();
}

// Picks the kind from the first index element, writes the setting to the store where there is one,
// and returns the typed event only if that write succeeded. An empty optional is a success without
// an event.
Result<std::optional<Event>> AppStateSync::dispatchAppState(const Context& ctx, const std::string&,
                                                            const appstate::Mutation& m, bool fullSync) {
  const auto& idx = m.Index;
  // Handled before the check for SET below, since this is the one kind whose removal has an
  // effect: it deletes the stored salt.
  if (idx.size() == 1 && idx[0] == "nct_salt_sync") {
    Result<void> r = util::ok();
    if (m.Operation == appstate::ss::SyncdMutation_SyncdOperation_SET) {
      // The choice yields a temporary string, which the reference keeps alive to the end of the
      // block. An empty salt in a SET leaves the stored one as it is.
      const std::string& salt = m.Action ? m.Action->nctsaltsyncaction().salt() : std::string();
      if (!salt.empty()) {
        r = core_.store()->NCTSalt()->PutNCTSalt(ctx, util::toBytes(salt));
        if (r) core_.log()->Debugf("Stored new NCT salt");
      }
    } else {
      core_.log()->Debugf("Clearing NCT salt");
      r = core_.store()->NCTSalt()->DeleteNCTSalt(ctx);
    }
    if (!r) return fail(Error::wrap("failed to update NCT salt from app state mutation", r.error()));
    return std::optional<Event>();
  }
  // Also guards the idx[0] below, which an empty index does not have.
  if (m.Operation != appstate::ss::SyncdMutation_SyncdOperation_SET || idx.empty()) return std::optional<Event>();
  // Parsed for all kinds, even those whose second element is no JID, such as a label. That does no
  // harm, because parsing is lenient and the label branches read idx[2] themselves.
  const types::JID chat = idx.size() >= 2 ? parseLenient(idx[1]) : types::JID{};
  const types::Time ts = types::Time::UnixMilli(m.Action ? m.Action->timestamp() : 0);
  // Falling back to the default instance lets the branches read fields without null checks. A SET
  // lacking its action is therefore stored with default values, for example as not pinned.
  const sa::SyncActionValue& v = m.Action ? *m.Action : sa::SyncActionValue::default_instance();
  const std::string& kind = idx[0];
  std::optional<Event> out;
  Result<void> storeUpdate = util::ok();
  using V = sa::SyncActionValue;
  if (kind == "mute") {
    auto act = member(m, &V::has_muteaction, &V::muteaction);
    // A store without chat settings skips the write, and the event is still returned.
    if (auto cs = core_.store()->ChatSettings()) {
      types::Time until;
      if (v.muteaction().muted()) {
        // The end is in milliseconds, and a negative one means no end: -1 becomes MutedForever.
        // When the chat is not muted, until keeps its default value, and writing that replaces an
        // earlier mute.
        const int64_t end = v.muteaction().muteendtimestamp();
        until = end < 0 ? store::MutedForever : types::Time::UnixMilli(end);
      }
      storeUpdate = cs->PutMutedUntil(ctx, chat, until);
    }
    out = ev::Mute{chat, ts, act, fullSync};
  } else if (kind == "pin_v1") {
    if (auto cs = core_.store()->ChatSettings()) storeUpdate = cs->PutPinned(ctx, chat, v.pinaction().pinned());
    out = ev::Pin{chat, ts, member(m, &V::has_pinaction, &V::pinaction), fullSync};
  } else if (kind == "archive") {
    if (auto cs = core_.store()->ChatSettings())
      storeUpdate = cs->PutArchived(ctx, chat, v.archivechataction().archived());
    out = ev::Archive{chat, ts, member(m, &V::has_archivechataction, &V::archivechataction), fullSync};
  } else if (kind == "contact") {
    if (auto c = core_.store()->Contacts())
      storeUpdate = c->PutContactName(ctx, chat, v.contactaction().firstname(), v.contactaction().fullname());
    out = ev::Contact{chat, ts, member(m, &V::has_contactaction, &V::contactaction), fullSync};
  } else if (kind == "clearChat") {
    // The flag comes from the fourth index element; a shorter index reads as false instead of
    // being refused.
    out = ev::ClearChat{chat, ts, member(m, &V::has_clearchataction, &V::clearchataction), fullSync,
                        idx.size() >= 4 && idx[3] == "1"};
  } else if (kind == "deleteChat") {
    out = ev::DeleteChat{chat, ts, member(m, &V::has_deletechataction, &V::deletechataction), fullSync,
                         idx.size() >= 3 && idx[2] == "1"};
  } else if (kind == "star" || kind == "deleteMessageForMe") {
    // Both kinds read up to idx[4], so a shorter index is passed over without failing the patch.
    if (idx.size() < 5) return std::optional<Event>();
    // A "0" in this place stands for no sender and must not be parsed as a JID.
    const types::JID sender = idx[4] == "0" ? types::JID{} : parseLenient(idx[4]);
    if (kind == "star") {
      out = ev::Star{chat, sender, idx[3] == "1", idx[2], ts, member(m, &V::has_staraction, &V::staraction), fullSync};
    } else {
      out = ev::DeleteForMe{chat,    sender, idx[3] == "1",
                            idx[2],  ts,     member(m, &V::has_deletemessageformeaction, &V::deletemessageformeaction),
                            fullSync};
    }
  } else if (kind == "label_jid") {
    if (idx.size() < 3) return std::optional<Event>();
    // Label indexes put the label in idx[1] and the chat in idx[2], so the chat parsed above is
    // not the one to use here.
    out = ev::LabelAssociationChat{parseLenient(idx[2]), ts, idx[1],
                                   member(m, &V::has_labelassociationaction, &V::labelassociationaction), fullSync};
  } else if (kind == "label_edit") {
    if (idx.size() < 2) return std::optional<Event>();
    out = ev::LabelEdit{ts, idx[1], member(m, &V::has_labeleditaction, &V::labeleditaction), fullSync};
  } else if (kind == "label_message") {
    if (idx.size() < 6) return std::optional<Event>();
    out = ev::LabelAssociationMessage{parseLenient(idx[2]),
                                      ts,
                                      idx[1],
                                      idx[3],
                                      member(m, &V::has_labelassociationaction, &V::labelassociationaction),
                                      fullSync};
  } else if (kind == "markChatAsRead") {
    out = ev::MarkChatAsRead{chat, ts, member(m, &V::has_markchatasreadaction, &V::markchatasreadaction), fullSync};
  } else if (kind == "userStatusMute") {
    out = ev::UserStatusMute{chat, ts, member(m, &V::has_userstatusmuteaction, &V::userstatusmuteaction), fullSync};
  } else if (kind == "setting_pushName") {
    // The device keeps the new name even when saving it fails; the patch fails then, and its
    // next sync saves the name.
    core_.store()->SetPushName(v.pushnamesetting().name());
    storeUpdate = core_.store()->Save(ctx);
    out = ev::PushNameSetting{ts, member(m, &V::has_pushnamesetting, &V::pushnamesetting), fullSync};
  } else if (kind == "setting_unarchiveChats") {
    out = ev::UnarchiveChatsSetting{ts, member(m, &V::has_unarchivechatssetting, &V::unarchivechatssetting), fullSync};
  } else {
    // A kind not listed here is no error: the patch goes on, and the raw event has already carried
    // the change.
    return std::optional<Event>();
  }
  // The patch fails with it: a change that was not kept is not passed by the stored version.
  if (!storeUpdate)
    return fail(Error::wrap("failed to update device store after app state mutation", storeUpdate.error()));
  return out;
}

}  // namespace parlo
