// Making a recovery snapshot from the primary device the stored state of its collection.
#include <zlib.h>

#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace parlo::appstate {

namespace {

// Larger recovery snapshots are refused rather than inflated without end.
constexpr std::size_t kMaxInflatedRecovery = 256 * 1024 * 1024;

// Inflates in chunks of 64 KiB until zlib reports the end of the stream. Each error return inside
// the loop calls inflateEnd first, because zlib's internal state is not freed by leaving the
// function.
Result<Bytes> gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return util::fail(Error::wrap("failed to start decompressing", Error("zlib init failed")));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  std::uint8_t buf[64 * 1024];
  int rc = Z_OK;
  // Tells a failure of the first inflate call, such as a bad header or empty input, from one
  // further into the stream; only the error text differs.
  bool started = false;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Every turn offers a fresh output buffer, so Z_BUF_ERROR here means the input ran out
      // before the stream ended.
      const std::string msg = zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "inflate failed");
      inflateEnd(&zs);
      return util::fail(Error::wrap(started ? "failed to decompress" : "failed to start decompressing", Error(msg)));
    }
    started = true;
    // What inflate left unused is subtracted: with 65000 of 65536 bytes still free, 536 are
    // appended.
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    // Checked after each chunk, so out exceeds the limit by at most one buffer before the input is
    // refused.
    if (out.size() > kMaxInflatedRecovery) {
      inflateEnd(&zs);
      return util::fail(
          Error::wrap("failed to decompress", Error(fmt::format("more than {} bytes", kMaxInflatedRecovery))));
    }
  }
  if (inflateEnd(&zs) != Z_OK)
    return util::fail(Error::wrap("failed to close decompress reader", Error("zlib end failed")));
  return out;
}

}  // namespace

Result<std::shared_ptr<::WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>> ParseRecovery(
    const RecoveryResponse& resp) {
  auto out = std::make_shared<::WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>();
  bool parsed = false;
  if (resp.iscompressed()) {
    auto plain = gunzip(resp.collectionsnapshot());
    if (!plain) return util::fail(plain.error());
    // The cast to int cannot overflow, since gunzip returns at most 268435456 bytes.
    parsed = out->ParseFromArray(plain->data(), static_cast<int>(plain->size()));
  } else {
    parsed = out->ParseFromString(resp.collectionsnapshot());
  }
  if (!parsed) return util::fail(Error("invalid protobuf"));
  return out;
}

// Works in three stages: decode the records in memory, hand them to apply, then write to the
// store. A missing key or an unreadable index therefore ends the call before anything is applied
// or written. The returned list holds one mutation per record, repeats included.
Result<std::vector<Mutation>> Processor::ProcessRecovery(
    const Context& ctx, const ::WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& s, const UnitFunc& apply) {
  // The hash is copied into a fixed array of 128 bytes further down, so any other length has to be
  // refused first.
  if (s.collectionlthash().size() != 128)
    return util::fail(Error(fmt::format("invalid lthash length: {}", s.collectionlthash().size())));
  const std::string& name = s.collectionname();
  const std::uint64_t version = s.version().version();
  std::vector<Mutation> mutations;
  std::vector<store::AppStateMutationMAC> macs;
  std::map<Bytes, std::size_t> macAt;
  mutations.reserve(static_cast<std::size_t>(s.mutationrecords_size()));
  macs.reserve(static_cast<std::size_t>(s.mutationrecords_size()));
  int n = 0;
  for (const auto& rec : s.mutationrecords()) {
    ++n;
    const ByteView keyID = util::asBytes(rec.keyid());
    auto keys = getAppStateKey(ctx, keyID);
    if (!keys) {
      return util::fail(
          Error::wrap(fmt::format("failed to get key {} for mutation #{}", util::hexEncode(keyID), n), keys.error()));
    }
    auto index = unmarshalIndex(util::asBytes(rec.value().index()));
    if (!index)
      return util::fail(Error::wrap(fmt::format("failed to unmarshal index for mutation #{}", n), index.error()));
    // The index MAC is computed from the serialized index with the record's own key; the value MAC
    // comes along in the record.
    store::AppStateMutationMAC mac{concatAndHMAC(HashFunc::SHA256, keys->Index, {util::asBytes(rec.value().index())}),
                                   util::toBytes(rec.mac())};
    Mutation m;
    m.KeyID = util::toBytes(keyID);
    m.Operation = ss::SyncdMutation_SyncdOperation_SET;
    m.Action = std::make_shared<sa::SyncActionValue>(rec.value().value());
    m.Version = rec.value().version();
    m.Index = std::move(*index);
    m.IndexMAC = mac.IndexMAC;
    m.ValueMAC = mac.ValueMAC;
    m.PatchVersion = version;
    mutations.push_back(std::move(m));
    // One record per index: a later record of the same index replaces an earlier one.
    if (auto [it, fresh] = macAt.emplace(mac.IndexMAC, macs.size()); !fresh) {
      // For records with indexes A, B, A, macs ends as the third record's entry followed by B's,
      // while mutations keeps all three.
      macs[it->second] = std::move(mac);
    } else {
      macs.push_back(std::move(mac));
    }
  }
  std::array<std::uint8_t, 128> hash{};
  std::copy(s.collectionlthash().begin(), s.collectionlthash().end(), hash.begin());
  // Runs before the transaction, so when apply fails the stored version, hash and MACs stay as
  // they were.
  if (apply) {
    HashState state{version, hash};
    if (auto a = apply(mutations, state); !a) return util::fail(a.error());
  }
  // The old version is deleted, then the new version with its hash and the MACs are written, all
  // through the transaction's context tx. The first failing step returns its error out of the
  // callback and the later ones are skipped.
  auto r = Store->EventBuf()->DoDecryptionTxn(ctx, [&](const Context& tx) -> Result<void> {
    auto store = Store->AppState();
    if (auto d = store->DeleteAppStateVersion(tx, name); !d)
      return util::fail(Error::wrap("failed to reset app state version in database", d.error()));
    if (auto p = store->PutAppStateVersion(tx, name, version, hash); !p)
      return util::fail(Error::wrap("failed to update app state version in the database", p.error()));
    if (auto p = store->PutAppStateMutationMACs(tx, name, version, macs); !p)
      return util::fail(Error::wrap("failed to insert added mutation MACs to the database", p.error()));
    return util::ok();
  });
  if (!r) return util::fail(r.error());
  return mutations;
}

}  // namespace parlo::appstate
