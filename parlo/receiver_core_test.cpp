// The reception part built alone against a recorded core: what it acknowledges, answers and
// dispatches for the nodes the connection hands it.
#include <gtest/gtest.h>

#include "testing/parlo/recorded_core.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {
namespace {

using binary::Node;

// Feeds receipts and messages to the reception part and compares what the recorded core collected:
// dispatched events, acknowledgements and written nodes. Most tests call the handler directly and
// check right after it returns; the last one goes through the connection's queue and has to wait.
// The records pile up during a test, so later checks count from an earlier size or index past
// earlier entries.
class ReceiverCoreTest : public testsupport::PartsOnCoreFixture {
 protected:
  static NodePtr node(Node n) { return std::make_shared<Node>(std::move(n)); }
  // Gives the serialized protobuf a "plaintext" node carries, with only the conversation text set.
  static std::string text(const std::string& body) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(body);
    return m.SerializeAsString();
  }
};

TEST_F(ReceiverCoreTest, ReceiptIsDispatchedThenAcknowledged) {
  struct Case {
    const char* why;
    Node receipt;
    std::vector<std::string> ids;  // empty: no event
    std::string type;
  };
  // The cases cover an extra ID in a list, a missing type that must come out as an empty string,
  // and a missing id that makes parsing fail.
  const std::vector<Case> cases = {
      {"a read receipt naming two messages",
       Node{"receipt",
            {{"from", types::NewJID("4915001", types::DefaultUserServer)},
             {"id", std::string("M1")},
             {"t", std::string("1700000000")},
             {"type", std::string("read")}},
            std::vector<Node>{{"list", {}, std::vector<Node>{{"item", {{"id", std::string("M2")}}, {}}}}}},
       {"M1", "M2"},
       "read"},
      {"a delivery receipt",
       Node{"receipt",
            {{"from", types::NewJID("4915002", types::DefaultUserServer)},
             {"id", std::string("M3")},
             {"t", std::string("1700000001")}},
            {}},
       {"M3"},
       ""},
      {"a receipt without an id",
       Node{"receipt",
            {{"from", types::NewJID("4915003", types::DefaultUserServer)}, {"t", std::string("1700000002")}},
            {}},
       {},
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // The core is shared by all cases, so each one is measured against the counts before its own
    // call.
    const size_t eventsBefore = core_->events().size();
    const size_t acksBefore = core_->acks().size();
    parts_->receiver.handleReceipt({}, node(tc.receipt));

    auto events = core_->events();
    if (tc.ids.empty()) {
      EXPECT_EQ(events.size(), eventsBefore);
    } else {
      ASSERT_EQ(events.size(), eventsBefore + 1);
      // The pointer refers into the local events vector, which must outlive the checks below. A
      // different event type gives null here.
      const auto* r = std::any_cast<types::events::Receipt>(&events.back());
      ASSERT_NE(r, nullptr) << events.back().type().name();
      // Order matters: the ID from the attribute comes first, then those from the list.
      EXPECT_EQ(r->MessageIDs, tc.ids);
      EXPECT_EQ(r->Type, tc.type);
      EXPECT_EQ(r->Chat, std::get<types::JID>(*tc.receipt.Attrs.Find("from")));
    }
    // Acknowledged once, after the handling, through the deferred acknowledgement.
    auto acks = core_->acks();
    // This holds for the receipt without an id too: failing to parse it suppresses the event but
    // not the acknowledgement.
    ASSERT_EQ(acks.size(), acksBefore + 1);
    EXPECT_EQ(acks.back().node.Tag, "receipt");
    EXPECT_EQ(acks.back().node.Attrs, tc.receipt.Attrs);
    EXPECT_FALSE(acks.back().cancelled);
  }
  // The acknowledgements are recorded by the core apart from written nodes, so handling these
  // receipts must send nothing else.
  EXPECT_TRUE(core_->written().empty());
}

TEST_F(ReceiverCoreTest, MessagesAreAcknowledgedAndDispatchedThroughTheCore) {
  // The newsletter server in the sender's JID makes this a channel message, whose content needs no
  // decryption.
  const types::JID channel = types::NewJID("120363000000000001", types::NewsletterServer);
  const std::string hello = text("hello");
  // A channel's message comes in plain text: dispatched as a message, then acknowledged.
  parts_->receiver.handleEncryptedMessage(
      {}, node(Node{"message",
                    {{"from", channel},
                     {"id", std::string("N1")},
                     {"t", std::string("1700000100")},
                     {"type", std::string("text")}},
                    std::vector<Node>{{"plaintext", {}, binary::Bytes(hello.begin(), hello.end())}}}));
  auto events = core_->events();
  ASSERT_EQ(events.size(), 1u);
  const auto* msg = std::any_cast<types::events::Message>(&events.front());
  ASSERT_NE(msg, nullptr) << events.front().type().name();
  EXPECT_EQ(msg->Info.ID, "N1");
  EXPECT_EQ(msg->Info.Chat, channel);
  ASSERT_NE(msg->Message, nullptr);
  EXPECT_EQ(msg->Message->conversation(), "hello");
  auto acks = core_->acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].node.Tag, "message");
  // Code 0 is a plain acknowledgement; sendAck adds an "error" attribute only for other values.
  EXPECT_EQ(acks[0].code, 0);

  // A message node that names no sender cannot be handled: refused with 487, nothing dispatched.
  parts_->receiver.handleEncryptedMessage({}, node(Node{"message", {{"id", std::string("N2")}}, {}}));
  // Still the one event from the channel message above.
  EXPECT_EQ(core_->events().size(), 1u);
  acks = core_->acks();
  ASSERT_EQ(acks.size(), 2u);
  // The refusal is given the node exactly as it came in, without a sender filled in.
  EXPECT_EQ(acks[1].node, (Node{"message", {{"id", std::string("N2")}}, {}}));
  EXPECT_EQ(acks[1].code, 487);
}

TEST_F(ReceiverCoreTest, RegistersItsHandlersWithTheConnection) {
  // The connection's queue routes receipts to the reception part it was given.
  auto [connCtx, cancel] = util::withCancel(Context::background());
  // The loop is started before the node is queued. This call returns while the queue is still
  // being served, so the rest of the test runs alongside it.
  parts_->conn.handlerQueueLoop({}, connCtx);
  parts_->conn.enqueueNode({}, node(Node{"receipt",
                                         {{"from", types::NewJID("4915004", types::DefaultUserServer)},
                                          {"id", std::string("Q1")},
                                          {"t", std::string("1700000200")}},
                                         {}}));
  // handleReceipt acknowledges after dispatching, so once the ack is recorded the event is there
  // as well and can be read without another wait.
  ASSERT_TRUE(meridian::testing::eventually([&] { return core_->acks().size() == 1; }, testsupport::kWait));
  auto events = core_->events();
  ASSERT_EQ(events.size(), 1u);
  const auto* r = std::any_cast<types::events::Receipt>(&events.front());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->MessageIDs, std::vector<std::string>{"Q1"});
  // Ends the context the queue loop was started with, now that its work has been checked.
  cancel();
}

}  // namespace
}  // namespace parlo
