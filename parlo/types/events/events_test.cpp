/*
 * Checks the event types from three sides: the text of failure and ban reasons, the unwrapping of
 * nested messages, and the exact JSON of each event shape. Most checks are tables of cases run
 * through one loop, with a case name or text printed on failure. JSON is compared as whole
 * strings, so field order, nulls and zero values are part of what is pinned down. The tests share
 * only constants and small helpers, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "parlo/proto/waConsumerApplication/sub.h"
#include "parlo/types/events/events.h"
#include "parlo/types/events/json.h"
#include "parlo/util/strconv.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace parlo::types::events {
namespace {

namespace json = boost::json;
using E2E = WAWebProtobufsE2E::Message;

const JID kUser{"5511999999999", 0, 0, 0, "s.whatsapp.net"};
const JID kGroup{"120363025246125486", 0, 0, 0, "g.us"};
const JID kLID{"123456789", 0, 0, 0, "lid"};

// Works for any event with a ToJSON overload. Boost.JSON objects keep insertion order, so the
// string also shows the order in which ToJSON adds the fields.
template <class T>
std::string js(const T& event) {
  return json::serialize(ToJSON(event));
}

// Covers both known and unknown codes. 415 and 500 have enumerators but no text of their own, and
// 999 has neither, yet all three must keep their number in front of the fallback text.
TEST(ReasonTest, TextsAndLogout) {
  struct Case {
    // The enum is cast from a plain number in one row, to stand for a code the enum does not name.
    ConnectFailureReason reason;
    std::string_view text;
    bool loggedOut;
  };
  for (const auto& c : std::initializer_list<Case>{
           {ConnectFailureTempBanned, "402: account temporarily banned", false},
           {ConnectFailureClientOutdated, "405: client is out of date", false},
           {ConnectFailureLoggedOut, "401: logged out from another device", true},
           {ConnectFailureMainDeviceGone, "403: primary device was logged out", true},
           {ConnectFailureUnknownLogout, "406: logged out for unknown reason", true},
           {ConnectFailureCATInvalid, "414: messenger crypto auth token is invalid", false},
           {ConnectFailureNotFound, "415: unknown error", false},
           {ConnectFailureInternalServerError, "500: unknown error", false},
           {static_cast<ConnectFailureReason>(999), "999: unknown error", false},
       }) {
    EXPECT_EQ(String(c.reason), c.text);
    // The text is streamed on failure because the loop would otherwise not tell which row went
    // wrong.
    EXPECT_EQ(IsLoggedOut(c.reason), c.loggedOut) << c.text;
  }
  EXPECT_EQ(NumberString(ConnectFailureBadUserAgent), "409");
  EXPECT_EQ(String(TempBanBlockedByUsers), "102: too many people blocked you");
  // The ban overload has a different fallback sentence from the connect-failure one, so it needs
  // its own check with a code that has no text.
  EXPECT_EQ(String(static_cast<TempBanReason>(105)), "105: you may have violated the terms of service (unknown error)");
}

// The set of permanent disconnects is checked at compile time, so a type that enters or leaves it
// by mistake stops the build. The run-time part then checks each description.
TEST(ReasonTest, PermanentDisconnects) {
  static_assert(PermanentDisconnect<LoggedOut> && PermanentDisconnect<StreamReplaced> &&
                PermanentDisconnect<ClientOutdated> && PermanentDisconnect<CATRefreshError> &&
                PermanentDisconnect<TemporaryBan> && PermanentDisconnect<ConnectFailure>);
  // These events must stay outside the concept, so that generic code relying on it does not take
  // them for a final disconnect.
  static_assert(!PermanentDisconnect<Disconnected> && !PermanentDisconnect<StreamError> &&
                !PermanentDisconnect<ManualLoginReconnect>);
  // The expected text joins three layers: the fixed sentence, the numbered reason (101) and the
  // duration, where 24 hours are written as 24h0m0s.
  const TemporaryBan ban{TempBanSentToTooManyPeople, std::chrono::hours(24)};
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in "
            "their address books. The ban expires in 24h0m0s");
  EXPECT_EQ(ban.PermanentDisconnectDescription(), "temporarily banned: " + ban.String());
  // An empty Expire is zero, so the text ends after the reason. The extra parentheses keep the
  // commas inside the braces from being read as separators between macro arguments.
  EXPECT_EQ((TemporaryBan{TempBanBroadcastList, {}}.String()),
            "You've been temporarily banned: 106: you sent too many messages to a broadcast list");
  EXPECT_EQ((LoggedOut{true, ConnectFailureMainDeviceGone}.PermanentDisconnectDescription()),
            "403: primary device was logged out");
  EXPECT_EQ(StreamReplaced{}.PermanentDisconnectDescription(), "stream replaced");
  EXPECT_EQ(ClientOutdated{}.PermanentDisconnectDescription(), "client outdated");
  EXPECT_EQ(CATRefreshError{}.PermanentDisconnectDescription(), "CAT refresh failed");
  // 503 has no text of its own, so the fallback passes through String and still gets the "connect
  // failure: " prefix.
  EXPECT_EQ((ConnectFailure{ConnectFailureServiceUnavailable, "", nullptr}.PermanentDisconnectDescription()),
            "connect failure: 503: unknown error");
}

// From one second up, the text starts at the largest unit that is not zero and keeps the smaller
// ones, so 24 hours end in 0m0s. Below one second a single unit with a fraction is used: 1500
// microseconds become 1.5ms. Hours do not roll over into days, and a negative value has one sign
// in front of the whole text.
TEST(ReasonTest, DurationTexts) {
  using namespace std::chrono;
  struct Case {
    // Nanoseconds are the finest unit in the table, so the coarser chrono values convert to this
    // type implicitly and without loss.
    nanoseconds d;
    std::string_view text;
  };
  for (const auto& c : std::initializer_list<Case>{{hours(24), "24h0m0s"},
                                                   {minutes(90), "1h30m0s"},
                                                   {seconds(90), "1m30s"},
                                                   {seconds(45), "45s"},
                                                   {milliseconds(1500), "1.5s"},
                                                   {milliseconds(12), "12ms"},
                                                   {microseconds(1500), "1.5ms"},
                                                   {nanoseconds(1500), "1.5\u00b5s"},
                                                   {nanoseconds(7), "7ns"},
                                                   {nanoseconds(0), "0s"},
                                                   {-seconds(61), "-1m1s"},
                                                   {hours(100) + nanoseconds(1), "100h0m0.000000001s"}}) {
    EXPECT_EQ(util::FormatDuration(c.d), c.text);
  }
}

// The smallest content that can be recognised after unwrapping. Calling the mutable accessor
// already marks the image as present; the MIME type just gives it some data. Each call builds a
// new tree, so cases can copy from it freely.
std::shared_ptr<E2E> image() {
  auto m = std::make_shared<E2E>();
  m->mutable_imagemessage()->set_mimetype("image/jpeg");
  return m;
}

// The raw message, the flags UnwrapRaw must set, and what it must end with.
struct UnwrapCase {
  std::string_view name;
  // A function instead of a ready message, so the tree is built only when its case runs and is not
  // shared with another case.
  std::function<std::shared_ptr<E2E>()> raw;
  // Flags missing from this list are expected to be false, so a wrapper that sets too many flags
  // fails as well.
  std::vector<bool Message::*> flags;
  std::function<bool(const Message&)> result;
};

// Every case is unwrapped twice, and after each round the resulting message and all eight flags
// are compared. The raw bytes are compared once at the end.
TEST(UnwrapRawTest, PeelsEachWrapperOnceInOrder) {
  // A new wrapper flag has to be added here too; a flag that is not in this list is never
  // compared.
  const std::vector<bool Message::*> all = {&Message::IsEphemeral,           &Message::IsViewOnce,
                                            &Message::IsViewOnceV2,          &Message::IsViewOnceV2Extension,
                                            &Message::IsDocumentWithCaption, &Message::IsLottieSticker,
                                            &Message::IsBotInvoke,           &Message::IsEdit};
  // The null check comes first so that a failed unwrap is reported as a failed expectation instead
  // of a crash.
  const auto isImage = [](const Message& e) { return e.Message && e.Message->has_imagemessage(); };
  // Compares pointers, not content: nothing was peeled if Message still points at the raw message
  // itself.
  const auto isRaw = [](const Message& e) { return e.Message == e.RawMessage; };
  const std::vector<UnwrapCase> cases = {
      {"ephemeral around view-once around image",
       [] {
         auto m = std::make_shared<E2E>();
         // The chain reads from the outside in: ephemeral, then view-once, then the image. That
         // matches the order of the unwrap steps, so both layers come off in one pass.
         m->mutable_ephemeralmessage()->mutable_message()->mutable_viewoncemessage()->mutable_message()->CopyFrom(
             *image());
         return m;
       },
       {&Message::IsEphemeral, &Message::IsViewOnce},
       isImage},
      {"view-once around ephemeral stops at the ephemeral wrapper",
       [] {
         auto m = std::make_shared<E2E>();
         // The same two wrappers in the opposite order. The ephemeral step finds nothing at the
         // outer level, the view-once step then opens its layer, and the ephemeral wrapper now on
         // top stays closed with its flag unset.
         m->mutable_viewoncemessage()->mutable_message()->mutable_ephemeralmessage()->mutable_message()->CopyFrom(
             *image());
         return m;
       },
       {&Message::IsViewOnce},
       [](const Message& e) { return e.Message && e.Message->has_ephemeralmessage(); }},
      {"view-once v2 extension sets three flags",
       [] {
         auto m = std::make_shared<E2E>();
         // One wrapper, three flags: code that looks only at IsViewOnce also has to recognise the
         // v2 and extension forms.
         m->mutable_viewoncemessagev2extension()->mutable_message()->CopyFrom(*image());
         return m;
       },
       {&Message::IsViewOnce, &Message::IsViewOnceV2, &Message::IsViewOnceV2Extension},
       isImage},
      {"bot invoke around an edit",
       [] {
         auto m = std::make_shared<E2E>();
         // Bot invoke is the first step and edit the last, so this shows that the message found by
         // an early step is carried through to the end of the table.
         m->mutable_botinvokemessage()->mutable_message()->mutable_editedmessage()->mutable_message()->set_conversation(
             "hi");
         return m;
       },
       {&Message::IsBotInvoke, &Message::IsEdit},
       [](const Message& e) { return e.Message && e.Message->conversation() == "hi"; }},
      {"document with caption, then lottie is too late",
       [] {
         auto m = std::make_shared<E2E>();
         // The lottie step runs before the document step, so the lottie wrapper becomes visible
         // only after its turn and has to remain in the result.
         auto* doc = m->mutable_documentwithcaptionmessage()->mutable_message();
         doc->mutable_lottiestickermessage()->mutable_message()->CopyFrom(*image());
         return m;
       },
       {&Message::IsDocumentWithCaption},
       [](const Message& e) { return e.Message && e.Message->has_lottiestickermessage(); }},
      {"view-once v2 without an inner message changes nothing",
       [] {
         auto m = std::make_shared<E2E>();
         // The accessor alone makes the wrapper present while its inner message is still missing.
         // Setting the flag before checking for the inner message would break this case.
         m->mutable_viewoncemessagev2();
         return m;
       },
       {},
       isRaw},
      {"device-sent wrapper without an inner message",
       [] {
         auto m = std::make_shared<E2E>();
         // There is a destination but nothing to unwrap, so the metadata must stay unset and
         // Message must still be the raw pointer.
         m->mutable_devicesentmessage()->set_destinationjid("5511888888888@s.whatsapp.net");
         return m;
       },
       {},
       [](const Message& e) { return e.Message == e.RawMessage && !e.Info.DeviceSentMeta; }},
      {"device-sent wrapper around an ephemeral text",
       [] {
         auto m = std::make_shared<E2E>();
         // Device-sent is handled ahead of the table, so the ephemeral layer inside it is still
         // found by its own step.
         auto* sent = m->mutable_devicesentmessage();
         sent->set_destinationjid("5511888888888@s.whatsapp.net");
         sent->mutable_message()->mutable_ephemeralmessage()->mutable_message()->set_conversation("sent");
         return m;
       },
       {&Message::IsEphemeral},
       [](const Message& e) {
         // Checks the text and the metadata together, because the destination has to be saved from
         // the outer layer before Message moves on to the inner one. The second metadata field was
         // not set in the raw message and reads as the protobuf default.
         return e.Message && e.Message->conversation() == "sent" && e.Info.DeviceSentMeta &&
                *e.Info.DeviceSentMeta == DeviceSentMeta{"5511888888888@s.whatsapp.net", ""};
       }},
      {"no raw message", [] { return std::shared_ptr<E2E>(); }, {}, [](const Message& e) { return !e.Message; }},
  };
  for (const auto& c : cases) {
    Message e;
    e.RawMessage = c.raw();
    // Taken before the first unwrap, so that it can reveal any change made to the raw tree. The
    // case without a raw message has nothing to serialise.
    const auto before = e.RawMessage ? e.RawMessage->SerializeAsString() : "";
    // The second round proves that unwrapping can be repeated: it has to begin at the raw message
    // again and not peel further from the earlier result.
    for (int round = 0; round < 2; ++round) {
      e.UnwrapRaw();
      EXPECT_TRUE(c.result(e)) << c.name << " round " << round;
      for (auto flag : all) {
        // Both directions are checked: listed flags must be true and all the others false.
        const bool want = std::find(c.flags.begin(), c.flags.end(), flag) != c.flags.end();
        EXPECT_EQ(e.*flag, want) << c.name;
      }
    }
    // Nothing else in the raw tree is touched when it has no context info to share.
    if (e.RawMessage) {
      // This catches a mutable accessor used without a has check, which would add an empty field.
      // The wrapper without an inner message is the case most exposed to that.
      EXPECT_EQ(e.RawMessage->SerializeAsString(), before) << c.name;
    }
  }
}

// Follows context info from the outer message to the peeled one, first where the inner message has
// none and then where it has its own. The last part checks who keeps the tree alive.
TEST(UnwrapRawTest, PeeledMessageTakesTheContextInfo) {
  Message e;
  e.RawMessage = std::make_shared<E2E>();
  // Set next to the wrapper, not inside it, so the peeled image has no context info until
  // UnwrapRaw copies it in.
  e.RawMessage->mutable_messagecontextinfo()->set_messagesecret("secret");
  e.RawMessage->mutable_viewoncemessage()->mutable_message()->CopyFrom(*image());
  e.UnwrapRaw();
  // Stops the test here if the copy is missing, since the secret compared next would only be a
  // default value.
  ASSERT_TRUE(e.Message->has_messagecontextinfo());
  EXPECT_EQ(e.Message->messagecontextinfo().messagesecret(), "secret");
  EXPECT_TRUE(e.IsViewOnce);

  // A peeled message with context info of its own keeps it.
  Message own;
  own.RawMessage = std::make_shared<E2E>();
  own.RawMessage->mutable_messagecontextinfo()->set_messagesecret("outer");
  // Points into the tree owned by own.RawMessage, so it is valid only while that tree exists and
  // is not used after own is reset.
  auto* inner = own.RawMessage->mutable_ephemeralmessage()->mutable_message();
  inner->set_conversation("x");
  inner->mutable_messagecontextinfo()->set_messagesecret("inner");
  own.UnwrapRaw();
  // The outer value must not replace the inner one: "inner" stays although the raw message carries
  // "outer".
  EXPECT_EQ(own.Message->messagecontextinfo().messagesecret(), "inner");

  // The peeled message lives in the raw tree: the event may be copied and the raw message
  // released by the copy's owner without leaving Message dangling.
  Message copy = own;
  // Copying the event copies its shared pointers, not the protobuf tree. Resetting the source
  // drops its references, and the copy's references keep the text readable.
  own = Message{};
  EXPECT_EQ(copy.Message->conversation(), "x");
}

// Pins the full JSON of a message event, including fields left at their defaults: unset addresses
// are empty strings, missing optional parts are null, and false and zero are still written.
TEST(EventJSONTest, MessageEvent) {
  Message e;
  e.Info.Chat = kGroup;
  e.Info.Sender = kLID;
  e.Info.IsGroup = true;
  e.Info.AddressingMode = "lid";
  e.Info.SenderAlt = kUser;
  e.Info.ID = "3EB0C767D26A1D8E";
  e.Info.Type = "text";
  // The "<" checks that the character reaches the JSON unchanged and is not turned into an escape
  // sequence.
  e.Info.PushName = "Ana <3";
  e.Info.Timestamp = Time::Unix(1700000000);
  e.RawMessage = std::make_shared<E2E>();
  // The text sits inside an ephemeral wrapper, so the output must show it twice: bare under
  // Message, and still wrapped under RawMessage.
  auto* text = e.RawMessage->mutable_ephemeralmessage()->mutable_message()->mutable_extendedtextmessage();
  text->set_text("ok");
  text->mutable_contextinfo()->set_stanzaid("3EB0AAAA");
  text->mutable_contextinfo()->set_participant("5511999999999@s.whatsapp.net");
  text->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("lunch?");
  // One time has milliseconds and one does not. The first ends in 20.123Z, the second in 19Z
  // without a fraction.
  e.NewsletterMeta = NewsletterMessageMeta{Time::UnixMilli(1700000000123), Time::Unix(1699999999)};
  // Has to run before serialising, because it fills Message and sets IsEphemeral.
  e.UnwrapRaw();
  // Kept in one string because the same content is expected in both places. Field names follow the
  // JSON form, such as stanzaID, not the lowercase C++ accessors.
  const std::string content =
      R"({"extendedTextMessage":{"text":"ok","contextInfo":{"stanzaID":"3EB0AAAA",)"
      R"("participant":"5511999999999@s.whatsapp.net","quotedMessage":{"conversation":"lunch?"}}}})";
  EXPECT_EQ(js(e),
            R"({"Info":{"Chat":"120363025246125486@g.us","Sender":"123456789@lid","IsFromMe":false,"IsGroup":true,)"
            R"("AddressingMode":"lid","SenderAlt":"5511999999999@s.whatsapp.net","RecipientAlt":"",)"
            R"("BroadcastListOwner":"","BroadcastRecipients":null,"ID":"3EB0C767D26A1D8E","ServerID":0,)"
            R"("Type":"text","PushName":"Ana <3","Timestamp":"2023-11-14T22:13:20Z","Category":"",)"
            R"("Multicast":false,"MediaType":"","Edit":"",)"
            R"("MsgBotInfo":{"EditType":"","EditTargetID":"","EditSenderTimestampMS":"0001-01-01T00:00:00Z"},)"
            R"("MsgMetaInfo":{"TargetID":"","TargetSender":"","TargetChat":"","DeprecatedLIDSession":null,)"
            R"("ThreadMessageID":"","ThreadMessageSenderJID":""},"VerifiedName":null,"DeviceSentMeta":null},)"
            R"("Message":)" +
                content +
                R"(,"IsEphemeral":true,"IsViewOnce":false,"IsViewOnceV2":false,"IsViewOnceV2Extension":false,)"
                R"("IsDocumentWithCaption":false,"IsLottieSticker":false,"IsBotInvoke":false,"IsEdit":false,)"
                R"("SourceWebMsg":null,"UnavailableRequestID":"","RetryCount":0,)"
                R"("NewsletterMeta":{"EditTS":"2023-11-14T22:13:20.123Z","OriginalTS":"2023-11-14T22:13:19Z"},)"
                R"("RawMessage":{"ephemeralMessage":{"message":)" +
                content + "}}}");
}

// Events of each shape: no fields, a source or call metadata embedded first, an embedded
// record member, optional parts, raw nodes, errors, and reason codes.
TEST(EventJSONTest, ShapesFixtures) {
  // Held by a shared pointer because the call event refers to the node instead of containing it.
  // An event without one, as in the unknown call case, is written with a null Node.
  auto offerNode = std::make_shared<binary::Node>();
  offerNode->Tag = "offer";
  offerNode->Attrs.Set("call-id", std::string("C0FFEE"));
  CallOffer offer;
  // From and Timestamp belong to the embedded call metadata, whose fields must come out first and
  // at the same level as the offer's own.
  offer.From = kUser;
  offer.Timestamp = Time::Unix(1700000000);
  offer.CallCreator = kUser;
  offer.CallCreatorAlt = kLID;
  offer.CallID = "C0FFEE";
  offer.RemotePlatform = "android";
  offer.RemoteVersion = "2.24.1";
  offer.Data = offerNode;

  Receipt receipt;
  receipt.Chat = kUser;
  receipt.Sender = kUser;
  // A filled list is written as an array, while the broadcast recipients, left empty in the same
  // receipt, are written as null.
  receipt.MessageIDs = {"A1", "A2"};
  receipt.Timestamp = Time::Unix(1700000001);
  receipt.Type = "read";

  GroupInfo change;
  change.JID = kGroup;
  change.Notify = "Ana";
  change.Sender = kLID;
  change.Timestamp = Time::Unix(1700000002);
  // Only a few of the possible changes are filled in. Those left out, such as Topic and Locked,
  // have to appear as null so that a reader can tell "not changed" from an empty change.
  change.Name = GroupName{"Team", Time::Unix(1700000002), kLID, kUser};
  change.Announce = GroupAnnounce{true, "1"};
  change.Join = {kLID};
  // A node without attributes or content is written with null for both, unlike the call offer,
  // whose attributes form an object.
  change.UnknownChanges = {binary::Node{"spam", {}, {}}};

  JoinedGroup joined;
  joined.Reason = "invite";
  // The nested group state has its own JID and name, and these must end up at the top level of the
  // JSON. This event is checked after the table, by key order instead of by full text.
  joined.GroupInfo.JID = kGroup;
  joined.GroupInfo.GroupName.Name = "Team";

  struct Case {
    std::string_view name;
    std::string json;
    // A view is enough because each expected text is a string literal, which lives as long as the
    // program. The actual JSON is computed and therefore owned as a string.
    std::string_view want;
  };
  // Some rows pin down less obvious forms. A ban of 90 seconds is written in nanoseconds as
  // 90000000000. An error that is set becomes an empty object, so its text is lost, while a
  // missing error is null. The bytes 1 and 2 become the Base64 text "AQI=". The newsletter leave
  // event drops its embedded metadata, and the timelock end is a quoted number of seconds.
  const std::vector<Case> cases = {
      {"no fields", js(Connected{}), "{}"},
      {"receipt", js(receipt),
       R"({"Chat":"5511999999999@s.whatsapp.net","Sender":"5511999999999@s.whatsapp.net","IsFromMe":false,)"
       R"("IsGroup":false,"AddressingMode":"","SenderAlt":"","RecipientAlt":"","BroadcastListOwner":"",)"
       R"("BroadcastRecipients":null,"MessageIDs":["A1","A2"],"Timestamp":"2023-11-14T22:13:21Z","Type":"read",)"
       R"("MessageSender":""})"},
      {"call offer", js(offer),
       R"({"From":"5511999999999@s.whatsapp.net","Timestamp":"2023-11-14T22:13:20Z",)"
       R"("CallCreator":"5511999999999@s.whatsapp.net","CallCreatorAlt":"123456789@lid","CallID":"C0FFEE",)"
       R"("GroupJID":"","RemotePlatform":"android","RemoteVersion":"2.24.1",)"
       R"("Data":{"Tag":"offer","Attrs":{"call-id":"C0FFEE"},"Content":null}})"},
      {"unknown call", js(UnknownCallEvent{}), R"({"Node":null})"},
      {"group change", js(change),
       R"({"JID":"120363025246125486@g.us","Notify":"Ana","Sender":"123456789@lid","SenderPN":null,)"
       R"("Timestamp":"2023-11-14T22:13:22Z","Name":{"Name":"Team","NameSetAt":"2023-11-14T22:13:22Z",)"
       R"("NameSetBy":"123456789@lid","NameSetByPN":"5511999999999@s.whatsapp.net"},"Topic":null,"Locked":null,)"
       R"("Announce":{"IsAnnounce":true,"AnnounceVersionID":"1"},"Ephemeral":null,"MembershipApprovalMode":null,)"
       R"("Delete":null,"Link":null,"Unlink":null,"NewInviteLink":null,"PrevParticipantVersionID":"",)"
       R"("ParticipantVersionID":"","JoinReason":"","Join":["123456789@lid"],"Leave":null,"Promote":null,)"
       R"("Demote":null,"Suspended":false,"Unsuspended":false,)"
       R"("UnknownChanges":[{"Tag":"spam","Attrs":null,"Content":null}]})"},
      {"temporary ban", js(TemporaryBan{TempBanBlockedByUsers, std::chrono::seconds(90)}),
       R"({"Code":102,"Expire":90000000000})"},
      {"logged out", js(LoggedOut{true, ConnectFailureLoggedOut}), R"({"OnConnect":true,"Reason":401})"},
      {"pair error", js(PairError{kUser, kLID, "", "android", util::Error("bad signature")}),
       R"({"ID":"5511999999999@s.whatsapp.net","LID":"123456789@lid","BusinessName":"","Platform":"android",)"
       R"("Error":{}})"},
      {"no error", js(CATRefreshError{}), R"({"Error":null})"},
      {"blocklist", js(Blocklist{"modify", "h2", "h1", {{kUser, "block"}}}),
       R"({"Action":"modify","DHash":"h2","PrevDHash":"h1",)"
       R"("Changes":[{"JID":"5511999999999@s.whatsapp.net","Action":"block"}]})"},
      {"media retry", js(MediaRetry{{1, 2}, {}, MediaRetryError{2}, Time::Unix(0), "M1", kUser, {}, true}),
       R"({"Ciphertext":"AQI=","IV":null,"Error":{"Code":2},"Timestamp":"1970-01-01T00:00:00Z","MessageID":"M1",)"
       R"("ChatID":"5511999999999@s.whatsapp.net","SenderID":"","FromMe":true})"},
      {"newsletter leave", js(NewsletterLeave{{Time::Unix(5), "op"}, JID{"1", 0, 0, 0, "newsletter"}, "guest"}),
       R"({"id":"1@newsletter","role":"guest"})"},
      {"reachout timelock, empty", js(NotifyAccountReachoutTimelock{}), "{}"},
      {"reachout timelock",
       js(NotifyAccountReachoutTimelock{{}, "DEFAULT", true, UnixSecondsTime(Time::Unix(1700000000))}),
       R"({"enforcement_type":"DEFAULT","is_active":true,"time_enforcement_ends":"1700000000"})"},
      {"app-state sync error", js(AppStateSyncError{"regular_high", util::Error("mac mismatch"), true}),
       R"({"Name":"regular_high","Error":{},"FullSync":true})"},
      {"app-state change without a value", js(AppState{{"pin_v1", "5511999999999@s.whatsapp.net"}, nullptr}),
       R"({"Index":["pin_v1","5511999999999@s.whatsapp.net"]})"},
  };
  // A failed row does not stop the loop, so one run reports every mismatch by name.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want) << c.name;

  // The embedded group state follows the notification's fields, in GroupInfo's own order.
  const json::value v = ToJSON(joined);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  // Guards the next check, which takes ten elements from the start and would run past the end of a
  // shorter list.
  ASSERT_GE(keys.size(), 10u);
  // The first six keys are the notification's own; JID starts the group state. Only this boundary
  // is pinned, so fields added after the tenth do not affect the check.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 10),
            (std::vector<std::string>{"Reason", "Type", "CreateKey", "Sender", "SenderPN", "Notify", "JID", "OwnerJID",
                                      "OwnerPN", "Name"}));
  // The name is stored two levels down, yet here it is a plain top-level string, unlike in the
  // group change event, where Name is an object.
  EXPECT_EQ(v.at("Name"), "Team");
  EXPECT_EQ(v.at("JID"), "120363025246125486@g.us");
}

// Covers events that carry protobuf or record values: some merge the value's fields into their own
// object, others keep it under a key.
TEST(EventJSONTest, EmbeddedPayloadsAndRecords) {
  AppState state;
  state.Index = {"pin_v1", "5511999999999@s.whatsapp.net"};
  // The fields of this value are expected directly after Index, without a key for the value
  // itself.
  state.SyncActionValue = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
  state.SyncActionValue->set_timestamp(1700000000000);
  state.SyncActionValue->mutable_pinaction()->set_pinned(true);
  EXPECT_EQ(js(state), R"({"Index":["pin_v1","5511999999999@s.whatsapp.net"],"timestamp":1700000000000,)"
                       R"("pinAction":{"pinned":true}})");
  EXPECT_TRUE(state->pinaction().pinned());
  // The arrow must be usable on an event without a value and then report every action as absent,
  // so callers need no null check.
  EXPECT_FALSE(AppState {} -> has_pinaction());

  Pin pin{kUser, Time::Unix(1700000000), std::make_shared<WAWebProtobufSyncAction::PinAction>(), false};
  // An explicit false has to be written, because the field tracks presence: set to false differs
  // from not set.
  pin.Action->set_pinned(false);
  EXPECT_EQ(js(pin), R"({"JID":"5511999999999@s.whatsapp.net","Timestamp":"2023-11-14T22:13:20Z",)"
                     R"("Action":{"pinned":false},"FromFullSync":false})");

  NewsletterJoin join;
  // This metadata is set to show that it stays out of the JSON; the key list below has no entry
  // for it.
  join.Mex.OpName = "NotificationNewsletterJoin";
  join.NewsletterMetadata.ID = JID{"120363144038483540", 0, 0, 0, "newsletter"};
  join.NewsletterMetadata.State.Type = "active";
  const json::value v = ToJSON(join);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  // The complete list is compared here, so an additional key would fail the test as well as a
  // missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "thread_metadata", "viewer_metadata"}));
  EXPECT_EQ(json::serialize(v.at("state")), R"({"type":"active"})");

  NewsletterMessage m;
  m.MessageServerID = 101;
  m.MessageID = "N1";
  m.Type = "text";
  m.Timestamp = Time::Unix(1700000000);
  m.ReactionCounts = {{"\u2764", 3}};
  m.Message = std::make_shared<E2E>();
  m.Message->set_conversation("hello");
  // The second entry is empty and must become null in the array instead of being skipped, which
  // keeps the positions of the others.
  const NewsletterLiveUpdate live{JID{"1", 0, 0, 0, "newsletter"}, Time::Unix(1700000000), {m, std::nullopt}};
  EXPECT_EQ(js(live), R"({"JID":"1@newsletter","Time":"2023-11-14T22:13:20Z","Messages":[{"MessageServerID":101,)"
                      R"("MessageID":"N1","Type":"text","Timestamp":"2023-11-14T22:13:20Z","ViewsCount":0,)"
                      R"("ReactionCounts":{")"
                      "\u2764"
                      R"(":3},"Message":{"conversation":"hello"}},null]})");

  ChatPresence typing;
  typing.Chat = kGroup;
  typing.Sender = kLID;
  typing.State = "composing";
  typing.Media = "audio";
  // The sender comes first and the chat second, and two different addresses make a swap visible.
  EXPECT_EQ(typing.SourceString(), "123456789@lid in 120363025246125486@g.us");
  EXPECT_EQ(json::serialize(ToJSON(typing).at("Media")), R"("audio")");
}

// Moves one event through three states: no payload, a consumer application, and an unsupported
// kind. The getters and the JSON must follow each change.
TEST(EventJSONTest, FBMessageSubMessage) {
  auto app = std::make_shared<WAConsumerApplication::ConsumerApplication>();
  // Marks the metadata as present without content, so that the JSON has something to show:
  // {"metadata":{}}.
  app->mutable_metadata();
  FBMessage e;
  e.Info.ID = "F1";
  EXPECT_EQ(e.GetConsumerApplication(), nullptr);
  EXPECT_EQ(json::serialize(ToJSON(e).at("Message")), "null");
  e.Message =
      armadillo::RealMessageApplicationSub(std::shared_ptr<const WAConsumerApplication::ConsumerApplication>(app));
  // Comparing addresses proves that the getter returns the stored object itself and not a copy.
  EXPECT_EQ(e.GetConsumerApplication(), app.get());
  // Asking for the wrong application type has to give null, not a reinterpreted pointer.
  EXPECT_EQ(e.GetArmadillo(), nullptr);
  EXPECT_EQ(json::serialize(ToJSON(e).at("Message")), R"({"metadata":{}})");
  // Replaces the payload with another alternative of the variant, so the getter must not return
  // the earlier application.
  e.Message = armadillo::Unsupported_Voip{};
  EXPECT_EQ(e.GetConsumerApplication(), nullptr);
  EXPECT_EQ(json::serialize(ToJSON(e).at("Transport")), "null");
}

}  // namespace
}  // namespace parlo::types::events
