/*
 * Exercises the app-state code from raw bytes to stored state, with known byte vectors as the
 * reference for keys, MACs, hashes and encoded patches. The plain tests cover the crypto, the
 * index JSON and the change builders; the fixture tests need a device store on disk. In those,
 * bytes are wrapped in a collection node, parsed to a PatchList, run through a Processor and then
 * compared with what the store holds. State passes between steps as a HashState, so a later list
 * has to start from the state the earlier one left. The sync key must be stored first, except
 * where its absence is the case under test.
 */
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "parlo/appstate/appstate.h"
#include "parlo/appstate/lthash/lthash.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/log/log.h"
#include "testing/linked_device.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace parlo::appstate {
namespace {

// Vectors written by testing/appstate/make_vectors.py, an implementation apart from this one.
const std::map<std::string, Bytes>& vectors() {
  // The file is read once, on first use, as whitespace-separated pairs of name and hex. If a name
  // comes twice the later value wins. A missing file leaves the map empty, which is reported here
  // rather than only through the lookups that follow.
  static const auto v = [] {
    std::map<std::string, Bytes> out;
    std::ifstream in(APPSTATE_VECTORS);
    std::string name, hex;
    while (in >> name >> hex) {
      Bytes b;
      EXPECT_TRUE(util::hexDecode(hex, b)) << name;
      out[name] = std::move(b);
    }
    EXPECT_FALSE(out.empty()) << "no vectors in " << APPSTATE_VECTORS;
    return out;
  }();
  return v;
}
// Gives a reference into the static map, so it stays valid for the whole run. An unknown name
// records a failure and yields empty bytes, which keeps the caller from dereferencing end().
const Bytes& vec(const std::string& name) {
  static const Bytes kNone;
  auto it = vectors().find(name);
  EXPECT_NE(it, vectors().end()) << name;
  return it == vectors().end() ? kNone : it->second;
}

// Builds the node shape that ParsePatchList reads. The patches child is there even when the list
// is empty, while a snapshot child appears only if a reference is given; its content is the
// serialized reference, not the snapshot itself.
binary::Node collection(std::string name, std::vector<Bytes> patches, std::optional<Bytes> snapshotRef = std::nullopt) {
  std::vector<binary::Node> ps;
  for (auto& p : patches) ps.push_back({"patch", {}, std::move(p)});
  std::vector<binary::Node> children;
  if (snapshotRef) children.push_back({"snapshot", {}, *snapshotRef});
  children.push_back({"patches", {}, std::move(ps)});
  return {"collection", {{"name", std::move(name)}}, std::move(children)};
}

// Gives a test its own directory, SQLite file, saved device and Processor. Some tests call
// TearDown and SetUp again in mid-body to go back to an empty store, so the two must stay
// repeatable as a pair.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/parlo-appstate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto c = store::sqlstore::Container::New({}, "sqlite3", "file:" + dir_ + "/store.db?_pragma=foreign_keys(1)");
    ASSERT_TRUE(c) << c.error().message();
    container_ = *c;
    device_ = container_->NewDevice();
    types::JID id = types::NewJID("4915000", types::DefaultUserServer);
    id.Device = 3;
    device_->SetID(id);
    device_->SetAccount(meridian::testing::testAccount());
    ASSERT_TRUE(device_->Save({}));
    proc_ = Processor::NewProcessor(device_, util::log::Noop());
  }
  // Releases in the reverse order of SetUp: the processor shares the device, the container closes
  // its database next, and the directory goes last, once its files are no longer in use. The null
  // check covers a SetUp that stopped before the container was opened.
  void TearDown() override {
    proc_.reset();
    device_.reset();
    if (container_) (void)container_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Kept out of SetUp so that a test can run without the key and reach the ErrKeyNotFound paths.
  void storeKey() {
    ASSERT_TRUE(device_->AppStateKeys()->PutAppStateSyncKey({}, vec("key_id"), {vec("key_data"), {}, 1}));
  }
  // A failed read is reported and comes back as a default version, so callers can compare fields
  // without checking the result themselves.
  store::AppStateVersion stored(std::string_view name = "regular_low") {
    auto v = device_->AppState()->GetAppStateVersion({}, name);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : store::AppStateVersion{};
  }
  // Takes the name of a vector holding an index MAC, not the MAC itself, and looks only in
  // regular_low. An empty optional means that no value is stored for that index.
  std::optional<Bytes> storedMAC(const std::string& indexVector) {
    auto m = device_->AppState()->GetAppStateMutationMAC({}, "regular_low", vec(indexVector));
    EXPECT_TRUE(m);
    return m ? *m : std::nullopt;
  }
  // For input that is expected to parse. Tests of refused input call ParsePatchList directly,
  // because a failure here fails the test.
  static PatchList parse(const binary::Node& node, const DownloadExternalFunc& dl = nullptr) {
    auto pl = ParsePatchList({}, node, dl);
    EXPECT_TRUE(pl) << pl.error().message();
    return pl ? *pl : PatchList{};
  }

  std::string dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<Processor> proc_;
};

TEST(AppStateCrypto, KeyExpansionAndSummingHashMatchTheIndependentVectors) {
  auto keys = expandAppStateKeys(vec("key_data"));
  Bytes joined;
  // The vector is one run of bytes, so the keys must be joined in this order. Swapping two of them
  // would fail the comparison even if each key were right.
  for (const auto* k : {&keys.Index, &keys.ValueEncryption, &keys.ValueMAC, &keys.SnapshotMAC, &keys.PatchMAC})
    joined.insert(joined.end(), k->begin(), k->end());
  EXPECT_EQ(joined, vec("expanded"));

  const Bytes zero(128, 0);
  const Bytes& a = vec("lthash_item_a");
  const Bytes& b = vec("lthash_item_b");
  // One row is base minus sub plus add, compared with want. The rows with an all-FF or a zero base
  // push the lanes past their limits: the sums wrap, which is what lets a value be taken away
  // before it was added.
  struct Case {
    const char* name;
    Bytes base;
    std::vector<Bytes> sub, add;
    Bytes want;
  } cases[] = {
      {"add two", zero, {}, {a, b}, vec("lthash_add_ab")},
      {"order does not count", zero, {}, {b, a}, vec("lthash_add_ab")},
      {"take one away again", vec("lthash_add_ab"), {a}, {}, vec("lthash_sub_a_of_ab")},
      {"lanes wrap upwards", vec("lthash_base_ff"), {}, {a}, vec("lthash_ff_add_a")},
      {"lanes wrap below zero", zero, {b}, {}, vec("lthash_zero_sub_b")},
      {"add then subtract is the identity", zero, {a}, {a}, zero},
  };
  for (auto& c : cases) {
    // The hash is changed in place, so it works on a copy. The views point into c.sub and c.add,
    // which outlive the call.
    Bytes base = c.base;
    std::vector<ByteView> sub(c.sub.begin(), c.sub.end()), add(c.add.begin(), c.add.end());
    lthash::WAPatchIntegrity.SubtractThenAddInPlace(base, sub, add);
    EXPECT_EQ(base, c.want) << c.name;
  }
}

TEST(AppStateCrypto, ContentMACTrailerCountsTheKeyIDAndOperation) {
  // Changing the operation or the key id changes the MAC; a 6-byte id is what the vectors use.
  const Bytes key(32, 7), data(48, 1);
  const Bytes id = vec("key_id");
  ASSERT_EQ(id.size(), 6u);
  const Bytes set = generateContentMAC(ss::SyncdMutation_SyncdOperation_SET, data, id, key);
  const Bytes rem = generateContentMAC(ss::SyncdMutation_SyncdOperation_REMOVE, data, id, key);
  EXPECT_EQ(set.size(), 32u);
  EXPECT_NE(set, rem);
  const std::uint8_t op = 1;
  // An eight-byte big-endian count of the operation byte and the key id: 1 + 6 = 7. A key id of
  // another length would need another last byte, hence the size check above.
  const Bytes trailer{0, 0, 0, 0, 0, 0, 0, 7};
  Bytes full = concatAndHMAC(HashFunc::SHA512, key, {ByteView(&op, 1), id, data, trailer});
  // The content MAC is the first 32 bytes of the 64-byte SHA-512 HMAC, so the full digest is cut
  // before comparing.
  full.resize(32);
  EXPECT_EQ(set, full);
}

TEST(AppStateIndex, CompactJSONWithHTMLCharactersEscaped) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"pin_v1", "4915111@s.whatsapp.net"}, R"(["pin_v1","4915111@s.whatsapp.net"])"},
      {{}, "[]"},
      {{"a\"b\\c", "<&>", "x\ny\t\x01"}, R"(["a\"b\\c","\u003c\u0026\u003e","x\ny\t\u0001"])"},
      {{"ünï"}, "[\"ünï\"]"},
  };
  for (const auto& [index, want] : cases) {
    EXPECT_EQ(marshalIndex(index), want);
    auto back = unmarshalIndex(util::asBytes(want));
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(*back, index);
  }
  // Three refusals: an object in place of an array, an array with an element that is not a string,
  // and an array that is never closed.
  EXPECT_FALSE(unmarshalIndex(util::asBytes(R"({"a":1})")));
  EXPECT_FALSE(unmarshalIndex(util::asBytes(R"(["a",1])")));
  EXPECT_FALSE(unmarshalIndex(util::asBytes("[")));
}

TEST(AppStateBuilders, ChangesCarryTheirIndexVersionAndAction) {
  const auto target = types::NewJID("4915111", types::DefaultUserServer);
  const auto nowMs = [] { return types::Time::FromSystem(std::chrono::system_clock::now()).UnixMilli(); };

  // A mute with a zero or negative duration has no end and is sent as -1. An unmute with a zero
  // duration carries no end field, but one with a positive duration still does, so the end depends
  // on both inputs.
  const struct {
    bool mute;
    std::chrono::milliseconds duration;
    bool hasEnd;
    std::int64_t endOffset;  // -1: forever
  } mutes[] = {{true, {}, true, -1},
               {true, std::chrono::milliseconds(-5), true, -1},
               {true, std::chrono::hours(1), true, 3600000},
               {false, {}, false, 0},
               {false, std::chrono::hours(1), true, 3600000}};
  for (const auto& c : mutes) {
    // The builder reads the clock itself, so the end can only be bounded. For one hour it must lie
    // between before + 3600000 and after + 3600000 milliseconds.
    const auto before = nowMs();
    PatchInfo p = BuildMute(target, c.mute, c.duration);
    const auto after = nowMs();
    ASSERT_EQ(p.Mutations.size(), 1u);
    EXPECT_EQ(p.Type, "regular_high");
    EXPECT_EQ(p.Mutations[0].Index, (std::vector<std::string>{"mute", "4915111@s.whatsapp.net"}));
    EXPECT_EQ(p.Mutations[0].Version, 2);
    const auto& m = p.Mutations[0].Value->muteaction();
    EXPECT_EQ(m.muted(), c.mute);
    ASSERT_EQ(m.has_muteendtimestamp(), c.hasEnd);
    if (c.hasEnd && c.endOffset < 0) {
      EXPECT_EQ(m.muteendtimestamp(), -1);
    }
    if (c.hasEnd && c.endOffset > 0) {
      EXPECT_GE(m.muteendtimestamp(), before + c.endOffset);
      EXPECT_LE(m.muteendtimestamp(), after + c.endOffset);
    }
  }

  WACommon::MessageKey key;
  key.set_id("LAST");
  const PatchInfo archived = BuildArchive(target, true, types::Time::Unix(1700000000), &key);
  // Archiving also unpins: the second mutation is a pin_v1 record with pinned false. Unarchiving,
  // further down, gives a single mutation and leaves the pin alone.
  ASSERT_EQ(archived.Mutations.size(), 2u);
  EXPECT_EQ(archived.Type, "regular_low");
  const auto& range = archived.Mutations[0].Value->archivechataction().messagerange();
  // The message range counts in seconds, unlike the mute end, which counts in milliseconds.
  EXPECT_EQ(range.lastmessagetimestamp(), 1700000000);
  ASSERT_EQ(range.messages_size(), 1);
  EXPECT_EQ(range.messages(0).key().id(), "LAST");
  EXPECT_EQ(archived.Mutations[1].Index[0], "pin_v1");
  EXPECT_FALSE(archived.Mutations[1].Value->pinaction().pinned());
  // A zero Time makes the builder use the current time. Dividing rounds down to the whole second,
  // so the lower bound holds even when both clock reads fall in the same second.
  const auto beforeS = nowMs() / 1000;
  const PatchInfo unarchived = BuildArchive(target, false, types::Time{}, nullptr);
  ASSERT_EQ(unarchived.Mutations.size(), 1u);
  const auto& now = unarchived.Mutations[0].Value->archivechataction().messagerange();
  EXPECT_GE(now.lastmessagetimestamp(), beforeS);
  // Without a last message key the range carries its timestamp alone.
  EXPECT_EQ(now.messages_size(), 0);

  const PatchInfo labelled = BuildLabelMessage(target, "5", "MID", true);
  EXPECT_EQ(labelled.Mutations[0].Index,
            (std::vector<std::string>{"label_message", "5", "4915111@s.whatsapp.net", "MID", "0", "0"}));
  EXPECT_EQ(labelled.Type, "regular");
  const PatchInfo edit = BuildLabelEdit("5", "Work", 3, false);
  EXPECT_EQ(edit.Mutations[0].Index, (std::vector<std::string>{"label_edit", "5"}));
  EXPECT_EQ(edit.Mutations[0].Value->labeleditaction().color(), 3);
}

// Patch 1 sets a pin and the push name; patch 2 unpins the same chat and removes the push name.
// Together they cover adding, replacing and removing a value.
TEST_F(AppStateTest, PatchesOfTheIndependentEncoderDecodeVerifyAndStore) {
  storeKey();
  auto list = parse(collection("regular_low", {vec("patch1"), vec("patch2")}));
  ASSERT_EQ(list.Patches.size(), 2u);
  auto out = proc_->DecodePatches({}, list, HashState{}, true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->State.Version, 2u);
  EXPECT_EQ(Bytes(out->State.Hash.begin(), out->State.Hash.end()), vec("patch2_hash"));
  // The mutations of both patches land in one list in patch order, two from each, and PatchVersion
  // tells which patch a mutation came from.
  ASSERT_EQ(out->Mutations.size(), 4u);
  const auto& pin = out->Mutations[0];
  EXPECT_EQ(pin.Index, (std::vector<std::string>{"pin_v1", "4915111@s.whatsapp.net"}));
  EXPECT_TRUE(pin.Action->pinaction().pinned());
  EXPECT_EQ(pin.Version, 5);
  EXPECT_EQ(pin.PatchVersion, 1u);
  EXPECT_EQ(pin.IndexMAC, vec("index_mac_pin"));
  EXPECT_EQ(pin.ValueMAC, vec("value_mac_pin"));
  EXPECT_EQ(out->Mutations[1].Action->pushnamesetting().name(), "Meridian Test");
  EXPECT_FALSE(out->Mutations[2].Action->pinaction().pinned());
  EXPECT_EQ(out->Mutations[3].Operation, ss::SyncdMutation_SyncdOperation_REMOVE);
  EXPECT_EQ(out->Mutations[3].PatchVersion, 2u);

  auto v = stored();
  EXPECT_EQ(v.Version, 2u);
  EXPECT_EQ(Bytes(v.Hash.begin(), v.Hash.end()), vec("patch2_hash"));
  // The unpin has the same index as the pin, so its value MAC took the pin's place. The push
  // name's entry is gone after the REMOVE, since a later patch must not find a value that the hash
  // no longer contains.
  EXPECT_EQ(storedMAC("index_mac_pin"), vec("value_mac_unpin"));
  EXPECT_EQ(storedMAC("index_mac_push"), std::nullopt);
}

TEST_F(AppStateTest, PatchesAppliedOneListAtATimeSeeTheStoredMACs) {
  // The second patch's REMOVE finds the value stored for the first, one answer later.
  storeKey();
  auto first = proc_->DecodePatches({}, parse(collection("regular_low", {vec("patch1")})), HashState{}, true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Bytes(first->State.Hash.begin(), first->State.Hash.end()), vec("patch1_hash"));
  // Starts from first->State. The value MACs that patch 2 subtracts belong to patch 1 and are not
  // in this list, so they have to come from the store for the sum to reach patch2_hash.
  auto second = proc_->DecodePatches({}, parse(collection("regular_low", {vec("patch2")})), first->State, true);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Bytes(second->State.Hash.begin(), second->State.Hash.end()), vec("patch2_hash"));
}

TEST_F(AppStateTest, SnapshotThroughTheDownloadFunction) {
  storeKey();
  ss::ExternalBlobReference ref;
  ref.set_directpath("/snapshot/regular_low");
  std::string refBytes;
  ASSERT_TRUE(ref.SerializeToString(&refBytes));
  std::string asked;
  // Runs inside ParsePatchList, not during decoding, so the path is already recorded when parse
  // returns.
  auto dl = [&](const Context&, const ss::ExternalBlobReference& r) -> Result<Bytes> {
    asked = r.directpath();
    return vec("snapshot7");
  };
  auto list = parse(collection("regular_low", {}, util::toBytes(refBytes)), dl);
  EXPECT_EQ(asked, "/snapshot/regular_low");
  ASSERT_TRUE(list.Snapshot);
  auto out = proc_->DecodePatches({}, list, HashState{}, true);
  ASSERT_TRUE(out) << out.error().message();
  // The snapshot brings its own version, so the state goes from 0 straight to 7 with no patches
  // between.
  EXPECT_EQ(out->State.Version, 7u);
  EXPECT_EQ(Bytes(out->State.Hash.begin(), out->State.Hash.end()), vec("snapshot7_hash"));
  EXPECT_EQ(out->Mutations.size(), 2u);
  EXPECT_EQ(stored().Version, 7u);
  EXPECT_EQ(storedMAC("index_mac_push"), vec("value_mac_push"));

  // Without a way to fetch it, the reference is a named failure rather than an empty state.
  auto none = ParsePatchList({}, collection("regular_low", {}, util::toBytes(refBytes)), nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrExternalBlobUnavailable)) << none.error().message();
}

TEST_F(AppStateTest, EveryFailedCheckStopsTheSyncAndStoresNothing) {
  // Decodes a good patch, changes one thing and encodes it again. The result is still a
  // well-formed protobuf, so the failure comes from the checks and not from parsing.
  auto mutate = [](const Bytes& raw, const std::function<void(ss::SyncdPatch&)>& f) {
    ss::SyncdPatch p;
    EXPECT_TRUE(p.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
    f(p);
    std::string out;
    EXPECT_TRUE(p.SerializeToString(&out));
    return util::toBytes(out);
  };
  // Changes byte 20 of the second value and leaves the value MAC at the blob's end as it was. The
  // summing hash therefore still matches, and it is the record's own check that fails, as mutation
  // #2 because messages count from one.
  auto flipValue = [](ss::SyncdPatch& p) {
    auto* blob = p.mutable_mutations(1)->mutable_record()->mutable_value()->mutable_blob();
    (*blob)[20] ^= 1;
  };
  auto flipIndex = [](ss::SyncdPatch& p) {
    (*p.mutable_mutations(0)->mutable_record()->mutable_index()->mutable_blob())[0] ^= 1;
  };
  struct Case {
    const char* name;
    Bytes patch;
    bool withKey;
    HashState initial;
    const ErrorCode* want;
    std::string text;
  } cases[] = {
      // The content MAC and the index MAC are outside the patch MAC: the record checks stop these.
      {"tampered value",
       mutate(vec("patch1"), flipValue),
       true,
       {},
       &ErrMismatchingContentMAC,
       "failed to verify mutation #2: mismatching content MAC"},
      {"tampered index",
       mutate(vec("patch1"), flipIndex),
       true,
       {},
       &ErrMismatchingIndexMAC,
       "failed to verify mutation #1: mismatching index MAC"},
      {"tampered value MAC",
       mutate(vec("patch1"),
              [](ss::SyncdPatch& p) {
                // The last byte belongs to the value MAC, which is what the summing hash adds up.
                // The sum is checked before the patch MAC, so the mismatch shows up as an LTHash
                // error.
                auto* blob = p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
                (*blob)[blob->size() - 1] ^= 1;
              }),
       true,
       {},
       &ErrMismatchingLTHash,
       "failed to verify patch v1: mismatching LTHash"},
      {"tampered patch MAC",
       mutate(vec("patch1"), [](ss::SyncdPatch& p) { (*p.mutable_patchmac())[3] ^= 1; }),
       true,
       {},
       &ErrMismatchingPatchMAC,
       "failed to verify patch v1: mismatching patch MAC"},
      {"wrong LTHash", vec("patch1"), true,
       [] {
         // The patch is intact but starts from a wrong base, so the sum ends up wrong as well.
         // This stands for a local state that has drifted from the service's.
         HashState s;
         s.Hash[5] = 1;
         return s;
       }(),
       &ErrMismatchingLTHash, "failed to verify patch v1: mismatching LTHash"},
      {"missing key",
       vec("patch1"),
       false,
       {},
       &ErrKeyNotFound,
       "failed to get key 00000000A1B2 to verify patch v1 MACs"},
      {"short value",
       mutate(vec("patch1"),
              [](ss::SyncdPatch& p) {
                // Twenty bytes cannot even hold the 32-byte value MAC. This is caught while the
                // hash is being updated, before any MAC is compared.
                p.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(std::string(20, 'x'));
              }),
       true,
       {},
       &ErrValueBlobTooShort,
       "failed to update state hash"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store and a Processor with an empty key cache. Otherwise the
    // missing-key case would find the key that an earlier case stored.
    TearDown();
    SetUp();
    if (c.withKey) storeKey();
    auto out = proc_->DecodePatches({}, parse(collection("regular_low", {c.patch})), c.initial, true);
    ASSERT_FALSE(out);
    // Errors are wrapped on their way up, so the code is matched with is() and the message only by
    // the part that names the failing step.
    EXPECT_TRUE(out.error().is(*c.want)) << out.error().message();
    EXPECT_NE(out.error().message().find(c.text), std::string::npos) << out.error().message();
    EXPECT_EQ(stored().Version, 0u);
    EXPECT_EQ(storedMAC("index_mac_pin"), std::nullopt);
  }
}

TEST_F(AppStateTest, AFailingPatchKeepsTheOnesBeforeIt) {
  storeKey();
  // The flipped byte must leave the patch parseable, because parse() reports a failure otherwise.
  // The damage is meant to be found when patch 2 is verified.
  Bytes bad = vec("patch2");
  bad[bad.size() - 12] ^= 1;  // inside the key id or patch MAC at the end
  auto out = proc_->DecodePatches({}, parse(collection("regular_low", {vec("patch1"), bad})), HashState{}, true);
  ASSERT_FALSE(out);
  // Patch 1 was stored as soon as it verified, before patch 2 was looked at, so a failed list can
  // still move the stored version forward.
  EXPECT_EQ(stored().Version, 1u);
  EXPECT_EQ(storedMAC("index_mac_push"), vec("value_mac_push"));

  // The patches before the failing one are handed over to be applied, and the state stops there.
  TearDown();
  SetUp();
  storeKey();
  std::vector<std::uint64_t> applied;
  HashState state;
  auto r = proc_->ApplyPatches({}, parse(collection("regular_low", {vec("patch1"), bad})), state, true,
                               [&](const std::vector<Mutation>& ms, const HashState& at) -> Result<void> {
                                 EXPECT_FALSE(ms.empty());
                                 applied.push_back(at.Version);
                                 return util::ok();
                               });
  ASSERT_FALSE(r);
  // Apply ran once, for version 1. Patch 2 failed its check first, so its changes were not handed
  // over.
  EXPECT_EQ(applied, std::vector<std::uint64_t>{1});
  EXPECT_EQ(state.Version, 1u);
  EXPECT_EQ(stored().Version, 1u);
}

TEST_F(AppStateTest, APatchWhoseChangesCannotBeAppliedIsNotStored) {
  storeKey();
  HashState state;
  auto r = proc_->ApplyPatches({}, parse(collection("regular_low", {vec("patch1"), vec("patch2")})), state, true,
                               [](const std::vector<Mutation>&, const HashState& at) -> Result<void> {
                                 // Patch 2 verifies here; it is the callback that refuses it. The
                                 // store must then stay at version 1, or the next sync would skip
                                 // changes that were not applied.
                                 if (at.Version == 2) return util::fail(Error("store unavailable"));
                                 return util::ok();
                               });
  ASSERT_FALSE(r);
  // The callback's error comes back with its text unchanged, so a caller can tell its own failure
  // from a failed check.
  EXPECT_EQ(r.error().message(), "store unavailable");
  EXPECT_EQ(state.Version, 1u);
  EXPECT_EQ(stored().Version, 1u);
  // The next sync resumes at the patch that was not applied.
  auto again = proc_->DecodePatches({}, parse(collection("regular_low", {vec("patch2")})), state, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(stored().Version, 2u);
}

TEST_F(AppStateTest, EncodedPatchesDecodeAndReplaceStoredValues) {
  storeKey();
  const auto chat = types::NewJID("4915111", types::DefaultUserServer);
  PatchInfo pin = BuildPin(chat, true);
  auto first = proc_->EncodePatch({}, vec("key_id"), HashState{}, pin);
  ASSERT_TRUE(first) << first.error().message();
  PatchInfo again = BuildPin(chat, true);
  auto second = proc_->EncodePatch({}, vec("key_id"), HashState{}, again);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // a fresh IV each time

  ss::SyncdPatch p;
  ASSERT_TRUE(p.ParseFromArray(first->data(), static_cast<int>(first->size())));
  EXPECT_FALSE(p.has_version());
  // The index MAC depends only on the index text and the key, so it equals the vector even though
  // the encrypted value differs from run to run.
  EXPECT_EQ(p.mutations(0).record().index().blob(),
            std::string(vec("index_mac_pin").begin(), vec("index_mac_pin").end()));
  // The service gives the patch its version; the receiving side checks the MACs for v1.
  p.mutable_version()->set_version(1);
  std::string withVersion;
  ASSERT_TRUE(p.SerializeToString(&withVersion));
  auto out =
      proc_->DecodePatches({}, parse(collection("regular_low", {util::toBytes(withVersion)})), HashState{}, true);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->Mutations.size(), 1u);
  EXPECT_TRUE(out->Mutations[0].Action->pinaction().pinned());
  EXPECT_EQ(out->Mutations[0].Action->timestamp(), pin.Timestamp.UnixMilli());

  // An unpin against the stored state takes the stored pin out of the hash.
  PatchInfo unpin = BuildPin(chat, false);
  // Encoding starts from version 1, the state after the pin, so the result verifies only as
  // version 2, which is set below in the service's place.
  auto enc = proc_->EncodePatch({}, vec("key_id"), out->State, unpin);
  ASSERT_TRUE(enc);
  ss::SyncdPatch up;
  ASSERT_TRUE(up.ParseFromArray(enc->data(), static_cast<int>(enc->size())));
  up.mutable_version()->set_version(2);
  std::string upRaw;
  ASSERT_TRUE(up.SerializeToString(&upRaw));
  auto out2 = proc_->DecodePatches({}, parse(collection("regular_low", {util::toBytes(upRaw)})), out->State, true);
  ASSERT_TRUE(out2) << out2.error().message();
  // Expected hash built from zero with the unpin's value MAC alone: pin - pin + unpin = unpin. The
  // MAC is read from the last 32 bytes of the encoded value.
  HashState only;
  const Bytes vm(up.mutations(0).record().value().blob().end() - 32, up.mutations(0).record().value().blob().end());
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(only.Hash, {}, {vm});
  EXPECT_EQ(out2->State.Hash, only.Hash);

  // Without the key nothing is encoded.
  auto bare = Processor::NewProcessor(device_, util::log::Noop());
  PatchInfo p3 = BuildPin(chat, true);
  auto missing = bare->EncodePatch({}, Bytes{9, 9}, HashState{}, p3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrKeyNotFound));
  // rfind with position 0 matches only at the start, so comparing it with 0 is a prefix test. The
  // rest of the message belongs to the wrapped error and is left open.
  EXPECT_EQ(missing.error().message().rfind("failed to get app state key details with key ID 0909: ", 0), 0u);
}

TEST_F(AppStateTest, MissingKeysAreListedOnceInTheOrderFirstSeen) {
  storeKey();
  // Replaces the key id of the patch only. Its records keep naming the stored key, so they add
  // nothing to the missing list.
  auto withKey = [](const Bytes& raw, const Bytes& id) {
    ss::SyncdPatch p;
    EXPECT_TRUE(p.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
    p.mutable_keyid()->set_id(id.data(), id.size());
    return p;
  };
  PatchList pl;
  pl.Snapshot.emplace();
  pl.Snapshot->mutable_keyid()->set_id("\x05\x05");
  pl.Snapshot->add_records()->mutable_keyid()->set_id("\x05\x05");
  // A record may name another key than its patch does.
  ss::SyncdPatch ownKey = withKey(vec("patch1"), vec("key_id"));
  ownKey.mutable_mutations(0)->mutable_record()->mutable_keyid()->set_id("\x03\x03");
  // Walking the list gives 0505 from the snapshot and again from its record, 0101 from the first
  // patch, 0303 from a record of the second, and 0101 once more from the third. Repeats are
  // dropped, which leaves three ids.
  pl.Patches = {withKey(vec("patch1"), {1, 1}), ownKey, withKey(vec("patch1"), {1, 1})};
  auto missing = proc_->GetMissingKeyIDs({}, pl);
  EXPECT_EQ(missing, (std::vector<Bytes>{{5, 5}, {1, 1}, {3, 3}}));

  // A key stored after a miss is found and cached.
  auto miss = proc_->getAppStateKey({}, Bytes{1, 1});
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().is(ErrKeyNotFound));
  ASSERT_TRUE(device_->AppStateKeys()->PutAppStateSyncKey({}, {1, 1}, {vec("key_data"), {}, 2}));
  auto hit = proc_->getAppStateKey({}, Bytes{1, 1});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Index, expandAppStateKeys(vec("key_data")).Index);
}

TEST_F(AppStateTest, ParsingTheCollectionNode) {
  // Children other than patches are passed over, and the number counts every child.
  binary::Node node{"collection",
                    {{"name", std::string("regular")}, {"has_more_patches", std::string("true")}},
                    std::vector<binary::Node>{{"patches",
                                               {},
                                               std::vector<binary::Node>{{"other", {}, Bytes{1}},
                                                                         {"patch", {}, std::string("text")},
                                                                         {"patch", {}, vec("patch1")}}}}};
  auto ok = ParsePatchList({}, node, nullptr);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Name, "regular");
  EXPECT_TRUE(ok->HasMorePatches);
  // Only the last child counts as a patch. The second has the right tag but holds text instead of
  // bytes, so it is passed over without an error.
  EXPECT_EQ(ok->Patches.size(), 1u);

  binary::Node bad{
      "collection",
      {{"name", std::string("regular")}},
      std::vector<binary::Node>{
          {"patches", {}, std::vector<binary::Node>{{"other", {}, Bytes{1}}, {"patch", {}, Bytes{0xFF, 0xFF, 0xFF}}}}}};
  // Three 0xFF bytes are an unfinished varint, which no protobuf parser accepts. The bad patch is
  // the second child, hence #2, although it is the first one tagged patch.
  auto r = ParsePatchList({}, bad, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to unmarshal patch #2: ", 0), 0u) << r.error().message();

  binary::Node nameless{"collection", {}, std::vector<binary::Node>{}};
  EXPECT_FALSE(ParsePatchList({}, nameless, nullptr));

  // An external mutation list that holds nothing is refused.
  ss::SyncdPatch ext;
  ext.mutable_externalmutations()->set_directpath("/m");
  std::string extRaw;
  ASSERT_TRUE(ext.SerializeToString(&extRaw));
  // The download succeeds but gives no bytes. Empty input is a valid protobuf with no mutations,
  // so parsing alone would not notice and an explicit check has to refuse it.
  auto empty =
      ParsePatchList({}, collection("regular", {util::toBytes(extRaw)}),
                     [](const Context&, const ss::ExternalBlobReference&) -> Result<Bytes> { return Bytes{}; });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "didn't get any mutations from download");
}

// Compresses in one call. Adding 16 to the window bits makes zlib write a gzip header and trailer
// instead of its own wrapper.
std::string gzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The spare 64 bytes leave room for the gzip wrapper. Z_FINISH returns Z_STREAM_END only if the
  // whole output fits, and the unused tail is cut off afterwards.
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(AppStateTest, RecoveryRestoresTheStateAndLaterPatchesVerifyAgainstIt) {
  storeKey();
  // The recovery of version 1 holds what patch 1 held; patch 2 then applies on top of it.
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery rec;
  rec.mutable_version()->set_version(1);
  rec.set_collectionname("regular_low");
  // A recovery carries the summing hash ready-made. Patch 2 can verify on top of it only if these
  // are the exact bytes that patch 1 led to.
  rec.set_collectionlthash(std::string(vec("patch1_hash").begin(), vec("patch1_hash").end()));
  const std::pair<std::string, std::string> records[] = {{"[\"pin_v1\",\"4915111@s.whatsapp.net\"]", "value_mac_pin"},
                                                         {"[\"setting_pushName\"]", "value_mac_push"}};
  for (const auto& [index, mac] : records) {
    auto* r = rec.add_mutationrecords();
    r->mutable_value()->set_index(index);
    r->mutable_value()->set_version(5);
    // Both records get the same pin action, even the push name one. This test looks at MACs, hash
    // and version and not at the record values.
    r->mutable_value()->mutable_value()->mutable_pinaction()->set_pinned(true);
    r->set_keyid(std::string(vec("key_id").begin(), vec("key_id").end()));
    r->set_mac(std::string(vec(mac).begin(), vec(mac).end()));
  }
  std::string raw;
  ASSERT_TRUE(rec.SerializeToString(&raw));
  RecoveryResponse plain, packed;
  plain.set_collectionsnapshot(raw);
  packed.set_collectionsnapshot(gzip(raw));
  packed.set_iscompressed(true);
  auto a = ParseRecovery(plain);
  auto b = ParseRecovery(packed);
  ASSERT_TRUE(a && b);
  // The plain and the gzipped form must give the same message, compared here by serializing both
  // again.
  EXPECT_EQ((*a)->SerializeAsString(), (*b)->SerializeAsString());
  RecoveryResponse broken;
  broken.set_collectionsnapshot("not gzip");
  broken.set_iscompressed(true);
  auto bad = ParseRecovery(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to start decompressing: ", 0), 0u) << bad.error().message();

  auto muts = proc_->ProcessRecovery({}, **a);
  ASSERT_TRUE(muts) << muts.error().message();
  ASSERT_EQ(muts->size(), 2u);
  // The recovery record holds the index as text and no index MAC. ProcessRecovery works it out
  // with the record's key, which is why that key has to be stored.
  EXPECT_EQ((*muts)[0].IndexMAC, vec("index_mac_pin"));
  EXPECT_EQ((*muts)[0].PatchVersion, 1u);
  EXPECT_EQ(stored().Version, 1u);
  // Continues from what ProcessRecovery stored. This succeeds only if it also stored the value
  // MACs, since patch 2 takes both of them out of the hash.
  auto out = proc_->DecodePatches({}, parse(collection("regular_low", {vec("patch2")})),
                                  HashState{stored().Version, stored().Hash}, true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Bytes(out->State.Hash.begin(), out->State.Hash.end()), vec("patch2_hash"));

  // A hash of the wrong length and a record without its key store nothing.
  TearDown();
  SetUp();
  auto shortHash = **a;
  shortHash.set_collectionlthash(std::string(127, 'x'));
  // The key is missing here too, after the fresh SetUp, yet the error names the length: the hash
  // is checked before any key is looked up.
  auto r1 = proc_->ProcessRecovery({}, shortHash);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "invalid lthash length: 127");
  auto r2 = proc_->ProcessRecovery({}, **a);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(ErrKeyNotFound));
  // This message shows the key id in lower-case hex, while the one for a missing patch key uses
  // upper case, so the two texts cannot share one expected string.
  EXPECT_EQ(r2.error().message().rfind("failed to get key 00000000a1b2 for mutation #1: ", 0), 0u);
  EXPECT_EQ(stored().Version, 0u);
}

}  // namespace
}  // namespace parlo::appstate
