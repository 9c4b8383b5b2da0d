// Cost of a full app-state sync: a 10,000-record snapshot decoded, verified (content, index
// and snapshot MACs, the summing hash) and stored in a SQLite device store. Reference: the
// bare HMAC-SHA256 index MAC and summing-hash addition over the same records, the part of
// the work that no implementation can skip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "parlo/appstate/appstate.h"
#include "parlo/appstate/lthash/lthash.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/digest.h"
#include "testing/linked_device.h"

namespace {

using namespace parlo;
using appstate::ss::SyncdSnapshot;

// Times two loops over one set of contact records: the processor's whole path into a fresh SQLite
// store, and the bare index HMAC with the hash addition. snapshot() builds the records once,
// sealed under kKeyData, and both benchmarks read that one result. Each Store saves the same key
// under kKeyID, the id the snapshot carries, so the key material on both sides has to stay in
// step.
constexpr int kRecords = 10000;
const util::Bytes kKeyID{0, 0, 0, 0, 0xA1, 0xB2};
const util::Bytes kKeyData(32, 0x42);

struct Store {
  std::string dir;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  explicit Store(int n) {
    char tmpl[] = "/tmp/bench-appstate-XXXXXX";
    // mkdtemp writes the final name over the X characters, so tmpl has to be a writable array.
    dir = mkdtemp(tmpl);
    container = *store::sqlstore::Container::New({}, "sqlite3", "file:" + dir + "/store.db?_pragma=foreign_keys(1)");
    device = container->NewDevice();
    types::JID id = types::NewJID("4915000", types::DefaultUserServer);
    // The device number is cut to 16 bits, so n = 65536 would give device 0 again.
    id.Device = static_cast<uint16_t>(n);
    device->SetID(id);
    device->SetAccount(meridian::testing::testAccount());
    (void)device->Save({});
    (void)device->AppStateKeys()->PutAppStateSyncKey({}, kKeyID, {kKeyData, {}, 1});
  }
  ~Store() {
    // The order matters: the device reference goes first, then the database is closed, then its
    // files are deleted.
    device.reset();
    (void)container->Close();
    std::filesystem::remove_all(dir);
  }
};

// The snapshot a service would send after 10,000 contact changes, encoded by the library's
// own writer and sealed with the snapshot MAC.
const SyncdSnapshot& snapshot() {
  // Built on the first call only; both benchmarks make that call before their timing loop.
  static const SyncdSnapshot s = [] {
    Store st(1);
    auto proc = appstate::Processor::NewProcessor(st.device, util::log::Noop());
    appstate::PatchInfo info;
    info.Type = "critical_unblock_low";
    for (int i = 0; i < kRecords; ++i) {
      auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
      v->mutable_contactaction()->set_fullname("Contact number " + std::to_string(i));
      // Each i gives its own index, from 4917000000 to 4917009999, so no record replaces another.
      info.Mutations.push_back({{"contact", std::to_string(4917000000LL + i) + "@s.whatsapp.net"}, 2, v});
    }
    auto raw = proc->EncodePatch({}, kKeyID, {}, info);
    appstate::ss::SyncdPatch patch;
    patch.ParseFromArray(raw->data(), static_cast<int>(raw->size()));
    SyncdSnapshot out;
    out.mutable_version()->set_version(1);
    for (const auto& m : patch.mutations()) *out.add_records() = m.record();
    // The hash starts from an empty state, and the callback reports no earlier value for any
    // index, so the records are only added.
    appstate::HashState state;
    (void)state.updateHash(patch.mutations(), [](const util::Bytes&, int) -> util::Result<std::optional<util::Bytes>> {
      return std::nullopt;
    });
    // Must equal the version put in the snapshot, and must be set before the MAC is computed from
    // this state.
    state.Version = 1;
    const auto keys = appstate::expandAppStateKeys(kKeyData);
    const auto mac = state.generateSnapshotMAC("critical_unblock_low", keys.SnapshotMAC);
    out.set_mac(mac.data(), mac.size());
    out.mutable_keyid()->set_id(kKeyID.data(), kKeyID.size());
    return out;
  }();
  return s;
}

void BM_DecodeVerifyStoreSnapshot(benchmark::State& state) {
  appstate::PatchList list;
  list.Name = "critical_unblock_low";
  list.Snapshot = snapshot();
  // snapshot() has already used device number 1.
  int n = 2;
  for (auto _ : state) {
    state.PauseTiming();
    auto st = std::make_unique<Store>(n++);
    auto proc = appstate::Processor::NewProcessor(st->device, util::log::Noop());
    state.ResumeTiming();
    auto out = proc->DecodePatches({}, list, {}, true);
    // A short result counts as a failure too, since the item rate assumes kRecords per iteration.
    if (!out || out->Mutations.size() != kRecords) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeVerifyStoreSnapshot)->Unit(benchmark::kMillisecond);

void BM_ReferenceIndexMACAndLTHash(benchmark::State& state) {
  const auto& s = snapshot();
  const auto keys = appstate::expandAppStateKeys(kKeyData);
  for (auto _ : state) {
    std::array<uint8_t, 128> hash{};
    std::vector<util::ByteView> added;
    added.reserve(static_cast<size_t>(s.records_size()));
    for (const auto& r : s.records()) {
      auto mac = util::HMACSHA256(keys.Index, util::asBytes(r.index().blob()));
      benchmark::DoNotOptimize(mac);
      // A reference, not a copy: the views in added point into this string, which lives in the
      // static snapshot.
      const std::string& blob = r.value().blob();
      // Takes the last 32 bytes, the value's MAC: a 100-byte blob gives bytes 68 to 99. Needs a
      // blob of at least 32 bytes.
      added.push_back(util::asBytes(blob).subspan(blob.size() - 32));
    }
    appstate::lthash::WAPatchIntegrity.SubtractThenAddInPlace(hash, {}, added);
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReferenceIndexMACAndLTHash)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
