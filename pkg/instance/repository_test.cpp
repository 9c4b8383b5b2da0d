/*
 * Tests the repository, the id helpers, the ownership claim and the token cache. Apart from the id
 * test, the cases use a fixture that provides repo_, pool_ and the raw SQL helpers exec and one.
 * Raw SQL serves to change rows without the repository's knowledge, to break a statement by
 * renaming a column, and to count what is really stored. Several cases depend on the order of
 * their steps, since later checks build on rows created, changed or deleted before them.
 */
#include <thread>

#include "testing/instance/instance_fixture.h"

namespace meridian::instance::testing {
namespace {

using RepositoryTest = InstanceApiTest;

TEST(CheckUUID, Forms) {
  struct Case {
    std::string id, err;
  };
  // The failing cases each reach a different exit of checkUUID. "urn:uuix:" has the right total
  // length of 45 and so gets as far as the prefix comparison; the underscore sits at position 23,
  // where a hyphen is due, and the g is the last of 36 characters.
  const Case cases[] = {
      {"6f1c1d0e-0000-4000-8000-000000000001", ""},
      {"6F1C1D0E000040008000000000000001", ""},
      {"{6f1c1d0e-0000-4000-8000-000000000001}", ""},
      {"urn:uuid:6f1c1d0e-0000-4000-8000-000000000001", ""},
      {"abc", "invalid UUID format: invalid UUID length: 3"},
      {"", "invalid UUID format: invalid UUID length: 0"},
      {"urn:uuix:6f1c1d0e-0000-4000-8000-000000000001", "invalid UUID format: invalid urn prefix: \"urn:uuix:\""},
      {"6f1c1d0e-0000-4000-8000_000000000001", "invalid UUID format: invalid UUID format"},
      {"6f1c1d0e-0000-4000-8000-00000000000g", "invalid UUID format: invalid UUID format"},
  };
  for (const auto& tc : cases) {
    auto r = checkUUID(tc.id);
    // An empty expected error stands for acceptance.
    EXPECT_EQ(r ? "" : r.error().message(), tc.err) << tc.id;
  }
  const std::string id = newUUID();
  EXPECT_TRUE(checkUUID(id));
  // Position 14 follows the second hyphen and holds the version digit that newUUID forces to 4.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(newUUID(), id);
}

TEST_F(RepositoryTest, CreateAndLookups) {
  Instance a;
  a.Name = "a";
  a.Token = "tok-a";
  a.ClientName = "client-a";
  // Create cuts its timestamp down to microseconds, which could put it just below a finer clock
  // reading taken right before; the second of slack absorbs that.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto created = repo_->Create(a);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Id.size(), 36u);
  EXPECT_TRUE(checkUUID(created->Id));
  EXPECT_GE(created->CreatedAt.ToSystem(), before);

  auto byId = repo_->GetInstanceByID(created->Id);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Token, "tok-a");
  // Exact equality holds because Create returns the time already reduced to what the column can
  // keep.
  EXPECT_EQ(byId->CreatedAt, created->CreatedAt);
  EXPECT_EQ(toJson(*byId).at("createdAt"), toJson(*created).at("createdAt"));

  // Copied from `a` and not from `created`, so the name is shared while id, token and client name
  // are set apart.
  Instance b = a;
  b.Id = "6f1c1d0e-0000-4000-8000-000000000009";
  b.Token = "tok-b";
  b.ClientName = "";
  auto kept = repo_->Create(b);
  ASSERT_TRUE(kept) << kept.error().message();  // the same name is the service's concern
  EXPECT_EQ(kept->Id, b.Id);

  // Its id is empty and gets generated, so the token is the one value that collides.
  Instance dup = a;
  dup.Name = "other";
  EXPECT_FALSE(repo_->Create(dup));  // token is unique

  // A malformed id and a well-formed but unknown one have to give different errors.
  EXPECT_EQ(repo_->GetInstanceByID("abc").error().message(), "invalid UUID format: invalid UUID length: 3");
  EXPECT_EQ(repo_->GetInstanceByID("6f1c1d0e-0000-4000-8000-000000000000").error().message(), "record not found");
  // Token lookup distinguishes upper and lower case.
  EXPECT_EQ(repo_->GetInstanceByToken("TOK-A").error().message(), "record not found");
  // Both rows are named "a" and the lookup takes the smallest id. Comparing the strings gives the
  // same order as the database because both ids are lower-case canonical text.
  EXPECT_EQ(repo_->GetInstanceByName("a")->Id, kept->Id < created->Id ? kept->Id : created->Id);

  EXPECT_EQ(repo_->GetAll("client-a")->size(), 1u);
  // The empty name selects the row with an empty owner, not all rows: two exist and one is
  // returned.
  ASSERT_EQ(repo_->GetAll("")->size(), 1u);
  EXPECT_EQ(repo_->GetAll("")->front().Id, b.Id);
  EXPECT_TRUE(repo_->GetAll("nobody")->empty());

  // Until here neither row was connected, so each count of 1 below comes from this update.
  ASSERT_TRUE(repo_->UpdateConnected(b.Id, true, "ok"));
  EXPECT_EQ(repo_->GetAllConnectedInstances()->size(), 1u);
  EXPECT_EQ(repo_->GetAllConnectedInstancesByClientName("")->size(), 1u);
  EXPECT_TRUE(repo_->GetAllConnectedInstancesByClientName("client-a")->empty());
  EXPECT_EQ(repo_->GetConnectedInstanceByID(b.Id)->DisconnectReason, "ok");
}

TEST_F(RepositoryTest, AnUnnamedInstanceIsClaimedByOneNamedProcess) {
  Instance unnamed;
  unnamed.Name = "u";
  unnamed.Token = "tok-u";
  auto created = repo_->Create(unnamed);
  ASSERT_TRUE(created) << created.error().message();
  // Each claimer holds the row as it read it, unnamed: several at once, one wins.
  std::vector<std::string> names = {"p1", "p2", "p3", "p4"};
  // Both vectors get their full size before the threads start, and each thread touches only its
  // own index, so no lock is needed.
  std::vector<parlo::util::Result<void>> results(names.size());
  // Copies with an empty ClientName, so no claimer can take the early return in claimClient for a
  // name it already has.
  std::vector<Instance> seen(names.size(), *created);
  {
    std::vector<std::thread> claimers;
    for (size_t i = 0; i < names.size(); ++i)
      claimers.emplace_back([&, i] { results[i] = claimClient(*repo_, names[i], seen[i]); });
    // The results may be read only after all threads have ended.
    for (auto& t : claimers) t.join();
  }
  std::string owner;
  for (size_t i = 0; i < names.size(); ++i) {
    if (results[i]) {
      EXPECT_TRUE(owner.empty()) << names[i] << " and " << owner << " both claimed it";
      owner = names[i];
    }
  }
  ASSERT_FALSE(owner.empty());
  EXPECT_EQ(repo_->GetInstanceByID(created->Id)->ClientName, owner);
  for (size_t i = 0; i < names.size(); ++i) {
    // Losers see the winner too, since claimClient reads the row again after a failed claim and
    // stores the owner in their copy.
    EXPECT_EQ(seen[i].ClientName, owner) << names[i];
    if (names[i] == owner) continue;
    ASSERT_FALSE(results[i]);
    EXPECT_TRUE(results[i].error().is(ErrOtherProcessInstance));
    // The refusal has to name both sides, the owner and the process that was turned away.
    EXPECT_NE(results[i].error().message().find("CLIENT_NAME \"" + owner + "\" (this one is \"" + names[i] + "\")"),
              std::string::npos)
        << results[i].error().message();
  }
  // The owner claims again without a change, a process without a name runs every instance, and
  // a row that is gone is not claimed.
  Instance again = *created;
  // `again` still has no owner, so this goes to the database, where the update matches the name
  // already stored.
  EXPECT_TRUE(claimClient(*repo_, owner, again));
  EXPECT_TRUE(claimClient(*repo_, "", again));
  ASSERT_TRUE(repo_->Delete(created->Id));
  Instance gone = *created;
  // The update matches no row, and the read that follows finds none, so the claim ends in an
  // error.
  EXPECT_FALSE(claimClient(*repo_, "p1", gone));
  EXPECT_EQ(repo_->GetAll("p1")->size(), 0u);
}

TEST_F(RepositoryTest, UpdatesTouchOnlyTheirColumnsAndNeverResurrect) {
  Instance a;
  a.Name = "a";
  a.Token = "tok-a";
  a.Proxy = "null";
  a.MsgRejectCall = "busy";
  a.IgnoreStatus = true;
  auto created = repo_->Create(a);
  ASSERT_TRUE(created);
  const std::string id = created->Id;

  AdvancedSettings only;
  only.AlwaysOnline = true;
  // Replaces "busy" and the true IgnoreStatus from the creation, because an update of the settings
  // writes the whole set.
  ASSERT_TRUE(repo_->UpdateAdvancedSettings(id, only));
  EXPECT_EQ(*repo_->GetAdvancedSettings(id), only);  // the other five written as false or empty
  EXPECT_EQ(repo_->UpdateAdvancedSettings("x", only).error().message(), "invalid UUID format: invalid UUID length: 1");

  Instance connect = *created;
  connect.Events = "MESSAGE";
  connect.Webhook = "http://hook";
  connect.Proxy = "stale";  // not a connect setting: must not be written
  // `connect` was copied before this and has an empty Qrcode. Writing the code first shows that
  // the settings update does not put the stale empty value back.
  ASSERT_TRUE(repo_->UpdateQrcode(id, "qr|code"));
  ASSERT_TRUE(repo_->UpdateConnectSettings(connect));
  ASSERT_TRUE(repo_->UpdateJid(id, "1@s.whatsapp.net"));
  auto now = repo_->GetInstanceByID(id);
  EXPECT_EQ(now->Events, "MESSAGE");
  EXPECT_EQ(now->Webhook, "http://hook");
  // "null" is ordinary text here and comes back unchanged.
  EXPECT_EQ(now->Proxy, "null");
  EXPECT_EQ(now->Qrcode, "qr|code");
  EXPECT_EQ(now->Jid, "1@s.whatsapp.net");
  // The stale copy has AlwaysOnline false, so true here shows that the flag set earlier survived.
  EXPECT_TRUE(now->AlwaysOnline);

  ASSERT_TRUE(repo_->Delete(id));
  // Building the list runs all five updates against the deleted id. Each succeeds with no row
  // matched, and the count below shows that none of them inserted one.
  for (auto r : {repo_->UpdateConnectSettings(connect), repo_->UpdateProxy(id, "{}"), repo_->UpdateEvents(id, ""),
                 repo_->UpdateConnectedFlag(id, true), repo_->UpdateConnected(id, true, "x")}) {
    EXPECT_TRUE(r);
  }
  EXPECT_EQ(one("SELECT count(*) FROM instances")[0].as<int>(), 0);
}

TEST_F(RepositoryTest, DeleteIsOneTransaction) {
  Instance a;
  a.Name = "a";
  a.Token = "tok-a";
  const std::string id = repo_->Create(a)->Id;
  Instance b;
  b.Name = "b";
  b.Token = "tok-b";
  const std::string other = repo_->Create(b)->Id;
  // Both instances get a label and a message, so the counts below can tell a delete limited to one
  // id from one that empties the tables.
  for (const auto& owner : {id, other}) {
    exec("INSERT INTO labels (id, instance_id, label_id) VALUES ('" + newUUID() + "', '" + owner + "', '1')");
    exec("INSERT INTO messages (id, instance_id, message_id, source) VALUES ('" + newUUID() + "', '" + owner +
         "', 'm', '5511')");
  }
  // A failing second step leaves the first undone.
  exec("ALTER TABLE messages RENAME COLUMN instance_id TO instance_gone");
  // With the column renamed, the labels are deleted first and then the statement on messages
  // fails.
  auto failed = repo_->Delete(id);
  ASSERT_FALSE(failed);
  // rfind with position 0 matches only at the start, so this checks that the message opens with
  // the prefix of the failing step.
  EXPECT_EQ(failed.error().message().rfind("erro ao deletar mensagens: ", 0), 0u) << failed.error().message();
  // Both labels are still there: the delete that had succeeded was rolled back with the rest.
  EXPECT_EQ(one("SELECT count(*) FROM labels")[0].as<int>(), 2);
  exec("ALTER TABLE messages RENAME COLUMN instance_gone TO instance_id");

  ASSERT_TRUE(repo_->Delete(id));
  EXPECT_EQ(one("SELECT count(*) FROM labels WHERE instance_id = '" + id + "'")[0].as<int>(), 0);
  EXPECT_EQ(one("SELECT count(*) FROM messages WHERE instance_id = '" + id + "'")[0].as<int>(), 0);
  // The remaining row in each table belongs to the other instance.
  EXPECT_EQ(one("SELECT count(*) FROM messages")[0].as<int>(), 1);
  EXPECT_EQ(one("SELECT count(*) FROM instances")[0].as<int>(), 1);
  EXPECT_EQ(one("SELECT count(*) FROM labels")[0].as<int>(), 1);
  EXPECT_TRUE(repo_->Delete(id));  // nothing left: no failure
}

TEST_F(RepositoryTest, TokenLookupsAreKeptUntilTheRowChanges) {
  // With an hour of lifetime no entry expires during the test, so a fresh value can only come from
  // the cache dropping or renewing its entry.
  auto cached = NewTokenCachingRepository(NewInstanceRepository(pool_), {.lifetime = std::chrono::hours(1)});
  Instance a;
  a.Name = "a";
  a.Token = "tok-a";
  // An unknown token is never remembered as unknown: once created it is found.
  EXPECT_TRUE(cached->GetInstanceByToken("tok-a").error().is(ErrRecordNotFound));
  const std::string id = cached->Create(a)->Id;
  ASSERT_EQ(cached->GetInstanceByToken("tok-a")->Id, id);

  // Found rows answer from memory: a change behind the repository's back is not seen yet...
  exec("UPDATE instances SET events = 'BEHIND' WHERE id = '" + id + "'");
  // The old empty value proves that the answer came from memory, as the row already says BEHIND.
  EXPECT_EQ(cached->GetInstanceByToken("tok-a")->Events, "");
  // ...but every change made through it is, at once, and so is a deletion.
  ASSERT_TRUE(cached->UpdateEvents(id, "MESSAGE"));
  EXPECT_EQ(cached->GetInstanceByToken("tok-a")->Events, "MESSAGE");
  ASSERT_TRUE(cached->UpdateJid(id, "1@s.whatsapp.net"));
  EXPECT_EQ(cached->GetInstanceByToken("tok-a")->Jid, "1@s.whatsapp.net");
  ASSERT_TRUE(cached->Delete(id));
  EXPECT_TRUE(cached->GetInstanceByToken("tok-a").error().is(ErrRecordNotFound));

  // Past its lifetime an entry is read again, so changes made elsewhere are seen.
  auto brief = NewTokenCachingRepository(NewInstanceRepository(pool_), {.lifetime = std::chrono::seconds(0)});
  // The token is free again because the first instance was deleted above.
  const std::string other = brief->Create(a)->Id;
  ASSERT_EQ(brief->GetInstanceByToken("tok-a")->Events, "");
  exec("UPDATE instances SET events = 'ELSEWHERE' WHERE id = '" + other + "'");
  // A lifetime of zero means that the entry left by the previous lookup no longer answers.
  EXPECT_EQ(brief->GetInstanceByToken("tok-a")->Events, "ELSEWHERE");

  // A bounded number of rows: past it the cache starts afresh, and lookups still answer.
  auto small = NewTokenCachingRepository(NewInstanceRepository(pool_), {.maxEntries = 2});
  // Three new tokens and tok-a from the step before make four against a limit of two, so the
  // lookups exceed the limit. The second round asks again for tokens that may have been dropped,
  // and each answer must still be the right row.
  for (const char* t : {"t1", "t2", "t3"}) {
    Instance i;
    i.Name = t;
    i.Token = t;
    ASSERT_TRUE(small->Create(i));
  }
  for (int round = 0; round < 2; ++round)
    for (const char* t : {"t1", "t2", "t3", "tok-a"}) EXPECT_EQ(small->GetInstanceByToken(t)->Token, t);

  // A lookup that fails is not remembered either.
  exec("ALTER TABLE instances RENAME COLUMN events TO events_gone");
  auto fresh = NewTokenCachingRepository(NewInstanceRepository(pool_));
  // The new cache is empty, so the lookup reaches the database and fails there on the renamed
  // column, which the shared column list names. Once the column is back, the same cache has to
  // find the row.
  EXPECT_FALSE(fresh->GetInstanceByToken("t1"));
  exec("ALTER TABLE instances RENAME COLUMN events_gone TO events");
  EXPECT_EQ(fresh->GetInstanceByToken("t1")->Token, "t1");
}

}  // namespace
}  // namespace meridian::instance::testing
