// History sync of one chunk of 10,000 messages on loopback: the phone's blob (compressed,
// sealed as history media, on the test peer's media host) downloaded, decrypted, inflated
// within the client's bound, decoded and stored by the library, and the same from the phone's
// encrypted notification to the dispatched history event, next to a bare zlib inflate and
// protobuf parse of the same compressed blob, measured in the same run. Each reports the peak
// RSS of its own run (the kernel's high-water mark is reset at its start) and the peak of the
// C++ heap above what was in use when it started. Built with the tests, since it needs the
// test peer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/types/events/events.h"
#include "testing/linked_device.h"
#include "testing/peer/accounts.h"
#include "testing/peer/media_server.h"
#include "testing/peer/phone_history.h"
#include "testing/peer/relay.h"
#include "testing/peer/service.h"
#include "testing/peer/test_peer.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace {

using parlo::util::Bytes;
namespace peer = meridian::testing::peer;
namespace HS = WAWebProtobufsHistorySync;

constexpr int kConversations = 100;
constexpr int kMessagesPerConversation = 100;  // 10,000 messages in all

// The bytes live in C++ allocations and their high-water mark since the last reset: RSS alone
// hides what a run allocates, because freed memory stays resident and is reused.
std::atomic<int64_t> heapNow{0};
std::atomic<int64_t> heapPeak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now =
      heapNow.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  heapNow.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MB; 0 when it cannot be read.
double statusMB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// What was in use when a peak window started.
struct Window {
  double rss;
  int64_t heap;
};

// Starts a new peak window (the kernel's high-water mark goes back to the current RSS, the
// heap's peak to what is in use), so each benchmark reports its own peak whatever ran before.
Window startPeakWindow() {
  // What a previous run left to background tasks (storage beside the event, the media
  // delete) is done by then, so it neither raises the start nor lowers the peak above it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream("/proc/self/clear_refs") << "5";
  heapPeak.store(heapNow.load());
  return {statusMB("VmRSS"), heapNow.load()};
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
  peer::Relay relay;
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  std::vector<std::shared_ptr<peer::ServiceSession>> sessions;
  // The account's phone (device 0) and the companion device that syncs its history.
  std::shared_ptr<parlo::Client> phone;
  std::shared_ptr<parlo::Client> client;
  std::string record = historyRecord();
  Bytes compressed = peer::ZlibCompress(parlo::util::asBytes(record));
  WAWebProtobufsE2E::HistorySyncNotification notif;
  bool ok = true;

  // History events the companion dispatched, with the messages each carried.
  std::mutex mu;
  std::condition_variable cv;
  int chunks = 0;
  int lastMessages = 0;

  std::shared_ptr<parlo::Client> link(uint16_t deviceNumber) {
    auto device = container->NewDevice();
    parlo::types::JID id = parlo::types::NewJID("4915000", parlo::types::DefaultUserServer);
    id.Device = deviceNumber;
    device->SetID(id);
    device->SetAccount(meridian::testing::testAccount());
    (void)device->Save({});
    parlo::ClientEnvironment env;
    env.Service.WebSocketURL = p->URL();
    env.Service.CertRootKey = p->RootKey().Pub;
    auto c = parlo::Client::NewClient(device, nullptr, env);
    parlo::socket::HTTPClient http;
    http.TrustedCAs = p->TrustedCAs();
    c->SetWebsocketHTTPClient(http);
    parlo::socket::HTTPClient mediaHTTP;
    mediaHTTP.TrustedCAs = media->TrustedCAs();
    c->SetMediaHTTPClient(mediaHTTP);
    (void)c->Connect();
    auto s = p->NextSession();
    if (!s) {
      ok = false;
      return c;
    }
    peer::ServiceOptions opts;
    opts.accounts = accounts;
    opts.media = media;
    sessions.push_back(relay.Serve(*s, opts));
    for (int i = 0; i < 4000 && relay.PreKeysHeld(id) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && relay.PreKeysHeld(id) > 0;
    return c;
  }

  World() {
    char tmpl[] = "/tmp/bench-historysync-XXXXXX";
    dir = mkdtemp(tmpl);
    container = *parlo::store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db");
    p = std::move(*peer::TestPeer::Start());
    media = std::move(*peer::MediaServer::Start(1));
    phone = link(0);
    client = link(7);
    client->AddEventHandler([this](const parlo::Event& e) {
      const auto* h = std::any_cast<parlo::types::events::HistorySync>(&e);
      if (h == nullptr) return;
      int messages = 0;
      if (h->Data) {
        for (const auto& c : h->Data->conversations()) messages += c.messages_size();
      }
      {
        std::lock_guard lk(mu);
        ++chunks;
        lastMessages = messages;
      }
      cv.notify_all();
    });
    if (auto n = peer::UploadHistoryChunk(*media, parlo::util::asBytes(record))) {
      notif = *n;
    } else {
      ok = false;
    }
  }
  ~World() {
    phone->Disconnect();
    client->Disconnect();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void counters(benchmark::State& state, const World& w, const Window& start) {
  const double peak = statusMB("VmHWM");
  state.counters["peak_heap_above_start_MB"] = static_cast<double>(heapPeak.load() - start.heap) / (1024.0 * 1024.0);
  state.counters["messages"] = kConversations * kMessagesPerConversation;
  state.counters["compressed_KiB"] = static_cast<double>(w.compressed.size()) / 1024.0;
  state.counters["inflated_KiB"] = static_cast<double>(w.record.size()) / 1024.0;
  state.counters["peak_rss_MB"] = peak;
  state.counters["peak_rss_above_start_MB"] = peak - start.rss;
}

// The reference: the compressed blob already in memory, inflated by zlib into a buffer of the
// known size and parsed by protobuf.
void BM_Reference_BareInflateAndParse(benchmark::State& state) {
  auto& w = world();
  const Window start = startPeakWindow();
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
  counters(state, w, start);
}
BENCHMARK(BM_Reference_BareInflateAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library: download from the media host, decryption and checks, the bounded inflate,
// decoding and the storage that goes with a chunk (done here before returning, so that each
// iteration's work is all inside it).
void BM_DownloadInflateDecodeStore(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  const Window start = startPeakWindow();
  for (auto _ : state) {
    auto r = w.client->DownloadHistorySync({}, w.notif, true);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    int messages = 0;
    for (const auto& c : (*r)->conversations()) messages += c.messages_size();
    if (messages != kConversations * kMessagesPerConversation) return state.SkipWithError("messages missing");
    benchmark::DoNotOptimize(r);
  }
  counters(state, w, start);
}
BENCHMARK(BM_DownloadInflateDecodeStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole way of a chunk: the phone tells the companion about it in an end-to-end encrypted
// protocol message; the companion's history worker downloads, decrypts, inflates and decodes
// it and dispatches the history event (storage runs beside the event), then deletes the blob
// from the media host. Timed from the phone's send to the event; a new upload of the same
// blob before each iteration is not timed.
void BM_PhoneNotificationToHistoryEvent(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  const auto own = w.phone->Store->GetJID().ToNonAD();
  const Window start = startPeakWindow();
  for (auto _ : state) {
    state.PauseTiming();
    auto notif = peer::UploadHistoryChunk(*w.media, parlo::util::asBytes(w.record));
    if (!notif) return state.SkipWithError(notif.error().message().c_str());
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_HISTORY_SYNC_NOTIFICATION);
    *pm->mutable_historysyncnotification() = *notif;
    int before = 0;
    {
      std::lock_guard lk(w.mu);
      before = w.chunks;
    }
    state.ResumeTiming();
    if (auto [resp, err] = w.phone->SendMessage({}, own, msg); err) return state.SkipWithError(err->message().c_str());
    std::unique_lock lk(w.mu);
    if (!w.cv.wait_for(lk, std::chrono::seconds(60), [&] { return w.chunks > before; }))
      return state.SkipWithError("no history event");
    if (w.lastMessages != kConversations * kMessagesPerConversation) return state.SkipWithError("messages missing");
  }
  counters(state, w, start);
}
BENCHMARK(BM_PhoneNotificationToHistoryEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

BENCHMARK_MAIN();
