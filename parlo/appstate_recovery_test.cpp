// App-state sync when a patch cannot be applied as it comes: a key not held yet, a mismatch and
// the recovery from the phone, a failed store write, a patch sent twice; and the key shares and
// requests a sync waits on.
#include "parlo/appstate_client_fixture_test.h"

namespace parlo::testsupport {
namespace {

// Each case lets a patch under a known key and one under an unknown key follow each other, then
// checks that the device stops exactly between them. Version, pin state and event counts are
// checked both at the stop and after the key has come.
TEST_F(AppStateClientTest, APatchUnderAKeyNotYetHeldKeepsTheChangesBeforeItAndTheSyncResumesThere) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  struct Case {
    const char* collection;
    size_t pageSize;  // 1: the two changes come in two batches of one sync
    util::Bytes newKey;
    std::string keyText, before, after;
  };
  // The cases differ in key and users as well as in collection. The key of the first case is held
  // by the end of it, and pins are looked up by chat, so sharing either would let the second case
  // pass on leftovers. keyText is the key in hex: 9, 9, 9 gives 090909.
  const std::vector<Case> cases = {
      {"regular_low", 50, {9, 9, 9}, "090909", "4916002", "4916003"},
      {"regular_high", 1, {8, 8, 8}, "080808", "4916012", "4916013"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    collections_->SetPageSize(c.pageSize);
    const util::Bytes newKeyData(32, c.newKey[0]);
    // Stored with the writer alone, so that the writer can encode under this key while the device
    // cannot read the result.
    ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, c.newKey, {newKeyData, {}, 2}));
    auto pin = [&](const std::string& user) {
      PatchInfo p = appstate::BuildPin(chat(user), true);
      // The collection set by BuildPin is replaced, since the cases run the same change through
      // different collections.
      p.Type = c.collection;
      return p;
    };
    // Synced once, so the changes after it arrive as events.
    write(w, pin("4916001"));
    ASSERT_TRUE(b->client->FetchAppState({}, c.collection, false, false));
    // The writer must build on exactly the state the device holds, so version 1 is paired with the
    // hash from the device's own store.
    HashState held{1, stored(*b->client, c.collection).Hash};

    // A change under the old key, then one under a key the device does not hold.
    auto first = encode(w, pin(c.before), kKeyID, held);
    collections_->AddPatch(kOwner, c.collection, first);
    // Moves the state on to version 2, so that the next patch chains onto the first and becomes
    // version 3.
    held = after(held, first);
    collections_->AddPatch(kOwner, c.collection, encode(w, pin(c.after), c.newKey, held));
    auto r = b->client->FetchAppState({}, c.collection, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(appstate::ErrKeyNotFound)) << r.error().message();
    // The seed made version 1 and the patch under the old key version 2; the unreadable one, which
    // would be 3, must leave no trace.
    EXPECT_EQ(stored(*b->client, c.collection).Version, 2u);
    EXPECT_TRUE(pinned(*b->client, c.before));
    EXPECT_EQ(pinsOf(b->events, c.before), 1u);
    EXPECT_FALSE(pinned(*b->client, c.after));
    // The request need not be logged by the time the fetch returns, so it is waited for.
    EXPECT_TRUE(
        advanceUntil([&] { return b->log->count("Sending key request for app state keys [" + c.keyText + "]") == 1; },
                     std::chrono::milliseconds(1)));

    // The key arrives: the next sync starts at the patch that failed, and nothing comes twice.
    ASSERT_TRUE(b->client->Store->AppStateKeys()->PutAppStateSyncKey({}, c.newKey, {newKeyData, {}, 2}));
    ASSERT_TRUE(b->client->FetchAppState({}, c.collection, false, false));
    EXPECT_EQ(stored(*b->client, c.collection).Version, 3u);
    EXPECT_TRUE(pinned(*b->client, c.after));
    // Still one: had the sync resumed from version 1, the earlier change would have been reported
    // a second time.
    EXPECT_EQ(pinsOf(b->events, c.before), 1u);
    EXPECT_EQ(pinsOf(b->events, c.after), 1u);
  }
}

// Takes three collections through the same broken patch, each with another ending: nobody helps,
// the phone answers, or the service has a snapshot. The first is left retrying and is picked up
// again at the very end.
TEST_F(AppStateClientTest, AMismatchAsksThePhoneForRecoveryAndSyncsAgainFromVersionZeroWhenNoneComes) {
  collections_->SetNotify(false);
  auto b = connectWithMedia(8);
  ASSERT_TRUE(b);
  auto w = writer(9);
  // Flips the lowest bit of the last MAC byte. The patch still parses and its contents stay
  // intact, so the patch MAC is the one thing that does not match. The argument is a copy, so the
  // caller keeps the good encoding.
  auto flipPatchMAC = [](util::Bytes encoded) {
    WAServerSync::SyncdPatch p;
    EXPECT_TRUE(p.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    p.mutable_patchmac()->back() ^= 1;
    return util::toBytes(p.SerializeAsString());
  };
  // A collection whose second patch carries a patch MAC that does not match, then a good one.
  auto broken = [&](const std::string& name) {
    PatchInfo seed = appstate::BuildPin(chat("4916001"), true);
    seed.Type = name;
    HashState held;
    auto enc = encode(w, seed, kKeyID, held);
    collections_->AddPatch(kOwner, name, enc);
    held = after(held, enc);
    ASSERT_TRUE(b->client->FetchAppState({}, name, false, false));
    PatchInfo bad = appstate::BuildPin(chat("4916002"), true);
    bad.Type = name;
    enc = encode(w, bad, kKeyID, held);
    collections_->AddPatch(kOwner, name, flipPatchMAC(enc));
    // The state advances over the good encoding, so the third patch is a correct version 3 and the
    // chain at the service is broken at version 2 alone.
    held = after(held, enc);
    PatchInfo later = appstate::BuildPin(chat("4916003"), true);
    later.Type = name;
    collections_->AddPatch(kOwner, name, encode(w, later, kKeyID, held));
    auto r = b->client->FetchAppState({}, name, false, false);
    // An ASSERT inside a lambda ends the lambda and not the test, so the lines after a call to
    // broken run even when it has failed.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(appstate::ErrMismatchingPatchMAC)) << r.error().message();
  };
  const auto asked = [&](const std::string& name) {
    // The text goes on past the name to the bracket, so that counting for regular does not also
    // count lines about regular_high or regular_low.
    return b->log->count("Asking the phone for a recovery snapshot of app state " + name + " (attempt");
  };

  // Without an answer and without a snapshot at the service, every re-sync meets the same
  // patch: the attempts go on, each after a wait twice as long as the one before.
  broken("regular_high");
  EXPECT_EQ(asked("regular_high"), 1u);
  // Attempts 1 to 5 are separated by waits of 60, 120, 240 and 480 seconds, 900 in all, hence the
  // coarse steps.
  ASSERT_TRUE(advanceUntil([&] { return asked("regular_high") == 5; }, std::chrono::seconds(4)));
  for (const char* wait : {"attempt 1 of app state regular_high failed; the next follows in 60 seconds",
                           "attempt 2 of app state regular_high failed; the next follows in 120 seconds",
                           "attempt 3 of app state regular_high failed; the next follows in 240 seconds",
                           "attempt 4 of app state regular_high failed; the next follows in 480 seconds"})
    EXPECT_EQ(b->log->count(wait), 1u) << wait;
  // Four and not five, because the fifth request is still waiting for its answer.
  EXPECT_EQ(b->log->count("No recovery snapshot of app state regular_high came"), 4u);
  // Neither a re-sync nor the good third patch gets the device past the broken second one.
  EXPECT_EQ(stored(*b->client, "regular_high").Version, 1u);

  // The phone's answer restores the collection, and no re-sync follows it.
  broken("regular");
  peer::AppStatePhone phone(collections_);
  // The phone gets the key under which the patches were encoded, so that it can read the
  // collection and build a recovery from it.
  phone.AddKey(kOwner.User, {kKeyID, kKeyData, 1});
  auto recovery = phone.Recovery(kOwner.User, "regular");
  ASSERT_TRUE(recovery) << recovery.error().message();
  // The phone counts all three patches, including the one whose MAC the device refuses.
  EXPECT_EQ(recovery->version().version(), 3u);
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage answer;
  answer.set_peerdataoperationrequesttype(WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  answer.set_stanzaid("REC1");
  answer.add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(
      recovery->SerializeAsString());
  // The answer is handed straight to the handler instead of travelling as a message, so its effect
  // can be checked as soon as the call returns.
  EXPECT_TRUE(b->client->DangerousInternals().HandleAppStateRecovery({}, answer));
  EXPECT_EQ(stored(*b->client, "regular").Version, 3u);
  const auto restored = stored(*b->client, "regular");
  // The recovery holds the hash as a protobuf string and the store as bytes, so the bytes are
  // turned into a string to compare them.
  EXPECT_EQ(std::string(restored.Hash.begin(), restored.Hash.end()), recovery->collectionlthash());
  // The condition never holds, so this simply lets the time run on to its limit. The checks after
  // it look for log lines that must not appear, which means little unless time has passed.
  advanceUntil([] { return false; }, std::chrono::seconds(1), 40);
  EXPECT_EQ(b->log->count("No recovery snapshot of app state regular came"), 0u);  // the wait ended
  EXPECT_EQ(asked("regular"), 1u);
  // The changes the device missed come with their events; the one it had brings none again.
  EXPECT_EQ(pinsOf(b->events, "4916001"), 0u);
  // regular_high holds the same user in its own second patch but is still stuck at version 1, so
  // this one event comes from the recovery of regular.
  EXPECT_EQ(pinsOf(b->events, "4916002"), 1u);
  EXPECT_EQ(pinsOf(b->events, "4916003"), 1u);

  // With the collection's snapshot at the service, the re-sync restores it and later changes apply.
  collections_->ServeSnapshots(media_);
  broken("regular_low");
  EXPECT_EQ(asked("regular_low"), 1u);
  ASSERT_TRUE(advanceUntil([&] { return stored(*b->client, "regular_low").Version == 3; }));
  EXPECT_TRUE(advanceUntil([&] { return b->log->count("Recovered app state regular_low") == 1; }));
  for (const char* user : {"4916001", "4916002", "4916003"}) EXPECT_TRUE(pinned(*b->client, user)) << user;
  // The single request of the first failure is enough: the re-sync finds the snapshot and no
  // second attempt follows.
  EXPECT_EQ(asked("regular_low"), 1u);
  // The collection whose attempts went on recovers at its next one.
  EXPECT_TRUE(advanceUntil([&] { return b->log->count("Recovered app state regular_high") == 1; },
                           std::chrono::seconds(10), 500));
  EXPECT_EQ(stored(*b->client, "regular_high").Version, 3u);
}

// A patch whose MACs verify but whose contents cannot be had: one record whose value and index
// the case spoils, sealed under the fixture's key over the state held.
struct SpoiltRecord {
  // The index MAC is computed over this text in every case. With plain left empty the same text
  // also goes into the record, so the two agree even when the text is spoilt.
  std::string index = R"(["pin_v1","4916050@s.whatsapp.net"])";
  std::string plain;                  // the record's action data; empty: a pin of the index
  std::optional<std::string> cipher;  // IV and cipher text instead of the encrypted plain
  std::optional<std::string> blob;    // the whole value, its MAC included
};

// Builds the patch from the inside out: action data, cipher text, value blob, record, hash,
// snapshot MAC, patch MAC. A spoilt layer replaces its own step, and the steps after it are
// computed over the result, so the outer checks pass and the reader fails at the layer meant. held
// is a copy; the caller's state does not move.
util::Bytes spoiltPatch(const std::string& name, HashState held, const SpoiltRecord& s) {
  const auto keys = appstate::expandAppStateKeys(kKeyData);
  std::string plain = s.plain;
  if (plain.empty()) {
    WAWebProtobufSyncAction::SyncActionData data;
    data.set_index(s.index);
    data.mutable_value()->mutable_pinaction()->set_pinned(true);
    data.set_version(5);
    plain = data.SerializeAsString();
  }
  std::string cipher;
  if (s.cipher) {
    cipher = *s.cipher;
  } else {
    auto enc = util::cbcutil::Encrypt(keys.ValueEncryption, std::nullopt, util::asBytes(plain));
    EXPECT_TRUE(enc);
    if (enc) cipher.assign(enc->begin(), enc->end());
  }
  std::string blob = cipher;
  // A given blob is taken whole, and no content MAC is added to it.
  if (s.blob) {
    blob = *s.blob;
  } else {
    // The MAC covers the operation, the cipher text and the key ID, and is appended to the cipher
    // text, which gives the layout of IV, cipher text and MAC.
    const auto mac = appstate::generateContentMAC(WAServerSync::SyncdMutation_SyncdOperation_SET, util::asBytes(cipher),
                                                  kKeyID, keys.ValueMAC);
    blob.append(mac.begin(), mac.end());
  }
  WAServerSync::SyncdPatch p;
  auto* m = p.add_mutations();
  m->set_operation(WAServerSync::SyncdMutation_SyncdOperation_SET);
  const auto indexMAC = appstate::concatAndHMAC(appstate::HashFunc::SHA256, keys.Index, {util::asBytes(s.index)});
  m->mutable_record()->mutable_index()->set_blob(indexMAC.data(), indexMAC.size());
  m->mutable_record()->mutable_value()->set_blob(blob);
  m->mutable_record()->mutable_keyid()->set_id(kKeyID.data(), kKeyID.size());
  // The callback looks up the earlier value of an index. Answering none means the record is only
  // added to the hash, which is right as long as the index is new to the collection.
  EXPECT_TRUE(held.updateHash(
      p.mutations(), [](const util::Bytes&, int) -> Result<std::optional<util::Bytes>> { return std::nullopt; }));
  // The version must go up before the MACs are made, since they are made for the state after the
  // patch: from version 1 these are the MACs of version 2.
  held.Version++;
  const auto snapshotMAC = held.generateSnapshotMAC(name, keys.SnapshotMAC);
  p.set_snapshotmac(snapshotMAC.data(), snapshotMAC.size());
  p.mutable_keyid()->set_id(kKeyID.data(), kKeyID.size());
  // Comes last because it is computed from the patch itself, so the record, the snapshot MAC and
  // the key ID have to be in place.
  const auto patchMAC = appstate::generatePatchMAC(p, name, keys.PatchMAC, held.Version);
  p.set_patchmac(patchMAC.data(), patchMAC.size());
  return util::toBytes(p.SerializeAsString());
}

// Each case spoils another layer in a collection of its own, so no failure hides the next. All
// must end alike: the expected error, the version unchanged, one error event and a first request
// to the phone.
TEST_F(AppStateClientTest, APatchThatVerifiesButCannotBeReadSendsItsCollectionToRecovery) {
  collections_->SetNotify(false);
  auto b = connectWithMedia(8);
  ASSERT_TRUE(b);
  auto w = writer(9);
  // Mutations held on the media hosts under a path nobody uploaded to.
  auto elsewhere = [](HashState held) {
    WAServerSync::SyncdPatch p;
    // One above the held version, so the patch is the next one in order and the device does go on
    // to fetch its mutations.
    p.mutable_version()->set_version(held.Version + 1);
    auto* ref = p.mutable_externalmutations();
    ref->set_mediakey(std::string(32, '\x11'));
    ref->set_directpath("/v/t62.appstate/nobody-uploaded-this");
    ref->set_filesizebytes(100);
    ref->set_filesha256(std::string(32, '\x22'));
    ref->set_fileencsha256(std::string(32, '\x33'));
    return util::toBytes(p.SerializeAsString());
  };
  // The patch is a function and not a value because its MACs depend on the state the collection
  // has after seeding, which is known only inside the loop.
  struct Case {
    std::string collection;
    std::function<util::Bytes(HashState held)> patch;
    const util::ErrorCode* want;
  };
  const std::vector<Case> cases = {
      {"regular_low",
       [](HashState held) {
         SpoiltRecord s;
         // The closing bracket is left out. The record and the index MAC both use this text, so
         // the index matches its MAC and only then fails to parse.
         s.index = R"(["pin_v1","4916050@s.whatsapp.net")";  // not JSON
         return spoiltPatch("regular_low", held, s);
       },
       &appstate::ErrUndecodable},
      {"regular",
       [](HashState held) {
         SpoiltRecord s;
         // In each of these bytes the continuation bit is set, so the first protobuf tag never
         // ends and parsing fails.
         s.plain = "\xff\xff\xff\xff";  // no protobuf
         return spoiltPatch("regular", held, s);
       },
       &appstate::ErrUndecodable},
      {"regular_high",
       [](HashState held) {
         SpoiltRecord s;
         // Sixteen bytes of IV and one full block: the length is valid for CBC, so the failure
         // comes from decrypting and not from a length check.
         s.cipher = std::string(16, '\0') + std::string(16, '\x5a');  // does not decrypt to its padding
         return spoiltPatch("regular_high", held, s);
       },
       &appstate::ErrUndecodable},
      {"critical_block",
       [](HashState held) {
         SpoiltRecord s;
         // With 32 bytes taken by the MAC, 8 of the 40 are left, too few even for the 16-byte IV.
         s.blob = std::string(40, '\x01');  // a MAC, but no room for an IV and a block
         return spoiltPatch("critical_block", held, s);
       },
       &appstate::ErrValueBlobTooShort},
      {"critical_unblock_low", elsewhere, &appstate::ErrExternalBlobUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    // Seeding pins another user than the spoilt records do, so their index is new to the
    // collection, as spoiltPatch assumes.
    const HashState before = seeded(*b, w, c.collection, "4916051");
    ASSERT_EQ(before.Version, 1u);

    // One client serves all the cases and its events pile up, so the check below compares against
    // the count from before.
    const size_t errorsBefore = b->events.count<ev::AppStateSyncError>();
    collections_->AddPatch(kOwner, c.collection, c.patch(before));
    auto r = b->client->FetchAppState({}, c.collection, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    // Staying at version 1 shows that nothing of the patch was kept, although its MACs are in
    // order.
    EXPECT_EQ(stored(*b->client, c.collection).Version, 1u);
    EXPECT_EQ(b->events.count<ev::AppStateSyncError>(), errorsBefore + 1);
    // Another sync would meet the same patch: the phone is asked for the collection.
    EXPECT_EQ(b->log->count("Asking the phone for a recovery snapshot of app state " + c.collection + " (attempt 1"),
              1u);
  }
}

// Each case breaks one table of the device's database, syncs, repairs it and syncs again. The
// first sync must leave the version alone and publish no event; the second must apply the change
// with a single event.
TEST_F(AppStateClientTest, AFailedStoreWriteFailsThePatchAndItsNextSyncAppliesItOnce) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  auto db = container_->DB();
  // A failed lookup reads as an empty name, so the comparison in the case fails cleanly instead of
  // dereferencing an error.
  auto contactOf = [&](const std::string& user) {
    auto c = b->client->Store->Contacts()->GetContact({}, chat(user));
    return c ? c->FirstName : std::string();
  };
  auto contacts = [&](const std::string& user) {
    size_t n = 0;
    for (const auto& e : b->events.all<ev::Contact>()) n += e.JID == chat(user) ? 1 : 0;
    return n;
  };
  auto salt = [&] {
    auto s = b->client->Store->NCTSalt()->GetNCTSalt({});
    // Two checks are needed: the first for a failed read, the second for a device that holds no
    // salt.
    return s && *s ? std::string((*s)->begin(), (*s)->end()) : std::string();
  };
  // Makes a patch of one mutation for kinds that need an index and a value put together by hand;
  // fill sets the action inside the value.
  auto one = [](std::string collection, std::vector<std::string> index,
                std::function<void(WAWebProtobufSyncAction::SyncActionValue&)> fill) {
    PatchInfo p;
    p.Type = std::move(collection);
    auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
    fill(*v);
    p.Mutations.push_back({std::move(index), 2, v});
    return p;
  };
  struct Case {
    const char* what;
    PatchInfo patch;
    std::string spoil, mend;
    std::function<bool()> applied;
    std::function<size_t()> events;  // of the change; none for a change without one
  };
  // The trigger makes the insert fail but leaves the table readable. Renaming the table, as the
  // other cases do, would also break reads of it, and the sync could then fail before the change
  // is applied.
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
  std::vector<Case> cases;
  {
    PatchInfo pin = appstate::BuildPin(chat("4916061"), true);
    pin.Type = "regular_low";
    // While the table has another name, statements that use the old one fail. The rows survive, so
    // renaming it back restores the seeded data as well.
    cases.push_back({"a chat setting", pin, "ALTER TABLE parlo_chat_settings RENAME TO parlo_chat_settings_gone",
                     "ALTER TABLE parlo_chat_settings_gone RENAME TO parlo_chat_settings",
                     [&] { return pinned(*b->client, "4916061"); }, [&] { return pinsOf(b->events, "4916061"); }});
  }
  cases.push_back({"a contact",
                   one("critical_unblock_low", {"contact", "4916062@s.whatsapp.net"},
                       [](auto& v) { v.mutable_contactaction()->set_firstname("Ann"); }),
                   "ALTER TABLE parlo_contacts RENAME TO parlo_contacts_gone",
                   "ALTER TABLE parlo_contacts_gone RENAME TO parlo_contacts",
                   [&] { return contactOf("4916062") == "Ann"; }, [&] { return contacts("4916062"); }});
  cases.push_back(
      {"the salt",
       one("regular", {"nct_salt_sync"}, [](auto& v) { v.mutable_nctsaltsyncaction()->set_salt("pepper"); }),
       "ALTER TABLE parlo_nct_salt RENAME TO parlo_nct_salt_gone",
       "ALTER TABLE parlo_nct_salt_gone RENAME TO parlo_nct_salt", [&] { return salt() == "pepper"; }, nullptr});
  {
    // The change applies, then its MAC records cannot be written.
    PatchInfo pin = appstate::BuildPin(chat("4916064"), true);
    pin.Type = "regular_high";
    cases.push_back({"the MAC records", pin,
                     "CREATE TRIGGER refuse_macs BEFORE INSERT ON parlo_app_state_mutation_macs" + refuse,
                     "DROP TRIGGER refuse_macs", [&] { return pinned(*b->client, "4916064"); },
                     [&] { return pinsOf(b->events, "4916064"); }});
  }
  // The four cases use four different collections, so each can start from version 1 no matter what
  // the cases before it did.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.patch.Type;
    const HashState before = seeded(*b, w, name, "4916060");
    ASSERT_EQ(before.Version, 1u);
    collections_->AddPatch(kOwner, name, encode(w, c.patch, kKeyID, before));

    ASSERT_TRUE(db->exec({}, c.spoil));
    auto failed = b->client->FetchAppState({}, name, false, false);
    // Repaired before anything is checked, so that the checks read from a whole database and a
    // failed one does not spoil the cases that follow.
    ASSERT_TRUE(db->exec({}, c.mend));
    EXPECT_FALSE(failed);
    EXPECT_EQ(stored(*b->client, name).Version, 1u);
    if (c.events) {
      // This matters most for the MAC records: there the pin had already been dispatched when the
      // write failed, so its event must have been held back.
      EXPECT_EQ(c.events(), 0u);
    }

    auto again = b->client->FetchAppState({}, name, false, false);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(stored(*b->client, name).Version, 2u);
    EXPECT_TRUE(c.applied());
    if (c.events) {
      // Exactly one event, even where the change was worked through in both syncs.
      EXPECT_EQ(c.events(), 1u);
    }
  }
}

// Calls the patch code directly with lists made by hand, since the point is what happens when the
// same version turns up again, first within one list and then in a later one.
TEST_F(AppStateClientTest, APatchTheServiceSendsTwiceIsAppliedOnce) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  const HashState held = seeded(*b, w, "regular_low", "4916070");
  const auto enc = encode(w, appstate::BuildPin(chat("4916071"), true), kKeyID, held);
  WAServerSync::SyncdPatch patch;
  ASSERT_TRUE(patch.ParseFromArray(enc.data(), static_cast<int>(enc.size())));
  // The list is built by hand, so the version is set here too: the seed reached version 1, which
  // makes this patch version 2.
  patch.mutable_version()->set_version(2);
  auto pins = [](const std::vector<Event>& events) {
    size_t n = 0;
    // The pointer form of any_cast returns null for another type instead of throwing, so the raw
    // events in the list are simply not counted.
    for (const auto& e : events) n += std::any_cast<ev::Pin>(&e) != nullptr ? 1 : 0;
    return n;
  };

  // The same patch twice in one answer, then once more in the next.
  appstate::PatchList twice{"regular_low", false, {patch, patch}, std::nullopt};
  std::vector<Event> events;
  auto r = b->client->DangerousInternals().ApplyAppStatePatches({}, "regular_low", held, twice, false, &events);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, 2u);
  EXPECT_EQ(pins(events), 1u);
  // The expected hash is that of a single application on top of the held state.
  EXPECT_EQ(r->Hash, after(held, enc).Hash);
  const HashState reached = *r;
  appstate::PatchList again{"regular_low", false, {patch}, std::nullopt};
  // Emptied so that the count after the second call covers that call alone.
  events.clear();
  r = b->client->DangerousInternals().ApplyAppStatePatches({}, "regular_low", reached, again, false, &events);
  ASSERT_TRUE(r) << r.error().message();
  // Compares the whole state and not just the version: a repeated patch must change neither.
  EXPECT_EQ(*r, reached);
  EXPECT_EQ(pins(events), 0u);
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 2u);
  EXPECT_EQ(stored(*b->client, "regular_low").Hash, reached.Hash);
}

// With one patch to a page, the two changes come in two batches. A handler that reads the stored
// version while it handles an event shows whether that batch was saved first.
TEST_F(AppStateClientTest, TheEventsOfEachBatchArePublishedOnceItIsStored) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  collections_->SetPageSize(1);
  HashState held = seeded(*b, w, "regular_low", "4916080");
  for (const char* user : {"4916081", "4916082"}) {
    const auto enc = encode(w, appstate::BuildPin(chat(user), true), kKeyID, held);
    collections_->AddPatch(kOwner, "regular_low", enc);
    held = after(held, enc);
  }
  // The stored version each event finds when it is handled.
  std::mutex mu;
  std::vector<uint64_t> seenAt;
  b->client->AddEventHandler([&](const Event& e) {
    // Each SET also publishes a raw event; counting those too would add entries to seenAt.
    if (std::any_cast<ev::Pin>(&e) == nullptr) return;
    const auto v = stored(*b->client, "regular_low").Version;
    // Taken after the store has been read, so the lock covers just the vector.
    std::lock_guard lk(mu);
    seenAt.push_back(v);
  });
  ASSERT_TRUE(b->client->FetchAppState({}, "regular_low", false, false));
  std::lock_guard lk(mu);
  // Publishing before storing would give 1 and 2, and holding all events until the end of the sync
  // would give 3 and 3.
  EXPECT_EQ(seenAt, (std::vector<uint64_t>{2, 3}));
}

// Builds a share holding one key, in the form HandleAppStateSyncKeyShare takes.
WAWebProtobufsE2E::AppStateSyncKeyShare keyShare(const util::Bytes& id, const util::Bytes& data) {
  WAWebProtobufsE2E::AppStateSyncKeyShare share;
  auto* k = share.add_keys();
  k->mutable_keyid()->set_keyid(id.data(), id.size());
  k->mutable_keydata()->set_keydata(data.data(), data.size());
  k->mutable_keydata()->set_timestamp(2);
  return share;
}

TEST_F(AppStateClientTest, AKeyShareAfterARestartSyncsTheCollectionThatWaitedOnIt) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  const util::Bytes newKey{6, 6, 6};
  const util::Bytes newKeyData(32, 0x66);
  // The writer alone gets the key, so the device's first sync has to stop at the patch.
  ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, newKey, {newKeyData, {}, 2}));
  const HashState held = seeded(*b, w, "regular_low", "4916090");
  collections_->AddPatch(kOwner, "regular_low", encode(w, appstate::BuildPin(chat("4916091"), true), newKey, held));
  auto r = b->client->FetchAppState({}, "regular_low", false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(appstate::ErrKeyNotFound)) << r.error().message();

  // The process ends before the key comes; the device starts again and then gets it.
  auto store = b->client->Store;
  b->client->Disconnect();
  Device again;
  // A new recorder starts empty, so the one event counted at the end belongs to the restarted
  // client.
  again.client = newClient(*peer_, store, again.events, again.log);
  ASSERT_TRUE(again.client->Connect());
  again.svc = serveNext(*peer_, options());
  ASSERT_TRUE(again.events.waitFor<ev::Connected>());
  again.client->DangerousInternals().HandleAppStateSyncKeyShare({}, keyShare(newKey, newKeyData));
  // No fetch is called by the test after the restart; the move from version 1 to 2 comes from the
  // key share, and is done when the handler returns.
  EXPECT_EQ(stored(*again.client, "regular_low").Version, 2u);
  EXPECT_TRUE(pinned(*again.client, "4916091"));
  EXPECT_EQ(pinsOf(again.events, "4916091"), 1u);
}

// Asks twice for the same key while disconnected. If a request that failed to go out were
// remembered as sent, the second would be held back and both counts would be 1.
TEST_F(AppStateClientTest, AKeyRequestThatCouldNotBeSentIsAskedAgain) {
  auto b = connect(8);
  auto w = writer(9);
  const util::Bytes missing{5, 5, 5};
  ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, missing, {util::Bytes(32, 0x55), {}, 2}));
  // Encoded over an empty state: the patch is only searched for the key it names and is never
  // applied.
  const auto enc = encode(w, appstate::BuildPin(chat("4916095"), true), missing, HashState{});
  WAServerSync::SyncdPatch patch;
  ASSERT_TRUE(patch.ParseFromArray(enc.data(), static_cast<int>(enc.size())));
  const appstate::PatchList list{"regular_low", false, {patch}, std::nullopt};
  b->client->Disconnect();
  for (int i = 0; i < 2; ++i) b->client->DangerousInternals().RequestMissingAppStateKeys({}, list);
  EXPECT_EQ(b->log->count("Sending key request for app state keys [050505]"), 2u);
  EXPECT_EQ(b->log->count("Failed to send app state key request"), 2u);
}

// The client is never connected and its device is new, so the refusals have to come from the
// client itself. Sending, renaming and fetching are tried separately because each is its own entry
// point.
TEST_F(AppStateClientTest, ADeviceNotLinkedYetRefusesAppStateOperations) {
  EventRecorder events;
  auto c = newClient(*peer_, container_->NewDevice(), events);
  auto sent = c->SendAppState({}, appstate::BuildPin(chat("4916099"), true));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(ErrNotLoggedIn)) << sent.error().message();
  auto named = c->SetPushName({}, "Not linked");
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().is(ErrNotLoggedIn)) << named.error().message();
  auto fetched = c->FetchAppState({}, "regular_low", false, false);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().is(ErrNotLoggedIn)) << fetched.error().message();
}

}  // namespace
}  // namespace parlo::testsupport
