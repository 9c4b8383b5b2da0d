/*
 * Builds the "definitions" section of the OpenAPI 2.0 document: one JSON schema for each named
 * record, enumeration and protobuf message that the gateway's routes can reach. Hand-written
 * tables give the gateway's and the client library's records, and Builder turns each row into a
 * property. A row that refers to a protobuf root message puts its descriptor in a queue, and
 * draining the queue generates schemas for that message and whatever its fields lead to. The
 * tables must therefore be read before the queue is drained, and the references can be checked
 * only after that. definitions() runs the whole process afresh on each call.
 */
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "pkg/docs/docs.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::docs {

namespace {

namespace pb = google::protobuf;

// Property types: "string", "integer", "number", "boolean", "object" (any JSON object),
// "@name" (a reference), and any of them in brackets for a list. "~" in front of a
// reference names one of the gateway's own records.
struct Field {
  // The views in these tables point at string literals, which live as long as the program, so the
  // tables can be kept and copied without owning any text.
  std::string_view key;
  // Must not be empty, because property() looks at its first character without testing the length.
  std::string_view type;
  // The handler refuses a request without it (inside an optional object: when the object is
  // given).
  bool required = false;
  // The only texts the service accepts, when it accepts a fixed few.
  std::vector<std::string_view> values = {};
  // What the value means, where its type alone does not say.
  std::string_view description = {};
};
// Stands in the third place of a table row so that the row reads plainly. The rows are filled by
// position, so an optional field that has a description must write out the places before it, as in
// {"imgUrl", "string", false, {}, kFetched}.
constexpr bool kRequired = true;
// Descriptions several fields share.
constexpr std::string_view kFetched = "An http or https URL, which the server downloads; no other URL is fetched";
// Unlike kFetched this admits the medium's own bytes, so it belongs to a field whose handler
// decodes Base64. MediaStruct's "url" uses it, while StickerStruct's "sticker" has kFetched.
constexpr std::string_view kFetchedOrBase64 =
    "An http or https URL, which the server downloads, or the medium itself as Base64. No other URL is fetched: "
    "any other text (a file:// URL, say) is read as Base64 and refused as \"invalid base64 encoding\"";
// Tells a caller how to match the hashes in the poll results with the names sent, since the
// results do not repeat the names. kVotedOptions and the text of "optionCounts" describe the same
// hash, so the three must change together.
constexpr std::string_view kPollOptions =
    "The option names. A vote names the options it chose by the SHA-256 hash of each name (its UTF-8 bytes as "
    "sent here), written in lower-case hexadecimal in the poll's results";
// The library writes and reads every address as text.
constexpr std::string_view kAddress = "An address as text, such as \"4915112345678@s.whatsapp.net\"";
// The answer's side of kPollOptions, shared by the two records that carry a voter's choice.
constexpr std::string_view kVotedOptions =
    "The options chosen, each as the lower-case hexadecimal SHA-256 hash of the option's name";
// One object schema. The order of the fields is the order of the properties in the document, since
// a boost::json::object keeps the order of insertion.
struct Record {
  // For a gateway record this is the name without kRecordPrefix, which build() puts in front. For
  // a library record it is the full definition name.
  std::string_view name;
  // Keys must differ within a record: add() keeps the first property of a given key but would list
  // a repeated required key twice.
  std::vector<Field> fields;
};
// An enumeration whose values travel as text, in contrast to the protobuf enumerations, which
// Builder describes by number.
struct TextEnum {
  std::string_view name;
  // build() splits each pair over two arrays of equal length, so the position of a value is also
  // the position of its constant name.
  std::vector<std::pair<std::string_view, std::string_view>> values;  // value, constant name
};

// The fields every send request ends with, after its own.
std::vector<Field> withSendTail(std::vector<Field> own, std::vector<Field> after = {}) {
  // None of these five sets the required flag, so adding them leaves the list of required keys as
  // the record's own rows make it. The parameter was taken by value, so it can be extended in
  // place.
  for (Field f : {Field{"delay", "integer"}, Field{"mentionedJid", "[string]"}, Field{"mentionAll", "boolean"},
                  Field{"formatJid", "boolean"}, Field{"quoted", "@~sendMessage_service.QuotedStruct"}})
    own.push_back(f);
  // Fields that belong behind the shared ones come last. TextStruct, for example, has three fields
  // of its own, then the five shared ones, then "forwardingScore", nine in all.
  own.insert(own.end(), after.begin(), after.end());
  return own;
}

// The request and answer records of the gateway, each under its package, with the JSON keys
// its routes bind.
const std::vector<Record>& gatewayRecords() {
  // Built on the first call and shared by later ones. The order of the records is free, and a
  // record may refer to one further down, as CreateStruct does with ProxyConfig, because
  // references are checked after all the tables have been read. A reference to a record of this
  // table needs the "~" in front, or it is looked up without the prefix and build() throws.
  static const std::vector<Record> records = {
      // instance
      {"instance_service.CreateStruct",
       {{"instanceId", "string"},
        {"name", "string", kRequired},
        {"token", "string", kRequired},
        {"proxy", "@~instance_service.ProxyConfig"},
        {"advancedSettings", "@~instance_model.AdvancedSettings"}}},
      {"instance_service.ConnectStruct",
       {{"webhookUrl", "string"},
        {"subscribe", "[string]"},
        {"immediate", "boolean"},
        {"phone", "string"},
        {"rabbitmqEnable", "string"},
        {"websocketEnable", "string"},
        {"natsEnable", "string"}}},
      {"instance_service.PairStruct", {{"subscribe", "[string]"}, {"phone", "string", kRequired}}},
      {"instance_service.SetProxyStruct",
       {{"protocol", "string"},
        {"host", "string", kRequired},
        {"port", "string", kRequired},
        {"username", "string"},
        {"password", "string"}}},
      {"instance_service.ForceReconnectStruct", {{"number", "string", kRequired}}},
      {"instance_service.ProxyConfig",
       {{"protocol", "string"},
        {"port", "string", kRequired},
        {"password", "string", kRequired},
        {"username", "string", kRequired},
        {"host", "string", kRequired}}},
      {"instance_model.AdvancedSettings",
       {{"alwaysOnline", "boolean"},
        {"rejectCall", "boolean"},
        {"msgRejectCall", "string"},
        {"readMessages", "boolean"},
        {"ignoreGroups", "boolean"},
        {"ignoreStatus", "boolean"}}},
      {"utils.VCardStruct",
       {{"fullName", "string", kRequired}, {"organization", "string"}, {"phone", "string", kRequired}}},
      // send
      {"sendMessage_service.QuotedStruct", {{"messageId", "string"}, {"participant", "string"}}},
      {"sendMessage_service.TextStruct",
       withSendTail({{"number", "string", kRequired}, {"text", "string", kRequired}, {"id", "string"}},
                    {{"forwardingScore", "integer"}})},
      {"sendMessage_service.LinkStruct", withSendTail({{"number", "string", kRequired},
                                                       {"text", "string", kRequired},
                                                       {"title", "string"},
                                                       {"url", "string"},
                                                       {"description", "string"},
                                                       {"imgUrl", "string", false, {}, kFetched},
                                                       {"id", "string"}})},
      {"sendMessage_service.MediaStruct",
       withSendTail({{"number", "string", kRequired},
                     {"url", "string", kRequired, {}, kFetchedOrBase64},
                     {"type", "string", kRequired, {"image", "video", "ptv", "audio", "document"}},
                     {"caption", "string"},
                     {"filename", "string"},
                     {"id", "string"}},
                    {{"forwardingScore", "integer"}})},
      {"sendMessage_service.StickerStruct",
       withSendTail(
           {{"number", "string", kRequired}, {"sticker", "string", kRequired, {}, kFetched}, {"id", "string"}})},
      {"sendMessage_service.LocationStruct", withSendTail({{"number", "string", kRequired},
                                                           {"id", "string"},
                                                           {"name", "string", kRequired},
                                                           {"latitude", "number", kRequired},
                                                           {"longitude", "number", kRequired},
                                                           {"address", "string", kRequired}})},
      {"sendMessage_service.ContactStruct",
       withSendTail({{"number", "string", kRequired}, {"id", "string"}, {"vcard", "@~utils.VCardStruct", kRequired}})},
      {"sendMessage_service.PollStruct", withSendTail({{"id", "string"},
                                                       {"number", "string", kRequired},
                                                       {"question", "string", kRequired},
                                                       {"maxAnswer", "integer"},
                                                       {"options", "[string]", kRequired, {}, kPollOptions}})},
      {"sendMessage_service.StatusTextStruct", {{"text", "string", kRequired}, {"id", "string"}}},
      {"sendMessage_service.Button",
       {{"type", "string"},
        {"displayText", "string"},
        {"id", "string"},
        {"copyCode", "string"},
        {"url", "string"},
        {"phoneNumber", "string"},
        {"currency", "string"},
        {"name", "string"},
        {"keyType", "string"},
        {"key", "string"}}},
      {"sendMessage_service.ButtonStruct",
       withSendTail({{"number", "string", kRequired},
                     {"title", "string", kRequired},
                     {"description", "string", kRequired},
                     {"footer", "string", kRequired},
                     {"buttons", "[@~sendMessage_service.Button]"}},
                    {{"imageUrl", "string", false, {}, kFetched}, {"videoUrl", "string", false, {}, kFetched}})},
      {"sendMessage_service.Row", {{"title", "string"}, {"description", "string"}, {"rowId", "string"}}},
      {"sendMessage_service.Section", {{"title", "string"}, {"rows", "[@~sendMessage_service.Row]"}}},
      {"sendMessage_service.ListStruct", withSendTail({{"number", "string", kRequired},
                                                       {"title", "string", kRequired},
                                                       {"description", "string", kRequired},
                                                       {"buttonText", "string", kRequired},
                                                       {"footerText", "string", kRequired},
                                                       {"sections", "[@~sendMessage_service.Section]"}})},
      {"sendMessage_service.CarouselCardHeaderStruct",
       {{"title", "string"},
        {"subtitle", "string"},
        {"imageUrl", "string", false, {}, kFetched},
        {"videoUrl", "string", false, {}, kFetched}}},
      {"sendMessage_service.CarouselCardBodyStruct", {{"text", "string"}}},
      {"sendMessage_service.CarouselButtonStruct",
       {{"type", "string"}, {"displayText", "string"}, {"id", "string"}, {"copyCode", "string"}}},
      {"sendMessage_service.CarouselCardStruct",
       {{"header", "@~sendMessage_service.CarouselCardHeaderStruct"},
        {"body", "@~sendMessage_service.CarouselCardBodyStruct"},
        {"footer", "string"},
        {"buttons", "[@~sendMessage_service.CarouselButtonStruct]"}}},
      {"sendMessage_service.CarouselStruct",
       {{"number", "string", kRequired},
        {"body", "string"},
        {"footer", "string"},
        {"delay", "integer"},
        {"formatJid", "boolean"},
        {"quoted", "@~sendMessage_service.QuotedStruct"},
        {"cards", "[@~sendMessage_service.CarouselCardStruct]", kRequired}}},
      // message
      {"message_service.ReactStruct",
       {{"number", "string", kRequired},
        {"reaction",
         "string",
         kRequired,
         {},
         "The emoji to react with, or \"remove\" to take the instance's reaction to the message back"},
        {"id", "string", kRequired, {}, "Id of the message reacted to"},
        {"fromMe", "boolean"},
        {"participant", "string"}}},
      {"message_service.ChatPresenceStruct",
       {{"number", "string", kRequired},
        {"state", "string", kRequired, {"composing", "paused"}},
        {"isAudio", "boolean"},
        {"delay", "integer"}}},
      {"message_service.MarkReadStruct", {{"id", "[string]", kRequired}, {"number", "string", kRequired}}},
      {"message_service.MarkPlayedStruct", {{"id", "[string]", kRequired}, {"number", "string", kRequired}}},
      {"message_service.DownloadMediaStruct", {{"message", "@waE2E.Message"}}},
      {"message_service.MessageStatusStruct", {{"id", "string", kRequired}}},
      {"message_service.MessageStruct", {{"chat", "string", kRequired}, {"messageId", "string", kRequired}}},
      {"message_service.EditMessageStruct",
       {{"chat", "string", kRequired}, {"message", "string", kRequired}, {"messageId", "string", kRequired}}},
      // user
      {"user_service.CheckUserStruct", {{"number", "[string]", kRequired}, {"formatJid", "boolean"}}},
      {"user_service.GetAvatarStruct", {{"number", "string", kRequired}, {"preview", "boolean"}}},
      {"user_service.BlockStruct", {{"number", "string", kRequired}}},
      {"user_service.PrivacyStruct",
       {{"groupAdd", "@types.PrivacySetting", kRequired},
        {"lastSeen", "@types.PrivacySetting", kRequired},
        {"status", "@types.PrivacySetting", kRequired},
        {"profile", "@types.PrivacySetting", kRequired},
        {"readReceipts", "@types.PrivacySetting", kRequired},
        {"callAdd", "@types.PrivacySetting", kRequired},
        {"online", "@types.PrivacySetting", kRequired}}},
      {"user_service.SetProfilePictureStruct", {{"image", "string", kRequired, {}, kFetched}}},
      {"user_service.SetProfileNameStruct", {{"name", "string", kRequired}}},
      {"user_service.SetProfileStatusStruct", {{"status", "string", kRequired}}},
      // chat
      {"chat_service.BodyStruct", {{"chat", "string", kRequired}}},
      {"chat_service.HistorySyncRequestStruct",
       {{"messageInfo", "@types.MessageInfo", kRequired}, {"count", "integer"}}},
      // group
      {"group_service.GetGroupInfoStruct", {{"groupJid", "string", kRequired}}},
      {"group_service.GetGroupInviteLinkStruct", {{"groupJid", "string", kRequired}, {"reset", "boolean"}}},
      {"group_service.SetGroupPhotoStruct",
       {{"groupJid", "string", kRequired},
        {"image",
         "string",
         kRequired,
         {},
         "An http or https URL the server downloads, or the JPEG or PNG picture itself as a data URL "
         "(\"data:image/jpeg;base64,...\" or \"data:image/png;base64,...\")"}}},
      {"group_service.SetGroupNameStruct", {{"groupJid", "string", kRequired}, {"name", "string", kRequired}}},
      {"group_service.SetGroupDescriptionStruct", {{"groupJid", "string", kRequired}, {"description", "string"}}},
      {"group_service.CreateGroupStruct",
       {{"groupName", "string", kRequired}, {"participants", "[string]", kRequired}}},
      {"group_service.AddParticipantStruct",
       {{"groupJid", "string", kRequired},
        {"participants", "[string]", kRequired},
        {"action", "@parlo.ParticipantChange", kRequired}}},
      {"group_service.JoinGroupStruct", {{"code", "string", kRequired}}},
      {"group_service.LeaveGroupStruct", {{"groupJid", "string", kRequired}}},
      {"group_service.UpdateGroupSettingsStruct",
       {{"groupJid", "string", kRequired},
        {"action",
         "string",
         kRequired,
         {"announcement", "not_announcement", "locked", "unlocked", "approval_on", "approval_off", "admin_add",
          "all_member_add"}}}},
      // call
      {"call_service.RejectCallStruct", {{"callCreator", "string"}, {"callId", "string"}}},
      // community
      {"community_service.CreateCommunityStruct", {{"communityName", "string", kRequired}}},
      {"community_service.AddParticipantStruct",
       {{"communityJid", "string", kRequired}, {"groupJid", "[string]", kRequired}}},
      // label
      {"label_service.ChatLabelStruct", {{"jid", "string", kRequired}, {"labelId", "string", kRequired}}},
      {"label_service.MessageLabelStruct",
       {{"jid", "string", kRequired}, {"labelId", "string", kRequired}, {"messageId", "string", kRequired}}},
      {"label_service.EditLabelStruct",
       {{"labelId", "string", kRequired}, {"name", "string", kRequired}, {"color", "integer"}, {"deleted", "boolean"}}},
      // newsletter
      {"newsletter_service.CreateNewsletterStruct", {{"name", "string", kRequired}, {"description", "string"}}},
      {"newsletter_service.GetNewsletterStruct", {{"jid", "string", kRequired}}},
      {"newsletter_service.GetNewsletterInviteStruct", {{"key", "string", kRequired}}},
      {"newsletter_service.GetNewsletterMessagesStruct",
       {{"jid", "string", kRequired}, {"count", "integer"}, {"before_id", "integer"}}},
      // poll results
      {"poll_model.PollVote",
       {{"id", "string"},
        {"companyId", "string"},
        {"instanceId", "string"},
        {"pollMessageId", "string"},
        {"pollChatJid", "string"},
        {"voteMessageId", "string"},
        {"voterJid", "string"},
        {"voterPhone", "string"},
        {"voterName", "string"},
        {"selectedOptions", "[string]", false, {}, kVotedOptions},
        {"votedAt", "string"},
        {"receivedAt", "string"}}},
      {"poll_model.VoterInfo",
       {{"jid", "string"},
        {"phone", "string"},
        {"name", "string"},
        {"selectedOptions", "[string]", false, {}, kVotedOptions},
        {"votedAt", "string"}}},
      {"poll_model.PollResults",
       {{"pollMessageId", "string"},
        {"pollChatJid", "string"},
        {"totalVotes", "integer"},
        {"votes", "[@~poll_model.PollVote]"},
        {"optionCounts",
         "object",
         false,
         {},
         "The votes each option has, by the option's hash (lower-case hexadecimal SHA-256 of its name)"},
        {"voters", "[@~poll_model.VoterInfo]"}}},
  };
  return records;
}

// The client library's records the gateway's records reach. Their keys are the field names
// (the library writes them so), except where the record has JSON keys of its own.
const std::vector<Record>& libraryRecords() {
  // These names go into the document without the gateway's prefix, so references to them have no
  // "~". VerifiedName leads on from the hand-written records to the generated ones: both of its
  // references are keys of Builder's roots_, and reading them queues the protobuf messages.
  static const std::vector<Record> records = {
      {"types.BroadcastRecipient", {{"LID", "string", false, {}, kAddress}, {"PN", "string", false, {}, kAddress}}},
      {"types.MsgBotInfo",
       {{"EditType", "@types.BotEditType"}, {"EditTargetID", "string"}, {"EditSenderTimestampMS", "string"}}},
      {"types.MsgMetaInfo",
       {{"TargetID", "string"},
        {"TargetSender", "string", false, {}, kAddress},
        {"TargetChat", "string", false, {}, kAddress},
        {"DeprecatedLIDSession", "boolean"},
        {"ThreadMessageID", "string"},
        {"ThreadMessageSenderJID", "string", false, {}, kAddress}}},
      {"types.DeviceSentMeta", {{"DestinationJID", "string"}, {"Phash", "string"}}},
      {"types.VerifiedName",
       {{"Certificate", "@waVnameCert.VerifiedNameCertificate"},
        {"Details", "@waVnameCert.VerifiedNameCertificate_Details"}}},
      {"types.MessageInfo",
       {{"Chat", "string", false, {}, kAddress},
        {"Sender", "string", false, {}, kAddress},
        {"IsFromMe", "boolean"},
        {"IsGroup", "boolean"},
        {"AddressingMode", "@types.AddressingMode"},
        {"SenderAlt", "string", false, {}, kAddress},
        {"RecipientAlt", "string", false, {}, kAddress},
        {"BroadcastListOwner", "string", false, {}, kAddress},
        {"BroadcastRecipients", "[@types.BroadcastRecipient]"},
        {"ID", "string"},
        {"ServerID", "integer"},
        {"Type", "string"},
        {"PushName", "string"},
        {"Timestamp", "string"},
        {"Category", "string"},
        {"Multicast", "boolean"},
        {"MediaType", "string"},
        {"Edit", "@types.EditAttribute"},
        {"MsgBotInfo", "@types.MsgBotInfo"},
        {"MsgMetaInfo", "@types.MsgMetaInfo"},
        {"VerifiedName", "@types.VerifiedName"},
        {"DeviceSentMeta", "@types.DeviceSentMeta"}}},
      {"types.WebAuthnResponseData",
       {{"clientDataJSON", "string"},
        {"authenticatorData", "string"},
        {"signature", "string"},
        {"userHandle", "string"}}},
      {"types.WebAuthnResponse",
       {{"id", "string"}, {"rawId", "string"}, {"type", "string"}, {"response", "@types.WebAuthnResponseData"}}},
  };
  return records;
}

// The enumerations that the two record tables refer to by name. The empty text is a value like the
// others where it is listed, as for EditAttributeEmpty, and it appears in the schema as an empty
// string.
const std::vector<TextEnum>& libraryEnums() {
  // The names on the left of each record are definition names and must match the "@" references
  // letter for letter. A renamed entry makes build() throw if a record still uses the old name.
  static const std::vector<TextEnum> enums = {
      {"types.AddressingMode", {{"pn", "AddressingModePN"}, {"lid", "AddressingModeLID"}}},
      {"types.BotEditType", {{"inner", "EditTypeInner"}, {"last", "EditTypeLast"}}},
      {"types.EditAttribute",
       {{"", "EditAttributeEmpty"},
        {"1", "EditAttributeMessageEdit"},
        {"2", "EditAttributePinInChat"},
        {"3", "EditAttributeAdminEdit"},
        {"7", "EditAttributeSenderRevoke"},
        {"8", "EditAttributeAdminRevoke"}}},
      {"types.PrivacySetting",
       {{"", "PrivacySettingUndefined"},
        {"all", "PrivacySettingAll"},
        {"contacts", "PrivacySettingContacts"},
        {"contact_allowlist", "PrivacySettingContactAllowlist"},
        {"contact_blacklist", "PrivacySettingContactBlacklist"},
        {"match_last_seen", "PrivacySettingMatchLastSeen"},
        {"known", "PrivacySettingKnown"},
        {"none", "PrivacySettingNone"},
        {"on_standard", "PrivacySettingOnStandard"},
        {"off", "PrivacySettingOff"}}},
      {"parlo.ParticipantChange",
       {{"add", "ParticipantChangeAdd"},
        {"remove", "ParticipantChangeRemove"},
        {"promote", "ParticipantChangePromote"},
        {"demote", "ParticipantChangeDemote"}}},
  };
  return enums;
}

// The schema package of a message or enumeration: the folder of its .proto file.
std::string schemaPackage(const pb::FileDescriptor* file) {
  // The name is the path by which the schema was compiled, with forward slashes, such as
  // "waE2E/WAWebProtobufsE2E.proto".
  const std::string& name = file->name();
  // The first slash decides, so a deeper path such as "a/b/c.proto" still gives "a".
  auto slash = name.find('/');
  // Without a folder there is nothing to put in front of the dot in a definition name. This is a
  // mistake in how the schemas are laid out and not in a request, so it stops the whole build of
  // the document.
  if (slash == std::string::npos) throw std::logic_error("message schema outside a package folder: " + name);
  return name.substr(0, slash);
}

// "Outer.Inner" below the proto package becomes "Outer_Inner".
std::string localName(const std::string& fullName, const std::string& protoPackage) {
  // The extra one skips the dot behind the package. With package "pkg" and full name
  // "pkg.Outer.Inner" the cut is at 4 and leaves "Outer.Inner". The full name must begin with the
  // package, which holds when both come from the same descriptor, as they do at each call here.
  std::string local = protoPackage.empty() ? fullName : fullName.substr(protoPackage.size() + 1);
  // Nested names lose their dots, so that definitionName() can set the folder off from the type
  // with a dot of its own.
  for (char& ch : local)
    if (ch == '.') ch = '_';
  return local;
}

// Serves messages and enumerations alike, since both descriptor kinds have file() and full_name().
// For a root message the result must equal its key in roots_: a nested message Details of
// VerifiedNameCertificate in folder "waVnameCert" becomes
// "waVnameCert.VerifiedNameCertificate_Details". If the two differed, the schema would be stored
// under one name and referred to by another, and build() would throw.
template <class D>
std::string definitionName(const D* d) {
  return schemaPackage(d->file()) + "." + localName(d->full_name(), d->file()->package());
}

// The name goes in as it stands, so the caller must have added the prefix already and must see to
// it that the definition comes to exist.
boost::json::object refTo(std::string_view name) { return {{"$ref", "#/definitions/" + std::string(name)}}; }

// Collects the definitions in defs_ while following references. An object is good for one build(),
// which moves the finished schemas out of it.
class Builder {
 public:
  Builder() {
    // The protobuf messages that the hand-written tables may name, with the descriptors of their
    // generated classes, which live as long as the program. A table row that names a further
    // message needs an entry here, unless the walk from another root reaches that message anyway;
    // otherwise its definition is never written and build() throws.
    roots_ = {
        {"waE2E.Message", WAWebProtobufsE2E::Message::descriptor()},
        {"waVnameCert.VerifiedNameCertificate", WAWebProtobufsVnameCert::VerifiedNameCertificate::descriptor()},
        {"waVnameCert.VerifiedNameCertificate_Details",
         WAWebProtobufsVnameCert::VerifiedNameCertificate_Details::descriptor()},
    };
  }

  // Runs in a fixed order: tables, then queued messages, then the check, then the output. Throws
  // std::logic_error when a table refers to something that none of the steps defined.
  boost::json::object build() {
    // No table row refers to this definition. It is here for the operations, which point to it
    // wherever an answer or a body has no record of its own.
    defs_[std::string(kFreeFormObject)] = boost::json::object{{"type", "object"}, {"additionalProperties", true}};
    // The prefix put on here is the one property() puts in place of a "~", so the two must stay
    // alike for gateway references to resolve.
    for (const Record& r : gatewayRecords()) add(std::string(kRecordPrefix) + std::string(r.name), r);
    // Reading the records is what fills the queue and refs_, so both loops have to come before the
    // queue is drained.
    for (const Record& r : libraryRecords()) add(std::string(r.name), r);
    for (const TextEnum& e : libraryEnums()) {
      // Filled side by side, so that entry i of "x-enum-varnames" names entry i of "enum".
      boost::json::array values, names;
      for (const auto& [value, constant] : e.values) {
        values.emplace_back(value);
        names.emplace_back(constant);
      }
      defs_[std::string(e.name)] =
          boost::json::object{{"type", "string"}, {"enum", std::move(values)}, {"x-enum-varnames", std::move(names)}};
    }
    // Describing a message can append further messages, so the loop runs until nothing new turns
    // up. It ends even for messages that contain themselves, because want() lets each descriptor
    // into the queue once.
    while (!pendingMessages_.empty()) {
      const pb::Descriptor* d = pendingMessages_.front();
      pendingMessages_.pop_front();
      // message() may add enumerations to defs_ during this statement. That is harmless, since a
      // std::map keeps its elements in place when others are inserted.
      defs_[definitionName(d)] = message(d);
    }
    // Has to follow the drain, because the definitions of the root messages come into being there.
    // Only names from the tables are checked: references made by scalar() are not recorded, since
    // it requests each target itself. A name used several times is simply checked several times.
    for (const std::string& ref : refs_)
      if (!defs_.contains(ref)) throw std::logic_error("the document refers to an undefined record: " + ref);
    boost::json::object out;
    // The map is walked in order of name, so the definitions come out sorted and in the same order
    // on every run, whatever order they were found in. The schemas are moved, which leaves defs_
    // with empty shells.
    for (auto& [name, def] : defs_) out.emplace(name, std::move(def));
    return out;
  }

 private:
  // Expects the full definition name, with any prefix already in front. A second record of the
  // same name would replace the first.
  void add(std::string name, const Record& r) {
    boost::json::object props;
    // Gathered apart from the properties because OpenAPI 2.0 keeps the required keys in a list on
    // the object and not as a mark on each property. PairStruct gives ["phone"] and leaves
    // "subscribe" out.
    boost::json::array required;
    for (const Field& f : r.fields) {
      boost::json::object p = property(f.type);
      // The list of values is put on the property itself, which fits the plain "string" rows that
      // have one. On a list type it would restrict the array and not its items.
      if (!f.values.empty()) {
        boost::json::array values;
        for (std::string_view v : f.values) values.emplace_back(v);
        p["enum"] = std::move(values);
      }
      // Rows that are references carry neither a description nor values, because readers of
      // OpenAPI 2.0 ignore whatever stands beside a "$ref".
      if (!f.description.empty()) p["description"] = f.description;
      props.emplace(f.key, std::move(p));
      if (f.required) required.emplace_back(f.key);
    }
    boost::json::object def{{"type", "object"}};
    // Left out when empty, since the schema rules of OpenAPI 2.0 ask for at least one entry in a
    // "required" list.
    if (!required.empty()) def["required"] = std::move(required);
    def["properties"] = std::move(props);
    defs_[std::move(name)] = std::move(def);
  }

  // Turns the type notation of a table row into a schema, and on the way queues root messages and
  // records references. "[@~sendMessage_service.Row]" first gives an array, then calls itself with
  // "@~sendMessage_service.Row" for the items, which ends in a "$ref" to the prefixed name.
  boost::json::object property(std::string_view type) {
    // The length test keeps an empty pair of brackets from being taken for a list, as the inner
    // call would then get an empty text.
    if (type.size() > 2 && type.front() == '[' && type.back() == ']')
      return {{"type", "array"}, {"items", property(type.substr(1, type.size() - 2))}};
    if (type == "object") return {{"type", "object"}, {"additionalProperties", true}};
    // Other texts without "@" pass into the document unchanged, so a row must use exactly one of
    // the type names that OpenAPI knows.
    if (type.front() != '@') return {{"type", type}};
    std::string name(type.substr(1));
    // Done before the lookup in roots_ and before the name is recorded, so that both see the same
    // name as the keys of defs_.
    if (name.front() == '~') name = std::string(kRecordPrefix) + name.substr(1);
    // Only a root message has to be queued here. Other names are taken to be in the tables, which
    // the check at the end of build() confirms.
    if (auto it = roots_.find(name); it != roots_.end()) want(it->second);
    refs_.push_back(name);
    return refTo(name);
  }

  // Asks for a message's schema without building it at once. The queue keeps the stack flat
  // however deep the messages nest, and lets a message refer to itself.
  void want(const pb::Descriptor* d) {
    // insert() reports true for a descriptor it has not held before, so a message met by way of
    // several fields is described once.
    if (seenMessages_.insert({d, true}).second) pendingMessages_.push_back(d);
  }

  // An enumeration refers to nothing else, so it is written straight away and needs no queue.
  void want(const pb::EnumDescriptor* e) {
    std::string name = definitionName(e);
    // The finished definition serves as the mark that the enumeration was dealt with, so no second
    // set is kept for enumerations.
    if (defs_.contains(name)) return;
    // Constant names as the generated code of the schema's own package spells them: the
    // enclosing message's name, or the enumeration's own for one at the top.
    std::string prefix = e->containing_type() != nullptr
                             ? localName(e->containing_type()->full_name(), e->file()->package())
                             : localName(e->full_name(), e->file()->package());
    // For an enumeration inside message Outer.Inner, the value A is named "Outer_Inner_A", without
    // the enumeration's own name. For one called Kind at the top of the file it is "Kind_A".
    boost::json::array values, names;
    // The index is the place in the declaration, while number() is the value that was declared, so
    // gaps and unordered numbers come out right.
    for (int i = 0; i < e->value_count(); ++i) {
      values.emplace_back(e->value(i)->number());
      names.emplace_back(prefix + "_" + e->value(i)->name());
    }
    defs_[name] = boost::json::object{
        {"type", "integer"}, {"format", "int32"}, {"enum", std::move(values)}, {"x-enum-varnames", std::move(names)}};
  }

  // Describes a single value of the field and pays no heed to whether it repeats. message() adds
  // the array or the map around it, so the same code serves plain fields, list items and map
  // values.
  boost::json::object scalar(const pb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // Asking for the target before referring to it is what ensures that this reference
        // resolves, so it need not go into refs_.
        want(f->message_type());
        return refTo(definitionName(f->message_type()));
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        want(f->enum_type());
        return refTo(definitionName(f->enum_type()));
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return {{"type", "boolean"}};
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        return {{"type", "number"}};
      // Protobuf gives text and bytes the same C++ type, so the declared type has to tell them
      // apart. Bytes are described as a list of integers.
      case pb::FieldDescriptor::CPPTYPE_STRING:
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return {{"type", "array"}, {"items", {{"type", "integer"}}}};
        return {{"type", "string"}};
      // What remains are the signed and unsigned integers of 32 and 64 bits, which are not told
      // apart in the document.
      default:
        return {{"type", "integer"}};
    }
  }

  // Static because it must not touch the queue or the definitions, which is what keeps the
  // alternatives of a choice out of the document. It differs from scalar() in three kinds: a
  // message is a bare object, bytes count as a string, and an enumeration falls to the default as
  // a plain integer.
  static boost::json::object loose(const pb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        return {{"type", "object"}};
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return {{"type", "boolean"}};
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        return {{"type", "number"}};
      case pb::FieldDescriptor::CPPTYPE_STRING:
        return {{"type", "string"}};
      default:
        return {{"type", "integer"}};
    }
  }

  // Describes one message, field by field in the order of declaration. The kinds of field are
  // tested from the most special to the plainest, and the order matters.
  boost::json::object message(const pb::Descriptor* d) {
    boost::json::object props;
    for (int i = 0; i < d->field_count(); ++i) {
      // Properties are named by json_name(), which is the lowerCamelCase form of the field's name
      // unless the schema sets another.
      const pb::FieldDescriptor* f = d->field(i);
      // Has to be asked first: protobuf treats a map as a repeated field of generated entry
      // messages, so the list branch would otherwise take it and bring the entry type into the
      // document. A map from string to int32 becomes an object whose additionalProperties are
      // integers. The next test uses the real choice, so a proto3 optional field, which protobuf
      // keeps in a choice of its own, is described in full.
      if (f->is_map()) {
        props.emplace(
            f->json_name(),
            boost::json::object{{"type", "object"}, {"additionalProperties", scalar(f->message_type()->map_value())}});
      } else if (f->real_containing_oneof() != nullptr) {
        // A member of a choice: described by its kind alone, so the choice's alternatives
        // do not pull their own schemas into the document.
        props.emplace(f->json_name(), loose(f));
      } else if (f->is_repeated()) {
        props.emplace(f->json_name(), boost::json::object{{"type", "array"}, {"items", scalar(f)}});
      } else {
        props.emplace(f->json_name(), scalar(f));
      }
    }
    // No "required" list is given, so a caller may leave out any field of a protobuf message.
    return {{"type", "object"}, {"properties", std::move(props)}};
  }

  // The finished schemas by full definition name. The sorting of the map decides the order of the
  // output.
  std::map<std::string, boost::json::object> defs_;
  // The names a table may use for a protobuf message. It is filled by the constructor and only
  // read afterwards.
  std::map<std::string, const pb::Descriptor*> roots_;
  // The descriptors that were ever queued. Only the presence of a key counts; the stored value is
  // true throughout.
  std::map<const pb::Descriptor*, bool> seenMessages_;
  // Messages asked for but not yet described, oldest first.
  std::deque<const pb::Descriptor*> pendingMessages_;
  // The names the tables referred to, with prefix and with repeats, kept for the check at the end
  // of build().
  std::vector<std::string> refs_;
};

}  // namespace

// Uses a fresh Builder for each call, since build() empties the one it runs on. The work is
// repeated each time, so a caller that needs the result often should keep it. A std::logic_error
// from the build reaches the caller.
boost::json::object definitions() { return Builder().build(); }

}  // namespace meridian::docs
