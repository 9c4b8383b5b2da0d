#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parlo/store/client_payload.h"
#include "testing/sqlstore/engine_fixture.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo::store::sqlstore {
namespace {

using testsupport::EngineTest;
using testsupport::lid;
using testsupport::pn;
using types::JID;
using types::NewJID;

class ContainerTest : public EngineTest {};

TEST_P(ContainerTest, NewDevicesSaveLoadListAndDelete) {
  auto& c = container();
  EXPECT_FALSE(*c.GetDevice({}, pn("1")));
  auto first = c.GetFirstDevice({});
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->ID());
  EXPECT_FALSE((*first)->Initialized());
  EXPECT_EQ((*first)->SignedPreKey.KeyID, 1u);
  EXPECT_TRUE(util::keys::VerifySignature((*first)->IdentityKey.Pub,
                                          [&] {
                                            util::Bytes msg{util::keys::kDjbType};
                                            msg.insert(msg.end(), (*first)->SignedPreKey.Pub.begin(),
                                                       (*first)->SignedPreKey.Pub.end());
                                            return msg;
                                          }(),
                                          *(*first)->SignedPreKey.Signature));
  EXPECT_TRUE(c.PutDevice({}, **first).error().is(ErrDeviceIDMustBeSet));
  EXPECT_TRUE(c.DeleteDevice({}, **first).error().is(ErrDeviceIDMustBeSet));

  auto d = c.NewDevice();
  d->SetID(pn("4915000", 7));
  d->SetAccount(testsupport::testAccount());
  d->SetLID(lid("8800"));
  d->SetPushName("Me");
  d->SetPlatform("android");
  d->SetLIDMigrationTimestamp(1234);
  d->FacebookUUID = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(d->Save({}));
  EXPECT_TRUE(d->Initialized());
  auto saved = reopen()->GetDevice({}, pn("4915000", 7));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->GetLID(), lid("8800"));
  EXPECT_EQ((*saved)->Platform(), "android");
  EXPECT_EQ((*saved)->PushName(), "Me");

  // A second save with other keys keeps the first keys and takes the new names.
  auto impostor = c.NewDevice();
  impostor->SetID(d->ID());
  impostor->SetAccount(d->Account());
  impostor->SetPushName("Other");
  impostor->SetLIDMigrationTimestamp(99);
  ASSERT_TRUE(impostor->Save({}));

  auto again = reopen();
  auto loaded = again->GetDevice({}, pn("4915000", 7));
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  const Device& l = **loaded;
  EXPECT_EQ(l.GetJID(), pn("4915000", 7));
  EXPECT_TRUE(l.GetLID().IsEmpty());
  EXPECT_EQ(l.NoiseKey, d->NoiseKey);
  EXPECT_EQ(l.IdentityKey, d->IdentityKey);
  EXPECT_EQ(static_cast<const util::keys::KeyPair&>(l.SignedPreKey),
            static_cast<const util::keys::KeyPair&>(d->SignedPreKey));
  EXPECT_EQ(l.SignedPreKey.Signature, d->SignedPreKey.Signature);
  EXPECT_EQ(l.RegistrationID, d->RegistrationID);
  EXPECT_EQ(l.AdvSecretKey, d->AdvSecretKey);
  EXPECT_EQ(l.PushName(), "Other");
  EXPECT_EQ(l.Platform(), "");
  EXPECT_EQ(l.LIDMigrationTimestamp(), 99);
  EXPECT_EQ(l.FacebookUUID, d->FacebookUUID);
  EXPECT_EQ(l.Account()->accountsignature(), std::string(64, 'a'));
  EXPECT_TRUE(l.Initialized());
  EXPECT_TRUE(l.Sessions());
  EXPECT_TRUE(l.LIDs());

  pairedDevice("4915001");
  auto all = again->GetAllDevices({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  ASSERT_TRUE((*loaded)->Delete({}));
  EXPECT_FALSE(*again->GetDevice({}, pn("4915000", 7)));
  EXPECT_EQ(again->GetAllDevices({})->size(), 1u);
}

TEST_P(ContainerTest, AltJIDThroughTheSharedLIDMap) {
  auto d = pairedDevice("1");
  ASSERT_TRUE(d->LIDs()->PutLIDMapping({}, lid("77"), pn("55")));
  EXPECT_EQ(*d->GetAltJID({}, pn("55", 3)), (JID{"77", 0, 3, 0, "lid"}));
  EXPECT_EQ(*d->GetAltJID({}, lid("77")), pn("55"));
  EXPECT_TRUE(d->GetAltJID({}, NewJID("1-2", types::GroupServer))->IsEmpty());
  // Shared by the container's devices.
  EXPECT_EQ(*pairedDevice("2")->GetAltJID({}, pn("55")), lid("77"));
}

PARLO_ENGINE_SUITE(ContainerTest);

class LIDMapTest : public EngineTest {
 protected:
  CachedLIDMap& map() { return *container().LIDMap(); }
  Database& db() { return *container().DB(); }
  // Puts a pair behind the cache's back, so a second database read would see it.
  void sneak(const std::string& l, const std::string& p) {
    ASSERT_TRUE(db().exec({}, "INSERT INTO parlo_lid_map (lid, pn) VALUES ($1, $2)", {l, p}));
  }
};

TEST_P(LIDMapTest, LookupsCacheHitsAndMisses) {
  auto bad = map().GetLIDForPN({}, NewJID("1-2", types::GroupServer));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid GetLIDForPN call with non-PN JID 1-2@g.us");
  EXPECT_EQ(map().GetPNForLID({}, pn("1")).error().message(),
            "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");

  EXPECT_TRUE(map().GetLIDForPN({}, pn("100"))->IsEmpty());
  sneak("900", "100");
  EXPECT_TRUE(map().GetLIDForPN({}, pn("100"))->IsEmpty()) << "a miss is cached";
  ASSERT_TRUE(map().PutLIDMapping({}, lid("901"), pn("100")));
  EXPECT_EQ(*map().GetLIDForPN({}, pn("100", 5)), (JID{"901", 0, 5, 0, "lid"}));
  EXPECT_EQ(*map().GetPNForLID({}, lid("901")), pn("100"));
  EXPECT_EQ(*map().GetPNForLID({}, lid("900")), JID{}) << "901 replaced 900 for this phone";

  // Many at once: one query for what is missing, device numbers kept.
  sneak("700", "200");
  auto many = map().GetManyLIDsForPNs({}, {pn("200"), pn("200", 3), pn("100", 2), pn("300"), lid("5")});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::unordered_map<JID, JID>{{pn("200"), JID{"700", 0, 0, 0, "lid"}},
                                                 {pn("200", 3), JID{"700", 0, 3, 0, "lid"}},
                                                 {pn("100", 2), JID{"901", 0, 2, 0, "lid"}}}));
  EXPECT_TRUE(map().GetManyLIDsForPNs({}, {})->empty());
  // Their misses are cached too, and a pair stored later replaces the miss.
  sneak("800", "300");
  EXPECT_TRUE(map().GetManyLIDsForPNs({}, {pn("300")})->empty()) << "a miss is cached";
  EXPECT_TRUE(map().GetLIDForPN({}, pn("300"))->IsEmpty());
  ASSERT_TRUE(map().PutLIDMapping({}, lid("801"), pn("300")));
  EXPECT_EQ(*map().GetManyLIDsForPNs({}, {pn("300", 1)}),
            (std::unordered_map<JID, JID>{{pn("300", 1), JID{"801", 0, 1, 0, "lid"}}}));
}

TEST_P(LIDMapTest, PairsMoveBetweenUsers) {
  ASSERT_TRUE(map().PutLIDMapping({}, lid("L1"), pn("P")));
  ASSERT_TRUE(map().PutLIDMapping({}, lid("L2"), pn("P")));
  auto rows = db().query({}, "SELECT lid, pn FROM parlo_lid_map");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].text(0), "L2");
  EXPECT_TRUE(map().GetPNForLID({}, lid("L1"))->IsEmpty());
  EXPECT_EQ(*map().GetLIDForPN({}, pn("P")), lid("L2"));

  ASSERT_TRUE(map().PutLIDMapping({}, lid("L2"), pn("P2")));
  EXPECT_TRUE(map().GetLIDForPN({}, pn("P"))->IsEmpty());
  EXPECT_EQ(*map().GetPNForLID({}, lid("L2")), pn("P2"));

  EXPECT_EQ(map().PutLIDMapping({}, pn("1"), pn("2")).error().message(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/2@s.whatsapp.net");
  ASSERT_TRUE(map().PutManyLIDMappings(
      {}, {{pn("bad"), pn("x")}, {lid("A"), pn("a")}, {lid("A"), pn("a")}, {lid("B"), pn("b")}}));
  EXPECT_EQ(*map().GetLIDForPN({}, pn("b")), lid("B"));
  EXPECT_EQ(*reopen()->LIDMap()->GetPNForLID({}, lid("A")), pn("a"));

  auto fresh = reopen();
  ASSERT_TRUE(fresh->LIDMap()->FillCache({}));
  sneak("C", "c");
  EXPECT_TRUE(fresh->LIDMap()->GetLIDForPN({}, pn("c"))->IsEmpty()) << "a filled cache never asks again";
}

// Devices pairing at once store their pairs side by side, some of them moving a phone number
// to another LID or a LID to another number: whatever order the puts took, the cached answers
// are the table's, and lookups made meanwhile leave nothing stale behind.
TEST_P(LIDMapTest, PutsAndLookupsAtOnceLeaveTheCacheAsTheTable) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  constexpr int kNumbers = 5;
  CachedLIDMap& lids = map();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        const std::string own = std::to_string(t) + "-" + std::to_string(k);
        // A pair of its own, a shared number taken by another LID, and lookups of both kinds.
        bool ok = lids.PutLIDMapping({}, lid("L" + own), pn("P" + own)).has_value();
        ok = lids.PutLIDMapping({}, lid("S" + own), pn("shared" + std::to_string(k % kNumbers))).has_value() && ok;
        if (k % 3 == 0)
          ok = lids.PutManyLIDMappings({}, {{lid("M" + own), pn("shared" + std::to_string((k + t) % kNumbers))},
                                            {lid("L" + own), pn("P" + own)}})
                   .has_value() &&
               ok;
        ok = lids.GetLIDForPN({}, pn("shared" + std::to_string((k + 1) % kNumbers))).has_value() && ok;
        ok =
            lids.GetPNForLID({}, lid("S" + std::to_string((t + 1) % kThreads) + "-" + std::to_string(k))).has_value() &&
            ok;
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, 0);
  auto rows = db().query({}, "SELECT lid, pn FROM parlo_lid_map");
  ASSERT_TRUE(rows);
  std::map<std::string, std::string> byPN, byLID;
  for (const auto& row : *rows) {
    byPN[*row.text(1)] = *row.text(0);
    byLID[*row.text(0)] = *row.text(1);
  }
  EXPECT_EQ(byPN.size(), byLID.size()) << "a number or a LID is in two pairs";
  for (int n = 0; n < kNumbers; ++n) {
    const std::string number = "shared" + std::to_string(n);
    ASSERT_TRUE(byPN.count(number)) << number;
    EXPECT_EQ(*lids.GetLIDForPN({}, pn(number)), lid(byPN[number])) << number;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kRounds; ++k) {
      const std::string own = std::to_string(t) + "-" + std::to_string(k);
      EXPECT_EQ(*lids.GetLIDForPN({}, pn("P" + own)), lid("L" + own)) << own;
      for (const std::string& l : {"S" + own, "M" + own}) {
        const auto want = byLID.count(l) ? pn(byLID[l]) : JID{};
        EXPECT_EQ(*lids.GetPNForLID({}, lid(l)), want) << l;
      }
    }
  }
}

PARLO_ENGINE_SUITE(LIDMapTest);

TEST(ClientPayload, VersionHash) {
  EXPECT_EQ(BuiltInVersion.String(), "2.3000.1042386815");
  EXPECT_EQ(util::hexEncode(BuiltInVersion.Hash()), "07f9cf88c7c5ffabafc3c656a64da455");
  auto v = BuiltInVersion.ProtoAppVersion();
  EXPECT_EQ(v.tertiary(), 1042386815u);
  EXPECT_FALSE(v.has_quaternary());
}

TEST(ClientPayload, RegistrationThenLogin) {
  Device d;
  d.RegistrationID = 0x01020304;
  d.IdentityKey = util::keys::NewKeyPair();
  d.SignedPreKey = d.IdentityKey.CreateSignedPreKey(1);
  auto reg = d.GetClientPayload();
  ASSERT_TRUE(reg) << reg.error().message();
  const auto& data = reg->devicepairingdata();
  EXPECT_EQ(data.eregid(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(data.ekeytype(), "\x05");
  EXPECT_EQ(data.eskeyid(), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(data.eident(), std::string(d.IdentityKey.Pub.begin(), d.IdentityKey.Pub.end()));
  EXPECT_EQ(data.eskeysig().size(), 64u);
  EXPECT_EQ(data.buildhash().size(), 16u);
  EXPECT_TRUE(reg->has_passive() && !reg->passive());
  EXPECT_TRUE(reg->has_pull() && !reg->pull());
  EXPECT_FALSE(reg->has_username());
  EXPECT_EQ(reg->useragent().platform(), WAWebProtobufsWa6::ClientPayload::UserAgent::WEB);
  EXPECT_EQ(reg->useragent().device(), "Desktop");
  EXPECT_TRUE(reg->useragent().has_manufacturer());
  EXPECT_EQ(reg->connecttype(), WAWebProtobufsWa6::ClientPayload::WIFI_UNKNOWN);
  WACompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(data.deviceprops()));
  EXPECT_EQ(props.os(), "parlo");
  EXPECT_EQ(props.historysyncconfig().storagequotamb(), 10240u);
  EXPECT_FALSE(props.historysyncconfig().has_fullsyncdayslimit());

  // A later change of the companion properties reaches only later payloads.
  UpdateDeviceProps([](WACompanionReg::DeviceProps& p) { p.set_os("Meridian"); });
  auto next = d.GetClientPayload();
  ASSERT_TRUE(props.ParseFromString(next->devicepairingdata().deviceprops()));
  EXPECT_EQ(props.os(), "Meridian");
  ASSERT_TRUE(props.ParseFromString(data.deviceprops()));
  EXPECT_EQ(props.os(), "parlo");
  UpdateDeviceProps([](WACompanionReg::DeviceProps& p) { p.set_os("parlo"); });

  d.SetID(JID{"1234567890", 0, 7, 0, "s.whatsapp.net"});
  auto login = d.GetClientPayload();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username(), 1234567890u);
  EXPECT_EQ(login->device(), 7u);
  EXPECT_TRUE(login->passive() && login->pull() && login->liddbmigrated());
  EXPECT_EQ(login->lc(), 1);
  EXPECT_FALSE(login->has_devicepairingdata());

  d.SetID(JID{});
  EXPECT_EQ(d.GetClientPayload().error().message(), "GetClientPayload called with empty JID");
}

}  // namespace
}  // namespace parlo::store::sqlstore
