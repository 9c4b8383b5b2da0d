/*
 * Exercises the SQL-backed device store against a real database, from session and identity rows up
 * to transactions, concurrent writers and lost connections. Fixture setup pairs two devices in one
 * database, so a test can act on the first and check that the second one's rows stay as they were.
 * Writes go through the store's own methods. Results are read back through the same store, by raw
 * SQL, or through a second store object or connection where an in-memory copy could hide what the
 * tables hold. Steps inside a test build on the rows left by earlier steps, so their order
 * matters.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "parlo/store/noop_store.h"
#include "testing/eventually.h"
#include "testing/half_closed.h"
#include "testing/sqlstore/engine_fixture.h"

namespace parlo::store::sqlstore {
namespace {

using testsupport::EngineTest;
using testsupport::lid;
using testsupport::pn;
using types::JID;
using types::NewJID;
using types::Time;

// Reads the first column of the first row as an integer, so it serves for COUNT(*) and also for a
// single integer column such as muted_until. The query has to yield a row: the check is a
// non-fatal EXPECT and the value is read right after it.
std::int64_t count(Database& db, const std::string& sql, std::vector<Value> args = {}) {
  auto row = db.queryRow({}, sql, std::move(args));
  EXPECT_TRUE(row && *row);
  return *(*row)->int64(0);
}

// Holds two paired devices that share one database. Tables keep rows per device, so a statement
// that forgot to filter by device would show up in the rows of other_.
class StoreTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, not from this
    // one. Without this check, pairing would go on with an engine that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = pairedDevice("111");
    other_ = pairedDevice("222");
  }
  // The device hands out its stores by interface; the cast gives the tests one object with the
  // methods of all of them. It is unchecked, so it holds only while Sessions() really returns a
  // SQLStore. After Delete, the deletion test calls device_->Sessions() directly instead.
  SQLStore& store() { return static_cast<SQLStore&>(*device_->Sessions()); }
  Database& db() { return *container().DB(); }

  std::shared_ptr<Device> device_;
  std::shared_ptr<Device> other_;
};

TEST_P(StoreTest, DeletesByUserMatchTheWholeUserOnly) {
  // The addresses are near misses of each other: "1234:0" begins with the user "123", "123_1" is a
  // user that extends it, and "12301:0" is what "123_1:%" would also match if "_" stood for any
  // character.
  const std::vector<std::string> addresses = {"123:0", "123:5", "1234:0", "123_1:0", "12301:0", "123_1:4"};
  for (const auto& a : addresses) {
    ASSERT_TRUE(store().PutSession({}, a, Bytes{1}));
    ASSERT_TRUE(store().PutIdentity({}, a, Bytes(32, 7)));
    // The same addresses under another device must never be touched.
    ASSERT_TRUE(other_->Sessions()->PutSession({}, a, Bytes{1}));
  }
  // The cases run in order on the same rows, so each set of survivors starts from the one before.
  // "123_1" removes two of six, "123" removes "123:0" and "123:5", and "12%" removes nothing,
  // though as a pattern it would hit both remaining rows.
  struct Case {
    std::string phone;
    std::set<std::string> left;
  };
  // "_" of a LID user is a literal character, not a one-character wildcard.
  for (const Case& c : {Case{"123_1", {"123:0", "123:5", "1234:0", "12301:0"}}, Case{"123", {"1234:0", "12301:0"}},
                        Case{"12%", {"1234:0", "12301:0"}}}) {
    SCOPED_TRACE(c.phone);
    ASSERT_TRUE(store().DeleteAllSessions({}, c.phone));
    ASSERT_TRUE(store().DeleteAllIdentities({}, c.phone));
    std::set<std::string> sessions, identities;
    // Reads the table directly, limited to this device, so the check does not depend on the
    // store's own read methods or on anything it keeps in memory.
    auto s = db().query({}, "SELECT their_id FROM parlo_sessions WHERE our_jid=$1", {device_->GetJID().String()});
    auto i = db().query({}, "SELECT their_id FROM parlo_identity_keys WHERE our_jid=$1", {device_->GetJID().String()});
    ASSERT_TRUE(s && i);
    for (const auto& row : *s) sessions.insert(*row.text(0));
    for (const auto& row : *i) identities.insert(*row.text(0));
    EXPECT_EQ(sessions, c.left);
    EXPECT_EQ(identities, c.left);
  }
  // As a pattern, "12_01:0" would match the surviving "12301:0", so the count below would drop to
  // 1. Deleting an address that has no row still counts as success.
  ASSERT_TRUE(store().DeleteIdentity({}, "12_01:0"));  // no pattern: matches nothing
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_identity_keys WHERE our_jid=$1", {device_->GetJID().String()}), 2);
  // All six sessions of the other device survive the three rounds of deletes, even though their
  // addresses are the same.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_sessions WHERE our_jid=$1", {other_->GetJID().String()}), 6);
}

TEST_P(StoreTest, IdentitiesSessionsAndSenderKeys) {
  // An address with no stored identity is trusted with any key. Once a key is stored, only that
  // key passes, which is why the last check with a different key is false.
  EXPECT_TRUE(*store().IsTrustedIdentity({}, "5:0", Bytes(32, 1)));
  ASSERT_TRUE(store().PutIdentity({}, "5:0", Bytes(32, 1)));
  EXPECT_TRUE(*store().IsTrustedIdentity({}, "5:0", Bytes(32, 1)));
  EXPECT_FALSE(*store().IsTrustedIdentity({}, "5:0", Bytes(32, 2)));

  ASSERT_TRUE(store().PutSession({}, "5:1", Bytes{9, 9}));
  // "5:0" has an identity but no session, and "5:2" has neither; both still appear in the result,
  // with an empty record. A caller can therefore look up each address it asked for.
  auto many = store().GetManySessions({}, {"5:0", "5:1", "5:2"});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::unordered_map<std::string, Bytes>{{"5:0", {}}, {"5:1", {9, 9}}, {"5:2", {}}}));
  EXPECT_TRUE(store().GetManySessions({}, {})->empty());
  EXPECT_TRUE(*store().HasSession({}, "5:1"));
  EXPECT_FALSE(*store().HasSession({}, "5:0"));
  // The outer result tells whether the query worked and the inner optional whether a row was
  // found. The star unwraps the outer one, so this checks a successful read that found nothing.
  EXPECT_FALSE(*store().GetSession({}, "5:0"));
  // The batch mixes an insert for "5:0" with an overwrite of "5:1", which held {9, 9} until now.
  ASSERT_TRUE(store().PutManySessions({}, {{"5:0", {1}}, {"5:1", {2}}}));
  EXPECT_EQ(**store().GetSession({}, "5:1"), Bytes{2});
  ASSERT_TRUE(store().DeleteSession({}, "5:1"));
  EXPECT_FALSE(*store().HasSession({}, "5:1"));

  EXPECT_FALSE(*store().GetSenderKey({}, "g@g.us", "5:0"));
  ASSERT_TRUE(store().PutSenderKey({}, "g@g.us", "5:0", Bytes{4}));
  // A second put for the same group and sender replaces the key instead of failing on the existing
  // row.
  ASSERT_TRUE(store().PutSenderKey({}, "g@g.us", "5:0", Bytes{5}));
  EXPECT_EQ(**store().GetSenderKey({}, "g@g.us", "5:0"), Bytes{5});
}

// A read of a few addresses and of more than a handful names each address once, stored or
// not, whatever the number and however often the caller names one.
TEST_P(StoreTest, ManySessionsReadEachAddressOnce) {
  // The loop variable hides the helper function of the same name for the length of the loop body.
  for (const std::size_t count : {1, 2, 7, 8, 12}) {
    std::vector<std::string> addrs;
    std::unordered_map<std::string, Bytes> want;
    for (std::size_t i = 0; i < count; ++i) {
      // The size goes into the user part, so the rounds do not share rows: size 7 uses
      // 4918000007:0 to 4918000007:6. A shared address could find a record left by an earlier
      // round.
      const std::string addr = std::to_string(4918000000 + count) + ":" + std::to_string(i);
      addrs.push_back(addr);
      // Even positions get a one-byte record and odd ones are left unstored. For size 7 that means
      // {1}, {}, {3}, {}, {5}, {}, {7}, and the empty ones must come back as empty entries.
      want[addr] = i % 2 == 0 ? Bytes{static_cast<std::uint8_t>(i + 1)} : Bytes{};
      if (!want[addr].empty()) {
        ASSERT_TRUE(store().PutSession({}, addr, want[addr]));
      }
    }
    // Names the first address a second time. With size 1 the request is the same address twice,
    // and the result must still hold a single entry.
    addrs.push_back(addrs.front());
    auto many = store().GetManySessions({}, addrs);
    ASSERT_TRUE(many) << count << ": " << many.error().message();
    EXPECT_EQ(*many, want) << count;
  }
}

// A write-back larger than one statement holds: new and stored rows alike end up with their
// new records, another device's rows stay as they were, and the whole batch goes with the
// transaction it joins.
TEST_P(StoreTest, ManySessionsAreWrittenTogetherAcrossStatements) {
  SQLStore& theirs = static_cast<SQLStore&>(*other_->Sessions());
  std::unordered_map<std::string, Bytes> batch;
  // The rows are prepared in one transaction, so the 934 single writes (700 for the other device,
  // 234 for this one) commit together rather than one by one.
  auto stored = db().doTxn({}, [&](const Context& tx) -> Result<void> {
    for (int i = 0; i < 700; ++i) {
      // Two addresses per user: i = 5 gives 4917000002:2. Each i yields its own address, so the
      // batch ends up with 700 entries.
      const std::string addr = std::to_string(4917000000 + i / 2) + ":" + std::to_string(i % 2 + 1);
      // Every third address already has a row, so the later batch has to overwrite 234 rows and
      // insert 466 within the same statements.
      if (i % 3 == 0) {
        if (auto r = store().PutSession(tx, addr, Bytes{0xEE}); !r) return r;
      }
      if (auto r = theirs.PutSession(tx, addr, Bytes{0xDD}); !r) return r;
      // The record encodes i in its first two bytes, low byte first, so 300 becomes {44, 1, 7}.
      // Each address has its own record, and a value bound to the wrong row would show in the
      // comparison.
      batch[addr] = Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7};
    }
    return util::ok();
  });
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE(store().PutManySessions({}, batch));
  std::vector<std::string> addrs;
  for (const auto& [a, _] : batch) addrs.push_back(a);
  auto mine = store().GetManySessions({}, addrs);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(*mine, batch);
  // The other device holds the very same addresses, so an overwrite that keyed on the address
  // alone would turn these records into the batch's values.
  auto kept = theirs.GetManySessions({}, addrs);
  ASSERT_TRUE(kept);
  for (const auto& [a, b] : *kept) {
    EXPECT_EQ(b, Bytes{0xDD}) << a;
  }

  std::unordered_map<std::string, Bytes> again;
  for (const auto& [a, _] : batch) again[a] = Bytes{1};
  // The batch write itself succeeds and the callback fails afterwards. If any of its statements
  // had committed on its own, some addresses would read {1} below instead of their earlier record.
  auto failed = db().doTxn({}, [&](const Context& tx) -> Result<void> {
    if (auto r = store().PutManySessions(tx, again); !r) return r;
    return util::fail(util::Error("later step failed"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(*store().GetManySessions({}, addrs), batch);
}

TEST_P(StoreTest, MigratePNToLIDMovesSessionsIdentitiesAndSenderKeys) {
  // "555:0" and "555:3" are two devices of the user being moved. "5551:0" only shares the leading
  // digits and has to stay behind.
  for (const char* a : {"555:0", "555:3", "5551:0"}) {
    ASSERT_TRUE(store().PutSession({}, a, Bytes{1}));
    ASSERT_TRUE(store().PutIdentity({}, a, Bytes(32, 3)));
  }
  ASSERT_TRUE(store().PutSenderKey({}, "g1@g.us", "555:0", Bytes{7}));
  ASSERT_TRUE(store().PutSenderKey({}, "g2@g.us", "555:3", Bytes{8}));
  // Puts a session at the address that "555:0" will move to. The move must replace it rather than
  // fail on the existing row, so {1} is expected there afterwards.
  ASSERT_TRUE(store().PutSession({}, "777_1:0", Bytes{2}));  // overwritten by the move
  ASSERT_TRUE(store().PutSession({}, "777_1:9", Bytes{2}));  // kept

  // The device number is kept while the user part changes: "555:3" becomes "777_1:3". Sessions,
  // identities and sender keys all follow the same renaming.
  ASSERT_TRUE(store().MigratePNToLID({}, pn("555"), lid("777")));
  auto sessions = store().GetManySessions({}, {"555:0", "555:3", "777_1:0", "777_1:3", "777_1:9", "5551:0"});
  EXPECT_EQ(*sessions,
            (std::unordered_map<std::string, Bytes>{
                {"555:0", {}}, {"555:3", {}}, {"777_1:0", {1}}, {"777_1:3", {1}}, {"777_1:9", {2}}, {"5551:0", {1}}}));
  // Trust doubles as a test for a row here. An unknown address accepts any key, so true means the
  // old identity is gone; false at "777_1:3" means a stored key, the one of 3s, rejected the 9s.
  EXPECT_TRUE(*store().IsTrustedIdentity({}, "555:0", Bytes(32, 9)));  // forgotten
  EXPECT_FALSE(*store().IsTrustedIdentity({}, "777_1:3", Bytes(32, 9)));
  EXPECT_FALSE(*store().IsTrustedIdentity({}, "5551:0", Bytes(32, 9)));
  EXPECT_EQ(**store().GetSenderKey({}, "g1@g.us", "777_1:0"), Bytes{7});
  EXPECT_EQ(**store().GetSenderKey({}, "g2@g.us", "777_1:3"), Bytes{8});
  EXPECT_FALSE(*store().GetSenderKey({}, "g1@g.us", "555:0"));

  // Once per phone user and store object.
  ASSERT_TRUE(store().PutSession({}, "555:4", Bytes{1}));
  // This second call succeeds but moves nothing, so the session put under the phone address after
  // the first move is still found there.
  ASSERT_TRUE(store().MigratePNToLID({}, pn("555"), lid("777")));
  EXPECT_TRUE(*store().HasSession({}, "555:4"));
  // Nothing to move still succeeds.
  EXPECT_TRUE(store().MigratePNToLID({}, pn("999"), lid("888")));
}

TEST_P(StoreTest, PreKeyIdsGrowAndUploadMarks) {
  auto first = store().GetOrGenPreKeys({}, 9);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 9u);
  EXPECT_EQ(first->front().KeyID, 1u);
  // Marks by upper bound: keys 1 to 6 count as uploaded, while 7, 8 and 9 remain on offer.
  ASSERT_TRUE(store().MarkPreKeysAsUploaded({}, 6));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().GenOnePreKey({}));  // 10, 11, 12: uploaded at once
  // Five keys are wanted. The three pending ones, 7 to 9, come first, and two new ones fill the
  // rest. New ids go on from the highest used, 12, so they are 13 and 14 and do not reuse a
  // number.
  auto keys = store().GetOrGenPreKeys({}, 5);
  ASSERT_TRUE(keys);
  std::vector<std::uint32_t> ids;
  for (const auto& k : *keys) ids.push_back(k.KeyID);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 8, 9, 13, 14}));
  // Six keys marked by the bound plus the three single ones that start out as uploaded.
  EXPECT_EQ(*store().UploadedPreKeyCount({}), 9);
  ASSERT_TRUE(store().MarkPreKeysAsUploaded({}, 14));
  // The bound of 14 covers all the keys, including 10 to 12, which were marked already and are not
  // counted twice.
  EXPECT_EQ(*store().UploadedPreKeyCount({}), 14);
  EXPECT_TRUE(store().GetOrGenPreKeys({}, 0)->empty());

  auto loaded = store().GetPreKey({}, 13);
  ASSERT_TRUE(loaded && *loaded);
  // Only the key pair part is compared, through the casts, with the fourth key returned above,
  // which has id 13. The signature is checked on its own and is absent for a loaded one-time key.
  EXPECT_EQ(static_cast<const util::keys::KeyPair&>(**loaded), static_cast<const util::keys::KeyPair&>((*keys)[3]));
  EXPECT_FALSE((*loaded)->Signature);
  ASSERT_TRUE(store().RemovePreKey({}, 13));
  EXPECT_FALSE(*store().GetPreKey({}, 13));
}

TEST_P(StoreTest, TruncatedKeysAndRecordsAreErrors) {
  const std::string own = device_->GetJID().String();
  // Stores an identity of 31 bytes, one short of the 32 used elsewhere, by direct SQL. The trust
  // check must report the bad length rather than answer yes or no from a damaged row.
  withoutChecks("parlo_identity_keys", "identity",
                "INSERT INTO parlo_identity_keys (our_jid, their_id, identity) VALUES ($1, '9:0', $2)",
                {own, Bytes(31, 1)});
  auto trusted = store().IsTrustedIdentity({}, "9:0", Bytes(32, 1));
  ASSERT_FALSE(trusted);
  EXPECT_TRUE(trusted.error().is(ErrInvalidLength));

  // The short key is stored as not uploaded, so it is also among the pending keys that
  // GetOrGenPreKeys picks up. One bad row fails that whole call instead of being skipped.
  withoutChecks("parlo_pre_keys", "key",
                "INSERT INTO parlo_pre_keys (jid, key_id, key, uploaded) VALUES ($1, 50, $2, false)",
                {own, Bytes(5, 1)});
  EXPECT_TRUE(store().GetPreKey({}, 50).error().is(ErrInvalidLength));
  EXPECT_TRUE(store().GetOrGenPreKeys({}, 3).error().is(ErrInvalidLength));

  // The hash is 127 bytes, while the store hands it out as an array of 128.
  withoutChecks("parlo_app_state_version", "hash",
                "INSERT INTO parlo_app_state_version (jid, name, version, hash) VALUES ($1, 'regular', 3, $2)",
                {own, Bytes(127, 0)});
  EXPECT_TRUE(store().GetAppStateVersion({}, "regular").error().is(ErrInvalidLength));

  withoutChecks("parlo_device", "noise_key", "UPDATE parlo_device SET noise_key=$1 WHERE jid=$2", {Bytes(16, 1), own});
  auto loaded = container().GetDevice({}, device_->GetJID());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is(ErrInvalidLength));
  // The second device's row is intact, yet the listing fails as a whole because one device cannot
  // be loaded.
  EXPECT_FALSE(container().GetAllDevices({}));

  // A column of the wrong kind is an error too, not a crash.
  ASSERT_TRUE(db().exec({}, "UPDATE parlo_device SET noise_key=$1, push_name='x' WHERE jid=$2", {Bytes(32, 1), own}));
  auto bad = db().queryRow({}, "SELECT push_name FROM parlo_device WHERE jid=$1", {own});
  // The column holds the text 'x', so reading it as an integer gives a failed result. The next
  // check asks for column 5 of a row that has only one.
  EXPECT_FALSE((*bad)->int64(0));
  EXPECT_FALSE((*bad)->bytes(5));
}

TEST_P(StoreTest, AppStateKeysVersionsAndMACBatches) {
  ASSERT_TRUE(store().PutAppStateSyncKey({}, Bytes{1}, {Bytes{10}, Bytes{11}, 100}));
  ASSERT_TRUE(store().PutAppStateSyncKey({}, Bytes{2}, {Bytes{20}, Bytes{21}, 200}));
  ASSERT_TRUE(store().PutAppStateSyncKey({}, Bytes{1}, {Bytes{99}, Bytes{99}, 100}));  // not newer: kept
  EXPECT_EQ(**store().GetAppStateSyncKey({}, Bytes{1}), (AppStateSyncKey{Bytes{10}, Bytes{11}, 100}));
  // "Latest" goes by the key's timestamp: 200 beats 100, although the write for key {1} came last.
  // The full list follows the same order, newest first.
  EXPECT_EQ(**store().GetLatestAppStateSyncKeyID({}), Bytes{2});
  auto all = store().GetAllAppStateSyncKeys({});
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Timestamp, 200);

  // No saved row reads as version 0 with an all-zero hash, not as an error. That is why a row that
  // really holds version 0 is refused below.
  auto none = store().GetAppStateVersion({}, "regular");
  EXPECT_EQ(none->Version, 0u);
  EXPECT_EQ(none->Hash, (std::array<std::uint8_t, 128>{}));
  std::array<std::uint8_t, 128> hash{};
  hash.fill(0xab);
  ASSERT_TRUE(store().PutAppStateVersion({}, "regular", 0, hash));
  auto zero = store().GetAppStateVersion({}, "regular");
  ASSERT_FALSE(zero);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The hash appears in hex, and its bytes of 0xab give "abab".
  EXPECT_EQ(zero.error().message().rfind("invalid saved app state version 0 for name regular (hash abab", 0), 0u);
  ASSERT_TRUE(store().PutAppStateVersion({}, "regular", 5, hash));
  EXPECT_EQ(store().GetAppStateVersion({}, "regular")->Version, 5u);

  // 801 MACs go in batches of 400; all or nothing.
  std::vector<AppStateMutationMAC> macs;
  // The number goes into two index bytes, so all 801 indexes differ: 800 becomes 0x20, 0x03. The
  // values repeat after 256 entries, which does no harm because only the index has to be unique.
  // With batches of 400, the last one holds a single MAC.
  for (int i = 0; i < 801; ++i) {
    Bytes index(32, 0);
    index[0] = static_cast<std::uint8_t>(i & 0xff);
    index[1] = static_cast<std::uint8_t>(i >> 8);
    macs.push_back({index, Bytes(32, static_cast<std::uint8_t>(i))});
  }
  // The repeated entry lands in the third batch, but its twin is in the first. The count of 0
  // afterwards shows that batches already written are undone when a later one fails.
  auto dup = macs;
  dup.push_back(macs.front());
  EXPECT_FALSE(store().PutAppStateMutationMACs({}, "regular", 5, dup));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_app_state_mutation_macs"), 0);
  ASSERT_TRUE(store().PutAppStateMutationMACs({}, "regular", 5, macs));
  // The same index under version 6 adds a row next to the one of version 5, hence 802. The lookup
  // then returns the value of the higher version, 0xee.
  ASSERT_TRUE(store().PutAppStateMutationMACs({}, "regular", 6, {{macs[3].IndexMAC, Bytes(32, 0xee)}}));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_app_state_mutation_macs"), 802);
  EXPECT_EQ(**store().GetAppStateMutationMAC({}, "regular", macs[3].IndexMAC), Bytes(32, 0xee));
  EXPECT_FALSE(*store().GetAppStateMutationMAC({}, "other", macs[3].IndexMAC));
  // Deleting goes by index across versions: index 3 loses two rows and index 4 one, which takes
  // 802 down to 799.
  ASSERT_TRUE(store().DeleteAppStateMutationMACs({}, "regular", {macs[3].IndexMAC, macs[4].IndexMAC}));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_app_state_mutation_macs"), 799);
  // The MACs go with their version row.
  ASSERT_TRUE(store().DeleteAppStateVersion({}, "regular"));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_app_state_mutation_macs"), 0);
}

TEST_P(StoreTest, ContactsInBatchesWithTheirCache) {
  std::vector<ContactEntry> entries;
  // Phones run from 1000 to 1649. The extra entry for 1000 that follows must neither break the
  // insert nor change the name, so 650 contacts remain and the first is still "F0".
  for (int i = 0; i < 650; ++i) entries.push_back({pn(std::to_string(1000 + i)), "F" + std::to_string(i), "Full"});
  entries.push_back({pn("1000"), "Z", "again"});  // a duplicate: the first entry wins
  ASSERT_TRUE(store().PutAllContactNames({}, entries));
  auto all = store().GetAllContacts({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 650u);
  EXPECT_EQ(all->at(pn("1000")).FirstName, "F0");
  EXPECT_TRUE(all->at(pn("1649")).Found);

  // Never stored: asked once, then cached.
  auto unknown = store().GetContact({}, pn("42"));
  EXPECT_FALSE(unknown->Found);
  // A contact without a row counts as having an empty push name, so setting an empty one is no
  // change. The first real name then reports "" as the previous one.
  auto unchanged = store().PutPushName({}, pn("42"), "");
  EXPECT_FALSE(unchanged->Changed);
  auto changed = store().PutPushName({}, pn("42"), "Ann");
  EXPECT_TRUE(changed->Changed);
  EXPECT_EQ(changed->Previous, "");
  EXPECT_FALSE(store().PutPushName({}, pn("42"), "Ann")->Changed);
  auto again = store().PutPushName({}, pn("42"), "Bea");
  EXPECT_EQ(again->Previous, "Ann");
  EXPECT_EQ(store().GetContact({}, pn("42"))->PushName, "Bea");
  // Known from memory only: the stored name; another name or a contact not read yet is not.
  EXPECT_TRUE(store().HoldsPushName(pn("42"), "Bea"));
  EXPECT_FALSE(store().HoldsPushName(pn("42"), "Ann"));
  EXPECT_FALSE(store().HoldsPushName(pn("43"), ""));
  EXPECT_TRUE(store().PutBusinessName({}, pn("42"), "Shop")->Changed);
  ASSERT_TRUE(store().PutContactName({}, pn("42"), "B", "Bea B"));

  std::vector<RedactedPhoneEntry> phones;
  // LID users run from 5000 to 5300, so the read below checks the very last entry of the batch.
  for (int i = 0; i < 301; ++i) phones.push_back({lid(std::to_string(5000 + i)), "+1 ***" + std::to_string(i)});
  ASSERT_TRUE(store().PutManyRedactedPhones({}, phones));
  EXPECT_EQ(store().GetContact({}, lid("5300"))->RedactedPhone, "+1 ***300");

  // A fresh store object reads the same rows.
  SQLStore fresh(container().DB(), nullptr, device_->GetJID());
  // The new object starts without the other's cached contacts, so these values come from the rows.
  // It also shows that the push, business and contact name writes each filled their own fields
  // without clearing the rest.
  auto c = fresh.GetContact({}, pn("42"));
  EXPECT_EQ(*c, (ContactInfo{true, "B", "Bea B", "Bea", "Shop", ""}));
  // The 650 batch entries, contact 42 and the 301 redacted phones. Asking about contact 43 left no
  // row behind.
  EXPECT_EQ(fresh.GetAllContacts({})->size(), 650u + 1 + 301);
}

TEST_P(StoreTest, ChatSettings) {
  const JID chat = NewJID("123-456", types::GroupServer);
  EXPECT_FALSE(store().GetChatSettings({}, chat)->Found);
  ASSERT_TRUE(store().PutPinned({}, chat, true));
  // Setting one option creates the row, and the others take their defaults: not muted and not
  // archived.
  EXPECT_EQ(*store().GetChatSettings({}, chat), (LocalChatSettings{true, Time{}, true, false}));
  ASSERT_TRUE(store().PutMutedUntil({}, chat, MutedForever));
  EXPECT_EQ(store().GetChatSettings({}, chat)->MutedUntil, MutedForever);
  // The "forever" mute is kept as -1 in the table and turned back into MutedForever on reading.
  EXPECT_EQ(count(db(), "SELECT muted_until FROM parlo_chat_settings"), -1);
  ASSERT_TRUE(store().PutMutedUntil({}, chat, Time::Unix(1700000000, 5)));
  // Mute times are stored in whole seconds, so the extra 5 given above is lost.
  EXPECT_EQ(store().GetChatSettings({}, chat)->MutedUntil, Time::Unix(1700000000));
  ASSERT_TRUE(store().PutMutedUntil({}, chat, Time{}));
  ASSERT_TRUE(store().PutArchived({}, chat, true));
  // A zero time clears the mute, and the pin set at the start is still there: each setter changes
  // only its own option.
  EXPECT_EQ(*store().GetChatSettings({}, chat), (LocalChatSettings{true, Time{}, true, true}));
}

TEST_P(StoreTest, MessageSecretsAndPrivacyTokensMatchEitherAddressForm) {
  auto& lids = *container().LIDMap();
  // The lookups below by phone number find rows stored under the LID only through this pair.
  ASSERT_TRUE(lids.PutLIDMapping({}, lid("900"), pn("300")));
  ASSERT_TRUE(store().PutMessageSecret({}, lid("900", 4), lid("900"), "M1", Bytes{1}));
  // The first address had device number 4 in the earlier call and has none here, yet both name the
  // same secret. The device part is left out of the key, and the existing secret wins.
  ASSERT_TRUE(store().PutMessageSecret({}, lid("900"), lid("900"), "M1", Bytes{2}));  // first one stays
  auto s = store().GetMessageSecret({}, pn("300", 2), pn("300"), "M1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Secret, Bytes{1});
  // The sender comes back in the form it was stored under, not the form it was asked for.
  EXPECT_EQ(s->RealSender, lid("900"));
  EXPECT_FALSE(store().GetMessageSecret({}, pn("301"), pn("301"), "M1")->Secret);
  ASSERT_TRUE(
      store().PutMessageSecrets({}, {{pn("301"), pn("301"), "M2", Bytes{3}}, {pn("301"), pn("301"), "M3", Bytes{4}}}));
  EXPECT_EQ(store().GetMessageSecret({}, pn("301"), pn("301"), "M3")->Secret, Bytes{4});

  const Time t1 = Time::Unix(1000), t2 = Time::Unix(2000);
  ASSERT_TRUE(
      store().PutPrivacyTokens({}, {{lid("900"), Bytes{1}, t2, Time::Unix(5)}, {pn("301"), Bytes{9}, t1, Time{}}}));
  ASSERT_TRUE(store().PutPrivacyTokens({}, {{lid("900"), Bytes{2}, t1, Time{}}}));  // older: ignored
  // The token was stored under the LID and is asked for by phone number with a device. The answer
  // carries the user as asked, without the device part.
  auto tok = store().GetPrivacyToken({}, pn("300", 3));
  ASSERT_TRUE(tok && *tok);
  EXPECT_EQ((*tok)->Token, Bytes{1});
  EXPECT_EQ((*tok)->User, pn("300"));
  EXPECT_EQ((*tok)->SenderTimestamp, Time::Unix(5));
  ASSERT_TRUE(store().PutPrivacyTokens({}, {{lid("900"), Bytes{3}, Time::Unix(3000), Time{}}}));
  tok = store().GetPrivacyToken({}, lid("900"));
  EXPECT_EQ((*tok)->Token, Bytes{3});
  EXPECT_EQ((*tok)->SenderTimestamp, Time::Unix(5));  // a zero sender time keeps the stored one
  EXPECT_FALSE(*store().GetPrivacyToken({}, pn("302")));
  // The cutoff of 1500 removes only the token of 301, stamped 1000; the other was renewed at 3000.
  // The return value is the number of rows removed, so a repeat gives 0.
  EXPECT_EQ(*store().DeleteExpiredPrivacyTokens({}, Time::Unix(1500)), 1);
  EXPECT_EQ(*store().DeleteExpiredPrivacyTokens({}, Time::Unix(1500)), 0);
  EXPECT_TRUE(store().PutPrivacyTokens({}, {}));

  EXPECT_FALSE(*store().GetNCTSalt({}));
  ASSERT_TRUE(store().PutNCTSalt({}, Bytes{1, 2}));
  // There is one salt per device, and a second put replaces it.
  ASSERT_TRUE(store().PutNCTSalt({}, Bytes{3}));
  EXPECT_EQ(**store().GetNCTSalt({}), Bytes{3});
  ASSERT_TRUE(store().DeleteNCTSalt({}));
  EXPECT_FALSE(*store().GetNCTSalt({}));
}

TEST_P(StoreTest, EventBuffers) {
  const Bytes hash(32, 5);
  EXPECT_FALSE(*store().GetBufferedEvent({}, hash));
  ASSERT_TRUE(store().PutBufferedEvent({}, hash, Bytes{1, 2}, Time::Unix(77)));
  // A hash can be stored once; the second insert fails and leaves the first plaintext and time in
  // place. The decryption transaction test relies on this failure to force a rollback.
  EXPECT_FALSE(store().PutBufferedEvent({}, hash, Bytes{3}, Time::Unix(78)));
  auto ev = store().GetBufferedEvent({}, hash);
  EXPECT_EQ((*ev)->Plaintext, (Bytes{1, 2}));
  EXPECT_EQ((*ev)->ServerTime, Time::Unix(77));
  // Clearing drops the content but keeps the row, so the hash is still recognised as one seen
  // before.
  ASSERT_TRUE(store().ClearBufferedEventPlaintext({}, hash));
  ev = store().GetBufferedEvent({}, hash);
  ASSERT_TRUE(*ev);
  EXPECT_TRUE((*ev)->Plaintext.empty());

  // Old rows of every device go.
  auto& otherStore = static_cast<SQLStore&>(*other_->Sessions());
  ASSERT_TRUE(otherStore.PutBufferedEvent({}, Bytes(32, 6), Bytes{1}, Time::Unix(1)));
  // Backdates the rows of both devices. The row inserted right after this carries a current
  // timestamp and is the only one of three to survive the cleanup.
  ASSERT_TRUE(db().exec({}, "UPDATE parlo_event_buffer SET insert_timestamp=1"));
  ASSERT_TRUE(store().PutBufferedEvent({}, Bytes(32, 7), Bytes{1}, Time::Unix(1)));
  ASSERT_TRUE(store().DeleteOldBufferedHashes({}));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_event_buffer"), 1);

  const JID chat = pn("300"), alt = lid("900");
  // A missing outgoing event is an error, ErrNoRows, whereas a missing buffered event is a success
  // with an empty optional. Callers have to tell the two apart.
  auto missing = store().GetOutgoingEvent({}, chat, JID{}, "X");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNoRows));
  ASSERT_TRUE(store().AddOutgoingEvent({}, alt, "X", "proto", Bytes{8}));
  // The event was stored under the LID and no mapping was saved in this test, so it is found
  // through the alternative address passed in.
  auto out = store().GetOutgoingEvent({}, chat, alt, "X");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Format, "proto");
  EXPECT_EQ(out->Plaintext, Bytes{8});
  ASSERT_TRUE(otherStore.AddOutgoingEvent({}, alt, "Y", "proto", Bytes{8}));
  // Ages both devices' rows alike. Unlike the cleanup of buffered hashes, this one removes only
  // the calling device's rows.
  ASSERT_TRUE(db().exec({}, "UPDATE parlo_retry_buffer SET timestamp=1"));
  ASSERT_TRUE(store().DeleteOldOutgoingEvents({}));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_retry_buffer"), 1);  // the other device's row stays
}

TEST_P(StoreTest, TransactionInTheContextIsJoinedNotNested) {
  auto& buffer = store();
  // The decryption transaction: a session write and a buffer insert commit or fail together.
  auto failed = buffer.DoDecryptionTxn({}, [&](const Context& tx) -> Result<void> {
    EXPECT_TRUE(db().inTxn(tx));
    // The batch write has to use the transaction carried by the context. With one of its own,
    // these sessions would be committed before the later step fails and would still be there after
    // the rollback.
    if (auto r = buffer.PutManySessions(tx, {{"1:0", Bytes{1}}, {"1:1", Bytes{1}}}); !r) return r;  // joins
    if (auto r = buffer.PutBufferedEvent(tx, Bytes(32, 1), Bytes{1}, Time::Unix(1)); !r) return r;
    // Inside the transaction its own rows are visible.
    EXPECT_TRUE(*buffer.HasSession(tx, "1:1"));
    // Returning the error from the callback is what undoes the whole transaction, including the
    // sessions and the first buffered event.
    return buffer.PutBufferedEvent(tx, Bytes(32, 1), Bytes{1}, Time::Unix(1));  // duplicate: fails
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(*buffer.HasSession({}, "1:0"));
  EXPECT_FALSE(*buffer.GetBufferedEvent({}, Bytes(32, 1)));

  auto done = buffer.DoDecryptionTxn({}, [&](const Context& tx) -> Result<void> {
    // A doTxn called with a context already in a transaction runs inside it. The session and the
    // LID pair, written by two different stores, are committed together by the outer call.
    return db().doTxn(tx, [&](const Context& inner) -> Result<void> {
      if (auto r = buffer.PutSession(inner, "1:0", Bytes{1}); !r) return r;
      return container().LIDMap()->PutLIDMapping(inner, lid("5"), pn("6"));
    });
  });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(*buffer.HasSession({}, "1:0"));
  // Reads the pair through a reopened container, so it has to come from the database and not from
  // the map object that wrote it.
  EXPECT_EQ(*reopen()->LIDMap()->GetLIDForPN({}, pn("6")), lid("5"));
}

TEST_P(StoreTest, DeletedDeviceTakesItsRowsButNotTokensOrPairs) {
  ASSERT_TRUE(store().PutSession({}, "1:0", Bytes{1}));
  ASSERT_TRUE(store().GetOrGenPreKeys({}, 2));
  ASSERT_TRUE(store().PutContactName({}, pn("5"), "A", "B"));
  ASSERT_TRUE(store().PutBufferedEvent({}, Bytes(32, 1), Bytes{1}, Time::Unix(1)));
  ASSERT_TRUE(store().PutPrivacyTokens({}, {{pn("5"), Bytes{1}, Time::Unix(1), Time{}}}));
  ASSERT_TRUE(container().LIDMap()->PutLIDMapping({}, lid("9"), pn("5")));
  // Taken before the delete, because the device's JID is empty afterwards and the counts below
  // still need it.
  const std::string own = device_->GetJID().String();

  ASSERT_TRUE(device_->Delete({}));
  for (const char* table : {"parlo_sessions", "parlo_contacts", "parlo_event_buffer"}) {
    EXPECT_EQ(count(db(), fmt::format("SELECT COUNT(*) FROM {} WHERE our_jid=$1", table), {own}), 0) << table;
  }
  // Checked apart from the loop because this table names its device column jid rather than
  // our_jid.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_pre_keys WHERE jid=$1", {own}), 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_privacy_tokens WHERE our_jid=$1", {own}), 1);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_lid_map"), 1);
  // Only the row of the second device remains.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_device"), 1);

  EXPECT_TRUE(device_->Deleted());
  EXPECT_TRUE(device_->GetJID().IsEmpty());
  // The deleted device still hands out stores that can be called. They answer by kind: the session
  // read fails with a fixed message, the key listing is empty but successful, and the decryption
  // transaction still runs its callback.
  auto s = device_->Sessions()->GetSession({}, "1:0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid use of deleted device");
  EXPECT_TRUE(device_->AppStateKeys()->GetAllAppStateSyncKeys({})->empty());
  bool ran = false;
  EXPECT_TRUE(device_->EventBuf()->DoDecryptionTxn({}, [&](const Context&) -> Result<void> {
    ran = true;
    return util::ok();
  }));
  EXPECT_TRUE(ran);
  // Saving is refused, so a deleted device does not bring its row back; the count stays at 1.
  // Deleting it again is accepted.
  EXPECT_TRUE(device_->Save({}).error().is(ErrDeviceDeleted));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM parlo_device"), 1);
  EXPECT_TRUE(device_->Delete({}));
  EXPECT_TRUE(device_->LIDs());
}

// Many devices writing at once, as instances sending and receiving together do: once a write
// has returned, another connection finds it, and each device finds its own rows and no other's.
TEST_P(StoreTest, DevicesWritingAtOnceEachFindTheirOwnRows) {
  // Devices times rounds must stay within 256, because each written value is d * 20 + k in a
  // single byte. The highest here is 7 * 20 + 19 = 159, so no two writes share a value.
  constexpr int kDevices = 8;
  constexpr int kRounds = 20;
  std::vector<std::shared_ptr<Device>> devices;
  for (int d = 0; d < kDevices; ++d) devices.push_back(pairedDevice("77" + std::to_string(d)));
  std::vector<std::thread> writers;
  // Failures are only counted in the threads, with an atomic since all of them add to it, and
  // checked once after the join.
  std::atomic<int> failures{0};
  for (int d = 0; d < kDevices; ++d) {
    // The device number is captured by value: the loop changes d while the threads are running.
    writers.emplace_back([&, d] {
      auto& sessions = *devices[d]->Sessions();
      for (int k = 0; k < kRounds; ++k) {
        const auto value = static_cast<std::uint8_t>(d * kRounds + k);
        // A send's write-back of several sessions in one statement, and a reception's of one.
        const bool ok = k % 2 == 0
                            ? sessions.PutManySessions({}, {{"1:0", Bytes{value}}, {"1:1", Bytes{value}}}).has_value()
                            : sessions.PutSession({}, "2:0", Bytes{value}).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  // A separate connection sees only what was committed, so a write that returned before its commit
  // would be missing here.
  auto other = openDB();
  ASSERT_TRUE(other);
  for (int d = 0; d < kDevices; ++d) {
    auto rows = other->query({}, "SELECT their_id, session FROM parlo_sessions WHERE our_jid=$1 ORDER BY their_id",
                             {devices[d]->GetJID().String()});
    ASSERT_TRUE(rows);
    std::vector<std::pair<std::string, Bytes>> got;
    for (const auto& row : *rows) got.emplace_back(*row.text(0), *row.bytes(1));
    // Even rounds write the first two addresses and odd rounds the third. The last values are
    // those of rounds 18 and 19, so device 3 ends with 78 and 79. Both formulas need kRounds to be
    // even.
    const auto lastEven = static_cast<std::uint8_t>(d * kRounds + kRounds - 2);
    const auto lastOdd = static_cast<std::uint8_t>(d * kRounds + kRounds - 1);
    const std::vector<std::pair<std::string, Bytes>> want = {
        {"1:0", Bytes{lastEven}}, {"1:1", Bytes{lastEven}}, {"2:0", Bytes{lastOdd}}};
    EXPECT_EQ(got, want) << "device " << d;
  }
}

// Whether a local TCP port is in CLOSE-WAIT: the server ended the connection and this
// process has not closed its end.
bool halfClosed(int localPort) {
  return meridian::testing::halfClosedConnections(static_cast<uint16_t>(localPort),
                                                  meridian::testing::PortSide::Local) > 0;
}

// After a server restart the pooled connections are ended: they are closed, not handed out, and
// a statement runs on a fresh one. Failures say whether they may pass (ErrStoreUnavailable) or
// come again (ErrStoreRefused), and a NUL byte in a text is stored as U+FFFD, not cut short.
TEST_P(StoreTest, EndedConnectionsAreDroppedAndFailuresSayWhetherTheyMayPass) {
  if (sqlite()) GTEST_SKIP() << "a PostgreSQL server's sessions";
  // Opens a database object of its own, hiding the fixture's accessor, so that the sessions ended
  // below belong to this pool.
  auto db = openDB();
  ASSERT_TRUE(db);
  auto pidOf = [](const Row& r) { return *r.int64(0); };
  // Two connections, idle in the pool afterwards.
  std::int64_t first = 0, second = 0;
  // The first query holds the transaction's connection while the second runs outside it, so the
  // second needs another connection. Run one after the other, both could have used the same one.
  ASSERT_TRUE(db->doTxn({}, [&](const Context& tx) -> Result<void> {
    auto a = db->queryRow(tx, "SELECT pg_backend_pid()");
    auto b = db->queryRow({}, "SELECT pg_backend_pid()");
    if (!a || !b) return util::fail(util::Error("no pid"));
    first = pidOf(**a);
    second = pidOf(**b);
    return util::ok();
  }));
  ASSERT_NE(first, second);
  std::vector<int> ports;
  for (auto pid : {first, second}) {
    // The client port seen by the server is the local port of the pool's socket. It has to be read
    // before the session is ended, since its row in pg_stat_activity goes with it.
    auto port = admin_->queryRow({}, "SELECT client_port FROM pg_stat_activity WHERE pid = $1", {pid});
    ASSERT_TRUE(port && *port);
    ports.push_back(static_cast<int>(*(*port)->int64(0)));
    ASSERT_TRUE(admin_->exec({}, "SELECT pg_terminate_backend($1::int)", {pid}));
  }
  // Terminating only signals the server process, so the test waits until both sessions have left
  // the activity view. Otherwise the next statement could still reach a live one.
  ASSERT_TRUE(meridian::testing::eventually(
      [&] {
        return count(*admin_, "SELECT count(*) FROM pg_stat_activity WHERE pid IN ($1, $2)", {first, second}) == 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10)));

  auto now = db->queryRow({}, "SELECT pg_backend_pid()");
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_NE(pidOf(**now), first);
  EXPECT_NE(pidOf(**now), second);
  // The statement needed only one connection, yet both ended ones must be closed by now, not just
  // the first that was tried.
  EXPECT_FALSE(halfClosed(ports[0]));
  EXPECT_FALSE(halfClosed(ports[1]));
  // Connections no statement comes to are closed as well: the one just used, ended now.
  auto port = admin_->queryRow({}, "SELECT client_port FROM pg_stat_activity WHERE pid = $1", {pidOf(**now)});
  ASSERT_TRUE(port && *port);
  const int idlePort = static_cast<int>(*(*port)->int64(0));
  ASSERT_TRUE(admin_->exec({}, "SELECT pg_terminate_backend($1::int)", {pidOf(**now)}));
  EXPECT_TRUE(meridian::testing::eventually([&] { return !halfClosed(idlePort); }, std::chrono::seconds(20),
                                            std::chrono::milliseconds(50)));

  auto missing = db->query({}, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  // A missing table fails the same way on each attempt, so it must not be reported as something
  // that may pass.
  EXPECT_TRUE(missing.error().is(ErrStoreRefused)) << missing.error().message();
  EXPECT_FALSE(missing.error().is(ErrStoreUnavailable));
  // A break inside a transaction is not retried (its statements may have run) and may pass.
  auto broken = db->doTxn({}, [&](const Context& tx) -> Result<void> {
    (void)db->exec(tx, "SELECT pg_terminate_backend(pg_backend_pid())");
    // The statement before this ends its own session and its result is dropped. This one then
    // meets the broken connection, and its error is what the transaction returns.
    auto r = db->exec(tx, "SELECT 1");
    if (!r) return util::fail(r.error());
    return util::ok();
  });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(ErrStoreUnavailable)) << broken.error().message();

  ASSERT_TRUE(db->exec({}, "CREATE TABLE nul_texts (t text)"));
  // The explicit length of 3 is needed: built from the literal alone, the string would stop at the
  // NUL and hold just "a".
  ASSERT_TRUE(db->exec({}, "INSERT INTO nul_texts VALUES ($1)", {std::string("a\0b", 3)}));
  auto stored = db->queryRow({}, "SELECT t FROM nul_texts");
  ASSERT_TRUE(stored && *stored);
  // The three bytes are U+FFFD in UTF-8. The literal is split because a hex escape takes in as
  // many hex digits as follow, and "b" is one.
  EXPECT_EQ(*(*stored)->text(0),
            "a\xEF\xBF\xBD"
            "b");
}

// Parameters are bound from the arguments themselves, without copies: each arrives as given,
// an empty blob still as a blob and not as NULL, bytes of every value and a large one whole.
TEST_P(StoreTest, ParametersArriveAsBound) {
  auto db = openDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec({}, "CREATE TABLE bound_values (k bigint PRIMARY KEY, b bytea, t text)"));
  // Holds each byte value once, including NUL, quotes and the backslash, which would come out
  // changed if the blob were sent as unescaped text.
  Bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  const Bytes large(300000, 0xA5);
  // Each row pairs a blob with a text. The quotes and the "$1" in the third text must arrive as
  // plain data and not be read as part of the statement.
  const std::vector<std::pair<Bytes, std::string>> cases{
      {Bytes{}, ""}, {Bytes{0}, "x"}, {every, "text with 'quotes' and $1"}, {large, std::string(5000, 'y')}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    ASSERT_TRUE(db->exec({}, "INSERT INTO bound_values (k, b, t) VALUES ($1, $2, $3)",
                         {static_cast<std::int64_t>(k), cases[k].first, cases[k].second}));
  }
  // Asks the database itself whether the blob is NULL, which sets an empty blob apart from a
  // missing one. The ordering by k lines the rows up with the cases.
  auto rows = db->query({}, "SELECT k, b IS NULL, b, t FROM bound_values ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto& row = (*rows)[k];
    EXPECT_FALSE(*row.boolean(1)) << k;
    EXPECT_EQ(*row.bytes(2), cases[k].first) << k;
    EXPECT_EQ(*row.text(3), cases[k].second) << k;
  }
}

// TEST_P only defines the cases; GoogleTest runs them for the parameters that an instantiation of
// the suite supplies.
PARLO_ENGINE_SUITE(StoreTest);

}  // namespace
}  // namespace parlo::store::sqlstore
