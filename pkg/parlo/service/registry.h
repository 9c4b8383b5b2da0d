#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "parlo/util/channel.h"
#include "pkg/parlo/service/client.h"

namespace meridian::parlo_service {

// The live client and the stop channel of each instance id, shared by the runtime and every
// service. One lock guards both maps; it is never held across a wait or a client call, so
// callers get copies of the entries.
class Registries {
 public:
  using StopChannel = parlo::util::Channel<bool>;

  std::shared_ptr<InstanceClient> client(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = clientPointer_.find(id);
    return it == clientPointer_.end() ? nullptr : it->second;
  }
  void setClient(const std::string& id, std::shared_ptr<InstanceClient> c) {
    std::lock_guard lk(mu_);
    clientPointer_[id] = std::move(c);
  }
  void removeClient(const std::string& id) {
    std::lock_guard lk(mu_);
    clientPointer_.erase(id);
  }
  // Removes the id's client only while it is still `c`: a task that outlived its instance
  // must not remove the client of a newer task.
  void removeClientIf(const std::string& id, const InstanceClient* c) {
    std::lock_guard lk(mu_);
    auto it = clientPointer_.find(id);
    if (it != clientPointer_.end() && it->second.get() == c) clientPointer_.erase(it);
  }

  std::optional<StopChannel> stopChannel(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = killChannel_.find(id);
    if (it == killChannel_.end()) return std::nullopt;
    return it->second;
  }
  // A new unbuffered stop channel for the id, replacing any earlier one.
  StopChannel registerStopChannel(const std::string& id) {
    std::lock_guard lk(mu_);
    StopChannel ch(0);
    killChannel_.insert_or_assign(id, ch);
    return ch;
  }
  // Removes the id's channel and returns it.
  std::optional<StopChannel> removeStopChannel(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = killChannel_.find(id);
    if (it == killChannel_.end()) return std::nullopt;
    StopChannel ch = it->second;
    killChannel_.erase(it);
    return ch;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<InstanceClient>> clientPointer_;
  std::map<std::string, StopChannel> killChannel_;
};

}  // namespace meridian::parlo_service
