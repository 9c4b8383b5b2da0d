/*
 * Builds the payload a device presents when it connects, either to register a new companion or to
 * log in with an existing ID. Both kinds start from a copy of one process-wide template, which is
 * filled with defaults on first use and can be changed through the update functions.
 * GetClientPayload adds the device's own fields to its copy, so a template change affects payloads
 * built afterwards and leaves earlier ones alone.
 */
#include "parlo/store/client_payload.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "parlo/protoutil/wire.h"
#include "parlo/store/device.h"
#include "parlo/util/bytes.h"
#include "parlo/util/mutex.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo::store {

using util::fail;
using WAWebProtobufsWa6::ClientPayload;

std::string WAVersionContainer::String() const { return fmt::format("{}.{}.{}", primary, secondary, tertiary); }

// Digests the dotted text, not the three integers: the built-in version is hashed as
// "2.3000.1042386815". An MD5 digest is 16 bytes, which exactly fills the array.
std::array<std::uint8_t, 16> WAVersionContainer::Hash() const {
  const std::string text = String();
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

ClientPayload::UserAgent::AppVersion WAVersionContainer::ProtoAppVersion() const {
  ClientPayload::UserAgent::AppVersion v;
  v.set_primary(primary);
  v.set_secondary(secondary);
  v.set_tertiary(tertiary);
  return v;
}

namespace {

// One mutex guards both messages, while buildHash needs no lock because it is written only during
// construction.
struct Templates {
  util::Mutex mu;
  ClientPayload base GUARDED_BY(mu);
  WACompanionReg::DeviceProps props GUARDED_BY(mu);
  std::array<std::uint8_t, 16> buildHash{};  // set once, when made

  Templates() {
    auto* ua = base.mutable_useragent();
    ua->set_platform(ClientPayload::UserAgent::WEB);
    *ua->mutable_appversion() = BuiltInVersion.ProtoAppVersion();
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1");
    ua->set_releasechannel(ClientPayload::UserAgent::RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    base.mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
    base.set_connecttype(ClientPayload::WIFI_UNKNOWN);
    base.set_connectreason(ClientPayload::USER_ACTIVATED);

    props.set_os("parlo");
    auto* v = props.mutable_version();
    v->set_primary(0);
    v->set_secondary(1);
    v->set_tertiary(0);
    props.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
    props.set_requirefullsync(false);
    auto* h = props.mutable_historysyncconfig();
    h->set_storagequotamb(10240);
    h->set_inlineinitialpayloadine2eemsg(true);
    h->set_supportcallloghistory(true);
    h->set_supportbotuseragentchathistory(true);
    h->set_supportcagreactionsandpolls(true);
    h->set_supportbizhostedmsg(true);
    h->set_supportrecentsyncchunkmessagecounttuning(true);
    h->set_supporthostedgroupmsg(true);
    h->set_supportfbidbotchathistory(true);
    h->set_supportmessageassociation(true);
    h->set_supportgrouphistory(true);
    h->set_thumbnailsyncdayslimit(60);
    h->set_supportmanushistory(true);
    h->set_supporthatchhistory(true);
    buildHash = BuiltInVersion.Hash();
  }
};

// A function-local static is built on first call, and the language makes concurrent first callers
// wait until the constructor has finished; that is why the constructor can fill guarded fields
// without locking.
Templates& templates() {
  static Templates t;
  return t;
}

// Protobuf bytes fields take a std::string, hence the conversion; the value 5 in 3 bytes becomes
// 00 00 05.
std::string bigEndian(std::uint32_t v, size_t bytes) {
  const util::Bytes b = util::bigEndian(v, bytes);
  return std::string(b.begin(), b.end());
}

template <class A>
std::string str(const A& a) {
  return std::string(a.begin(), a.end());
}

}  // namespace

ClientPayload BaseClientPayload() {
  auto& t = templates();
  util::MutexLock lock(t.mu);
  return t.base;
}

// The callback runs with the lock held, and the device properties share that lock, so a slow
// callback holds up readers of both.
void UpdateBaseClientPayload(const std::function<void(ClientPayload&)>& change) {
  auto& t = templates();
  util::MutexLock lock(t.mu);
  change(t.base);
}

WACompanionReg::DeviceProps DeviceProps() {
  auto& t = templates();
  util::MutexLock lock(t.mu);
  return t.props;
}

void UpdateDeviceProps(const std::function<void(WACompanionReg::DeviceProps&)>& change) {
  auto& t = templates();
  util::MutexLock lock(t.mu);
  change(t.props);
}

Result<ClientPayload> Device::GetClientPayload() const {
  const auto id = ID();
  // No ID means the device isn't paired yet, so the payload carries its registration data and
  // public keys instead of a username.
  if (!id) {
    ClientPayload payload = BaseClientPayload();
    auto props = protoutil::marshal(DeviceProps());
    if (!props) return fail(util::Error::wrap("failed to marshal device props", props.error()));
    auto* reg = payload.mutable_devicepairingdata();
    reg->set_eregid(bigEndian(RegistrationID, 4));
    reg->set_ekeytype(std::string(1, static_cast<char>(util::keys::kDjbType)));
    reg->set_eident(str(IdentityKey.Pub));
    // The key ID travels in three bytes, so the mask keeps the low 24 bits: 0x01000002 is sent as
    // 00 00 02.
    reg->set_eskeyid(bigEndian(SignedPreKey.KeyID & 0xffffff, 3));
    reg->set_eskeyval(str(SignedPreKey.Pub));
    reg->set_eskeysig(SignedPreKey.Signature ? str(*SignedPreKey.Signature) : std::string());
    // Comes from BuiltInVersion, so changing the app version in the template does not change this
    // hash.
    reg->set_buildhash(str(templates().buildHash));
    reg->set_deviceprops(*props);
    payload.set_passive(false);
    payload.set_pull(false);
    return payload;
  }
  if (id->IsEmpty()) return fail(util::Error("GetClientPayload called with empty JID"));
  ClientPayload payload = BaseClientPayload();
  // UINT64_MAX from UserInt is sent as username 0.
  payload.set_username(id->UserInt() == UINT64_MAX ? 0 : id->UserInt());
  payload.set_device(id->Device);
  payload.set_passive(true);
  payload.set_pull(true);
  payload.set_liddbmigrated(true);
  // Keeps a value already put in the template through UpdateBaseClientPayload; 1 is only the
  // fallback.
  if (!payload.has_lc()) payload.set_lc(1);
  return payload;
}

}  // namespace parlo::store
