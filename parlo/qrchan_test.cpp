// The QR channel of an unlinked client: its codes, its end, and what ends it sooner.
#include "parlo/pair_fixture_test.h"

using meridian::testing::eventually;

namespace parlo {
namespace {

// The QR channel: display times, the end when the codes run out, and what ends it sooner.
TEST_F(PairTest, QRChannelRotatesCodesAndTimesOut) {
  EventRecorder events;
  auto peer = startPeer();
  auto c = newClient(*peer, container_->NewDevice(), events);
  auto ch = c->GetQRChannel({});
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE(c->Connect());
  auto phone = std::make_shared<PrimaryPhone>();
  auto svc = serveNext(*peer, phoneOptions(phone, false));
  svc->SendNode(PrimaryPhone::PairDeviceRequest({"r1", "r2", "r3", "r4", "r5", "r6"}));
  // The server's request is answered at once.
  ASSERT_TRUE(svc->Next([](const Node& n) { return n.AttrGetter().OptionalString("id") == "pair-device-1"; }));
  std::vector<QRChannelItem> codes;
  for (int i = 0; i < 6; ++i) {
    auto item = (*ch)->receiveFor(testsupport::kWait);
    ASSERT_TRUE(item) << i;
    ASSERT_EQ(item->Event, "code");
    EXPECT_TRUE(item->Code.ends_with(",1") || item->Code.ends_with(",9") || item->Code.ends_with(",0")) << item->Code;
    codes.push_back(*item);
    if (i < 5) {
      ASSERT_FALSE((*ch)->tryReceive()) << "the next code came before its time";
    }
    // Past the display time of this code the next one follows.
    ASSERT_TRUE(advanceUntil([&] { return (*ch)->size() > 0 || (*ch)->closed(); }, std::chrono::seconds(1), 70));
  }
  EXPECT_EQ(codes[0].Timeout, std::chrono::seconds(60));
  for (int i = 1; i < 6; ++i) EXPECT_EQ(codes[i].Timeout, std::chrono::seconds(20)) << i;
  auto last = (*ch)->receiveFor(testsupport::kWait);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Event, "timeout");
  EXPECT_FALSE((*ch)->receiveFor(testsupport::kWait));
  EXPECT_TRUE((*ch)->closed());
  EXPECT_FALSE(c->IsConnected());
}

// A reader that never reads: once the channel is full, the next code ends linking at once,
// even while an event dispatch waits for room for its own item.
TEST_F(PairTest, QRChannelThatIsNeverReadEndsLinkingWhenACodeFindsNoRoom) {
  ClientEnvironment env;
  env.Service.WebSocketURL = "wss://127.0.0.1:9/ws/chat";
  env.Clock = &clock_;
  auto c = Client::NewClient(container_->NewDevice(), nullptr, env);
  clients_.push_back(c);
  auto ch = c->GetQRChannel({});
  ASSERT_TRUE(ch) << ch.error().message();
  c->DangerousInternals().DispatchEvent(events::QR{{"c1", "c2", "c3", "c4", "c5", "c6"}});
  eventually([&] { return (*ch)->size() != 0; }, std::chrono::seconds(10));
  ASSERT_EQ((*ch)->size(), 1u);
  for (int i = 0; i < 7; ++i) c->DangerousInternals().DispatchEvent(events::QRScannedWithoutMultidevice{});
  ASSERT_EQ((*ch)->size(), 8u);
  // This dispatch waits for room that never comes.
  auto waiting = std::async(std::launch::async,
                            [&] { c->DangerousInternals().DispatchEvent(events::QRScannedWithoutMultidevice{}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The first code's display time ends; the second finds no room.
  const bool ended =
      advanceUntil([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   std::chrono::seconds(1), 120);
  if (!ended) (*ch)->close();  // lets the stuck dispatch go, so the failure ends the test
  waiting.wait();
  ASSERT_TRUE(ended) << "the emitter waited behind the blocked dispatch";
  EXPECT_TRUE((*ch)->closed());
  std::vector<std::string> kinds;
  while (auto item = (*ch)->tryReceive()) kinds.push_back(item->Event);
  ASSERT_EQ(kinds.size(), 8u);
  EXPECT_EQ(kinds.front(), "code");
  EXPECT_EQ(kinds.back(), "err-scanned-without-multidevice");
}

TEST_F(PairTest, QRChannelClosesWhenItsContextEnds) {
  EventRecorder events;
  auto peer = startPeer();
  auto c = newClient(*peer, container_->NewDevice(), events);
  auto [ctx, cancel] = util::withCancel(Context::background());
  auto ch = c->GetQRChannel(ctx);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(c->Connect());
  auto phone = std::make_shared<PrimaryPhone>();
  auto svc = serveNext(*peer, phoneOptions(phone, false));
  svc->SendNode(PrimaryPhone::PairDeviceRequest({"r1", "r2", "r3", "r4", "r5", "r6"}));
  auto code = (*ch)->receiveFor(testsupport::kWait);
  ASSERT_TRUE(code && code->Event == "code");
  cancel();
  // No final item: the channel just closes, and the client goes offline.
  EXPECT_FALSE((*ch)->receiveFor(testsupport::kWait));
  EXPECT_TRUE((*ch)->closed());
  ASSERT_TRUE(svc->session().WaitEnded());
  EXPECT_FALSE(c->IsConnected());
}

// The restart after a link marks the disconnect expected and clears the mark again as it
// connects, maybe before the emitter wakes: the emitter must still stop quietly, not take it
// for a cancelled context and disconnect the new connection.
TEST_F(PairTest, QREmitterStopsQuietlyWhenTheRestartClearedTheExpectedDisconnectFirst) {
  EventRecorder events;
  auto peer = startPeer();
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  auto log = std::make_shared<testsupport::RecordingLogger>(lines);
  auto c = newClient(*peer, container_->NewDevice(), events, log);
  auto ch = c->GetQRChannel({});
  ASSERT_TRUE(ch);
  ASSERT_TRUE(c->Connect());
  auto phone = std::make_shared<PrimaryPhone>();
  auto svc = serveNext(*peer, phoneOptions(phone, false));
  const size_t timers = clock_.pendingTimers();
  svc->SendNode(PrimaryPhone::PairDeviceRequest({"r1", "r2", "r3", "r4", "r5", "r6"}));
  auto code = (*ch)->receiveFor(testsupport::kWait);
  ASSERT_TRUE(code && code->Event == "code");
  // The emitter sleeps through the code's display time (the other timer watches the request's
  // handling for slowness).
  ASSERT_TRUE(clock_.waitForTimers(timers + 2));
  c->DangerousInternals().ExpectDisconnect();
  c->DangerousInternals().ResetExpectedDisconnect();
  const auto stopped = [&] { return log->count("stopping QR emitter") > 0; };
  eventually([&] { return stopped(); }, std::chrono::seconds(10));
  ASSERT_TRUE(stopped());
  EXPECT_EQ(log->count("Client is expected to disconnect, stopping QR emitter"), 1u);
  EXPECT_FALSE((*ch)->closed());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_FALSE(svc->session().Ended());
}

TEST_F(PairTest, QRChannelEndsWithSuccessAndPasskeyStepsPassThrough) {
  EventRecorder events;
  auto peer = startPeer();
  auto c = newClient(*peer, container_->NewDevice(), events);
  auto ch = c->GetQRChannel({});
  ASSERT_TRUE(ch);
  // A second channel gets every event too.
  auto second = c->GetQRChannel({});
  ASSERT_TRUE(second);
  ASSERT_TRUE(c->Connect());
  auto phone = std::make_shared<PrimaryPhone>(randomUser());
  auto svc = serveNext(*peer, phoneOptions(phone, false));
  svc->SendNode(PrimaryPhone::PairDeviceRequest({"r1", "r2", "r3", "r4", "r5"}));
  auto code = (*ch)->receiveFor(testsupport::kWait);
  ASSERT_TRUE(code && code->Event == "code");
  EXPECT_EQ(code->Timeout, std::chrono::seconds(20));
  svc->SendNode(Node{"ib", {}, std::vector<Node>{{"downgrade_webclient", {}, {}}}});
  auto downgrade = (*ch)->receiveFor(testsupport::kWait);
  ASSERT_TRUE(downgrade);
  EXPECT_EQ(downgrade->Event, "err-scanned-without-multidevice");

  // The passkey request reaches the reader; the handoff lets the channel confirm on its own.
  phone->RequestPasskey(*svc, kPasskeyOptions);
  auto req = (*ch)->receiveFor(testsupport::kWait);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->Event, "passkey-request");
  ASSERT_TRUE(req->PasskeyRequest && req->PasskeyRequest->PublicKey);
  ASSERT_TRUE(c->SendPasskeyResponse({}, assertion()));
  EXPECT_TRUE(phone->SawHandoffProof());
  auto done = (*ch)->receiveFor(testsupport::kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Event, "success");
  EXPECT_FALSE((*ch)->receiveFor(testsupport::kWait));
  ASSERT_TRUE(phone->WaitLinked()) << ::testing::PrintToString(phone->Problems());
  // The restart after linking reaches no channel.
  auto next = serveNext(*peer, phoneOptions(phone, true));
  ASSERT_TRUE(events.waitFor<events::Connected>());
  EXPECT_TRUE((*ch)->closed());
  // The second channel confirms on its own too, after the first already used up the linking.
  std::vector<std::string> secondKinds;
  std::string secondError;
  while (auto item = (*second)->receiveFor(testsupport::kWait)) {
    secondKinds.push_back(item->Event);
    if (item->Error) secondError = item->Error->message();
  }
  EXPECT_EQ(secondKinds, (std::vector<std::string>{"code", "err-scanned-without-multidevice", "passkey-request",
                                                   "error", "success"}));
  EXPECT_EQ(secondError, "failed to send passkey confirmation automatically: no passkey linking cache available");

  // Once linked, or once connected, no channel is handed out.
  auto linked = c->GetQRChannel({});
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is(ErrQRAlreadyConnected));
  c->Disconnect();
  auto stored = c->GetQRChannel({});
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is(ErrQRStoreContainsID));
}

}  // namespace
}  // namespace parlo
