// Received nodes other than a plain message, on the reception fixture: channel posts, receipts
// of every kind, read marks, and what the own phone sends (recovery answers, history chunks).
#include <gtest/gtest.h>

#include "testing/parlo/reception_test_support.h"

namespace parlo {
namespace {

// The fixture, its helpers and the names the reception tests share.
using namespace testsupport::reception;
using testsupport::Sender;  // the Signal-library sender, not the client's part of that name

// N1 carries its message as serialized bytes in a plaintext child, with no encrypted payload, and
// N2 has no children at all. Both must be acknowledged with error 0, but only N1 may become a
// message event, and N1 must not get a receipt.
TEST_F(ReceptionTest, AChannelPostIsDispatchedUnencryptedAndOnlyAcknowledged) {
  auto alice = connect("4915000");
  const JID channel = types::NewJID("120363000000000009", types::NewsletterServer);
  relay_.SendMessage(channel, alice->jid,
                     Node{"message",
                          {{"id", std::string("N1")}, {"server_id", std::string("42")}},
                          std::vector<Node>{{"plaintext", {}, serialize(text("news"))},
                                            {"meta", {{"msg_edit_t", std::string("1700000000123")}}, {}}}});
  relay_.SendMessage(channel, alice->jid, Node{"message", {{"id", std::string("N2")}}, {}});
  auto post = waitMessage(*alice, "N1");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Message->conversation(), "news");
  EXPECT_EQ(post->Info.Chat, channel);
  // The server id travels as the text "42" and has to come out as a number. The edit time in the
  // meta child is milliseconds, not seconds, hence UnixMilli below.
  EXPECT_EQ(post->Info.ServerID, 42);
  ASSERT_TRUE(post->NewsletterMeta);
  EXPECT_EQ(post->NewsletterMeta->EditTS, types::Time::UnixMilli(1700000000123));
  // Waiting for both acknowledgements comes before the checks for absence. Once N2 is acknowledged
  // the client has reached that node, so a count of zero events for it means something.
  for (const char* id : {"N1", "N2"}) {
    auto ack = ackFrom(*alice, id);
    ASSERT_TRUE(ack) << id;
    EXPECT_EQ(ack->error, 0);
  }
  EXPECT_EQ(messagesWithID(*alice, "N2"), 0u);
  for (const auto& r : relay_.Receipts()) EXPECT_NE(r.node.AttrGetter().OptionalString("id"), "N1");
}

// Table-driven: the nodes are delivered first, then their acknowledgements are awaited, then the
// events are collected and matched to the table by their first message ID. The retry and grouped
// forms are checked apart because their expected events do not fit the table.
TEST_F(ReceptionTest, IncomingReceiptsOfEveryKindBecomeReceiptEvents) {
  auto alice = connect("4915000");
  const JID bob = types::NewJID("4916000", types::DefaultUserServer);
  // Bob's address gets a device so that the checks can tell the two event fields apart: Sender
  // keeps device 3, while Chat is the same user without a device.
  JID bobPhone = bob;
  bobPhone.Device = 3;
  const JID group = types::NewJID("120363000000000003", types::GroupServer);
  auto item = [](const char* id) { return Node{"item", {{"id", std::string(id)}}, {}}; };
  // A null type leaves the attribute out altogether. That is the plain delivery receipt, whose
  // event must show an empty Type.
  auto receipt = [&](const char* id, const char* type) {
    Node n{"receipt", {{"from", bobPhone}, {"id", std::string(id)}, {"t", std::string("1700000000")}}, {}};
    if (type != nullptr) n.Attrs.Set("type", std::string(type));
    return n;
  };
  struct Case {
    Node node;
    std::string type;
    std::vector<std::string> ids;
  };
  std::vector<Case> cases;
  // The ID is built from the type, for example R-played for "played", so that every case can be
  // found again by its own first ID.
  for (const char* type : {"read", "read-self", "played", "sender", "inactive", "peer_msg", "server-error"})
    cases.push_back({receipt((std::string("R-") + type).c_str(), type), type, {std::string("R-") + type}});
  cases.push_back({receipt("R-delivered", nullptr), "", {"R-delivered"}});
  // A list child adds further IDs behind the node's own one. The event must name R-list first and
  // then L2, L3 and L4 in the order of the items.
  Node listed = receipt("R-list", "read");
  listed.Content = std::vector<Node>{{"list", {}, std::vector<Node>{item("L2"), item("L3"), item("L4")}}};
  cases.push_back({listed, "read", {"R-list", "L2", "L3", "L4"}});
  // With a second child beside the list, the list is not taken: X2 must not appear and the event
  // names R-mixed alone.
  Node mixed = receipt("R-mixed", "read");
  mixed.Content = std::vector<Node>{{"list", {}, std::vector<Node>{item("X2")}}, {"other", {}, {}}};
  cases.push_back({mixed, "read", {"R-mixed"}});

  for (auto& c : cases) relay_.Deliver(alice->jid, c.node);
  // A retry receipt is an event as well (its resend is the retry protocol's).
  relay_.Deliver(alice->jid, receipt("R-retry", "retry"));
  // The grouped form: one event per reader of each participants child.
  Node grouped{"receipt",
               {{"from", group},
                {"id", std::string("R-grouped")},
                {"t", std::string("1700000000")},
                {"type", std::string("read")}},
               std::vector<Node>{
                   {"participants",
                    {{"key", std::string("K1")}},
                    std::vector<Node>{{"user", {{"jid", bob}, {"t", std::string("1700000001")}}, {}},
                                      {"user",
                                       {{"jid", types::NewJID("4917000", types::DefaultUserServer)},
                                        {"t", std::string("1700000002")}},
                                       {}}}},
                   {"participants",
                    {{"key", std::string("K2")}},
                    std::vector<Node>{{"user", {{"jid", bob}, {"t", std::string("1700000003")}}, {}},
                                      {"user", {{"jid", std::string("not a jid")}}, {}}}},
               }};
  // Two participants children with two users each make three events, since one user has an address
  // that does not parse. The events carry K1 or K2 as their message ID and the reader's own time,
  // not the ID and time of the outer node.
  relay_.Deliver(alice->jid, grouped);
  // A group receipt without participant and without readers cannot be parsed, and is still
  // acknowledged.
  relay_.Deliver(alice->jid,
                 Node{"receipt", {{"from", group}, {"id", std::string("R-empty")}, {"t", std::string("1")}}, {}});

  ASSERT_TRUE(ackFrom(*alice, "R-empty"));
  for (const char* id : {"R-grouped", "R-retry"}) ASSERT_TRUE(ackFrom(*alice, id));
  // The first ID of a case is the ID of its node, and that is what the acknowledgement refers to.
  // The listed IDs such as L2 are not acknowledged separately here.
  for (auto& c : cases) ASSERT_TRUE(ackFrom(*alice, c.ids.front()));
  // The table holds seven typed receipts plus the delivered, listed and mixed ones, so 10 + 1 + 3
  // = 14 events. R-empty adds none because it cannot be parsed.
  const size_t expected = cases.size() + 1 + 3;  // the table, the retry, three grouped readers
  std::vector<events::Receipt> got;
  // Acknowledgements do not prove that the events are out, so the list is read afresh on every
  // poll until 14 are there. The exact comparison afterwards catches surplus events as well as a
  // timeout with too few.
  eventually(
      [&] {
        got = all<events::Receipt>(alice->events);
        return got.size() >= expected;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
  EXPECT_EQ(got.size(), expected);
  // Looks an event up by its first message ID only and returns a pointer into got, which therefore
  // must not change while the result is in use. K1 occurs twice, so the grouped events are counted
  // in a loop of their own instead.
  auto find = [&](const std::string& id) -> const events::Receipt* {
    for (const auto& r : got) {
      if (!r.MessageIDs.empty() && r.MessageIDs.front() == id) return &r;
    }
    return nullptr;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ids.front());
    const auto* r = find(c.ids.front());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Type, c.type);
    EXPECT_EQ(r->MessageIDs, c.ids);
    EXPECT_EQ(r->Sender, bobPhone);
    EXPECT_EQ(r->Chat, bob);
    EXPECT_EQ(r->Timestamp, types::Time::Unix(1700000000));
  }
  ASSERT_NE(find("R-retry"), nullptr);
  EXPECT_EQ(find("R-retry")->Type, "retry");
  // K1 has two readers with valid addresses and gives two events. K2 gives one, from Bob, stamped
  // 1700000003 from his user node and not 1700000000 from the receipt around it.
  size_t k1 = 0, k2 = 0;
  for (const auto& r : got) {
    if (r.MessageIDs == std::vector<std::string>{"K1"}) ++k1;
    if (r.MessageIDs == std::vector<std::string>{"K2"}) {
      ++k2;
      EXPECT_EQ(r.Sender, bob);
      EXPECT_EQ(r.Timestamp, types::Time::Unix(1700000003));
    }
    EXPECT_NE(r.MessageIDs.front(), "R-grouped");
  }
  EXPECT_EQ(k1, 2u);
  EXPECT_EQ(k2, 1u);  // the malformed reader is skipped
  // The acknowledgement of a receipt leaves before the receipt is parsed, so the last one's
  // warning may still be on its way when every event is in.
  eventually([&] { return alice->log->count("Failed to parse receipt") != 0; }, std::chrono::seconds(20),
             std::chrono::milliseconds(10));
  EXPECT_GE(alice->log->count("Failed to parse receipt"), 1u);
}

// Follows MarkRead from the call to the node at the relay and on to the event at the other client.
// After that come the group and channel forms, and finally the arguments that are refused.
TEST_F(ReceptionTest, MarkReadSendsOneReceiptListingTheFurtherIDs) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  const auto t = types::Time::Unix(1700000100);
  // The first ID becomes the id attribute of the receipt and the others become items of its list
  // child: "a" is the id, "b" and "c" are listed. The chat is passed without a device, the author
  // with one.
  ASSERT_TRUE(alice->client->MarkRead({}, {"a", "b", "c"}, t, bob->jid.ToNonAD(), bob->jid));
  auto sent = receiptFrom(*alice, "a");
  ASSERT_TRUE(sent);
  auto ag = sent->node.AttrGetter();
  EXPECT_EQ(ag.OptionalString("type"), "read");
  EXPECT_EQ(ag.OptionalString("t"), "1700000100");
  EXPECT_FALSE(sent->node.Attrs.Find("participant"));  // one-to-one chat
  const auto& list = sent->node.GetChildByTag({"list"});
  // Asserted rather than expected, because the two lines below index into the children and would
  // read past the end of a shorter list.
  ASSERT_EQ(list.GetChildren().size(), 2u);
  EXPECT_EQ(list.GetChildren()[0].AttrGetter().OptionalString("id"), "b");
  EXPECT_EQ(list.GetChildren()[1].AttrGetter().OptionalString("id"), "c");
  // Bob's client puts the IDs together again, the attribute first and then the list items, so the
  // event has the same order as the call.
  auto seen = bob->events.waitFor<events::Receipt>();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->MessageIDs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen->Type, "read");

  // In a group the author goes without device; "played" stays what it is.
  const JID group = types::NewJID("120363000000000004", types::GroupServer);
  // The last argument overrides the receipt type, which was "read" in the call above that left it
  // out. With a single ID there is nothing to list, so no list child may be written.
  ASSERT_TRUE(alice->client->MarkRead({}, {"g1"}, t, group, bob->jid, {std::string(types::ReceiptTypePlayed)}));
  auto played = receiptFrom(*alice, "g1");
  ASSERT_TRUE(played);
  EXPECT_EQ(played->node.AttrGetter().OptionalString("type"), "played");
  EXPECT_EQ(played->node.AttrGetter().OptionalJIDOrEmpty("participant"), bob->jid.ToNonAD());
  EXPECT_FALSE(played->node.GetOptionalChildByTag({"list"}).found);

  // A channel read becomes read-self.
  const JID channel = types::NewJID("120363000000000005", types::NewsletterServer);
  // No type is passed and the author is empty, so the change of type follows from the channel
  // address alone.
  ASSERT_TRUE(alice->client->MarkRead({}, {"n1"}, t, channel, JID{}));
  auto self = receiptFrom(*alice, "n1");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->node.AttrGetter().OptionalString("type"), "read-self");

  // Bad arguments come back as an error result. An empty ID list is refused, and so is more than
  // one receipt type; each message is compared in full.
  auto none = alice->client->MarkRead({}, {}, t, bob->jid, JID{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no message IDs specified");
  auto two = alice->client->MarkRead({}, {"x"}, t, bob->jid, JID{}, {"read", "played"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "too many receipt types specified");
}

// ---- the parts that need no connection --------------------------------------------------------

TEST_F(ReceptionTest, ARecoveryAnswerOfThePrimaryPhoneRestoresTheCollection) {
  auto alice = connect("4915000");
  // Device 0 of the same account plays the primary phone. The recovery answers below are encrypted
  // by it over the session set up here.
  auto phone = connect("4915000", 0);
  establish(*phone, alice->jid);
  const Bytes keyID{0, 0, 0, 0, 0xA1, 0xB2};
  // The sync key is stored before any answer arrives, under the same ID that the mutation record
  // names further down.
  ASSERT_TRUE(alice->client->Store->AppStateKeys()->PutAppStateSyncKey({}, keyID, {Bytes(32, 0x42), {}, 1}));

  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery rec;
  rec.mutable_version()->set_version(3);
  rec.set_collectionname("regular_low");
  rec.set_collectionlthash(std::string(128, '\x05'));
  auto* r = rec.add_mutationrecords();
  // The index is a JSON array of the action name and the chat it applies to. This is why the pin
  // is later looked up in the settings of 4916001.
  r->mutable_value()->set_index(R"(["pin_v1","4916001@s.whatsapp.net"])");
  // This is the version of the single value, not of the collection. The stored state must take
  // version 3 from the snapshot, so the two numbers are kept different on purpose.
  r->mutable_value()->set_version(5);
  r->mutable_value()->mutable_value()->mutable_pinaction()->set_pinned(true);
  r->set_keyid(std::string(keyID.begin(), keyID.end()));
  r->set_mac(std::string(32, '\x09'));
  // Wraps the snapshot in a peer data response and sends it from the phone, using the given ID
  // both for the node and for the request it answers. Both calls send the same snapshot, so they
  // differ only in that ID.
  auto answer = [&](const std::string& id) {
    E2E::Message m;
    auto* pm = m.mutable_protocolmessage();
    pm->set_type(E2E::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
    auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
    resp->set_peerdataoperationrequesttype(E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
    resp->set_stanzaid(id);
    resp->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(
        rec.SerializeAsString());
    relay_.SendMessage(
        phone->jid, alice->jid,
        Node{"message", {{"id", id}}, std::vector<Node>{encNode(Sender{phone->client}.encrypt(alice->jid, m))}});
  };

  answer("REC1");
  auto done = waitMatching<events::AppStateSyncComplete>(
      alice->events, [](const events::AppStateSyncComplete& e) { return e.Recovery; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Name, "regular_low");
  EXPECT_EQ(done->Version, 3u);
  // The event is awaited before the store is read. Version and hash must be those of the snapshot,
  // whose hash is filled with 0x05, and the pin in its record must have reached the chat settings.
  auto stored = alice->client->Store->AppState()->GetAppStateVersion({}, "regular_low");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Version, 3u);
  EXPECT_EQ(stored->Hash[0], 0x05);
  auto pinned =
      alice->client->Store->ChatSettings()->GetChatSettings({}, types::NewJID("4916001", types::DefaultUserServer));
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->Pinned);

  // The second answer offers version 3 while version 3 is stored. Equal counts as not newer, so it
  // is ignored with a log line and the number of completion events stays at one.
  answer("REC2");
  eventually([&] { return alice->log->count("Ignoring app state recovery response for REC2") != 0; },
             std::chrono::seconds(10));
  EXPECT_EQ(alice->log->count(
                "Ignoring app state recovery response for REC2 as current version 3 is newer than or equal to recovery "
                "version 3"),
            1u);
  EXPECT_EQ(alice->events.count<events::AppStateSyncComplete>(), 1u);
}

// The phone uploads two encoded chunks to a media server and announces each in a message to
// Alice's client, which has to download, inflate and decode them. One chunk exceeds the configured
// bound and must be refused without stopping the other.
TEST_F(ReceptionTest, HistoryChunksFromTheOwnPhoneAreFetchedInflatedWithinBoundsDecodedAndDispatched) {
  auto m = peer::MediaServer::Start();
  ASSERT_TRUE(m) << m.error().message();
  std::shared_ptr<peer::MediaServer> media = std::move(*m);
  serveOptions_.media = media;
  auto alice = connect("4915000");
  socket::HTTPClient http;
  // The download client is told to trust the certificate authorities of the test's own media
  // server; without them it could not verify the connection.
  http.TrustedCAs = media->TrustedCAs();
  alice->client->SetMediaHTTPClient(http);
  // The bound applies to the size after inflating, and its value of 65536 turns up again in the
  // log text checked below.
  alice->client->MaxHistorySyncBytes = 64 * 1024;
  auto phone = connect("4915000", 0);
  establish(*phone, alice->jid);

  // A chunk of history: one conversation whose message carries its secret, and a push name
  // chunk over the size bound.
  WAWebProtobufsHistorySync::HistorySync chunk;
  chunk.set_synctype(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
  chunk.set_chunkorder(1);
  auto* conv = chunk.add_conversations();
  const JID bob = types::NewJID("4916000", types::DefaultUserServer);
  conv->set_id(bob.String());
  auto* web = conv->add_messages()->mutable_message();
  web->mutable_key()->set_id("HIST1");
  web->mutable_key()->set_remotejid(bob.String());
  // The key names only Bob's chat, with no participant, so the secret is later looked up with Bob
  // as both chat and sender under the ID HIST1.
  web->set_messagesecret(std::string(32, 's'));
  WAWebProtobufsHistorySync::HistorySync big;
  big.set_synctype(WAWebProtobufsHistorySync::HistorySync::PUSH_NAME);
  // The names alone take 2000 * 40 = 80000 bytes, which is already over the bound of 65536. The
  // IDs are padded to five digits, so i = 7 gives 4917000007.
  for (int i = 0; i < 2000; ++i) {
    auto* p = big.add_pushnames();
    p->set_id(fmt::format("49170{:05}@s.whatsapp.net", i));
    p->set_pushname(std::string(40, 'n'));
  }
  // Returns the notification that tells the client where to fetch the chunk. The checks are EXPECT
  // because a lambda returning a value cannot use ASSERT; after a failed upload the caller gets an
  // empty notification.
  auto upload = [&](const google::protobuf::Message& record) {
    std::string encoded;
    EXPECT_TRUE(record.SerializeToString(&encoded));
    auto notif = peer::UploadHistoryChunk(*media, util::asBytes(encoded));
    EXPECT_TRUE(notif) << notif.error().message();
    return notif ? *notif : E2E::HistorySyncNotification{};
  };
  const auto tooLarge = upload(big);
  const auto fits = upload(chunk);
  // Guards the test itself: if the record were within the bound, its refusal would prove nothing.
  ASSERT_GT(big.ByteSizeLong(), 64u * 1024);
  // Sends the notification as a message from the phone and waits for its event before returning,
  // so that two calls in a row are received one after the other.
  auto send = [&](const std::string& id, const E2E::HistorySyncNotification& notif) {
    E2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(E2E::ProtocolMessage_Type_HISTORY_SYNC_NOTIFICATION);
    *pm->mutable_historysyncnotification() = notif;
    relay_.SendMessage(phone->jid, alice->jid,
                       Node{"message",
                            {{"id", id}, {"type", std::string("protocol")}, {"category", std::string("peer")}},
                            std::vector<Node>{encNode(Sender{phone->client}.encrypt(alice->jid, msg))}});
    ASSERT_TRUE(waitMessage(*alice, id));
  };
  // The oversized chunk goes first, so the history event of the second one also shows that a
  // refusal does not stop later downloads.
  send("HISTBIG", tooLarge);
  send("HIST", fits);

  auto got = alice->events.waitFor<events::HistorySync>();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Data);
  EXPECT_EQ(got->Data->synctype(), WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
  ASSERT_EQ(got->Data->conversations_size(), 1);
  EXPECT_EQ(got->Data->conversations(0).messages(0).message().key().id(), "HIST1");
  // The over-large chunk was refused before the good one, and is the only thing refused.
  EXPECT_EQ(alice->events.count<events::HistorySync>(), 1u);
  EXPECT_EQ(alice->log->count("Failed to download history sync: failed to decompress: inflated payload larger than "
                              "65536 bytes"),
            1u);
  // The fetched blob is deleted from the media hosts; the refused one is kept.
  eventually([&] { return !media->Get(fits.directpath()); }, std::chrono::seconds(10));
  // The poll above only waits and its result is dropped. This check is the one that fails if the
  // blob is still there after ten seconds.
  EXPECT_FALSE(media->Get(fits.directpath()));
  EXPECT_TRUE(media->Get(tooLarge.directpath()));
  // Its message secret is stored in the background beside the event.
  Bytes secret;
  std::string lookupError;
  // Polls until the secret is there. A lookup that succeeds without a secret means it is not
  // stored yet, so polling goes on; a lookup error ends the wait at once and keeps its text for
  // the assertion below.
  eventually(
      [&] {
        auto s = alice->client->Store->MsgSecrets()->GetMessageSecret({}, bob, bob, "HIST1");
        if (!s) {
          lookupError = s.error().message();
          return true;
        }
        secret = s->Secret.value_or(Bytes{});
        return !secret.empty();
      },
      std::chrono::seconds(10));
  ASSERT_EQ(lookupError, "");
  EXPECT_EQ(secret, Bytes(32, 's'));
  // The phone is told each chunk arrived.
  EXPECT_TRUE(relay_.WaitReceipt([&](const auto& r) {
    return r.from == alice->jid && r.node.AttrGetter().OptionalString("type") == "hist_sync";
  }));
}

}  // namespace
}  // namespace parlo
