#pragma once

// What the stand-in keeps in its folder across restarts, so that the devices linked to it log
// in again and reach each other: the service's keys, port and TLS certificates, the phones of
// the test accounts with their devices and keys, the device lists and names of the accounts,
// the pre-keys the devices uploaded, the accounts' app-state keys and collections. Groups,
// privacy settings, uploaded media and undelivered messages are not kept.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "parlo/types/jid.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "parlo/util/keys.h"
#include "testing/peer/accounts.h"
#include "testing/peer/relay.h"
#include "testing/peer/test_ca.h"

namespace meridian::testing::peer {

struct KeptState {
  uint16_t port = 0;
  std::optional<parlo::util::keys::KeyPair> rootKey, staticKey;
  std::optional<TestCertificates> certificates, mediaCertificates;
  // The phone of a test account (device 0): its identity key, the next companion device
  // number and, from a folder an earlier version wrote, the companion device that version ran
  // in the phone's place (0: none), which is dropped.
  struct Phone {
    std::string number;
    parlo::util::keys::KeyPair key;
    uint16_t nextDevice = 1;
    uint16_t formerPhoneDevice = 0;
  };
  std::vector<Phone> phones;
  // The devices that finished linking (or that the stand-in runs), which may log in.
  struct LinkedDevice {
    parlo::types::JID jid, lid;
  };
  std::vector<LinkedDevice> devices;
  std::vector<Account> accounts;
  std::vector<RelayKeys> keys;
  struct AppStateKey {
    std::string number;
    parlo::util::Bytes id, data;
    int64_t timestamp = 0;
  };
  std::vector<AppStateKey> appStateKeys;
  // The app-state collections: per account phone user and collection name, the patches in
  // the order they were taken.
  struct Collection {
    std::string user, name;
    std::vector<parlo::util::Bytes> patches;
  };
  std::vector<Collection> appState;
};

// The state kept in the file; an empty one when there is no file yet.
parlo::util::Result<KeptState> LoadKeptState(const std::filesystem::path& file);
// Writes the state whole (a new file put in place), readable by its owner only: it holds keys.
parlo::util::Result<void> SaveKeptState(const std::filesystem::path& file, const KeptState& state);

// The devices' pre-keys make most of the state and change with every upload and fetch: they
// are kept apart from the state file, in a journal of those changes (one JSON line each), so
// that keeping a change costs the change and not every device's keys again.
// Applies the journal's changes in order to keys (no journal: none). A last line cut short,
// an append a kill stopped half-way, is left out; any other damage refuses the journal.
parlo::util::Result<void> ApplyKeyJournal(const std::filesystem::path& file, std::vector<RelayKeys>& keys);
// Appends the changes and waits until they are on disk.
parlo::util::Result<void> AppendKeyJournal(const std::filesystem::path& file,
                                           const std::vector<RelayKeysChange>& changes);
// Writes the journal anew (a new file put in place), one record per device with its keys.
parlo::util::Result<void> RewriteKeyJournal(const std::filesystem::path& file, const std::vector<RelayKeys>& keys);

}  // namespace meridian::testing::peer
