// History chunks taken inline from their notification: what is stored from each, and how a
// broken or over-large chunk is refused.
#include <gtest/gtest.h>

#include "testing/parlo/client_test_support.h"
#include "testing/peer/phone_history.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace parlo::testsupport {
namespace {

namespace HS = WAWebProtobufsHistorySync;
using types::JID;
using util::Bytes;

JID jid(const std::string& user, std::string_view server = types::DefaultUserServer) {
  return types::NewJID(user, server);
}

// Places the payload in the notification exactly as given, without compressing it, so a test can
// pass damaged zlib data or plain text.
WAWebProtobufsE2E::HistorySyncNotification inlined(const Bytes& payload) {
  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_initialhistbootstrapinlinepayload(std::string(payload.begin(), payload.end()));
  return n;
}

// Serialises the record, compresses it and hands the bytes to the overload above. The check is
// EXPECT_TRUE because gtest's ASSERT macros need a function returning void.
WAWebProtobufsE2E::HistorySyncNotification inlined(const HS::HistorySync& record) {
  std::string encoded;
  EXPECT_TRUE(record.SerializeToString(&encoded));
  return inlined(meridian::testing::peer::ZlibCompress(util::asBytes(encoded)));
}

// One message of a conversation carrying its secret.
void addMessage(HS::Conversation& conv, const std::string& id, bool fromMe, const std::string& keyParticipant,
                const std::string& webParticipant) {
  auto* web = conv.add_messages()->mutable_message();
  web->mutable_key()->set_id(id);
  web->mutable_key()->set_fromme(fromMe);
  // A sender can be named in the message key or on the message around it. An empty argument leaves
  // its field unset, so a test can offer either, or neither.
  if (!keyParticipant.empty()) web->mutable_key()->set_participant(keyParticipant);
  if (!webParticipant.empty()) web->set_participant(webParticipant);
  // The secret is the id's last character repeated 32 times: "G2" gives 32 bytes of '2'. The id
  // must not be empty, since back() needs a character. D1, G1 and U1 share the same bytes, so only
  // the lookup by chat, sender and id tells them apart.
  web->set_messagesecret(std::string(32, static_cast<char>(id.back())));
}

class HistorySyncTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    l_ = loggedIn();
  }
  void TearDown() override {
    // The client is destroyed before the base fixture is torn down; the rest of l_ is released
    // only afterwards.
    l_.client.reset();
    ClientFixture::TearDown();
    l_ = LoggedIn{};
  }
  // A failed read and a missing secret both come back as nullopt, but a failed read also fails the
  // test through EXPECT_TRUE.
  std::optional<Bytes> secret(const JID& chat, const JID& sender, const std::string& id) {
    auto s = l_.client->Store->MsgSecrets()->GetMessageSecret({}, chat, sender, id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->Secret : std::nullopt;
  }
  LoggedIn l_;
};

TEST_F(HistorySyncTest, ConversationsStoreTheirSecretsAndTokensUnderTheRightSenders) {
  Client& c = *l_.client;
  const JID own = c.Store->GetJID().ToNonAD();
  const JID dm = jid("4916000");
  const JID group = jid("120363000", types::GroupServer);
  const JID unknownLID = jid("77001", types::HiddenUserServer);
  const JID knownLID = jid("77002", types::HiddenUserServer);
  // Only 77002 gets a phone number, and it must be known before the chunk is handled: its token is
  // later looked up under 4919000, while 77001 stays unmapped and its token is expected to be
  // dropped.
  ASSERT_TRUE(c.Store->LIDs()->PutLIDMapping({}, knownLID, jid("4919000")));

  HS::HistorySync record;
  record.set_synctype(HS::HistorySync::RECENT);
  auto* d = record.add_conversations();
  d->set_id(dm.String());
  d->set_tctoken("tok-dm");
  d->set_tctokentimestamp(1700000000);
  // Neither direct message names a participant. D1 is from this account, so its sender must be the
  // own JID without a device; D2 must fall back to the chat's JID.
  addMessage(*d, "D1", true, "", "");
  addMessage(*d, "D2", false, "", "");
  auto* g = record.add_conversations();
  g->set_id(group.String());
  g->set_tctoken("tok-group");
  // G1 names its sender in the key, G2 on the outer message and G3 nowhere.
  addMessage(*g, "G1", false, "4917000@s.whatsapp.net", "");
  addMessage(*g, "G2", false, "", "4918000@s.whatsapp.net");
  addMessage(*g, "G3", false, "", "");
  auto* u = record.add_conversations();
  u->set_id(unknownLID.String());
  u->set_tctoken("tok-unknown");
  addMessage(*u, "U1", false, "", "");
  auto* k = record.add_conversations();
  k->set_id(knownLID.String());
  k->set_tctoken("tok-known");
  k->set_tctokensendertimestamp(1700000500);
  record.add_conversations()->set_id("");  // no chat: skipped

  auto got = c.DownloadHistorySync({}, inlined(record), true);
  ASSERT_TRUE(got) << got.error().message();
  // The returned record keeps the conversation with the empty id: one direct chat, one group, two
  // hidden users and the empty one make 5.
  EXPECT_EQ((*got)->conversations_size(), 5);

  struct Want {
    JID chat, sender;
    std::string id;
    bool stored;
  };
  // G3 is looked up under the group itself, the sender that a direct chat's fallback would have
  // produced, to show that the fallback does not apply to groups.
  for (const auto& w : std::vector<Want>{{dm, own, "D1", true},
                                         {dm, dm, "D2", true},
                                         {group, jid("4917000"), "G1", true},
                                         {group, jid("4918000"), "G2", true},
                                         {group, group, "G3", false},
                                         {unknownLID, unknownLID, "U1", true}}) {
    auto s = secret(w.chat, w.sender, w.id);
    EXPECT_EQ(s.has_value(), w.stored) << w.id;
    if (s && w.stored) {
      EXPECT_EQ(*s, Bytes(32, w.id.back())) << w.id;
    }
  }

  auto token = [&](const JID& user) {
    auto t = c.Store->PrivacyTokens()->GetPrivacyToken({}, user);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::nullopt;
  };
  auto dmToken = token(dm);
  ASSERT_TRUE(dmToken);
  EXPECT_EQ(dmToken->Token, util::toBytes(std::string_view("tok-dm")));
  EXPECT_EQ(dmToken->Timestamp.Unix(), 1700000000);
  // The chunk gave this chat no sender timestamp, which must read back as Unix time 0.
  EXPECT_EQ(dmToken->SenderTimestamp.Unix(), 0);
  auto lidToken = token(jid("4919000"));
  ASSERT_TRUE(lidToken);
  EXPECT_EQ(lidToken->Token, util::toBytes(std::string_view("tok-known")));
  EXPECT_EQ(lidToken->SenderTimestamp.Unix(), 1700000500);
  EXPECT_FALSE(token(group));
  EXPECT_FALSE(token(unknownLID));
}

TEST_F(HistorySyncTest, PushNamesMappingsAndSettingsAreStoredOnce) {
  Client& c = *l_.client;
  HS::HistorySync record;
  record.set_synctype(HS::HistorySync::PUSH_NAME);
  auto* p = record.add_pushnames();
  p->set_id("4916000@s.whatsapp.net");
  p->set_pushname("Bob");
  auto* conv = record.add_conversations();  // a push-name chunk stores no secrets
  conv->set_id("4916000@s.whatsapp.net");
  addMessage(*conv, "P1", false, "", "");
  auto* legacy = record.add_phonenumbertolidmappings();
  // The mapping arrives with the c.us server but is looked up below under the default user server,
  // so the number has to be normalised before it is stored.
  legacy->set_pnjid("4917000@c.us");
  legacy->set_lidjid("88001@lid");
  auto* broken = record.add_phonenumbertolidmappings();
  broken->set_pnjid("4918000@s.whatsapp.net");
  // The extra dots make this JID unparsable. Its mapping must be skipped without failing the
  // chunk, whose other contents are still expected in the store.
  broken->set_lidjid("1.2.3@lid");
  record.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1700000000);
  record.set_nctsalt(std::string(32, 'x'));

  ASSERT_TRUE(c.DownloadHistorySync({}, inlined(record), true));
  auto contact = c.Store->Contacts()->GetContact({}, jid("4916000"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->PushName, "Bob");
  EXPECT_FALSE(secret(jid("4916000"), jid("4916000"), "P1"));
  auto lid = c.Store->LIDs()->GetLIDForPN({}, jid("4917000"));
  ASSERT_TRUE(lid);
  EXPECT_EQ(*lid, jid("88001", types::HiddenUserServer));
  auto none = c.Store->LIDs()->GetLIDForPN({}, jid("4918000"));
  // A number without a mapping is a successful read of an empty JID, not an error, hence the two
  // checks.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsEmpty());
  auto salt = c.Store->NCTSalt()->GetNCTSalt({});
  ASSERT_TRUE(salt);
  // The first check covers the read itself, this one that a salt is present.
  ASSERT_TRUE(*salt);
  EXPECT_EQ(**salt, Bytes(32, 'x'));
  EXPECT_EQ(c.Store->LIDMigrationTimestamp(), 1700000000);

  // A migration time already known is never replaced.
  HS::HistorySync later;
  later.set_synctype(HS::HistorySync::RECENT);
  later.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1800000000);
  ASSERT_TRUE(c.DownloadHistorySync({}, inlined(later), true));
  EXPECT_EQ(c.Store->LIDMigrationTimestamp(), 1700000000);
}

TEST_F(HistorySyncTest, BrokenOrOverLargeChunksAreRefusedWithTheirStep) {
  Client& c = *l_.client;
  c.MaxHistorySyncBytes = 4096;
  HS::HistorySync big;
  big.set_synctype(HS::HistorySync::PUSH_NAME);
  // The names alone inflate to 200 * 40 = 8000 bytes, past the 4096 set above, though such
  // repetitive text compresses to far less. The bound therefore has to apply to the inflated size.
  for (int i = 0; i < 200; ++i) big.add_pushnames()->set_pushname(std::string(40, 'n'));
  // A minimal protobuf record: 0x08 is the tag of field 1 as a varint and 4 its value, read back
  // at the end as PUSH_NAME.
  Bytes good = meridian::testing::peer::ZlibCompress(util::asBytes(std::string("\x08\x04", 2)));
  Bytes damaged = good;
  // A zlib stream ends with its Adler-32 checksum, so flipping the last byte leaves the compressed
  // data intact and only the final comparison fails.
  damaged[damaged.size() - 1] ^= 0xff;  // the checksum
  struct Case {
    std::string name;
    WAWebProtobufsE2E::HistorySyncNotification notif;
    std::string want;
  };
  // The cases follow the order of the steps: opening the zlib stream, inflating it, then parsing
  // the result. In the last one, 0xff 0xff is a varint whose continuation bit promises a byte that
  // never comes.
  for (const auto& tc : std::vector<Case>{
           {"not zlib", inlined(util::toBytes(std::string_view("plain"))), "failed to prepare to decompress: "},
           {"damaged", inlined(damaged), "failed to decompress: zlib: invalid checksum"},
           {"over the bound", inlined(big), "failed to decompress: inflated payload larger than 4096"},
           {"not a record", inlined(meridian::testing::peer::ZlibCompress(util::asBytes(std::string("\xff\xff", 2)))),
            "failed to unmarshal: "}}) {
    auto r = c.DownloadHistorySync({}, tc.notif, true);
    // Stops here on an unexpected success, as the next line reads the error.
    ASSERT_FALSE(r) << tc.name;
    // rfind with position 0 matches only at the start, so this compares a prefix and leaves the
    // library's own wording after it open.
    EXPECT_EQ(r.error().message().rfind(tc.want, 0), 0u) << tc.name << ": " << r.error().message();
  }
  // The same client, with the same bound, must still accept a good chunk after the refusals.
  auto fine = c.DownloadHistorySync({}, inlined(good), true);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ((*fine)->synctype(), HS::HistorySync::PUSH_NAME);
}

}  // namespace
}  // namespace parlo::testsupport
