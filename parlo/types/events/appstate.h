/*
 * Plain records that carry one app-state change each, or the end or failure of a collection's
 * sync. Most hold the time, a shared pointer to the protobuf action and the full-sync flag, and
 * add the chat, message or label the change applies to. AppState is the general form, with the raw
 * index and the whole value. Each struct is followed by a Boost.Describe line that makes its
 * members known to generic code.
 */
#pragma once

// App-state events. Action is the sync action that caused the event; FromFullSync is true
// when it came from a full sync of the collection rather than from a change.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/json_keys.h"
#include "parlo/types/time.h"
#include "parlo/util/error.h"

namespace WAWebProtobufSyncAction {
// Forward declarations are enough for the shared_ptr members and keep the protobuf header out of
// this one. Code that reads an action's fields has to include that header itself.
class ContactAction;
class PushNameSetting;
class PinAction;
class MuteAction;
class ArchiveChatAction;
class MarkChatAsReadAction;
class UserStatusMuteAction;
class ClearChatAction;
class DeleteChatAction;
class StarAction;
class DeleteMessageForMeAction;
class LabelEditAction;
class LabelAssociationAction;
class UnarchiveChatsSetting;
class SyncActionValue;
}  // namespace WAWebProtobufSyncAction

namespace parlo::types::events {

namespace sa = ::WAWebProtobufSyncAction;

// The name of an app-state collection.
using WAPatchName = std::string;

struct Contact {
  // The member has the same name as its type, so the type is written with its namespace; the same
  // holds for the other JID members.
  types::JID JID;
  Time Timestamp;
  // Copies of an event share this one action, so a change made through one copy shows in all of
  // them.
  std::shared_ptr<sa::ContactAction> Action;
  bool FromFullSync = false;
};
// Reflection sees only the members listed here, so a new field must be added to this list too.
BOOST_DESCRIBE_STRUCT(Contact, (), (JID, Timestamp, Action, FromFullSync))

struct PushNameSetting {
  Time Timestamp;
  // Without sa:: the name would mean the enclosing event struct, which is called the same as the
  // protobuf class.
  std::shared_ptr<sa::PushNameSetting> Action;
  bool FromFullSync = false;
};
BOOST_DESCRIBE_STRUCT(PushNameSetting, (), (Timestamp, Action, FromFullSync))

// The chat events that name a chat and carry one action.
#define PARLO_CHAT_ACTION_EVENT(Name, ActionType) \
  struct Name {                                   \
    types::JID JID;                               \
    Time Timestamp;                               \
    std::shared_ptr<sa::ActionType> Action;       \
    bool FromFullSync = false;                    \
  };                                              \
  BOOST_DESCRIBE_STRUCT(Name, (), (JID, Timestamp, Action, FromFullSync))

PARLO_CHAT_ACTION_EVENT(Pin, PinAction)
PARLO_CHAT_ACTION_EVENT(Mute, MuteAction)
PARLO_CHAT_ACTION_EVENT(Archive, ArchiveChatAction)
PARLO_CHAT_ACTION_EVENT(MarkChatAsRead, MarkChatAsReadAction)
PARLO_CHAT_ACTION_EVENT(UserStatusMute, UserStatusMuteAction)
#undef PARLO_CHAT_ACTION_EVENT

struct ClearChat {
  types::JID JID;
  Time Timestamp;
  std::shared_ptr<sa::ClearChatAction> Action;
  bool FromFullSync = false;
  // This extra field is why ClearChat and DeleteChat are written out and not made with the macro
  // above.
  bool DeleteMedia = false;
};
BOOST_DESCRIBE_STRUCT(ClearChat, (), (JID, Timestamp, Action, FromFullSync, DeleteMedia))

struct DeleteChat {
  types::JID JID;
  Time Timestamp;
  std::shared_ptr<sa::DeleteChatAction> Action;
  bool FromFullSync = false;
  bool DeleteMedia = false;
};
BOOST_DESCRIBE_STRUCT(DeleteChat, (), (JID, Timestamp, Action, FromFullSync, DeleteMedia))

struct Star {
  // Chat and sender are separate here, since a message is named by its chat, sender, direction and
  // ID together.
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  Time Timestamp;
  std::shared_ptr<sa::StarAction> Action;
  bool FromFullSync = false;
};
BOOST_DESCRIBE_STRUCT(Star, (), (ChatJID, SenderJID, IsFromMe, MessageID, Timestamp, Action, FromFullSync))

struct DeleteForMe {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  Time Timestamp;
  std::shared_ptr<sa::DeleteMessageForMeAction> Action;
  bool FromFullSync = false;
};
BOOST_DESCRIBE_STRUCT(DeleteForMe, (), (ChatJID, SenderJID, IsFromMe, MessageID, Timestamp, Action, FromFullSync))

struct LabelEdit {
  // A label edit concerns the label itself, so there is no JID; the two association events below
  // tie a label to a chat or to one message in it.
  Time Timestamp;
  std::string LabelID;
  std::shared_ptr<sa::LabelEditAction> Action;
  bool FromFullSync = false;
};
BOOST_DESCRIBE_STRUCT(LabelEdit, (), (Timestamp, LabelID, Action, FromFullSync))

struct LabelAssociationChat {
  types::JID JID;
  Time Timestamp;
  std::string LabelID;
  std::shared_ptr<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
BOOST_DESCRIBE_STRUCT(LabelAssociationChat, (), (JID, Timestamp, LabelID, Action, FromFullSync))

struct LabelAssociationMessage {
  types::JID JID;
  Time Timestamp;
  std::string LabelID;
  std::string MessageID;
  std::shared_ptr<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
BOOST_DESCRIBE_STRUCT(LabelAssociationMessage, (), (JID, Timestamp, LabelID, MessageID, Action, FromFullSync))

struct UnarchiveChatsSetting {
  Time Timestamp;
  std::shared_ptr<sa::UnarchiveChatsSetting> Action;
  bool FromFullSync = false;
};
BOOST_DESCRIBE_STRUCT(UnarchiveChatsSetting, (), (Timestamp, Action, FromFullSync))

// Every decoded change with its raw index and value. The value's fields are written at the
// event's level, and its getters are reached through ->, which gives the empty value when
// there is none.
struct AppState {
  std::vector<std::string> Index;
  // May be null. Reading through -> on the event copes with that, while using this pointer
  // directly needs a check first.
  std::shared_ptr<sa::SyncActionValue> SyncActionValue;
  // The entry names the member as text, so a rename of the member has to be made here too.
  static constexpr JSONField kJSONFields[] = {{"SyncActionValue", "", true}};

  const sa::SyncActionValue& Value() const;
  // Takes the address of the reference that Value returns, so the result is not a null pointer.
  const sa::SyncActionValue* operator->() const { return &Value(); }
};
BOOST_DESCRIBE_STRUCT(AppState, (), (Index, SyncActionValue))

struct AppStateSyncComplete {
  WAPatchName Name;
  std::uint64_t Version = 0;
  // Restored from a recovery snapshot.
  bool Recovery = false;
};
BOOST_DESCRIBE_STRUCT(AppStateSyncComplete, (), (Name, Version, Recovery))

struct AppStateSyncError {
  WAPatchName Name;
  // Written as util::Error because the member takes the same name; it is empty until an error is
  // set.
  std::optional<util::Error> Error;
  bool FullSync = false;
};
BOOST_DESCRIBE_STRUCT(AppStateSyncError, (), (Name, Error, FullSync))

}  // namespace parlo::types::events
