// History sync of one chunk of 10,000 messages on loopback: the phone's blob (compressed,
// sealed as history media, on the test peer's media host) downloaded, decrypted, inflated
// within the client's bound, decoded and stored by the library, next to a bare zlib inflate
// and protobuf parse of the same compressed blob, measured in the same run. Each reports the
// process's peak RSS before and after; the bare one runs first, so its peak is not one the
// library's run set. Built with the tests, since it needs the test peer.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "testing/linked_device.h"
#include "testing/peer/media_server.h"
#include "testing/peer/phone_history.h"
#include "testing/peer/service.h"
#include "testing/peer/test_peer.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace {

using parlo::util::Bytes;
namespace peer = meridian::testing::peer;
namespace HS = WAWebProtobufsHistorySync;

constexpr int kConversations = 100;
constexpr int kMessagesPerConversation = 100;  // 10,000 messages in all

double peakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A first-sync chunk as a phone sends it: chats with text messages of everyday length, both
// directions, with their keys, times and push names.
std::string historyRecord() {
  HS::HistorySync record;
  record.set_synctype(HS::HistorySync::INITIAL_BOOTSTRAP);
  record.set_chunkorder(1);
  record.set_progress(100);
  int64_t t = 1700000000;
  for (int c = 0; c < kConversations; ++c) {
    auto* conv = record.add_conversations();
    const std::string chat = fmt::format("49160{:05}@s.whatsapp.net", c);
    conv->set_id(chat);
    conv->set_name(fmt::format("Contact {}", c));
    for (int m = 0; m < kMessagesPerConversation; ++m) {
      auto* msg = conv->add_messages();
      msg->set_msgorderid(static_cast<uint64_t>(c * kMessagesPerConversation + m));
      auto* info = msg->mutable_message();
      info->mutable_key()->set_remotejid(chat);
      info->mutable_key()->set_fromme(m % 2 == 0);
      info->mutable_key()->set_id(fmt::format("3EB0{:016X}", static_cast<uint64_t>(c) << 32 | m));
      info->set_messagetimestamp(static_cast<uint64_t>(t++));
      if (m % 2 != 0) info->set_pushname(fmt::format("Contact {}", c));
      info->mutable_message()->set_conversation(
          fmt::format("message {} of chat {}: see you at the station at {} o'clock, bring the tickets", m, c, m % 24));
    }
  }
  return record.SerializeAsString();
}

struct World {
  std::string dir;
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  std::unique_ptr<peer::TestPeer> p;
  std::shared_ptr<peer::MediaServer> media;
  std::shared_ptr<peer::ServiceSession> svc;
  std::shared_ptr<parlo::Client> client;
  std::string record = historyRecord();
  Bytes compressed = peer::ZlibCompress(parlo::util::asBytes(record));
  WAWebProtobufsE2E::HistorySyncNotification notif;

  World() {
    char tmpl[] = "/tmp/bench-historysync-XXXXXX";
    dir = mkdtemp(tmpl);
    container = *parlo::store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db");
    auto device = container->NewDevice();
    parlo::types::JID id = parlo::types::NewJID("4915000", parlo::types::DefaultUserServer);
    id.Device = 7;
    device->SetID(id);
    device->SetAccount(meridian::testing::testAccount());
    (void)device->Save({});
    p = std::move(*peer::TestPeer::Start());
    media = std::move(*peer::MediaServer::Start(1));
    parlo::ClientEnvironment env;
    env.Service.WebSocketURL = p->URL();
    env.Service.CertRootKey = p->RootKey().Pub;
    client = parlo::Client::NewClient(device, nullptr, env);
    parlo::socket::HTTPClient http;
    http.TrustedCAs = p->TrustedCAs();
    client->SetWebsocketHTTPClient(http);
    parlo::socket::HTTPClient mediaHTTP;
    mediaHTTP.TrustedCAs = media->TrustedCAs();
    client->SetMediaHTTPClient(mediaHTTP);
    (void)client->Connect();
    peer::ServiceOptions opts;
    opts.preKeyCount = 60;
    opts.media = media;
    svc = peer::ServiceSession::Serve(*p->NextSession(), opts);
    while (!client->IsLoggedIn()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (auto n = peer::UploadHistoryChunk(*media, parlo::util::asBytes(record))) notif = *n;
  }
  ~World() {
    client->Disconnect();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void counters(benchmark::State& state, const World& w, double before) {
  state.counters["messages"] = kConversations * kMessagesPerConversation;
  state.counters["compressed_KiB"] = static_cast<double>(w.compressed.size()) / 1024.0;
  state.counters["inflated_KiB"] = static_cast<double>(w.record.size()) / 1024.0;
  state.counters["peak_rss_MB_before"] = before;
  state.counters["peak_rss_MB_after"] = peakRSSMB();
}

// The reference: the compressed blob already in memory, inflated by zlib into a buffer of the
// known size and parsed by protobuf.
void BM_Reference_BareInflateAndParse(benchmark::State& state) {
  auto& w = world();
  const double before = peakRSSMB();
  for (auto _ : state) {
    Bytes out(w.record.size());
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, w.compressed.data(), static_cast<uLong>(w.compressed.size())) != Z_OK ||
        size != out.size()) {
      return state.SkipWithError("inflate failed");
    }
    HS::HistorySync parsed;
    if (!parsed.ParseFromArray(out.data(), static_cast<int>(out.size())) ||
        parsed.conversations_size() != kConversations) {
      return state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(parsed);
  }
  counters(state, w, before);
}
BENCHMARK(BM_Reference_BareInflateAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library: download from the media host, decryption and checks, the bounded inflate,
// decoding and the storage that goes with a chunk (done here before returning, so that each
// iteration's work is all inside it).
void BM_DownloadInflateDecodeStore(benchmark::State& state) {
  auto& w = world();
  if (w.notif.directpath().empty()) return state.SkipWithError("the chunk was not uploaded");
  const double before = peakRSSMB();
  for (auto _ : state) {
    auto r = w.client->DownloadHistorySync({}, w.notif, true);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    int messages = 0;
    for (const auto& c : (*r)->conversations()) messages += c.messages_size();
    if (messages != kConversations * kMessagesPerConversation) return state.SkipWithError("messages missing");
    benchmark::DoNotOptimize(r);
  }
  counters(state, w, before);
}
BENCHMARK(BM_DownloadInflateDecodeStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
