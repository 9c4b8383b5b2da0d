// Announcing the account's own presence, against the protocol test peer.
#include "testing/parlo/client_test_support.h"

namespace parlo {
namespace {

using binary::Node;

class PresenceTest : public testsupport::ClientFixture {};

// Gives "<absent>" both for a missing attribute and for one that is not a string, so a failed
// comparison shows readable text.
std::string presenceAttr(const Node& n, std::string_view name) {
  const auto* v = n.Attrs.Find(name);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : "<absent>";
}

TEST_F(PresenceTest, SendPresenceNeedsAPushNameAndTracksTheFlag) {
  auto device = linkedDevice();
  auto [p, events, c, svc] = loggedIn(stocked(), device);
  auto isPresence = [](const Node& n) { return n.Tag == "presence"; };

  auto refused = c->SendPresence({}, "available");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrNoPushName));
  // The refusal comes before the flag is touched, so it is still 0.
  EXPECT_EQ(c->sendActiveReceipts.load(), 0u);

  device->SetPushName("Alice");
  struct Step {
    std::string state;
    uint32_t before, after;
  };
  // Covers each move of the flag: 0 and 1 follow the state, an already matching 1 stays, and 2 is
  // kept whichever state is sent.
  const Step steps[] = {
      {"available", 0, 1}, {"available", 1, 1}, {"unavailable", 1, 0}, {"available", 2, 2}, {"unavailable", 2, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state + " from " + std::to_string(s.before));
    // Setting the start value by hand makes each step independent of the one before.
    c->sendActiveReceipts = s.before;
    ASSERT_TRUE(c->SendPresence({}, s.state));
    EXPECT_EQ(c->sendActiveReceipts.load(), s.after);
    auto sent = svc->Next(isPresence);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(presenceAttr(*sent, "type"), s.state);
    EXPECT_EQ(presenceAttr(*sent, "name"), "Alice");
  }

  // In consumer-application mode the name is left out, and no push name is needed.
  device->SetPushName("");
  // The push name was just cleared, so the send can succeed only because this setting lifts the
  // requirement.
  c->MessengerConfig = parlo::MessengerConfig{};
  ASSERT_TRUE(c->SendPresence({}, "unavailable"));
  auto sent = svc->Next(isPresence);
  ASSERT_TRUE(sent);
  EXPECT_EQ(presenceAttr(*sent, "name"), "<absent>");
}

TEST_F(PresenceTest, SendPresenceWithoutConnectionFails) {
  auto device = linkedDevice();
  device->SetPushName("Bob");
  testsupport::EventRecorder events;
  auto p = startPeer();
  // The client is created but never connected, and it has a push name, so the failure comes from
  // the send and not from the name check.
  auto c = newClient(*p, device, events);
  EXPECT_FALSE(c->SendPresence({}, "available"));
  // The flag moves before the send, as announced.
  EXPECT_EQ(c->sendActiveReceipts.load(), 1u);
}

}  // namespace
}  // namespace parlo
