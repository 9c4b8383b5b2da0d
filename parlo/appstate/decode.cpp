// Reading the service's answer for one collection and applying it to the stored state.
#include <fmt/format.h>

#include "parlo/appstate/appstate.h"
#include "parlo/util/cbcutil.h"

namespace parlo::appstate {

namespace {

// The pointer borrows from n, so n has to outlive its use. Null covers a node whose content is of
// another kind, and callers treat that the same as an absent node.
const Bytes* bytesContent(const binary::Node& n) { return std::get_if<Bytes>(&n.Content); }

template <class Msg>
bool parseBytes(Msg& msg, const Bytes& b) {
  return msg.ParseFromArray(b.data(), static_cast<int>(b.size()));
}

// One shared cause for protobuf parse failures; callers wrap it with the step that failed, so the
// kind stays ErrUndecodable whatever the text in front says.
Error invalidProtobuf() { return Error(ErrUndecodable, "invalid protobuf"); }

// The text "<context>: <cause>" as wrapping gives it, as an error that is also undecodable.
Error undecodable(std::string_view context, const Error& cause) {
  return Error::pair(Error(ErrUndecodable, fmt::format("{}: {}", context, cause.message())), cause);
}

// Pairing the cause with ErrExternalBlobUnavailable keeps a fetch that failed apart from data that
// arrived but could not be parsed, which is reported as ErrUndecodable.
Error downloadFailed(const Error& cause) {
  return Error::pair(
      Error(ErrExternalBlobUnavailable, fmt::format("failed to download external mutations: {}", cause.message())),
      cause);
}

// Works in two steps: the node's bytes hold only a reference to a blob, and the snapshot itself is
// parsed from what download returns for it. A missing snapshot is a normal answer and gives an
// empty optional, not an error.
Result<std::optional<ss::SyncdSnapshot>> parseSnapshotInternal(const Context& ctx, const binary::Node& node,
                                                               const DownloadExternalFunc& download) {
  auto [snapNode, found] = node.GetOptionalChildByTag({"snapshot"});
  const Bytes* raw = found ? bytesContent(snapNode) : nullptr;
  if (raw == nullptr) return std::optional<ss::SyncdSnapshot>();
  ss::ExternalBlobReference ref;
  if (!parseBytes(ref, *raw)) return util::fail(Error::wrap("failed to unmarshal snapshot", invalidProtobuf()));
  // Without a download function the snapshot cannot be had at all, so this is an error, unlike the
  // case of no snapshot node above.
  if (!download)
    return util::fail(Error::wrap("failed to download external mutations", Error(ErrExternalBlobUnavailable)));
  auto data = download(ctx, ref);
  if (!data) return util::fail(downloadFailed(data.error()));
  ss::SyncdSnapshot snapshot;
  if (!parseBytes(snapshot, *data))
    return util::fail(Error::wrap("failed to unmarshal mutation list", invalidProtobuf()));
  return std::optional<ss::SyncdSnapshot>(std::move(snapshot));
}

Result<std::vector<ss::SyncdPatch>> parsePatchListInternal(const Context& ctx, const binary::Node& node,
                                                           const DownloadExternalFunc& download) {
  auto [patchesNode, found] = node.GetOptionalChildByTag({"patches"});
  // Patches may sit inside a "patches" child or directly under the node; without the wrapper the
  // node's own children are searched. Binding a reference avoids copying the tree.
  const binary::Node& parent = found ? patchesNode : node;
  std::vector<ss::SyncdPatch> patches;
  int number = 0;
  for (const auto& child : parent.GetChildren()) {
    // Counts children of whatever tag, before the filter below. With one other child ahead of a
    // broken patch, the error names patch #2, its place among the children.
    ++number;
    const Bytes* raw = child.Tag == "patch" ? bytesContent(child) : nullptr;
    if (raw == nullptr) continue;
    ss::SyncdPatch patch;
    if (!parseBytes(patch, *raw))
      return util::fail(Error::wrap(fmt::format("failed to unmarshal patch #{}", number), invalidProtobuf()));
    // The downloaded list replaces the patch's own mutations, so later steps read
    // patch.mutations() without caring where the entries came from.
    if (patch.has_externalmutations() && download) {
      auto data = download(ctx, patch.externalmutations());
      if (!data) return util::fail(downloadFailed(data.error()));
      ss::SyncdMutations list;
      if (!parseBytes(list, *data))
        return util::fail(Error::wrap("failed to unmarshal mutation list", invalidProtobuf()));
      // An empty message parses without error, so the emptiness needs its own check; otherwise the
      // patch would go on as if it changed nothing.
      if (list.mutations_size() == 0)
        return util::fail(Error(ErrUndecodable, "didn't get any mutations from download"));
      *patch.mutable_mutations() = std::move(*list.mutable_mutations());
    }
    patches.push_back(std::move(patch));
  }
  return patches;
}

}  // namespace

// Snapshot and patches are both fully parsed, downloads included, before a list is returned, so a
// failure in one part yields no partial list.
Result<PatchList> ParsePatchList(const Context& ctx, const binary::Node& node, const DownloadExternalFunc& download) {
  auto snapshot = parseSnapshotInternal(ctx, node, download);
  if (!snapshot) return util::fail(snapshot.error());
  auto patches = parsePatchListInternal(ctx, node, download);
  if (!patches) return util::fail(patches.error());
  auto ag = node.AttrGetter();
  PatchList list;
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  list.Patches = std::move(*patches);
  list.Snapshot = std::move(*snapshot);
  // Asked after the attributes have been read, because the getter reports their faults here and
  // not at each read.
  if (auto err = ag.Error()) return util::fail(*err);
  return list;
}

// The MAC goes on the removal list even if it was added earlier in this unit, since the store may
// hold an older record under the same index.
void Processor::patchOutput::RemoveMAC(const Bytes& indexMAC) {
  RemovedMACs.push_back(indexMAC);
  if (auto it = addedAt_.find(indexMAC); it != addedAt_.end()) {
    // The entry is blanked, not erased, because addedAt_ stores positions in added_ and erasing
    // would shift the later ones. After adding A and B and removing A, added_ is [blank, B] and
    // addedAt_ still maps B to 1. Adding A again gives it position 2.
    added_[it->second].IndexMAC.clear();
    addedAt_.erase(it);
  }
}

void Processor::patchOutput::AddMAC(store::AppStateMutationMAC mac) {
  // Two SETs of one index in one unit: the last one is the record's value.
  if (auto it = addedAt_.find(mac.IndexMAC); it != addedAt_.end()) {
    added_[it->second].ValueMAC = std::move(mac.ValueMAC);
    return;
  }
  // The size before the push is the position the new entry will get. The map has to copy IndexMAC
  // here, before mac is moved from on the next line.
  addedAt_.emplace(mac.IndexMAC, added_.size());
  added_.push_back(std::move(mac));
}

// Skips the entries RemoveMAC blanked and keeps the rest in the order their indexes were first
// added, or added again after a removal.
std::vector<store::AppStateMutationMAC> Processor::patchOutput::AddedMACs() const {
  std::vector<store::AppStateMutationMAC> out;
  out.reserve(addedAt_.size());
  for (const auto& m : added_) {
    if (!m.IndexMAC.empty()) out.push_back(m);
  }
  return out;
}

// Finds the key by the record's key ID, cuts the value MAC off the blob, checks it, decrypts,
// parses, then checks the index MAC. Turning validateMACs off skips the two comparisons only; the
// key, the length check and the decryption are still needed.
Result<Processor::decodedMutation> Processor::decodeMutation(const Context& ctx, const ss::SyncdMutation& m, int i,
                                                             bool validateMACs) {
  // Messages count mutations from 1, while i counts from 0.
  const int n = i + 1;
  const ByteView keyID = util::asBytes(m.record().keyid().id());
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys)
    return util::fail(
        Error::wrap(fmt::format("failed to get key {} to decode mutation", hexUpper(keyID)), keys.error()));
  Bytes content = util::toBytes(m.record().value().blob());
  // IV, at least one cipher block and the value MAC.
  if (content.size() < 16 + 16 + 32) {
    return util::fail(Error::wrap(
        fmt::format("failed to decrypt mutation #{}", n),
        Error(ErrValueBlobTooShort, fmt::format("{} ({} bytes)", ErrValueBlobTooShort.text, content.size()))));
  }
  // The MAC has to be copied out before the resize drops it. From then on content is the IV
  // followed by the ciphertext, which is the range the content MAC is computed over.
  Bytes valueMAC(content.end() - 32, content.end());
  content.resize(content.size() - 32);
  if (validateMACs) {
    // Whatever isSet accepts is passed on as SET, so the MAC input agrees with how decodeMutations
    // will treat the entry.
    const SyncdOperation op = isSet(m) ? ss::SyncdMutation_SyncdOperation_SET : m.operation();
    const Bytes expected = generateContentMAC(op, content, keyID, keys->ValueMAC);
    if (!util::constantTimeEqual(expected, valueMAC))
      return util::fail(Error::wrap(fmt::format("failed to verify mutation #{}", n), Error(ErrMismatchingContentMAC)));
  }
  const ByteView iv(content.data(), 16);
  // Decrypt receives a mutable view into content, so content should be regarded as used up
  // afterwards. The content MAC therefore has to be computed before this call.
  auto plain = util::cbcutil::Decrypt(keys->ValueEncryption, iv, util::MutableByteView(content).subspan(16));
  if (!plain) return util::fail(undecodable(fmt::format("failed to decrypt mutation #{}", n), plain.error()));
  decodedMutation out;
  if (!out.Data.ParseFromArray(plain->data(), static_cast<int>(plain->size())))
    return util::fail(Error::wrap(fmt::format("failed to unmarshal mutation #{}", n), invalidProtobuf()));
  out.IndexMAC = util::toBytes(m.record().index().blob());
  if (validateMACs) {
    // This check can only follow decryption: the record carries just the HMAC of the index, and
    // the readable index lies inside the encrypted value.
    const Bytes expected = concatAndHMAC(HashFunc::SHA256, keys->Index, {util::asBytes(out.Data.index())});
    if (!util::constantTimeEqual(expected, out.IndexMAC))
      return util::fail(Error::wrap(fmt::format("failed to verify mutation #{}", n), Error(ErrMismatchingIndexMAC)));
  }
  auto index = unmarshalIndex(util::asBytes(out.Data.index()));
  if (!index)
    return util::fail(undecodable(fmt::format("failed to unmarshal index of mutation #{}", n), index.error()));
  out.Index = std::move(*index);
  out.ValueMAC = std::move(valueMAC);
  return out;
}

// Handles mutations in the order given, which decides the outcome when one index occurs twice. The
// caller must have pointed out.Mutations at a live vector. On an error the entries decoded so far
// stay in out, and both callers return without applying or storing them.
Result<void> Processor::decodeMutations(const Context& ctx,
                                        const google::protobuf::RepeatedPtrField<ss::SyncdMutation>& ms,
                                        patchOutput& out, bool validateMACs, std::uint64_t patchVersion) {
  int i = 0;
  for (const auto& m : ms) {
    auto d = decodeMutation(ctx, m, i++, validateMACs);
    if (!d) return util::fail(d.error());
    const bool set = isSet(m);
    if (set) {
      // The MACs are copied here because d's own are moved into the Mutation further down.
      out.AddMAC({d->IndexMAC, d->ValueMAC});
    } else {
      out.RemoveMAC(d->IndexMAC);
    }
    Mutation mut;
    mut.KeyID = util::toBytes(m.record().keyid().id());
    mut.Operation = set ? ss::SyncdMutation_SyncdOperation_SET : ss::SyncdMutation_SyncdOperation_REMOVE;
    // Each Mutation gets its own copy of the value, so it stays valid after the patch and the
    // decoded data are gone.
    mut.Action = std::make_shared<sa::SyncActionValue>(d->Data.value());
    mut.Version = d->Data.version();
    mut.Index = std::move(d->Index);
    mut.IndexMAC = std::move(d->IndexMAC);
    mut.ValueMAC = std::move(d->ValueMAC);
    mut.PatchVersion = patchVersion;
    out.Mutations->push_back(std::move(mut));
  }
  return util::ok();
}

Result<void> Processor::storeMACs(const Context& ctx, std::string_view name, const HashState& state,
                                  const patchOutput& out) {
  // The version, hash and MAC records of one unit are written together or not at all.
  return Store->EventBuf()->DoDecryptionTxn(ctx, [&](const Context& tx) -> Result<void> {
    auto store = Store->AppState();
    if (auto r = store->PutAppStateVersion(tx, name, state.Version, state.Hash); !r)
      return util::fail(Error::wrap("failed to update app state version in the database", r.error()));
    // Deleting comes before inserting because an index can be in both lists. If a unit removes X
    // and then sets it again, X is in RemovedMACs and in AddedMACs(); the other order would delete
    // the record just written.
    if (auto r = store->DeleteAppStateMutationMACs(tx, name, out.RemovedMACs); !r)
      return util::fail(Error::wrap("failed to remove deleted mutation MACs from the database", r.error()));
    if (auto r = store->PutAppStateMutationMACs(tx, name, state.Version, out.AddedMACs()); !r)
      return util::fail(Error::wrap("failed to insert added mutation MACs to the database", r.error()));
    return util::ok();
  });
}

// Expects state after the hash update and with the new version already set. The expanded keys are
// returned so that validatePatch can go on to the patch MAC without a second lookup.
Result<ExpandedAppStateKeys> Processor::validateSnapshotMAC(const Context& ctx, std::string_view name,
                                                            const HashState& state, ByteView keyID, ByteView expected) {
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) {
    return util::fail(Error::wrap(
        fmt::format("failed to get key {} to verify patch v{} MACs", hexUpper(keyID), state.Version), keys.error()));
  }
  const Bytes mac = state.generateSnapshotMAC(name, keys->SnapshotMAC);
  if (!util::constantTimeEqual(mac, expected))
    return util::fail(
        Error::wrap(fmt::format("failed to verify patch v{}", state.Version), Error(ErrMismatchingLTHash)));
  return keys;
}

// Works on a copy of initial, so the caller's state changes only when it takes the returned one.
Result<HashState> Processor::decodeSnapshot(const Context& ctx, std::string_view name,
                                            const ss::SyncdSnapshot& snapshot, HashState initial, bool validateMACs,
                                            const UnitFunc& apply) {
  HashState state = initial;
  state.Version = snapshot.version().version();
  google::protobuf::RepeatedPtrField<ss::SyncdMutation> asMutations;
  asMutations.Reserve(snapshot.records_size());
  // Bare records are wrapped as SET mutations so that the hash update and the decoding can share
  // the code used for patches.
  for (const auto& rec : snapshot.records()) {
    auto* m = asMutations.Add();
    m->set_operation(ss::SyncdMutation_SyncdOperation_SET);
    *m->mutable_record() = rec;
  }
  auto warn =
      state.updateHash(asMutations, [](const Bytes&, int) -> Result<std::optional<Bytes>> { return std::nullopt; });
  if (!warn) return util::fail(Error::wrap("failed to update state hash", warn.error()));
  if (validateMACs) {
    auto keys =
        validateSnapshotMAC(ctx, name, state, util::asBytes(snapshot.keyid().id()), util::asBytes(snapshot.mac()));
    if (!keys) return util::fail(Error::wrap("failed to verify snapshot", keys.error()));
  }
  std::vector<Mutation> decoded;
  patchOutput out;
  out.Mutations = &decoded;
  if (auto r = decodeMutations(ctx, asMutations, out, validateMACs, state.Version); !r)
    return util::fail(Error::wrap(fmt::format("failed to decode snapshot of v{}", state.Version), r.error()));
  // The MACs and version are stored only after apply has succeeded, so a failed apply leaves the
  // stored version behind and the unit can be delivered again. If storing fails instead, apply may
  // see the same unit twice.
  if (auto r = apply(decoded, state); !r) return util::fail(r.error());
  if (auto r = storeMACs(ctx, name, state, out); !r) return util::fail(r.error());
  return state;
}

// Computes the state the patch leads to and returns it without storing anything; current stays
// untouched.
Result<HashState> Processor::validatePatch(const Context& ctx, std::string_view name, const ss::SyncdPatch& patch,
                                           const HashState& current, bool validateMACs, std::vector<Error>& warnings) {
  HashState state = current;
  state.Version = patch.version().version();
  const auto& ms = patch.mutations();
  // Finds the value MAC a mutation replaces, looking first at earlier mutations of this patch,
  // nearest first, then in the store. For SET X, REMOVE X, SET X, the second mutation finds the
  // first one's MAC, and the third meets the REMOVE and gets none.
  auto prev = [&](const Bytes& indexMAC, int position) -> Result<std::optional<Bytes>> {
    for (int i = position - 1; i >= 0; --i) {
      const auto& m = ms.Get(i);
      if (!util::constantTimeEqual(util::asBytes(m.record().index().blob()), indexMAC)) continue;
      if (!isSet(m)) return std::optional<Bytes>();
      const std::string& blob = m.record().value().blob();
      return std::optional<Bytes>(Bytes(blob.end() - 32, blob.end()));
    }
    // The store still describes the state before this patch, because storeMACs runs only once the
    // patch has been validated and applied.
    auto stored = Store->AppState()->GetAppStateMutationMAC(ctx, name, indexMAC);
    if (!stored) return util::fail(stored.error());
    return *stored;
  };
  auto warn = state.updateHash(ms, prev);
  if (!warn) return util::fail(Error::wrap("failed to update state hash", warn.error()));
  // Handed over before the MAC checks, so that ApplyPatches can log them when one of those checks
  // fails.
  warnings = std::move(*warn);
  if (validateMACs) {
    auto keys =
        validateSnapshotMAC(ctx, name, state, util::asBytes(patch.keyid().id()), util::asBytes(patch.snapshotmac()));
    if (!keys) return util::fail(keys.error());
    const Bytes mac = generatePatchMAC(patch, name, keys->PatchMAC, patch.version().version());
    if (!util::constantTimeEqual(mac, util::asBytes(patch.patchmac())))
      return util::fail(
          Error::wrap(fmt::format("failed to verify patch v{}", state.Version), Error(ErrMismatchingPatchMAC)));
  }
  return state;
}

Result<Processor::Decoded> Processor::DecodePatches(const Context& ctx, const PatchList& list, HashState initial,
                                                    bool validateMACs) {
  // Only sizes the vector: a snapshot of 10 records with patches of 3 and 2 mutations reserves 15.
  // Patches that get skipped merely leave spare room.
  std::size_t expected = list.Snapshot ? static_cast<std::size_t>(list.Snapshot->records_size()) : 0;
  for (const auto& p : list.Patches) expected += static_cast<std::size_t>(p.mutations_size());
  Decoded out;
  out.Mutations.reserve(expected);
  out.State = initial;
  // The units are copied because ApplyPatches reuses nothing between them and each unit's vector
  // ends with its loop pass.
  auto gather = [&](const std::vector<Mutation>& unit, const HashState&) -> Result<void> {
    out.Mutations.insert(out.Mutations.end(), unit.begin(), unit.end());
    return util::ok();
  };
  if (auto r = ApplyPatches(ctx, list, out.State, validateMACs, gather); !r) return util::fail(r.error());
  return out;
}

// Takes the snapshot first, then the patches in list order, each as one unit that is validated,
// decoded, applied and stored. state moves on only when a unit has passed all of these, so after
// an error it names the last finished one.
Result<void> Processor::ApplyPatches(const Context& ctx, const PatchList& list, HashState& state, bool validateMACs,
                                     const UnitFunc& apply) {
  if (list.Snapshot) {
    auto next = decodeSnapshot(ctx, list.Name, *list.Snapshot, state, validateMACs, apply);
    if (!next) return util::fail(next.error());
    state = *next;
  }
  for (const auto& patch : list.Patches) {
    // A patch the state already holds, sent again: applied again, it would bring its changes
    // a second time.
    if (patch.version().version() <= state.Version) {
      Log->Warnf("Skipping patch v{} of {}: the collection is at v{} already", patch.version().version(), list.Name,
                 state.Version);
      continue;
    }
    std::vector<Error> warnings;
    auto next = validatePatch(ctx, list.Name, patch, state, validateMACs, warnings);
    if (!next) {
      // Hash warnings are logged only alongside a failed validation, where they help to explain a
      // mismatch.
      if (!warnings.empty()) {
        std::string text;
        for (const auto& w : warnings) text += (text.empty() ? "" : " ") + w.message();
        Log->Warnf("Warnings while updating hash for {}: [{}]", list.Name, text);
      }
      return util::fail(next.error());
    }
    std::vector<Mutation> decoded;
    patchOutput po;
    po.Mutations = &decoded;
    if (auto r = decodeMutations(ctx, patch.mutations(), po, validateMACs, next->Version); !r)
      return util::fail(r.error());
    if (auto r = apply(decoded, *next); !r) return util::fail(r.error());
    if (auto r = storeMACs(ctx, list.Name, *next, po); !r) return util::fail(r.error());
    state = *next;
  }
  return util::ok();
}

}  // namespace parlo::appstate
