// The handler queue, event order and the connection lifecycle against the protocol test peer.
#include <fstream>
#include <future>

#include "parlo/internals.h"
#include "testing/parlo/client_test_support.h"

namespace parlo {
namespace {

namespace events = types::events;
using binary::Node;
using testsupport::EventRecorder;
using testsupport::RecordingLogger;
using testsupport::peer::ServiceSession;

class LifecycleTest : public testsupport::ClientFixture {};

// Builds an "ib" node with a single child, the shape in which these tests deliver offline sync
// notices.
Node ib(std::string child, binary::AttrMap attrs = {}) {
  return Node{"ib", {}, std::vector<Node>{{std::move(child), std::move(attrs), {}}}};
}

// Holds the first node's handler and checks that the second node waits its turn, while the slow
// handler is reported on each tick and once more when it finishes.
TEST_F(LifecycleTest, NodesAreHandledOneAtATimeWithSlowHandlerWarnings) {
  auto log = std::make_shared<RecordingLogger>();
  auto [p, events, c, svc] = loggedIn(stocked(), nullptr, log);
  // Declared after the client, so an early return from a failed assertion destroys the promise
  // first, which wakes the waiting handler instead of leaving it stuck.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> previews{0};
  c->AddEventHandler([&, released](const Event& e) {
    // Only the first preview blocks; the counter also tells the test that the handler has been
    // entered.
    if (e.type() == typeid(events::OfflineSyncPreview) && previews.fetch_add(1) == 0) released.wait();
  });
  svc->SendNode(ib("offline_preview", {{"count", std::string("5")}, {"message", std::string("3")}}));
  svc->SendNode(ib("offline", {{"count", std::string("5")}}));
  ASSERT_TRUE(advanceUntil([&] { return previews.load() == 1; }, std::chrono::milliseconds(0)));
  // Two ticks of 30 s while the first node's handler is held.
  ASSERT_TRUE(advanceUntil([&] { return log->count("Node handling is taking long for <ib>") == 2; },
                           std::chrono::seconds(1), 65));
  // The "offline" node was sent already, but its event cannot appear while the node before it is
  // still being handled.
  EXPECT_EQ(events.count<events::OfflineSyncCompleted>(), 0u);
  release.set_value();
  auto done = events.waitFor<events::OfflineSyncCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Count, 5);
  auto preview = events.waitFor<events::OfflineSyncPreview>();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Total, 5);
  EXPECT_EQ(preview->Messages, 3);
  // The node carried no receipt count, and an absent count reads as 0.
  EXPECT_EQ(preview->Receipts, 0);
  // Only the held node was slow, so there is one closing report. Two ticks are far below the ten
  // after which the queue moves on, hence no "Continuing" line.
  EXPECT_EQ(log->count("Node handling took"), 1u);
  EXPECT_EQ(log->count("Continuing handling of"), 0u);
}

// A handler that stays busy for ten ticks must not block the connection forever: the queue goes on
// to the next node while the old handler keeps running.
TEST_F(LifecycleTest, AHandlerPastTenTicksIsLeftRunning) {
  auto log = std::make_shared<RecordingLogger>();
  auto [p, events, c, svc] = loggedIn(stocked(), nullptr, log);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  c->AddEventHandler([&, released](const Event& e) {
    if (e.type() == typeid(events::OfflineSyncPreview)) {
      held = true;
      released.wait();
    }
  });
  svc->SendNode(ib("offline_preview"));
  // The next node's handler only logs, so it shows the queue moved on.
  svc->SendNode(ServiceSession::Failure(503));
  ASSERT_TRUE(advanceUntil([&] { return held.load(); }, std::chrono::milliseconds(0)));
  // Ten ticks of 30 s make 300 s, or 60 steps of 5 s, so the bound of 100 leaves room to spare.
  ASSERT_TRUE(advanceUntil([&] { return log->count("Got 503/ connect failure") == 1; }, std::chrono::seconds(5), 100));
  // Exactly ten although the handler is still held: the reports stop once the queue has moved on.
  EXPECT_EQ(log->count("Node handling is taking long for"), 10u);
  EXPECT_EQ(log->count("Continuing handling of <ib>"), 1u);
  // The handler is still waiting on its thread and has to be let go before the test's locals
  // disappear.
  release.set_value();
}

// Blocks the handler, sends more nodes than the queue holds and checks that those which did not
// fit are still handled after the earlier ones, with none lost.
TEST_F(LifecycleTest, AFullHandlerQueueKeepsTheOrder) {
  auto log = std::make_shared<RecordingLogger>();
  auto [p, events, c, svc] = loggedIn(stocked(), nullptr, log);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  // Guards order, which is written by the event handler and polled by the test thread.
  std::mutex mu;
  std::vector<int64_t> order;
  c->AddEventHandler([&, released](const Event& e) {
    if (e.type() == typeid(events::OfflineSyncPreview)) {
      held = true;
      released.wait();
    } else if (const auto* done = std::any_cast<events::OfflineSyncCompleted>(&e)) {
      std::lock_guard lk(mu);
      order.push_back(done->Count);
    }
  });
  svc->SendNode(ib("offline_preview"));
  constexpr int kNodes = 2100;  // past the queue's 2048
  for (int i = 0; i < kNodes; ++i) svc->SendNode(ib("offline", {{"count", std::to_string(i)}}));
  ASSERT_TRUE(
      advanceUntil([&] { return log->count("Handler queue is full") == 1; }, std::chrono::milliseconds(0), 4000));
  // The warning must come while the first node is still held, which is what makes the queue fill
  // up.
  EXPECT_TRUE(held.load());
  release.set_value();
  ASSERT_TRUE(advanceUntil(
      [&] {
        std::lock_guard lk(mu);
        return order.size() == kNodes;
      },
      std::chrono::milliseconds(0), 4000));
  // Read without the lock: all 2100 events have arrived by now, so nothing appends any more. The
  // values must run from 0 to 2099 without a gap.
  for (int i = 0; i < kNodes; ++i) ASSERT_EQ(order[i], i);
}

// A bad frame costs only itself: it is logged, later nodes are still handled and the connection
// stays up.
TEST_F(LifecycleTest, FramesThatDoNotDecodeAreLoggedAndDropped) {
  auto log = std::make_shared<RecordingLogger>();
  auto [p, events, c, svc] = loggedIn(stocked(), nullptr, log);
  svc->session().Send(util::Bytes{2, 1, 2, 3});  // marked compressed, not zlib
  svc->session().Send(util::Bytes{0, 0xff});     // not a node
  // Nobody waits for this ID, yet an ack is a known kind of node and must pass without an
  // "unhandled" message.
  svc->SendNode(Node{"ack", {{"id", std::string("nobody")}}, {}});
  // Sent last as a marker. Nodes are handled in order, so once its message shows up, everything
  // before it has been dealt with.
  svc->SendNode(Node{"mystery", {}, {}});
  ASSERT_TRUE(advanceUntil([&] { return log->count("Didn't handle WhatsApp node mystery") == 1; },
                           std::chrono::milliseconds(0)));
  EXPECT_EQ(log->count("Failed to decompress frame"), 1u);
  EXPECT_EQ(log->count("Failed to decode node in frame"), 1u);
  // The log shows the whole frame, including the leading flag byte 02.
  EXPECT_EQ(log->count("Errored frame hex: 02010203"), 1u);
  EXPECT_EQ(log->count("Didn't handle WhatsApp node ack"), 0u);
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(LifecycleTest, ResetConnectionReportsOnceAndReconnects) {
  auto [p, events, c, svc] = loggedIn();
  c->ResetConnection();
  auto svc2 = serveNext(*p, stocked());
  ASSERT_TRUE(svc2);
  ASSERT_TRUE(advanceUntil([&] { return events.count<events::Connected>() == 2; }, std::chrono::milliseconds(0)));
  // A reset both closes the connection and makes the reader notice the loss; together they may
  // report only one event.
  EXPECT_EQ(events.count<events::Disconnected>(), 1u);
  // Connection events in the order they happened.
  auto order = events.types();
  auto disconnected = std::find(order.begin(), order.end(), std::type_index(typeid(events::Disconnected)));
  // The search starts at the disconnect, so the first login's event cannot match. With no
  // disconnect at all it would start at the end and fail the check below.
  auto second = std::find(disconnected, order.end(), std::type_index(typeid(events::Connected)));
  EXPECT_NE(second, order.end());
}

TEST_F(LifecycleTest, DisconnectEndsTheBackOffAndUnlinkedOrDisabledClientsStayDown) {
  auto [p, events, c, svc] = loggedIn();
  c->AutoReconnectErrors.store(3);  // a 6 s wait
  svc->session().Close(0);
  ASSERT_TRUE(events.waitFor<events::Disconnected>());
  c->Disconnect();
  // Ten seconds is past the 6 s wait, so a back-off that had survived Disconnect would dial now.
  clock_.advance(std::chrono::seconds(10));
  // The absence of a dial can only be shown by waiting a while for one.
  EXPECT_FALSE(p->NextSession(std::chrono::milliseconds(300)));
  EXPECT_FALSE(c->WaitForConnection(std::chrono::hours(1)));

  // The second half uses its own peer and client, because the first client has been disconnected
  // on purpose.
  auto off = loggedIn();
  off.client->EnableAutoReconnect = false;
  off.svc->session().Close(0);
  ASSERT_TRUE(off.events.waitFor<events::Disconnected>());
  clock_.advance(std::chrono::seconds(10));
  EXPECT_FALSE(off.peer->NextSession(std::chrono::milliseconds(300)));
}

TEST_F(LifecycleTest, InitialConnectFailureReconnectsInTheBackground) {
  auto p = startPeer();
  EventRecorder events;
  auto c = newClient(*p, linkedDevice(), events);
  ClientEnvironment env = c->DangerousInternals().Environment();
  // Nothing listens on the peer's port once it is gone.
  std::string url = p->URL();
  // Destroying the peer before the first connect makes the dial fail.
  p.reset();
  c->InitialAutoReconnect = true;
  // Reports success although no connection exists, since the setting above hands the failure to
  // the background reconnect.
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(events.waitFor<events::Disconnected>());
  EXPECT_FALSE(c->IsConnected());
  // Stops the background attempts, which would otherwise go on after the checks.
  c->Disconnect();
}

// A reset during the handshake is a network failure like a refused dial: the first connect
// reports success and reconnection goes on in the background.
TEST_F(LifecycleTest, InitialConnectResetDuringTheHandshakeReconnectsInTheBackground) {
  testsupport::peer::PeerOptions opts;
  // The peer accepts the dial and then resets on the client's hello, so the failure falls inside
  // the handshake.
  opts.helloFault = testsupport::peer::HelloFault::ResetOnHello;
  auto p = startPeer(opts);
  EventRecorder events;
  auto c = newClient(*p, linkedDevice(), events);
  c->InitialAutoReconnect = true;
  auto r = c->Connect();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(events.waitFor<events::Disconnected>());
  EXPECT_FALSE(c->IsConnected());
  c->Disconnect();
}

// Reads one number from the process status, or nothing if the file or field is absent. For "VmRSS:
// 12345 kB" the text after the colon goes to stol, which skips the blanks and stops before the
// unit, giving 12345.
std::optional<long> statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// Keeps a hundred clients connected in one process and checks that threads do not grow by one per
// client. The memory figure is only printed, not checked.
TEST_F(LifecycleTest, AHundredClientsOnOnePeer) {
  constexpr int kClients = 100;
  auto p = startPeer();
  std::vector<std::shared_ptr<store::Device>> devices;
  // Created before the first reading, so the devices themselves do not count towards the growth.
  // The numbers run from 4916100000 to 4916100099.
  for (int i = 0; i < kClients; ++i) devices.push_back(linkedDevice("4916" + std::to_string(100000 + i)));
  long rssBefore = statusField("VmRSS").value_or(0);
  long threadsBefore = statusField("Threads").value_or(0);
  EventRecorder events;
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::vector<std::shared_ptr<ServiceSession>> services;
    // One after another, so the figures show what a connection keeps, not the pool threads
    // a burst of logins borrows for a while.
    for (int i = 0; i < kClients; ++i) {
      auto c = newClient(*p, devices[i], events);
      // All clients share one recorder, so the wait below starts from this mark; otherwise an
      // earlier client's Connected event would satisfy it.
      size_t mark = events.size();
      ASSERT_TRUE(c->Connect());
      services.push_back(serveNext(*p, stocked()));
      clients.push_back(c);
      ASSERT_TRUE(events.waitFor<events::Connected>(mark));
    }
    // The test service's threads end here; the connections stay up.
  }
  long rssAfter = statusField("VmRSS").value_or(0);
  long threadsAfter = statusField("Threads").value_or(0);
  for (const auto& c : clients) EXPECT_TRUE(c->IsConnected());
  std::cout << "[ figures  ] " << kClients << " connected clients: threads " << threadsBefore << " -> " << threadsAfter
            << ", resident memory per client " << (rssAfter - rssBefore) / kClients
            << " KiB (both sides of each connection, this build's instrumentation included)" << std::endl;
  // If the status fields cannot be read, both values are 0 and this check passes without measuring
  // anything.
  EXPECT_LT(threadsAfter - threadsBefore, kClients);
}

}  // namespace
}  // namespace parlo

#include "testing/peer/local_proxy.h"

namespace parlo {
namespace {

// Runs a full login through each kind of proxy, then tries again without credentials and expects
// the connect to fail.
TEST_F(LifecycleTest, ConnectsThroughTheProxySetting) {
  using Kind = testsupport::peer::LocalProxy::Kind;
  for (Kind kind : {Kind::Socks5, Kind::HttpConnect}) {
    auto proxy = testsupport::peer::LocalProxy::Start(kind, "meridian", "s3cret");
    ASSERT_TRUE(proxy) << proxy.error().message();
    auto p = startPeer();
    EventRecorder events;
    auto c = newClient(*p, linkedDevice(), events);
    ASSERT_TRUE(c->SetProxyAddress((*proxy)->URLWithCredentials("meridian", "s3cret")));
    auto r = c->Connect();
    ASSERT_TRUE(r) << r.error().message();
    auto svc = serveNext(*p, stocked());
    EXPECT_TRUE(events.waitFor<events::Connected>());
    c->Disconnect();
    // Without the credentials the proxy refuses the tunnel.
    auto refused = newClient(*p, linkedDevice("4915123"), events);
    // Setting the address succeeds even without a login; the refusal shows only when the client
    // dials.
    ASSERT_TRUE(refused->SetProxyAddress((*proxy)->URL()));
    // InitialAutoReconnect is not turned on here, so the failure comes back from Connect instead
    // of going to the background.
    EXPECT_FALSE(refused->Connect());
  }
}

}  // namespace
}  // namespace parlo
