#pragma once

// Presence, profile, privacy and block-list events.
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/types/time.h"
#include "parlo/types/user.h"

namespace parlo::types::events {

// Someone is typing or recording in a chat, or stopped; IsIncomingBroadcast and SourceString
// come with the source.
struct ChatPresence : MessageSource {
  types::ChatPresence State;
  ChatPresenceMedia Media;
};
BOOST_DESCRIBE_STRUCT(ChatPresence, (MessageSource), (State, Media))

struct Presence {
  JID From;
  bool Unavailable = false;
  Time LastSeen;
};
BOOST_DESCRIBE_STRUCT(Presence, (), (From, Unavailable, LastSeen))

struct PushName {
  types::JID JID;
  types::JID JIDAlt;
  std::optional<MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
};
BOOST_DESCRIBE_STRUCT(PushName, (), (JID, JIDAlt, Message, OldPushName, NewPushName))

struct BusinessName {
  types::JID JID;
  std::optional<MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};
BOOST_DESCRIBE_STRUCT(BusinessName, (), (JID, Message, OldBusinessName, NewBusinessName))

struct UserAbout {
  types::JID JID;
  std::string Status;
  Time Timestamp;
};
BOOST_DESCRIBE_STRUCT(UserAbout, (), (JID, Status, Timestamp))

// A profile or group picture was set or removed, by Author.
struct Picture {
  types::JID JID;
  types::JID Author;
  Time Timestamp;
  bool Remove = false;
  std::string PictureID;
};
BOOST_DESCRIBE_STRUCT(Picture, (), (JID, Author, Timestamp, Remove, PictureID))

struct IdentityChange {
  types::JID JID;
  Time Timestamp;
  // True when noticed while decrypting, false when a notification announced it.
  bool Implicit = false;
};
BOOST_DESCRIBE_STRUCT(IdentityChange, (), (JID, Timestamp, Implicit))

// The account's privacy settings changed: the new settings and which of them changed.
struct PrivacySettings {
  types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
  bool MessagesChanged = false;
  bool DefenseChanged = false;
  bool StickersChanged = false;
};
BOOST_DESCRIBE_STRUCT(PrivacySettings, (),
                      (NewSettings, GroupAddChanged, LastSeenChanged, StatusChanged, ProfileChanged,
                       ReadReceiptsChanged, OnlineChanged, CallAddChanged, MessagesChanged, DefenseChanged,
                       StickersChanged))

using BlocklistAction = std::string;
using BlocklistChangeAction = std::string;
inline constexpr std::string_view BlocklistChangeActionBlock = "block";
inline constexpr std::string_view BlocklistChangeActionUnblock = "unblock";

struct BlocklistChange {
  types::JID JID;
  BlocklistChangeAction Action;
  bool operator==(const BlocklistChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(BlocklistChange, (), (JID, Action))

struct Blocklist {
  BlocklistAction Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
};
BOOST_DESCRIBE_STRUCT(Blocklist, (), (Action, DHash, PrevDHash, Changes))

}  // namespace parlo::types::events
