// The steps of reception that need no relay: unpadding, the decrypted-event buffer's keys, the
// message-secret keys and the addresses a stanza names.
#include <gtest/gtest.h>

#include "testing/parlo/reception_test_support.h"

namespace parlo {
namespace {

// The fixture, its helpers and the names the reception tests share.
using namespace testsupport::reception;
using testsupport::Sender;  // the Signal-library sender, not the client's part of that name

// In version 2 the last byte gives both the number of pad bytes and the value each of them must
// have. The table covers the edges of that rule and version 3, which has no padding, and the loop
// below checks padding and unpadding against each other.
TEST(PaddingTest, UnpaddingAcceptsOnlyMatchingPadBytes) {
  struct Case {
    const char* why;
    Bytes in;
    int version;
    // An empty Bytes here is still a success, as for the single byte 1. Only an absent value means
    // that the error text is compared, so such a case needs one.
    std::optional<Bytes> out;  // nothing: the error
    const char* error;
  };
  // In {1, 5, 5, 5, 5, 5} the last byte asks for five bytes of value 5, which leaves {1}. In {3,
  // 3} it asks for three bytes where there are two, so it is refused rather than cut short.
  const std::vector<Case> cases = {
      {"a last byte 0 strips nothing", {7, 0}, 2, Bytes{7, 0}, nullptr},
      {"five bytes of 5", {1, 5, 5, 5, 5, 5}, 2, Bytes{1}, nullptr},
      {"a 5 whose run is broken", {1, 5, 4, 5, 5, 5}, 2, std::nullopt, "plaintext doesn't have expected padding"},
      {"one byte 1 unpads to nothing", {1}, 2, Bytes{}, nullptr},
      {"a pad longer than the text", {3, 3}, 2, std::nullopt, "plaintext doesn't have expected padding"},
      {"empty", {}, 2, std::nullopt, "plaintext is empty"},
      {"version 3 stays as it is", {1, 2, 3}, 3, Bytes{1, 2, 3}, nullptr},
      {"version 3 empty stays empty", {}, 3, Bytes{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = unpadMessage(c.in, c.version);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The pad length is checked as a range and not as one fixed number, so the round trip is
  // repeated. With a text of one byte, all bytes but one are padding, and there must be 1 to 15 of
  // them.
  for (int i = 0; i < 64; ++i) {
    Bytes padded = padMessage(Bytes{42});
    const size_t n = padded.size() - 1;
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, 15u);
    auto back = unpadMessage(padded, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes{42});
  }
}

// The key is made from the ciphertext, the kind of message and the addresses. Equal input must
// give the same 32 bytes, or a stored entry could not be found again, while a change in the kind
// or an address must give another key.
TEST(DecryptedBufferKeyTest, KindAndAddressesTellEqualCiphertextsApart) {
  const Bytes c{1, 2, 3};
  const auto a = decryptedBufferKey(c, {"normal", "1@s.whatsapp.net"});
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, decryptedBufferKey(c, {"normal", "2@s.whatsapp.net"}));
  EXPECT_NE(a, decryptedBufferKey(c, {"senderkey", "g@g.us", "1@s.whatsapp.net"}));
  EXPECT_EQ(a, decryptedBufferKey(c, {"normal", "1@s.whatsapp.net"}));
  // The separators keep "ab" + "c" apart from "a" + "bc".
  EXPECT_NE(decryptedBufferKey(c, {"ab", "c"}), decryptedBufferKey(c, {"a", "bc"}));
}

// Checks the derived key against one built by hand, so the order and spelling of its parts are
// fixed. Both sides of a vote have to arrive at the same key whichever device they use.
TEST(MsgSecretKeyTest, DerivationIgnoresDevicesAndAddsDataOnlyForVotesAndBots) {
  const Bytes secret(32, 7);
  JID orig = types::NewJID("111", types::DefaultUserServer);
  JID origDevice = orig;
  origDevice.Device = 7;
  JID voter = types::NewJID("222", types::HiddenUserServer);
  voter.Device = 3;
  auto [k1, ad1] = generateMsgSecretKey(MsgSecretPollVote, voter, "ID1", orig, secret);
  auto [k2, ad2] = generateMsgSecretKey(MsgSecretPollVote, voter, "ID1", origDevice, secret);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(k1.size(), 32u);
  const std::string info = "ID1" + orig.String() + voter.ToNonAD().String() + "Poll Vote";
  EXPECT_EQ(k1, util::hkdfutil::SHA256(secret, {}, util::asBytes(info), 32));
  ASSERT_TRUE(ad1);
  // The additional data for a vote is the message ID, one zero byte and the voter without device,
  // here ID1, 0 and 222@lid.
  Bytes want = util::toBytes("ID1");
  want.push_back(0);
  const std::string voterText = voter.ToNonAD().String();
  want.insert(want.end(), voterText.begin(), voterText.end());
  EXPECT_EQ(*ad1, want);
  // The second part of the result is optional: a reaction has no additional data, while a bot
  // message has some, like a vote.
  EXPECT_FALSE(generateMsgSecretKey(MsgSecretReaction, voter, "ID1", orig, secret).second);
  EXPECT_TRUE(generateMsgSecretKey(MsgSecretBotMsg, voter, "ID1", orig, secret).second);
  // The name of the use is part of the derivation, so a reaction gets another key than a vote even
  // with the same secret, ID and addresses.
  EXPECT_NE(generateMsgSecretKey(MsgSecretReaction, voter, "ID1", orig, secret).first, k1);
}

// In a group the participant of a message key names the author of the original message. A group
// address cannot be an author and gives an error, while a user on the hidden server is accepted.
TEST(MsgSecretKeyTest, AGroupKeyNamingAGroupAsSenderIsRefused) {
  events::Message m;
  m.Info.Chat = types::NewJID("120363000000000006", types::GroupServer);
  m.Info.Sender = types::NewJID("111", types::DefaultUserServer);
  WACommon::MessageKey key;
  key.set_participant("120363000000000007@g.us");
  auto r = getOrigSenderFromKey(m, key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unexpected server"), std::string::npos) << r.error().message();
  key.set_participant("333@lid");
  auto ok = getOrigSenderFromKey(m, key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Server, types::HiddenUserServer);
  // The from-me flag wins over the participant: the key still names 333@lid, yet the result is the
  // sender of the event that holds the key.
  key.set_fromme(true);
  EXPECT_EQ(*getOrigSenderFromKey(m, key), m.Info.Sender);
}

// Supplies a client on a linked device that has both a phone number and a LID. It is never
// connected, and both addresses are needed because a stanza may name the own account by either.
class MessageSourceTest : public testsupport::ClientFixture {
 protected:
  std::shared_ptr<Client> client() {
    auto d = linkedDevice("4915000");
    JID lid = types::NewJID("99001", types::HiddenUserServer);
    d->SetLID(lid);
    return Client::NewClient(d, nullptr);
  }
};

// Each block hands one stanza to the address parser and checks the sender, chat or recipients it
// reads from it. The second argument is true for messages and false for the receipt form, which
// puts up with a group stanza that names no participant.
TEST_F(MessageSourceTest, AddressesAreReadAsTheStanzaKindDemands) {
  auto c = client();
  const JID group = types::NewJID("120363000000000008", types::GroupServer);
  // The parse result is dereferenced unchecked, so this helper is only for well-formed literals.
  auto jid = [](const std::string& text) { return *types::ParseJID(text); };

  // Group message without participant: an error; the receipt form takes it.
  Node groupMsg{"message", {{"from", group}, {"id", std::string("1")}, {"t", std::string("1")}}, {}};
  EXPECT_FALSE(c->DangerousInternals().ParseMessageSource(groupMsg, true));
  auto receipt = c->DangerousInternals().ParseMessageSource(groupMsg, false);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_TRUE(receipt->Sender.IsEmpty());
  EXPECT_TRUE(receipt->IsGroup);

  // From the own LID user: from-me, chat is the recipient.
  Node ownLID{"message", {{"from", jid("99001:4@lid")}, {"recipient", jid("77@lid")}}, {}};
  auto own = c->DangerousInternals().ParseMessageSource(ownLID, true);
  ASSERT_TRUE(own);
  // The stanza comes from device 4 of the own LID user 99001. The user alone decides that it is
  // from-me, and then the chat has to be the recipient, since the from address is only the own
  // account.
  EXPECT_TRUE(own->IsFromMe);
  EXPECT_EQ(own->Chat, jid("77@lid"));

  // Hosted senders carry the normal servers.
  auto hosted = c->DangerousInternals().ParseMessageSource(Node{"message", {{"from", jid("555:2@hosted")}}, {}}, true);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->Sender.Server, types::DefaultUserServer);
  EXPECT_EQ(hosted->Chat, jid("555@s.whatsapp.net"));
  auto hostedLID =
      c->DangerousInternals().ParseMessageSource(Node{"message", {{"from", jid("556:2@hosted.lid")}}, {}}, true);
  ASSERT_TRUE(hostedLID);
  EXPECT_EQ(hostedLID->Chat.Server, types::HiddenUserServer);

  // A sender_lid without device takes the sender's.
  auto alt = c->DangerousInternals().ParseMessageSource(
      Node{"message", {{"from", jid("555:6@s.whatsapp.net")}, {"sender_lid", jid("9@lid")}}, {}}, true);
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->SenderAlt, jid("9:6@lid"));

  // An own broadcast lists its recipients; someone else's does not.
  Node participants{
      "participants",
      {},
      std::vector<Node>{{"to", {{"jid", jid("5@lid")}, {"peer_recipient_pn", jid("55@s.whatsapp.net")}}, {}},
                        {"other", {}, {}},
                        {"to", {{"jid", jid("6@s.whatsapp.net")}}, {}}}};
  Node bcast{"message",
             {{"from", jid("status@broadcast")}, {"participant", jid("4915000:7@s.whatsapp.net")}},
             std::vector<Node>{participants}};
  auto mine = c->DangerousInternals().ParseMessageSource(bcast, true);
  ASSERT_TRUE(mine);
  // Of the three children only the two named "to" count. The first gives a LID along with its
  // phone number, the second a phone number only, which must land in PN and not in LID.
  ASSERT_EQ(mine->BroadcastRecipients.size(), 2u);
  EXPECT_EQ(mine->BroadcastRecipients[0].LID, jid("5@lid"));
  EXPECT_EQ(mine->BroadcastRecipients[0].PN, jid("55@s.whatsapp.net"));
  EXPECT_EQ(mine->BroadcastRecipients[1].PN, jid("6@s.whatsapp.net"));
  // The same stanza with another participant, who is not the own user, so the recipient list is
  // now left empty although the children are still there.
  bcast.Attrs.Set("participant", jid("123@s.whatsapp.net"));
  auto theirs = c->DangerousInternals().ParseMessageSource(bcast, true);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->BroadcastRecipients.empty());

  // A bot's chat comes from its meta child, without device.
  Node bot{"message",
           {{"from", jid("867051314767696@bot")}},
           std::vector<Node>{{"meta", {{"target_chat_jid", jid("4916000:3@s.whatsapp.net")}}, {}}}};
  auto botSrc = c->DangerousInternals().ParseMessageSource(bot, true);
  ASSERT_TRUE(botSrc);
  EXPECT_EQ(botSrc->Chat, jid("4916000@s.whatsapp.net"));

  // No own address: not logged in.
  auto unpaired = Client::NewClient(container_->NewDevice(), nullptr);
  auto r =
      unpaired->DangerousInternals().ParseMessageSource(Node{"message", {{"from", jid("1@s.whatsapp.net")}}, {}}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotLoggedIn));
}

// An app-state recovery answer of the primary phone replaces the stored collection; an answer
// no newer than the stored state is ignored.

}  // namespace
}  // namespace parlo
