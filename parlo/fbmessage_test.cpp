// Version-3 (consumer-application) messages between linked test accounts through the protocol
// test peer's relay: what one client sends in the three nested layers the others decrypt,
// decode and check against the franking tag that travelled beside the ciphertext.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "parlo/fbmessage.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internals.h"
#include "parlo/proto/instamadilloAddMessage/sub.h"
#include "parlo/proto/waArmadilloApplication/sub.h"
#include "parlo/proto/waConsumerApplication/sub.h"
#include "parlo/proto/waMultiDevice/sub.h"
#include "parlo/util/digest.h"
#include "testing/eventually.h"
#include "testing/parlo/send_test_support.h"
#include "testing/parlo/signal_test_support.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

using meridian::testing::eventually;

namespace parlo {
namespace {

using binary::Node;
namespace peer = meridian::testing::peer;
using testsupport::pn;
using types::JID;
using util::Bytes;
namespace CA = WAConsumerApplication;
namespace E2E = WAWebProtobufsE2E;
namespace App = WAMsgApplication;
namespace Transport = WAMsgTransport;
namespace events = types::events;

// The mutable_ accessors create each level on the way down, so setting the text alone marks
// payload, content and message text as present.
CA::ConsumerApplication textMessage(const std::string& body) {
  CA::ConsumerApplication m;
  m.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(body);
  return m;
}

// Wraps a copy of the message, so a test may go on changing its own object afterwards, as the
// group test does with its image. The concrete type is kept, which is what as<T>() on the result
// looks for.
template <class T>
armadillo::RealMessageApplicationSub sub(const T& m) {
  return armadillo::RealMessageApplicationSub(std::make_shared<const T>(m));
}

std::string bytesText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function without a
// value and so only compile in void functions.
Bytes serialised(const google::protobuf::Message& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return util::toBytes(s);
}

// Null when the node holds children or nothing instead of bytes. The pointer leads into the node,
// so it must not be used after the node is gone.
const Bytes* contentBytes(const Node& n) { return std::get_if<Bytes>(&n.Content); }

// Joins the two ends of a send by message ID: tagOf and envelopeFor read the node that went over
// the wire, while waitFB, fbWithID and expectTagVerifies look at the events a receiving account
// collected.
class FBMessageTest : public testsupport::RelayFixture {
 protected:
  // The metadata record is not just input: the client writes the franking key of the message into
  // the caller's object, and a second send with the same object overwrites it.
  Client::SendOutcome sendFB(Account& from, const JID& to, const armadillo::RealMessageApplicationSub& msg,
                             App::MessageApplication_Metadata* metadata = nullptr) {
    return from.client->SendFBMessage({}, to, msg, metadata);
  }

  // The first FBMessage of that id the account took in.
  static std::optional<events::FBMessage> waitFB(Account& a, const std::string& id) {
    // Polls every 10 ms for up to 20 seconds and ignores the outcome of the wait itself, so an
    // empty optional is the only sign of a timeout and callers have to assert on it. The event is
    // copied out, which keeps it usable while more events come in.
    std::optional<events::FBMessage> found;
    eventually(
        [&] {
          for (auto& m : all<events::FBMessage>(a.events)) {
            if (m.Info.ID == id) {
              found = m;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10));
    return found;
  }

  // Counts what is there now, without waiting. A count of 0 therefore means something only after
  // the caller has waited for a sign that the message was handled, such as its ack or receipt.
  static size_t fbWithID(Account& a, const std::string& id) {
    size_t n = 0;
    for (const auto& m : all<events::FBMessage>(a.events)) n += m.Info.ID == id ? 1 : 0;
    return n;
  }

  // A missing tag comes back as empty bytes instead of failing here; the 32-byte check in
  // expectTagVerifies is what then reports it.
  static Bytes tagOf(const Node& message) {
    const auto* tag = contentBytes(message.GetChildByTag({"franking", "franking_tag"}));
    return tag ? *tag : Bytes{};
  }

  // The receiver's check of the tag: HMAC-SHA256 under the franking key that came inside the
  // encrypted application layer, over the application bytes exactly as they arrived.
  static void expectTagVerifies(const events::FBMessage& m, const Bytes& tag) {
    // A failed ASSERT leaves only this helper, not the calling test. The two checks protect the
    // dereferences below.
    ASSERT_TRUE(m.FBApplication);
    ASSERT_TRUE(m.Transport);
    const std::string& key = m.FBApplication->metadata().frankingkey();
    EXPECT_EQ(key.size(), 32u);
    // Taken from the transport and not by serialising FBApplication again: protobuf does not
    // promise the same bytes twice, and one changed byte gives a different HMAC.
    const auto& appBytes = m.Transport->payload().applicationpayload().payload();
    EXPECT_EQ(frankingTag(util::asBytes(key), util::asBytes(appBytes)), tag);
    EXPECT_EQ(tag.size(), 32u);
  }

  // Finds the "enc" node inside the "to" entry of exactly this device, device number included.
  // Null means the message was not encrypted for it, which some tests expect for the sending
  // device. The pointer leads into the message, so the message must outlive it.
  static const Node* envelopeFor(const Node& message, const JID& device) {
    for (const auto& to : message.GetChildByTag({"participants"}).GetChildren()) {
      if (to.AttrGetter().OptionalJIDOrEmpty("jid") == device) return &to.GetChildren().front();
    }
    return nullptr;
  }
};

// One send is followed through four places: the node on the wire, the recipient's event, the copy
// for the sender's other device, and the records kept for retries. A second send with the same
// metadata then shows what must be fresh for each message.
TEST_F(FBMessageTest, ADirectMessageArrivesWithAFrankingTagThatVerifies) {
  auto alice = connect("4915000", 7);
  // Same user as alice under another device number, so it stands for her second linked device.
  auto alice2 = connect("4915000", 8);
  auto bob = connect("4916000", 7);
  // A send is addressed to the user, not to one device: a JID with a device part is refused with
  // ErrRecipientADJID, as the test of failing sends shows.
  const JID chat = bob->jid.ToNonAD();

  // Switched on before the send, because the stored row of this message is read back further down.
  alice->client->UseRetryMessageStore = true;
  App::MessageApplication_Metadata metadata;
  metadata.set_isforwarded(true);
  auto [resp, err] = sendFB(*alice, chat, sub(textMessage("hello bob")), &metadata);
  ASSERT_FALSE(err) << err->message();
  EXPECT_TRUE(resp.Sender.IsEmpty());
  EXPECT_FALSE(resp.Timestamp.IsZero());

  auto node = sentNode(*alice, resp.ID);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->AttrGetter().OptionalString("type"), "text");
  EXPECT_FALSE(node->GetOptionalChildByTag({"meta"}).found);
  EXPECT_FALSE(node->GetOptionalChildByTag({"device-identity"}).found);
  const Bytes tag = tagOf(*node);
  const auto* requestID = contentBytes(node->GetChildByTag({"trace", "request_id"}));
  ASSERT_NE(requestID, nullptr);
  // Stops the test before byte 6 is read below if the ID is too short.
  ASSERT_EQ(requestID->size(), 16u);
  // The high half of byte 6 holds a UUID's version, so a byte such as 0x4A shifted right by 4
  // gives 4, a random UUID.
  EXPECT_EQ((*requestID)[6] >> 4, 4);
  // The recipient's device and the sender's other device, not the sending one.
  ASSERT_NE(envelopeFor(*node, bob->jid), nullptr);
  ASSERT_NE(envelopeFor(*node, alice2->jid), nullptr);
  EXPECT_EQ(envelopeFor(*node, alice->jid), nullptr);
  auto enc = envelopeFor(*node, bob->jid)->AttrGetter();
  EXPECT_EQ(enc.OptionalString("v"), "3");
  // The first message to a device has no session to build on, so it goes out as a prekey message
  // that sets one up.
  EXPECT_EQ(enc.OptionalString("type"), "pkmsg");

  auto atBob = waitFB(*bob, resp.ID);
  ASSERT_TRUE(atBob);
  ASSERT_NE(atBob->GetConsumerApplication(), nullptr);
  EXPECT_EQ(atBob->GetConsumerApplication()->payload().content().messagetext().text(), "hello bob");
  EXPECT_EQ(atBob->Info.Sender, alice->jid);
  EXPECT_TRUE(atBob->FBApplication->metadata().isforwarded());
  // Ties both ends together: the tag read from the sent node must come out of the key and bytes
  // that Bob decrypted.
  expectTagVerifies(*atBob, tag);
  // The caller's metadata carries the key the message went out with.
  EXPECT_EQ(metadata.frankingkey(), atBob->FBApplication->metadata().frankingkey());
  const std::string& padding = atBob->Transport->protocol().integral().padding();
  ASSERT_GE(padding.size(), 1u);
  ASSERT_LE(padding.size(), 15u);
  // Every padding byte repeats the padding's length, so a padding of five bytes is five times the
  // value 5. With at most 15 bytes the value also fits a char of either sign.
  for (char c : padding) EXPECT_EQ(static_cast<size_t>(c), padding.size());
  // The device-sent part, with the destination and the participant hash, belongs only in the copy
  // for the sender's own devices, checked next.
  EXPECT_FALSE(atBob->Transport->protocol().integral().has_dsm());

  // The sender's other device learns where the message went.
  auto atAlice2 = waitFB(*alice2, resp.ID);
  ASSERT_TRUE(atAlice2);
  EXPECT_TRUE(atAlice2->Info.IsFromMe);
  EXPECT_EQ(atAlice2->Transport->protocol().integral().dsm().destinationjid(), chat.String());
  EXPECT_TRUE(atAlice2->Transport->protocol().integral().dsm().has_phash());
  expectTagVerifies(*atAlice2, tag);
  // The copy remembered for resends must hold the key the message went out with. With any other
  // key a resent record would no longer fit the original tag.
  EXPECT_EQ(alice->client->DangerousInternals().GetRecentMessage(chat, resp.ID).fb->metadata().frankingkey(),
            metadata.frankingkey());
  // The retry store keeps the application record in its own format, and reads it back as one.
  auto row = alice->client->Store->EventBuf()->GetOutgoingEvent({}, chat, JID{}, resp.ID);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Format, "fb");
  // The row's format name picks the parser, and just one of fb and wa is set in the result.
  auto stored = parseRecentMessage(row->Format, row->Plaintext);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE(stored->fb);
  EXPECT_FALSE(stored->wa);
  EXPECT_EQ(stored->fb->metadata().frankingkey(), metadata.frankingkey());

  // The same metadata record again: a new key, so a new tag, and a new trace id.
  auto [again, againErr] = sendFB(*alice, chat, sub(textMessage("hello bob")), &metadata);
  ASSERT_FALSE(againErr) << againErr->message();
  auto againNode = sentNode(*alice, again.ID);
  ASSERT_TRUE(againNode);
  EXPECT_NE(tagOf(*againNode), tag);
  EXPECT_NE(*contentBytes(againNode->GetChildByTag({"trace", "request_id"})), *requestID);
  auto atBobAgain = waitFB(*bob, again.ID);
  ASSERT_TRUE(atBobAgain);
  expectTagVerifies(*atBobAgain, tagOf(*againNode));
  EXPECT_NE(atBobAgain->FBApplication->metadata().frankingkey(), atBob->FBApplication->metadata().frankingkey());
  // Covers both sends, since waitFB has already seen the second one arrive.
  EXPECT_EQ(bob->events.count<events::UndecryptableMessage>(), 0u);
}

// What a message is decides the node's type and the attributes of the envelopes and "meta".
TEST_F(FBMessageTest, TheMessageKindShapesTheNodeAndItsEnvelopes) {
  // Each row is sent for real and then checked in three places: the type on the node, the
  // attributes on Bob's envelope and in "meta", and the type and content Bob's client reports.
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  const JID chat = bob->jid.ToNonAD();

  CA::ConsumerApplication reaction;
  reaction.mutable_payload()->mutable_content()->mutable_reactionmessage()->set_text("👍");
  CA::ConsumerApplication vote;
  // Creating the empty sub-message is enough, because the kind follows from which content member
  // is present and not from its fields.
  vote.mutable_payload()->mutable_content()->mutable_pollupdatemessage();
  CA::ConsumerApplication ptt;
  ptt.mutable_payload()->mutable_content()->mutable_audiomessage()->set_ptt(true);
  WAArmadilloApplication::Armadillo armadillo;
  // An Armadillo record needs no content here: its type alone gives the node "media" and the
  // envelope "document".
  armadillo.mutable_payload();
  struct Case {
    std::string name;
    armadillo::RealMessageApplicationSub msg;
    std::string type, mediaType, decryptFail, pollType;  // empty: absent
  };
  const std::vector<Case> cases{
      {"reaction", sub(reaction), "reaction", "", "hide", ""},
      {"poll vote", sub(vote), "poll", "", "hide", "vote"},
      {"voice note", sub(ptt), "media", "ptt", "", ""},
      {"armadillo", sub(armadillo), "media", "document", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, err] = sendFB(*alice, chat, c.msg);
    ASSERT_FALSE(err) << err->message();
    auto node = sentNode(*alice, resp.ID);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->AttrGetter().OptionalString("type"), c.type);
    const Node* enc = envelopeFor(*node, bob->jid);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->AttrGetter().OptionalString("mediatype"), c.mediaType);
    EXPECT_EQ(enc->AttrGetter().OptionalString("decrypt-fail"), c.decryptFail);
    auto meta = node->GetOptionalChildByTag({"meta"});
    // The "meta" child exists only if it has something to say. A reaction has "hide" and a vote
    // has "hide" and "vote", so both get one; the voice note and the armadillo row have neither
    // and must go without.
    EXPECT_EQ(meta.found, !c.decryptFail.empty() || !c.pollType.empty());
    if (meta.found) {
      // An absent attribute reads as an empty string, so for the reaction the next check also
      // proves that no poll type was written.
      EXPECT_EQ(meta.node.AttrGetter().OptionalString("decrypt-fail"), c.decryptFail);
      EXPECT_EQ(meta.node.AttrGetter().OptionalString("polltype"), c.pollType);
    }
    auto atBob = waitFB(*bob, resp.ID);
    ASSERT_TRUE(atBob);
    // The receiver reports the type from the node, so it must equal what the sender derived from
    // the content.
    EXPECT_EQ(atBob->Info.Type, c.type);
    expectTagVerifies(*atBob, tagOf(*node));
    // Holds in both directions: the accessor gives a record for the armadillo row and null for the
    // three consumer messages.
    EXPECT_EQ(atBob->GetArmadillo() != nullptr, c.msg.as<WAArmadilloApplication::Armadillo>() != nullptr);
  }
}

// Sends two images in a row to one group, so the checks run on the first group message and again
// on one that follows it. One shared ciphertext under the sender key has to reach three receiving
// devices and verify against the same tag on each.
TEST_F(FBMessageTest, AGroupMessageReachesEveryMemberDeviceUnderTheSendersKey) {
  auto alice = connect("4915000", 7);
  auto alice2 = connect("4915000", 8);
  auto bob = connect("4916000", 7);
  auto carol = connect("4917000", 7);
  // Membership is by user, so alice's second device takes part without being listed.
  const JID group = groups_->CreateGroup("Team", alice->jid.ToNonAD(), {bob->jid.ToNonAD(), carol->jid.ToNonAD()});

  CA::ConsumerApplication image;
  image.mutable_payload()->mutable_content()->mutable_imagemessage()->mutable_caption()->set_text("look");
  for (const std::string caption : {"first", "second"}) {
    SCOPED_TRACE(caption);
    image.mutable_payload()->mutable_content()->mutable_imagemessage()->mutable_caption()->set_text(caption);
    auto [resp, err] = sendFB(*alice, group, sub(image));
    ASSERT_FALSE(err) << err->message();
    auto node = sentNode(*alice, resp.ID);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->AttrGetter().OptionalString("type"), "media");
    // The image's media type is on the group envelope only; the device envelopes carry the
    // sender key and no payload.
    const Node& groupEnc = node->GetChildByTag({"enc"});
    // "skmsg" marks the one ciphertext made with the group sender key; the members' devices open
    // this same envelope.
    EXPECT_EQ(groupEnc.AttrGetter().OptionalString("type"), "skmsg");
    EXPECT_EQ(groupEnc.AttrGetter().OptionalString("v"), "3");
    EXPECT_EQ(groupEnc.AttrGetter().OptionalString("mediatype"), "image");
    // The group envelope must be the last child, after the "participants" list.
    EXPECT_EQ(node->GetChildren().back().Tag, "enc");
    for (const auto& to : node->GetChildByTag({"participants"}).GetChildren())
      EXPECT_EQ(to.GetChildren().front().AttrGetter().OptionalString("mediatype"), "");
    // Seven devices go into the hash: device 0 of each of the three users and the four connected
    // ones. The sending device counts too, and leaving it out would change the hash.
    std::vector<JID> devices{pn("4915000", 0), alice->jid,       alice2->jid, pn("4916000", 0),
                             bob->jid,         pn("4917000", 0), carol->jid};
    EXPECT_EQ(node->AttrGetter().OptionalString("phash"), participantListHashV2(devices));
    const Bytes tag = tagOf(*node);
    // Alice's own second device is checked like the members' devices: it sees the group as the
    // chat and alice's first device as the sender.
    for (Account* member : {alice2.get(), bob.get(), carol.get()}) {
      auto m = waitFB(*member, resp.ID);
      ASSERT_TRUE(m) << member->jid.String();
      EXPECT_EQ(m->Info.Chat, group);
      EXPECT_EQ(m->Info.Sender, alice->jid);
      ASSERT_NE(m->GetConsumerApplication(), nullptr);
      EXPECT_EQ(m->GetConsumerApplication()->payload().content().imagemessage().caption().text(), caption);
      // The backup directive inside the transport has to name the same ID as the outer node.
      EXPECT_EQ(m->Transport->protocol().ancillary().backupdirective().messageid(), resp.ID);
      expectTagVerifies(*m, tag);
    }
  }
  // Runs after both rounds, so a failed decryption of either message on any of these devices shows
  // up here.
  for (Account* member : {alice2.get(), bob.get(), carol.get()})
    EXPECT_EQ(member->events.count<events::UndecryptableMessage>(), 0u);
}

// The connection drops before the server's answer: the same frame goes out once more on the
// next connection, and its answer completes the send.
TEST_F(FBMessageTest, AFrameCutOffByADroppedConnectionIsSentAgainOnTheNext) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  // Set before the send starts, so that the client is still waiting for its answer when the
  // connection is closed.
  relay_.WithholdAcks(alice->jid, true);
  // Lets the main thread see that the send has finished. The result itself is not atomic and is
  // read only after the join.
  std::atomic<bool> done{false};
  std::optional<Client::SendOutcome> out;
  // The send blocks until it is answered, so it needs its own thread while this one plays the
  // server's part.
  std::thread t([&] {
    out = sendFB(*alice, bob->jid.ToNonAD(), sub(textMessage("cut off")));
    done = true;
  });
  auto first = alice->svc->Next([](const Node& n) { return n.Tag == "message"; });
  ASSERT_TRUE(first) << first.error().message();
  const std::string id = first->AttrGetter().OptionalString("id");
  // Acks are allowed again before the close, so the resent frame gets its answer on the new
  // connection.
  relay_.WithholdAcks(alice->jid, false);
  // Closing only after the frame was read from the service proves that the frame had really left
  // the client before the cut.
  alice->svc->session().Close(1000);
  // Waits for the client to come back by itself; the test does not call connect again.
  auto s = peer_->NextSession();
  ASSERT_TRUE(s) << s.error().message();
  // The new session shares the accounts and groups of the old one, so the relay can still deliver
  // to Bob.
  peer::ServiceOptions opts;
  opts.accounts = accounts_;
  opts.groups = groups_;
  auto again = relay_.Serve(*s, opts);
  // The answer to the resent frame ends the send; no waiting time has to pass for it.
  eventually([&] { return done.load(); }, std::chrono::seconds(20), std::chrono::milliseconds(10));
  // Checked before the join, which would otherwise wait as long as the send takes and hide a late
  // answer.
  EXPECT_TRUE(done.load());
  t.join();
  ASSERT_FALSE(out->second) << out->second->message();
  // The caller gets the ID of the first frame, so the resend did not turn into a new message.
  EXPECT_EQ(out->first.ID, id);
  EXPECT_FALSE(out->first.Timestamp.IsZero());
  auto resent =
      again->Next([&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == id; });
  ASSERT_TRUE(resent) << resent.error().message();
  // A fresh send would draw a new franking key and so a new tag. Equal tags show that the record
  // was not built again.
  EXPECT_EQ(tagOf(*resent), tagOf(*first));
  auto atBob = waitFB(*bob, id);
  ASSERT_TRUE(atBob);
  expectTagVerifies(*atBob, tagOf(*first));
}

// Payloads no client of this library sends, sealed on a real session and delivered by the
// relay: each failure is logged with its text and acknowledged as undecodable (491); the
// payloads that decode are handled as they say.
TEST_F(FBMessageTest, EachPayloadTakesItsPathAndAFailureNamesItsCause) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  // This exchange sets up the session the raw payloads are sealed on, so it has to arrive before
  // the first case.
  auto [first, err] = sendFB(*alice, bob->jid.ToNonAD(), sub(textMessage("opening")));
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(waitFB(*bob, first.ID));

  // Wraps the bytes under whatever version it is given and checks nothing, which is how the cases
  // get combinations such as version 7 or an application that does not parse.
  auto transport = [](int32_t version, const Bytes& app) {
    Transport::MessageTransport t;
    t.mutable_payload()->mutable_applicationpayload()->set_version(version);
    t.mutable_payload()->mutable_applicationpayload()->set_payload(bytesText(app));
    return serialised(t);
  };
  auto application = [](const std::function<void(App::MessageApplication&)>& fill) {
    App::MessageApplication a;
    fill(a);
    return serialised(a);
  };
  // Builds from the inside out: the sub-protocol goes into an application payload, and that into a
  // transport of version 2, the value of FBMessageApplicationVersion.
  auto subProtocol = [&](const std::function<void(App::MessageApplication_SubProtocolPayload&)>& fill) {
    return transport(
        2, application([&](App::MessageApplication& a) { fill(*a.mutable_payload()->mutable_subprotocol()); }));
  };
  Transport::MessageTransport skdmOnly;
  // Only the protocol half is set. With no payload there is nothing to hand to the application, so
  // the sender key is the sole content.
  skdmOnly.mutable_protocol()->mutable_ancillary()->mutable_skdm()->set_groupid("1203630001@g.us");
  InstamadilloTransportPayload::TransportPayload igAdd;
  igAdd.mutable_add()->mutable_metadata();

  // A row with an error text uses neither event nor check. Without one, event says whether Bob's
  // client should report the message, and check runs only if it does.
  struct Case {
    std::string name;
    Bytes plaintext;
    std::string error;  // the logged cause; empty: the payload decodes
    bool event = false;
    std::function<void(const events::FBMessage&)> check = {};
  };
  const std::vector<Case> cases{
      {"not a transport", Bytes{0x0A, 0x05, 0x01},
       "failed to unmarshal transport: proto: cannot parse invalid wire-format data"},
      {"unknown application version", transport(7, {}), "unsupported subprotocol version 7 in MessageTransport"},
      {"application that does not parse", transport(2, Bytes{0x22, 0x09}),
       "failed to unmarshal application: proto: cannot parse invalid wire-format data"},
      {"core content",
       transport(2, application([](App::MessageApplication& a) { a.mutable_payload()->mutable_corecontent(); })),
       "unsupported core content payload"},
      {"application data",
       transport(2, application([](App::MessageApplication& a) { a.mutable_payload()->mutable_applicationdata(); })),
       "unsupported application data payload"},
      {"signal", transport(2, application([](App::MessageApplication& a) { a.mutable_payload()->mutable_signal(); })),
       "unsupported signal payload"},
      {"payload without content", transport(2, application([](App::MessageApplication& a) { a.mutable_payload(); })),
       "unsupported application payload content type: <nil>"},
      {"sub-protocol without member",
       subProtocol([](App::MessageApplication_SubProtocolPayload& p) { p.set_futureproof(WACommon::PLACEHOLDER); }),
       "unsupported subprotocol type: <nil>"},
      {"consumer message of version 2", subProtocol([](App::MessageApplication_SubProtocolPayload& p) {
         // The payload is a valid text message, so the version, 2 where 1 is expected, is the only
         // thing that can fail.
         p.mutable_consumermessage()->set_version(2);
         p.mutable_consumermessage()->set_payload(bytesText(serialised(textMessage("v2"))));
       }),
       "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)"},
      {"interop payload that does not parse", transport(3, Bytes{0x0A, 0x09}),
       "failed to unmarshal IG transport: proto: cannot parse invalid wire-format data"},
      {"business sub-protocol kept undecoded", subProtocol([](App::MessageApplication_SubProtocolPayload& p) {
         // No version is demanded of this sub-protocol: 9 and an arbitrary payload come through
         // unchanged in the unsupported variant.
         p.mutable_businessmessage()->set_version(9);
         p.mutable_businessmessage()->set_payload("opaque");
       }),
       "", true,
       [](const events::FBMessage& m) {
         ASSERT_TRUE(m.Message);
         const auto* b = std::get_if<armadillo::Unsupported_BusinessApplication>(&*m.Message);
         ASSERT_NE(b, nullptr);
         EXPECT_EQ(b->unit.payload(), "opaque");
         EXPECT_EQ(b->unit.version(), 9);
       }},
      {"application without payload",
       transport(2, application([](App::MessageApplication& a) { a.mutable_metadata()->set_groupsize(3); })), "", true,
       [](const events::FBMessage& m) {
         EXPECT_FALSE(m.Message);
         ASSERT_TRUE(m.FBApplication);
         EXPECT_EQ(m.FBApplication->metadata().groupsize(), 3u);
         EXPECT_FALSE(m.IGTransport);
       }},
      {"interop add", transport(3, serialised(igAdd)), "", true,
       [](const events::FBMessage& m) {
         ASSERT_TRUE(m.Message);
         const auto* real = std::get_if<armadillo::RealMessageApplicationSub>(&*m.Message);
         ASSERT_NE(real, nullptr);
         EXPECT_NE(real->as<InstamadilloAddMessage::AddMessagePayload>(), nullptr);
         EXPECT_TRUE(m.IGTransport);
         EXPECT_FALSE(m.FBApplication);
       }},
      {"interop payload of no kind", transport(3, {}), "", false, {}},
      {"sender key outside a group", serialised(skdmOnly), "", false, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The row's index makes the ID unique, FBCASE0 for the first, so acks, receipts and events can
    // be told apart on the one connection.
    const std::string id = fmt::format("FBCASE{}", i);
    // Encrypts the bytes as they are. SendFBMessage could not be used here, because it builds the
    // layers itself.
    auto sealed = testsupport::Sender{alice->client}.encryptBytes(bob->jid, c.plaintext);
    relay_.SendMessage(
        alice->jid, bob->jid,
        Node{"message",
             {{"id", id}, {"type", std::string("text")}},
             std::vector<Node>{Node{"enc", {{"v", std::string("3")}, {"type", sealed.type}}, sealed.data}}});
    if (!c.error.empty()) {
      // Waiting for the ack comes first: it shows that Bob's client has dealt with the message, so
      // the log and event counts after it are meaningful.
      auto ack = relay_.WaitAck([&](const peer::RelayAck& a) { return a.from == bob->jid && a.id == id; });
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->error, 491);
      // The whole line is matched, cause included, so a row that failed for another reason would
      // count 0. In a direct chat the chat's name is the sender without its device.
      EXPECT_EQ(bob->log->count(fmt::format("Failed to decode armadillo message from {} in {}: {}", alice->jid.String(),
                                            alice->jid.ToNonAD().String(), c.error)),
                1u);
      EXPECT_EQ(fbWithID(*bob, id), 0u);
      // A failed payload gets an ack with an error, so waiting below for a delivery receipt would
      // be in vain.
      continue;
    }
    // A payload that decodes gets the delivery receipt.
    ASSERT_TRUE(relay_.WaitReceipt([&](const peer::RelayReceipt& r) {
      return r.from == bob->jid && r.node.AttrGetter().OptionalString("id") == id;
    }));
    if (c.event) {
      auto m = waitFB(*bob, id);
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->Transport);
      c.check(*m);
    } else {
      // The receipt has already come, so a missing event means the payload was taken in and
      // deliberately not reported, as with a bare sender key.
      EXPECT_EQ(fbWithID(*bob, id), 0u);
    }
  }
  // Sender keys belong to groups. The last row brings one in a direct chat, which logs this line
  // once and is still receipted.
  EXPECT_EQ(bob->log->count("Got sender key distribution message in non-group chat from " + alice->jid.String()), 1u);
  // Matches the common beginning of the failure lines. Ten of the fifteen rows carry an error
  // text, so a decoding failure logged for one of the other five would make it eleven.
  EXPECT_EQ(bob->log->count("Failed to decode armadillo message"), 10u);
}

// Each row breaks one condition for sending and expects the exact text of that failure. For the
// rows with an ID of their own it also checks whether the record was remembered for resends before
// the send gave up.
TEST_F(FBMessageTest, SendsThatCannotBeMadeFailWithTheirReason) {
  auto alice = connect("4915000");
  const auto text = sub(textMessage("x"));
  auto remembered = [&](const JID& to, const std::string& id) {
    return alice->client->DangerousInternals().GetRecentMessage(to, id).fb != nullptr;
  };
  SendRequestExtra peerExtra;
  peerExtra.Peer = true;
  // The ID is chosen by the test, so the remembered record can be looked up even though the send
  // fails.
  peerExtra.ID = "PEER1";
  SendRequestExtra lidExtra;
  lidExtra.ID = "LID1";
  struct Case {
    std::string name;
    JID to;
    armadillo::RealMessageApplicationSub msg;
    std::vector<SendRequestExtra> extra;
    std::string error;
    // True only for the lid row: its record is kept before the server of the address is turned
    // down. The peer row fails with nothing kept.
    bool remembered = false;
  };
  const std::vector<Case> cases{
      {"two extras", pn("4916000"), text, {{}, {}}, "only one extra parameter may be provided to SendMessage"},
      {"multi-device message",
       pn("4916000"),
       sub(WAMultiDevice::MultiDevice{}),
       {},
       "unsupported message type *waMultiDevice.MultiDevice"},
      {"device recipient", pn("4916000", 1), text, {}, std::string(ErrRecipientADJID.text)},
      {"lid recipient",
       testsupport::lid("4916000"),
       text,
       {lidExtra},
       "can't send message to unknown server lid",
       true},
      {"peer to msgr",
       testsupport::on("4916000", types::MessengerServer),
       text,
       {peerExtra},
       "peer messages to fb are not yet supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, err] = alice->client->SendFBMessage({}, c.to, c.msg, nullptr, c.extra);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.error);
    // Just the lid and peer rows have a single extra. The row with two has no ID to look up, and
    // the others pass none.
    if (c.extra.size() == 1) {
      EXPECT_EQ(remembered(c.to, c.extra.front().ID), c.remembered);
    }
  }
}

// A lost session on the receiving side: the retry receipts are answered with the kept
// application record, re-encrypted in the version-3 format for the asking device alone.
TEST_F(FBMessageTest, AVersion3MessageIsResentAsOneOnRetryReceipts) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  // Receipts are handled one at a time, so the two resends leave in the order of their counts,
  // which the loop at the end relies on.
  alice->client->SetMaxParallelRetryReceiptHandling(1);
  auto [opening, err] = sendFB(*alice, bob->jid.ToNonAD(), sub(textMessage("opening")));
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(waitFB(*bob, opening.ID));
  // Bob's answer shows alice that her session is established, so her later messages are plain
  // "msg" and no longer "pkmsg".
  auto [back, backErr] = sendFB(*bob, alice->jid.ToNonAD(), sub(textMessage("back")));
  ASSERT_FALSE(backErr) << backErr->message();
  ASSERT_TRUE(waitFB(*alice, back.ID));
  const std::string addr = fmt::format("{}:{}", alice->jid.SignalAddressUser(), alice->jid.Device);
  // Only Bob forgets the session. Alice still encrypts on hers, so her next message can't be read
  // and Bob asks for it again.
  ASSERT_TRUE(bob->client->Store->Sessions()->DeleteSession({}, addr));

  CA::ConsumerApplication reaction;
  reaction.mutable_payload()->mutable_content()->mutable_reactionmessage()->set_text("🎉");
  auto [sent, sendErr] = sendFB(*alice, bob->jid.ToNonAD(), sub(reaction));
  ASSERT_FALSE(sendErr) << sendErr->message();
  auto original = sentNode(*alice, sent.ID);
  ASSERT_TRUE(original);
  const Bytes tag = tagOf(*original);

  // The first resend goes on the old session and fails there too; the second receipt brings
  // a bundle, and the resend built from it decrypts.
  auto atBob = waitFB(*bob, sent.ID);
  ASSERT_TRUE(atBob);
  // A count of 2 means that the original and the first resend both failed and the second resend
  // was the one that decrypted.
  EXPECT_EQ(atBob->RetryCount, 2);
  EXPECT_EQ(atBob->GetConsumerApplication()->payload().content().reactionmessage().text(), "🎉");
  expectTagVerifies(*atBob, tag);
  // The failed attempts must not show up as events of their own.
  EXPECT_EQ(fbWithID(*bob, sent.ID), 1u);

  std::vector<std::string> resendTypes;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto n = alice->svc->Next(
        [&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == sent.ID; });
    ASSERT_TRUE(n);
    auto ag = n->AttrGetter();
    // Addressed to the asking device with its number, unlike the original, which went to the user.
    EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), bob->jid);
    EXPECT_EQ(ag.OptionalString("type"), "reaction");
    EXPECT_FALSE(ag.Bool("device_fanout"));
    std::vector<std::string> tags;
    for (const auto& c : n->GetChildren()) tags.push_back(c.Tag);
    // The exact list of children: a resend for one device has no "participants" and, although this
    // is a reaction, no "meta".
    EXPECT_EQ(tags, (std::vector<std::string>{"enc", "franking"}));
    // The kept record still holds the first franking key, so the tag has to be the same or the
    // receiver's check would fail.
    EXPECT_EQ(tagOf(*n), tag);
    auto enc = n->GetChildByTag({"enc"}).AttrGetter();
    EXPECT_EQ(enc.OptionalString("v"), "3");
    // A reaction's first envelope says "hide"; the envelope of a resend leaves the attribute out.
    EXPECT_EQ(enc.OptionalString("decrypt-fail"), "");
    // Counts the attempts from 1: the first resend carries 1 and the second 2.
    EXPECT_EQ(enc.OptionalInt("count"), i + 1);
    resendTypes.push_back(enc.OptionalString("type"));
  }
  // The first resend still uses the session Bob has lost. The second is built from the bundle in
  // his receipt, so it opens a new session and is a prekey message.
  EXPECT_EQ(resendTypes, (std::vector<std::string>{"msg", "pkmsg"}));
  EXPECT_EQ(alice->log->count("Failed to handle retry receipt"), 0u);
}

// In a group the resend goes to the one asking member device, pairwise, with the sender's key
// in the transport beside the payload.
TEST_F(FBMessageTest, AGroupResendCarriesTheSenderKeyInItsTransport) {
  auto alice = connect("4915000");
  auto bob = connect("4916000");
  const JID group = groups_->CreateGroup("Team", alice->jid.ToNonAD(), {bob->jid.ToNonAD()});
  auto [sent, err] = sendFB(*alice, group, sub(textMessage("team news")));
  ASSERT_FALSE(err) << err->message();
  auto original = sentNode(*alice, sent.ID);
  ASSERT_TRUE(original);
  // Bob reads the original without trouble, so no retry starts by itself and the receipt sent next
  // is the only one.
  ASSERT_TRUE(waitFB(*bob, sent.ID));

  // The test writes the retry receipt by hand and sends it through Bob's client, with the
  // registration ID from his store.
  ASSERT_TRUE(bob->client->DangerousInternals().SendNodeAndGetData(
      {}, testsupport::groupRetry(group, alice->jid, sent.ID, bob->client->Store->RegistrationID)));
  auto resend = alice->svc->Next(
      [&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == sent.ID; });
  ASSERT_TRUE(resend) << resend.error().message();
  auto ag = resend->AttrGetter();
  // The group stays the address and "participant" narrows the resend to one device, where a direct
  // resend names the device in "to".
  EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), group);
  EXPECT_EQ(ag.OptionalJIDOrEmpty("participant"), bob->jid);
  // The attribute must be missing altogether, whereas the direct resend has it and reads as false.
  EXPECT_EQ(resend->Attrs.Find("device_fanout"), nullptr);
  EXPECT_FALSE(resend->GetOptionalChildByTag({"participants"}).found);
  EXPECT_EQ(resend->GetChildByTag({"enc"}).AttrGetter().OptionalString("v"), "3");
  EXPECT_EQ(tagOf(*resend), tagOf(*original));

  // Bob takes it in as a second event of the message, its transport naming the group's key.
  std::optional<events::FBMessage> again;
  // Two events now share the ID, so waitFB, which returns the first, can't be used. The retry
  // count of 1 picks out the resend.
  eventually(
      [&] {
        for (const auto& m : all<events::FBMessage>(bob->events)) {
          if (m.Info.ID == sent.ID && m.RetryCount == 1) again = m;
        }
        return again.has_value();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Transport->protocol().ancillary().skdm().groupid(), group.String());
  // The key itself has to come along, not just the group's name, since the asking device may lack
  // it.
  EXPECT_FALSE(again->Transport->protocol().ancillary().skdm().axolotlsenderkeydistributionmessage().empty());
  EXPECT_EQ(again->GetConsumerApplication()->payload().content().messagetext().text(), "team news");
  expectTagVerifies(*again, tagOf(*original));
}

// A stored row is a format name and bytes. The name alone picks the parser, and a row that can't
// be read gives an error instead of an empty record.
TEST(RetryStoreRowTest, RowsAreReadBackByTheirFormat) {
  E2E::Message wa;
  wa.set_conversation("hi");
  App::MessageApplication fb;
  fb.mutable_metadata()->set_groupsize(2);
  struct Case {
    std::string format;
    Bytes data;
    std::string error;  // empty: read back
    bool isFB = false;
  };
  const std::vector<Case> cases{
      {"wa", serialised(wa), ""},
      {"fb", serialised(fb), "", true},
      {"xx", serialised(wa), "failed to unmarshal payload in retry store: unknown format in retry store: xx"},
      {"fb", Bytes{0x0A, 0x05}, "failed to unmarshal payload in retry store: invalid protobuf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.error);
    auto kept = parseRecentMessage(c.format, c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().message();
    // Exactly one of the two pointers may be set; code that resends a message can tell the formats
    // apart by it.
    EXPECT_EQ(kept->fb != nullptr, c.isFB);
    EXPECT_EQ(kept->wa != nullptr, !c.isFB);
    if (c.isFB) {
      EXPECT_EQ(kept->fb->metadata().groupsize(), 2u);
    } else {
      EXPECT_EQ(kept->wa->conversation(), "hi");
    }
  }
}

// Checks the mapping from content to attributes without a connection. The expected values stand in
// field order: type, media type, edit, decrypt-fail and poll type, with an empty string for an
// absent attribute.
TEST(FBConsumerAttributesTest, TheConsumerContentDecidesTheAttributes) {
  using Fill = std::function<void(CA::ConsumerApplication_Content&)>;
  struct Case {
    std::string name;
    Fill fill;
    messageAttrs want;
  };
  const std::vector<Case> cases{
      {"text", [](auto& c) { c.mutable_messagetext(); }, {"text", "", "", "", ""}},
      {"extended text", [](auto& c) { c.mutable_extendedtextmessage(); }, {"text", "", "", "", ""}},
      {"image", [](auto& c) { c.mutable_imagemessage(); }, {"media", "image", "", "", ""}},
      {"sticker", [](auto& c) { c.mutable_stickermessage(); }, {"media", "sticker", "", "", ""}},
      {"view-once image",
       [](auto& c) { c.mutable_viewoncemessage()->mutable_imagemessage(); },
       {"media", "image", "", "", ""}},
      {"view-once video",
       [](auto& c) { c.mutable_viewoncemessage()->mutable_videomessage(); },
       {"media", "video", "", "", ""}},
      {"empty view-once", [](auto& c) { c.mutable_viewoncemessage(); }, {"text", "", "", "", ""}},
      {"document", [](auto& c) { c.mutable_documentmessage(); }, {"media", "document", "", "", ""}},
      {"video", [](auto& c) { c.mutable_videomessage(); }, {"media", "video", "", "", ""}},
      {"audio", [](auto& c) { c.mutable_audiomessage(); }, {"media", "audio", "", "", ""}},
      {"location", [](auto& c) { c.mutable_locationmessage(); }, {"media", "location", "", "", ""}},
      {"live location", [](auto& c) { c.mutable_livelocationmessage(); }, {"media", "location", "", "", ""}},
      {"contact", [](auto& c) { c.mutable_contactmessage(); }, {"media", "vcard", "", "", ""}},
      {"contacts", [](auto& c) { c.mutable_contactsarraymessage(); }, {"media", "contact_array", "", "", ""}},
      {"poll", [](auto& c) { c.mutable_pollcreationmessage(); }, {"poll", "", "", "", "creation"}},
      {"edit", [](auto& c) { c.mutable_editmessage(); }, {"text", "", "1", "hide", ""}},
      {"group invite", [](auto& c) { c.mutable_groupinvitemessage(); }, {"text", "", "", "", ""}},
      {"no content", [](auto&) {}, {"text", "", "", "", ""}},
  };
  // messageAttrs has no comparison of its own, so its fields are tied together. A field added to
  // the struct has to be added here too, or differences in it go unnoticed.
  auto same = [](const messageAttrs& a, const messageAttrs& b) {
    return std::tie(a.Type, a.MediaType, a.Edit, a.DecryptFail, a.PollType) ==
           std::tie(b.Type, b.MediaType, b.Edit, b.DecryptFail, b.PollType);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CA::ConsumerApplication m;
    // The content is created before fill runs, so the "no content" row tests a content with no
    // member set, not a missing payload.
    c.fill(*m.mutable_payload()->mutable_content());
    EXPECT_TRUE(same(getAttrsFromFBConsumerMessage(m), c.want));
  }
  // A revoke names whose message it takes back; a missing key counts as someone else's.
  for (auto [fromMe, key, edit] : {std::tuple{true, true, "7"}, {false, true, "8"}, {false, false, "8"}}) {
    CA::ConsumerApplication m;
    // A revoke is application data and not content, so it can't go through the table above.
    auto* revoke = m.mutable_payload()->mutable_applicationdata()->mutable_revoke();
    // Touching mutable_key would already create the key, so the third round skips the call to
    // leave it absent. It expects "8", like a key whose fromme is false, and only a key with
    // fromme true gives "7".
    if (key) revoke->mutable_key()->set_fromme(fromMe);
    EXPECT_TRUE(same(getAttrsFromFBConsumerMessage(m), {"text", "", edit, "hide", ""})) << edit;
  }
}

}  // namespace
}  // namespace parlo
