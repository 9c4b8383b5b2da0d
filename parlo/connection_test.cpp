// The client against the protocol test peer over loopback TLS: login, pre-keys, keep-alive,
// reconnects, refused certificate chains, login failures and stream errors.
#include <future>

#include "parlo/internal/connection.h"
#include "parlo/internals.h"
#include "parlo/util/worker_pool.h"
#include "testing/eventually.h"
#include "testing/parlo/client_test_support.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo {
namespace {

namespace events = types::events;
using binary::Node;
using testsupport::EventRecorder;
using testsupport::kWait;
using testsupport::peer::Reply;
using testsupport::peer::ServiceOptions;
using testsupport::peer::ServiceSession;

// The body is empty: clock_ and container_ come from ClientFixture, and HeldHandshakeTest further
// down builds on this class. Google Test makes a fresh fixture object for every test, so members
// set up for one test do not carry over into the next.
class ConnectionTest : public testsupport::ClientFixture {};

// Connect succeeds here before serveNext has taken up the session, so its result speaks for the
// handshake alone. The verdict on the login arrives later, as the Connected event, and the checks
// on the stored state have to wait for it.
TEST_F(ConnectionTest, LinkedDeviceLogsInUploadsPreKeysAndAnswersKeepAlive) {
  auto p = startPeer();
  EventRecorder events;
  auto device = linkedDevice();
  auto c = newClient(*p, device, events);
  ASSERT_TRUE(c->Connect());
  ServiceOptions opts;
  opts.lid = "99887766@lid";
  auto svc = serveNext(*p, opts);
  ASSERT_TRUE(events.waitFor<events::Connected>());
  EXPECT_TRUE(c->IsLoggedIn());
  EXPECT_TRUE(c->WaitForConnection(std::chrono::seconds(1)));

  // The login form of the payload, for the stored address.
  WAWebProtobufsWa6::ClientPayload payload;
  // The payload is the raw bytes the peer got from the client; parsing them back shows what was
  // really sent. User 4915000 and device 7 are the parts of the linked address 4915000:7, which
  // the logout test below sees in full.
  auto raw = svc->session().ClientPayload();
  ASSERT_TRUE(payload.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_EQ(payload.username(), 4915000u);
  EXPECT_EQ(payload.device(), 7u);

  // Neither side held keys: the first upload carries 812 and marks them uploaded.
  EXPECT_EQ(svc->Uploads(), std::vector<size_t>{812});
  EXPECT_EQ(*device->PreKeys()->UploadedPreKeyCount({}), 812);
  // After the login the client asks to leave the passive state: a query in the namespace "passive"
  // whose first child is "active". at(0) throws when there is no child, which the test framework
  // reports as a failure of this test.
  auto passive = svc->NextIQ("passive");
  ASSERT_TRUE(passive);
  EXPECT_EQ(passive->GetChildren().at(0).Tag, "active");
  // The LID from the login is stored with its phone-number pair.
  EXPECT_EQ(device->GetLID().String(), "99887766@lid");
  // The lookup goes from the LID to the phone number, so it finds something only if the pair was
  // stored, not merely the LID on the device.
  auto pn = device->LIDs()->GetPNForLID({}, device->GetLID());
  ASSERT_TRUE(pn);
  EXPECT_EQ(pn->User, "4915000");

  // Pings go out every 20 to 30 seconds and answered ones raise no event.
  ASSERT_TRUE(advanceUntil([&] { return svc->NextIQ("w:p", std::chrono::milliseconds(1)).has_value(); }));
  // NextIQ takes the query it returns out of the queue, so this finds a second ping, not the first
  // again. The predicate waits one real millisecond at a time, which lets advanceUntil keep moving
  // the test clock between polls.
  ASSERT_TRUE(advanceUntil([&] { return svc->NextIQ("w:p", std::chrono::milliseconds(1)).has_value(); }));
  EXPECT_EQ(events.count<events::KeepAliveTimeout>(), 0u);
  EXPECT_EQ(events.count<events::Disconnected>(), 0u);
  c->Disconnect();
  // The close code is read after the session has ended. 1000 is the WebSocket code for a normal
  // closure, which tells a deliberate Disconnect from a connection that merely broke.
  EXPECT_TRUE(svc->session().WaitEnded());
  EXPECT_EQ(svc->session().CloseCode(), 1000);
}

// Follows a silent service through both stages: first the time-out events, with the connection
// still up, then the drop and a new dial. The test clock covers these minutes, so the test does
// not wait them out.
TEST_F(ConnectionTest, UnansweredPingsReportThenForceReconnect) {
  ServiceOptions silent = stocked();
  silent.answerPings = false;
  auto [p, events, c, svc] = loggedIn(silent);
  // The server holds enough, the store has none marked: an ordinary upload.
  EXPECT_EQ(svc->Uploads(), std::vector<size_t>{50});

  ASSERT_TRUE(advanceUntil([&] { return events.count<events::KeepAliveTimeout>() >= 2; }));
  // Without a starting position waitFor searches from the first recorded event. Two or more
  // time-outs are in the recorder by now and this returns the oldest, hence an ErrorCount of 1.
  auto first = events.waitFor<events::KeepAliveTimeout>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ErrorCount, 1);
  // Past 180 s without an answer the client drops the connection and dials again.
  ASSERT_TRUE(advanceUntil([&] { return svc->session().Ended(); }));
  auto svc2 = serveNext(*p);
  ASSERT_TRUE(svc2);
  // The recorder still holds Connected from the first login. Searching from this position on keeps
  // that old event from passing for the new one.
  size_t mark = events.size();
  ASSERT_TRUE(events.waitFor<events::Connected>(mark));
  // A forced reconnect is a local disconnect: no Disconnected event.
  EXPECT_EQ(events.count<events::Disconnected>(), 0u);
}

TEST_F(ConnectionTest, MissedPingsThenAnAnswerRestoreTheKeepAlive) {
  // The flag is atomic because the test thread changes it while the service's handler reads it. It
  // is declared before the session that holds the handler, so it outlives the reference captured
  // there.
  std::atomic<bool> silent{true};
  ServiceOptions opts = stocked();
  opts.onIQ = [&](const Node& iq) {
    // Pings alone are held back; other queries get their ordinary answers, so the login completes
    // and the connection stays in order while pings go missing.
    return iq.AttrGetter().OptionalString("xmlns") == "w:p" && silent.load() ? Reply::Silent() : Reply::Default();
  };
  auto [p, events, c, svc] = loggedIn(opts);
  ASSERT_TRUE(advanceUntil([&] { return events.count<events::KeepAliveTimeout>() >= 2; }));
  silent = false;
  // The count must be exactly 1: one restored event for the whole run of missed pings, not one for
  // each of them.
  ASSERT_TRUE(advanceUntil([&] { return events.count<events::KeepAliveRestored>() == 1; }));
  std::vector<std::type_index> keepAlive;
  // Other events may lie between these, so the keep-alive ones are filtered out in their recorded
  // order. With two time-outs and one restore the list has at least three entries: time-outs up to
  // the last but one, then the restore.
  for (auto t : events.types()) {
    if (t == typeid(events::KeepAliveTimeout) || t == typeid(events::KeepAliveRestored)) keepAlive.push_back(t);
  }
  ASSERT_GE(keepAlive.size(), 3u);
  EXPECT_EQ(keepAlive.back(), std::type_index(typeid(events::KeepAliveRestored)));
  for (size_t i = 0; i + 1 < keepAlive.size(); ++i)
    EXPECT_EQ(keepAlive[i], std::type_index(typeid(events::KeepAliveTimeout)));
  EXPECT_EQ(events.waitFor<events::KeepAliveTimeout>()->ErrorCount, 1);
  // Still connected and no Disconnected event: the answer came soon enough to save the connection,
  // unlike in the test before, where the silence went on until the client dialled again.
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(events.count<events::Disconnected>(), 0u);
}

// One ping sent from outside the loop: an answer of any type counts, silence past the
// deadline asks the loop to go on, and an ended connection stops it.
TEST_F(ConnectionTest, OnePingThroughTheInternalSurfaceSaysWhetherToGoOn) {
  std::atomic<bool> silent{false};
  ServiceOptions opts = stocked();
  opts.onIQ = [&](const Node& iq) {
    return iq.AttrGetter().OptionalString("xmlns") == "w:p" && silent.load() ? Reply::Silent() : Reply::Default();
  };
  auto [p, events, c, svc] = loggedIn(opts);
  auto internals = c->DangerousInternals();
  // The first half of the pair says whether the ping was answered, the second whether the loop
  // should go on. The three results in this test are (true, true) for an answer, (false, true) for
  // a time-out and (false, false) for a cancelled context.
  EXPECT_EQ(internals.SendKeepAlive({}), std::make_pair(true, true));
  EXPECT_EQ(internals.GetOwnID().User, "4915000");

  silent = true;
  // SendKeepAlive blocks until it has an answer or its deadline passes, and the deadline runs on
  // the test clock. It therefore runs on another thread while this one advances the clock; called
  // directly it would wait for a clock that nobody moves.
  auto timedOut = std::async(std::launch::async, [&] { return internals.SendKeepAlive({}); });
  ASSERT_TRUE(
      advanceUntil([&] { return timedOut.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; }));
  EXPECT_EQ(timedOut.get(), std::make_pair(false, true));

  auto [connCtx, cancel] = util::withCancel({});
  // The clock is not advanced for this ping, so its deadline cannot be what ends it. The lambda
  // holds its own copy of the context, and cancel() ends the call through it.
  auto ended = std::async(std::launch::async, [&, ctx = connCtx] { return internals.SendKeepAlive(ctx); });
  ASSERT_TRUE(svc->NextIQ("w:p"));
  cancel();
  EXPECT_EQ(ended.get(), std::make_pair(false, false));
}

// A query caught by a dropped connection must survive it: the caller stays blocked in SendIQ
// across the reconnect and gets the answer given on the second connection, without seeing an
// error.
TEST_F(ConnectionTest, DroppedConnectionReconnectsAndResendsTheCutOffQueryOnce) {
  ServiceOptions holdTest = stocked();
  holdTest.onIQ = [](const Node& iq) {
    return iq.AttrGetter().OptionalString("xmlns") == "test" ? Reply::Silent() : Reply::Default();
  };
  auto [p, events, c, svc] = loggedIn(holdTest);

  // SendIQ returns only when the query is settled, so it runs on its own thread while this one
  // plays the service, cuts the connection and serves the next.
  auto answer = std::async(std::launch::async, [&] {
    InfoQuery q;
    q.Namespace = "test";
    q.To = types::ServerJID;
    return c->DangerousInternals().SendIQ({}, q);
  });
  auto first = svc->NextIQ("test");
  ASSERT_TRUE(first);
  // The cut comes while the query waits for its answer. Cut at once, it can also land between
  // the client's write and that write's completion, and then the write itself fails, which is
  // a send error returned as it is, not a query to resend.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  svc->session().Close(0);

  ServiceOptions answerTest = stocked();
  answerTest.onIQ = [](const Node& iq) {
    return iq.AttrGetter().OptionalString("xmlns") == "test" ? Reply::Answer(ServiceSession::Result(iq))
                                                             : Reply::Default();
  };
  // The test itself does not advance the clock before the new login. The delay grows by 2 s for
  // each failed attempt, and with none counted it comes to 0, so the client dials straight away.
  auto svc2 = serveNext(*p, answerTest);
  ASSERT_TRUE(svc2);
  auto resent = svc2->NextIQ("test");
  ASSERT_TRUE(resent);
  // The same id shows that this is the waiting query sent again, not a new one; the caller is
  // still waiting for an answer under that id.
  EXPECT_EQ(resent->AttrGetter().OptionalString("id"), first->AttrGetter().OptionalString("id"));
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->AttrGetter().OptionalString("type"), "result");
  // The first copy was taken out of the queue above, so anything found here would be a second
  // resend. The wait is in real time and short, since it runs its full length when all is well.
  EXPECT_FALSE(svc2->NextIQ("test", std::chrono::milliseconds(200)));
  // The service ended this connection, so one Disconnected event is due, whereas a reconnect the
  // client starts itself raises none. The error counter is back at 0 after the successful login.
  EXPECT_EQ(events.count<events::Disconnected>(), 1u);
  EXPECT_EQ(c->AutoReconnectErrors.load(), 0);
}

TEST_F(ConnectionTest, ReconnectBackOffStopsGrowingAtOneMinute) {
  auto [p, events, c, svc] = loggedIn();
  // As if 45 attempts had failed: 2 s each would be 90 s.
  c->AutoReconnectErrors.store(45);
  svc->session().Close(0);
  // Polling starts once the client has noticed the cut, so that the seconds counted below are
  // those of the back-off.
  ASSERT_TRUE(events.waitFor<events::Disconnected>());
  std::shared_ptr<testsupport::peer::PeerSession> next;
  int seconds = 0;
  // Each poll that finds no session counts as one second, the step by which advanceUntil moves the
  // clock by default. The session is kept in next because NextSession hands it over once.
  ASSERT_TRUE(advanceUntil([&] {
    auto s = p->NextSession(std::chrono::milliseconds(1));
    if (s) next = *s;
    seconds += next ? 0 : 1;
    return next != nullptr;
  }));
  // Not before the minute has passed, and well before 90 s.
  EXPECT_GE(seconds, 60);
  // With 45 attempts the uncapped delay would be 45 x 2 = 90 s, and the cap makes it 60. The 20 s
  // above that allow for the clock running on while the new connection is still being set up over
  // the loopback.
  EXPECT_LT(seconds, 80);
  // The session was already taken from the peer by the polling above, so it is served directly;
  // serveNext would wait for yet another one.
  auto svc2 = ServiceSession::Serve(next, stocked());
  // The search starts at the last recorded event rather than after it, because Connected may
  // already have been recorded when size() is read.
  EXPECT_TRUE(events.waitFor<events::Connected>(events.size() - 1));
}

TEST_F(ConnectionTest, StreamRestartReconnectsAtOnce) {
  auto [p, events, c, svc] = loggedIn();
  svc->SendNode(ServiceSession::StreamError("515"));
  auto svc2 = serveNext(*p, stocked());
  ASSERT_TRUE(svc2);
  EXPECT_TRUE(svc->session().WaitEnded());
  // A step of zero leaves the clock where it is. If the client waited out any back-off after a
  // 515, the second Connected would not come and this would fail.
  EXPECT_TRUE(advanceUntil([&] { return events.count<events::Connected>() == 2; }, std::chrono::milliseconds(0)));
  EXPECT_EQ(events.count<events::Disconnected>(), 0u);
}

TEST_F(ConnectionTest, BrokenHandshakesAndCertificateChainsAreRefused) {
  using testsupport::peer::CertFault;
  using testsupport::peer::HelloFault;
  // One fault per case, either in the certificate chain or in the server's hello, with the other
  // side left at None. The text is the beginning of the expected error, not all of it.
  struct Case {
    CertFault cert;
    HelloFault hello;
    std::string text;
  };
  // Certificate faults are reported inside the handshake error, so their messages share this
  // beginning; faults of the hello itself lack the second half.
  const std::string cert = "noise handshake failed: failed to verify server cert: ";
  const std::vector<Case> cases{
      {CertFault::IntermediateSignature, HelloFault::None, cert + "failed to verify intermediate cert signature"},
      {CertFault::LeafSignature, HelloFault::None, cert + "failed to verify leaf cert signature"},
      {CertFault::ShortIntermediateSignature, HelloFault::None,
       cert + "unexpected length of intermediate cert signature 63 (expected 64)"},
      {CertFault::IntermediateIssuerSerial, HelloFault::None,
       cert + "unexpected intermediate issuer serial 7 (expected 0)"},
      {CertFault::LeafIssuerSerial, HelloFault::None, cert + "unexpected leaf issuer serial"},
      {CertFault::ShortIntermediateKey, HelloFault::None,
       cert + "unexpected length of intermediate cert key 31 (expected 32)"},
      {CertFault::LeafKeyMismatch, HelloFault::None, cert + "cert key doesn't match decrypted static"},
      {CertFault::LeafExpired, HelloFault::None, cert + "leaf cert cert certificate expired (current time "},
      {CertFault::IntermediateNotYetValid, HelloFault::None,
       cert + "intermediate cert certificate not valid yet (current time "},
      {CertFault::MissingLeaf, HelloFault::None, cert + "missing parts of noise certificate"},
      {CertFault::Garbage, HelloFault::None, cert + "failed to unmarshal noise certificate: "},
      {CertFault::None, HelloFault::ShortEphemeral, "noise handshake failed: missing parts of handshake response"},
      {CertFault::None, HelloFault::LongEphemeral, "noise handshake failed: missing parts of handshake response"},
      {CertFault::None, HelloFault::MissingStatic, "noise handshake failed: missing parts of handshake response"},
      {CertFault::None, HelloFault::MissingPayload, "noise handshake failed: missing parts of handshake response"},
      {CertFault::None, HelloFault::LongStaticPlaintext,
       "noise handshake failed: unexpected length of server static plaintext 33 (expected 32)"},
      {CertFault::None, HelloFault::CorruptStatic,
       "noise handshake failed: failed to decrypt server static ciphertext: "},
  };
  for (const auto& tc : cases) {
    testsupport::peer::PeerOptions opts;
    opts.certFault = tc.cert;
    opts.helloFault = tc.hello;
    auto p = startPeer(opts);
    EventRecorder events;
    auto c = newClient(*p, linkedDevice(), events);
    auto r = c->Connect();
    ASSERT_FALSE(r) << tc.text;
    // Only the beginning is compared, since some messages go on with the current time or a
    // parser's own words. A message shorter than the expected text compares unequal and fails the
    // check.
    EXPECT_EQ(r.error().message().substr(0, tc.text.size()), tc.text);
    // A refused handshake is not worth repeating, in contrast to a connection reset during the
    // handshake, which a later test expects to be retryable.
    EXPECT_FALSE(isRetryableConnectError(r.error())) << tc.text;
    EXPECT_FALSE(c->IsConnected());
  }

  // A chain from another root than the configured one.
  auto p = startPeer();
  EventRecorder events;
  auto c = newClient(*p, linkedDevice(), events);
  // This client is never connected; it lends its environment and, below, its HTTP client. The
  // other client thus reaches the same peer in the same way and differs in the root key, so the
  // refusal can be put down to that key.
  ClientEnvironment env = c->DangerousInternals().Environment();
  env.Service.CertRootKey = util::keys::NewKeyPair().Pub;
  auto other = Client::NewClient(linkedDevice("4915001"), nullptr, env);
  other->SetWebsocketHTTPClient(c->DangerousInternals().WebsocketHTTP());
  auto r = other->Connect();
  ASSERT_FALSE(r);
  // The chain itself is intact, but its first link, the intermediate certificate signed by the
  // root, does not verify under a foreign key. The error is therefore the same as for a damaged
  // intermediate signature, here compared in full.
  EXPECT_EQ(r.error().message(), cert + "failed to verify intermediate cert signature");
}

TEST_F(ConnectionTest, LoginFailuresAndStreamErrorsBecomeTheirEvents) {
  // The verdict is the node the service sends in place of a successful login. The check waits for
  // the matching event, which also makes sure the client has dealt with the verdict before the
  // loop looks at its state.
  struct Case {
    Node verdict;
    bool expected;  // the disconnect that follows is expected: no reconnect
    bool deletesDevice;
    std::function<void(EventRecorder&)> check;
  };
  const std::vector<Case> cases{
      {ServiceSession::Failure(401), true, true,
       [](EventRecorder& e) {
         // An ASSERT inside a lambda leaves the lambda, not the test. When the event is missing,
         // the pointer checks after it are skipped, but the loop still goes on to its own
         // expectations for the case.
         auto lo = e.waitFor<events::LoggedOut>();
         ASSERT_TRUE(lo);
         EXPECT_TRUE(lo->OnConnect);
         EXPECT_EQ(lo->Reason, events::ConnectFailureLoggedOut);
       }},
      {ServiceSession::Failure(406), true, true,
       [](EventRecorder& e) {
         auto lo = e.waitFor<events::LoggedOut>();
         ASSERT_TRUE(lo);
         EXPECT_EQ(lo->Reason, events::ConnectFailureUnknownLogout);
       }},
      {ServiceSession::Failure(402, {{"code", std::string("101")}, {"expire", std::string("3600")}}), true, false,
       [](EventRecorder& e) {
         auto ban = e.waitFor<events::TemporaryBan>();
         ASSERT_TRUE(ban);
         EXPECT_EQ(ban->Code, events::TempBanSentToTooManyPeople);
         // The node carries the expiry as text in seconds: "3600" becomes one hour.
         EXPECT_EQ(ban->Expire, std::chrono::hours(1));
       }},
      {ServiceSession::Failure(405), true, false,
       [](EventRecorder& e) { EXPECT_TRUE(e.waitFor<events::ClientOutdated>()); }},
      {ServiceSession::Failure(409, {{"message", std::string("bad agent")}}), true, false,
       [](EventRecorder& e) {
         auto f = e.waitFor<events::ConnectFailure>();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->Reason, events::ConnectFailureBadUserAgent);
         EXPECT_EQ(f->Message, "bad agent");
         ASSERT_TRUE(f->Raw);
         EXPECT_EQ(f->Raw->Tag, "failure");
       }},
      // No token refresher: 413 is an unknown reason.
      {ServiceSession::Failure(413), true, false,
       [](EventRecorder& e) { EXPECT_TRUE(e.waitFor<events::ConnectFailure>()); }},
      {ServiceSession::StreamError("", "replaced"), true, false,
       [](EventRecorder& e) { EXPECT_TRUE(e.waitFor<events::StreamReplaced>()); }},
      {ServiceSession::StreamError("401", "device_removed"), true, true,
       [](EventRecorder& e) {
         auto lo = e.waitFor<events::LoggedOut>();
         ASSERT_TRUE(lo);
         // OnConnect tells the two logouts apart: false for one that comes as a stream error, true
         // for one that comes as a login failure such as the 401 and 406 above.
         EXPECT_FALSE(lo->OnConnect);
         EXPECT_EQ(lo->Reason, events::ConnectFailureLoggedOut);
       }},
      // 401 without a conflict is an unknown stream error.
      {ServiceSession::StreamError("401"), false, false,
       [](EventRecorder& e) {
         auto se = e.waitFor<events::StreamError>();
         ASSERT_TRUE(se);
         EXPECT_EQ(se->Code, "401");
         ASSERT_TRUE(se->Raw);
         EXPECT_EQ(se->Raw->Tag, "stream:error");
       }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.verdict.String());
    auto p = startPeer();
    EventRecorder events;
    // Every case links a device under its own number, "4915010" for the first, "4915011" for the
    // next and so on, so a device deleted in one case is not the one another case uses.
    auto device = linkedDevice("49150" + std::to_string(10 + n++));
    auto c = newClient(*p, device, events);
    // Connect succeeds even in the cases where the login is refused: the verdict is sent after the
    // handshake, when Connect has already returned.
    ASSERT_TRUE(c->Connect());
    ServiceOptions opts;
    opts.loginNode = tc.verdict;
    auto svc = serveNext(*p, opts);
    tc.check(events);
    EXPECT_EQ(c->DangerousInternals().IsExpectedDisconnect(), tc.expected);
    // Whoever hears of the logout finds the device already deleted.
    if (tc.deletesDevice) {
      EXPECT_TRUE(device->Deleted());
    } else {
      EXPECT_FALSE(device->Deleted());
    }
    EXPECT_FALSE(c->IsLoggedIn());
    EXPECT_EQ(events.count<events::Connected>(), 0u);
    if (tc.deletesDevice) {
      // Deletion is final for this client: a later Connect is refused with ErrDeviceDeleted
      // instead of dialling.
      EXPECT_TRUE(c->Connect().error().is(store::ErrDeviceDeleted));
    }
    // Where the disconnect does not count as expected, the client may reconnect by itself;
    // Disconnect puts an end to that before the next case starts.
    c->Disconnect();
  }
}

// The device is made by the test and handed to loggedIn, so that its deletion can still be checked
// after the logout.
TEST_F(ConnectionTest, LogoutUnlinksOnTheServerAndDeletesTheDevice) {
  auto device = linkedDevice();
  auto [p, events, c, svc] = loggedIn(stocked(), device);
  ASSERT_TRUE(c->Logout({}));
  auto req = svc->NextIQ("md");
  ASSERT_TRUE(req);
  const auto& remove = req->GetChildren().at(0);
  EXPECT_EQ(remove.Tag, "remove-companion-device");
  // The address names the device, 7, as well as the user; the request removes this one companion,
  // not the account.
  EXPECT_EQ(remove.AttrGetter().OptionalJIDOrEmpty("jid").String(), "4915000:7@s.whatsapp.net");
  EXPECT_EQ(remove.AttrGetter().OptionalString("reason"), "user_initiated");
  EXPECT_TRUE(device->Deleted());
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(svc->session().WaitEnded());
  EXPECT_EQ(events.count<events::Disconnected>(), 0u);

  // A new device has no address yet, so there is nothing to unlink. Logout must say so with
  // ErrNotLoggedIn, without a connection having been made.
  auto unlinked = Client::NewClient(container_->NewDevice(), nullptr);
  EXPECT_TRUE(unlinked->Logout({}).error().is(ErrNotLoggedIn));
}

// A service that ends the connection instead of answering the hello: the caller learns how
// it ended, not a time-out. A plain close is the end of the stream; a reset is a network
// failure and worth another try.
TEST_F(ConnectionTest, ConnectionsEndedDuringTheHandshakeSayHow) {
  using testsupport::peer::HelloFault;
  for (auto fault : {HelloFault::CloseOnHello, HelloFault::ResetOnHello}) {
    const bool reset = fault == HelloFault::ResetOnHello;
    SCOPED_TRACE(reset ? "reset" : "close");
    testsupport::peer::PeerOptions opts;
    opts.helloFault = fault;
    auto p = startPeer(opts);
    EventRecorder events;
    auto c = newClient(*p, linkedDevice(reset ? "4915201" : "4915202"), events);
    auto r = c->Connect();
    // rfind with position 0 tests for a beginning. "failed to" covers both a failed write of the
    // hello and a failed wait for the answer, while a time-out reads "timed out waiting" and would
    // not match.
    ASSERT_FALSE(r);
    // The end may cut off the hello's write or the wait for the answer, never as a time-out.
    EXPECT_EQ(r.error().message().rfind("noise handshake failed: failed to ", 0), 0u) << r.error().message();
    // The two ends exclude each other. A close gives ErrConnectionEOF, no NetworkError and no
    // retry; a reset gives a NetworkError that is retryable and is not ErrConnectionEOF.
    EXPECT_EQ(r.error().is(socket::ErrConnectionEOF), !reset) << r.error().message();
    EXPECT_EQ(r.error().as<socket::NetworkError>() != nullptr, reset) << r.error().message();
    EXPECT_EQ(isRetryableConnectError(r.error()), reset) << r.error().message();
    EXPECT_FALSE(c->IsConnected());
  }
}

TEST_F(ConnectionTest, ConnectWhileConnectedAndRefusedUpgrades) {
  auto [p, events, c, svc] = loggedIn();
  // The refused second Connect must leave the existing connection alone, which the next line
  // checks.
  EXPECT_TRUE(c->Connect().error().is(ErrAlreadyConnected));
  EXPECT_TRUE(c->IsConnected());
  c->Disconnect();

  // The refusal comes as an HTTP status to the WebSocket upgrade, before any handshake. 503 means
  // unavailable for now and is retryable; 403 is a refusal that another attempt would not change.
  for (int status : {403, 503}) {
    testsupport::peer::PeerOptions opts;
    opts.refuseUpgradeStatus = status;
    auto refusing = startPeer(opts);
    EventRecorder ev;
    auto rc = newClient(*refusing, linkedDevice("49151" + std::to_string(status)), ev);
    auto r = rc->Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(isRetryableConnectError(r.error()), status == 503) << status;
  }
}

// Connects that the peer holds in the handshake, the client hello unanswered, until the test
// releases them.
class HeldHandshakeTest : public ConnectionTest {
 protected:
  static std::unique_ptr<testsupport::peer::TestPeer> holdingPeer() {
    testsupport::peer::PeerOptions opts;
    opts.holdHellos = true;
    return startPeer(opts);
  }
  using Outcome = util::Channel<Result<void>>;
  // Starts a connect; its result arrives on the channel.
  static Outcome connect(Client& c, const Context& ctx = {}) {
    // Room for one result lets the callback deliver without a receiver waiting, so it does not
    // hold up the thread it runs on. The lambda's copy and the returned channel share one queue,
    // which is how the result reaches the caller.
    Outcome done(1);
    c.ConnectContextAsync(ctx, [done](Result<void> r) mutable { done.trySend(std::move(r)); });
    return done;
  }
  // Pool threads running a job.
  static size_t busyThreads() {
    // The two numbers are read one after the other and the pool may change in between. If idle
    // comes out larger, say 5 against 4 threads, an unsigned subtraction would wrap to a huge
    // number; the result is 0 instead.
    auto& pool = util::WorkerPool::shared();
    const size_t threads = pool.threadCount();
    const size_t idle = pool.idleCount();
    return threads > idle ? threads - idle : 0;
  }
};

// A fleet linking at once: every connect waits for the service's answer and no pool thread
// waits with it; once the service answers, every client logs in.
TEST_F(HeldHandshakeTest, ConnectsWaitingForTheServiceHoldNoThread) {
  constexpr size_t kClients = 24;
  auto p = holdingPeer();
  EventRecorder events;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(newClient(*p, linkedDevice("4917" + std::to_string(100000 + i)), events));
    outcomes.push_back(connect(*clients.back()));
  }
  // Wait until all 24 hellos have reached the peer. Counting busy threads earlier could pass
  // simply because some connects had not started.
  ASSERT_TRUE(p->WaitHeldHellos(kClients));
  // Threads may still be finishing the writes when the last hello arrives, so the count is polled
  // for up to 5 s. Two busy threads are tolerated; if waiting connects held theirs, 24 of them
  // would show well above that.
  EXPECT_TRUE(meridian::testing::eventually([] { return busyThreads() <= 2; }, std::chrono::seconds(5),
                                            [] { return std::to_string(busyThreads()) + " pool threads busy"; }));
  for (auto& o : outcomes) EXPECT_FALSE(o.tryReceive()) << "a connect ended before the service answered";

  p->ReleaseHellos();
  std::vector<std::shared_ptr<ServiceSession>> services;
  // Sessions are served in the order they come in, which need not be the order of the clients.
  // That does no harm, since all are served alike and share one recorder.
  for (size_t i = 0; i < kClients; ++i) services.push_back(serveNext(*p, stocked()));
  for (auto& o : outcomes) {
    auto r = o.receive();
    // Two layers to check: whether the channel gave a result at all, and whether that result is a
    // success. The message looks at the inner error only when there is one.
    ASSERT_TRUE(r && *r) << (r ? r->error().message() : "no result");
  }
  EXPECT_TRUE(meridian::testing::eventually([&] { return events.count<events::Connected>() == kClients; }, kWait));
  for (const auto& c : clients) EXPECT_TRUE(c->IsConnected());
}

// A connect that waits in the handshake ends by the answer's time-out on the client's clock,
// by the caller's context or by a Disconnect; none of them logs in once the service answers.
TEST_F(HeldHandshakeTest, AConnectUnderWayEndsByTimeOutCancelOrDisconnect) {
  enum class End { TimeOut, Cancel, Disconnect };
  struct Case {
    const char* name;
    End end;
    std::string message;
    bool interrupted;  // ErrConnectInterrupted: not worth another attempt
  };
  const Case cases[] = {
      {"time-out", End::TimeOut, "noise handshake failed: timed out waiting for handshake response", false},
      {"cancel", End::Cancel, "noise handshake failed: failed to receive handshake response", false},
      {"disconnect", End::Disconnect, "connect interrupted by disconnect", true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = holdingPeer();
    EventRecorder events;
    auto c = newClient(*p, linkedDevice("49172000" + std::to_string(n++)), events);
    auto [ctx, cancel] = util::withCancel(Context::background());
    auto outcome = connect(*c, ctx);
    ASSERT_TRUE(p->WaitHeldHellos(1));
    switch (tc.end) {
      case End::TimeOut:
        // The limit is 20 s on the client's clock. After 19 s the connect must still be waiting,
        // which is watched for 200 ms of real time; the further second reaches 20 and ends it.
        clock_.advance(std::chrono::seconds(19));
        EXPECT_FALSE(outcome.receiveFor(std::chrono::milliseconds(200))) << "timed out early";
        clock_.advance(std::chrono::seconds(1));
        break;
      case End::Cancel:
        cancel();
        break;
      case End::Disconnect:
        c->Disconnect();
        break;
    }
    auto r = outcome.receiveFor(kWait);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message().rfind(tc.message, 0), 0u) << r->error().message();
    EXPECT_EQ(r->error().is(ErrConnectInterrupted), tc.interrupted);
    if (tc.interrupted) {
      EXPECT_FALSE(isRetryableConnectError(r->error()));
    }
    // The hellos are released only after the connect has ended, so a handshake left running behind
    // the reported error would now complete and show up as a session.
    p->ReleaseHellos();
    EXPECT_FALSE(p->NextSession(std::chrono::milliseconds(300))) << "the ended connect logged in";
    EXPECT_FALSE(c->IsConnected());
  }
}

// A second connect while one is under way opens no second socket: it waits for the first and
// then finds the client connected.
TEST_F(HeldHandshakeTest, ASecondConnectWaitsForTheOneUnderWay) {
  auto p = holdingPeer();
  EventRecorder events;
  auto c = newClient(*p, linkedDevice(), events);
  auto first = connect(*c);
  ASSERT_TRUE(p->WaitHeldHellos(1));
  auto second = connect(*c);
  // The peer still holds the first hello, so a count of 2 would mean a second socket. The wait is
  // expected to run out after 300 ms.
  EXPECT_FALSE(p->WaitHeldHellos(2, std::chrono::milliseconds(300))) << "the second connect dialled";
  EXPECT_FALSE(second.tryReceive());

  p->ReleaseHellos();
  auto svc = serveNext(*p, stocked());
  auto r1 = first.receive();
  ASSERT_TRUE(r1 && *r1) << (r1 ? r1->error().message() : "no result");
  auto r2 = second.receive();
  // The second connect fails by design: once the first has finished it finds the client connected
  // and reports ErrAlreadyConnected, as a plain Connect on a connected client does.
  ASSERT_TRUE(r2 && !*r2);
  EXPECT_TRUE(r2->error().is(ErrAlreadyConnected)) << r2->error().message();
  EXPECT_FALSE(p->NextSession(std::chrono::milliseconds(300))) << "a second socket logged in";
  EXPECT_TRUE(c->IsConnected());
}

}  // namespace
}  // namespace parlo
