// The sending part built alone against a recorded core: the node a send writes through the core
// and what the send reports from the service's answer.
#include <gtest/gtest.h>

#include "testing/parlo/recorded_core.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {
namespace {

using binary::Node;

// Holds the one step both tests share: scripting the service's answer before a send starts. The
// core and the parts built on it come from the fixture.
class SenderCoreTest : public testsupport::PartsOnCoreFixture {
 protected:
  // The service's answer to each message node written: an ack of its id with these attributes.
  void answerWith(binary::AttrMap attrs) {
    core_->onWrite([this, attrs](const Node& written) {
      // Nodes with another tag get no answer from here.
      if (written.Tag != "message") return;
      // Copied for each write, so one call can answer several messages; "id" and "class" are set
      // afterwards and replace any the caller passed.
      binary::AttrMap a = attrs;
      a.Set("id", std::get<std::string>(*written.Attrs.Find("id")));
      a.Set("class", std::string("message"));
      // The ack is handed in from inside the write callback, so a send must be ready to match its
      // id by the time it writes the node.
      parts_->conn.receiveResponse({}, std::make_shared<Node>(Node{"ack", std::move(a), {}}));
    });
  }
};

TEST_F(SenderCoreTest, ChannelSendWritesTheMessageAndReportsTheAnswer) {
  const types::JID channel = types::NewJID("120363000000000002", types::NewsletterServer);
  struct Case {
    const char* why;
    // An empty id skips the comparison with the caller's id below, but the node and the response
    // must still agree on one.
    std::string id;  // empty: the core makes one
    binary::AttrMap answer;
    int64_t serverID;
    int64_t unix;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"an id made by the core", "",
       binary::AttrMap{{"server_id", std::string("77")}, {"t", std::string("1700000300")}}, 77, 1700000300, false},
      {"the caller's id", "3EB0CALLER01",
       binary::AttrMap{{"server_id", std::string("78")}, {"t", std::string("1700000301")}}, 78, 1700000301, false},
      {"an answer with an error code", "3EB0CALLER02", binary::AttrMap{{"error", std::string("479")}}, 0, 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    answerWith(tc.answer);
    // The record of written nodes grows across the cases: the second starts at 1 and must end at
    // 2.
    const size_t before = core_->written().size();
    WAWebProtobufsE2E::Message msg;
    msg.set_conversation(std::string("to the channel: ") + tc.why);
    SendRequestExtra extra;
    extra.ID = tc.id;
    auto [resp, err] = parts_->sender.sendMessage({}, channel, msg, {extra});

    auto written = core_->written();
    ASSERT_EQ(written.size(), before + 1);
    const Node& node = written.back();
    EXPECT_EQ(node.Tag, "message");
    EXPECT_EQ(std::get<types::JID>(*node.Attrs.Find("to")), channel);
    const auto& id = std::get<std::string>(*node.Attrs.Find("id"));
    EXPECT_EQ(resp.ID, id);
    if (!tc.id.empty()) {
      EXPECT_EQ(id, tc.id);
    }
    EXPECT_EQ(std::get<std::string>(*node.Attrs.Find("type")), "text");
    // A channel message travels as a readable "plaintext" child, so its bytes can be parsed
    // straight back into a message.
    auto plain = node.GetOptionalChildByTag({"plaintext"});
    ASSERT_TRUE(plain.found);
    const auto* bytes = std::get_if<binary::Bytes>(&plain.node.Content);
    ASSERT_NE(bytes, nullptr);
    WAWebProtobufsE2E::Message sent;
    ASSERT_TRUE(sent.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
    EXPECT_EQ(sent.conversation(), msg.conversation());

    // A refused send has still written its node and reported its ID. The zeros in its row are not
    // compared.
    if (tc.refused) {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->is(ErrServerReturnedError)) << err->message();
    } else {
      EXPECT_FALSE(err.has_value()) << err->message();
      EXPECT_EQ(resp.ServerID, tc.serverID);
      EXPECT_EQ(resp.Timestamp.Unix(), tc.unix);
    }
  }
}

TEST_F(SenderCoreTest, DirectSendAsksTheCoreForDevicesAndWritesNothingWhenRefused) {
  // With an ack prepared, a failure here cannot come from a message left unanswered.
  answerWith({});
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("hello");
  auto [resp, err] = parts_->sender.sendMessage({}, types::NewJID("4915009", types::DefaultUserServer), msg, {});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message().find("not offered by the recorded core: getUserDevices"), std::string::npos)
      << err->message();
  // The ID is filled in although the send fails at the device lookup.
  EXPECT_FALSE(resp.ID.empty());
  EXPECT_TRUE(core_->written().empty());
  // The refused call is recorded too, which shows the send got as far as asking.
  auto ops = core_->operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "getUserDevices"), ops.end());
}

}  // namespace
}  // namespace parlo
