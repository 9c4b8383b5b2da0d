/*
 * Exercises the message service through its public interface, with a fake client, clock and
 * runtime from the send fixture and an in-memory repository defined here. Tests call an operation,
 * then compare what the client recorded and what the Result holds. Errors are injected by setting
 * fields on the fake client, and these settings and the recorded calls carry over within a test,
 * so the order of steps matters. The time text tests also set the process's time zone to UTC.
 */
#include "pkg/message/service.h"

#include <sys/stat.h>

#include "testing/sendmessage/send_fixture.h"

namespace meridian::message {
namespace {

using namespace std::chrono_literals;
using sendmessage::testing::SendServiceTest;

// The rows of one instance; it notes which instance each lookup was for.
class FakeRepository : public MessageRepository {
 public:
  std::vector<Message> rows;
  std::vector<std::string> lookups;
  parlo::util::Result<void> InsertMessage(Message row) override {
    rows.push_back(std::move(row));
    return parlo::util::ok();
  }
  parlo::util::Result<std::optional<Message>> GetMessageByID(const std::string& instanceId,
                                                             const std::string& messageId) override {
    // Noted before the search, so lookups that find nothing are recorded as well, in the form
    // "instance message".
    lookups.push_back(instanceId + " " + messageId);
    for (const auto& r : rows) {
      if (r.InstanceID == instanceId && r.MessageID == messageId) return std::optional<Message>(r);
    }
    // No match is a success holding an empty optional, which the service must pass on without
    // making it an error.
    return std::optional<Message>();
  }
  parlo::util::Result<int64_t> UpdateMessageStatuses(const std::string&, const std::vector<std::string>&,
                                                     const std::string&, const std::string&,
                                                     const std::string&) override {
    // This and the two overrides below fail outright, so a service that began to call them would
    // get an error rather than a plausible result.
    return parlo::util::fail(parlo::util::Error("not used by the service"));
  }
  parlo::util::Result<int64_t> DeleteAllMessages(const std::string&) override {
    return parlo::util::fail(parlo::util::Error("not used by the service"));
  }
  parlo::util::Result<LatestMessage> GetLatestMessageID(const std::string&, const std::string&) override {
    return parlo::util::fail(parlo::util::Error("not used by the service"));
  }
};

// Wires the service to the fixture's fakes; the tests steer those fakes and reach the service
// through messages_.
class MessageServiceTest : public SendServiceTest {
 protected:
  void SetUp() override {
    // Must run first, because the lines below read members that belong to the base fixture.
    SendServiceTest::SetUp();
    workDir_ = logDir_ / "work";
    MessageServiceDeps d;
    // The instance id is ignored and client_ is read at the time of the call, so every instance
    // gets whichever client the fixture holds then.
    d.clientPointer = [this](const std::string&) -> std::shared_ptr<parlo_service::InstanceClient> { return client_; };
    d.messageRepository = &repo_;
    d.parloService = &runtime_;
    d.loggerWrapper = loggers_.get();
    d.clock = &clock_;
    d.workDir = workDir_.string();
    messages_ = NewMessageService(std::move(d));
  }
  std::filesystem::path workDir_;
  FakeRepository repo_;
  // Declared after the repository, so it is destroyed first and never holds a pointer to a dead
  // one.
  std::unique_ptr<MessageService> messages_;
};

TEST_F(MessageServiceTest, AReactionNamesItsTargetAndRemoveWithdrawsIt) {
  ReactStruct r{"120363025246125486@g.us", "remove", "3EB0TARGET", false, "+5511911112222@s.whatsapp.net"};
  auto sent = messages_->React(r, inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto& reaction = client_->sent.at(0).reactionmessage();
  // Checks presence as well as value: the empty text must be set explicitly, not merely read back
  // as the default of an unset field.
  EXPECT_TRUE(reaction.has_text());
  EXPECT_EQ(reaction.text(), "");
  EXPECT_EQ(reaction.key().remotejid(), "120363025246125486@g.us");
  EXPECT_EQ(reaction.key().participant(), "5511911112222@s.whatsapp.net") << "one leading + dropped";
  EXPECT_FALSE(reaction.key().fromme());
  EXPECT_EQ(reaction.key().id(), "3EB0TARGET");
  EXPECT_GT(reaction.sendertimestampms(), 0);
  EXPECT_EQ(sent->Info.Type, "ReactionMessage");
  EXPECT_TRUE(sent->Info.IsGroup);
  EXPECT_EQ(sent->Info.ID, "3EB0LIBRARY") << "the library chooses the id";
  // The service leaves this unset, and the JSON form must show it as null and not drop the key.
  EXPECT_EQ(sent->MessageContextInfo, nullptr);
  EXPECT_TRUE(sendmessage::toJson(*sent).at("MessageContextInfo").is_null());

  r.Reaction = "\xf0\x9f\x91\x8d";
  r.Participant = "";
  r.FromMe = true;
  ASSERT_TRUE(messages_->React(r, inst_));
  // Text other than "remove" passes through unchanged.
  EXPECT_EQ(client_->sent.back().reactionmessage().text(), r.Reaction);
  // An empty participant leaves the field unset rather than set to an empty text.
  EXPECT_FALSE(client_->sent.back().reactionmessage().key().has_participant());
  EXPECT_TRUE(client_->sent.back().reactionmessage().key().fromme());

  r.Id = "";
  auto missing = messages_->React(r, inst_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing id in payload");

  r.Id = "X";
  // The number is checked before the id, and the refusal comes from parsing the address.
  r.Number = "not a number";
  auto bad = messages_->React(r, inst_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid phone number");
}

TEST_F(MessageServiceTest, ComposingIsRefreshedEveryFiveSecondsForAtMostAMinute) {
  // The 12 s delay is no multiple of 5 s, so the last slice is a short one: the state is sent at
  // 0, 5 and 10 s and paused at 12 s.
  ChatPresenceStruct p{"5511988887777@s.whatsapp.net", "composing", false, 12000};
  ASSERT_TRUE(messages_->ChatPresence(p, inst_));
  const std::string chat = "5511988887777@s.whatsapp.net";
  EXPECT_EQ(client_->recorded(),
            (std::vector<std::string>{"Presence available", "ChatPresence " + chat + " composing",
                                      "ChatPresence " + chat + " composing", "ChatPresence " + chat + " composing",
                                      "ChatPresence " + chat + " paused"}));
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{5s, 5s, 2s}));

  p.Delay = 90000;
  p.IsAudio = true;
  ASSERT_TRUE(messages_->ChatPresence(p, inst_));
  std::chrono::milliseconds total{0};
  auto w = waits();
  // The waits of both calls pile up in one list, so the sum starts after the three from the first
  // call. The requested 90 s must come out as 60 s.
  for (size_t i = 3; i < w.size(); ++i) total += w[i];
  EXPECT_EQ(total, 60s);
  EXPECT_EQ(client_->recorded().back(), "ChatPresence " + chat + " paused audio");

  // Cleared so that the count below covers only the next call: one availability notice and one
  // chat state.
  client_->calls.clear();
  p = {"5511988887777@s.whatsapp.net", "paused", false, 5000};
  auto t = messages_->ChatPresence(p, inst_);
  ASSERT_TRUE(t);
  EXPECT_EQ(client_->recorded().size(), 2u) << "another state is sent once, without a wait";
  EXPECT_NE(*t, parlo::types::Time().RFC3339()) << "a real time";

  client_->presenceError = parlo::util::Error("not logged in");
  auto failed = messages_->ChatPresence(p, inst_);
  ASSERT_FALSE(failed);
  // The client's own error text reaches the caller unchanged here, unlike in the receipt
  // operations.
  EXPECT_EQ(failed.error().message(), "not logged in");
}

TEST_F(MessageServiceTest, ReadAndPlayedReceiptsNameTheChatAndHideTheCause) {
  // The leading plus must be gone from the recorded chat address, which shows that receipts
  // normalise the number too.
  MarkReadStruct m{{"A1", "A2"}, "+5511988887777@s.whatsapp.net"};
  ASSERT_TRUE(messages_->MarkRead(m, inst_));
  ASSERT_TRUE(messages_->MarkPlayed(m, inst_));
  const std::string chat = "5511988887777@s.whatsapp.net";
  EXPECT_EQ(client_->recorded(),
            (std::vector<std::string>{"MarkRead A1 A2 chat=" + chat + " sender=" + chat,
                                      "MarkRead A1 A2 chat=" + chat + " sender=" + chat + " type=played"}));
  client_->markError = parlo::util::Error("websocket not connected");
  auto r = messages_->MarkRead(m, inst_);
  ASSERT_FALSE(r);
  // The text differs from the injected error: callers see which operation failed, not why.
  EXPECT_EQ(r.error().message(), "error marking message as read");
  r = messages_->MarkPlayed(m, inst_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error marking message as played");
}

TEST_F(MessageServiceTest, ADownloadAnswersTheLastPresentMediumAsADataURL) {
  client_->media["/i"] = "IMG";
  // Both parts carry content, so the test can tell which one is returned and that both were
  // fetched.
  client_->media["/d"] = "%PDF";
  auto m = std::make_shared<WAWebProtobufsE2E::Message>();
  m->mutable_imagemessage()->set_directpath("/i");
  m->mutable_imagemessage()->set_mimetype("image/jpeg");
  m->mutable_documentmessage()->set_directpath("/d");
  m->mutable_documentmessage()->set_mimetype("application/pdf");
  auto r = messages_->DownloadMedia({m}, inst_);
  ASSERT_TRUE(r) << r.error().message();
  // The four bytes "%PDF" encode to eight characters, two of them padding, behind the document's
  // own type.
  EXPECT_EQ(r->first, "data:application/pdf;base64,JVBERg==");
  EXPECT_EQ(client_->recorded(), (std::vector<std::string>{"Download /i", "Download /d"}));
  struct stat st {};
  ASSERT_EQ(::stat((workDir_ / "files" / ("user_" + inst_.Id)).c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0751u);

  auto text = std::make_shared<WAWebProtobufsE2E::Message>();
  text->set_conversation("hi");
  auto none = messages_->DownloadMedia({text}, inst_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid media type");

  auto nomime = std::make_shared<WAWebProtobufsE2E::Message>();
  // The path leads to stored content, so the download itself can succeed and the missing type is
  // what fails the call.
  nomime->mutable_audiomessage()->set_directpath("/i");
  EXPECT_FALSE(messages_->DownloadMedia({nomime}, inst_)) << "no MIME type, no data URL";

  client_->downloadError = parlo::util::Error("hash mismatch");
  auto failed = messages_->DownloadMedia({m}, inst_);
  ASSERT_FALSE(failed);
  // The image comes first in the table, so its download fails first and the document is never
  // tried.
  EXPECT_EQ(failed.error().message(), "Failed to download image hash mismatch");
}

TEST_F(MessageServiceTest, AStatusLookupSeesOnlyTheCallersRows) {
  // The same message id under another instance must stay invisible, while the recorded lookup
  // proves that the caller's instance id was used.
  repo_.rows.push_back({"u1", "other-instance", "M1", "t", "Read", "5511", ""});
  auto r = messages_->GetMessageStatus({"M1"}, inst_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->first);
  EXPECT_EQ(repo_.lookups, std::vector<std::string>{inst_.Id + " M1"});
  // With a row for each instance under one id, the status tells which row came back.
  repo_.rows.push_back({"u2", inst_.Id, "M1", "t", "Delivered", "5511", ""});
  r = messages_->GetMessageStatus({"M1"}, inst_);
  ASSERT_TRUE(r && r->first);
  EXPECT_EQ(r->first->Status, "Delivered");
}

TEST_F(MessageServiceTest, DeleteAndEditNameTheAccountsOwnMessage) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto del = messages_->DeleteMessageEveryone({"+5511988887777@s.whatsapp.net", "3EB0MINE"}, inst_);
  ASSERT_TRUE(del) << del.error().message();
  const auto& revoke = client_->sent.back().protocolmessage();
  EXPECT_EQ(revoke.key().remotejid(), "5511988887777@s.whatsapp.net");
  // The service passes no sender, and the built key must then say the message is the account's
  // own.
  EXPECT_TRUE(revoke.key().fromme());
  EXPECT_EQ(revoke.key().id(), "3EB0MINE");
  EXPECT_EQ(client_->recorded().back(), "SendMessage 5511988887777@s.whatsapp.net");

  auto edit = messages_->EditMessage({"5511988887777@s.whatsapp.net", "new text", "3EB0MINE"}, inst_);
  ASSERT_TRUE(edit) << edit.error().message();
  // The edit arrives wrapped: the outer edited message holds a protocol message, and that one
  // holds the new content.
  const auto& p = client_->sent.back().editedmessage().message().protocolmessage();
  EXPECT_EQ(p.editedmessage().extendedtextmessage().text(), "new text");
  // The exact text depends on the UTC zone set above and on the fixed time in the fake's response.
  EXPECT_EQ(edit->timestamp, "2023-11-14 22:13:20 +0000 UTC");

  auto bad = messages_->EditMessage({"nonsense", "x", "y"}, inst_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid phone number");
  client_->sendErrors = {parlo::util::Error("server returned error 404")};
  del = messages_->DeleteMessageEveryone({"5511988887777@s.whatsapp.net", "x"}, inst_);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "server returned error 404");
}

// 500000000 ns must shrink to ".5", and a whole second must leave no dot at all.
TEST(LocalTimeText, WritesTheFractionOnlyWhenThereIsOne) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(localTimeText(parlo::types::Time::Unix(1700000000, 500000000)), "2023-11-14 22:13:20.5 +0000 UTC");
  EXPECT_EQ(localTimeText(parlo::types::Time::Unix(1700000000)), "2023-11-14 22:13:20 +0000 UTC");
}

TEST_F(MessageServiceTest, ADisconnectedClientFailsEveryOperationAtOnce) {
  client_->connected = false;
  // The number is valid, so the error can only come from the client check.
  auto r = messages_->MarkRead({{"A"}, "5511988887777"}, inst_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client disconnected");
  // The runtime saw no call, so the operation fails at once instead of trying to bring the client
  // back.
  EXPECT_TRUE(runtime_.recorded().empty()) << "no reconnect from the message routes";
}

}  // namespace
}  // namespace meridian::message
