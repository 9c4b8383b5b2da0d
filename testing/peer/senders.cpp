#include "testing/peer/senders.h"

#include <thread>

#include "parlo/store/sqlstore/container.h"
#include "parlo/types/events/events.h"
#include "testing/linked_device.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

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

Senders::Senders(TestPeer& peer, const std::string& mediaCAs, Relay& relay)
    : peer_(peer), mediaCAs_(mediaCAs), relay_(relay) {}

Senders::~Senders() {
  if (container_) (void)container_->Close();
}

Result<std::shared_ptr<AccountSender>> Senders::Start(const JID& device) {
  if (!container_) {
    // In memory: nothing outlives the stand-in, however it ends.
    auto c = parlo::store::sqlstore::Container::New({}, "sqlite3", "file::memory:?_pragma=foreign_keys(1)");
    if (!c) return fail(c.error());
    container_ = *c;
  }
  auto d = container_->NewDevice();
  d->SetID(device);
  d->SetPushName("Sender " + device.User);
  d->SetAccount(testAccount());
  if (auto r = d->Save({}); !r) return fail(r.error());
  parlo::Client::Environment env;
  env.Service.WebSocketURL = peer_.URL();
  env.Service.CertRootKey = peer_.RootKey().Pub;
  auto client = parlo::Client::NewClient(d, nullptr, env);
  parlo::socket::HTTPClient http;
  http.TrustedCAs = peer_.TrustedCAs();
  client->SetWebsocketHTTPClient(http);
  parlo::socket::HTTPClient media;
  media.TrustedCAs = mediaCAs_;
  client->SetMediaHTTPClient(media);
  auto sender = std::make_shared<AccountSender>(client, device);
  std::weak_ptr<AccountSender> weak = sender;
  client->AddEventHandler([weak](const parlo::Event& e) {
    const auto* m = std::any_cast<parlo::types::events::Message>(&e);
    auto s = weak.lock();
    if (m == nullptr || !s || !m->Message) return;
    std::string text =
        m->Message->has_extendedtextmessage() ? m->Message->extendedtextmessage().text() : m->Message->conversation();
    s->Receive({m->Info.ID, m->Info.Chat.String(), m->Info.Sender.String(), text});
  });
  if (auto r = client->Connect(); !r) return fail(r.error());
  for (int i = 0; i < 2000 && relay_.PreKeysHeld(device) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (relay_.PreKeysHeld(device) == 0) return fail(Error("the sending device did not upload its pre-keys"));
  return sender;
}

}  // namespace meridian::testing::peer
