// The message, receipt, call, label and archive cases of the event handler, over a real
// database and webhook receiver, with a client that is not connected (so every call into it
// fails the way a dropped connection makes it fail).
#include <boost/json.hpp>

#include <map>
#include <set>

#include "parlo/types/events/events.h"
#include "pkg/label/repository.h"
#include "pkg/message/repository.h"
#include "pkg/parlo/service/message_parts.h"
#include "pkg/parlo/service/runtime_fixture_test.h"
#include "pkg/poll/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace meridian::parlo_service {
namespace {

namespace ev = parlo::types::events;
namespace E2E = WAWebProtobufsE2E;
namespace json = boost::json;
using parlo::types::JID;

JID jid(const std::string& text) { return *parlo::types::ParseJID(text); }

std::string S(const json::value* v) { return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<none>"; }
const json::value* at(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* p = &v;
  for (const char* k : path) {
    const auto* o = p->if_object();
    if (o == nullptr || !o->contains(k)) return nullptr;
    p = &o->at(k);
  }
  return p;
}

TEST(MessageParts, AddressesExtensionsAndClicks) {
  const std::pair<const char*, const char*> ids[] = {
      {"4915:12@s.whatsapp.net", "4915@s.whatsapp.net"},
      {"4915@s.whatsapp.net", "4915@s.whatsapp.net"},
      {"12345:3@lid", "12345@lid"},
      {"a@b:c", "a@b:c"},  // the colon after the "@" is no device part
      {"", ""},
  };
  for (const auto& [in, want] : ids) EXPECT_EQ(cleanSenderID(in), want) << in;

  const std::pair<const char*, const char*> types[] = {
      {"image/png", ".png"},
      {"application/pdf", ".pdf"},
      {"text/plain", ".plain"},
      {"a/b/c", ".b"},
      {"", ".bin"},
      {"plain", ".bin"},
      {"IMAGE/PNG", ".PNG"},
      {"audio/ogg; codecs=opus", ".ogg; codecs=opus"},
      {"audio/mpeg", ".mp3"},
  };
  for (const auto& [in, want] : types) EXPECT_EQ(getExtensionFromMimeType(in), want) << in;

  struct Click {
    const char* name;
    std::function<void(E2E::Message&)> fill;
    std::optional<json::object> want;
  };
  const Click clicks[] = {
      {"list",
       [](E2E::Message& m) {
         auto* l = m.mutable_listresponsemessage();
         l->set_title("Yes");
         l->set_description("d");
         l->mutable_singleselectreply()->set_selectedrowid("r1");
       },
       json::object{{"buttonId", "r1"}, {"buttonText", "Yes"}, {"type", "list_response"}, {"description", "d"}}},
      {"buttons before list",
       [](E2E::Message& m) {
         m.mutable_buttonsresponsemessage()->set_selectedbuttonid("b1");
         m.mutable_listresponsemessage()->set_title("x");
       },
       json::object{{"buttonId", "b1"}, {"buttonText", ""}, {"type", "buttons_response"}}},
      {"native flow with bad params",
       [](E2E::Message& m) {
         auto* nf = m.mutable_interactiveresponsemessage()->mutable_nativeflowresponsemessage();
         nf->set_name("flow");
         nf->set_paramsjson("{not json");
       },
       json::object{{"buttonId", ""},
                    {"buttonText", ""},
                    {"type", "native_flow_response"},
                    {"name", "flow"},
                    {"paramsJSON", "{not json"}}},
      {"native flow",
       [](E2E::Message& m) {
         auto* nf = m.mutable_interactiveresponsemessage()->mutable_nativeflowresponsemessage();
         nf->set_paramsjson(R"({"id":"x1","display_text":"Go","n":1})");
       },
       json::object{{"buttonId", "x1"},
                    {"buttonText", "Go"},
                    {"type", "native_flow_response"},
                    {"name", ""},
                    {"paramsJSON", R"({"id":"x1","display_text":"Go","n":1})"}}},
      {"interactive without native flow",
       [](E2E::Message& m) {
         m.mutable_interactiveresponsemessage();
         m.mutable_templatebuttonreplymessage()->set_selectedid("t");
       },
       std::nullopt},
      {"template",
       [](E2E::Message& m) {
         m.mutable_templatebuttonreplymessage()->set_selectedid("t1");
         m.mutable_templatebuttonreplymessage()->set_selecteddisplaytext("T");
       },
       json::object{{"buttonId", "t1"}, {"buttonText", "T"}, {"type", "template_button_reply"}}},
      {"text", [](E2E::Message& m) { m.set_conversation("hi"); }, std::nullopt},
  };
  for (const auto& c : clicks) {
    E2E::Message m;
    c.fill(m);
    auto got = buttonClickData(m);
    EXPECT_EQ(got, c.want) << c.name << ": " << (got ? json::serialize(*got) : "none");
  }
}

class EventCasesTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    messages_ = message::NewMessageRepository(pool_);
    labels_ = label::NewLabelRepository(pool_);
    polls_ = poll::NewPollService(pool_, *loggers_);
    cfg_.DatabaseSaveMessages = true;
    cfg_.WebhookFiles = false;
  }
  void TearDown() override { RuntimeTest::TearDown(); }

  std::shared_ptr<MyClient> start(const std::function<void(instance::Instance&)>& edit = {},
                                  const std::string& name = "events") {
    build(false, nullptr, [this](RuntimeOptions& o) {
      o.stores.messages = messages_.get();
      o.stores.labels = labels_.get();
      o.stores.polls = polls_.get();
    });
    store_ = openStore();
    inst_ = createInstance(name, [&](instance::Instance& i) {
      i.Events = "ALL";
      if (edit) edit(i);
    });
    return myClientFor(inst_, saveLinked(*store_, "4915000", static_cast<uint16_t>(ids_.size())));
  }

  // What the handler published for the events so far, after their jobs ran; deliveries run
  // side by side, so the order is the receiver's.
  std::vector<json::object> published(size_t n) {
    runWaitingJobs();
    std::vector<json::object> out;
    for (const auto& p : receiver_.waitFor(n)) out.push_back(bodyOf(p));
    return out;
  }

  message::Message row(const std::string& id) {
    auto r = messages_->GetMessageByID(inst_.Id, id);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? **r : message::Message{};
  }

  static ev::Message msg(const std::string& id, const std::string& chat, const std::string& sender,
                         std::function<void(E2E::Message&)> fill) {
    ev::Message e;
    e.Info.ID = id;
    e.Info.Chat = jid(chat);
    e.Info.Sender = jid(sender);
    e.Info.IsGroup = e.Info.Chat.Server == parlo::types::GroupServer;
    e.Info.PushName = "Bob";
    e.Info.Timestamp = parlo::types::Time::Unix(1778076189);
    e.Message = std::make_shared<E2E::Message>();
    fill(*e.Message);
    return e;
  }

  std::unique_ptr<message::MessageRepository> messages_;
  std::unique_ptr<label::LabelRepository> labels_;
  std::unique_ptr<poll::PollService> polls_;
  std::shared_ptr<parlo::store::sqlstore::Container> store_;
  instance::Instance inst_;
};

// Messages of every kind through the case: what is published, what is dropped, and the row.
TEST_F(EventCasesTest, Messages) {
  auto mycli = start([](instance::Instance& i) { i.IgnoreStatus = true; });
  // Dropped: a status broadcast (ignored by the instance) and a history-sync notification.
  mycli->myEventHandler(
      msg("S1", "status@broadcast", "4916000@s.whatsapp.net", [](E2E::Message& m) { m.set_conversation("status"); }));
  mycli->myEventHandler(msg("P1", "4916000@s.whatsapp.net", "4916000@s.whatsapp.net", [](E2E::Message& m) {
    m.mutable_protocolmessage()->set_type(E2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  }));
  // Published, in this order.
  mycli->myEventHandler(msg("T1", "4916000@s.whatsapp.net", "4916000:3@s.whatsapp.net", [](E2E::Message& m) {
    auto* t = m.mutable_extendedtextmessage();
    t->set_text("reply");
    t->mutable_contextinfo()->set_stanzaid("Q0");
    t->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("original");
  }));
  ev::Message swapped = msg("L1", "1234@lid", "1234:2@lid", [](E2E::Message& m) {
    m.mutable_extendedtextmessage()->set_text("x");
    m.mutable_extendedtextmessage()->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("q");
  });
  swapped.Info.SenderAlt = jid("4917000:2@s.whatsapp.net");
  mycli->myEventHandler(swapped);
  mycli->myEventHandler(msg("I1", "4916000@s.whatsapp.net", "4916000@s.whatsapp.net", [](E2E::Message& m) {
    auto* img = m.mutable_imagemessage();
    img->set_jpegthumbnail("thumb");
    img->set_mimetype("image/png");
    auto* ad = img->mutable_contextinfo()->mutable_externaladreply();
    ad->set_title("Ad");
    ad->set_sourceurl("https://ads.example/x");
  }));
  mycli->myEventHandler(msg("R1", "4916000@s.whatsapp.net", "4916000@s.whatsapp.net", [](E2E::Message& m) {
    auto* p = m.mutable_protocolmessage();
    p->set_type(E2E::ProtocolMessage::REVOKE);
    p->mutable_key()->set_id("T0");
  }));
  mycli->myEventHandler(msg("B1", "4916000@s.whatsapp.net", "4916000@s.whatsapp.net", [](E2E::Message& m) {
    m.mutable_listresponsemessage()->set_title("Yes");
    m.mutable_listresponsemessage()->mutable_singleselectreply()->set_selectedrowid("r1");
  }));

  auto posts = published(6);
  ASSERT_EQ(posts.size(), 6u);
  std::map<std::string, json::object> byId;
  std::optional<json::object> click;
  for (auto& p : posts) {
    if (S(at(p, {"event"})) == "ButtonClick") {
      click = p;
      continue;
    }
    EXPECT_EQ(S(at(p, {"event"})), "Message");
    EXPECT_EQ(S(at(p, {"instanceId"})), inst_.Id);
    EXPECT_EQ(at(p, {"data", "RawMessage"}), nullptr);
    byId[S(at(p, {"data", "Info", "ID"}))] = p;
  }
  ASSERT_EQ(byId.size(), 5u);
  const auto& text = byId["T1"];
  EXPECT_EQ(S(at(text, {"data", "Info", "Sender"})), "4916000@s.whatsapp.net");
  EXPECT_EQ(S(at(text, {"data", "quoted", "stanzaID"})), "Q0");
  EXPECT_EQ(S(at(text, {"data", "quoted", "quotedMessage", "conversation"})), "original");
  EXPECT_EQ(at(text, {"data", "isQuoted"})->as_bool(), true);

  const auto& lid = byId["L1"];
  EXPECT_EQ(S(at(lid, {"data", "Info", "Sender"})), "4917000@s.whatsapp.net");
  EXPECT_EQ(S(at(lid, {"data", "Info", "Chat"})), "4917000@s.whatsapp.net");
  EXPECT_EQ(S(at(lid, {"data", "Info", "SenderAlt"})), "1234@lid");
  EXPECT_EQ(at(lid, {"data", "quoted"}), nullptr);  // no stanza id
  EXPECT_EQ(at(lid, {"data", "isQuoted"}), nullptr);

  const auto& image = byId["I1"];
  ASSERT_NE(at(image, {"data", "Message", "imageMessage"}), nullptr);
  EXPECT_EQ(at(image, {"data", "Message", "imageMessage", "JPEGThumbnail"}), nullptr);
  EXPECT_EQ(S(at(image, {"data", "referral", "title"})), "Ad");
  EXPECT_TRUE(byId.count("R1"));
  EXPECT_TRUE(byId.count("B1"));

  ASSERT_TRUE(click);
  EXPECT_EQ(S(at(*click, {"data", "buttonId"})), "r1");
  EXPECT_EQ(S(at(*click, {"data", "type"})), "list_response");
  EXPECT_EQ(S(at(*click, {"data", "extraData", "buttonText"})), "Yes");
  EXPECT_EQ(S(at(*click, {"data", "phone"})), "4916000@s.whatsapp.net");
  EXPECT_EQ(at(*click, {"data", "timestamp"})->as_int64(), 1778076189);
  EXPECT_EQ(at(*click, {"data", "fromMe"})->as_bool(), false);
  EXPECT_NE(logText(inst_.Id).find("Queue: "), std::string::npos);

  const auto imageRow = row("I1");
  EXPECT_EQ(imageRow.Status, "Received");
  EXPECT_EQ(imageRow.Source, "4916000");
  EXPECT_EQ(json::parse(imageRow.Referral).at("title"), "Ad");
  EXPECT_EQ(imageRow.Timestamp, rowTimestamp(parlo::types::Time::Unix(1778076189)));
  EXPECT_EQ(row("L1").Source, "4917000");
  EXPECT_TRUE(row("S1").MessageID.empty());
  EXPECT_TRUE(row("P1").MessageID.empty());
}

// A reply whose quote is itself a reply, many levels down, keeps its whole quote.
TEST_F(EventCasesTest, ADeeplyNestedQuoteIsPublishedWhole) {
  auto mycli = start();
  constexpr int kLevels = 14;
  mycli->myEventHandler(msg("N1", "4916000@s.whatsapp.net", "4916000@s.whatsapp.net", [](E2E::Message& m) {
    E2E::Message* level = &m;
    for (int i = 0; i < kLevels; ++i) {
      auto* t = level->mutable_extendedtextmessage();
      t->set_text("reply " + std::to_string(i));
      t->mutable_contextinfo()->set_stanzaid("Q" + std::to_string(i));
      level = t->mutable_contextinfo()->mutable_quotedmessage();
    }
    level->set_conversation("the first message");
  }));
  auto posts = published(1);
  ASSERT_EQ(posts.size(), 1u);
  const json::value p = posts[0];
  EXPECT_EQ(S(at(p, {"data", "quoted", "stanzaID"})), "Q0");
  ASSERT_NE(at(p, {"data", "isQuoted"}), nullptr);
  EXPECT_TRUE(at(p, {"data", "isQuoted"})->as_bool());
  const json::value* q = at(p, {"data", "quoted", "quotedMessage"});
  for (int i = 1; i < kLevels && q != nullptr; ++i) q = at(*q, {"extendedTextMessage", "contextInfo", "quotedMessage"});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(S(at(*q, {"conversation"})), "the first message");
}

// Group messages and receipts with the group switch on: the message still gets its read
// receipt attempt, nothing else happens.
TEST_F(EventCasesTest, IgnoredGroupsAndReadReceiptAttempts) {
  auto mycli = start([](instance::Instance& i) {
    i.IgnoreGroups = true;
    i.ReadMessages = true;
  });
  mycli->myEventHandler(
      msg("G1", "120363000@g.us", "4916000@s.whatsapp.net", [](E2E::Message& m) { m.set_conversation("in group"); }));
  ev::Receipt r;
  r.Chat = jid("120363000@g.us");
  r.Sender = jid("4916000@s.whatsapp.net");
  r.MessageIDs = {"X"};
  mycli->myEventHandler(r);
  EXPECT_EQ(spawned(), 0u);
  const std::string log = logText(inst_.Id);
  EXPECT_NE(log.find("Failed to auto-mark message as read"), std::string::npos);
  EXPECT_EQ(log.find("MESSAGE PROCESSING COMPLETED"), std::string::npos);
  EXPECT_TRUE(row("G1").MessageID.empty());
}

// A medium that cannot be fetched leaves the message without media members, published all
// the same; of the undecryptable messages only an unavailable view-once one is published.
TEST_F(EventCasesTest, UnfetchableMediaAndUndecryptableMessages) {
  cfg_.WebhookFiles = true;
  auto mycli = start();
  mycli->myEventHandler(msg("A1", "4916000@s.whatsapp.net", "4916000@s.whatsapp.net", [](E2E::Message& m) {
    auto* a = m.mutable_audiomessage();
    a->set_directpath("/v/t62/audio");
    a->set_mediakey(std::string(32, 'k'));
    a->set_filelength(10);
  }));
  for (const auto& [id, type] : {std::pair{"V1", "view_once"}, std::pair{"660A", ""}, std::pair{"X1", ""}}) {
    ev::UndecryptableMessage u;
    u.Info.ID = id;
    u.Info.Chat = jid("4916000@s.whatsapp.net");
    u.IsUnavailable = true;
    u.UnavailableType = type;
    mycli->myEventHandler(u);
  }
  auto posts = published(2);
  ASSERT_EQ(posts.size(), 2u);
  std::map<std::string, json::object> byId;
  for (auto& p : posts) byId[S(at(p, {"data", "Info", "ID"}))] = p;
  ASSERT_TRUE(byId.count("A1") && byId.count("V1"));
  EXPECT_EQ(at(byId["A1"], {"data", "Message", "base64"}), nullptr);
  EXPECT_EQ(at(byId["A1"], {"data", "Message", "mediaUrl"}), nullptr);
  EXPECT_EQ(S(at(byId["V1"], {"data", "UnavailableType"})), "view_once");
  const std::string log = logText(inst_.Id);
  EXPECT_NE(log.find("Failed to download media - ID: A1, Size: 10 bytes"), std::string::npos);
  EXPECT_NE(log.find("Skipping media storage due to download failure - ID: A1"), std::string::npos);
  EXPECT_NE(log.find("ID 66 or 67 found, reconnecting client"), std::string::npos);
  EXPECT_NE(log.find("ID is not 66 or 67 or view_once, skipping"), std::string::npos);
}

// Anyone can send a message that does not decrypt: those with a "66" or "67" id reconnect the
// instance's client once in 10 minutes, whichever run of the client they reach, and the
// others in between are logged and skipped.
TEST_F(EventCasesTest, UndecryptableMessagesReconnectAtMostOnceIn10Minutes) {
  std::shared_ptr<MyClient> run = start();
  const char* reconnecting = "ID 66 or 67 found, reconnecting client";
  const char* skipped = "ID 66 or 67 found, not reconnecting";
  struct Step {
    parlo::util::Duration after;
    bool restart;  // the instance's client starts over first
    const char* id;
    size_t reconnects, skips;
  };
  const Step steps[] = {
      {0s, false, "660A", 1, 0},   {0s, false, "670B", 1, 1},  {1s, true, "660C", 1, 2},
      {9min, false, "670D", 1, 3}, {59s, false, "660E", 1, 4}, {2s, false, "670F", 2, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    clock_.advance(s.after);
    if (s.restart) run = myClientFor(inst_, saveLinked(*store_, "4915000", 9));
    ev::UndecryptableMessage u;
    u.Info.ID = s.id;
    u.Info.Chat = jid("4916000@s.whatsapp.net");
    run->myEventHandler(u);
    const std::string log = logText(inst_.Id);
    EXPECT_EQ(occurrences(log, reconnecting), s.reconnects);
    EXPECT_EQ(occurrences(log, skipped), s.skips);
  }
  // Once the process is stopping no client connects again, whenever the last reconnect was.
  runtime_->stopReceiving();
  clock_.advance(11min);
  ev::UndecryptableMessage late;
  late.Info.ID = "660G";
  late.Info.Chat = jid("4916000@s.whatsapp.net");
  run->myEventHandler(late);
  const std::string log = logText(inst_.Id);
  EXPECT_EQ(occurrences(log, reconnecting), 2u);
  EXPECT_EQ(occurrences(log, "ID 66 or 67 found, not reconnecting: the process is stopping"), 1u);
}

TEST_F(EventCasesTest, ReceiptsAndPresence) {
  auto mycli = start();
  auto receipt = [](std::string type, std::vector<std::string> ids, int64_t at) {
    ev::Receipt r;
    r.Chat = jid("4916000@s.whatsapp.net");
    r.Sender = r.Chat;
    r.MessageIDs = std::move(ids);
    r.Type = std::move(type);
    r.Timestamp = parlo::types::Time::Unix(at);
    return r;
  };
  // The messages the instance has: its sends. A receipt names others too, which get no row.
  for (const char* id : {"D1", "D2", "D3", "O1", "O2", "O3", "A1", "A2", "A3"})
    ASSERT_TRUE(messages_->InsertMessage(
        {"", inst_.Id, id, rowTimestamp(parlo::types::Time::Unix(900)), "Sent", "4916000", ""}));
  mycli->myEventHandler(receipt("", {"D1", "D2", "D3", "U1"}, 1000));
  mycli->myEventHandler(receipt("", {"D1", "D2", "D3", "U1"}, 1001));  // a repeat: not published
  mycli->myEventHandler(receipt("read", {"D1", "U2", "D2"}, 2000));
  mycli->myEventHandler(receipt("read", {"D1", "D2"}, 2001));  // published again, no rows
  mycli->myEventHandler(receipt("played", {"D1"}, 3000));
  mycli->myEventHandler(receipt("read-self", {"D4"}, 3001));
  mycli->myEventHandler(receipt("", {"D1"}, 4000));  // a late delivery after the read
  // Overlapping delivery receipts: the second is no repeat, its first id is new.
  mycli->myEventHandler(receipt("", {"O1", "O2"}, 5000));
  mycli->myEventHandler(receipt("", {"O2", "O3"}, 5001));
  // Nor is one whose first id was seen and whose second was not.
  mycli->myEventHandler(receipt("", {"A1", "A2"}, 6000));
  mycli->myEventHandler(receipt("", {"A1", "A3"}, 6001));
  ev::Presence away;
  away.From = jid("4916000@s.whatsapp.net");
  away.Unavailable = true;
  mycli->myEventHandler(away);
  ev::Presence back;
  back.From = away.From;
  mycli->myEventHandler(back);

  auto posts = published(10);
  std::multiset<std::string> states, delivered;
  for (const auto& p : posts) {
    states.insert(S(at(p, {"event"})) + ":" + S(at(p, {"state"})));
    if (S(at(p, {"state"})) == "Delivered") {
      const json::value post = p;
      std::string ids;
      for (const auto& id : at(post, {"data", "MessageIDs"})->as_array()) ids += std::string(id.as_string()) + " ";
      delivered.insert(ids);
    }
  }
  EXPECT_EQ(states,
            (std::multiset<std::string>{"Receipt:Delivered", "Receipt:Delivered", "Receipt:Delivered",
                                        "Receipt:Delivered", "Receipt:Delivered", "Receipt:Read", "Receipt:Read",
                                        "Receipt:ReadSelf", "Presence:offline", "Presence:online"}));
  // The event carries every id that arrived, those the instance never had too.
  EXPECT_EQ(delivered, (std::multiset<std::string>{"D1 D2 D3 U1 ", "O1 O2 ", "O2 O3 ", "A1 A2 ", "A1 A3 "}));
  // Every id of a delivery receipt that names a message of the instance is recorded; a read
  // one stays read; an id it never had gets no row.
  EXPECT_EQ(row("D1").Status, "Read");
  EXPECT_EQ(row("D1").Timestamp, rowTimestamp(parlo::types::Time::Unix(2000)));
  EXPECT_EQ(row("D2").Status, "Read");
  EXPECT_EQ(row("D3").Status, "Delivered");
  EXPECT_EQ(row("D3").Source, "4916000");
  EXPECT_TRUE(row("D4").MessageID.empty());
  for (const char* id : {"O1", "O2", "O3", "A1", "A2", "A3"}) EXPECT_EQ(row(id).Status, "Delivered") << id;
  for (const char* id : {"U1", "U2"}) EXPECT_TRUE(row(id).MessageID.empty()) << id;
  const std::string log = logText(inst_.Id);
  // Each repeated id once: D1 D2 D3 U1 delivered again, D1 D2 read again, D1 delivered late,
  // O2 and A1.
  EXPECT_EQ(occurrences(log, "Message duplicated ignored"), 9u);
}

// Thousands of made-up ids in one receipt cost one task and create no rows; the instance's own
// messages among them are recorded: those it has a row of (an id with quotes and commas
// included), and a message it sent a moment ago, which gets its row with its first receipt.
TEST_F(EventCasesTest, AReceiptOfManyIdsIsOneTaskAndRecordsOnlyTheInstancesMessages) {
  auto mycli = start();
  std::vector<std::string> own = {"OWN1", R"(OWN"2,\x})"};
  for (const auto& id : own)
    ASSERT_TRUE(messages_->InsertMessage(
        {"", inst_.Id, id, rowTimestamp(parlo::types::Time::Unix(900)), "Received", "4916000", ""}));
  // A send to a server no route serves is kept among the client's recent sends, and goes nowhere.
  E2E::Message text;
  text.set_conversation("sent a moment ago");
  auto [sent, sendErr] = mycli->WAClient->SendMessage({}, parlo::types::NewJID("77", parlo::types::HostedServer), text);
  ASSERT_TRUE(sendErr && sendErr->is(parlo::ErrUnknownServer));
  ASSERT_TRUE(mycli->WAClient->SentRecently(sent.ID));
  own.push_back(sent.ID);
  auto tasksOf = [&](const ev::Receipt& r) {
    const size_t before = spawned();
    mycli->myEventHandler(r);
    const size_t n = spawned() - before;
    runWaitingJobs();
    return n;
  };
  for (const char* type : {"", "read"}) {
    SCOPED_TRACE(type);
    ev::Receipt r;
    r.Chat = jid("4916000@s.whatsapp.net");
    r.Sender = r.Chat;
    r.Type = type;
    r.Timestamp = parlo::types::Time::Unix(std::string(type).empty() ? 1000 : 2000);
    r.MessageIDs = {std::string(type) + "ALONE"};
    const size_t oneId = tasksOf(r);
    r.MessageIDs.clear();
    for (int i = 0; i < 2500; ++i) r.MessageIDs.push_back(std::string(type) + "MADEUP" + std::to_string(i));
    r.MessageIDs.insert(r.MessageIDs.begin() + 1200, own.begin(), own.end());
    EXPECT_EQ(tasksOf(r), oneId);
  }
  auto posts = published(4);
  ASSERT_EQ(posts.size(), 4u);
  std::multiset<size_t> sizes;
  for (const auto& p : posts) sizes.insert(at(p, {"data", "MessageIDs"})->as_array().size());
  EXPECT_EQ(sizes, (std::multiset<size_t>{1, 1, 2503, 2503}));
  pqxx::connection conn(dsn_);
  pqxx::nontransaction tx(conn);
  auto rows = tx.exec_params("SELECT message_id, status FROM messages WHERE instance_id = $1::uuid", inst_.Id);
  std::set<std::string> ids;
  for (const auto& f : rows) {
    ids.insert(f[0].as<std::string>());
    EXPECT_EQ(f[1].as<std::string>(), "Read") << f[0].as<std::string>();
  }
  EXPECT_EQ(ids, std::set<std::string>(own.begin(), own.end()));
}

// A vote counts only the options of its poll, as the poll came in, each once; the hashes it
// carries besides are logged in one line. A poll whose options were never seen (one from before
// they were kept) counts the vote's distinct hashes up to a poll's most options.
TEST_F(EventCasesTest, AVoteCountsOnlyItsPollsOwnOptions) {
  auto mycli = start();
  const std::string contact = "4916000@s.whatsapp.net";
  const std::vector<std::string> options = {"Yes", "No"};
  // The contact's polls, as the client stored their secrets when they arrived; P1 arrives here.
  for (const char* id : {"P1", "P2"})
    ASSERT_TRUE(mycli->WAClient->Store->MsgSecrets()->PutMessageSecret({}, jid(contact), jid(contact), id,
                                                                       parlo::util::Bytes(32, 7)));
  mycli->myEventHandler(msg("P1", contact, contact, [&](E2E::Message& m) {
    auto* poll = m.mutable_pollcreationmessage();
    poll->set_name("Lunch?");
    for (const auto& o : options) poll->add_options()->set_optionname(o);
  }));
  // Votes from the account's other device: it can seal them with the secrets above.
  auto vote = [&](const std::string& pollId, const std::string& voteId, const std::vector<std::string>& chosen) {
    parlo::types::MessageInfo pollInfo;
    pollInfo.Chat = jid(contact);
    pollInfo.Sender = jid(contact);
    pollInfo.ID = pollId;
    auto built = mycli->WAClient->BuildPollVote({}, pollInfo, chosen);
    ASSERT_TRUE(built) << built.error().message();
    ev::Message e =
        msg(voteId, contact, mycli->WAClient->Store->GetJID().String(), [&](E2E::Message& m) { m = **built; });
    e.Info.IsFromMe = true;
    mycli->myEventHandler(e);
  };
  std::vector<std::string> chosen = {"Yes", "Yes"};
  for (int i = 0; i < 2000; ++i) chosen.push_back("made up " + std::to_string(i));
  vote("P1", "V1", chosen);
  std::vector<std::string> onUnknown = {"Yes", "No", "Yes"};
  for (int i = 0; i < 20; ++i) onUnknown.push_back("option " + std::to_string(i));
  vote("P2", "V2", onUnknown);
  published(3);
  runWaitingJobs();

  const auto hashes = poll::PollOptionHashes(options);
  auto results = polls_->GetPollResults({}, "P1", inst_.Id);
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->TotalVotes, 1);
  EXPECT_EQ(results->Votes[0].SelectedOptions, std::vector<std::string>{hashes[0]});
  EXPECT_EQ(results->OptionCounts, (std::map<std::string, int>{{hashes[0], 1}}));
  auto unknown = polls_->GetPollResults({}, "P2", inst_.Id);
  ASSERT_TRUE(unknown) << unknown.error().message();
  ASSERT_EQ(unknown->TotalVotes, 1);
  // "Yes", "No" and the first ten others; the repeated "Yes" and the ten past the bound are not.
  std::vector<std::string> firstTwelve = hashes;
  for (int i = 0; i < 10; ++i) firstTwelve.push_back(poll::PollOptionHashes({"option " + std::to_string(i)})[0]);
  EXPECT_EQ(unknown->Votes[0].SelectedOptions, firstTwelve);
  EXPECT_EQ(unknown->OptionCounts.size(), 12u);
  const std::string log = logText(inst_.Id);
  EXPECT_EQ(occurrences(log, "Vote on poll P1 carries 2001 hashes that are none of its options; not counted"), 1u);
  EXPECT_EQ(occurrences(log,
                        "Options of poll P2 are not known; 11 of the vote's hashes past its first 12 distinct"
                        " ones are not counted"),
            1u);
  // A line for each counted option alone.
  EXPECT_EQ(occurrences(log, "\"- "), 13u);
}

TEST_F(EventCasesTest, CallsLabelsAndArchive) {
  for (bool reject : {true, false}) {
    SCOPED_TRACE(reject);
    auto mycli = start(
        [&](instance::Instance& i) {
          i.RejectCall = reject;
          i.MsgRejectCall = reject ? "busy" : "";
        },
        reject ? "rejecting" : "answering");
    ev::CallOffer offer;
    offer.From = jid("4916000@s.whatsapp.net");
    offer.CallCreator = offer.From;
    offer.CallID = "CALL1";
    mycli->myEventHandler(offer);
    const std::string log = logText(inst_.Id);
    if (reject) {
      EXPECT_EQ(spawned(), 0u);
      EXPECT_NE(log.find("Auto-rejecting call from 4916000@s.whatsapp.net"), std::string::npos);
      // Nor can the rejection, and that is not passed over in silence either.
      EXPECT_NE(log.find("Failed to reject call from 4916000@s.whatsapp.net"), std::string::npos);
      // The client is not connected: the message cannot go and says so.
      EXPECT_NE(log.find("Failed to send reject call message"), std::string::npos);
      continue;
    }
    auto posts = published(1);
    EXPECT_EQ(S(at(posts.at(0), {"event"})), "CallOffer");
    EXPECT_EQ(S(at(posts.at(0), {"data", "CallID"})), "CALL1");

    auto edit = [&](const char* name, int color, bool deleted) {
      ev::LabelEdit e;
      e.LabelID = "7";
      e.Action = std::make_shared<WAWebProtobufSyncAction::LabelEditAction>();
      if (name != nullptr) e.Action->set_name(name);
      if (color >= 0) e.Action->set_color(color);
      if (deleted) e.Action->set_deleted(true);
      mycli->myEventHandler(e);
      auto all = labels_->GetAllLabelsByInstanceID(inst_.Id);
      EXPECT_TRUE(all);
      return all ? *all : std::vector<label::Label>{};
    };
    auto first = edit("Clients", 3, false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].LabelColor, "3");
    EXPECT_EQ(first[0].PredefinedId, "0");
    auto second = edit("VIP", 5, false);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].LabelName, "VIP");
    EXPECT_EQ(second[0].Id, first[0].Id);
    EXPECT_TRUE(edit(nullptr, -1, true).empty());
    // A label a full sync brings reaches the table, and nothing is published for it.
    ev::LabelEdit synced;
    synced.LabelID = "8";
    synced.FromFullSync = true;
    synced.Action = std::make_shared<WAWebProtobufSyncAction::LabelEditAction>();
    synced.Action->set_name("From the phone");
    mycli->fullSyncEvent(synced);
    auto rows = labels_->GetAllLabelsByInstanceID(inst_.Id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].LabelName, "From the phone");

    ev::Archive archived;
    archived.JID = jid("4916000@s.whatsapp.net");
    archived.Action = std::make_shared<WAWebProtobufSyncAction::ArchiveChatAction>();
    archived.Action->set_archived(true);
    auto* key = archived.Action->mutable_messagerange()->add_messages()->mutable_key();
    key->set_remotejid("4916000@s.whatsapp.net");
    key->set_fromme(false);
    key->set_id("M1");
    mycli->myEventHandler(archived);
    posts = published(5);
    std::multiset<std::string> events;
    const json::object* a = nullptr;
    for (const auto& p : posts) {
      events.insert(S(at(p, {"event"})));
      if (S(at(p, {"event"})) == "Archive") a = &p;
    }
    EXPECT_EQ(events, (std::multiset<std::string>{"CallOffer", "LabelEdit", "LabelEdit", "LabelEdit", "Archive"}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(S(at(*a, {"data", "JID"})), "4916000@s.whatsapp.net");
    // The handler's object is written sorted; the archive action inside keeps its record order.
    auto names = [](const json::value* v) {
      std::vector<std::string> out;
      if (v != nullptr && v->is_object())
        for (const auto& kv : v->as_object()) out.emplace_back(kv.key());
      return out;
    };
    const json::value archive = *a;
    EXPECT_EQ(names(at(archive, {"data"})), (std::vector<std::string>{"Action", "FromFullSync", "JID", "Timestamp"}));
    const auto* messages = at(archive, {"data", "Action", "messageRange", "messages"});
    ASSERT_TRUE(messages != nullptr && messages->is_array() && messages->as_array().size() == 1u);
    EXPECT_EQ(names(at(messages->as_array()[0], {"key"})), (std::vector<std::string>{"remoteJID", "fromMe", "ID"}));
  }
}

// A device linked to an account that has a name learns it in the full sync of its app state,
// which publishes nothing else: the "Connected" that waited for the name follows it.
TEST_F(EventCasesTest, APushNameAFullSyncBringsPublishesConnected) {
  auto mycli = start();
  mycli->WAClient->Store->SetPushName("");
  ev::Connected up;
  mycli->myEventHandler(up);
  mycli->WAClient->Store->SetPushName("From the phone");
  ev::PushNameSetting synced;
  synced.FromFullSync = true;
  synced.Action = std::make_shared<WAWebProtobufSyncAction::PushNameSetting>();
  synced.Action->set_name("From the phone");
  mycli->fullSyncEvent(synced);
  auto posts = published(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(S(at(posts.at(0), {"event"})), "Connected");
  EXPECT_EQ(S(at(posts.at(0), {"data", "pushName"})), "From the phone");
  EXPECT_EQ(S(at(posts.at(0), {"data", "status"})), "open");
}

}  // namespace
}  // namespace meridian::parlo_service
