// Building the changes this device makes and encoding them as a patch the service accepts.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "parlo/appstate/appstate.h"
#include "parlo/util/cbcutil.h"
#include "waCommon/WACommon.pb.h"

namespace parlo::appstate {

namespace {

types::Time now() { return types::Time::FromSystem(std::chrono::system_clock::now()); }

// The type names the collection the patch belongs to. The result holds one mutation, to which a
// builder can append others for the same collection.
PatchInfo single(std::string_view type, std::vector<std::string> index, std::int32_t version,
                 std::shared_ptr<sa::SyncActionValue> value) {
  PatchInfo p;
  p.Type = std::string(type);
  p.Mutations.push_back({std::move(index), version, std::move(value)});
  return p;
}

}  // namespace

// Not protojson::appendString: the index MAC names a record by these exact bytes, so the
// spelling stays as it has been, with U+2028, U+2029 and bytes that are no UTF-8 kept as
// they are.
std::string marshalIndex(const std::vector<std::string>& index) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char ch : index[i]) {
      // Without the unsigned type, UTF-8 bytes from 0x80 up could be negative, pass the c < 0x20
      // test and be escaped instead of copied.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Accepts only an array of strings and fails on the first other element; an empty array gives an
// empty vector. The errors carry no kind of their own, and decodeMutation wraps them as
// undecodable.
Result<std::vector<std::string>> unmarshalIndex(ByteView json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), ec);
  if (ec) return util::fail(Error(ec.message()));
  if (!v.is_array()) return util::fail(Error("index is not a JSON array"));
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return util::fail(Error("index element is not a text"));
    out.emplace_back(e.as_string());
  }
  return out;
}

PatchInfo BuildMuteAbs(const types::JID& target, bool mute, std::optional<std::int64_t> muteEndTimestampMs) {
  auto value = std::make_shared<sa::SyncActionValue>();
  auto* action = value->mutable_muteaction();
  action->set_muted(mute);
  // A given end is written whether mute is true or false. Without one, muting writes -1 and
  // unmuting leaves the field unset.
  if (muteEndTimestampMs) {
    action->set_muteendtimestamp(*muteEndTimestampMs);
  } else if (mute) {
    action->set_muteendtimestamp(-1);
  }
  return single(WAPatchRegularHigh, {"mute", target.String()}, 2, std::move(value));
}

PatchInfo BuildMute(const types::JID& target, bool mute, std::chrono::milliseconds duration) {
  std::optional<std::int64_t> end;
  // A zero or negative duration leaves the end empty, so BuildMuteAbs writes -1 for a mute. At
  // 1,000 ms on the clock, a one-minute mute ends at 61,000.
  if (duration.count() > 0) end = now().UnixMilli() + duration.count();
  return BuildMuteAbs(target, mute, end);
}

PatchInfo BuildPin(const types::JID& target, bool pin) {
  auto value = std::make_shared<sa::SyncActionValue>();
  value->mutable_pinaction()->set_pinned(pin);
  return single(WAPatchRegularLow, {"pin_v1", target.String()}, 5, std::move(value));
}

// A zero time is replaced by the current one, and the range and the message share that single
// reading. Both are written in seconds, unlike the mute end, which is in milliseconds. The key may
// be null, which leaves the message list empty; otherwise it is copied.
sa::SyncActionMessageRange newMessageRange(types::Time lastMessageTimestamp,
                                           const WACommon::MessageKey* lastMessageKey) {
  if (lastMessageTimestamp.IsZero()) lastMessageTimestamp = now();
  sa::SyncActionMessageRange range;
  range.set_lastmessagetimestamp(lastMessageTimestamp.Unix());
  if (lastMessageKey != nullptr) {
    auto* m = range.add_messages();
    *m->mutable_key() = *lastMessageKey;
    m->set_timestamp(lastMessageTimestamp.Unix());
  }
  return range;
}

PatchInfo BuildArchive(const types::JID& target, bool archive, types::Time lastMessageTimestamp,
                       const WACommon::MessageKey* lastMessageKey) {
  auto value = std::make_shared<sa::SyncActionValue>();
  auto* action = value->mutable_archivechataction();
  action->set_archived(archive);
  *action->mutable_messagerange() = newMessageRange(lastMessageTimestamp, lastMessageKey);
  PatchInfo p = single(WAPatchRegularLow, {"archive", target.String()}, 3, std::move(value));
  // Archiving also unpins the chat, in the same patch. Index and version have to match those in
  // BuildPin, since the same index gives the same index MAC and so replaces the existing pin
  // record. Unarchiving does not touch the pin.
  if (archive) {
    auto unpin = std::make_shared<sa::SyncActionValue>();
    unpin->mutable_pinaction()->set_pinned(false);
    p.Mutations.push_back({{"pin_v1", target.String()}, 5, std::move(unpin)});
  }
  return p;
}

PatchInfo BuildLabelChat(const types::JID& target, const std::string& labelID, bool labeled) {
  auto value = std::make_shared<sa::SyncActionValue>();
  value->mutable_labelassociationaction()->set_labeled(labeled);
  // The order of the index parts is part of the record's identity: label ID first, then the chat.
  // Swapping them would address a different record.
  return single(WAPatchRegular, {"label_jid", labelID, target.String()}, 3, std::move(value));
}

PatchInfo BuildLabelMessage(const types::JID& target, const std::string& labelID, const std::string& messageID,
                            bool labeled) {
  auto value = std::make_shared<sa::SyncActionValue>();
  value->mutable_labelassociationaction()->set_labeled(labeled);
  return single(WAPatchRegular, {"label_message", labelID, target.String(), messageID, "0", "0"}, 3, std::move(value));
}

// Deleting is a flag on the label's record, not a REMOVE mutation, so name and color are written
// in that case too.
PatchInfo BuildLabelEdit(const std::string& labelID, const std::string& name, std::int32_t color, bool deleted) {
  auto value = std::make_shared<sa::SyncActionValue>();
  auto* action = value->mutable_labeleditaction();
  action->set_name(name);
  action->set_color(color);
  action->set_deleted(deleted);
  return single(WAPatchRegular, {"label_edit", labelID}, 3, std::move(value));
}

PatchInfo BuildPushNameSetting(const std::string& name) {
  auto value = std::make_shared<sa::SyncActionValue>();
  value->mutable_pushnamesetting()->set_name(name);
  // The index has no variable part, so a later name replaces the earlier one in the same record.
  return single(WAPatchCriticalBlock, {"setting_pushName"}, 1, std::move(value));
}

// Builds the mutations, advances a copy of the state and signs the result. Nothing is stored and
// the caller's state does not move, but patch is changed: its timestamp may be filled in and its
// values are stamped.
Result<Bytes> Processor::EncodePatch(const Context& ctx, ByteView keyID, HashState state, PatchInfo& patch) {
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) {
    return util::fail(Error::wrap(
        fmt::format("failed to get app state key details with key ID {}", util::hexEncode(keyID)), keys.error()));
  }
  if (patch.Timestamp.IsZero()) patch.Timestamp = now();
  google::protobuf::RepeatedPtrField<ss::SyncdMutation> mutations;
  mutations.Reserve(static_cast<int>(patch.Mutations.size()));
  for (auto& info : patch.Mutations) {
    if (!info.Value) info.Value = std::make_shared<sa::SyncActionValue>();
    // Value is a shared pointer, so the stamp is visible to other holders of the same object. All
    // mutations of the patch get the same time.
    info.Value->set_timestamp(patch.Timestamp.UnixMilli());
    // This one string goes both into the encrypted data and into the index MAC, because
    // decodeMutation recomputes the MAC from the decrypted index.
    const std::string index = marshalIndex(info.Index);
    sa::SyncActionData data;
    data.set_index(index);
    *data.mutable_value() = *info.Value;
    data.set_padding("");
    data.set_version(info.Version);
    std::string plain;
    if (!data.SerializeToString(&plain))
      return util::fail(Error::wrap("failed to marshal mutation", Error("invalid protobuf")));
    auto enc = util::cbcutil::Encrypt(keys->ValueEncryption, std::nullopt, util::asBytes(plain));
    if (!enc) return util::fail(Error::wrap("failed to encrypt mutation", enc.error()));
    // Covers enc as a whole, just as decodeMutation checks everything ahead of the last 32 bytes.
    // That reader takes the first 16 bytes as the IV, so enc has to begin with it.
    const Bytes valueMAC = generateContentMAC(ss::SyncdMutation_SyncdOperation_SET, *enc, keyID, keys->ValueMAC);
    const Bytes indexMAC = concatAndHMAC(HashFunc::SHA256, keys->Index, {util::asBytes(index)});
    auto* m = mutations.Add();
    m->set_operation(ss::SyncdMutation_SyncdOperation_SET);
    auto* rec = m->mutable_record();
    rec->mutable_index()->set_blob(indexMAC.data(), indexMAC.size());
    std::string blob(enc->begin(), enc->end());
    // The MAC goes at the very end of the blob, where decodeMutation and validatePatch look for
    // it.
    blob.append(valueMAC.begin(), valueMAC.end());
    rec->mutable_value()->set_blob(std::move(blob));
    rec->mutable_keyid()->set_id(keyID.data(), keyID.size());
  }
  // The value MACs being replaced are looked up under the patch's own collection, so that the hash
  // update can take them out before adding the new ones.
  auto warn = state.updateHash(mutations, [&](const Bytes& indexMAC, int) -> Result<std::optional<Bytes>> {
    return Store->AppState()->GetAppStateMutationMAC(ctx, patch.Type, indexMAC);
  });
  if (!warn) return util::fail(Error::wrap("failed to update state hash", warn.error()));
  // Must happen before the MACs are made, since they belong to the state after this patch: from
  // v7, both are made with version 8.
  state.Version += 1;
  ss::SyncdPatch out;
  const Bytes snapshotMAC = state.generateSnapshotMAC(patch.Type, keys->SnapshotMAC);
  out.set_snapshotmac(snapshotMAC.data(), snapshotMAC.size());
  out.mutable_keyid()->set_id(keyID.data(), keyID.size());
  *out.mutable_mutations() = std::move(mutations);
  // Computed last, when out already holds the snapshot MAC, key ID and mutations. The version is
  // passed separately because out has none set.
  const Bytes patchMAC = generatePatchMAC(out, patch.Type, keys->PatchMAC, state.Version);
  out.set_patchmac(patchMAC.data(), patchMAC.size());
  std::string encoded;
  if (!out.SerializeToString(&encoded))
    return util::fail(Error::wrap("failed to marshal compiled patch", Error("invalid protobuf")));
  return util::toBytes(encoded);
}

}  // namespace parlo::appstate
