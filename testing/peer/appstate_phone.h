#pragma once

// The app-state part of a test account's primary phone (device 0), as the stand-in runs it:
// the phone holds every sync key of the account and answers what the account's other devices
// ask of it: the keys they miss (a key request, answered with a key share) and a collection
// whose patches no longer verify for them (a recovery request, answered with the collection's
// records in plain form, as the service's patches make it). A silent phone answers nothing.
// Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
#include "parlo/types/jid.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "testing/peer/appstate.h"
#include "testing/peer/senders.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace parlo::store::sqlstore {
class Container;
}

namespace meridian::testing::peer {

struct PhoneAppStateKey {
  parlo::util::Bytes id, data;
  int64_t timestamp = 0;
};

class AppStatePhone {
 public:
  explicit AppStatePhone(std::shared_ptr<AppStateCollections> collections);
  ~AppStatePhone();
  AppStatePhone(const AppStatePhone&) = delete;
  AppStatePhone& operator=(const AppStatePhone&) = delete;

  // Another key of the account (by phone number); a key id already held is left as it is.
  void AddKey(const std::string& number, PhoneAppStateKey key);
  std::vector<PhoneAppStateKey> Keys(const std::string& number) const;
  // Every account's keys, by phone number, to keep over a restart.
  std::map<std::string, std::vector<PhoneAppStateKey>> AllKeys() const;
  void SetSilent(const std::string& number, bool silent);

  // Hooked to the events of the account's phone device: answers its other devices' requests.
  void OnEvent(const std::shared_ptr<AccountSender>& phone, const parlo::Event& e);
  // Sends these keys to one other device of the account, as a peer message for it alone; the
  // message's id.
  static parlo::util::Result<std::string> ShareKeys(AccountSender& phone, const std::vector<PhoneAppStateKey>& keys,
                                                    const JID& device);
  // The collection as its patches at the service make it, with its version and summing hash.
  parlo::util::Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> Recovery(const std::string& number,
                                                                                           const std::string& name);
  // The recovery requests the account's phone got, answered or not, and those it answered.
  size_t RecoveryRequests(const std::string& number) const;
  size_t RecoveryAnswers(const std::string& number) const;

 private:
  void answerKeyRequest(AccountSender& phone, const std::string& number, const JID& asker,
                        const std::vector<std::string>& ids);
  void answerRecovery(AccountSender& phone, const std::string& number, const JID& asker, const std::string& requestID,
                      const std::string& name);

  const std::shared_ptr<AppStateCollections> collections_;
  mutable std::mutex mu_;
  struct Account {
    std::vector<PhoneAppStateKey> keys;
    bool silent = false;
    size_t recoveryRequests = 0;
    size_t recoveryAnswers = 0;
  };
  std::map<std::string, Account> accounts_;
  // Scratch devices that decode a collection for its recovery; one decode at a time.
  std::mutex decoding_;
  std::shared_ptr<parlo::store::sqlstore::Container> scratch_;
  int scratchDevices_ = 0;
};

// The writer sends a change whose patch MAC does not match, as a phone whose patch was
// spoilt on its way would: the service keeps the spoilt patch, while the writer itself holds
// the change as it meant it. Its stored state must be the service's latest version. The
// collection's new version.
parlo::util::Result<uint64_t> SendPatchWithBadMAC(AccountSender& writer, AppStateCollections& collections,
                                                  parlo::appstate::PatchInfo patch);

}  // namespace meridian::testing::peer
