#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "parlo/util/error.h"
#include "pkg/database/pool.h"
#include "pkg/instance/model.h"

namespace meridian::instance {

inline const parlo::util::ErrorCode ErrRecordNotFound{"record not found"};
// Create refuses a token or an id that another instance already has.
inline const parlo::util::ErrorCode ErrTokenInUse{"token already in use by another instance"};
inline const parlo::util::ErrorCode ErrInstanceIdInUse{"instanceId already in use by another instance"};

// "invalid UUID format: <reason>" unless the id reads as a UUID (canonical, 32 hex digits,
// in braces or behind "urn:uuid:").
parlo::util::Result<void> checkUUID(const std::string& id);

// A new random (version 4) UUID in canonical lower-case form.
std::string newUUID();

// The only code that reads and writes the table instances. Every update writes only the
// columns its operation changes and never brings back a row that was deleted meanwhile.
// Where a listing by pages goes on: after the last row handed out. A default one starts it.
struct InstanceCursor {
  // The last row's creation time as the database writes it, and its id; empty at the start.
  std::string createdAt;
  std::string id;
  // Rows without a creation time come last, by id; true once the listing is among them.
  bool undated = false;
};

class InstanceRepository {
 public:
  virtual ~InstanceRepository() = default;

  virtual parlo::util::Result<Instance> Create(Instance instance) = 0;
  // The instance, its labels and its messages, in one transaction.
  virtual parlo::util::Result<void> Delete(const std::string& id) = 0;
  virtual parlo::util::Result<AdvancedSettings> GetAdvancedSettings(const std::string& id) = 0;
  virtual parlo::util::Result<std::vector<Instance>> GetAll(const std::string& clientName) = 0;
  // GetAll's listing a page at a time: its next rows (at most limit), in its order, moving the
  // cursor past them; fewer than limit once the listing has come to its end.
  virtual parlo::util::Result<std::vector<Instance>> GetAllPage(const std::string& clientName, InstanceCursor& cursor,
                                                                size_t limit) = 0;
  virtual parlo::util::Result<std::vector<Instance>> GetAllConnectedInstances() = 0;
  virtual parlo::util::Result<std::vector<Instance>> GetAllConnectedInstancesByClientName(
      const std::string& clientName) = 0;
  virtual parlo::util::Result<Instance> GetConnectedInstanceByID(const std::string& id) = 0;
  virtual parlo::util::Result<Instance> GetInstanceByID(const std::string& id) = 0;
  virtual parlo::util::Result<Instance> GetInstanceByName(const std::string& name) = 0;
  virtual parlo::util::Result<Instance> GetInstanceByToken(const std::string& token) = 0;
  virtual parlo::util::Result<void> UpdateAdvancedSettings(const std::string& id, const AdvancedSettings& s) = 0;
  virtual parlo::util::Result<void> UpdateConnected(const std::string& id, bool connected,
                                                    const std::string& reason) = 0;
  virtual parlo::util::Result<void> UpdateJid(const std::string& id, const std::string& jid) = 0;
  virtual parlo::util::Result<void> UpdateProxy(const std::string& id, const std::string& proxy) = 0;
  virtual parlo::util::Result<void> UpdateQrcode(const std::string& id, const std::string& qrcode) = 0;
  // What a connection request changes: the subscribed events, the webhook and the three
  // delivery switches.
  virtual parlo::util::Result<void> UpdateConnectSettings(const Instance& instance) = 0;
  virtual parlo::util::Result<void> UpdateEvents(const std::string& id, const std::string& events) = 0;
  // The connection flag alone, leaving the stored reason as it is.
  virtual parlo::util::Result<void> UpdateConnectedFlag(const std::string& id, bool connected) = 0;
  // Makes clientName the instance's owner in one conditional update, where its stored client
  // name is empty or already clientName: true when the row is then this owner's, false when
  // another process holds it (or the row is gone). Two processes claiming at once cannot both
  // win.
  virtual parlo::util::Result<bool> ClaimClientName(const std::string& id, const std::string& clientName) = 0;
};

std::unique_ptr<InstanceRepository> NewInstanceRepository(std::shared_ptr<database::Pool> db);

// Whether this process (clientName) may run the instance's client, asked before it starts: a
// named process first claims an instance whose stored client name is empty (ClaimClientName),
// so that one device never runs in two processes; an instance another process holds, or that
// another process claimed first, is refused as checkClientOwner refuses it, naming the owner.
// `i` then carries the stored owner.
parlo::util::Result<void> claimClient(InstanceRepository& repo, const std::string& clientName, Instance& i);

struct TokenCacheOptions {
  // How long a row found by its token answers without the database.
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(5);
  // Past this many rows the cache starts afresh, so its memory stays bounded.
  size_t maxEntries = 20000;
};

// inner, with the rows found by token kept in memory until this repository changes or
// deletes them, or they age past their lifetime.
std::unique_ptr<InstanceRepository> NewTokenCachingRepository(std::unique_ptr<InstanceRepository> inner,
                                                              TokenCacheOptions opts = {});

}  // namespace meridian::instance
