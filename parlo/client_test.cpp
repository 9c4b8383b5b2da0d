// Error values, pre-key codecs, handler registration and dispatch, and info queries against
// the protocol test peer.
#include <future>

#include "parlo/internal/connection.h"
#include "parlo/internal/prekeys.h"
#include "parlo/internals.h"
#include "parlo/socket/frame.h"
#include "testing/parlo/client_test_support.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace parlo {
namespace {

namespace events = types::events;
using binary::Node;
using testsupport::EventRecorder;
using testsupport::peer::Reply;
using testsupport::peer::ServiceOptions;
using testsupport::peer::ServiceSession;

// The code attribute is added only when one is given, so nullopt yields an error node with no code
// at all rather than an empty one. The comparison tests below need that difference.
Node errorAnswer(std::optional<std::string> code, std::string text) {
  binary::AttrMap attrs{{"text", std::move(text)}};
  if (code) attrs.Set("code", *code);
  return Node{"iq", {{"type", std::string("error")}}, std::vector<Node>{{"error", std::move(attrs), {}}}};
}

// Follows an info query error from the answer node to its message, then checks which named errors
// it matches, alone and under one or two layers of wrapping.
TEST(Errors, InfoQueryErrorsCompareByCodeAndText) {
  auto notFound = parseIQError(errorAnswer("404", "item-not-found"));
  EXPECT_TRUE(notFound.is(ErrIQNotFound));
  EXPECT_FALSE(notFound.is(ErrIQGone));
  EXPECT_EQ(notFound.message(), "info query returned status 404: item-not-found");
  // The same code with another text must not match: 404 with "item-not-found" is ErrIQNotFound,
  // while 404 with "other" is not.
  EXPECT_FALSE(parseIQError(errorAnswer("404", "other")).is(ErrIQNotFound));

  // Without a code, two errors match only when their error nodes print the same.
  auto a = parseIQError(errorAnswer(std::nullopt, "x"));
  EXPECT_TRUE(a.is(parseIQError(errorAnswer(std::nullopt, "x"))));
  EXPECT_FALSE(a.is(parseIQError(errorAnswer(std::nullopt, "y"))));
  // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
  // message is the printed error node, whose exact form is left open here.
  EXPECT_EQ(a.message().rfind("info query returned unknown error: <error", 0), 0u);

  // With no code, text or error node to report, the message falls back to the printed raw answer.
  // With no raw answer either, it falls back to a fixed text.
  IQError raw;
  raw.RawNode = Node{"iq", {{"type", std::string("weird")}}, {}};
  EXPECT_EQ(MakeIQError(raw).message(), "info query returned unexpected response: " + raw.RawNode->String());
  EXPECT_EQ(MakeIQError(IQError{}).message(), "unknown info query error");

  // Wrapping shows only the outer text to the reader but keeps the query error reachable. A caller
  // can therefore test for the group error or for the 404 beneath it, even after Error::wrap adds
  // a further layer.
  auto wrapped = wrapIQError(ErrGroupNotFound, notFound);
  EXPECT_EQ(wrapped.message(), "that group does not exist");
  EXPECT_TRUE(wrapped.is(ErrGroupNotFound));
  EXPECT_TRUE(wrapped.is(ErrIQNotFound));
  EXPECT_TRUE(Error::wrap("failed to get group info", wrapped).is(ErrIQNotFound));
}

TEST(Errors, TypedErrorsAndNamedTexts) {
  // The name of the request takes part in the comparison: "info query" matches ErrIQDisconnected
  // and "info query (retry)" does not, with the same node in both. The node itself does not
  // decide: the cut-off test further down matches the same error with a stream:error node.
  auto cut = MakeDisconnectedError("info query", xmlStreamEndNode());
  EXPECT_TRUE(cut.is(ErrIQDisconnected));
  EXPECT_EQ(cut.message(), "websocket disconnected before info query returned response");
  EXPECT_FALSE(MakeDisconnectedError("info query (retry)", xmlStreamEndNode()).is(ErrIQDisconnected));
  EXPECT_TRUE(MakeDownloadHTTPError(404).is(ErrMediaDownloadFailedWith404));
  EXPECT_FALSE(MakeDownloadHTTPError(404).is(ErrMediaDownloadFailedWith410));
  EXPECT_EQ(ErrMediaDownloadFailedWith403.message(), "download failed with status code 403");
  EXPECT_EQ(MakeElementMissingError("participant", "response to group info query").message(),
            "missing <participant> element in response to group info query");
  // The message joins the text and the cause with a colon, and the cause also stays readable by
  // itself, so code that needs the parse error does not have to split the string.
  auto proto = MakePairProtoError("failed to parse", Error("bad wire"));
  EXPECT_EQ(proto.message(), "failed to parse: bad wire");
  ASSERT_TRUE(proto.as<PairProtoError>());
  EXPECT_EQ(proto.cause()->message(), "bad wire");
  EXPECT_EQ(Error(ErrNotConnected).message(), "websocket not connected");
  EXPECT_EQ(Error(ErrNotLoggedIn).message(), "the store doesn't contain a device JID");
  EXPECT_EQ(ErrIQNotAuthorized.message(), "info query returned status 401: not-authorized");
}

// Whether a failed connect is tried again depends on the kind of failure first and on the HTTP
// status second. A dial failure without a status is retried, a handshake failure is not.
TEST(Errors, RetryableConnectErrors) {
  // Puts the status code in as the typed payload of an inner error, below ErrDialFailed. The check
  // therefore has to look through the wrapping to find the number; the text "bad status" says
  // nothing of it.
  auto withStatus = [](int s) {
    return Error::wrap(socket::ErrDialFailed, Error("bad status", std::make_shared<socket::ErrWithStatusCode>(s)));
  };
  EXPECT_FALSE(isRetryableConnectError(withStatus(403)));
  EXPECT_TRUE(isRetryableConnectError(withStatus(503)));
  EXPECT_TRUE(isRetryableConnectError(withStatus(408)));
  // Being in the 5xx range is not enough for a retry: 503 is retried and 505 is not. In the same
  // way 408 is retried although 403, also a 4xx, is refused.
  EXPECT_FALSE(isRetryableConnectError(withStatus(505)));
  EXPECT_TRUE(isRetryableConnectError(Error::wrap(socket::ErrDialFailed, Error("connection refused"))));
  EXPECT_FALSE(isRetryableConnectError(Error("noise handshake failed: x")));

  // Either argument is enough by itself: code 401 without a second argument, or "replaced" or
  // "device_removed" with an empty code. A 503 or a plain stream end does not count, so those cuts
  // remain ordinary disconnects.
  EXPECT_TRUE(isAuthErrorDisconnect(ServiceSession::StreamError("401")));
  EXPECT_TRUE(isAuthErrorDisconnect(ServiceSession::StreamError("", "replaced")));
  EXPECT_TRUE(isAuthErrorDisconnect(ServiceSession::StreamError("", "device_removed")));
  EXPECT_FALSE(isAuthErrorDisconnect(ServiceSession::StreamError("503")));
  EXPECT_FALSE(isAuthErrorDisconnect(xmlStreamEndNode()));
}

// Gives key parts of a chosen length with no meaningful content, so that the decoder's length
// checks can be tried one byte short or one byte over.
util::Bytes filled(size_t n, uint8_t v) { return util::Bytes(n, v); }
Node bytesNode(const std::string& tag, util::Bytes b) { return Node{tag, {}, std::move(b)}; }

// Encodes one-time and signed keys to nodes and decodes them again, then feeds the decoder damaged
// nodes and compares the exact error texts.
TEST(PreKeys, NodeCodecs) {
  util::keys::PreKey key;
  key.KeyID = 0x01020304;  // only the low three bytes travel
  key.Pub = util::keys::NewKeyPair().Pub;
  Node n = preKeyToNode(key);
  EXPECT_EQ(n.Tag, "key");
  // The ID travels as three bytes, highest first: 0x01020304 becomes 2, 3, 4 and is read back as
  // 0x020304. An ID above 0xFFFFFF therefore does not survive the round trip.
  EXPECT_EQ(std::get<util::Bytes>(n.GetChildByTag({"id"}).Content), (util::Bytes{2, 3, 4}));
  auto back = nodeToPreKey(n);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KeyID, 0x020304u);
  EXPECT_EQ(back->Pub, key.Pub);

  // One decoder reads both forms. The tag decides whether a signature is required: the "key" node
  // above decodes without one, while an "skey" node without one is refused in the table below.
  auto signedKey = util::keys::NewKeyPair().CreateSignedPreKey(9);
  Node sn = preKeyToNode(signedKey);
  EXPECT_EQ(sn.Tag, "skey");
  auto sback = nodeToPreKey(sn);
  ASSERT_TRUE(sback);
  EXPECT_EQ(*sback->Signature, *signedKey.Signature);

  // Pairs a damaged node with the full error text expected for it.
  struct Bad {
    Node node;
    std::string text;
  };
  // Each node is right up to the part its text complains about, so the table also fixes the order
  // of the checks: ID, then value, then signature. Reordering the checks in the decoder could
  // change which error a node with several faults reports.
  const std::vector<Bad> bad{
      {Node{"key", {}, std::vector<Node>{bytesNode("value", filled(32, 1))}}, "prekey node doesn't contain ID tag"},
      {Node{"key", {}, std::vector<Node>{Node{"id", {}, std::string("x")}}},
       "prekey ID has unexpected content (string)"},
      {Node{"key", {}, std::vector<Node>{bytesNode("id", filled(4, 1))}},
       "prekey ID has unexpected number of bytes (4, expected 3)"},
      {Node{"key", {}, std::vector<Node>{bytesNode("id", filled(3, 1))}}, "prekey node doesn't contain value tag"},
      {Node{"key", {}, std::vector<Node>{bytesNode("id", filled(3, 1)), bytesNode("value", filled(31, 1))}},
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {Node{"skey", {}, std::vector<Node>{bytesNode("id", filled(3, 1)), bytesNode("value", filled(32, 1))}},
       "prekey node doesn't contain signature tag"},
      {Node{"skey",
            {},
            std::vector<Node>{bytesNode("id", filled(3, 1)), bytesNode("value", filled(32, 1)),
                              bytesNode("signature", filled(63, 1))}},
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const auto& b : bad) {
    auto r = nodeToPreKey(b.node);
    // The text is printed on failure because the loop would otherwise not tell which entry was
    // accepted.
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.text);
  }
}

// The order matters to the bundle test: when a one-time key is asked for, it sits at index 1,
// right after the identity, and that test replaces it by that index.
std::vector<Node> bundleKeys(bool withOneTime) {
  util::keys::PreKey one;
  one.KeyID = 31;
  one.Pub = util::keys::NewKeyPair().Pub;
  std::vector<Node> keys{bytesNode("identity", filled(32, 7))};
  if (withOneTime) keys.push_back(preKeyToNode(one));
  keys.push_back(preKeyToNode(util::keys::NewKeyPair().CreateSignedPreKey(5)));
  return keys;
}

// Decodes whole user nodes in both accepted layouts, with the keys in a "keys" child or directly
// in the user node, and then the ways a user node can fail.
TEST(PreKeys, BundlesFromUserNodes) {
  Node nested{
      "user", {}, std::vector<Node>{bytesNode("registration", {0, 0, 1, 2}), Node{"keys", {}, bundleKeys(true)}}};
  auto b = nodeToPreKeyBundle(3, nested);
  ASSERT_TRUE(b) << b.error().message();
  // The registration bytes 0, 0, 1, 2 are read highest first: 1 * 256 + 2 = 258. The device ID
  // comes from the caller's argument, not from the node.
  EXPECT_EQ(b->RegistrationID, 258u);
  EXPECT_EQ(b->DeviceID, 3u);
  EXPECT_EQ(b->PreKeyID, 31u);
  EXPECT_EQ(b->SignedPreKeyID, 5u);

  // Key children straight in the user node, without a one-time key.
  std::vector<Node> flat{bytesNode("registration", {0, 0, 0, 9})};
  for (auto& k : bundleKeys(false)) flat.push_back(k);
  auto fb = nodeToPreKeyBundle(0, Node{"user", {}, flat});
  ASSERT_TRUE(fb) << fb.error().message();
  // A missing one-time key is not an error. The ID and the public key are both left unset, so code
  // using the bundle must check for them.
  EXPECT_FALSE(fb->PreKeyID);
  EXPECT_FALSE(fb->PreKeyPublic);

  // A registration of one byte is refused, and this is reported although the node has no keys
  // either, so the registration is checked before the keys.
  EXPECT_EQ(
      nodeToPreKeyBundle(0, Node{"user", {}, std::vector<Node>{bytesNode("registration", {1})}}).error().message(),
      "invalid registration ID in prekey response");
  // Works on a copy, so the good node stays as it was. The outer index 1 is the "keys" child and
  // the inner index 1 is the one-time key, which gets a four-byte ID. A damaged one-time key fails
  // the whole bundle, unlike an absent one.
  auto badOneTime = nested;
  std::get<std::vector<Node>>(std::get<std::vector<Node>>(badOneTime.Content)[1].Content)[1] =
      Node{"key", {}, std::vector<Node>{bytesNode("id", filled(4, 0))}};
  EXPECT_EQ(nodeToPreKeyBundle(0, badOneTime).error().message(),
            "invalid prekey in prekey response: prekey ID has unexpected number of bytes (4, expected 3)");
  // An error child is reported ahead of the missing registration, so the caller sees the server's
  // reason and not a complaint about the layout.
  EXPECT_EQ(
      nodeToPreKeyBundle(0, Node{"user", {}, std::vector<Node>{Node{"error", {{"code", std::string("404")}}, {}}}})
          .error()
          .message()
          .rfind("got error getting prekeys: <error", 0),
      0u);
}

// Handlers run in the order they were added, and a failing or throwing one keeps the later ones
// from seeing the event.
TEST(EventHandlers, SharedIdsRemovalAndDispatchOrder) {
  auto a = Client::NewClient(std::make_shared<store::Device>(), nullptr);
  auto b = Client::NewClient(std::make_shared<store::Device>(), nullptr);
  std::vector<int> calls;
  uint32_t first = a->AddEventHandler([&](const Event&) { calls.push_back(1); });
  uint32_t second = b->AddEventHandler([&](const Event&) {});
  // Handler IDs are counted across clients, not per client: the ID given by the second client
  // directly follows that of the first. An ID alone does not tell which client it belongs to.
  EXPECT_EQ(second, first + 1);
  // This form of handler reports success or failure by its return value. The plain form has
  // nothing to return and counts as successful.
  uint32_t middle = a->AddEventHandlerWithSuccessStatus([&](const Event&) {
    calls.push_back(2);
    return false;
  });
  a->AddEventHandler([&](const Event&) { calls.push_back(3); });
  // A failing handler stops the dispatch.
  EXPECT_TRUE(a->DangerousInternals().DispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // Removing an unknown ID changes nothing and returns false.
  EXPECT_FALSE(a->RemoveEventHandler(999999));
  EXPECT_TRUE(a->RemoveEventHandler(middle));
  calls.clear();
  EXPECT_FALSE(a->DangerousInternals().DispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  // A throwing handler is caught and ends the dispatch.
  a->AddEventHandler([](const Event&) { throw std::runtime_error("boom"); });
  a->AddEventHandler([&](const Event&) { calls.push_back(4); });
  calls.clear();
  // The result is true only for a handler that reported failure; after a throw it is false,
  // although handler 4 was never reached. A false result therefore does not prove that all
  // handlers ran.
  EXPECT_FALSE(a->DangerousInternals().DispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  a->RemoveEventHandlers();
  calls.clear();
  a->DangerousInternals().DispatchEvent(events::Connected{});
  EXPECT_TRUE(calls.empty());

  EXPECT_FALSE(a->paired());
  EXPECT_FALSE(a->IsLoggedIn());
}

// Checks the parts of a client that need no connection: request IDs, proxy settings for the three
// HTTP users, and the session ID.
TEST(ClientOptions, RequestIdsProxiesAndSessionIds) {
  auto c = Client::NewClient(std::make_shared<store::Device>(), nullptr);
  std::string first = c->DangerousInternals().GenerateRequestID();
  std::string second = c->DangerousInternals().GenerateRequestID();
  // A request ID is a prefix that stays the same for the client, followed by a counter starting at
  // 1. Comparing just the last character works here because the counter still has one digit.
  ASSERT_EQ(first.back(), '1');
  EXPECT_EQ(first.substr(0, first.size() - 1), second.substr(0, second.size() - 1));
  EXPECT_EQ(second.back(), '2');
  EXPECT_NE(first.find('.'), std::string::npos);

  // With these flags the proxy goes to the pre-login and media settings, while the websocket keeps
  // its empty one.
  ASSERT_TRUE(c->SetProxyAddress("http://127.0.0.1:3128", {SetProxyOptions{false, true, false}}));
  EXPECT_EQ(c->DangerousInternals().PreLoginHTTP().Proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(c->DangerousInternals().MediaHTTP().Proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(c->DangerousInternals().WebsocketHTTP().Proxy, "");
  // An empty address is not an error but clears the proxy again.
  ASSERT_TRUE(c->SetProxyAddress(""));
  EXPECT_EQ(c->DangerousInternals().PreLoginHTTP().Proxy, "");
  EXPECT_EQ(c->DangerousInternals().MediaHTTP().Proxy, "");
  EXPECT_EQ(c->SetProxyAddress("ftp://x:1").error().message(), "unsupported proxy scheme \"ftp\"");
  EXPECT_FALSE(c->SetProxyAddress("::not a url"));

  // The session ID is decimal text, so it must parse as a number. The lower bound is included and
  // the upper bound is not.
  auto id = std::stoll(c->DangerousInternals().GetUnifiedSessionID());
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 604800000);
}

TEST(ClientOptions, InternalsOfAClientOrOfNone) {
  // Built from the client, the internal operations reach its parts; built without one, only
  // the steps that check for a client answer.
  auto c = Client::NewClient(std::make_shared<store::Device>(), nullptr);
  // The counter lives in the client, not in the wrapper: the ID taken through this object ends in
  // 1, and the next one, taken through the client's own accessor, ends in 2.
  DangerousInternalClient byHand(c);
  EXPECT_EQ(byHand.GenerateRequestID().back(), '1');
  EXPECT_EQ(c->DangerousInternals().GenerateRequestID().back(), '2');
  DangerousInternalClient none(nullptr);
  EXPECT_EQ(none.GetOwnID(), types::EmptyJID);
  EXPECT_EQ(none.GetOwnLID(), types::EmptyJID);
}

// Shared ground for tests that talk to the test service over a logged-in connection. A test calls
// connect() before query(); the pre-key test needs other answers and so logs in by itself.
class RequestTest : public testsupport::ClientFixture {
 protected:
  // A logged-in client whose service answers "t:result", fails "t:error" and keeps silent on
  // "t:none".
  void connect() {
    ServiceOptions opts = stocked();
    opts.onIQ = [](const Node& iq) {
      std::string ns = iq.AttrGetter().OptionalString("xmlns");
      if (ns == "t:result") return Reply::Answer(ServiceSession::Result(iq, {Node{"error", {}, {}}}));
      if (ns == "t:error") return Reply::Answer(ServiceSession::ErrorAnswer(iq, 404, "item-not-found"));
      if (ns == "t:none") return Reply::Silent();
      // Queries in other namespaces, such as those of the login, keep the service's usual answers.
      return Reply::Default();
    };
    conn_ = loggedIn(opts);
    client_ = conn_.client;
    svc_ = conn_.svc;
  }

  // Takes the options by value and sets their namespace, so a caller can reuse one InfoQuery. The
  // call blocks until the query ends, which is why tests expecting silence run it on another
  // thread.
  Result<NodePtr> query(const std::string& ns, InfoQuery q = {}) {
    q.Namespace = ns;
    return client_->DangerousInternals().SendIQ({}, q);
  }

  // The connection record also holds the client and the service, so clearing the two members alone
  // would not release them. All three go before the base class takes down what the fixture
  // provides.
  void TearDown() override {
    conn_ = {};
    client_.reset();
    svc_.reset();
    ClientFixture::TearDown();
  }

  LoggedIn conn_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<ServiceSession> svc_;
};

TEST_F(RequestTest, AnswersErrorsAndTimeOuts) {
  connect();
  // A result with an error child is still a success.
  auto ok = query("t:result");
  ASSERT_TRUE(ok) << ok.error().message();
  auto sent = svc_->NextIQ("t:result");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Attrs.size(), 3u);  // id, xmlns and type only
  auto failed = query("t:error");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrIQNotFound));

  // A preset ID is sent in place of a generated one. The time-out of three seconds runs on the
  // fixture's clock, not in real time.
  InfoQuery preset;
  preset.ID = "my-id";
  preset.Timeout = std::chrono::seconds(3);
  auto silent = std::async(std::launch::async, [&] { return query("t:none", preset); });
  // Kept until after the time-out, because the late answer must be built from this request to
  // carry its ID.
  auto held = svc_->NextIQ("t:none");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->AttrGetter().OptionalString("id"), "my-id");
  // Moves the fixture's clock on until the query has ended. The wait of zero seconds only polls
  // the future and does not block.
  ASSERT_TRUE(advanceUntil([&] { return silent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto timedOut = silent.get();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(ErrIQTimedOut));
  // The late answer is taken by the table and reaches no handler; the next query still works.
  svc_->SendNode(ServiceSession::Result(*held));
  EXPECT_TRUE(query("t:result"));

  // A cancelled context ends the wait with its own error.
  auto [ctx, cancel] = util::withCancel({});
  InfoQuery q;
  q.Namespace = "t:none";
  // The init capture gives the lambda its own copy of the context, and is needed before C++20,
  // where a structured binding cannot be captured by name.
  auto cancelled =
      std::async(std::launch::async, [&, ctx = ctx] { return client_->DangerousInternals().SendIQ(ctx, q); });
  // Waits until the query has reached the service, so that the cancel hits a query already waiting
  // for its answer and not one still to be sent.
  ASSERT_TRUE(svc_->NextIQ("t:none"));
  cancel();
  EXPECT_TRUE(cancelled.get().error().is(util::ErrCanceled));
}

// A query is not waited on to be written, only answered: one whose frame cannot be written
// (past the largest frame) ends with that error at once instead of waiting for an answer that
// cannot come, and leaves nothing behind for the next.
TEST_F(RequestTest, AQueryThatCannotBeWrittenEndsWithTheWritesError) {
  connect();
  InfoQuery huge;
  // The content alone is one byte over the largest frame, so the query is too large whatever the
  // rest of the node adds.
  huge.Content = std::vector<Node>{Node{"blob", {}, util::Bytes(socket::FrameMaxSize + 1)}};
  auto unwritten = std::async(std::launch::async, [&] { return query("t:result", huge); });
  // The fixture's clock does not move by itself: a wait for the answer would never end.
  ASSERT_EQ(unwritten.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = unwritten.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(socket::ErrFrameTooLarge)) << r.error().message();
  // An ordinary query right afterwards shows that the refused frame did not cost the connection.
  auto next = query("t:result");
  EXPECT_TRUE(next) << next.error().message();
}

TEST_F(RequestTest, CutOffRequestsWithoutRetryAndAfterAuthErrors) {
  connect();
  InfoQuery noRetry;
  noRetry.NoRetry = true;
  // One query forbids a retry and the other allows it, so the test covers both ways a cut-off
  // request can go on.
  auto a = std::async(std::launch::async, [&] { return query("t:none", noRetry); });
  auto b = std::async(std::launch::async, [&] { return query("t:none"); });
  // Both queries must have arrived before the stream error is sent; one sent after the cut would
  // fail for another reason.
  ASSERT_TRUE(svc_->NextIQ("t:none"));
  ASSERT_TRUE(svc_->NextIQ("t:none"));
  // An authentication-type stream error ends both without waiting for a reconnect.
  svc_->SendNode(ServiceSession::StreamError("", "replaced"));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  EXPECT_TRUE(ra.error().is(ErrIQDisconnected));
  EXPECT_TRUE(rb.error().is(ErrIQDisconnected));
  // The typed error carries the node that ended the connection, so a caller can tell a stream
  // error from a plain end of stream.
  ASSERT_TRUE(rb.error().as<DisconnectedError>());
  EXPECT_EQ(rb.error().as<DisconnectedError>()->Node.Tag, "stream:error");
  EXPECT_TRUE(conn_.events.waitFor<events::StreamReplaced>());
}

// Reads the push settings, registers two push configurations and changes the passive mode, each
// time looking at the query the service received.
TEST_F(RequestTest, PushSettingsAndPassiveMode) {
  connect();
  auto settings = client_->GetServerPushNotificationConfig({});
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ((*settings)->GetChildren().at(0).Tag, "settings");
  auto get = svc_->NextIQ("urn:xmpp:whatsapp:push");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->AttrGetter().OptionalString("type"), "get");

  // A minimal push configuration whose attributes the test sets freely. They must arrive on the
  // config node unchanged, and a configuration without attributes still sends the node, only bare.
  struct Config : PushConfig {
    binary::AttrMap attrs;
    binary::AttrMap GetPushConfigAttrs() const override { return attrs; }
  };
  Config cfg;
  cfg.attrs.Set("platform", std::string("fcm"));
  cfg.attrs.Set("id", std::string("token-1"));
  ASSERT_TRUE(client_->RegisterForPushNotifications({}, cfg));
  auto set = svc_->NextIQ("urn:xmpp:whatsapp:push");
  ASSERT_TRUE(set);
  const auto& config = set->GetChildren().at(0);
  EXPECT_EQ(config.Tag, "config");
  EXPECT_EQ(config.Attrs, cfg.attrs);
  ASSERT_TRUE(client_->RegisterForPushNotifications({}, Config{}));
  auto empty = svc_->NextIQ("urn:xmpp:whatsapp:push");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->GetChildren().at(0).Attrs.empty());

  ASSERT_TRUE(client_->SetPassive({}, true));
  // Queries are taken in the order they arrived, so the one from the login has to come off first.
  // Otherwise the check below would look at "active".
  ASSERT_TRUE(svc_->NextIQ("passive"));  // the login's "active"
  auto passive = svc_->NextIQ("passive");
  ASSERT_TRUE(passive);
  EXPECT_EQ(passive->GetChildren().at(0).Tag, "passive");
}

// Fetches bundles for four users whose answers differ, then checks when repeated pre-key uploads
// are sent and when they are dropped.
TEST_F(RequestTest, PreKeyFetchAndRepeatedUploads) {
  types::JID alice = types::NewJID("111", types::DefaultUserServer);
  types::JID bob = types::NewJID("222", types::DefaultUserServer);
  bob.Device = 2;
  types::JID carol = types::NewJID("333", types::DefaultUserServer);
  // Served by a session of its own, answering the fetch.
  ServiceOptions opts = stocked();
  opts.onIQ = [&](const Node& iq) {
    // The namespace alone does not mark a fetch, so the first child is checked too. Anything else,
    // the uploads included, goes to the service's own handling.
    if (iq.AttrGetter().OptionalString("xmlns") != "encrypt" || iq.GetChildren().at(0).Tag != "key")
      return Reply::Default();
    std::vector<Node> aliceNode{bytesNode("registration", {0, 0, 0, 1}), Node{"keys", {}, bundleKeys(true)}};
    std::vector<Node> bobNode{bytesNode("registration", {0, 0, 0, 2})};
    for (auto& k : bundleKeys(false)) bobNode.push_back(k);
    std::vector<Node> list{
        Node{"user", {{"jid", alice}}, aliceNode},
        Node{"user", {{"jid", bob}}, bobNode},
        Node{"user", {{"jid", carol}}, std::vector<Node>{Node{"error", {{"code", std::string("404")}}, {}}}},
    };
    return Reply::Answer(ServiceSession::Result(iq, {Node{"list", {}, list}}));
  };
  auto [p, events, c, svc] = loggedIn(opts);

  types::JID dave = types::NewJID("444", types::DefaultUserServer);
  auto got = c->DangerousInternals().FetchPreKeysNoError({}, {alice, bob, carol, dave});
  // Alice, Bob and Dave remain. Dave was asked for but is not in the answer, and he still has an
  // entry, with no bundle in it. A caller must therefore check both that the entry exists and that
  // it holds a bundle.
  ASSERT_EQ(got.size(), 3u);  // carol's error leaves her out
  ASSERT_TRUE(got.at(alice));
  EXPECT_EQ(got.at(alice)->PreKeyID, 31u);
  ASSERT_TRUE(got.at(bob));
  // The device number comes from Bob's address, as his user node holds none.
  EXPECT_EQ(got.at(bob)->DeviceID, 2u);
  EXPECT_FALSE(got.at(bob)->PreKeyID);
  EXPECT_FALSE(got.at(dave));
  auto req = svc->Next(
      [](const Node& n) { return n.Tag == "iq" && !n.GetChildren().empty() && n.GetChildren()[0].Tag == "key"; });
  ASSERT_TRUE(req);
  EXPECT_EQ(req->GetChildren()[0].GetChildren().size(), 4u);
  EXPECT_TRUE(c->DangerousInternals().FetchPreKeysNoError({}, {}).empty());

  // An ordinary upload sends 50 keys; one right after it, with 50+ on the server, is dropped.
  c->DangerousInternals().UploadPreKeys({}, false);
  c->DangerousInternals().UploadPreKeys({}, false);
  // Lists the size of each upload the service received, so a single 50 proves that the second call
  // sent nothing.
  EXPECT_EQ(svc->Uploads(), std::vector<size_t>{50});
  // The jump also lets a keepalive ping time out; without auto-reconnect that only reports it,
  // and the upload below still goes out on this connection.
  c->EnableAutoReconnect = false;
  // The drop holds only for a while: eleven minutes later the same call sends another 50 keys.
  clock_.advance(std::chrono::minutes(11));
  c->DangerousInternals().UploadPreKeys({}, false);
  EXPECT_EQ(svc->Uploads(), (std::vector<size_t>{50, 50}));
}

}  // namespace
}  // namespace parlo

namespace parlo {
namespace {

// Builds a stored message as the parser gets it. The participant is set on the message, not in its
// key, and is left out when empty, so that a group message without a sender can be made too.
std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo> webMessage(const std::string& remote, bool fromMe,
                                                              const std::string& participant = "") {
  auto m = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
  m->mutable_key()->set_remotejid(remote);
  m->mutable_key()->set_fromme(fromMe);
  m->mutable_key()->set_id("MSG1");
  if (!participant.empty()) m->set_participant(participant);
  m->set_messagetimestamp(1700000000);
  m->set_pushname("Ann");
  m->mutable_message()->set_conversation("hi");
  return m;
}

TEST(WebMessages, SendersEditsAndFailures) {
  auto device = std::make_shared<store::Device>();
  types::JID own = types::NewJID("4915000", types::DefaultUserServer);
  // A device number is set so that the check on the own sender shows it being dropped.
  own.Device = 7;
  device->SetID(own);
  auto c = Client::NewClient(device, nullptr);

  // An own group message gets the own address without device, not the participant.
  auto ownInGroup = c->ParseWebMessage({}, webMessage("123-456@g.us", true, "4917777@s.whatsapp.net"));
  ASSERT_TRUE(ownInGroup) << ownInGroup.error().message();
  EXPECT_EQ(ownInGroup->Info.Sender.String(), "4915000@s.whatsapp.net");
  EXPECT_TRUE(ownInGroup->Info.IsGroup);
  EXPECT_EQ(ownInGroup->Info.Timestamp.Unix(), 1700000000);
  EXPECT_EQ(ownInGroup->Message->conversation(), "hi");

  // In a one-to-one chat the chat is the sender even when a participant is set.
  auto direct = c->ParseWebMessage({}, webMessage("4918888@s.whatsapp.net", false, "4917777@s.whatsapp.net"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Info.Sender.String(), "4918888@s.whatsapp.net");
  EXPECT_EQ(direct->Info.PushName, "Ann");

  auto group = c->ParseWebMessage({}, webMessage("123-456@g.us", false, "4917777@s.whatsapp.net"));
  ASSERT_TRUE(group);
  EXPECT_EQ(group->Info.Sender.String(), "4917777@s.whatsapp.net");
  // A group message from someone else has no other source for its sender than the participant, so
  // without one the parse fails and names the message ID.
  EXPECT_EQ(c->ParseWebMessage({}, webMessage("123-456@g.us", false)).error().message(),
            "couldn't find sender of message MSG1");

  // A stored edit comes out as the edited message with its new content.
  auto edit = webMessage("4918888@s.whatsapp.net", false);
  // The edit is wrapped in a protocol message whose key names the message it changes. The outer ID
  // stays MSG1, so the test can tell which of the two the event carries.
  auto* pm = edit->mutable_message()->mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  pm->mutable_key()->set_id("ORIGINAL");
  pm->mutable_editedmessage()->set_conversation("fixed");
  auto edited = c->ParseWebMessage({}, edit);
  ASSERT_TRUE(edited);
  // The event takes the ID of the edited message, so a receiver can match it to the one it already
  // has.
  EXPECT_EQ(edited->Info.ID, "ORIGINAL");
  EXPECT_EQ(edited->Message->conversation(), "fixed");

  // A stored message without content gives an event without one, not an empty message.
  auto bare = webMessage("4918888@s.whatsapp.net", false);
  bare->clear_message();
  auto empty = c->ParseWebMessage({}, bare);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(empty->RawMessage);
  EXPECT_FALSE(empty->Message);
  EXPECT_EQ(empty->Info.ID, "MSG1");

  auto unlinked = Client::NewClient(std::make_shared<store::Device>(), nullptr);
  // An own message takes its sender from the device's address. This device has none, so the parse
  // fails instead of giving an event with an empty sender.
  EXPECT_TRUE(unlinked->ParseWebMessage({}, webMessage("4918888@s.whatsapp.net", true)).error().is(ErrNotLoggedIn));
}

}  // namespace
}  // namespace parlo
