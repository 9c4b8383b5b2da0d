// Channels (newsletters): the GraphQL transport with its refusals and error texts, the query
// ids, every operation's variables and answer parsing, and the message requests, views and
// reactions against the protocol test peer's channels.
#include <future>

#include <boost/json.hpp>

#include "parlo/internal/account_queries.h"
#include "parlo/internals.h"
#include "parlo/store/client_payload.h"
#include "parlo/types/graphql.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/newsletters.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo {
namespace {

using binary::Node;
using testsupport::kids;
using testsupport::pn;
using types::JID;
namespace peer = meridian::testing::peer;
namespace json = boost::json;
using Payload = WAWebProtobufsWa6::ClientPayload;

// The operations test spells this address out as text inside its expected JSON
// ("120363000000000042@newsletter"), so a change here must be made there as well.
const JID kChannel = types::NewJID("120363000000000042", types::NewsletterServer);

// Changes the process-wide login payload template for one test and puts it back after.
class PayloadTemplate {
 public:
  // The member initialiser copies the template before the body changes it, so saved_ holds the
  // state from before this object.
  explicit PayloadTemplate(const std::function<void(Payload&)>& change) : saved_(store::BaseClientPayload()) {
    store::UpdateBaseClientPayload(change);
  }
  // Writes the whole saved message back instead of undoing the change, so fields that the change
  // cleared return too. Being a destructor, it also runs when a failed ASSERT leaves the test
  // early, which keeps the change from leaking into later tests of the same process.
  ~PayloadTemplate() {
    store::UpdateBaseClientPayload([this](Payload& p) { p = saved_; });
  }

 private:
  Payload saved_;
};

// Gives the serialized form of a plain conversation message, the bytes that a channel's plaintext
// element carries. The iterator range keeps zero bytes, which a C string would cut at.
std::vector<uint8_t> textMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  std::string out = m.SerializeAsString();
  return {out.begin(), out.end()};
}

// Wraps the body, as bytes, in the <result> child of an answer to iq. The attributes land on
// <result> and not on the answer itself, which is how the transport test marks a body with a
// format.
Node mexResult(const Node& iq, const std::string& body, binary::AttrMap attrs = {}) {
  return peer::ServiceSession::Result(iq, {Node{"result", std::move(attrs), binary::Bytes(body.begin(), body.end())}});
}

// Holds one set of accounts and channels per test and hands the same two objects to every session
// it opens, so what one account does to a channel is visible to another. Tests reach into channels
// directly to add channels or to read the queries that arrived.
class NewsletterTest : public testsupport::ClientFixture {
 protected:
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  // Built from accounts, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<peer::Newsletters> channels = std::make_shared<peer::Newsletters>(accounts);

  // Each call returns a new options value that points at the same two stores. A test may therefore
  // change its own copy, for example onIQ, without touching the sessions of others.
  peer::ServiceOptions options() {
    auto o = stocked();
    o.accounts = accounts;
    o.newsletters = channels;
    return o;
  }
  // A client whose "w:mex" queries get the given answer.
  LoggedIn answering(std::function<Node(const Node& iq)> answer) {
    auto o = options();
    // Queries of other namespaces get the default reply, since the rest of the session still needs
    // its usual answers. The handler owns the answer function, but whatever that function captured
    // by reference must outlive the session.
    o.onIQ = [answer = std::move(answer)](const Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") == "w:mex") return peer::Reply::Answer(answer(iq));
      return peer::Reply::Default();
    };
    return loggedIn(o);
  }
  // A second account on the same peer.
  struct Second {
    // Declared first and so destroyed last, after the client that was given it. The struct sits
    // behind a unique_ptr, so the recorder keeps its address when secondAccount returns.
    testsupport::EventRecorder events;
    std::shared_ptr<Client> client;
    std::shared_ptr<peer::ServiceSession> svc;
  };
  // The order matters: the client connects, the peer then serves that next connection, and the
  // wait for Connected makes sure the login is finished before the caller uses the client.
  std::unique_ptr<Second> secondAccount(peer::TestPeer& p) {
    auto s = std::make_unique<Second>();
    s->client = newClient(p, linkedDevice("4916000"), s->events);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(s->client->Connect());
    s->svc = serveNext(p, options());
    EXPECT_TRUE(s->events.waitFor<types::events::Connected>());
    return s;
  }
  // Only builds the record. A test must pass it to AddChannel before the service knows the
  // channel, or to RecordJSON to get its JSON form.
  peer::Channel channel(const JID& owner) {
    peer::Channel c;
    c.jid = kChannel;
    c.name = "Meridian News";
    c.description = "Release notes";
    c.invite = "0029VaInvite42";
    c.created = 1688746895;
    // Roles are stored in capitals; the client hands them out in lower case, as the tests that
    // read ViewerMeta show.
    c.roles[owner] = "OWNER";
    return c;
  }
};

TEST_F(NewsletterTest, WebClientsKeepTheWebQueryIDAndNativeClientsGetTheirOwn) {
  // Each pair is the web id and the native id. The mapping has no inverse: 6388546374527196 and
  // 9926858900719341 both become 8621797084555037. An id that is not in the table passes through
  // unchanged, and the last row shows that a prefix of a table id does not match.
  const std::pair<std::string, std::string> table[] = {
      {"6068417879924485", "6104029483058502"},  {"6234210096708695", "27527996220149684"},
      {"6274038279359549", "5971669009605755"},  {"6388546374527196", "8621797084555037"},
      {"6392786840836363", "8782612271820087"},  {"6563316087068696", "9779843322044422"},
      {"7150902998257522", "7839742399440946"},  {"7263823273662354", "27256776790637714"},
      {"9800646650009898", "25403502652570342"}, {"9926858900719341", "8621797084555037"},
      {"1234567890123456", "1234567890123456"},  // not in the table
      {"606841787992448", "606841787992448"},    // one character short of a table id
  };
  struct Platform {
    const char* why;
    std::function<void(Payload&)> change;
    bool native;
  };
  // Either condition is enough for the native ids: the web information is missing, or the platform
  // is macOS even though the web information is there.
  const Platform platforms[] = {
      {"the default web client", [](Payload&) {}, false},
      {"a client without web information", [](Payload& p) { p.clear_webinfo(); }, true},
      {"macOS with web information",
       [](Payload& p) {
         p.mutable_useragent()->set_platform(WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_MACOS);
       },
       true},
  };
  for (const auto& platform : platforms) {
    SCOPED_TRACE(platform.why);
    // Lives for one pass of the loop, so each platform starts from the original template and the
    // changes do not add up.
    PayloadTemplate scoped(platform.change);
    auto client = Client::NewClient(linkedDevice(), nullptr);
    for (const auto& [web, native] : table) {
      // The native on the right is the second half of the pair, while platform.native picks the
      // column. For 6068417879924485 the default client keeps that id and the other two platforms
      // expect 6104029483058502.
      EXPECT_EQ(convertQueryID(*client, web), platform.native ? native : web) << web;
    }
  }
}

// Checks what leaves the client, not what comes back: the calls discard their results, and the
// peer's record of received queries is compared with the table.
TEST_F(NewsletterTest, EveryOperationSendsItsQueryIDAndVariables) {
  auto l = loggedIn(options());
  const JID owner = pn("4915000");
  channels->AddChannel(channel(owner));
  struct Case {
    const char* why;
    std::function<void(Client&)> call;
    // The web id, because this test logs in with the default template.
    std::string queryID;
    // Just the inner object; the comparison below wraps it in {"variables":...}.
    std::string variables;
  };
  // An empty description and an empty picture are left out of the creation input instead of being
  // sent as empty values. A picture travels as Base64: the bytes 1, 2, 3 are the 24 bits 000000
  // 010000 001000 000011, which spell "AQID". From the link, both the part up to "/channel/" and
  // the "?s=1" behind the code are dropped.
  const Case cases[] = {
      {"info by address asks for the viewer's metadata", [](Client& c) { (void)c.GetNewsletterInfo({}, kChannel); },
       "6563316087068696",
       R"({"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":true,)"
       R"("input":{"key":"120363000000000042@newsletter","type":"JID"}})"},
      {"info by a whole link sends the bare code and no viewer metadata",
       [](Client& c) { (void)c.GetNewsletterInfoWithInvite({}, "https://whatsapp.com/channel/0029VaInvite42?s=1"); },
       "6563316087068696",
       R"({"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":false,)"
       R"("input":{"key":"0029VaInvite42","type":"INVITE"}})"},
      {"info by a bare code sends it unchanged",
       [](Client& c) { (void)c.GetNewsletterInfoWithInvite({}, "0029VaInvite42"); }, "6563316087068696",
       R"({"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":false,)"
       R"("input":{"key":"0029VaInvite42","type":"INVITE"}})"},
      {"the followed channels", [](Client& c) { (void)c.GetSubscribedNewsletters({}); }, "6388546374527196", "{}"},
      {"creation with the name alone",
       [](Client& c) {
         (void)c.CreateNewsletter({}, {"Only a name", "", {}});
       },
       "6234210096708695", R"({"newsletter_input":{"name":"Only a name"}})"},
      {"creation with description and picture",
       [](Client& c) {
         (void)c.CreateNewsletter({}, {"Full", "About", {1, 2, 3}});
       },
       "6234210096708695", R"({"newsletter_input":{"name":"Full","description":"About","picture":"AQID"}})"},
      {"mute", [](Client& c) { (void)c.NewsletterToggleMute({}, kChannel, true); }, "6274038279359549",
       R"({"newsletter_id":"120363000000000042@newsletter"})"},
      {"unmute", [](Client& c) { (void)c.NewsletterToggleMute({}, kChannel, false); }, "6068417879924485",
       R"({"newsletter_id":"120363000000000042@newsletter"})"},
      {"follow", [](Client& c) { (void)c.FollowNewsletter({}, kChannel); }, "9926858900719341",
       R"({"newsletter_id":"120363000000000042@newsletter"})"},
      {"unfollow", [](Client& c) { (void)c.UnfollowNewsletter({}, kChannel); }, "6392786840836363",
       R"({"newsletter_id":"120363000000000042@newsletter"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Counting from here makes each case independent of the queries before it. Exactly one more
    // must arrive, so an operation that sends a second query fails.
    const size_t before = channels->Queries().size();
    c.call(*l.client);
    auto queries = channels->Queries();
    ASSERT_EQ(queries.size(), before + 1);
    EXPECT_EQ(queries.back().first, c.queryID);
    // Both sides are parsed first, so the order of the keys and the spacing do not matter, only
    // names and values.
    EXPECT_EQ(json::parse(queries.back().second), json::parse(std::string(R"({"variables":)") + c.variables + "}"));
  }
}

TEST_F(NewsletterTest, NativeClientsSendTheNativeQueryID) {
  // Declared before the login, so it covers the login as well as the query and is restored after
  // the client has gone.
  PayloadTemplate scoped([](Payload& p) { p.clear_webinfo(); });
  auto l = loggedIn(options());
  auto [list, err] = l.client->GetSubscribedNewsletters({});
  EXPECT_FALSE(err);
  ASSERT_FALSE(channels->Queries().empty());
  // The native partner of 6388546374527196, the id that web clients send for the followed
  // channels.
  EXPECT_EQ(channels->Queries().back().first, "8621797084555037");
}

TEST_F(NewsletterTest, MacOSTemplateIsRefusedBeforeSending) {
  // The login comes first, under the default template, and the platform changes afterwards. The
  // refusal therefore shows that the template is consulted for each query and not remembered from
  // the login.
  auto l = loggedIn(options());
  PayloadTemplate scoped([](Payload& p) {
    p.mutable_useragent()->set_platform(WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_MACOS);
  });
  auto [info, err] = l.client->GetNewsletterInfo({}, kChannel);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(ErrArgoDecoding));
  EXPECT_EQ(err->message(), "argo decoding is currently broken");
  // The refusal happens before anything is sent, so the peer has recorded no query at all.
  EXPECT_TRUE(channels->Queries().empty());
}

TEST_F(NewsletterTest, TransportFailuresHaveTheirTexts) {
  struct Case {
    const char* why;
    std::function<Node(const Node&)> answer;
    // Searched for inside the message, since the JSON failures put further text behind this
    // prefix.
    std::string text;
  };
  // The body of the compact-format case is valid JSON that would decode, so the format attribute
  // alone must cause its error. In the case after the malformed text the JSON is well formed, but
  // errors is an object where a list is expected.
  const Case cases[] = {
      {"no result element", [](const Node& iq) { return peer::ServiceSession::Result(iq); },
       "missing <result> element in mex response"},
      {"a result holding children",
       [](const Node& iq) {
         return peer::ServiceSession::Result(iq, {Node{"result", {}, kids({{"x", {}, {}}})}});
       },
       "unexpected content type []binary.Node in mex response"},
      {"the compact binary format, bytes and all",
       [](const Node& iq) {
         return mexResult(iq, R"({"data":{}})", {{"format", std::string("argo")}});
       },
       "argo decoding is currently broken"},
      {"an answer that is not JSON", [](const Node& iq) { return mexResult(iq, "{oops"); },
       "failed to unmarshal graphql response: "},
      {"errors of the wrong kind", [](const Node& iq) { return mexResult(iq, R"({"errors":{"message":"x"}})"); },
       "failed to unmarshal graphql response: "},
      {"an error answer of the exchange",
       [](const Node& iq) { return peer::ServiceSession::ErrorAnswer(iq, 500, "internal-server-error"); },
       "internal-server-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The answer is fixed when the session is opened, so each case needs a login of its own.
    auto l = answering(c.answer);
    auto [info, err] = l.client->GetNewsletterInfo({}, kChannel);
    EXPECT_FALSE(info);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find(c.text), std::string::npos) << err->message();
    // Following discards the data of its answer but passes through the same transport. Comparing
    // whole messages here also covers the text behind the prefix.
    auto follow = l.client->FollowNewsletter({}, kChannel);
    ASSERT_FALSE(follow);
    EXPECT_EQ(follow.error().message(), err->message()) << "every operation returns the transport's error";
    l.client->Disconnect();
  }
}

TEST_F(NewsletterTest, GraphQLErrorsComeBesideTheData) {
  const std::string record = peer::Newsletters::RecordJSON(channel(pn("4915000")), pn("4915000"), true);
  const std::string oneError =
      R"({"message":"Rate limited","path":["xwa2_newsletter"],"extensions":{"error_code":429,"is_retryable":true,"severity":"WARNING"}})";
  const std::string otherError = R"({"message":"Partial","extensions":{"error_code":206,"severity":"INFO"}})";
  struct Case {
    const char* why;
    std::string body;
    bool hasRecord;
    // A "*" asks for some error without fixing its text, for the case where the text comes from
    // decoding.
    std::string error;  // empty: none
  };
  // The undecodable records carry subscribers_count as the number 5, while the service form is a
  // string. The count of other errors leaves out the one printed: two errors give "(and 1 other
  // errors)". An empty errors list counts as no error.
  const Case cases[] = {
      {"data and one error: both", R"({"data":{"xwa2_newsletter":)" + record + R"(},"errors":[)" + oneError + "]}",
       true, "graphql error: 429 Rate limited (WARNING)"},
      {"several errors print the first and count the rest",
       R"({"data":null,"errors":[)" + oneError + "," + otherError + "]}", false,
       "graphql error: 429 Rate limited (WARNING) (and 1 other errors)"},
      {"an error wins over data that does not decode",
       R"({"data":{"xwa2_newsletter":{"thread_metadata":{"subscribers_count":5}}},"errors":[)" + oneError + "]}", false,
       "graphql error: 429 Rate limited (WARNING)"},
      {"data without the answer key: nothing, no error", R"({"data":{"other":1}})", false, ""},
      {"no data at all: nothing, no error", R"({"errors":[]})", false, ""},
      {"data that does not decode is the error when there is no other",
       R"({"data":{"xwa2_newsletter":{"thread_metadata":{"subscribers_count":5}}}})", false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The case is captured by reference, which holds because the table outlives the session of
    // this pass.
    auto l = answering([&c](const Node& iq) { return mexResult(iq, c.body); });
    auto [info, err] = l.client->GetNewsletterInfo({}, kChannel);
    EXPECT_EQ(info.has_value(), c.hasRecord);
    if (info) {
      EXPECT_EQ(info->ThreadMeta.Name.Text, "Meridian News");
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      if (c.error != "*") {
        EXPECT_EQ(err->message(), c.error);
      }
    }
    // Picks the cases whose errors came from the service. They carry the decoded list behind the
    // error; a decoding failure has none to inspect.
    if (err && c.error.starts_with("graphql")) {
      // The message is a summary, so callers that need the code or the retry flag must get the
      // list through as(). Both such cases begin with the 429 error.
      const auto* list = err->as<types::GraphQLErrorsDetail>();
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->errors.front().Extensions.ErrorCode, 429);
      EXPECT_TRUE(list->errors.front().Extensions.IsRetryable);
      // The lookup returns a record and an error side by side, but creation returns one or the
      // other, so a GraphQL error makes the whole call fail.
      auto created = l.client->CreateNewsletter({}, {"x", "", {}});
      ASSERT_FALSE(created) << "creation returns the error alone";
      EXPECT_EQ(created.error().message(), c.error);
      EXPECT_FALSE(l.client->NewsletterToggleMute({}, kChannel, true)) << "so do the toggles";
    }
    l.client->Disconnect();
  }
}

TEST_F(NewsletterTest, ChannelRecordsDecodeTheServiceForms) {
  // Capitals in the enums, the follower count in a string, "0" and microsecond times.
  const std::string body = R"({"data":{"xwa2_newsletter_subscribed":[
    {"id":"120363000000000042@newsletter","state":{"type":"SUSPENDED"},
     "thread_metadata":{"creation_time":"0","invite":"abc","subscribers_count":"9007199254740993",
       "name":{"text":"N","id":"7","update_time":"1700000000123456"},"description":{"text":"","id":"","update_time":"0"},
       "verification":"VERIFIED","settings":{"reaction_codes":{"value":"BASIC"}},
       "picture":{"url":"","id":"9","type":"IMAGE","direct_path":"/p","hash":"AQID"}},
     "viewer_metadata":{"mute":"ON","role":"ADMIN"}},
    {"id":"120363000000000043@newsletter","state":{"type":"active"},"thread_metadata":{"creation_time":"1688746895"}}
  ]}})";
  // This one body answers the query for followed channels, whose records sit in a list under their
  // own key.
  auto l = answering([&body](const Node& iq) { return mexResult(iq, body); });
  auto [list, err] = l.client->GetSubscribedNewsletters({});
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(list.size(), 2u);
  const auto& a = list[0];
  EXPECT_EQ(a.ID, kChannel);
  EXPECT_EQ(a.State.Type, "suspended");
  // The text "0" stands for no time and gives the zero Time.
  EXPECT_TRUE(a.ThreadMeta.CreationTime.IsZero());
  // This is 2^53 + 1, which a double cannot hold: read through floating point it would come out as
  // 9007199254740992. The count must go from the string straight to an integer.
  EXPECT_EQ(a.ThreadMeta.SubscriberCount, 9007199254740993);
  // Update times are in microseconds: 1700000000123456 splits into 1700000000 seconds and 123456
  // microseconds, which is 123456000 nanoseconds.
  EXPECT_EQ(a.ThreadMeta.Name.UpdateTime, types::Time::Unix(1700000000, 123456000));
  EXPECT_TRUE(a.ThreadMeta.Description.UpdateTime.IsZero());
  EXPECT_EQ(a.ThreadMeta.VerificationState, "verified");
  EXPECT_EQ(a.ThreadMeta.Settings.ReactionCodes.Value, "BASIC") << "the reaction mode keeps its case";
  ASSERT_TRUE(a.ThreadMeta.Picture);
  // The hash arrives as Base64 and is held as raw bytes; "AQID" is 1, 2, 3.
  EXPECT_EQ(a.ThreadMeta.Picture->Hash, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(a.ViewerMeta);
  EXPECT_EQ(a.ViewerMeta->Mute, "on");
  EXPECT_EQ(a.ViewerMeta->Role, "admin");
  // Creation times are in whole seconds, unlike the update times of the name and description.
  EXPECT_EQ(list[1].ThreadMeta.CreationTime, types::Time::Unix(1688746895));
  // The second record has no viewer_metadata, name or picture. The missing parts leave empty
  // fields and do not fail the list.
  EXPECT_FALSE(list[1].ViewerMeta);
}

// Walks one channel through creation, lookup, muting, following and unfollowing with two accounts.
// The steps build on each other: the counts and roles expected later depend on what was done
// before.
TEST_F(NewsletterTest, ChannelLifeCycleAgainstTheService) {
  auto l = loggedIn(options());
  auto created = l.client->CreateNewsletter({}, {"Meridian News", "Release notes", {}});
  ASSERT_TRUE(created) << created.error().message();
  // Two separate checks: the call succeeded, and it also brought a record.
  ASSERT_TRUE(*created);
  const auto ch = **created;
  EXPECT_EQ(ch.ID.Server, types::NewsletterServer);
  EXPECT_EQ(ch.ThreadMeta.Name.Text, "Meridian News");
  EXPECT_EQ(ch.ThreadMeta.Description.Text, "Release notes");
  // The owner counts as a subscriber, so a new channel starts at 1.
  EXPECT_EQ(ch.ThreadMeta.SubscriberCount, 1);
  EXPECT_EQ(ch.State.Type, "active");
  ASSERT_TRUE(ch.ViewerMeta);
  EXPECT_EQ(ch.ViewerMeta->Role, "owner");

  // The client must cut the address in front of the code and the "?x" behind it, or the service
  // would not find the invite.
  auto [byInvite, err1] =
      l.client->GetNewsletterInfoWithInvite({}, "https://whatsapp.com/channel/" + ch.ThreadMeta.InviteCode + "?x");
  ASSERT_FALSE(err1) << err1->message();
  ASSERT_TRUE(byInvite);
  EXPECT_EQ(byInvite->ID, ch.ID);
  // A lookup by invite asks for no viewer metadata, so even the owner gets none.
  EXPECT_FALSE(byInvite->ViewerMeta);

  // The toggle returns no record, so the new state is read back with a fresh lookup after each
  // change.
  ASSERT_TRUE(l.client->NewsletterToggleMute({}, ch.ID, true));
  auto [muted, err2] = l.client->GetNewsletterInfo({}, ch.ID);
  ASSERT_TRUE(muted && muted->ViewerMeta);
  EXPECT_EQ(muted->ViewerMeta->Mute, "on");
  ASSERT_TRUE(l.client->NewsletterToggleMute({}, ch.ID, false));
  EXPECT_EQ(l.client->GetNewsletterInfo({}, ch.ID).first->ViewerMeta->Mute, "off");

  auto b = secondAccount(*l.peer);
  EXPECT_TRUE(b->client->GetSubscribedNewsletters({}).first.empty());
  ASSERT_TRUE(b->client->FollowNewsletter({}, ch.ID));
  auto [followed, err3] = b->client->GetSubscribedNewsletters({});
  ASSERT_FALSE(err3);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].ID, ch.ID);
  EXPECT_EQ(followed[0].ViewerMeta->Role, "subscriber");
  // The owner and the new follower make 2.
  EXPECT_EQ(followed[0].ThreadMeta.SubscriberCount, 2);
  ASSERT_TRUE(b->client->UnfollowNewsletter({}, ch.ID));
  EXPECT_TRUE(b->client->GetSubscribedNewsletters({}).first.empty());

  // kChannel was never added in this test, so the service does not know it.
  auto [missing, err4] = l.client->GetNewsletterInfo({}, kChannel);
  EXPECT_FALSE(missing);
  ASSERT_TRUE(err4) << "the service's not-found comes as a GraphQL error";
  // The text is built from the error code, the message and the severity of the service's error.
  EXPECT_EQ(err4->message(), "graphql error: 404 Channel not found (CRITICAL)");
  EXPECT_FALSE(l.client->FollowNewsletter({}, kChannel));

  ASSERT_TRUE(l.client->AcceptTOSNotice({}, "20601218", "5"));
  auto tos = l.svc->NextIQ("tos");
  ASSERT_TRUE(tos);
  EXPECT_EQ(tos->AttrGetter().OptionalString("type"), "set");
  // Comparing the whole map also rejects any extra attribute on the notice.
  EXPECT_EQ(tos->GetChildByTag({"notice"}).Attrs,
            (binary::AttrMap{{"id", std::string("20601218")}, {"stage", std::string("5")}}));
}

// A channel made through the library carries its owner's post, which reaches a follower live
// and in the message list together with that follower's reaction; the owner's edit and
// revocation are acknowledged with the post's number; a follower cannot post. Every send is
// bounded by a real-time deadline, so an acknowledgement that never comes fails the test
// instead of holding it (the client's own timeout runs on the fake clock).
TEST_F(NewsletterTest, AChannelCreatedHereCarriesItsOwnersPostAndAFollowersReaction) {
  auto l = loggedIn(options());
  auto created = l.client->CreateNewsletter({}, {"Meridian News", "Release notes", {}});
  ASSERT_TRUE(created && *created) << (created ? "no channel" : created.error().message());
  const JID ch = (**created).ID;
  auto b = secondAccount(*l.peer);
  ASSERT_TRUE(b->client->FollowNewsletter({}, ch));
  // Subscribed before the post goes out, so that the post reaches this follower as a live update.
  ASSERT_TRUE(b->client->NewsletterSubscribeLiveUpdates({}, ch));
  // Makes a new deadline for each send, so time spent in one does not shorten the next, and
  // cancels the context once the result is in.
  auto send = [&](Client& c, WAWebProtobufsE2E::Message& m) {
    auto [ctx, cancel] = util::withTimeout(Context::background(), testsupport::kWait);
    auto out = c.SendMessage(ctx, ch, m);
    cancel();
    return out;
  };

  // Taken before the post, so the wait below considers events from this position on and cannot be
  // satisfied by an older one.
  const size_t before = b->events.size();
  WAWebProtobufsE2E::Message post;
  post.set_conversation("version 2 is out");
  auto [sent, err] = send(*l.client, post);
  ASSERT_FALSE(err) << err->message();
  // Zero is what a missing number would leave, so the acknowledgement must have brought the post's
  // number.
  ASSERT_NE(sent.ServerID, 0);
  EXPECT_NE(sent.Timestamp, types::Time{});
  auto live = b->events.waitFor<types::events::NewsletterLiveUpdate>(before);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Messages.size(), 1u);
  ASSERT_TRUE(live->Messages[0] && live->Messages[0]->Message);
  EXPECT_EQ(live->Messages[0]->MessageServerID, sent.ServerID);
  EXPECT_EQ(live->Messages[0]->Message->conversation(), "version 2 is out");

  // The empty last argument leaves the choice of the message id to the client.
  ASSERT_TRUE(b->client->NewsletterSendReaction({}, ch, sent.ServerID, "\xF0\x9F\x8E\x89", ""));
  auto page = b->client->GetNewsletterMessages({}, ch, std::nullopt);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  const auto& read = page->front();
  EXPECT_EQ(read.MessageServerID, sent.ServerID);
  // A post has two names: the client's message id, which edits and revocations refer to, and the
  // channel's server number, which reactions refer to. Both must survive the round trip.
  EXPECT_EQ(read.MessageID, sent.ID);
  EXPECT_EQ(read.Timestamp, sent.Timestamp);
  ASSERT_TRUE(read.Message);
  EXPECT_EQ(read.Message->conversation(), "version 2 is out");
  EXPECT_EQ(read.ReactionCounts, (std::map<std::string, int64_t>{{"\xF0\x9F\x8E\x89", 1}}));

  WAWebProtobufsE2E::Message fixed;
  fixed.set_conversation("version 2.0.1 is out");
  auto [edited, editErr] = send(*l.client, *l.client->BuildEdit(ch, sent.ID, fixed));
  ASSERT_FALSE(editErr) << editErr->message();
  // The edit gets no number of its own; its acknowledgement repeats the number of the post it
  // changes.
  EXPECT_EQ(edited.ServerID, sent.ServerID);
  page = b->client->GetNewsletterMessages({}, ch, std::nullopt);
  ASSERT_TRUE(page && page->size() == 1u && page->front().Message);
  EXPECT_EQ(page->front().Message->conversation(), "version 2.0.1 is out");
  EXPECT_EQ(page->front().ReactionCounts.size(), 1u) << "an edit keeps the reactions";

  WAWebProtobufsE2E::Message notOwner;
  notOwner.set_conversation("not mine to say");
  auto [refused, refusal] = send(*b->client, notOwner);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->is(ErrServerReturnedError)) << refusal->message();
  // The message is the general error's text, a space and the code: 403 for a sender who may not
  // post, and 404 below for a post that is gone.
  EXPECT_EQ(refusal->message(), Error(ErrServerReturnedError).message() + " 403");

  // The sender is left empty; the owner's own post is named by its message id alone.
  auto [revoked, revokeErr] = send(*l.client, *l.client->BuildRevoke(ch, JID{}, sent.ID));
  ASSERT_FALSE(revokeErr) << revokeErr->message();
  EXPECT_EQ(revoked.ServerID, sent.ServerID);
  page = b->client->GetNewsletterMessages({}, ch, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
  auto [gone, goneErr] = send(*l.client, *l.client->BuildRevoke(ch, JID{}, sent.ID));
  ASSERT_TRUE(goneErr) << "a revoked post cannot be revoked again";
  EXPECT_EQ(goneErr->message(), Error(ErrServerReturnedError).message() + " 404");
}

TEST_F(NewsletterTest, MessageQueriesCarryOnlyTheOptionsGiven) {
  auto l = loggedIn(options());
  channels->AddChannel(channel(pn("4915000")));
  using Attrs = binary::AttrMap;
  struct PageCase {
    std::optional<GetNewsletterMessagesParams> params;
    Attrs want;
  };
  // The parameters are the count and then the number to read before. Zero means not given, so {0,
  // 0} sends the same request as no parameters at all, and {5, 0} adds the count alone.
  const PageCase pages[] = {
      {std::nullopt, {{"type", std::string("jid")}, {"jid", kChannel}}},
      {GetNewsletterMessagesParams{0, 0}, {{"type", std::string("jid")}, {"jid", kChannel}}},
      {GetNewsletterMessagesParams{5, 0},
       {{"type", std::string("jid")}, {"jid", kChannel}, {"count", std::string("5")}}},
      {GetNewsletterMessagesParams{5, 120},
       {{"type", std::string("jid")}, {"jid", kChannel}, {"count", std::string("5")}, {"before", std::string("120")}}},
  };
  for (const auto& c : pages) {
    ASSERT_TRUE(l.client->GetNewsletterMessages({}, kChannel, c.params));
    auto iq = l.svc->NextIQ("newsletter");
    ASSERT_TRUE(iq);
    EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), types::ServerJID) << "pages are asked of the service";
    // The whole map is compared, so an option sent with a zero or empty value would fail here.
    EXPECT_EQ(iq->GetChildByTag({"messages"}).Attrs, c.want) << iq->String();
  }
  struct UpdateCase {
    std::optional<GetNewsletterUpdatesParams> params;
    Attrs want;
  };
  // The parameters are count, since and after; a zero number or a zero Time is left out. The time
  // is sent in whole seconds and cut, not rounded: 1700000000.999 becomes "1700000000".
  const UpdateCase updates[] = {
      {std::nullopt, {}},
      {GetNewsletterUpdatesParams{0, {}, 0}, {}},
      {GetNewsletterUpdatesParams{0, types::Time::Unix(1700000000, 999000000), 0},
       {{"since", std::string("1700000000")}}},
      {GetNewsletterUpdatesParams{3, types::Time::Unix(1700000000), 101},
       {{"count", std::string("3")}, {"since", std::string("1700000000")}, {"after", std::string("101")}}},
  };
  for (const auto& c : updates) {
    ASSERT_TRUE(l.client->GetNewsletterMessageUpdates({}, kChannel, c.params));
    auto iq = l.svc->NextIQ("newsletter");
    ASSERT_TRUE(iq);
    EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), kChannel) << "updates are asked of the channel";
    EXPECT_EQ(iq->GetChildByTag({"message_updates"}).Attrs, c.want) << iq->String();
  }
}

TEST_F(NewsletterTest, MessageAnswersWithoutTheirElementFail) {
  struct Case {
    const char* why;
    std::vector<Node> content;
    bool pageFails;
    bool updatesFail;
  };
  // A page looks for <messages> directly under the answer, while updates look for it inside
  // <message_updates>. Neither falls back to the other's place, so the same answer can serve one
  // call and fail the other.
  const Case cases[] = {
      {"messages directly under the answer serve pages only", {Node{"messages", {}, {}}}, false, true},
      {"message_updates without messages", {Node{"message_updates", {}, {}}}, true, true},
      {"message_updates holding messages serve updates only",
       {Node{"message_updates", {}, kids({{"messages", {}, {}}})}},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto o = options();
    // Both calls of a case get this same answer, which is what makes their outcomes comparable.
    o.onIQ = [&c](const Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") == "newsletter")
        return peer::Reply::Answer(peer::ServiceSession::Result(iq, c.content));
      return peer::Reply::Default();
    };
    auto l = loggedIn(o);
    auto page = l.client->GetNewsletterMessages({}, kChannel, std::nullopt);
    auto upd = l.client->GetNewsletterMessageUpdates({}, kChannel, std::nullopt);
    EXPECT_EQ(!page, c.pageFails);
    EXPECT_EQ(!upd, c.updatesFail);
    for (const auto* r : {&page, &upd}) {
      if (!*r) {
        // One text serves both calls, even where <message_updates> itself is what is missing.
        EXPECT_EQ(r->error().message(), "missing <messages> element in newsletter messages response");
      }
    }
    l.client->Disconnect();
  }
}

TEST_F(NewsletterTest, NewsletterMessageNodesBecomeRecords) {
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  auto log = std::make_shared<testsupport::RecordingLogger>(lines);
  // This client never connects. The parser is called directly through the internals, and the
  // logger is there to count its warnings.
  auto c = Client::NewClient(linkedDevice(), log);
  const auto plain = textMessage("hello");
  // Four children, three of them messages: a full one with repeated and unknown parts, one whose
  // plaintext does not decode, and one without attributes whose plaintext is text instead of
  // bytes. The <note> between them must be skipped.
  Node node{
      "messages",
      {},
      kids(
          {{"message",
            {{"server_id", std::string("101")},
             {"id", std::string("M1")},
             {"type", std::string("text")},
             {"t", std::string("1700000000")}},
            kids(
                {{"plaintext", {}, binary::Bytes(plain.begin(), plain.end())},
                 {"reactions", {}, kids({{"reaction", {{"code", std::string("x")}, {"count", std::string("9")}}, {}}})},
                 {"reactions",
                  {},
                  kids({{"reaction", {{"code", std::string("a")}, {"count", std::string("1")}}, {}},
                        {"other", {{"code", std::string("a")}, {"count", std::string("4")}}, {}}})},
                 {"views_count", {{"count", std::string("12")}}, {}},
                 {"unknown", {}, {}}})},
           {"note", {}, {}},
           {"message",
            {{"server_id", std::string("102")},
             {"id", std::string("M2")},
             {"type", std::string("text")},
             {"t", std::string("1700000001")}},
            kids({{"plaintext", {}, binary::Bytes{0xff, 0xff, 0xff}}})},
           {"message", {}, kids({{"plaintext", {}, std::string("not bytes")}})}})};
  auto msgs = c->DangerousInternals().ParseNewsletterMessages(node);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].MessageServerID, 101);
  EXPECT_EQ(msgs[0].MessageID, "M1");
  EXPECT_EQ(msgs[0].Type, "text");
  EXPECT_EQ(msgs[0].Timestamp, types::Time::Unix(1700000000));
  EXPECT_EQ(msgs[0].ViewsCount, 12);
  // The first list, x with 9, is thrown away when the second one is read. Within the second the
  // children are read whatever their tag, so <other> overwrites the count of a: 1 becomes 4, not
  // 5.
  EXPECT_EQ(msgs[0].ReactionCounts, (std::map<std::string, int64_t>{{"a", 4}})) << "a later reactions child replaces";
  ASSERT_TRUE(msgs[0].Message);
  EXPECT_EQ(msgs[0].Message->conversation(), "hello");
  // Three bytes of 0xff all have the continuation bit set, so the first varint never ends and the
  // protobuf parser fails.
  EXPECT_FALSE(msgs[1].Message);
  EXPECT_EQ(msgs[1].MessageServerID, 102) << "content that does not decode keeps the record";
  // One warning, for M2. The third message has no bytes to decode, so it stays without content and
  // without this warning.
  EXPECT_EQ(log->count("Failed to unmarshal newsletter message"), 1u);
  EXPECT_EQ(msgs[2].MessageServerID, 0) << "missing attributes leave zero values";
  EXPECT_FALSE(msgs[2].Message);
}

TEST_F(NewsletterTest, ReactionsAndViewsReachAFollowerAsLiveUpdates) {
  auto l = loggedIn(options());
  const JID owner = pn("4915000");
  channels->AddChannel(channel(owner));
  // Posted straight into the peer's channel, without a client, to get two posts with known times.
  // The returned numbers are what the calls below refer to.
  const int64_t first = channels->Post(kChannel, textMessage("first"), 1700000000);
  const int64_t second = channels->Post(kChannel, textMessage("second"), 1700000100);

  auto b = secondAccount(*l.peer);
  ASSERT_TRUE(b->client->FollowNewsletter({}, kChannel));
  auto duration = b->client->NewsletterSubscribeLiveUpdates({}, kChannel);
  ASSERT_TRUE(duration) << duration.error().message();
  EXPECT_EQ(*duration, std::chrono::minutes(5));

  // Marks the position in the follower's events before the reaction, so the wait below finds the
  // update that the reaction causes.
  const size_t from = b->events.size();
  ASSERT_TRUE(l.client->NewsletterSendReaction({}, kChannel, second, "\xF0\x9F\x91\x8D", "R1"));
  auto sent = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(sent);
  // The reaction names its target by server number, sent as text, and keeps the id given by the
  // caller.
  EXPECT_EQ(sent->Attrs, (binary::AttrMap{{"to", kChannel},
                                          {"id", std::string("R1")},
                                          {"server_id", std::to_string(second)},
                                          {"type", std::string("reaction")}}));
  EXPECT_EQ(sent->GetChildByTag({"reaction"}).Attrs, (binary::AttrMap{{"code", std::string("\xF0\x9F\x91\x8D")}}));
  auto live = b->events.waitFor<types::events::NewsletterLiveUpdate>(from);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->JID, kChannel);
  ASSERT_EQ(live->Messages.size(), 1u);
  ASSERT_TRUE(live->Messages[0]);
  EXPECT_EQ(live->Messages[0]->MessageServerID, second);
  EXPECT_EQ(live->Messages[0]->ReactionCounts, (std::map<std::string, int64_t>{{"\xF0\x9F\x91\x8D", 1}}));

  ASSERT_TRUE(l.client->NewsletterMarkViewed({}, kChannel, {first, second})) << "returns once acknowledged";
  auto page = b->client->GetNewsletterMessages({}, kChannel, GetNewsletterMessagesParams{10, 0});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  // A page runs from the older post to the newer one.
  EXPECT_EQ((*page)[0].Message->conversation(), "first");
  EXPECT_EQ((*page)[0].ViewsCount, 1);
  EXPECT_EQ((*page)[1].ViewsCount, 1);
  EXPECT_EQ((*page)[1].ReactionCounts.at("\xF0\x9F\x91\x8D"), 1);
  // The bound is exclusive: asking for messages before the second post returns the first alone.
  auto older = b->client->GetNewsletterMessages({}, kChannel, GetNewsletterMessagesParams{0, second});
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 1u);
  EXPECT_EQ((*older)[0].MessageServerID, first);
  // Exclusive as well: updates after the first post return the second alone.
  auto updates = b->client->GetNewsletterMessageUpdates({}, kChannel, GetNewsletterUpdatesParams{0, {}, first});
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ((*updates)[0].MessageServerID, second);

  // Taking the reaction back, under an id of the client's own.
  ASSERT_TRUE(l.client->NewsletterSendReaction({}, kChannel, second, "", ""));
  auto revoke = l.svc->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(revoke);
  const std::string generated = revoke->AttrGetter().OptionalString("id");
  EXPECT_FALSE(generated.empty());
  // The empty id argument made the client generate an id, which must not repeat the one used
  // before.
  EXPECT_NE(generated, "R1");
  EXPECT_EQ(revoke->AttrGetter().OptionalString("edit"), "7");
  // Taking a reaction back sends a <reaction> without a code attribute, not one with an empty
  // code.
  EXPECT_TRUE(revoke->GetChildByTag({"reaction"}).Attrs.empty());
  auto gone = b->client->GetNewsletterMessages({}, kChannel, std::nullopt);
  ASSERT_TRUE(gone);
  // The last message of the page is the second post, the one that had the reaction.
  EXPECT_TRUE(gone->back().ReactionCounts.empty());
}

TEST_F(NewsletterTest, MarkViewedWaitsForTheAcknowledgementOrTheDisconnection) {
  // No channels at the service: nothing acknowledges the receipt.
  auto l = loggedIn(stocked());
  // Runs on another thread because the call blocks until the acknowledgement arrives, and this
  // thread must play the service that sends it.
  auto viewed = std::async(std::launch::async, [&] { return l.client->NewsletterMarkViewed({}, kChannel, {}); });
  auto receipt = l.svc->Next([](const Node& n) { return n.Tag == "receipt"; });
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->AttrGetter().OptionalString("type"), "view");
  EXPECT_EQ(receipt->GetChildByTag({"list"}).Tag, "list");
  EXPECT_TRUE(receipt->GetChildByTag({"list"}).GetChildren().empty()) << "an empty id list still sends the list";
  // The acknowledgement is matched to the waiting call by the receipt's own id, so the id is taken
  // from the node just received.
  l.svc->SendNode(
      Node{"ack", {{"id", receipt->AttrGetter().OptionalString("id")}, {"class", std::string("receipt")}}, {}});
  EXPECT_TRUE(viewed.get());

  auto waiting = std::async(std::launch::async, [&] { return l.client->NewsletterMarkViewed({}, kChannel, {7}); });
  // The receipt must have arrived before the disconnection. Disconnecting earlier could catch the
  // call before it has sent anything, which is the ErrNotConnected case further down.
  ASSERT_TRUE(l.svc->Next([](const Node& n) { return n.Tag == "receipt"; }));
  l.client->Disconnect();
  EXPECT_TRUE(waiting.get()) << "a disconnection releases the wait without an error";

  // Unlike a connection lost during the wait, a call made with no connection fails at once,
  // because its receipt was never sent.
  auto offline = l.client->NewsletterMarkViewed({}, kChannel, {7});
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().is(ErrNotConnected));
  auto reaction = l.client->NewsletterSendReaction({}, kChannel, 7, "x", "R9");
  ASSERT_FALSE(reaction);
  EXPECT_TRUE(reaction.error().is(ErrNotConnected));
}

TEST_F(NewsletterTest, LiveUpdateAnswersAndNotifications) {
  struct Case {
    const char* why;
    std::vector<Node> content;
    // Set on the answer itself, beside the content, to test where the duration is read from when
    // there is no child.
    binary::AttrMap attrs;
    util::Duration want;
  };
  // Durations are text in seconds: "300" is five minutes and "60" is one. A text that is no number
  // still lets the subscription succeed, with a duration of zero.
  const Case cases[] = {
      {"the live_updates child's duration",
       {Node{"live_updates", {{"duration", std::string("300")}}, {}}},
       {},
       std::chrono::minutes(5)},
      {"without the child the answer's own attribute", {}, {{"duration", std::string("60")}}, std::chrono::minutes(1)},
      {"a duration that is no number is zero",
       {Node{"live_updates", {{"duration", std::string("soon")}}, {}}},
       {},
       util::Duration(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto o = options();
    o.onIQ = [&c](const Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") != "newsletter") return peer::Reply::Default();
      Node n = peer::ServiceSession::Result(iq, c.content);
      // The answer is built first and its extra attributes are added afterwards, so those that tie
      // it to the request stay in place.
      for (const auto& [k, v] : c.attrs) n.Attrs.Set(k, v);
      return peer::Reply::Answer(n);
    };
    auto l = loggedIn(o);
    auto d = l.client->NewsletterSubscribeLiveUpdates({}, kChannel);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.want);
    auto iq = l.svc->NextIQ("newsletter");
    ASSERT_TRUE(iq);
    EXPECT_EQ(iq->AttrGetter().OptionalJIDOrEmpty("to"), kChannel);
    EXPECT_EQ(iq->AttrGetter().OptionalString("type"), "set");
    l.client->Disconnect();
  }
  // A pushed update without live_updates reads the notification itself, and with no
  // messages still arrives.
  auto l = loggedIn(options());
  l.svc->SendNode(Node{"notification",
                       {{"id", std::string("n9")},
                        {"type", std::string("newsletter")},
                        {"from", kChannel},
                        {"t", std::string("1700000000")}},
                       {}});
  auto evt = l.events.waitFor<types::events::NewsletterLiveUpdate>();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->JID, kChannel);
  // The event's time comes from the notification's t attribute, in seconds.
  EXPECT_EQ(evt->Time, types::Time::Unix(1700000000));
  EXPECT_TRUE(evt->Messages.empty());
}

}  // namespace
}  // namespace parlo
