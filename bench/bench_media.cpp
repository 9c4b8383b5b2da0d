// Media transfers on loopback against the test peer's media host: encrypt+upload and
// download+decrypt of 16 MB, next to bare AES-256-CBC with HMAC-SHA256 over the same bytes
// (OpenSSL EVP) and next to the bare HTTPS transfer of as many bytes, measured in the same run. A 500 MB encrypted file
// downloaded into a file reports the process's peak RSS before and after, which must stay far below the file size.
// Built with the tests, since it needs the test peer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "parlo/client.h"
#include "parlo/internals.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/random.h"
#include "testing/linked_device.h"
#include "testing/peer/media_server.h"
#include "testing/peer/service.h"
#include "testing/peer/test_peer.h"

namespace {

using parlo::util::Bytes;
namespace peer = meridian::testing::peer;

// 16777216 bytes, a multiple of the 16-byte AES block, so PKCS#7 padding adds one whole block.
constexpr size_t kSize = 16 << 20;
constexpr uint64_t kLarge = uint64_t(500) << 20;

// ru_maxrss is a high-water mark in KiB on Linux: 204800 gives 200. It never falls during the life
// of the process, so only a rise between two readings says anything.
double peakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct World {
  std::string dir;
  std::shared_ptr<parlo::store::sqlstore::Container> container;
  std::unique_ptr<peer::TestPeer> p;
  std::shared_ptr<peer::MediaServer> media;
  std::shared_ptr<peer::ServiceSession> svc;
  std::shared_ptr<parlo::Client> client;

  World() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/bench-media-XXXXXX";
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
    // The media host has its own certificate authority, so media requests get a separate HTTP
    // client from the web socket.
    parlo::socket::HTTPClient mediaHTTP;
    mediaHTTP.TrustedCAs = media->TrustedCAs();
    client->SetMediaHTTPClient(mediaHTTP);
    (void)client->Connect();
    peer::ServiceOptions opts;
    opts.preKeyCount = 60;
    opts.media = media;
    // Connect comes first, because NextSession picks up the connection it makes. Login can
    // complete only once the session is being served, hence the wait after this.
    svc = peer::ServiceSession::Serve(*p->NextSession(), opts);
    while (!client->IsLoggedIn()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~World() {
    // The client is disconnected before the directory with its store is deleted.
    client->Disconnect();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and then shared, so the benchmarks that use it pay for the login once
// and outside their timed loops. It is destroyed at program exit.
World& world() {
  static World w;
  return w;
}

// Pseudo-random plaintext made piece by piece, so the large file never sits in memory.
struct Generated final : parlo::util::cbcutil::Reader {
  uint64_t left;
  // The seed must not be zero, since the shifts and XORs in Read would then yield zeros for ever.
  // Being fixed, it gives the same bytes in every run.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  explicit Generated(uint64_t n) : left(n) {}
  parlo::util::Result<size_t> Read(parlo::util::MutableByteView out) override {
    // The last piece may be short and the end is reported as 0: with 100 bytes left and a
    // 4096-byte buffer, one call returns 100 and the next returns 0.
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), left));
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[i] = static_cast<uint8_t>(x);
    }
    left -= n;
    return n;
  }
};

struct FileWriter final : parlo::util::cbcutil::Writer {
  // Held by reference, so the file has to outlive the writer.
  parlo::OSFile& f;
  explicit FileWriter(parlo::OSFile& file) : f(file) {}
  parlo::util::Result<void> Write(parlo::util::ByteView data) override { return f.Write(data); }
};

// Runs first, so the peak RSS it reports is not one the smaller benchmarks set.
void BM_DownloadToFile500MB(benchmark::State& state) {
  auto& w = world();
  Bytes mediaKey = parlo::util::randomBytes(32);
  auto keys = parlo::getMediaKeys(mediaKey, parlo::MediaTypeVideo);
  std::string encPath = w.dir + "/large.enc";
  auto enc = parlo::OSFile::Create(encPath);
  Generated gen(kLarge);
  FileWriter writer(*enc);
  // Generates, encrypts and writes in one pass. The two hashes it returns are handed to the
  // download below, together with the media key.
  auto sums = parlo::util::cbcutil::EncryptStream(keys.cipherKey, keys.iv, keys.macKey, gen, writer);
  if (!sums) return state.SkipWithError("encrypt failed");
  auto directPath = w.media->PutFile(encPath);
  // The local copy is removed whether or not the host took the file, before the result is checked.
  std::filesystem::remove(encPath);
  if (!directPath) return state.SkipWithError("store failed");
  Bytes encHash(sums->CiphertextSHA256.begin(), sums->CiphertextSHA256.end());
  Bytes hash(sums->PlaintextSHA256.begin(), sums->PlaintextSHA256.end());
  // Read after the encryption, so any peak which that step reached is already included and a later
  // rise comes from the download.
  double before = peakRSSMB();
  for (auto _ : state) {
    auto dst = parlo::OSFile::Create(w.dir + "/large.out");
    auto r = w.client->DownloadMediaWithPathToFile({}, *directPath, encHash, hash, mediaKey, parlo::MediaTypeVideo, "",
                                                   false, *dst);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Compares the size on disk with the plaintext length, so a short file is not reported as a
    // good result.
    if (*dst->Size() != kLarge) state.SkipWithError("wrong size");
  }
  std::filesystem::remove(w.dir + "/large.out");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
  state.counters["peak_rss_MB_before"] = before;
  state.counters["peak_rss_MB_after"] = peakRSSMB();
}
// Wall-clock time, because waiting for the network would hardly show in the CPU time of this
// thread.
BENCHMARK(BM_DownloadToFile500MB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_EncryptUpload(benchmark::State& state) {
  auto& w = world();
  Bytes plain = parlo::util::randomBytes(kSize);
  for (auto _ : state) {
    auto up = w.client->Upload({}, plain, parlo::MediaTypeDocument);
    if (!up) state.SkipWithError(up.error().message().c_str());
    benchmark::DoNotOptimize(up);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EncryptUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadDecrypt(benchmark::State& state) {
  auto& w = world();
  Bytes plain = parlo::util::randomBytes(kSize);
  // A single upload ahead of the loop supplies the path, hashes and key which every iteration
  // downloads with.
  auto up = w.client->Upload({}, plain, parlo::MediaTypeDocument);
  if (!up) return state.SkipWithError(up.error().message().c_str());
  for (auto _ : state) {
    auto r = w.client->DownloadMediaWithPath({}, up->DirectPath, up->FileEncSHA256, up->FileSHA256, up->MediaKey,
                                             parlo::MediaTypeDocument, "", false);
    if (!r || r->size() != kSize) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transport alone: the same encrypted bytes posted to and fetched from the same host by
// the library's HTTP client, without any media work.
void BM_TransportOnlyUpload(benchmark::State& state) {
  auto& w = world();
  // 16777242 bytes, the same length the download counterpart fetches, so both directions move
  // equally much.
  std::string body(kSize + 26, 'x');
  // Supplies the host name and the auth value that the URL is built from.
  auto conn = w.client->DangerousInternals().RefreshMediaConn({}, false);
  if (!conn) return state.SkipWithError("no media connection");
  parlo::http::Pool pool;
  parlo::http::Request req;
  req.method = "POST";
  req.url = "https://" + (*conn)->Hosts[0].Hostname + "/mms/document/t?auth=" + (*conn)->Auth + "&token=t";
  req.trustedCAs = w.media->TrustedCAs();
  req.body = body;
  for (auto _ : state) {
    auto r = pool.perform({}, req);
    if (!r || r->status != 200) state.SkipWithError("upload failed");
  }
  // Counts kSize and not the few extra bytes sent, which keeps the rate comparable with the
  // benchmarks that encrypt.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TransportOnlyUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransportOnlyDownload(benchmark::State& state) {
  auto& w = world();
  std::string path = w.media->Put(parlo::util::randomBytes(kSize + 26));
  auto conn = w.client->DangerousInternals().RefreshMediaConn({}, false);
  if (!conn) return state.SkipWithError("no media connection");
  parlo::http::Pool pool;
  parlo::http::Request req;
  // The parameters are joined on with "&", which relies on the path from Put already having a
  // query.
  req.url = "https://" + (*conn)->Hosts[0].Hostname + path + "&hash=&mms-type=document&__wa-mms=";
  req.trustedCAs = w.media->TrustedCAs();
  for (auto _ : state) {
    auto r = pool.perform({}, req);
    if (!r || r->body.size() != kSize + 26) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TransportOnlyDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: AES-256-CBC with PKCS#7 padding and HMAC-SHA256 over IV and ciphertext,
// in memory, as bare OpenSSL EVP calls.
void rawCBCHMAC(benchmark::State& state, bool encrypt) {
  Bytes key = parlo::util::randomBytes(32), iv = parlo::util::randomBytes(16), macKey = parlo::util::randomBytes(32);
  // Decryption gets the length a padded ciphertext would have, 16777216 + 16 = 16777232 bytes.
  Bytes in = parlo::util::randomBytes(kSize + (encrypt ? 0 : 16));
  // EVP may write up to one block more than it is given, so the output has room for it.
  Bytes out(in.size() + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // The input is random and not a real ciphertext, so its last block holds no valid padding and
    // the final call would fail if padding were checked.
    if (!encrypt) EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // Continues where the update stopped. When encrypting, n is 16777216 and m the 16 bytes of
    // padding; when decrypting without padding, m is 0.
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    // The MAC covers the ciphertext in both directions, which is the output when encrypting and
    // the input when decrypting.
    const Bytes& ct = encrypt ? out : in;
    size_t ctLen = encrypt ? static_cast<size_t>(n + m) : in.size();
    unsigned char mac[32];
    unsigned int macLen = 0;
    EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mc = EVP_MAC_CTX_new(alg);
    char digest[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself, and the end marker tells it where the
    // list stops.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(mc, macKey.data(), macKey.size(), params);
    EVP_MAC_update(mc, iv.data(), iv.size());
    EVP_MAC_update(mc, ct.data(), ctLen);
    size_t outLen = 0;
    EVP_MAC_final(mc, mac, &outLen, sizeof mac);
    macLen = static_cast<unsigned int>(outLen);
    EVP_MAC_CTX_free(mc);
    EVP_MAC_free(alg);
    // Without these the compiler could treat the results as unused and drop work that is meant to
    // be timed.
    benchmark::DoNotOptimize(mac);
    benchmark::DoNotOptimize(macLen);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
void BM_RawAESCBCHMACEncrypt(benchmark::State& state) { rawCBCHMAC(state, true); }
void BM_RawAESCBCHMACDecrypt(benchmark::State& state) { rawCBCHMAC(state, false); }
BENCHMARK(BM_RawAESCBCHMACEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawAESCBCHMACDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
