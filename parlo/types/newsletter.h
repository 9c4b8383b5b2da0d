/*
 * Declares plain records for a channel's metadata and its messages, with no behaviour beyond
 * memberwise equality. NewsletterMetadata is the root: it holds the channel's address, its state,
 * the thread metadata and, optionally, the viewer's part, and these nest the smaller records. Each
 * metadata record states its members three times: as fields, in a kJSONFields table that pairs
 * member names with JSON keys, and in a BOOST_DESCRIBE_STRUCT list that shows them to generic
 * code. A member that is added or renamed has to change in all three places.
 */
#pragma once

// Channel (newsletter) records. Their metadata arrives as the service's JSON, so the keys
// are an outside format.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/json_keys.h"
#include "parlo/types/text_forms.h"
#include "parlo/types/time.h"
#include "parlo/types/user.h"

namespace WAWebProtobufsE2E {
// Declaring the class is enough for the shared_ptr member below. Code that creates or reads the
// message needs the full generated protobuf header.
class Message;
}

namespace parlo::types {

using NewsletterState = LowerCaseText<struct NewsletterStateTag>;
using NewsletterVerificationState = LowerCaseText<struct NewsletterVerificationStateTag>;
using NewsletterMuteState = LowerCaseText<struct NewsletterMuteStateTag>;
using NewsletterRole = LowerCaseText<struct NewsletterRoleTag>;

// Which reactions followers may use, as the service states it.
using NewsletterReactionsMode = std::string;

// How a metadata query names a channel.
using NewsletterKeyType = std::string;
// NewsletterKeyType is plain std::string, so the compiler accepts any text for it. std::string has
// no implicit constructor from a string_view, so these constants need an explicit conversion to
// initialise one.
inline constexpr std::string_view NewsletterKeyTypeJID = "JID";
inline constexpr std::string_view NewsletterKeyTypeInvite = "INVITE";

// Mirrors one level of nesting in the JSON: the state's text sits at state.type, not directly
// under state.
struct WrappedNewsletterState {
  NewsletterState Type;
  bool operator==(const WrappedNewsletterState&) const = default;
  static constexpr JSONField kJSONFields[] = {{"Type", "type"}};
};
BOOST_DESCRIBE_STRUCT(WrappedNewsletterState, (), (Type))

struct NewsletterText {
  std::string Text;
  std::string ID;
  // Counts microseconds: the text "1500000" is 1.5 seconds after the start of 1970, and "0" reads
  // as the zero time.
  UnixMicrosTime UpdateTime;
  bool operator==(const NewsletterText&) const = default;
  static constexpr JSONField kJSONFields[] = {{"Text", "text"}, {"ID", "id"}, {"UpdateTime", "update_time"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterText, (), (Text, ID, UpdateTime))

struct NewsletterReactionSettings {
  NewsletterReactionsMode Value;
  bool operator==(const NewsletterReactionSettings&) const = default;
  static constexpr JSONField kJSONFields[] = {{"Value", "value"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterReactionSettings, (), (Value))

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;
  bool operator==(const NewsletterSettings&) const = default;
  static constexpr JSONField kJSONFields[] = {{"ReactionCodes", "reaction_codes"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterSettings, (), (ReactionCodes))

struct NewsletterThreadMetadata {
  // Whole seconds here, but microseconds in the UpdateTime of Name and Description, so the two
  // time types can't be swapped.
  UnixSecondsTime CreationTime;
  std::string InviteCode;
  NewsletterText Name;
  NewsletterText Description;
  // The key table marks this with ",string", the Go tag option for a number carried as quoted
  // text, such as "1200". The suffix is not part of the key.
  std::int64_t SubscriberCount = 0;
  NewsletterVerificationState VerificationState;
  // Optional, so a channel with no picture differs from one whose picture has empty fields.
  // Preview is a plain member and can't show that difference.
  std::optional<ProfilePictureInfo> Picture;
  ProfilePictureInfo Preview;
  NewsletterSettings Settings;
  bool operator==(const NewsletterThreadMetadata&) const = default;
  static constexpr JSONField kJSONFields[] = {{"CreationTime", "creation_time"},
                                              {"InviteCode", "invite"},
                                              {"Name", "name"},
                                              {"Description", "description"},
                                              {"SubscriberCount", "subscribers_count,string"},
                                              {"VerificationState", "verification"},
                                              {"Picture", "picture"},
                                              {"Preview", "preview"},
                                              {"Settings", "settings"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterThreadMetadata, (),
                      (CreationTime, InviteCode, Name, Description, SubscriberCount, VerificationState, Picture,
                       Preview, Settings))

// This account's relation to a channel.
struct NewsletterViewerMetadata {
  NewsletterMuteState Mute;
  NewsletterRole Role;
  bool operator==(const NewsletterViewerMetadata&) const = default;
  static constexpr JSONField kJSONFields[] = {{"Mute", "mute"}, {"Role", "role"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterViewerMetadata, (), (Mute, Role))

struct NewsletterMetadata {
  JID ID;
  WrappedNewsletterState State;
  NewsletterThreadMetadata ThreadMeta;
  // May be empty, so test it before reading Mute or Role.
  std::optional<NewsletterViewerMetadata> ViewerMeta;
  bool operator==(const NewsletterMetadata&) const = default;
  static constexpr JSONField kJSONFields[] = {
      {"ID", "id"}, {"State", "state"}, {"ThreadMeta", "thread_metadata"}, {"ViewerMeta", "viewer_metadata"}};
};
BOOST_DESCRIBE_STRUCT(NewsletterMetadata, (), (ID, State, ThreadMeta, ViewerMeta))

// One channel message as a node carries it.
struct NewsletterMessage {
  std::int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  types::Time Timestamp;
  std::int64_t ViewsCount = 0;
  std::map<std::string, std::int64_t> ReactionCounts;
  // The decoded "plaintext" content; absent when it did not decode.
  std::shared_ptr<WAWebProtobufsE2E::Message> Message;
};
BOOST_DESCRIBE_STRUCT(NewsletterMessage, (),
                      (MessageServerID, MessageID, Type, Timestamp, ViewsCount, ReactionCounts, Message))

}  // namespace parlo::types
