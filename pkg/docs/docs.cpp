/*
 * Holds the table of the gateway's HTTP routes and turns it into an OpenAPI 2.0 document. The
 * table and the definitions are rendered once into a JSON text with neutral markers, and the
 * markers then become placeholders between a chosen pair of delimiters. Register() stores the
 * title, host and other details under an instance name in a registry guarded by a mutex. ReadDoc()
 * takes a copy of them and fills the placeholders, so a name has to be registered before it can be
 * read. documentedRoutes() lists the same table as plain methods and paths, which keeps the two
 * views of the routes in step.
 */
#include "pkg/docs/docs.h"

#include <map>
#include <utility>

#include "parlo/util/mutex.h"
#include "parlo/util/strconv.h"
#include "parlo/util/thread_annotations.h"

namespace meridian::docs {

namespace {

// Uses the same kRecordPrefix that the definitions put in front of the gateway's records, so a
// reference made here meets the key written there. The string is built at program start, so the
// document must not be rendered from a static initialiser of another source file, which could run
// earlier.
const std::string kModulePrefix = "#/definitions/" + std::string(kRecordPrefix);
// Points at the definition that the builder of the definitions adds before it reads its tables.
const std::string kFreeFormRef = "#/definitions/" + std::string(kFreeFormObject);

// The media types listed for a route. None gives an empty list, which in OpenAPI means that the
// route takes no particular type, and is not the same as leaving the key out.
enum class Consumes { Json, JsonAndForm, None };

struct Param {
  std::string_view in;  // "path", "query" or "formData"
  std::string_view name;
  // An OpenAPI type name. "file" is allowed for "formData" alone.
  std::string_view type;
  // Must be true for a path parameter, which OpenAPI does not allow to be optional.
  bool required;
  std::string_view description;
};

// One possible response of a route.
struct Answer {
  // The status as text, since it becomes a key of the "responses" object. Two answers of one
  // operation must not share a code, or the later one replaces the earlier.
  std::string_view code;
  std::string_view description;
  std::string_view schema;  // a definition below the module prefix; empty: the free-form object
};

// One method on one path. The rows of the table fill the members by position, so a member inserted
// in the middle would shift the values of the rows below it.
struct Operation {
  std::string_view method;
  // Several operations may have the same path with different methods; they are gathered under one
  // entry of the document. Each name in braces needs a matching "path" parameter in params.
  std::string_view path;  // with path parameters in braces
  std::string_view tag;
  std::string_view summary;
  std::string_view description;
  // Says what the route lists as accepted types, independently of bodyName: a route without a body
  // may still list JSON.
  Consumes consumes = Consumes::Json;
  std::string_view bodyName;    // empty: no JSON body
  // Read only when bodyName is set. A "~" in front is optional, and schemaRef() settles which kind
  // of name it is.
  std::string_view bodyRecord;  // a definition below the module prefix, or a library record
  std::vector<Param> params;
  std::vector<Answer> answers;
  // Reached without the apikey header (the passkey ceremony pages).
  bool withoutKey = false;
};

// The two failures that many rows share. Their empty schema makes them point at the free-form
// object.
const Answer kInvalid{"400", "Error on validation", ""};
const Answer kFailed{"500", "Internal server error", ""};

// A route of the feature API: a JSON body named "message", "success" or the failures.
Operation feature(std::string_view method, std::string_view path, std::string_view tag, std::string_view summary,
                  std::string_view record) {
  // The summary also serves as the description. A route that has more to say gets its description
  // replaced on the returned value before it goes into the table. An empty record leaves the
  // body's name empty too, so no body parameter is written.
  return {method,
          path,
          tag,
          summary,
          summary,
          Consumes::Json,
          record.empty() ? "" : "message",
          record,
          {},
          {{"200", "success", ""}, kInvalid, kFailed}};
}
// A feature route that reads nothing the caller could get wrong.
Operation plainFeature(std::string_view method, std::string_view path, std::string_view tag, std::string_view summary) {
  // Differs from feature() in having no body and no 400 answer.
  return {method, path, tag, summary, summary, Consumes::Json, "", "", {}, {{"200", "success", ""}, kFailed}};
}

// The name has to match the text between the braces of the path, here "{instanceId}", or the
// document describes a parameter that the path does not have.
const Param kInstanceId{"path", "instanceId", "string", true, "Instance id"};
const Param kToken{"path", "token", "string", true, "Passkey ceremony token"};

const std::vector<Operation>& operations() {
  // Built once, on the first call, and shared by the document and by documentedRoutes(). The order
  // of the rows is the order of the paths in the document.
  static const std::vector<Operation> ops = [] {
    // The operations hold views and not copies of their texts, so what goes into a row has to be a
    // literal or something else that lives as long as the table.
    std::vector<Operation> o;
    // Instances, managed with the global key.
    o.push_back({"POST",
                 "/instance/create",
                 "Instance",
                 "Create a new instance",
                 "Create a new instance",
                 Consumes::Json,
                 "instance",
                 "~instance_service.CreateStruct",
                 {},
                 {{"200", "Instance created successfully", ""}, kInvalid, kFailed}});
    // JSON is listed as an accepted type, yet the empty body name means that no body parameter is
    // written. The two are decided separately.
    o.push_back({"GET",
                 "/instance/all",
                 "Instance",
                 "List all instances",
                 "List all instances",
                 Consumes::Json,
                 "",
                 "",
                 {},
                 {{"200", "List of instances", ""}, kFailed}});
    o.push_back({"GET",
                 "/instance/info/{instanceId}",
                 "Instance",
                 "Get instance information",
                 "Get instance information",
                 Consumes::Json,
                 "",
                 "",
                 {kInstanceId},
                 {{"200", "Instance information", ""}, kInvalid, kFailed}});
    o.push_back({"DELETE",
                 "/instance/delete/{instanceId}",
                 "Instance",
                 "Delete an instance",
                 "Delete an instance",
                 Consumes::Json,
                 "",
                 "",
                 {kInstanceId},
                 {{"200", "Instance deleted successfully", ""}, kInvalid, kFailed}});
    o.push_back({"POST",
                 "/instance/proxy/{instanceId}",
                 "Instance",
                 "Set the proxy of an instance",
                 "Set the proxy of an instance",
                 Consumes::Json,
                 "proxy",
                 "~instance_service.SetProxyStruct",
                 {kInstanceId},
                 {{"200", "Proxy configured successfully", ""}, kInvalid, kFailed}});
    // Shares its path with the POST above. The document has one entry for
    // "/instance/proxy/{instanceId}" with the keys "post" and "delete".
    o.push_back({"DELETE",
                 "/instance/proxy/{instanceId}",
                 "Instance",
                 "Remove the proxy of an instance",
                 "Remove the proxy of an instance",
                 Consumes::Json,
                 "",
                 "",
                 {kInstanceId},
                 {{"200", "Proxy removed successfully", ""}, kInvalid, kFailed}});
    o.push_back({"POST",
                 "/instance/forcereconnect/{instanceId}",
                 "Instance",
                 "Force an instance to reconnect",
                 "Force an instance to reconnect",
                 Consumes::Json,
                 "instance",
                 "~instance_service.ForceReconnectStruct",
                 {kInstanceId},
                 {{"200", "Reconnection started", ""}, kInvalid, kFailed}});
    // Mixes a path parameter with four optional query parameters, which come out in the order
    // given here.
    o.push_back({"GET",
                 "/instance/logs/{instanceId}",
                 "Instance",
                 "Read the logs of an instance",
                 "Read the logs of an instance",
                 Consumes::None,
                 "",
                 "",
                 {kInstanceId,
                  {"query", "start_date", "string", false, "Earliest time (RFC 3339 or YYYY-MM-DD)"},
                  {"query", "end_date", "string", false, "Latest time (RFC 3339 or YYYY-MM-DD)"},
                  {"query", "level", "string", false, "Log level"},
                  {"query", "limit", "integer", false, "Most entries to return"}},
                 {{"200", "Logs", ""}, kInvalid, kFailed}});
    // The caller's own instance, reached with its token.
    o.push_back({"POST",
                 "/instance/connect",
                 "Instance",
                 "Connect the instance",
                 "Connect the instance",
                 Consumes::Json,
                 "instance",
                 "~instance_service.ConnectStruct",
                 {},
                 {{"200", "Instance connected", ""}, kInvalid, kFailed}});
    o.push_back({"GET",
                 "/instance/status",
                 "Instance",
                 "Get the connection status",
                 "Get the connection status",
                 Consumes::Json,
                 "",
                 "",
                 {},
                 {{"200", "Instance status", ""}, kFailed}});
    o.push_back({"GET",
                 "/instance/qr",
                 "Instance",
                 "Get the QR code",
                 "Get the QR code",
                 Consumes::Json,
                 "",
                 "",
                 {},
                 {{"200", "QR code", ""}, kFailed}});
    o.push_back({"POST",
                 "/instance/pair",
                 "Instance",
                 "Pair by phone number",
                 "Pair by phone number",
                 Consumes::Json,
                 "instance",
                 "~instance_service.PairStruct",
                 {},
                 {{"200", "Pairing code", ""}, kInvalid, kFailed}});
    o.push_back({"POST",
                 "/instance/disconnect",
                 "Instance",
                 "Disconnect the instance",
                 "Disconnect the instance",
                 Consumes::Json,
                 "",
                 "",
                 {},
                 {{"200", "Instance disconnected", ""}, kFailed}});
    o.push_back({"POST",
                 "/instance/reconnect",
                 "Instance",
                 "Reconnect the instance",
                 "Reconnect the instance",
                 Consumes::Json,
                 "",
                 "",
                 {},
                 {{"200", "Instance reconnected", ""}, kFailed}});
    o.push_back({"DELETE",
                 "/instance/logout",
                 "Instance",
                 "Log the instance out",
                 "Log the instance out",
                 Consumes::Json,
                 "",
                 "",
                 {},
                 {{"200", "Instance logged out", ""}, kFailed}});
    // An answer's schema is written without "~", because operationJson() puts the module prefix in
    // front of it as it stands. The record named here is the one the PUT below takes as its body.
    o.push_back({"GET",
                 "/instance/{instanceId}/advanced-settings",
                 "Instance",
                 "Get the advanced settings",
                 "Get the advanced settings",
                 Consumes::None,
                 "",
                 "",
                 {kInstanceId},
                 {{"200", "Advanced settings", "instance_model.AdvancedSettings"},
                  {"404", "Instance not found", ""},
                  kFailed}});
    // The "~" on the body record is dropped by schemaRef(), so it gives the same reference as the
    // names without it that the feature() rows use.
    o.push_back({"PUT",
                 "/instance/{instanceId}/advanced-settings",
                 "Instance",
                 "Update the advanced settings",
                 "Update the advanced settings",
                 Consumes::Json,
                 "settings",
                 "~instance_model.AdvancedSettings",
                 {kInstanceId},
                 {{"200", "Advanced settings updated", ""}, kInvalid, {"404", "Instance not found", ""}, kFailed}});
    // Sends.
    o.push_back(feature("POST", "/send/text", "Send Message", "Send a text message", "sendMessage_service.TextStruct"));
    // In these rows the record is named without "~" and gets the module prefix all the same,
    // because it begins with neither "types." nor "parlo.".
    o.push_back(
        feature("POST", "/send/link", "Send Message", "Send a link with a preview", "sendMessage_service.LinkStruct"));
    {
      // OpenAPI 2.0 cannot describe a JSON body and a form for one operation, so the form the
      // route also takes is described in words.
      Operation media = feature("POST", "/send/media", "Send Message", "Send an image, video, audio or document",
                                "sendMessage_service.MediaStruct");
      // Replaces the copy of the summary that feature() put here. The accepted type stays JSON,
      // and the schema of MediaStruct stays the formal description of the body.
      media.description =
          "Send an image, video, audio or document. The JSON body gives the medium in \"url\": an http or https "
          "URL to download, or the medium itself as Base64 (no other URL is fetched). The route also takes a "
          "multipart/form-data form with "
          "the medium as the file part \"file\" (required) and the text fields \"number\" (required), "
          "\"type\" (required: image, video, ptv, audio or document), \"caption\", \"filename\", \"id\", "
          "\"delay\" (milliseconds), \"mentionAll\" (\"true\" to mention everyone), \"mentionedJid\" "
          "(repeatable, each a comma-separated list), \"quoted.messageId\" and \"quoted.participant\"; a form "
          "is sent without formatJid and forwardingScore.";
      o.push_back(std::move(media));
    }
    o.push_back(feature("POST", "/send/poll", "Send Message", "Send a poll", "sendMessage_service.PollStruct"));
    o.push_back(
        feature("POST", "/send/sticker", "Send Message", "Send a sticker", "sendMessage_service.StickerStruct"));
    o.push_back(
        feature("POST", "/send/location", "Send Message", "Send a location", "sendMessage_service.LocationStruct"));
    o.push_back(
        feature("POST", "/send/contact", "Send Message", "Send a contact card", "sendMessage_service.ContactStruct"));
    o.push_back(feature("POST", "/send/button", "Send Message", "Send a message with buttons",
                        "sendMessage_service.ButtonStruct"));
    o.push_back(feature("POST", "/send/list", "Send Message", "Send a list message", "sendMessage_service.ListStruct"));
    o.push_back(feature("POST", "/send/carousel", "Send Message", "Send a carousel of cards",
                        "sendMessage_service.CarouselStruct"));
    o.push_back(feature("POST", "/send/status/text", "Send Message", "Post a text status",
                        "sendMessage_service.StatusTextStruct"));
    {
      // A JSON body and a form again: the form is described by its parameters, the body in
      // words.
      Operation media = feature("POST", "/send/status/media", "Send Message", "Post an image or video status", "");
      // The empty record passed to feature() matters here: a body parameter next to form
      // parameters would make the operation invalid in OpenAPI 2.0.
      media.consumes = Consumes::JsonAndForm;
      media.description =
          "Post an image or video status. As JSON the body is an object with \"type\" (required: image or "
          "video), \"url\" (required: an http or https URL, which the server downloads; no other URL is "
          "fetched), \"caption\" and \"id\" (the message id to use). As multipart/form-data the medium is the "
          "file part \"file\" (required), with the text fields \"type\" (required), \"caption\" and \"id\".";
      // Describes the form alone, so "file" is marked as required although a JSON request gives a
      // "url" in its place. A parameter of type "file" also needs multipart/form-data among the
      // accepted types, which the setting above provides.
      media.params = {{"formData", "type", "string", true, "image or video"},
                      {"formData", "file", "file", true, "The medium to post"},
                      {"formData", "caption", "string", false, "Caption"},
                      {"formData", "id", "string", false, "Message id to use"}};
      o.push_back(std::move(media));
    }
    // Users.
    o.push_back(feature("POST", "/user/info", "User", "Get user information", "user_service.CheckUserStruct"));
    // Takes the same record as /user/info, so a change to CheckUserStruct shows up in both routes.
    o.push_back(feature("POST", "/user/check", "User", "Check whether numbers are on WhatsApp",
                        "user_service.CheckUserStruct"));
    o.push_back(feature("POST", "/user/avatar", "User", "Get a profile picture", "user_service.GetAvatarStruct"));
    o.push_back(plainFeature("GET", "/user/contacts", "User", "List the contacts"));
    o.push_back(plainFeature("GET", "/user/privacy", "User", "Get the privacy settings"));
    o.push_back(feature("POST", "/user/privacy", "User", "Change the privacy settings", "user_service.PrivacyStruct"));
    o.push_back(feature("POST", "/user/block", "User", "Block a contact", "user_service.BlockStruct"));
    // Blocking and unblocking share one record; the path alone says which is meant.
    o.push_back(feature("POST", "/user/unblock", "User", "Unblock a contact", "user_service.BlockStruct"));
    o.push_back(plainFeature("GET", "/user/blocklist", "User", "List the blocked contacts"));
    o.push_back(feature("POST", "/user/profilePicture", "User", "Set the profile picture",
                        "user_service.SetProfilePictureStruct"));
    o.push_back(
        feature("POST", "/user/profileName", "User", "Set the profile name", "user_service.SetProfileNameStruct"));
    o.push_back(feature("POST", "/user/profileStatus", "User", "Set the profile status",
                        "user_service.SetProfileStatusStruct"));
    // Messages.
    o.push_back(feature("POST", "/message/react", "Message", "React to a message", "message_service.ReactStruct"));
    o.push_back(
        feature("POST", "/message/presence", "Message", "Send a chat presence", "message_service.ChatPresenceStruct"));
    o.push_back(
        feature("POST", "/message/markread", "Message", "Mark messages as read", "message_service.MarkReadStruct"));
    o.push_back(feature("POST", "/message/markplayed", "Message", "Mark voice messages as played",
                        "message_service.MarkPlayedStruct"));
    o.push_back(feature("POST", "/message/downloadmedia", "Message", "Download the medium of a message",
                        "message_service.DownloadMediaStruct"));
    o.push_back(feature("POST", "/message/status", "Message", "Get the delivery status of a message",
                        "message_service.MessageStatusStruct"));
    o.push_back(feature("POST", "/message/delete", "Message", "Delete a message for everyone",
                        "message_service.MessageStruct"));
    o.push_back(feature("POST", "/message/edit", "Message", "Edit a message", "message_service.EditMessageStruct"));
    // Chats.
    o.push_back(feature("POST", "/chat/pin", "Chat", "Pin a chat", "chat_service.BodyStruct"));
    // The six routes that pin, archive or mute a chat, or undo it, share BodyStruct, which holds
    // nothing but the chat.
    o.push_back(feature("POST", "/chat/unpin", "Chat", "Unpin a chat", "chat_service.BodyStruct"));
    o.push_back(feature("POST", "/chat/archive", "Chat", "Archive a chat", "chat_service.BodyStruct"));
    o.push_back(feature("POST", "/chat/unarchive", "Chat", "Unarchive a chat", "chat_service.BodyStruct"));
    o.push_back(feature("POST", "/chat/mute", "Chat", "Mute a chat", "chat_service.BodyStruct"));
    o.push_back(feature("POST", "/chat/unmute", "Chat", "Unmute a chat", "chat_service.BodyStruct"));
    {
      // The body's schema reaches types.MessageInfo, which lists 22 keys, far more than this
      // request needs.
      Operation history = feature("POST", "/chat/history-sync", "Chat", "Ask for older messages of a chat",
                                  "chat_service.HistorySyncRequestStruct");
      // Names the five keys that count, since the schema alone cannot show which of its keys the
      // server reads.
      history.description =
          "Ask the account's own phone for older messages of a chat. Of \"messageInfo\" the server reads the "
          "oldest message the instance has of the chat: \"Chat\" (its address as text), \"ID\", "
          "\"IsFromMe\", \"IsGroup\" and \"Timestamp\" (RFC 3339), keys matched without regard to case; "
          "\"count\" is how many messages to ask for. Whether they come is up to the phone.";
      o.push_back(std::move(history));
    }
    // Groups.
    o.push_back(plainFeature("GET", "/group/list", "Group", "List the groups"));
    o.push_back(feature("POST", "/group/info", "Group", "Get group information", "group_service.GetGroupInfoStruct"));
    o.push_back(feature("POST", "/group/invitelink", "Group", "Get the invite link of a group",
                        "group_service.GetGroupInviteLinkStruct"));
    o.push_back(
        feature("POST", "/group/photo", "Group", "Set the photo of a group", "group_service.SetGroupPhotoStruct"));
    o.push_back(feature("POST", "/group/name", "Group", "Set the name of a group", "group_service.SetGroupNameStruct"));
    o.push_back(feature("POST", "/group/description", "Group", "Set the description of a group",
                        "group_service.SetGroupDescriptionStruct"));
    o.push_back(feature("POST", "/group/create", "Group", "Create a group", "group_service.CreateGroupStruct"));
    o.push_back(feature("POST", "/group/participant", "Group", "Add, remove, promote or demote participants",
                        "group_service.AddParticipantStruct"));
    o.push_back(plainFeature("GET", "/group/myall", "Group", "List the groups the account administers"));
    o.push_back(feature("POST", "/group/join", "Group", "Join a group by invite", "group_service.JoinGroupStruct"));
    o.push_back(feature("POST", "/group/leave", "Group", "Leave a group", "group_service.LeaveGroupStruct"));
    o.push_back(feature("POST", "/group/settings", "Group", "Change the settings of a group",
                        "group_service.UpdateGroupSettingsStruct"));
    // Calls.
    o.push_back(feature("POST", "/call/reject", "Call", "Reject a call", "call_service.RejectCallStruct"));
    // Communities.
    o.push_back(feature("POST", "/community/create", "Community", "Create a community",
                        "community_service.CreateCommunityStruct"));
    // The record has the same last name as the one for group participants, and the package in
    // front keeps the two apart. This one takes a community and a list of groups.
    o.push_back(feature("POST", "/community/add", "Community", "Link groups to a community",
                        "community_service.AddParticipantStruct"));
    o.push_back(feature("POST", "/community/remove", "Community", "Unlink groups from a community",
                        "community_service.AddParticipantStruct"));
    // Labels.
    o.push_back(feature("POST", "/label/chat", "Label", "Label a chat", "label_service.ChatLabelStruct"));
    o.push_back(feature("POST", "/label/message", "Label", "Label a message", "label_service.MessageLabelStruct"));
    o.push_back(
        feature("POST", "/label/edit", "Label", "Create, edit or delete a label", "label_service.EditLabelStruct"));
    o.push_back(plainFeature("GET", "/label/list", "Label", "List the labels"));
    o.push_back(
        feature("POST", "/unlabel/chat", "Label", "Remove a label from a chat", "label_service.ChatLabelStruct"));
    o.push_back(feature("POST", "/unlabel/message", "Label", "Remove a label from a message",
                        "label_service.MessageLabelStruct"));
    // Channels.
    o.push_back(feature("POST", "/newsletter/create", "Newsletter", "Create a channel",
                        "newsletter_service.CreateNewsletterStruct"));
    o.push_back(plainFeature("GET", "/newsletter/list", "Newsletter", "List the subscribed channels"));
    o.push_back(feature("POST", "/newsletter/info", "Newsletter", "Get channel information",
                        "newsletter_service.GetNewsletterStruct"));
    o.push_back(feature("POST", "/newsletter/link", "Newsletter", "Get channel information by invite",
                        "newsletter_service.GetNewsletterInviteStruct"));
    o.push_back(feature("POST", "/newsletter/subscribe", "Newsletter", "Subscribe to a channel",
                        "newsletter_service.GetNewsletterStruct"));
    o.push_back(feature("POST", "/newsletter/messages", "Newsletter", "Read the messages of a channel",
                        "newsletter_service.GetNewsletterMessagesStruct"));
    // Poll results.
    o.push_back({"GET",
                 "/polls/{pollMessageId}/results",
                 "Polls",
                 "Get the results of a poll",
                 "Retorna os resultados consolidados de uma enquete, com os votos e os votantes. Options are named "
                 "by their hash: the lower-case hexadecimal SHA-256 of the option's name as it was sent.",
                 Consumes::Json,
                 "",
                 "",
                 {{"path", "pollMessageId", "string", true, "Id of the poll message"}},
                 {{"200", "success", "poll_model.PollResults"}, kInvalid, {"404", "Poll not found", ""}, kFailed}});
    // The passkey ceremony of a linking in progress.
    const Answer notFound{"404", "Unknown or expired ceremony", ""};
    // Like notFound above it, this answer is copied into the three rows below and is not needed
    // elsewhere, so it stays local to the table's construction.
    const Answer unavailable{"503", "passkey ceremony unavailable", ""};
    // The closing true sets withoutKey, which lifts the document's key requirement for this
    // operation.
    o.push_back({"GET",
                 "/passkey-ceremony/{token}",
                 "Passkey",
                 "Get the passkey ceremony state",
                 "Get the passkey ceremony state",
                 Consumes::None,
                 "",
                 "",
                 {kToken},
                 {{"200", "Ceremony state", ""}, notFound, unavailable},
                 true});
    // This body is one of the client library's records, so its reference carries no module prefix.
    o.push_back({"POST",
                 "/passkey-ceremony/{token}/response",
                 "Passkey",
                 "Submit the passkey response",
                 "Submit the passkey response",
                 Consumes::Json,
                 "response",
                 "types.WebAuthnResponse",
                 {kToken},
                 {{"200", "Response accepted", ""}, kInvalid, notFound, kFailed, unavailable},
                 true});
    // A POST that takes no body: None gives an empty list of accepted types, and the token in the
    // path is the sole parameter.
    o.push_back({"POST",
                 "/passkey-ceremony/{token}/confirm",
                 "Passkey",
                 "Confirm the passkey ceremony",
                 "Confirm the passkey ceremony",
                 Consumes::None,
                 "",
                 "",
                 {kToken},
                 {{"200", "Ceremony confirmed", ""}, kInvalid, notFound, kFailed, unavailable},
                 true});
    return o;
  }();
  return ops;
}

// A body record: one of the client library's ("types." or "parlo."), or else one of the
// gateway's own below the module prefix.
std::string schemaRef(std::string_view record) {
  // A body without a record is described as the free-form object, just as an answer without a
  // schema is.
  if (record.empty()) return std::string(kFreeFormRef);
  // Has to be tested before the prefix is added, because the library's records are defined under
  // their bare names. "types.WebAuthnResponse" becomes "#/definitions/types.WebAuthnResponse",
  // while "~instance_service.PairStruct" becomes kModulePrefix followed by
  // "instance_service.PairStruct".
  if (record.starts_with("types.") || record.starts_with("parlo.")) return "#/definitions/" + std::string(record);
  if (record.front() == '~') record.remove_prefix(1);
  // The check for undefined records covers the references between definitions and not those made
  // here, so a record named in the operations table has to be matched against the definitions by
  // hand.
  return std::string(kModulePrefix) + std::string(record);
}

// Renders one row of the table. The method and the path are not part of the result; they are the
// keys under which markedTemplate() files it.
boost::json::object operationJson(const Operation& op) {
  boost::json::object o;
  o["description"] = op.description;
  boost::json::array consumes;
  // The two tests together give an empty list for None, one type for Json and two for JsonAndForm.
  if (op.consumes != Consumes::None) consumes.emplace_back("application/json");
  if (op.consumes == Consumes::JsonAndForm) consumes.emplace_back("multipart/form-data");
  o["consumes"] = std::move(consumes);
  o["produces"] = boost::json::array{"application/json"};
  o["tags"] = boost::json::array{op.tag};
  o["summary"] = op.summary;
  boost::json::array params;
  // A request has at most one body, so it is a single parameter and comes first. It is marked as
  // required whenever it is present.
  if (!op.bodyName.empty()) {
    params.push_back(boost::json::object{{"description", "Request body"},
                                         {"name", op.bodyName},
                                         {"in", "body"},
                                         {"required", true},
                                         {"schema", {{"$ref", schemaRef(op.bodyRecord)}}}});
  }
  // These carry "type" directly, where the body has a "schema". OpenAPI 2.0 keeps the two forms
  // apart.
  for (const Param& p : op.params) {
    params.push_back(boost::json::object{
        {"type", p.type}, {"description", p.description}, {"name", p.name}, {"in", p.in}, {"required", p.required}});
  }
  o["parameters"] = std::move(params);
  boost::json::object responses;
  for (const Answer& a : op.answers) {
    // Answers refer to gateway records alone: the prefix is added without looking for "~" or a
    // library name, so neither may be used in an Answer.
    std::string ref = a.schema.empty() ? std::string(kFreeFormRef) : std::string(kModulePrefix) + std::string(a.schema);
    responses[a.code] = boost::json::object{{"description", a.description}, {"schema", {{"$ref", ref}}}};
  }
  o["responses"] = std::move(responses);
  // An empty list of its own overrides the document's "security" and means that no key is needed.
  // Leaving the key out, as for the other operations, takes over the document's requirement.
  if (op.withoutKey) o["security"] = boost::json::array{};
  return o;
}

// Replaces every occurrence of `from` in `text` by `to`.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends. With "x" replaced by "xx" in "axb", the match is at 1
  // and the next search starts at 3. The searched text must not be empty, since that would match
  // at each position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The registered documents by instance name.
struct Registry {
  // Guards the map below; Register() and ReadDoc() both take it.
  parlo::util::Mutex mu;
  // The transparent comparison lets ReadDoc() look up a string_view without making a string of it
  // first.
  std::map<std::string, SwaggerInfo, std::less<>> docs GUARDED_BY(mu);
};
// Created on first use, so it is ready even if Register() is called while other source files are
// still being initialised.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Gives a new value each time. ReadDoc() sees the registry alone, so the result, or a changed copy
// of it, takes effect once it is passed to Register().
SwaggerInfo swaggerInfo() { return {"1.0", "", "", {}, "Meridian", "Meridian - parlo", "swagger", "{{", "}}"}; }

namespace {

// The placeholders of the document, by name between the delimiters.
constexpr std::string_view kPlaceholders[] = {
    " marshal .Schemes ", "escape .Description", ".Title", ".Version", ".Host", ".BasePath"};

// The document with each placeholder written "@@name@@": markers no part of the built JSON
// holds, so they can be turned into placeholders with any delimiters.
const std::string& markedTemplate() {
  // Rendered once and kept, since it depends on nothing that can be registered. If building the
  // definitions throws, the static stays unset and the next call tries again.
  static const std::string text = [] {
    auto marker = [](std::string_view name) { return "@@" + std::string(name) + "@@"; };
    boost::json::object doc;
    // A JSON value cannot hold a bare marker, so the schemes go in as a string for now and lose
    // their quotes after the text has been serialized.
    doc["schemes"] = marker(kPlaceholders[0]);
    doc["swagger"] = "2.0";
    doc["info"] = boost::json::object{{"description", marker(kPlaceholders[1])},
                                      {"title", marker(kPlaceholders[2])},
                                      {"contact", boost::json::object{}},
                                      {"version", marker(kPlaceholders[3])}};
    // Host and base path must not be the first key of the document. ReadDoc() drops an unset one
    // together with the comma in front of it, and finds it by the exact text of the key, so it
    // relies on the insertion order and on the compact form that serialize() writes.
    doc["host"] = marker(kPlaceholders[4]);
    doc["basePath"] = marker(kPlaceholders[5]);
    boost::json::object paths;
    for (const Operation& op : operations()) {
      // Gives a null value the first time a path is met and the existing entry afterwards.
      auto& entry = paths[op.path];
      // Turns the null of a new path into an object and leaves an entry that already has a method
      // alone, so the second method of a path joins the first.
      if (!entry.is_object()) entry = boost::json::object{};
      // OpenAPI wants the method keys in lower case, while the table has them in upper case for
      // documentedRoutes().
      entry.as_object()[parlo::util::AsciiLower(op.method)] = operationJson(op);
    }
    doc["paths"] = std::move(paths);
    doc["definitions"] = definitions();
    // Every route but the passkey pages takes the global key or an instance's token in the
    // "apikey" header; declared, the viewer's "Try it out" sends it.
    doc["securityDefinitions"] =
        boost::json::object{{"ApiKeyAuth", {{"type", "apiKey"}, {"in", "header"}, {"name", "apikey"}}}};
    // The requirement for all operations that have no "security" of their own.
    doc["security"] = boost::json::array{boost::json::object{{"ApiKeyAuth", boost::json::array{}}}};
    // From here on the document is handled as text, because the placeholders would not survive as
    // JSON values.
    std::string out = boost::json::serialize(doc);
    // The schemes are a JSON list, not a string.
    replaceAll(out, "\"" + marker(kPlaceholders[0]) + "\"", marker(kPlaceholders[0]));
    return out;
  }();
  return text;
}

std::string templateWith(std::string_view left, std::string_view right) {
  // Works on a copy, so the marked text stays fit for other delimiters.
  std::string text = markedTemplate();
  // A marker is replaced as a whole, so "@@.Title@@" becomes "{{.Title}}" with the default pair,
  // and the order of the names does not matter.
  for (std::string_view name : kPlaceholders)
    replaceAll(text, "@@" + std::string(name) + "@@", std::string(left) + std::string(name) + std::string(right));
  return text;
}

}  // namespace

// The template with the default delimiters, kept because ReadDoc() needs it whenever a
// registration does not choose others.
const std::string& docTemplate() {
  static const std::string text = templateWith("{{", "}}");
  return text;
}

void Register(SwaggerInfo info) {
  auto& reg = registry();
  // Held to the end of the function, so a reader sees either the old details or the new ones,
  // never a mixture.
  parlo::util::MutexLock lock(reg.mu);
  // Copied before the whole value is moved into the map, as the move may leave the member empty.
  std::string name = info.InfoInstanceName;
  // A second registration under the same name replaces the first. An empty name is a key like any
  // other.
  reg.docs[name] = std::move(info);
}

// Gives the finished document of one instance, or ErrNoDocument when nothing was registered under
// the name. The details are copied first, and the filling then works on the copy.
parlo::util::Result<std::string> ReadDoc(std::string_view name) {
  // Declared outside the block so that the lock can be released before the text is built. Filling
  // a large document then holds up no other caller, and a later Register() does not affect this
  // one.
  SwaggerInfo info;
  {
    auto& reg = registry();
    parlo::util::MutexLock lock(reg.mu);
    auto it = reg.docs.find(name);
    if (it == reg.docs.end()) return parlo::util::fail(parlo::util::Error(ErrNoDocument));
    info = it->second;
  }
  // Unset delimiters are the default ones.
  const std::string l = info.LeftDelim.empty() ? "{{" : info.LeftDelim;
  // Each delimiter falls back on its own, so a registration that sets just the left one still gets
  // "}}" on the right.
  const std::string r = info.RightDelim.empty() ? "}}" : info.RightDelim;
  // Another pair of delimiters has its template made anew on each call, and only the default one
  // is kept ready.
  const std::string tpl = l == "{{" && r == "}}" ? docTemplate() : templateWith(l, r);
  // Serialized as a whole list, which suits the placeholder without quotes. No schemes give "[]".
  boost::json::array schemes;
  for (const std::string& s : info.Schemes) schemes.emplace_back(s);
  // A JSON string's content: the serialized string without its quotes.
  auto escaped = [](std::string_view s) {
    // A title of a"b is serialized as "a\"b" with quotes around it, and cutting the first and last
    // character leaves a\"b, which fits between the quotes that the template already has.
    std::string q = boost::json::serialize(boost::json::value(s));
    return q.substr(1, q.size() - 2);
  };
  // Every value goes in escaped, so a registered value can neither break the JSON nor be
  // read as a placeholder itself: the text is filled in one pass.
  const std::pair<std::string_view, std::string> values[] = {
      {" marshal .Schemes ", boost::json::serialize(schemes)},
      {"escape .Description", escaped(info.Description)},
      {".Title", escaped(info.Title)},
      {".Version", escaped(info.Version)},
      {".Host", escaped(info.Host)},
      {".BasePath", escaped(info.BasePath)},
  };
  // OpenAPI 2.0 has no empty host or base path: an unset one is left out, which means "the
  // host that served the document" and "no prefix".
  const std::pair<std::string_view, bool> omitted[] = {{R"(,"host":")", info.Host.empty()},
                                                       {R"(,"basePath":")", info.BasePath.empty()}};
  std::string text;
  // The template's length is a first estimate to save reallocations. The text may still grow past
  // it.
  text.reserve(tpl.size());
  // The start of the part of the template that has not been dealt with. What lies before it has
  // been copied, replaced or dropped.
  size_t from = 0;
  // The search runs over the template and never over the output, so delimiters inside a filled-in
  // value are not noticed.
  for (size_t at = tpl.find(l); at != std::string::npos; at = tpl.find(l, from)) {
    // Sought from behind the opening delimiter, because "}}" also occurs in the JSON itself
    // wherever two objects close together.
    size_t close = tpl.find(r, at + l.size());
    // An opening delimiter without a closing one is ordinary text, and the append after the loop
    // copies it with the rest.
    if (close == std::string::npos) break;
    // With "{{" at 10 and "}}" at 18 the name starts at 12 and has 18 - 10 - 2 = 6 characters, as
    // ".Title" does, and end becomes 20. The spaces in " marshal .Schemes " belong to the name and
    // must match.
    std::string_view name = std::string_view(tpl).substr(at + l.size(), close - at - l.size());
    size_t end = close + r.size();
    std::string_view before = std::string_view(tpl).substr(from, at - from);
    bool skip = false;
    for (const auto& [key, empty] : omitted) {
      // Recognises an unset host or base path by the key that stands directly in front of the
      // placeholder. With both unset, the host's key is cut off first; what then lies before the
      // next placeholder is exactly the base path's key, which is cut off as well.
      if (empty && before.ends_with(key)) {
        // Takes the comma, the key and the opening quote off the text still to be copied. The
        // comma behind the closing quote remains and joins the neighbours properly.
        before.remove_suffix(key.size());
        ++end;  // the closing quote
        skip = true;
      }
    }
    // Added in each case, since the text in front of a dropped key still belongs to the document.
    text += before;
    if (!skip) {
      bool known = false;
      for (const auto& [placeholder, value] : values) {
        if (name == placeholder) {
          // The value is already escaped and goes straight to the output.
          text += value;
          known = true;
        }
      }
      // A name that is not one of the placeholders stays in the text as it was, delimiters
      // included.
      if (!known) text.append(tpl, at, end - at);
    }
    // Goes past the closing delimiter, or past the closing quote if the key was dropped, so the
    // next search cannot meet this placeholder again.
    from = end;
  }
  // Copies what follows the last placeholder, or the entire template if it has none.
  text.append(tpl, from);
  return text;
}

// Gives the routes in the order of the table, written the way a router with colon parameters has
// them, so they can be compared with the routes that are served.
std::vector<DocumentedRoute> documentedRoutes() {
  std::vector<DocumentedRoute> out;
  for (const Operation& op : operations()) {
    std::string path;
    // Rewrites the path character by character: "/instance/{instanceId}/advanced-settings" becomes
    // "/instance/:instanceId/advanced-settings". An opening brace turns into a colon and a closing
    // one is dropped, which is right as long as a parameter fills its whole segment.
    for (size_t i = 0; i < op.path.size(); ++i) {
      char ch = op.path[i];
      if (ch == '{') {
        path += ':';
      } else if (ch != '}') {
        path += ch;
      }
    }
    // The method keeps the upper case of the table, unlike the keys in the document. Both texts
    // are copies, so the result does not depend on the table.
    out.push_back({std::string(op.method), std::move(path)});
  }
  return out;
}

}  // namespace meridian::docs
