#include <chrono>
#include <unordered_map>

#include "parlo/util/mutex.h"
#include "pkg/instance/repository.h"

namespace meridian::instance {

namespace {

using parlo::util::Result;

// Every authenticated request looks its instance up by token, and under steady load that
// round trip to the database was most of what such a request cost. Rows change through this
// repository only, so a row found by its token is kept until this process changes or deletes
// it; a change made behind the process's back (by hand, or by another process on the same
// database) is seen once the entry has aged past its lifetime. Only found rows are kept: an
// unknown token always asks the database, and a failed lookup is never remembered.
class tokenCachingRepository final : public InstanceRepository {
 public:
  tokenCachingRepository(std::unique_ptr<InstanceRepository> inner, TokenCacheOptions opts)
      : inner_(std::move(inner)), opts_(opts) {}

  Result<Instance> GetInstanceByToken(const std::string& token) override {
    const auto now = std::chrono::steady_clock::now();
    uint64_t generation;
    {
      parlo::util::MutexLock lk(mu_);
      if (auto it = byToken_.find(token); it != byToken_.end()) {
        if (now - it->second.at < opts_.lifetime) return it->second.instance;
        forget(it->second.instance.Id);
      }
      generation = generation_;
    }
    auto found = inner_->GetInstanceByToken(token);
    if (found) {
      parlo::util::MutexLock lk(mu_);
      // A change that finished while the row was being read may have made it stale: keep it
      // only when no change happened meanwhile.
      if (generation == generation_) {
        if (byToken_.size() >= opts_.maxEntries) {
          byToken_.clear();
          tokenById_.clear();
        }
        forget(found->Id);
        tokenById_[found->Id] = found->Token;
        byToken_[found->Token] = Entry{*found, now};
      }
    }
    return found;
  }

  Result<Instance> Create(Instance instance) override { return inner_->Create(std::move(instance)); }
  Result<void> Delete(const std::string& id) override { return changed(id, inner_->Delete(id)); }
  Result<AdvancedSettings> GetAdvancedSettings(const std::string& id) override {
    return inner_->GetAdvancedSettings(id);
  }
  Result<std::vector<Instance>> GetAll(const std::string& clientName) override { return inner_->GetAll(clientName); }
  Result<std::vector<Instance>> GetAllPage(const std::string& clientName, InstanceCursor& cursor,
                                           size_t limit) override {
    return inner_->GetAllPage(clientName, cursor, limit);
  }
  Result<std::vector<Instance>> GetAllConnectedInstances() override { return inner_->GetAllConnectedInstances(); }
  Result<std::vector<Instance>> GetAllConnectedInstancesByClientName(const std::string& clientName) override {
    return inner_->GetAllConnectedInstancesByClientName(clientName);
  }
  Result<Instance> GetConnectedInstanceByID(const std::string& id) override {
    return inner_->GetConnectedInstanceByID(id);
  }
  Result<Instance> GetInstanceByID(const std::string& id) override { return inner_->GetInstanceByID(id); }
  Result<Instance> GetInstanceByName(const std::string& name) override { return inner_->GetInstanceByName(name); }
  Result<void> UpdateAdvancedSettings(const std::string& id, const AdvancedSettings& s) override {
    return changed(id, inner_->UpdateAdvancedSettings(id, s));
  }
  Result<void> UpdateConnected(const std::string& id, bool connected, const std::string& reason) override {
    return changed(id, inner_->UpdateConnected(id, connected, reason));
  }
  Result<void> UpdateJid(const std::string& id, const std::string& jid) override {
    return changed(id, inner_->UpdateJid(id, jid));
  }
  Result<void> UpdateProxy(const std::string& id, const std::string& proxy) override {
    return changed(id, inner_->UpdateProxy(id, proxy));
  }
  Result<void> UpdateQrcode(const std::string& id, const std::string& qrcode) override {
    return changed(id, inner_->UpdateQrcode(id, qrcode));
  }
  Result<void> UpdateConnectSettings(const Instance& instance) override {
    return changed(instance.Id, inner_->UpdateConnectSettings(instance));
  }
  Result<void> UpdateEvents(const std::string& id, const std::string& events) override {
    return changed(id, inner_->UpdateEvents(id, events));
  }
  Result<void> UpdateConnectedFlag(const std::string& id, bool connected) override {
    return changed(id, inner_->UpdateConnectedFlag(id, connected));
  }
  Result<bool> ClaimClientName(const std::string& id, const std::string& clientName) override {
    return changed(id, inner_->ClaimClientName(id, clientName));
  }

 private:
  struct Entry {
    Instance instance;
    std::chrono::steady_clock::time_point at;
  };

  // After a change, whether it succeeded or not (a failed statement may still have been
  // applied before the connection broke), the instance's row is read afresh next time.
  template <class R>
  R changed(const std::string& id, R result) {
    parlo::util::MutexLock lk(mu_);
    ++generation_;
    forget(id);
    return result;
  }

  void forget(const std::string& id) REQUIRES(mu_) {
    auto it = tokenById_.find(id);
    if (it == tokenById_.end()) return;
    byToken_.erase(it->second);
    tokenById_.erase(it);
  }

  const std::unique_ptr<InstanceRepository> inner_;
  const TokenCacheOptions opts_;
  // State below is protected by mu_.
  parlo::util::Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, Entry> byToken_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> tokenById_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<InstanceRepository> NewTokenCachingRepository(std::unique_ptr<InstanceRepository> inner,
                                                              TokenCacheOptions opts) {
  return std::make_unique<tokenCachingRepository>(std::move(inner), opts);
}

}  // namespace meridian::instance
