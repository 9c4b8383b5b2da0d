#include "parlo/store/sqlstore/container.h"

#include <fmt/format.h>

#include "parlo/store/sqlstore/upgrade.h"
#include "parlo/util/random.h"
#include "parlo/util/strconv.h"
#include "waAdv/WAAdv.pb.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;

namespace {

constexpr const char* kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, push_name, "
    "facebook_uuid, lid_migration_ts";

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed(const Row& row, std::size_t col) {
  auto b = row.bytes(col);
  if (!b) return fail(b.error());
  if (b->size() != N) return fail(Error(ErrInvalidLength));
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::string uuidText(const std::array<std::uint8_t, 16>& u) {
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", u[i]);
  }
  return hex;
}

Result<std::array<std::uint8_t, 16>> parseUUID(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  util::Bytes raw;
  if (hex.size() != 32 || !util::hexDecode(hex, raw) || raw.size() != 16) {
    return fail(Error(fmt::format("invalid UUID {}", util::Quote(text))));
  }
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

}  // namespace

Container::Container(std::shared_ptr<Database> db, util::log::LoggerPtr log)
    : db_(std::move(db)),
      log_(log ? std::move(log) : util::log::Noop()),
      lidMap_(std::make_shared<CachedLIDMap>(db_, log_)) {}

std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<Database> db, util::log::LoggerPtr log) {
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(log)));
}

Result<std::shared_ptr<Container>> Container::New(const Context& ctx, std::string_view dialect,
                                                  const std::string& address, util::log::LoggerPtr log) {
  auto db = Database::open(dialect, address);
  if (!db) return fail(Error::wrap("failed to open database", db.error()));
  auto c = NewWithDB(std::move(*db), std::move(log));
  if (auto r = c->Upgrade(ctx); !r) {
    // The upgrade's failure is the one to report; closing cannot fail.
    (void)c->Close();
    return fail(Error::wrap("failed to upgrade database", r.error()));
  }
  return c;
}

Result<void> Container::Upgrade(const Context& ctx) { return upgrade(ctx, *db_, deviceStoreUpgrades()); }

Result<void> Container::Close() {
  if (db_) db_->close();
  return util::ok();
}

void Container::attachStores(Device& device) {
  device.SetAllStores(std::make_shared<SQLStore>(db_, log_, device.GetJID()));
  device.SetLIDs(lidMap_);
  device.Container = this;
  device.SetInitialized(true);
}

std::shared_ptr<Device> Container::NewDevice() {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  d->Container = this;
  d->NoiseKey = util::keys::NewKeyPair();
  d->IdentityKey = util::keys::NewKeyPair();
  d->RegistrationID = util::randomValue<std::uint32_t>();
  d->AdvSecretKey = util::randomBytes(32);
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  return d;
}

Result<std::shared_ptr<Device>> Container::scanDevice(const Row& row) {
  auto wrapScan = [](const Error& e) { return fail(Error::wrap("failed to scan session", e)); };
  auto d = std::make_shared<Device>();
  d->Log = log_;
  if (!row.isNull(0)) {
    auto text = row.text(0);
    if (!text) return wrapScan(text.error());
    auto jid = types::ParseJID(*text);
    if (!jid) return wrapScan(jid.error());
    d->SetID(*jid);
  }
  if (!row.isNull(1)) {
    auto text = row.text(1);
    if (!text) return wrapScan(text.error());
    auto lid = types::ParseJID(*text);
    if (!lid) return wrapScan(lid.error());
    d->SetLID(*lid);
  }
  auto regID = row.int64(2);
  if (!regID) return wrapScan(regID.error());
  d->RegistrationID = static_cast<std::uint32_t>(*regID);
  auto noise = fixed<32>(row, 3);
  auto identity = fixed<32>(row, 4);
  auto spk = fixed<32>(row, 5);
  if (!noise) return fail(noise.error());
  if (!identity) return fail(identity.error());
  if (!spk) return fail(spk.error());
  auto spkID = row.int64(6);
  if (!spkID) return wrapScan(spkID.error());
  auto spkSig = fixed<64>(row, 7);
  if (!spkSig) return fail(spkSig.error());
  auto advKey = row.bytes(8);
  if (!advKey) return wrapScan(advKey.error());
  d->AdvSecretKey = std::move(*advKey);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  Bytes adv[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = row.bytes(9 + i);
    if (!b) return wrapScan(b.error());
    adv[i] = std::move(*b);
  }
  auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  account->set_details(str(adv[0]));
  account->set_accountsignature(str(adv[1]));
  account->set_accountsignaturekey(str(adv[2]));
  account->set_devicesignature(str(adv[3]));
  d->SetAccount(std::move(account));
  auto platform = row.text(13);
  auto business = row.text(14);
  auto push = row.text(15);
  if (!platform) return wrapScan(platform.error());
  if (!business) return wrapScan(business.error());
  if (!push) return wrapScan(push.error());
  d->SetPlatform(*platform);
  d->SetBusinessName(*business);
  d->SetPushName(*push);
  if (!row.isNull(16)) {
    auto text = row.text(16);
    if (!text) return wrapScan(text.error());
    auto uuid = parseUUID(*text);
    if (!uuid) return wrapScan(uuid.error());
    d->FacebookUUID = *uuid;
  }
  auto lidTS = row.int64(17);
  if (!lidTS) return wrapScan(lidTS.error());
  d->SetLIDMigrationTimestamp(*lidTS);

  d->NoiseKey = util::keys::NewKeyPairFromPrivateKey(*noise);
  d->IdentityKey = util::keys::NewKeyPairFromPrivateKey(*identity);
  static_cast<util::keys::KeyPair&>(d->SignedPreKey) = util::keys::NewKeyPairFromPrivateKey(*spk);
  d->SignedPreKey.KeyID = static_cast<std::uint32_t>(*spkID);
  d->SignedPreKey.Signature = *spkSig;
  attachStores(*d);
  return d;
}

Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(const Context& ctx) {
  auto rows = db_->query(ctx, fmt::format("SELECT {} FROM parlo_device", kDeviceColumns));
  if (!rows) return fail(rows.error());
  std::vector<std::shared_ptr<Device>> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto d = scanDevice(row);
    if (!d) return fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<std::shared_ptr<Device>> Container::GetFirstDevice(const Context& ctx) {
  auto all = GetAllDevices(ctx);
  if (!all) return fail(all.error());
  if (all->empty()) return NewDevice();
  return all->front();
}

Result<std::shared_ptr<Device>> Container::GetDevice(const Context& ctx, const JID& jid) {
  auto row =
      db_->queryRow(ctx, fmt::format("SELECT {} FROM parlo_device WHERE jid=$1", kDeviceColumns), {jid.String()});
  if (!row) return fail(row.error());
  if (!*row) return std::shared_ptr<Device>();
  return scanDevice(**row);
}

Result<void> Container::PutDevice(const Context& ctx, Device& device) {
  const auto id = device.ID();
  if (!id) return fail(Error(ErrDeviceIDMustBeSet));
  const auto account = device.Account();
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  auto key = [](const auto& k) { return Bytes(k.begin(), k.end()); };
  const bool hasUUID = device.FacebookUUID != std::array<std::uint8_t, 16>{};
  std::vector<Value> args{
      id->String(),
      jidValue(device.LID()),
      static_cast<std::int64_t>(device.RegistrationID),
      key(device.NoiseKey.Priv),
      key(device.IdentityKey.Priv),
      key(device.SignedPreKey.Priv),
      static_cast<std::int64_t>(device.SignedPreKey.KeyID),
      device.SignedPreKey.Signature ? key(*device.SignedPreKey.Signature) : Bytes{},
      device.AdvSecretKey,
      account ? bytes(account->details()) : Bytes{},
      account ? bytes(account->accountsignature()) : Bytes{},
      account ? bytes(account->accountsignaturekey()) : Bytes{},
      account ? bytes(account->devicesignature()) : Bytes{},
      device.Platform(),
      device.BusinessName(),
      device.PushName(),
      hasUUID ? Value{uuidText(device.FacebookUUID)} : Value{},
      device.LIDMigrationTimestamp(),
  };
  auto r = db_->exec(ctx,
                     fmt::format("INSERT INTO parlo_device ({}) VALUES ({}) ON CONFLICT (jid) DO UPDATE SET "
                                 "lid=excluded.lid, platform=excluded.platform, business_name=excluded.business_name, "
                                 "push_name=excluded.push_name, lid_migration_ts=excluded.lid_migration_ts",
                                 kDeviceColumns, numberedParams(1, 18)),
                     std::move(args));
  if (!device.Initialized()) attachStores(device);
  if (!r) return fail(r.error());
  return util::ok();
}

Result<void> Container::DeleteDevice(const Context& ctx, Device& device) {
  const auto id = device.ID();
  if (!id) return fail(Error(ErrDeviceIDMustBeSet));
  auto r = db_->exec(ctx, "DELETE FROM parlo_device WHERE jid=$1", {id->String()});
  if (!r) return fail(r.error());
  return util::ok();
}

}  // namespace parlo::store::sqlstore
