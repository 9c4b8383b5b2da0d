/*
 * Runs devices of test accounts as client-library instances connected to the in-process peer, and
 * records what each one sees. Start opens the shared store on first use, loads or creates the
 * device, builds its client, registers the event handler and only then connects, so that no early
 * event is missed. The handler turns events into plain records on the AccountSender, whose lists
 * and media cache share one mutex. SendBurst sends many texts in parallel through senders already
 * started.
 */
#include "testing/peer/senders.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "parlo/store/sqlstore/container.h"
#include "parlo/types/events/events.h"
#include "testing/linked_device.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace meridian::testing::peer {

namespace E2E = WAWebProtobufsE2E;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

AccountSender::~AccountSender() { client_->Disconnect(); }

std::vector<SenderInbox> AccountSender::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void AccountSender::Receive(SenderInbox m) {
  std::lock_guard lk(mu_);
  received_.push_back(std::move(m));
}

std::vector<SenderAppStateEvent> AccountSender::AppStateEvents() const {
  std::lock_guard lk(mu_);
  return appState_;
}

void AccountSender::Note(SenderAppStateEvent e) {
  std::lock_guard lk(mu_);
  appState_.push_back(std::move(e));
}

std::vector<SenderChatState> AccountSender::ChatStates() const {
  std::lock_guard lk(mu_);
  return chatStates_;
}

void AccountSender::Show(SenderChatState s) {
  std::lock_guard lk(mu_);
  chatStates_.push_back(std::move(s));
}

// Looks in the cache first, then among the received messages, and downloads only when the cache
// has nothing. Bytes enter the cache after a successful download, so a failed one is tried again
// at the next call.
Result<parlo::util::Bytes> AccountSender::Media(const std::string& id) {
  std::shared_ptr<const E2E::Message> media;
  {
    // The lock ends before the download: held across it, it would block the event handler from
    // recording messages. Two first calls for one id may therefore both download, and the later
    // result replaces the earlier.
    std::lock_guard lk(mu_);
    if (auto it = downloaded_.find(id); it != downloaded_.end()) return it->second;
    // There is no early exit, so when several messages share the id the last one with a medium
    // counts.
    for (const auto& m : received_)
      if (m.id == id && m.media) media = m.media;
  }
  if (!media) return fail(Error("no medium was received with that id"));
  auto bytes = client_->DownloadAny(parlo::util::Context(), media.get());
  if (!bytes) return fail(bytes.error());
  std::lock_guard lk(mu_);
  downloaded_[id] = *bytes;
  return *bytes;
}

namespace {

// The medium a received message carries: its kind, mimetype and caption.
struct MediumOf {
  std::string kind, mimetype, caption;
};
std::optional<MediumOf> mediumOf(const E2E::Message& m) {
  if (m.has_imagemessage()) return MediumOf{"image", m.imagemessage().mimetype(), m.imagemessage().caption()};
  if (m.has_videomessage()) return MediumOf{"video", m.videomessage().mimetype(), m.videomessage().caption()};
  if (m.has_audiomessage()) return MediumOf{"audio", m.audiomessage().mimetype(), ""};
  if (m.has_documentmessage())
    return MediumOf{"document", m.documentmessage().mimetype(), m.documentmessage().caption()};
  if (m.has_stickermessage()) return MediumOf{"sticker", m.stickermessage().mimetype(), ""};
  return std::nullopt;
}

// Spells the bool out because the event values are strings; std::to_string would give "1" or "0".
const char* flag(bool b) { return b ? "true" : "false"; }

// The app-state events worth telling a test about, as plain values.
std::optional<SenderAppStateEvent> appStateEvent(const parlo::Event& e) {
  namespace ev = parlo::types::events;
  // The pointer form of any_cast gives null for another type instead of throwing, so the types can
  // be tried in turn. An event without an Action falls through to the empty result, since the
  // values are read from it.
  if (const auto* p = std::any_cast<ev::Pin>(&e); p != nullptr && p->Action) {
    return SenderAppStateEvent{"Pin", p->JID.String(), "", "", {{"pinned", flag(p->Action->pinned())}}};
  }
  if (const auto* m = std::any_cast<ev::Mute>(&e); m != nullptr && m->Action) {
    return SenderAppStateEvent{
        "Mute",
        m->JID.String(),
        "",
        "",
        {{"muted", flag(m->Action->muted())}, {"muteEndTimestamp", std::to_string(m->Action->muteendtimestamp())}}};
  }
  if (const auto* a = std::any_cast<ev::Archive>(&e); a != nullptr && a->Action) {
    return SenderAppStateEvent{"Archive", a->JID.String(), "", "", {{"archived", flag(a->Action->archived())}}};
  }
  if (const auto* l = std::any_cast<ev::LabelEdit>(&e); l != nullptr && l->Action) {
    return SenderAppStateEvent{"LabelEdit",
                               "",
                               l->LabelID,
                               "",
                               {{"name", l->Action->name()},
                                {"color", std::to_string(l->Action->color())},
                                {"deleted", flag(l->Action->deleted())}}};
  }
  if (const auto* n = std::any_cast<ev::PushNameSetting>(&e); n != nullptr && n->Action) {
    return SenderAppStateEvent{"PushNameSetting", "", "", "", {{"name", n->Action->name()}}};
  }
  if (const auto* c = std::any_cast<ev::LabelAssociationChat>(&e); c != nullptr && c->Action) {
    return SenderAppStateEvent{
        "LabelAssociationChat", c->JID.String(), c->LabelID, "", {{"labeled", flag(c->Action->labeled())}}};
  }
  if (const auto* m = std::any_cast<ev::LabelAssociationMessage>(&e); m != nullptr && m->Action) {
    return SenderAppStateEvent{"LabelAssociationMessage",
                               m->JID.String(),
                               m->LabelID,
                               m->MessageID,
                               {{"labeled", flag(m->Action->labeled())}}};
  }
  return std::nullopt;
}

}  // namespace

// Uploads first and then copies the location, key, hashes and length the upload returned into a
// new message. Nothing is sent here; the caller passes the message on.
Result<std::shared_ptr<E2E::Message>> AccountSender::Image(const parlo::util::Bytes& data, const std::string& mimetype,
                                                           const std::string& caption) {
  auto up = client_->Upload(parlo::util::Context(), data, parlo::MediaTypeImage);
  if (!up) return fail(up.error());
  auto m = std::make_shared<E2E::Message>();
  auto* img = m->mutable_imagemessage();
  auto bytes = [](const parlo::util::Bytes& b) { return std::string(b.begin(), b.end()); };
  img->set_url(up->URL);
  img->set_directpath(up->DirectPath);
  img->set_mediakey(bytes(up->MediaKey));
  img->set_fileencsha256(bytes(up->FileEncSHA256));
  img->set_filesha256(bytes(up->FileSHA256));
  img->set_filelength(up->FileLength);
  img->set_mimetype(mimetype);
  if (!caption.empty()) img->set_caption(caption);
  img->set_jpegthumbnail("thumbnail");
  return m;
}

std::vector<BurstSent> SendBurst(const std::vector<BurstText>& texts, int threads) {
  // Sized up front and never resized, so each worker can write its own elements without a lock.
  std::vector<BurstSent> out(texts.size());
  std::atomic<size_t> next{0};
  auto sendAll = [&] {
    // next++ hands out each index once. Every worker takes one index past the end before it stops:
    // 3 texts and 2 workers leave next at 5.
    for (size_t i = next++; i < texts.size(); i = next++) {
      const BurstText& t = texts[i];
      E2E::Message msg;
      msg.set_conversation(t.text);
      out[i].began = std::chrono::steady_clock::now();
      auto [resp, err] = t.from->Client().SendMessage(parlo::util::Context(), t.to, msg);
      out[i].id = resp.ID;
      if (err) out[i].error = err->message();
    }
  };
  std::vector<std::thread> running;
  // At least one worker and no more than there are texts: 3 texts with 8 threads start 3 workers,
  // threads = 0 still starts 1, and no texts start none.
  const size_t n = std::min(texts.size(), static_cast<size_t>(std::max(threads, 1)));
  for (size_t w = 0; w < n; ++w) running.emplace_back(sendAll);
  // The workers use out, next and texts by reference, so they must end before the function
  // returns.
  for (auto& t : running) t.join();
  return out;
}

Senders::Senders(TestPeer& peer, const std::string& mediaCAs, Relay& relay, std::string storePath)
    : peer_(peer), mediaCAs_(mediaCAs), relay_(relay), storePath_(std::move(storePath)) {}

Senders::~Senders() {
  if (container_) (void)container_->Close();
}

Result<std::shared_ptr<AccountSender>> Senders::Start(const JID& device) {
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  {
    // Held while the store is opened, so that simultaneous first starts share one container. A
    // failed opening leaves container_ empty and the next Start tries again.
    std::lock_guard lk(containerMu_);
    if (!container_) {
      // Without a file nothing outlives the stand-in, however it ends.
      auto c = storePath_.empty()
                   ? parlo::store::sqlstore::Container::New({}, "sqlite3", "file::memory:?_pragma=foreign_keys(1)")
                   : parlo::store::sqlstore::Container::New(
                         {}, "sqlite3", "file:" + storePath_ + "?_pragma=foreign_keys(1)&_busy_timeout=5000&mode=rwc");
      if (!c) return fail(c.error());
      container_ = *c;
    }
    container = container_;
  }
  // An error and a null device differ: null means the store has no such device yet, and one is
  // made and saved below.
  auto kept = container->GetDevice({}, device);
  if (!kept) return fail(kept.error());
  auto d = *kept;
  if (!d) {
    d = container->NewDevice();
    d->SetID(device);
    d->SetPushName("Sender " + device.User);
    d->SetAccount(testAccount());
    if (auto r = d->Save({}); !r) return fail(r.error());
  }
  parlo::Client::Environment env;
  env.Service.WebSocketURL = peer_.URL();
  env.Service.CertRootKey = peer_.RootKey().Pub;
  auto client = parlo::Client::NewClient(d, nullptr, env);
  // The phone is the stand-in's own client: connected in this process, it costs no socket at
  // either end, which a fleet of thousands of accounts would otherwise pay twice each.
  parlo::socket::HTTPClient http;
  http.Dial = peer_.InProcessDial();
  client->SetWebsocketHTTPClient(http);
  parlo::socket::HTTPClient media;
  media.TrustedCAs = mediaCAs_;
  client->SetMediaHTTPClient(media);
  auto sender = std::make_shared<AccountSender>(client, device);
  // The client keeps the handler and the sender keeps the client; a strong reference in the
  // handler would close a cycle and the destructor would never run.
  std::weak_ptr<AccountSender> weak = sender;
  // A test reads what the account's other devices changed, the first change of a collection
  // (which this device receives as a full sync) included.
  client->EmitAppStateEventsOnFullSync = true;
  client->AddEventHandler([weak](const parlo::Event& e) {
    const auto* m = std::any_cast<parlo::types::events::Message>(&e);
    auto s = weak.lock();
    if (s && m == nullptr) {
      if (const auto* c = std::any_cast<parlo::types::events::ChatPresence>(&e)) {
        s->Show({c->Chat.String(), c->Sender.String(), c->State, c->Media});
      } else if (auto change = appStateEvent(e)) {
        s->Note(std::move(*change));
      }
      return;
    }
    if (m == nullptr || !s || !m->Message) return;
    SenderInbox in{m->Info.ID, m->Info.Chat.String(), m->Info.Sender.String(), "", "", "", nullptr};
    in.text =
        m->Message->has_extendedtextmessage() ? m->Message->extendedtextmessage().text() : m->Message->conversation();
    if (auto medium = mediumOf(*m->Message)) {
      in.kind = medium->kind;
      in.mimetype = medium->mimetype;
      in.text = medium->caption;
      // The event is only borrowed for this call, so Media needs a copy of the message to download
      // from later.
      in.media = std::make_shared<const E2E::Message>(*m->Message);
    }
    s->Receive(std::move(in));
  });
  if (auto r = client->Connect(); !r) return fail(r.error());
  // Polls every 10 ms up to 2000 times, about 20 seconds, and not at all when the relay already
  // holds keys. The check after the loop also catches an upload made during the last sleep.
  for (int i = 0; i < 2000 && relay_.PreKeysHeld(device) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (relay_.PreKeysHeld(device) == 0) return fail(Error("the sending device did not upload its pre-keys"));
  return sender;
}

}  // namespace meridian::testing::peer
