// Key expansion, the format's MACs, the hash update and the processor's key lookups.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "parlo/appstate/lthash/lthash.h"
#include "parlo/util/base64.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/mutex.h"
#include "parlo/util/strconv.h"

namespace parlo::appstate {

namespace {

// Ends the process when an OpenSSL call fails, which lets concatAndHMAC return plain Bytes and
// spares its callers an error path.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// Big-endian: the loop starts at the last byte, stores the low eight bits there and shifts right.
// 258, which is 0x0102, becomes 00 00 00 00 00 00 01 02.
Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// The last 32 bytes of a record's value blob; empty when the blob is shorter.
ByteView valueMACOf(const ss::SyncdMutation& m) {
  // The returned view points into the mutation's own blob, so m has to outlive it unchanged. For a
  // blob of 100 bytes it covers bytes 68 to 99.
  const std::string& blob = m.record().value().blob();
  if (blob.size() < 32) return {};
  return util::asBytes(blob).subspan(blob.size() - 32);
}

}  // namespace

// A mutation that names no operation counts as SET.
bool isSet(const ss::SyncdMutation& m) {
  return !m.has_operation() || m.operation() == ss::SyncdMutation_SyncdOperation_SET;
}

std::string hexUpper(ByteView data) { return util::AsciiUpper(util::hexEncode(data)); }

// One HKDF output of 160 bytes is cut into five keys of 32 bytes; part(1), for instance, is bytes
// 32 to 63. The parts fill ExpandedAppStateKeys by position, so reordering its fields would
// silently give each use a different key.
ExpandedAppStateKeys expandAppStateKeys(ByteView keyData) {
  const Bytes out = util::hkdfutil::SHA256(keyData, {}, util::asBytes("WhatsApp Mutation Keys"), 160);
  auto part = [&](std::size_t i) {
    return Bytes(out.begin() + static_cast<long>(i * 32), out.begin() + static_cast<long>((i + 1) * 32));
  };
  return {part(0), part(1), part(2), part(3), part(4)};
}

// Runs one HMAC over the items back to back, with no separator or length between them: {"ab", "c"}
// and {"a", "bc"} give the same result. A caller that needs a boundary must put it into the data,
// as generateContentMAC does with its length item.
Bytes concatAndHMAC(HashFunc hash, ByteView key, const std::vector<ByteView>& data) {
  static const std::uint8_t kEmpty = 0;
  // Fetched once: looking the algorithm up costs more than a short MAC.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("HMAC");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter constructor takes a pointer to non-const char, hence the local copy. Both names
  // have six characters and fit with their terminator.
  char digest[8];
  std::snprintf(digest, sizeof digest, "%s", hash == HashFunc::SHA256 ? "SHA256" : "SHA512");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // An empty key still needs a non-null pointer, because EVP_MAC_init reads null as no key being
  // given; kEmpty is pointed to with length 0.
  if (ctx == nullptr || EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) fatal("HMAC");
  for (const auto& item : data) {
    if (!item.empty() && EVP_MAC_update(ctx, item.data(), item.size()) != 1) fatal("HMAC");
  }
  Bytes out(hash == HashFunc::SHA256 ? 32 : 64);
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) fatal("HMAC");
  EVP_MAC_CTX_free(ctx);
  return out;
}

// An HMAC-SHA512 cut to its first 32 bytes, the length valueMACOf reads back from the end of a
// blob.
Bytes generateContentMAC(SyncdOperation operation, ByteView data, ByteView keyID, ByteView key) {
  const std::uint8_t op = static_cast<std::uint8_t>(static_cast<int>(operation) + 1);
  // Counts the operation byte together with the key ID, so a key ID of 6 bytes gives 7.
  const Bytes keyDataLength = be64(keyID.size() + 1);
  Bytes mac = concatAndHMAC(HashFunc::SHA512, key, {ByteView(&op, 1), keyID, data, keyDataLength});
  mac.resize(32);
  return mac;
}

// Covers the snapshot MAC, the value MACs in the patch's own order, the version and the collection
// name. Changing that order changes the MAC. A mutation whose blob is under 32 bytes adds an empty
// item, which contributes nothing.
Bytes generatePatchMAC(const ss::SyncdPatch& patch, std::string_view name, ByteView key, std::uint64_t version) {
  std::vector<ByteView> items;
  items.reserve(static_cast<std::size_t>(patch.mutations_size()) + 3);
  items.push_back(util::asBytes(patch.snapshotmac()));
  for (const auto& m : patch.mutations()) items.push_back(valueMACOf(m));
  // Kept in a named variable because items holds only views, and the bytes must live until the
  // HMAC has run.
  const Bytes v = be64(version);
  items.push_back(v);
  items.push_back(util::asBytes(name));
  return concatAndHMAC(HashFunc::SHA256, key, items);
}

// Uses Version and Hash as they stand, so both must already describe the state the MAC is meant
// for.
Bytes HashState::generateSnapshotMAC(std::string_view name, ByteView key) const {
  const Bytes v = be64(Version);
  return concatAndHMAC(HashFunc::SHA256, key, {ByteView(Hash), v, util::asBytes(name)});
}

// Collects the old and new value MACs first and changes Hash once at the end, so an error return
// leaves Hash as it was. A SET over an earlier value subtracts the old MAC and adds the new one; a
// removal only subtracts. A removal with no earlier value leaves the hash alone and yields a
// warning. Version is not touched here: the caller advances it.
Result<std::vector<Error>> HashState::updateHash(const google::protobuf::RepeatedPtrField<ss::SyncdMutation>& mutations,
                                                 const PrevSetValueMACFunc& getPrevSetValueMAC) {
  // Owns the MACs handed back by the callback, while added only views the blobs inside mutations.
  std::vector<Bytes> removed;
  std::vector<ByteView> added;
  std::vector<Error> warnings;
  for (int i = 0; i < mutations.size(); ++i) {
    const auto& m = mutations.Get(i);
    // A value without its MAC cannot enter the hash; such a record is refused outright.
    if (m.record().value().blob().size() < 32) {
      return util::fail(
          Error(ErrValueBlobTooShort, fmt::format("{}: mutation #{} has {} bytes", ErrValueBlobTooShort.text, i + 1,
                                                  m.record().value().blob().size())));
    }
    if (isSet(m)) added.push_back(valueMACOf(m));
    const Bytes indexMAC = util::toBytes(m.record().index().blob());
    auto prev = getPrevSetValueMAC(indexMAC, i);
    if (!prev) return util::fail(Error::wrap("failed to get value MAC of previous SET operation", prev.error()));
    if (*prev) {
      removed.push_back(std::move(**prev));
    } else if (!isSet(m)) {
      warnings.push_back(Error(ErrMissingPreviousSetValueOperation,
                               fmt::format("{} for {}", ErrMissingPreviousSetValueOperation.text, hexUpper(indexMAC))));
    }
  }
  std::vector<ByteView> removedViews(removed.begin(), removed.end());
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(Hash, removedViews, added);
  return warnings;
}

Processor::Processor(std::shared_ptr<store::Device> device, util::log::LoggerPtr log)
    : Store(std::move(device)), Log(std::move(log)) {}

// The lock is held across the store read, so two callers asking for the same new key do not both
// load and expand it. A failed or empty lookup is not cached, so a key stored later is found by
// the next call.
Result<ExpandedAppStateKeys> Processor::getAppStateKey(const Context& ctx, ByteView keyID) {
  // The cache is keyed by base64 without padding: a 4-byte ID encodes to 8 characters ending in
  // "==" and is kept as 6.
  std::string text = util::Base64Encode(keyID);
  while (!text.empty() && text.back() == '=') text.pop_back();
  util::MutexLock lk(keyCacheLock);
  if (auto it = keyCache.find(text); it != keyCache.end()) return it->second;
  auto key = Store->AppStateKeys()->GetAppStateSyncKey(ctx, util::toBytes(keyID));
  if (!key) return util::fail(key.error());
  if (!*key) return util::fail(Error(ErrKeyNotFound));
  auto expanded = expandAppStateKeys((*key)->Data);
  keyCache.emplace(std::move(text), expanded);
  return expanded;
}

// Returns each missing ID once, in order of first appearance. It asks the store directly and
// neither reads nor fills keyCache.
std::vector<Bytes> Processor::GetMissingKeyIDs(const Context& ctx, const PatchList& pl) {
  std::vector<Bytes> missing;
  std::set<Bytes> seen;
  auto check = [&](const ss::KeyId* id) {
    if (id == nullptr || !id->has_id()) return;
    Bytes raw = util::toBytes(id->id());
    // A copy goes into the set, since raw is still needed for the lookup and may be moved into the
    // result.
    if (!seen.insert(raw).second) return;
    auto key = Store->AppStateKeys()->GetAppStateSyncKey(ctx, raw);
    // A failed read does not prove the key absent, so the ID is logged and left out of the result.
    if (!key) {
      Log->Warnf("Error fetching key {} while checking if it's missing: {}", hexUpper(raw), key.error().message());
      return;
    }
    if (!*key) missing.push_back(std::move(raw));
  };
  if (pl.Snapshot) {
    check(pl.Snapshot->has_keyid() ? &pl.Snapshot->keyid() : nullptr);
    for (const auto& r : pl.Snapshot->records()) check(r.has_keyid() ? &r.keyid() : nullptr);
  }
  // A record may name a key of its own, and decoding it needs that key as much as the patch's.
  for (const auto& p : pl.Patches) {
    check(p.has_keyid() ? &p.keyid() : nullptr);
    for (const auto& m : p.mutations()) check(m.record().has_keyid() ? &m.record().keyid() : nullptr);
  }
  return missing;
}

}  // namespace parlo::appstate
