#pragma once

// App-state collections: the account's encrypted key/value records that every device applies
// in the same order, each collection fingerprinted by a summing hash over its value MACs.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/store/device.h"
#include "parlo/types/time.h"
#include "parlo/util/bytes.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "waServerSync/WAServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace WAWebProtobufsSyncdSnapshotRecovery {
class SyncdSnapshotRecovery;
}
namespace WAWebProtobufsE2E {
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;
}
namespace WACommon {
class MessageKey;
}

namespace parlo::appstate {

using util::Bytes;
using util::ByteView;
using util::Context;
using util::Error;
using util::ErrorCode;
using util::Result;

using WAPatchName = std::string;

inline constexpr std::string_view WAPatchCriticalBlock = "critical_block";
inline constexpr std::string_view WAPatchCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view WAPatchRegularHigh = "regular_high";
inline constexpr std::string_view WAPatchRegular = "regular";
inline constexpr std::string_view WAPatchRegularLow = "regular_low";
// Every collection, in the order a sync of all of them walks.
inline constexpr std::array<std::string_view, 5> AllPatchNames = {
    WAPatchCriticalBlock, WAPatchCriticalUnblockLow, WAPatchRegularHigh, WAPatchRegular, WAPatchRegularLow};

inline const ErrorCode ErrMissingPreviousSetValueOperation{"missing value MAC of previous SET operation"};
inline const ErrorCode ErrMismatchingLTHash{"mismatching LTHash"};
inline const ErrorCode ErrMismatchingPatchMAC{"mismatching patch MAC"};
inline const ErrorCode ErrMismatchingContentMAC{"mismatching content MAC"};
inline const ErrorCode ErrMismatchingIndexMAC{"mismatching index MAC"};
inline const ErrorCode ErrKeyNotFound{"didn't find app state key"};
// A record value too short to hold an IV, a cipher block and its value MAC.
inline const ErrorCode ErrValueBlobTooShort{"app state value blob is too short"};

// The service took a sent change but the sync after it failed: the change is not lost, only
// the local copy lags behind until the next sync.
inline const ErrorCode ErrFetchAfterSend{"failed to fetch app state after sending update"};
// A blob the service keeps outside its answer, with no way to fetch it, or whose download
// failed.
inline const ErrorCode ErrExternalBlobUnavailable{"app state blob stored outside the answer cannot be downloaded"};
// Data that passed or preceded its MACs but cannot be read: a protobuf that does not parse, a
// value that does not decrypt, an index that is not a JSON array of strings. Another sync of
// the same patches meets it again.
inline const ErrorCode ErrUndecodable{"app state data cannot be decoded"};

namespace ss = ::WAServerSync;
namespace sa = ::WAWebProtobufSyncAction;
using SyncdOperation = ss::SyncdMutation_SyncdOperation;

// The five working keys of one app-state sync key.
struct ExpandedAppStateKeys {
  Bytes Index;
  Bytes ValueEncryption;
  Bytes ValueMAC;
  Bytes SnapshotMAC;
  Bytes PatchMAC;
};
ExpandedAppStateKeys expandAppStateKeys(ByteView keyData);

enum class HashFunc { SHA256, SHA512 };
// One HMAC over the items in order; the full digest.
Bytes concatAndHMAC(HashFunc hash, ByteView key, const std::vector<ByteView>& data);
Bytes generateContentMAC(SyncdOperation operation, ByteView data, ByteView keyID, ByteView key);
Bytes generatePatchMAC(const ss::SyncdPatch& patch, std::string_view name, ByteView key, std::uint64_t version);

// The previous value MAC of an index at a position of the list: none, or an error.
using PrevSetValueMACFunc = std::function<Result<std::optional<Bytes>>(const Bytes& indexMAC, int position)>;

// The sync state of one collection: its version and the summing hash of its live values.
struct HashState {
  std::uint64_t Version = 0;
  std::array<std::uint8_t, 128> Hash{};

  // Adds the new value MACs and takes the replaced ones away; the warnings are the REMOVEs
  // whose earlier value was nowhere to be found.
  Result<std::vector<Error>> updateHash(const google::protobuf::RepeatedPtrField<ss::SyncdMutation>& mutations,
                                        const PrevSetValueMACFunc& getPrevSetValueMAC);
  Bytes generateSnapshotMAC(std::string_view name, ByteView key) const;
  bool operator==(const HashState&) const = default;
};

// One collection's answer from the service.
struct PatchList {
  WAPatchName Name;
  bool HasMorePatches = false;
  std::vector<ss::SyncdPatch> Patches;
  std::optional<ss::SyncdSnapshot> Snapshot;
};

// One decoded change of a collection.
struct Mutation {
  Bytes KeyID;
  SyncdOperation Operation = ss::SyncdMutation_SyncdOperation_SET;
  std::shared_ptr<sa::SyncActionValue> Action;
  std::int32_t Version = 0;
  std::vector<std::string> Index;
  Bytes IndexMAC;
  Bytes ValueMAC;
  std::uint64_t PatchVersion = 0;
};

// Fetches a blob the service keeps outside its answer and gives its plain bytes.
using DownloadExternalFunc = std::function<Result<Bytes>(const Context&, const ss::ExternalBlobReference&)>;

// Reads the collection node of a sync answer.
Result<PatchList> ParsePatchList(const Context& ctx, const binary::Node& node, const DownloadExternalFunc& download);

// One record to set, and one change to send.
struct MutationInfo {
  std::vector<std::string> Index;
  std::int32_t Version = 0;
  std::shared_ptr<sa::SyncActionValue> Value;
};
struct PatchInfo {
  types::Time Timestamp;
  WAPatchName Type;
  std::vector<MutationInfo> Mutations;
};

// The change builders. Target is the chat's address in its text form.
PatchInfo BuildMute(const types::JID& target, bool mute, std::chrono::milliseconds duration);
PatchInfo BuildMuteAbs(const types::JID& target, bool mute, std::optional<std::int64_t> muteEndTimestampMs);
PatchInfo BuildPin(const types::JID& target, bool pin);
PatchInfo BuildArchive(const types::JID& target, bool archive, types::Time lastMessageTimestamp,
                       const WACommon::MessageKey* lastMessageKey);
PatchInfo BuildLabelChat(const types::JID& target, const std::string& labelID, bool labeled);
PatchInfo BuildLabelMessage(const types::JID& target, const std::string& labelID, const std::string& messageID,
                            bool labeled);
PatchInfo BuildLabelEdit(const std::string& labelID, const std::string& name, std::int32_t color, bool deleted);
// The account's own display name, which its devices announce with their presence.
PatchInfo BuildPushNameSetting(const std::string& name);
sa::SyncActionMessageRange newMessageRange(types::Time lastMessageTimestamp,
                                           const WACommon::MessageKey* lastMessageKey);

// Upper-case hexadecimal, as error texts show key ids and MACs.
std::string hexUpper(ByteView data);

// Whether a mutation sets its index; one without an operation does.
bool isSet(const ss::SyncdMutation& m);

// The compact JSON array an index is carried as; the bytes enter the index MAC, so one index
// always gives the same bytes.
std::string marshalIndex(const std::vector<std::string>& index);
Result<std::vector<std::string>> unmarshalIndex(ByteView json);

using RecoveryResponse = ::WAWebProtobufsE2E::
    PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;
Result<std::shared_ptr<::WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>> ParseRecovery(
    const RecoveryResponse& resp);

// What the client keeps for app state: the expanded-key cache over the device's stores.
class Processor {
 public:
  Processor(std::shared_ptr<store::Device> device, util::log::LoggerPtr log);
  static std::unique_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> device, util::log::LoggerPtr log) {
    return std::make_unique<Processor>(std::move(device), std::move(log));
  }

  Result<ExpandedAppStateKeys> getAppStateKey(const Context& ctx, ByteView keyID);
  // The key ids the answer uses that the key store lacks, in the order first seen.
  std::vector<Bytes> GetMissingKeyIDs(const Context& ctx, const PatchList& pl);

  struct Decoded {
    std::vector<Mutation> Mutations;
    HashState State;
  };
  // Applies the snapshot, then every patch, storing each as it verifies.
  Result<Decoded> DecodePatches(const Context& ctx, const PatchList& list, HashState initial, bool validateMACs);
  // Takes the mutations of one unit (the snapshot or one patch) and the state it leads to.
  using UnitFunc = std::function<Result<void>(const std::vector<Mutation>&, const HashState&)>;
  // Decodes as DecodePatches does, giving each unit to apply after it verified and before it
  // is stored: a unit whose changes apply refuses is not stored, so the stored version never
  // passes changes that were not applied. state moves to each unit stored and, on a failure,
  // stays at the last one.
  Result<void> ApplyPatches(const Context& ctx, const PatchList& list, HashState& state, bool validateMACs,
                            const UnitFunc& apply);
  // The encoded patch of the change against the stored state; stores nothing.
  Result<Bytes> EncodePatch(const Context& ctx, ByteView keyID, HashState state, PatchInfo& patch);
  // Makes a recovery snapshot the stored state of its collection, after apply (when given)
  // took its records: one that apply refuses is not stored.
  Result<std::vector<Mutation>> ProcessRecovery(const Context& ctx,
                                                const ::WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& s,
                                                const UnitFunc& apply = {});

 private:
  struct patchOutput {
    std::vector<Bytes> RemovedMACs;
    std::vector<Mutation>* Mutations = nullptr;
    void RemoveMAC(const Bytes& indexMAC);
    // A later SET of the same index replaces the earlier one's record.
    void AddMAC(store::AppStateMutationMAC mac);
    std::vector<store::AppStateMutationMAC> AddedMACs() const;

   private:
    // Records in the order added; a removed one is left with an empty index MAC.
    std::vector<store::AppStateMutationMAC> added_;
    std::map<Bytes, std::size_t> addedAt_;
  };
  struct decodedMutation {
    Bytes IndexMAC;
    Bytes ValueMAC;
    std::vector<std::string> Index;
    sa::SyncActionData Data;
  };
  Result<decodedMutation> decodeMutation(const Context& ctx, const ss::SyncdMutation& m, int i, bool validateMACs);
  Result<void> decodeMutations(const Context& ctx, const google::protobuf::RepeatedPtrField<ss::SyncdMutation>& ms,
                               patchOutput& out, bool validateMACs, std::uint64_t patchVersion);
  Result<void> storeMACs(const Context& ctx, std::string_view name, const HashState& state, const patchOutput& out);
  Result<ExpandedAppStateKeys> validateSnapshotMAC(const Context& ctx, std::string_view name, const HashState& state,
                                                   ByteView keyID, ByteView expected);
  Result<HashState> decodeSnapshot(const Context& ctx, std::string_view name, const ss::SyncdSnapshot& snapshot,
                                   HashState initial, bool validateMACs, const UnitFunc& apply);
  Result<HashState> validatePatch(const Context& ctx, std::string_view name, const ss::SyncdPatch& patch,
                                  const HashState& current, bool validateMACs, std::vector<Error>& warnings);

  util::Mutex keyCacheLock;
  std::map<std::string, ExpandedAppStateKeys> keyCache GUARDED_BY(keyCacheLock);
  std::shared_ptr<store::Device> Store;
  util::log::LoggerPtr Log;
};

}  // namespace parlo::appstate
