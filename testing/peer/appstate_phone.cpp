/*
 * Plays the phone's side of app-state sync: it stores each account's sync keys, and it rebuilds a
 * collection from the service's patches when a linked device asks for that. OnEvent counts and
 * sorts the requests under mu_, then spawns answerKeyRequest or answerRecovery, which send their
 * answer to the asking device alone. Recovery replays the patches with the keys AddKey stored,
 * inside a scratch in-memory store guarded by decoding_. SendPatchWithBadMAC uses none of this
 * state; it works on a writer's own store and the collections at the service.
 */
#include "testing/peer/appstate_phone.h"

#include "parlo/appstate/appstate.h"
#include "parlo/internals.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/types/events/message.h"
#include "parlo/util/log/log.h"
#include "parlo/util/worker_pool.h"
#include "testing/linked_device.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAServerSync.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace meridian::testing::peer {

namespace E2E = WAWebProtobufsE2E;
namespace util = parlo::util;
using util::Error;
using util::fail;
using util::Result;

namespace {
// What the phone sends one device of its own account alone.
parlo::SendRequestExtra peerMessage() {
  parlo::SendRequestExtra extra;
  extra.Peer = true;
  return extra;
}

// A message for one device needs a session with it, which the phone, having linked the
// device, opens from the device's pre-keys as its fan-out to its own devices would: a message
// encrypted for the device and not sent does that (the device skips its place in the chain).
Result<void> openSession(AccountSender& phone, const JID& device) {
  auto opened = phone.Client().DangerousInternals().EncryptMessageForDevices(
      util::Context(), {device}, phone.Client().GenerateMessageID(), util::Bytes{0}, {}, {});
  // Only the error matters here: the encrypted one-byte payload is dropped, and the session it
  // opened is what the caller needs.
  if (!opened) return fail(opened.error());
  return {};
}
}  // namespace

AppStatePhone::AppStatePhone(std::shared_ptr<AppStateCollections> collections) : collections_(std::move(collections)) {}

AppStatePhone::~AppStatePhone() {
  // The scratch store exists only once Recovery has run, and a failure to close it is ignored.
  if (scratch_) (void)scratch_->Close();
}

void AppStatePhone::AddKey(const std::string& number, PhoneAppStateKey key) {
  std::lock_guard lk(mu_);
  // Indexing creates the account on first use, so no number has to be registered before its first
  // key.
  auto& keys = accounts_[number].keys;
  for (const auto& k : keys) {
    if (k.id == key.id) return;
  }
  keys.push_back(std::move(key));
}

std::vector<PhoneAppStateKey> AppStatePhone::Keys(const std::string& number) const {
  std::lock_guard lk(mu_);
  auto it = accounts_.find(number);
  return it == accounts_.end() ? std::vector<PhoneAppStateKey>{} : it->second.keys;
}

std::map<std::string, std::vector<PhoneAppStateKey>> AppStatePhone::AllKeys() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::vector<PhoneAppStateKey>> out;
  for (const auto& [number, account] : accounts_) {
    // SetSilent and OnEvent also create accounts, so an entry may hold no keys; such accounts are
    // left out.
    if (!account.keys.empty()) out[number] = account.keys;
  }
  return out;
}

void AppStatePhone::SetSilent(const std::string& number, bool silent) {
  std::lock_guard lk(mu_);
  accounts_[number].silent = silent;
}

size_t AppStatePhone::RecoveryRequests(const std::string& number) const {
  std::lock_guard lk(mu_);
  auto it = accounts_.find(number);
  return it == accounts_.end() ? 0 : it->second.recoveryRequests;
}

size_t AppStatePhone::RecoveryAnswers(const std::string& number) const {
  std::lock_guard lk(mu_);
  auto it = accounts_.find(number);
  return it == accounts_.end() ? 0 : it->second.recoveryAnswers;
}

Result<std::string> AppStatePhone::ShareKeys(AccountSender& phone, const std::vector<PhoneAppStateKey>& keys,
                                             const JID& device) {
  // Nothing to share counts as success with an empty id, and no message goes out. A key request
  // that names only unknown ids ends here.
  if (keys.empty()) return std::string();
  E2E::AppStateSyncKeyFingerprint fingerprint;
  fingerprint.set_rawid(1);
  fingerprint.set_currentindex(0);
  E2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  for (const auto& key : keys) {
    auto* k = pm->mutable_appstatesynckeyshare()->add_keys();
    k->mutable_keyid()->set_keyid(std::string(key.id.begin(), key.id.end()));
    k->mutable_keydata()->set_keydata(std::string(key.data.begin(), key.data.end()));
    *k->mutable_keydata()->mutable_fingerprint() = fingerprint;
    k->mutable_keydata()->set_timestamp(key.timestamp);
  }
  // One share at a time: the linking share and the answer to the key request a new device
  // sends at once must not both find no session and each take one of its pre-keys.
  static std::mutex sharing;
  // The mutex is static, so shares wait for each other across all accounts and AppStatePhone
  // objects. It is held until SendMessage returns, which keeps opening the session and using it
  // one step.
  std::lock_guard one(sharing);
  if (auto r = openSession(phone, device); !r) return fail(r.error());
  auto [resp, err] = phone.Client().SendMessage(util::Context(), device, msg, {peerMessage()});
  if (err) return fail(*err);
  return resp.ID;
}

void AppStatePhone::OnEvent(const std::shared_ptr<AccountSender>& phone, const parlo::Event& e) {
  const auto* m = std::any_cast<parlo::types::events::Message>(&e);
  // Device 0 is the phone itself, so its own messages are passed over, as is anything sent from
  // another account.
  if (m == nullptr || !m->Message || !m->Info.IsFromMe || m->Info.Sender.Device == 0) return;
  const auto& pm = m->Message->protocolmessage();
  const std::string number = phone->Device().User;
  {
    std::lock_guard lk(mu_);
    auto& account = accounts_[number];
    const bool recovery = pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                          E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY;
    // Counted before the silent check, so that a silent phone still shows how often it was asked.
    if (recovery) ++account.recoveryRequests;
    if (account.silent) return;
  }
  // The answers are messages of their own: they leave the phone's event handling at once.
  if (pm.type() == E2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    // The ids are copied out because the spawned task can run after this call has returned and the
    // event is gone.
    std::vector<std::string> ids;
    for (const auto& id : pm.appstatesynckeyrequest().keyids()) ids.push_back(id.keyid());
    // The task holds phone by shared pointer, so the sender stays alive until the answer has been
    // sent.
    util::spawn([this, phone, number, asker = m->Info.Sender, ids] { answerKeyRequest(*phone, number, asker, ids); });
  } else if (pm.type() == E2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE &&
             pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                 E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY) {
    const std::string name =
        pm.peerdataoperationrequestmessage().syncdcollectionfatalrecoveryrequest().collectionname();
    util::spawn([this, phone, number, asker = m->Info.Sender, id = m->Info.ID, name] {
      answerRecovery(*phone, number, asker, id, name);
    });
  }
}

// Collects the held keys whose id was asked for, in the order the phone holds them. Ids the phone
// lacks are skipped: holding A and B and asked for B and C, it shares B alone. Keys returns a
// copy, so mu_ is free during the sending.
void AppStatePhone::answerKeyRequest(AccountSender& phone, const std::string& number, const JID& asker,
                                     const std::vector<std::string>& ids) {
  std::vector<PhoneAppStateKey> found;
  for (const auto& key : Keys(number)) {
    for (const auto& id : ids) {
      if (id == std::string(key.id.begin(), key.id.end())) found.push_back(key);
    }
  }
  (void)ShareKeys(phone, found, asker);
}

// Parses every stored patch, decodes them all on a new scratch device, then folds the mutations
// into the records still live. It takes decoding_ and, through Keys, mu_ as well, so it must not
// be called with mu_ held.
Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> AppStatePhone::Recovery(const std::string& number,
                                                                                           const std::string& name) {
  const JID user = parlo::types::NewJID(number, parlo::types::DefaultUserServer);
  parlo::appstate::PatchList list;
  list.Name = name;
  for (const auto& raw : collections_->Patches(user, name)) {
    WAServerSync::SyncdPatch p;
    // One unreadable patch fails the whole recovery, since a state built without it would not
    // match the collection's version and hash.
    if (!p.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) return fail(Error("a stored patch is unreadable"));
    list.Patches.push_back(std::move(p));
  }
  std::lock_guard decoding(decoding_);
  if (!scratch_) {
    auto c = parlo::store::sqlstore::Container::New({}, "sqlite3", "file::memory:?_pragma=foreign_keys(1)");
    if (!c) return fail(c.error());
    scratch_ = *c;
  }
  // A device of its own for each decode: the collection is rebuilt from nothing.
  auto device = scratch_->NewDevice();
  // The counter goes up under decoding_, so the users run "91", "92" and so on, and no decode
  // meets rows left by an earlier one.
  JID id = parlo::types::NewJID("9" + std::to_string(++scratchDevices_), parlo::types::DefaultUserServer);
  device->SetID(id);
  device->SetAccount(testAccount());
  if (auto r = device->Save({}); !r) return fail(r.error());
  // Different patches may be encrypted with different keys, so all the account's keys go in, not
  // just the latest.
  for (const auto& key : Keys(number)) {
    if (auto r = device->AppStateKeys()->PutAppStateSyncKey({}, key.id, {key.data, {}, key.timestamp}); !r)
      return fail(r.error());
  }
  // The phone holds what was written; a patch whose MAC was spoilt on its way is read as meant.
  auto proc = parlo::appstate::Processor::NewProcessor(device, util::log::Noop());
  // The empty state makes the replay start at the first patch; the last argument turns off MAC
  // validation.
  auto decoded = proc->DecodePatches({}, list, {}, false);
  (void)device->Delete({});
  // Checked after the scratch device is deleted, so a failed decode does not leave its device
  // behind.
  if (!decoded) return fail(decoded.error());
  // The live records: the last SET of each index not removed after it, in first-set order.
  std::vector<util::Bytes> order;
  // The pointers lead into decoded->Mutations, so decoded must stay alive and unchanged until the
  // records are written.
  std::map<util::Bytes, const parlo::appstate::Mutation*> live;
  for (const auto& m : decoded->Mutations) {
    if (m.Operation == WAServerSync::SyncdMutation_SyncdOperation_REMOVE) {
      live.erase(m.IndexMAC);
      continue;
    }
    if (!live.count(m.IndexMAC)) order.push_back(m.IndexMAC);
    live[m.IndexMAC] = &m;
  }
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery out;
  out.mutable_version()->set_version(decoded->State.Version);
  out.set_collectionname(name);
  out.set_collectionlthash(std::string(decoded->State.Hash.begin(), decoded->State.Hash.end()));
  for (const auto& index : order) {
    auto it = live.find(index);
    // A removed index stays in order but not in live. SET a, SET b, SET a, REMOVE b gives the
    // order a, b, and only a is written, with its second value.
    if (it == live.end()) continue;
    const auto& m = *it->second;
    auto* rec = out.add_mutationrecords();
    rec->mutable_value()->set_index(parlo::appstate::marshalIndex(m.Index));
    if (m.Action) *rec->mutable_value()->mutable_value() = *m.Action;
    rec->mutable_value()->set_version(m.Version);
    rec->set_keyid(std::string(m.KeyID.begin(), m.KeyID.end()));
    rec->set_mac(std::string(m.ValueMAC.begin(), m.ValueMAC.end()));
  }
  return out;
}

// Rebuilds the collection and sends it uncompressed, under the request's message id so that the
// asker can match the two. If the rebuild fails, nothing is sent and the device gets no answer.
void AppStatePhone::answerRecovery(AccountSender& phone, const std::string& number, const JID& asker,
                                   const std::string& requestID, const std::string& name) {
  auto recovery = Recovery(number, name);
  if (!recovery) return;
  E2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  resp->set_stanzaid(requestID);
  auto* snapshot = resp->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
  snapshot->set_collectionsnapshot(recovery->SerializeAsString());
  snapshot->set_iscompressed(false);
  // The collection's records are for the device that lost it; the others hold their own.
  auto [sent, err] = phone.Client().SendMessage(util::Context(), asker, msg, {peerMessage()});
  // Only an answer that was really sent is counted; mu_ is taken after the send, not during it.
  if (err) return;
  std::lock_guard lk(mu_);
  ++accounts_[number].recoveryAnswers;
}

// Encodes the change once and uses it twice: a copy with an altered MAC goes to the service, and
// the good one is applied to the writer's store.
Result<uint64_t> SendPatchWithBadMAC(AccountSender& writer, AppStateCollections& collections,
                                     parlo::appstate::PatchInfo patch) {
  auto& store = *writer.Client().Store;
  auto held = store.AppState()->GetAppStateVersion({}, patch.Type);
  if (!held) return fail(held.error());
  // The patch is built on the held state, so that must be the service's latest. With both at
  // version 4, the append below returns 5; a writer still at 3 is refused.
  if (held->Version != collections.Version(writer.Device(), patch.Type))
    return fail(Error("the writer has not synced the collection's latest version"));
  auto latest = store.AppStateKeys()->GetLatestAppStateSyncKeyID({});
  if (!latest) return fail(latest.error());
  // The lookup can succeed and still find no key, so this is checked apart from the error above.
  if (!*latest) return fail(Error("the writer holds no app-state key"));
  const parlo::appstate::HashState state{held->Version, held->Hash};
  // A processor of its own: the writer's client keeps its own sync apart.
  auto proc = parlo::appstate::Processor::NewProcessor(writer.Client().Store, util::log::Noop());
  auto encoded = proc->EncodePatch({}, **latest, state, patch);
  if (!encoded) return fail(encoded.error());
  WAServerSync::SyncdPatch good;
  if (!good.ParseFromArray(encoded->data(), static_cast<int>(encoded->size())))
    return fail(Error("the encoded patch is unreadable"));
  WAServerSync::SyncdPatch spoilt = good;
  // Flipping the lowest bit of the last byte always changes the MAC and keeps its length, so the
  // patch still parses.
  spoilt.mutable_patchmac()->back() ^= 1;
  const uint64_t version =
      collections.AppendPatch(writer.Device(), patch.Type, util::toBytes(spoilt.SerializeAsString()));
  // The good copy takes the version the service gave the spoilt one, so the writer and the service
  // agree on the number.
  good.mutable_version()->set_version(version);
  parlo::appstate::PatchList list;
  list.Name = patch.Type;
  list.Patches.push_back(std::move(good));
  // Stored by the writer before the announcement, so its own sync never meets the spoilt copy.
  auto applied = proc->DecodePatches({}, list, state, true);
  // Announced even if applying failed, because the service already holds the patch; the error is
  // returned afterwards.
  collections.Announce(writer.Device(), patch.Type);
  if (!applied) return fail(applied.error());
  return version;
}

}  // namespace meridian::testing::peer
