/*
 * Checks the path that sends share: turning a number into a recipient, finding a connected client,
 * retrying after a disconnection, filling in reply context, forwarding and mentions, waiting out a
 * delay, and publishing the event. Some tests go through a kind's own send method, others hand a
 * finished message to SendMessage by way of a small helper. The fixture's fake client and runtime
 * record their calls as text in order, so many checks compare whole call lists. Time is observed
 * through waits(). The fakes keep their state within a test, so a second step often has to clear
 * the calls or errors of the first.
 */
#include "pkg/sendMessage/service.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "testing/sendmessage/send_fixture.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::sendmessage::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using WAWebProtobufsE2E::Message;

// Table of inputs for validateMessageFields, with the outcome as text in both directions: the
// recipient's address on success, the error's message on failure.
TEST(ValidateMessageFields, TurnsNumbersIntoRecipients) {
  struct Case {
    const char* why;
    std::string number;
    // Unset and true both apply the number rules, as the second and third cases show. False takes
    // the address as written and at most adds the user server.
    std::optional<bool> formatJid;
    std::string want;  // the recipient's text, or the error's
    bool fails;
  };
  // In 5531988887777 the country is 55 and the area 31, and the 9 after them is dropped, giving
  // 553188887777. In 5511988887777 the area is 11, below 31, so its 9 stays. Where the rules ran
  // on a phone number the result begins with a plus; with formatJid false a plus appears only if
  // it was written.
  const Case cases[] = {
      {"a phone number gets the user server", "5511988887777", std::nullopt, "+5511988887777@s.whatsapp.net", false},
      {"a Brazilian mobile number of area 31 or above loses its ninth digit", "5531988887777", true,
       "+553188887777@s.whatsapp.net", false},
      {"the user server is dropped before the number rules run", "5531988887777@s.whatsapp.net", std::nullopt,
       "+553188887777@s.whatsapp.net", false},
      {"formatJid false takes the address as given, without the number rules", "5531988887777@s.whatsapp.net", false,
       "5531988887777@s.whatsapp.net", false},
      {"formatJid false takes a bare number as written, without the number rules", "5531988887777", false,
       "5531988887777@s.whatsapp.net", false},
      {"formatJid false keeps a written plus and the Mexican mobile prefix", "+5215512345678", false,
       "+5215512345678@s.whatsapp.net", false},
      {"a group address stays", "120363025246125486@g.us", std::nullopt, "120363025246125486@g.us", false},
      {"a text without digits cannot be a phone", "hello", std::nullopt, "could not parse phone: hello", true},
      {"an empty number cannot be a phone", "", std::nullopt, "could not parse phone: ", true},
      {"formatJid false with no address at all", "not an address", false, "could not parse formatted phone", true},
  };
  for (const auto& c : cases) {
    auto r = validateMessageFields(c.number, c.formatJid);
    if (c.fails) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().message(), c.want) << c.why;
    } else {
      ASSERT_TRUE(r) << c.why << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.want) << c.why;
    }
  }
}

// The decision rests on text found inside the message: one case has words before and after the
// phrase, and another continues "no active session" differently from the constant. An error such
// as "websocket not connected" does not match and therefore is not retried.
TEST(IsDisconnection, OnlyTheTwoConnectionTextsRetry) {
  EXPECT_TRUE(isDisconnection(parlo::util::Error(ErrClientDisconnected)));
  EXPECT_TRUE(isDisconnection(parlo::util::Error(ErrNoActiveSession)));
  EXPECT_TRUE(isDisconnection(parlo::util::Error("failed to send: client disconnected while waiting")));
  EXPECT_TRUE(isDisconnection(parlo::util::Error("no active session for device")));
  EXPECT_FALSE(isDisconnection(parlo::util::Error("websocket not connected")));
  EXPECT_FALSE(isDisconnection(parlo::util::Error("number 1 is not registered on WhatsApp")));
}

// The lookup first finds nothing, so the instance is started, and the client is looked for again
// after one wait of 2 s.
TEST_F(SendServiceTest, AnInstanceWithoutClientIsStartedAndGivenTwoSeconds) {
  setPresent(false);
  // The client appears only through this hook, during StartInstance, so a success proves that the
  // lookup was repeated after the start.
  runtime_.onStart = [this](const std::string&) { setPresent(true); };
  auto c = service_->ensureClientConnected(inst_.Id);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(runtime_.recorded(), std::vector<std::string>{"StartInstance " + inst_.Id});
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{2s}));
}

// Starting the instance is not enough; a client must be there afterwards. Whether the start
// achieves nothing or reports an error, the caller gets the same "no active session found", which
// belongs to the retried errors.
TEST_F(SendServiceTest, AStartThatBringsNoClientIsNoActiveSession) {
  setPresent(false);
  auto c = service_->ensureClientConnected(inst_.Id);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrNoActiveSession));
  EXPECT_EQ(c.error().message(), "no active session found");

  // The start's own error text must not come through to the caller.
  runtime_.startError = parlo::util::Error("instance not found");
  c = service_->ensureClientConnected(inst_.Id);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no active session found");
}

// A client that exists but is disconnected is a different case from a missing one: the single
// check neither starts the instance nor waits. Reconnecting is left to the retrying check, which
// does so after each failed check, the last one included.
TEST_F(SendServiceTest, ADisconnectedClientFailsAtOnceAndTheRetryingCheckReconnects) {
  client_->connected = false;
  auto c = service_->ensureClientConnected(inst_.Id);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "client disconnected");
  EXPECT_TRUE(runtime_.recorded().empty());
  EXPECT_TRUE(waits().empty());

  c = service_->ensureClientConnectedWithRetry(inst_.Id, 2);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "client disconnected");
  EXPECT_EQ(runtime_.recorded(),
            (std::vector<std::string>{"ReconnectClient " + inst_.Id, "ReconnectClient " + inst_.Id}));
  // Reconnect and 3 s, then 2 s before the second check; reconnect and 3 s after it.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{3s, 2s, 3s}));
}

// With 0 attempts no check is made, so there is no earlier error to return and the message names
// the count instead.
TEST_F(SendServiceTest, ARetryingCheckWithoutAttemptsFails) {
  auto c = service_->ensureClientConnectedWithRetry(inst_.Id, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "failed to connect client after 0 attempts");
}

// A connected client has to cost nothing: no reconnect and no wait, though two attempts were
// allowed.
TEST_F(SendServiceTest, TheRetryingCheckStopsOnTheFirstConnectedCheck) {
  auto c = service_->ensureClientConnectedWithRetry(inst_.Id, 2);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(runtime_.recorded().empty());
  EXPECT_TRUE(waits().empty());
}

// The client uses up one entry of sendErrors for each send and succeeds once the list is empty.
// The three parts leave it with two, three and again two errors, and what remains in the list
// tells how many attempts were made.
TEST_F(SendServiceTest, TextRetriesOnlyDisconnectionsAfterOneThenTwoSeconds) {
  client_->sendErrors = {parlo::util::Error("client disconnected"), parlo::util::Error("client disconnected")};
  TextStruct t;
  t.Number = "5511988887777";
  t.Text = "hi";
  auto sent = service_->SendText(t, inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  // Failed attempts are not added to sent, so one entry after three attempts means the message
  // went out once.
  EXPECT_EQ(client_->sent.size(), 1u);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));

  // One error for each permitted attempt, so none is left for a success and the last error is
  // returned.
  client_->sendErrors = {parlo::util::Error("client disconnected"), parlo::util::Error("client disconnected"),
                         parlo::util::Error("client disconnected")};
  auto failed = service_->SendText(t, inst_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "client disconnected");
  EXPECT_TRUE(client_->sendErrors.empty()) << "three attempts";

  // The first error is not a disconnection. The second entry must still be in the list afterwards,
  // which shows that no further attempt was made.
  client_->sendErrors = {parlo::util::Error("server returned error 479"), parlo::util::Error("client disconnected")};
  failed = service_->SendText(t, inst_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "server returned error 479");
  EXPECT_EQ(client_->sendErrors.size(), 1u) << "any other failure ends the send at once";
}

// Each attempt's line comes just before the connection check's, in the instance's file, for
// the first attempt and the ones after a disconnection alike.
TEST_F(SendServiceTest, AttemptLinesPrecedeTheirConnectionChecksInTheFile) {
  client_->sendErrors = {parlo::util::Error("client disconnected")};
  TextStruct t;
  t.Number = "5511988887777";
  t.Text = "hi";
  ASSERT_TRUE(service_->SendText(t, inst_));
  // The lines are read back from the instance's own log file, so the test sees them in the order
  // in which they were written.
  const auto& file = loggers_->GetLogger(inst_.Id).file();
  ASSERT_TRUE(file);
  std::ifstream in(*file, std::ios::binary);
  std::vector<std::string> attempts;
  // Each line of the file is a JSON object of its own; only its message is kept, and only if it
  // speaks of an attempt, so other log lines may come and go without breaking the test.
  for (std::string line; std::getline(in, line);) {
    const std::string message(json::parse(line).at("message").as_string());
    if (message.find("attempt") != std::string::npos) attempts.push_back(message);
  }
  const std::string id = "[" + inst_.Id + "] ";
  // Two counters run here. The send counts to 3, while the connection check inside each attempt
  // counts to 2 and starts afresh, which is why "Connection attempt 1/2" appears twice.
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          id + "SendText attempt 1/3",
                          id + "Connection attempt 1/2",
                          id + "SendText failed due to disconnection on attempt 1/3: client disconnected",
                          id + "SendText attempt 2/3",
                          id + "Connection attempt 1/2",
                          id + "SendText successful on attempt 2",
                      }));
}

// The number is asked for as the request gave it, and on a miss once more after the number rules:
// 5531988887777, then +553188887777. The second query finds it, and the address in the registry's
// answer becomes the recipient.
TEST_F(SendServiceTest, TheRegistryCheckTriesTheRawNumberThenTheNormalisedOne) {
  cfg_.CheckUserExists = true;
  parlo::types::IsOnWhatsAppResponse hit;
  hit.Query = "+553188887777";
  hit.JID = parlo::types::NewJID("553188887777", parlo::types::DefaultUserServer);
  hit.IsIn = true;
  parlo::types::IsOnWhatsAppResponse miss;
  miss.Query = "5531988887777";
  client_->registry = {miss, hit};
  auto r = service_->validateAndCheckUserExists("5531988887777", std::nullopt, inst_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->String(), "553188887777@s.whatsapp.net") << "the server's own form, not the request's digits";
  EXPECT_EQ(client_->recorded(),
            (std::vector<std::string>{"IsOnWhatsApp 5531988887777", "IsOnWhatsApp +553188887777"}));

  // With only the miss left, neither form is found. The error names the number as the request
  // wrote it, not the normalised one.
  client_->registry = {miss};
  r = service_->validateAndCheckUserExists("5531988887777", std::nullopt, inst_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "number 5531988887777 is not registered on WhatsApp");
}

// An error from the registry does not block the send: the recipient is then the normalised number,
// plus sign included. That differs from an answer that the number is not registered, which is a
// failure.
TEST_F(SendServiceTest, AFailingRegistryFallsBackAndGroupsAreNeverChecked) {
  cfg_.CheckUserExists = true;
  client_->registryError = parlo::util::Error("info query timed out");
  auto r = service_->validateAndCheckUserExists("5511988887777", std::nullopt, inst_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->String(), "+5511988887777@s.whatsapp.net");

  // The first half recorded a registry query, which would spoil the check for an empty list.
  // Removing the client as well means that any attempt to look one up would show as a
  // StartInstance call.
  client_->calls.clear();
  setPresent(false);
  // Group, broadcast, channel and @lid addresses do not go through the number check.
  for (const char* n : {"120363025246125486@g.us", "status@broadcast", "123@newsletter", "987654@lid"}) {
    auto g = service_->validateAndCheckUserExists(n, std::nullopt, inst_);
    EXPECT_TRUE(g) << n;
  }
  EXPECT_TRUE(client_->recorded().empty());
  EXPECT_TRUE(runtime_.recorded().empty()) << "no client check either";
}

// A send finds the instance's client once and carries it through the recipient's check, the
// build and the send, whichever route it came by.
TEST_F(SendServiceTest, ASendLooksItsClientUpOnce) {
  // The query equals the number as the cases write it, so the first registry question is answered
  // and no second one follows.
  parlo::types::IsOnWhatsAppResponse hit;
  hit.Query = "5511988887777";
  hit.JID = parlo::types::NewJID("5511988887777", parlo::types::DefaultUserServer);
  hit.IsIn = true;
  const auto text = [&] {
    TextStruct t;
    t.Number = "5511988887777";
    t.Text = "hi";
    return service_->SendText(t, inst_);
  };
  // run makes one complete send, so the table can mix kinds that take different structs.
  // checkUserExists decides whether the registry has to be asked on the way.
  struct Case {
    const char* send;
    bool checkUserExists;
    std::function<parlo::util::Result<MessageSendStruct>()> run;
  } cases[] = {
      {"text", false, text},
      {"text to a checked number", true, text},
      {"location to a checked number", true,
       [&] {
         LocationStruct loc;
         loc.Number = "5511988887777";
         loc.Latitude = 1;
         loc.Longitude = 2;
         return service_->SendLocation(loc, inst_);
       }},
      {"poll", false,
       [&] {
         PollStruct p;
         p.Number = "5511988887777";
         p.Question = "Lunch?";
         p.Options = {"yes", "no"};
         return service_->SendPoll(p, inst_);
       }},
  };
  for (const Case& c : cases) {
    // The service exists already, and the changed setting still applies to the next send.
    cfg_.CheckUserExists = c.checkUserExists;
    client_->registry = {hit};
    takeLookups();  // nothing of an earlier case is counted
    auto sent = c.run();
    ASSERT_TRUE(sent) << c.send << ": " << sent.error().message();
    // One lookup, even where the client is needed both for the registry question and for the send
    // itself.
    EXPECT_EQ(takeLookups(), 1) << c.send;
    const std::vector<std::string> calls = client_->recorded();
    // The setting has to have had its effect, otherwise a count of one would say nothing about the
    // checked route.
    const bool checked = std::find(calls.begin(), calls.end(), "IsOnWhatsApp 5511988887777") != calls.end();
    EXPECT_EQ(checked, c.checkUserExists) << c.send << ": the number is checked on that one client";
    // Otherwise the registry call of this case would be found again when the next one is examined.
    client_->calls.clear();
  }
}

// Enters at SendMessage, below the methods that build a message for one kind, so a test can pass
// any message with any type name. The data is taken by value: tests change one struct between
// sends without touching an earlier one.
parlo::util::Result<MessageSendStruct> pipeline(sendService& s, const instance::Instance& inst,
                                                std::shared_ptr<Message> m, const std::string& type, SendDataStruct d) {
  return s.SendMessage(inst, std::move(m), type, d);
}

// A plain text message with no context of its own, so whatever context is seen later was added by
// the send.
std::shared_ptr<Message> text(const std::string& t) {
  auto m = std::make_shared<Message>();
  m->mutable_extendedtextmessage()->set_text(t);
  return m;
}

// A reply replaces the context the caller had built, and the result reports the quoted id
// separately from the message. The second half repeats the send without a reply, using the
// caller's own id.
TEST_F(SendServiceTest, TheReplyContextReplacesAnyAndTheResultQuotesTheRequest) {
  SendDataStruct d;
  d.Number = "5511988887777";
  d.Quoted = {"3EB0QUOTED", ""};
  auto m = text("hi");
  // A mark to look for later: if the contexts were merged instead of replaced, it would still be
  // there after the send.
  m->mutable_extendedtextmessage()->mutable_contextinfo()->set_isforwarded(true);
  auto sent = pipeline(*service_, inst_, m, "ExtendedTextMessage", d);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto& ctx = client_->sent.at(0).extendedtextmessage().contextinfo();
  EXPECT_EQ(ctx.stanzaid(), "3EB0QUOTED");
  // The participant was given as empty, and the field must still be set; presence and value are
  // therefore checked separately.
  EXPECT_TRUE(ctx.has_participant());
  EXPECT_EQ(ctx.participant(), "");
  EXPECT_TRUE(ctx.quotedmessage().has_conversation());
  EXPECT_FALSE(ctx.has_isforwarded()) << "the reply context replaces the caller's";
  EXPECT_EQ(sent->MessageContextInfo->stanzaid(), "3EB0QUOTED");
  EXPECT_EQ(sent->Info.ID, "3EB0GENERATED");
  EXPECT_EQ(sent->Info.Chat.String(), "5511988887777@s.whatsapp.net") << "sent without the +";
  EXPECT_EQ(client_->recorded().back(), "SendMessage 5511988887777@s.whatsapp.net");
  EXPECT_EQ(sent->Info.Sender.String(), "5511900000000@s.whatsapp.net");
  EXPECT_EQ(sent->Info.ServerID, 77);
  EXPECT_EQ(sent->Info.Type, "ExtendedTextMessage");
  EXPECT_TRUE(sent->Info.IsFromMe);
  EXPECT_FALSE(sent->Info.Timestamp.IsZero());

  // Clears the reply but keeps the recipient. With an id given, the client gets that id in the
  // extras.
  d.Quoted = {};
  d.Id = "MYOWNID";
  sent = pipeline(*service_, inst_, text("again"), "ExtendedTextMessage", d);
  ASSERT_TRUE(sent);
  EXPECT_EQ(client_->extras.back().ID, "MYOWNID");
  EXPECT_TRUE(client_->sent.back().extendedtextmessage().has_contextinfo()) << "an empty context without a reply";
  // The context exists but serialises to nothing, so no field in it may be set.
  EXPECT_EQ(client_->sent.back().extendedtextmessage().contextinfo().ByteSizeLong(), 0u);
  // The result's context is built on its own: here it has an empty id and an empty quoted
  // conversation, while the context in the message sent has no fields at all.
  EXPECT_EQ(sent->MessageContextInfo->stanzaid(), "") << "built for every send";
  EXPECT_TRUE(sent->MessageContextInfo->quotedmessage().has_conversation());
}

// Walks through the kinds with one data struct that keeps changing, so each step starts from what
// the last one left: a score of 3 at first, then a reply for the document, and both the reply and
// a score of 0 for the last text.
TEST_F(SendServiceTest, ContextAndForwardingFollowTheKind) {
  SendDataStruct d;
  d.Number = "5511988887777";
  d.ForwardingScore = 3;

  // Without a reply a list keeps the context its caller set, and the forwarding score is added to
  // it.
  auto list = std::make_shared<Message>();
  list->mutable_listmessage()->mutable_contextinfo()->set_stanzaid("kept");
  ASSERT_TRUE(pipeline(*service_, inst_, list, "ListMessage", d));
  EXPECT_EQ(client_->sent.back().listmessage().contextinfo().stanzaid(), "kept") << "no reply: the caller's context";
  EXPECT_EQ(client_->sent.back().listmessage().contextinfo().forwardingscore(), 3u);

  // An empty context is created on purpose, so that its absence cannot be the reason why the
  // buttons stay unmarked.
  auto buttons = std::make_shared<Message>();
  buttons->mutable_buttonsmessage()->mutable_contextinfo();
  ASSERT_TRUE(pipeline(*service_, inst_, buttons, "ButtonsMessage", d));
  EXPECT_FALSE(client_->sent.back().buttonsmessage().contextinfo().has_isforwarded()) << "buttons are never marked";

  // The opposite case: the score is still 3, but there is no context to write it to, and the send
  // must not create one.
  auto bare = std::make_shared<Message>();
  bare->mutable_interactivemessage();
  ASSERT_TRUE(pipeline(*service_, inst_, bare, "InteractiveMessage", d));
  EXPECT_FALSE(client_->sent.back().interactivemessage().has_contextinfo()) << "marked only when a context exists";

  // The document sits inside a wrapper message. The reply and the forwarding mark have to go to
  // the inner document, and no second document may appear at the outer level.
  auto doc = std::make_shared<Message>();
  doc->mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage()->set_caption("c");
  d.Quoted = {"Q1", "5511911112222@s.whatsapp.net"};
  ASSERT_TRUE(pipeline(*service_, inst_, doc, "DocumentMessage", d));
  const auto& inner = client_->sent.back().documentwithcaptionmessage().message().documentmessage();
  EXPECT_EQ(inner.contextinfo().stanzaid(), "Q1") << "a captioned document takes the context inside its wrapper";
  EXPECT_EQ(inner.contextinfo().participant(), "5511911112222@s.whatsapp.net");
  EXPECT_TRUE(inner.contextinfo().isforwarded());
  EXPECT_FALSE(client_->sent.back().has_documentmessage());

  // A score of 0 means not forwarded, so the flag stays unset even though this send has a reply
  // context.
  d.ForwardingScore = 0;
  ASSERT_TRUE(pipeline(*service_, inst_, text("x"), "ExtendedTextMessage", d));
  EXPECT_FALSE(client_->sent.back().extendedtextmessage().contextinfo().has_isforwarded()) << "a score of 0";

  // A type name that the send does not handle ends in an error, although the message itself would
  // be valid.
  auto bad = pipeline(*service_, inst_, text("x"), "ReactionMessage", d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid messageType: ReactionMessage");
}

// One struct serves three sends. MentionAll stays on throughout, so the second shows that an
// explicit list takes precedence, and the third that a direct chat drops both.
TEST_F(SendServiceTest, MentionsGoOnlyToGroupsAndAnExplicitListWins) {
  parlo::types::GroupParticipant a, b;
  a.JID = parlo::types::NewJID("5511911111111", parlo::types::DefaultUserServer);
  b.JID = parlo::types::NewJID("98765", parlo::types::HiddenUserServer);
  // One member with a phone address and one with a hidden-user address; both have to appear, each
  // with its own server and in the group's order.
  client_->group.Participants = {a, b};
  SendDataStruct d;
  d.Number = "120363025246125486@g.us";
  d.MentionAll = true;
  ASSERT_TRUE(pipeline(*service_, inst_, text("all"), "ExtendedTextMessage", d));
  const auto& all = client_->sent.back().extendedtextmessage().contextinfo().mentionedjid();
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()),
            (std::vector<std::string>{"5511911111111@s.whatsapp.net", "98765@lid"}));

  d.MentionedJID = {"5511922222222@s.whatsapp.net"};
  ASSERT_TRUE(pipeline(*service_, inst_, text("one"), "ExtendedTextMessage", d));
  const auto& one = client_->sent.back().extendedtextmessage().contextinfo().mentionedjid();
  EXPECT_EQ(std::vector<std::string>(one.begin(), one.end()),
            (std::vector<std::string>{"5511922222222@s.whatsapp.net"}));

  client_->calls.clear();
  // The list and MentionAll are still set here; only the recipient has changed from the group to a
  // person.
  d.Number = "5511988887777";
  ASSERT_TRUE(pipeline(*service_, inst_, text("direct"), "ExtendedTextMessage", d));
  EXPECT_EQ(client_->sent.back().extendedtextmessage().contextinfo().mentionedjid_size(), 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix: no recorded
  // call may begin with GetGroupInfo.
  for (const auto& c : client_->recorded()) EXPECT_EQ(c.rfind("GetGroupInfo", 0), std::string::npos) << c;
}

// Buttons, lists and interactive messages look the group up like every other kind, and fail
// with a failed lookup; they carry no mention list of their own.
TEST_F(SendServiceTest, MentionAllLooksTheGroupUpForTheInteractiveKindsToo) {
  // Each entry pairs the type name with a function that fills a new message. A fresh one is built
  // for both sends of a kind, so nothing left by the failed send can affect the second.
  const std::pair<const char*, std::function<void(Message&)>> kinds[] = {
      {"ButtonsMessage", [](Message& m) { m.mutable_buttonsmessage()->set_contenttext("b"); }},
      {"ListMessage", [](Message& m) { m.mutable_listmessage()->set_title("l"); }},
      {"InteractiveMessage", [](Message& m) { m.mutable_interactivemessage()->mutable_body()->set_text("i"); }},
  };
  parlo::types::GroupParticipant a;
  a.JID = parlo::types::NewJID("5511911111111", parlo::types::DefaultUserServer);
  client_->group.Participants = {a};
  SendDataStruct d;
  d.Number = "120363025246125486@g.us";
  d.MentionAll = true;
  for (const auto& [type, fill] : kinds) {
    SCOPED_TRACE(type);
    client_->groupError = parlo::util::Error("info query timed out");
    auto m = std::make_shared<Message>();
    fill(*m);
    // sent keeps growing across the kinds, so the count before the send is the reference, not
    // zero.
    const size_t sends = client_->sent.size();
    auto failed = pipeline(*service_, inst_, m, type, d);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "info query timed out");
    EXPECT_EQ(client_->sent.size(), sends) << "nothing goes out after a failed lookup";

    // The lookup error stays set until it is reset. The calls are cleared too, so that front()
    // below is the first call of this send.
    client_->groupError.reset();
    client_->calls.clear();
    m = std::make_shared<Message>();
    fill(*m);
    ASSERT_TRUE(pipeline(*service_, inst_, m, type, d));
    EXPECT_EQ(client_->recorded().front(), "GetGroupInfo 120363025246125486@g.us");
    const Message& sent = client_->sent.back();
    // An unset message reads as its default, so the two kinds not in use give false and one
    // expression serves all three.
    EXPECT_FALSE(sent.buttonsmessage().has_contextinfo() || sent.listmessage().has_contextinfo() ||
                 sent.interactivemessage().has_contextinfo())
        << "the context is left as the kind's service set it";
  }
}

// A positive delay shows the typing state, waits, takes the state back and then sends. The chat
// state goes to the address with its plus and the message to the one without. For an audio message
// the state is marked as audio.
TEST_F(SendServiceTest, DelayShowsTypingThenPausesAndAFailedChatStateSendsNothing) {
  SendDataStruct d;
  d.Number = "5511988887777";
  d.Delay = 1500;
  auto audio = std::make_shared<Message>();
  audio->mutable_audiomessage()->set_ptt(true);
  ASSERT_TRUE(pipeline(*service_, inst_, audio, "AudioMessage", d));
  EXPECT_EQ(client_->recorded(), (std::vector<std::string>{"ChatPresence +5511988887777@s.whatsapp.net composing audio",
                                                           "ChatPresence +5511988887777@s.whatsapp.net paused audio",
                                                           "SendMessage 5511988887777@s.whatsapp.net"}));
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1500ms}));

  client_->presenceError = parlo::util::Error("not logged in");
  // The audio message sent above is already in the list, so the count must stay the same and not
  // be zero.
  const size_t sends = client_->sent.size();
  auto r = pipeline(*service_, inst_, text("x"), "ExtendedTextMessage", d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not logged in");
  EXPECT_EQ(client_->sent.size(), sends);

  // The chat-state error is still set, so this send can only succeed if no chat state is asked
  // for. The single recorded call is the message itself.
  d.Delay = -5;
  client_->calls.clear();
  ASSERT_TRUE(pipeline(*service_, inst_, text("x"), "ExtendedTextMessage", d));
  EXPECT_EQ(client_->recorded().size(), 1u) << "no chat state without a positive delay";
}

// The delay is in milliseconds. The largest 32-bit value would be almost 25 days; the wait is cut
// to 5 minutes, 300000 ms, and the message is still sent afterwards.
TEST_F(SendServiceTest, ADelayWaitsAtMostFiveMinutes) {
  SendDataStruct d;
  d.Number = "5511988887777";
  d.Delay = std::numeric_limits<int32_t>::max();
  ASSERT_TRUE(pipeline(*service_, inst_, text("x"), "ExtendedTextMessage", d));
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{5min})) << "a longer delay waits five minutes";
  ASSERT_EQ(client_->sent.size(), 1u);
}

TEST_F(SendServiceTest, ADelayEndsWithItsCallerAndTheMessageIsNotSent) {
  SendDataStruct d;
  d.Number = "5511988887777";
  // The caller's connection closed: the wait ends, the typing state is taken back, and the
  // message is not sent.
  auto [caller, gone] = parlo::util::withCancel(parlo::util::Context());
  // Cancelled in advance, so the wait ends at once. The check for a gone caller comes after the
  // composing state was shown, which is why both chat states are recorded.
  gone();
  d.Caller = caller;
  d.Delay = 1500;
  auto r = pipeline(*service_, inst_, text("x"), "ExtendedTextMessage", d);
  ASSERT_FALSE(r);
  // Tested by identity and not by text, so that callers can tell a departed caller from a failed
  // send.
  EXPECT_TRUE(r.error().is(ErrCallerGone)) << r.error().message();
  EXPECT_EQ(client_->recorded(), (std::vector<std::string>{"ChatPresence +5511988887777@s.whatsapp.net composing",
                                                           "ChatPresence +5511988887777@s.whatsapp.net paused"}));
  EXPECT_TRUE(client_->sent.empty());
}

// Follows the published event through several sends in one test. The settings and errors made on
// the way stay in force, so the order of the steps matters: media copies are off at first, then
// on, then failing.
TEST_F(SendServiceTest, TheEventCarriesTheMessageAndMediaOnlyWhenFilesAreOn) {
  SendDataStruct d;
  d.Number = "5511988887777";
  ASSERT_TRUE(pipeline(*service_, inst_, text("hello"), "ExtendedTextMessage", d));
  ASSERT_EQ(runtime_.payloads.size(), 1u);
  EXPECT_EQ(runtime_.recorded().back(), "CallWebhook " + inst_.Id + " " + inst_.Id + ".sendmessage");
  auto ev = json::parse(runtime_.payloads.back()).as_object();
  EXPECT_EQ(ev.at("event"), "SendMessage");
  EXPECT_EQ(ev.at("instanceId").as_string(), inst_.Id);
  EXPECT_EQ(ev.at("instanceName"), "alice");
  EXPECT_EQ(ev.at("instanceToken"), "tok-alice");
  EXPECT_EQ(ev.at("data").at("Message").at("extendedTextMessage").at("text"), "hello");
  EXPECT_EQ(ev.at("data").at("Info").at("ID"), "3EB0GENERATED");
  EXPECT_FALSE(ev.at("data").at("Message").as_object().contains("base64"));
  // The event's name and chat come beside the text, so delivery need not read it.
  ASSERT_EQ(runtime_.events.size(), 1u);
  EXPECT_EQ(runtime_.events.back(), "SendMessage " + std::string(ev.at("data").at("Info").at("Chat").as_string()));

  // The fake serves media by direct path, so any message that points to /img can be downloaded as
  // these 8 bytes.
  client_->media["/img"] = "JPEGDATA";
  auto image = std::make_shared<Message>();
  image->mutable_imagemessage()->set_directpath("/img");
  ASSERT_TRUE(pipeline(*service_, inst_, image, "ImageMessage", d));
  EXPECT_FALSE(json::parse(runtime_.payloads.back()).at("data").at("Message").as_object().contains("base64"))
      << "WEBHOOK_FILES off";

  cfg_.WebhookFiles = true;
  auto sent = pipeline(*service_, inst_, image, "ImageMessage", d);
  ASSERT_TRUE(sent);
  // The 8 bytes of JPEGDATA become 12 Base64 characters, the last one padding. The copy is put
  // into the event's JSON, and the result returned to the caller stays without it.
  EXPECT_EQ(json::parse(runtime_.payloads.back()).at("data").at("Message").at("base64"), "SlBFR0RBVEE=");
  EXPECT_FALSE(toJson(*sent).at("Message").as_object().contains("base64")) << "only the event carries it";

  // This kind gets the member with an empty text, although its path has bytes to download. A
  // reader of the event must therefore tell an empty member from a missing one.
  auto ptv = std::make_shared<Message>();
  ptv->mutable_ptvmessage()->set_directpath("/img");
  ASSERT_TRUE(pipeline(*service_, inst_, ptv, "PtvMessage", d));
  EXPECT_EQ(json::parse(runtime_.payloads.back()).at("data").at("Message").at("base64"), "");

  // When the copy cannot be fetched the member is left out altogether, and the message, already
  // sent, still counts as a success.
  client_->downloadError = parlo::util::Error("media gone");
  ASSERT_TRUE(pipeline(*service_, inst_, image, "ImageMessage", d)) << "a failed copy does not fail the send";
  EXPECT_FALSE(json::parse(runtime_.payloads.back()).at("data").at("Message").as_object().contains("base64"));

  // "data" holds Info (as its record's own JSON form), Message and MessageContextInfo, in
  // that order, the same for every send.
  for (int i = 0; i < 2; ++i) {
    auto again = pipeline(*service_, inst_, text("hello"), "ExtendedTextMessage", d);
    ASSERT_TRUE(again);
    const auto data = json::parse(runtime_.payloads.back()).at("data").as_object();
    // Compares with the record's own conversion, so the event cannot drift from the JSON form that
    // Info has elsewhere.
    EXPECT_EQ(data.at("Info"), parlo::types::ToJSON(again->Info));
    // Collected in the order of the parsed text, so the check fixes the position of the three
    // members and not just their presence.
    std::vector<std::string> keys;
    for (const auto& kv : data) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Info", "Message", "MessageContextInfo"}));
  }
}

// Two sends, with the setting switched on between them. The count runs over the calls of both, so
// a result of 1 shows that the first send did not reach the global queues.
TEST_F(SendServiceTest, GlobalQueuesGetTheEventOnlyWhenEnabled) {
  SendDataStruct d;
  d.Number = "5511988887777";
  ASSERT_TRUE(pipeline(*service_, inst_, text("a"), "ExtendedTextMessage", d));
  cfg_.NatsGlobalEnabled = true;
  ASSERT_TRUE(pipeline(*service_, inst_, text("b"), "ExtendedTextMessage", d));
  int global = 0;
  // The comparison is evaluated before the addition and adds 1 for each matching call.
  for (const auto& c : runtime_.recorded()) global += c == "SendToGlobalQueues SendMessage " + inst_.Id;
  EXPECT_EQ(global, 1);
}

// The handle stays in the data for both sends, and the recipient alone decides whether it is
// passed on: the channel address gets it, the phone number gets an empty one.
TEST_F(SendServiceTest, NewsletterMediaPassesItsHandleAndOthersDoNot) {
  SendDataStruct d;
  d.MediaHandle = "handle-1";
  d.Number = "120363000000000001@newsletter";
  auto image = std::make_shared<Message>();
  // An empty image is enough, since the handle comes from the send data and not from the message.
  image->mutable_imagemessage();
  ASSERT_TRUE(pipeline(*service_, inst_, image, "ImageMessage", d));
  EXPECT_EQ(client_->extras.back().MediaHandle, "handle-1");
  d.Number = "5511988887777";
  ASSERT_TRUE(pipeline(*service_, inst_, image, "ImageMessage", d));
  EXPECT_EQ(client_->extras.back().MediaHandle, "");
}

}  // namespace
}  // namespace meridian::sendmessage::testing
