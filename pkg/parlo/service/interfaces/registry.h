#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/util/channel.h"
#include "parlo/util/context.h"
#include "parlo/util/mutex.h"
#include "parlo/util/ring_queue.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/parlo/service/interfaces/client.h"

namespace meridian::parlo_service {

class MyClient;

// The stop signal of one instance's client task. A raise is a rendezvous: it is taken by a
// task blocked in receive() or by the one-shot listener a running task attached, and the
// raiser learns whether anyone took it. A listener lets a waiting task hold no thread. A
// StopChannel is a handle: copies share one signal.
class StopChannel {
 public:
  // Called once, with closed = true when the channel was closed instead of raised. It runs on
  // the raising (or closing) thread and must not block.
  using Listener = std::function<void(bool closed)>;

  StopChannel() : s_(std::make_shared<Shared>()) {}

  // Waits until a receiver or listener takes the value, or ctx ends (its error), or the channel
  // closes (ErrChannelClosed).
  parlo::util::Result<void> send(const parlo::util::Context& ctx, bool v) {
    auto reg = ctx.onDone([weak = std::weak_ptr<Shared>(s_)] {
      if (auto s = weak.lock()) {
        { parlo::util::MutexLock lk(s->mu); }
        s->cv.notify_all();
      }
    });
    parlo::util::MutexLock lk(s_->mu);
    for (;;) {
      if (s_->closed) return parlo::util::fail(parlo::util::Error(parlo::util::ErrChannelClosed));
      if (offerLocked(lk, v)) return {};
      if (ctx.done()) return parlo::util::fail(*ctx.err());
      s_->cv.wait(lk);
    }
  }
  // Never waits: false when closed or when nobody is there to take the value.
  bool trySend(bool v) {
    parlo::util::MutexLock lk(s_->mu);
    return !s_->closed && offerLocked(lk, v);
  }

  // Blocks until a value arrives; nothing once the channel is closed.
  std::optional<bool> receive() {
    auto r = receive(parlo::util::Context());
    if (!r) return std::nullopt;
    return *r;
  }
  parlo::util::Result<bool> receive(const parlo::util::Context& ctx) {
    auto reg = ctx.onDone([weak = std::weak_ptr<Shared>(s_)] {
      if (auto s = weak.lock()) {
        { parlo::util::MutexLock lk(s->mu); }
        s->cv.notify_all();
      }
    });
    parlo::util::MutexLock lk(s_->mu);
    ++s_->receivers;
    s_->cv.notify_all();
    for (;;) {
      if (!s_->handed.empty()) {
        const bool v = s_->handed.front();
        s_->handed.pop_front();
        --s_->receivers;
        return v;
      }
      std::optional<parlo::util::Error> e;
      if (s_->closed) {
        e = parlo::util::Error(parlo::util::ErrChannelClosed);
      } else if (ctx.done()) {
        e = *ctx.err();
      }
      if (e) {
        --s_->receivers;
        return parlo::util::fail(*e);
      }
      s_->cv.wait(lk);
    }
  }

  // Attaches a one-shot listener; the next raise or the close goes to it. A closed channel
  // calls it at once. Returns the handle that detaches it.
  uint64_t listen(Listener fn) {
    parlo::util::MutexLock lk(s_->mu);
    const uint64_t id = ++s_->nextListener;
    if (s_->closed) {
      lk.unlock();
      fn(true);
      return id;
    }
    s_->listeners.emplace(id, std::move(fn));
    lk.unlock();
    s_->cv.notify_all();
    return id;
  }
  // The listener, when it was still attached (it will not be called any more).
  std::optional<Listener> unlisten(uint64_t id) {
    parlo::util::MutexLock lk(s_->mu);
    auto it = s_->listeners.find(id);
    if (it == s_->listeners.end()) return std::nullopt;
    Listener fn = std::move(it->second);
    s_->listeners.erase(it);
    return fn;
  }

  // Idempotent. Attached listeners hear of it.
  void close() {
    std::map<uint64_t, Listener> listeners;
    {
      parlo::util::MutexLock lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      listeners.swap(s_->listeners);
    }
    s_->cv.notify_all();
    for (auto& [id, fn] : listeners) fn(true);
  }
  bool closed() const {
    parlo::util::MutexLock lk(s_->mu);
    return s_->closed;
  }
  bool operator==(const StopChannel& o) const { return s_ == o.s_; }

 private:
  struct Shared {
    parlo::util::Mutex mu;
    parlo::util::CondVar cv;
    bool closed GUARDED_BY(mu) = false;
    size_t receivers GUARDED_BY(mu) = 0;                 // inside receive()
    parlo::util::RingQueue<bool> handed GUARDED_BY(mu);  // values given to receivers and not yet picked up
    std::map<uint64_t, Listener> listeners GUARDED_BY(mu);
    uint64_t nextListener GUARDED_BY(mu) = 0;
  };

  // Hands v to a listener (first) or a waiting receiver; false when there is none. Unlocks
  // before a listener runs and takes lk again after, which the analysis cannot follow through a
  // reference.
  bool offerLocked(parlo::util::MutexLock& lk, bool v) REQUIRES(s_->mu) NO_THREAD_SAFETY_ANALYSIS {
    if (!s_->listeners.empty()) {
      Listener fn = std::move(s_->listeners.begin()->second);
      s_->listeners.erase(s_->listeners.begin());
      lk.unlock();
      fn(false);
      lk.lock();
      return true;
    }
    if (s_->receivers > s_->handed.size()) {
      s_->handed.push_back(v);
      s_->cv.notify_all();
      return true;
    }
    return false;
  }

  std::shared_ptr<Shared> s_;
};

// Why a client task stopped waiting (Redial: the time came for the next connect of a run
// that found the service unreachable).
enum class StopReason { Raised, Closed, Retired, Redial };

// All the live state of one instance.
struct InstanceRecord {
  std::shared_ptr<InstanceClient> client;
  std::optional<StopChannel> stop;
  // The event-handler state of the running client.
  std::shared_ptr<MyClient> myClient;
  // The generation of the client task owning the instance (0: none).
  uint64_t task = 0;
  // While the owning task waits for its stop signal: the channel it listens on, its listener
  // there, and how it is told it stopped.
  struct Wait {
    StopChannel channel;
    uint64_t listener = 0;
    std::function<void(StopReason)> stopped;
  };
  std::optional<Wait> wait;
  // Ends the owning task's connection, a connect still in progress included (a dial may take
  // its whole time-out): a retired task must not log in with the instance's device.
  std::function<void()> cancelRun;
  // The always-online task (generation 0: none) and how it is stopped.
  uint64_t presence = 0;
  std::function<void()> stopPresence;

  bool empty() const { return !client && !stop && !myClient && task == 0 && !wait && !cancelRun && presence == 0; }
};

// The live state of every instance, shared by the runtime and every service: one record per
// instance id under one lock. The lock is never held across a wait or a client call, so
// callers get copies of the entries. The live client and the stop channel of an id are views
// of its record.
class Registries {
 public:
  // Runs f on the id's record under the lock and returns what it returns; a record left empty
  // is dropped. f must not wait or call into a client.
  template <class F>
  auto with(const std::string& id, F&& f) {
    parlo::util::MutexLock lk(mu_);
    auto [it, added] = records_.try_emplace(id);
    struct Sweep {
      std::map<std::string, InstanceRecord>& m;
      std::map<std::string, InstanceRecord>::iterator it;
      ~Sweep() {
        if (it->second.empty()) m.erase(it);
      }
    } sweep{records_, it};
    return f(it->second);
  }
  std::shared_ptr<InstanceClient> client(const std::string& id) const {
    parlo::util::MutexLock lk(mu_);
    auto r = find(id);
    return r != nullptr ? r->client : nullptr;
  }
  void setClient(const std::string& id, std::shared_ptr<InstanceClient> c) {
    with(id, [&](InstanceRecord& r) { r.client = std::move(c); });
  }
  void removeClient(const std::string& id) {
    with(id, [&](InstanceRecord& r) { r.client.reset(); });
  }
  // Removes the id's client only while it is still `c`: a task that outlived its instance
  // must not remove the client of a newer task.
  void removeClientIf(const std::string& id, const InstanceClient* c) {
    with(id, [&](InstanceRecord& r) {
      if (r.client.get() == c) r.client.reset();
    });
  }

  std::optional<StopChannel> stopChannel(const std::string& id) const {
    parlo::util::MutexLock lk(mu_);
    auto r = find(id);
    return r != nullptr ? r->stop : std::nullopt;
  }
  // A new stop channel for the id, replacing any earlier one. A task waiting on the earlier
  // one moves to it.
  StopChannel registerStopChannel(const std::string& id) {
    StopChannel ch;
    with(id, [&](InstanceRecord& r) {
      r.stop = ch;
      if (r.wait && !(r.wait->channel == ch)) {
        if (auto fn = r.wait->channel.unlisten(r.wait->listener)) {
          r.wait->channel = ch;
          r.wait->listener = ch.listen(std::move(*fn));
        }
      }
    });
    return ch;
  }
  // Removes the id's channel and returns it. A task waiting on it keeps listening there.
  std::optional<StopChannel> removeStopChannel(const std::string& id) {
    std::optional<StopChannel> ch;
    with(id, [&](InstanceRecord& r) { ch = std::exchange(r.stop, std::nullopt); });
    return ch;
  }

  // The live client of every instance that has one.
  std::vector<std::shared_ptr<InstanceClient>> clients() const {
    parlo::util::MutexLock lk(mu_);
    std::vector<std::shared_ptr<InstanceClient>> out;
    for (const auto& [id, r] : records_)
      if (r.client) out.push_back(r.client);
    return out;
  }

  // A fresh generation for a task of any instance.
  uint64_t nextGeneration() {
    parlo::util::MutexLock lk(mu_);
    return ++generation_;
  }

 private:
  const InstanceRecord* find(const std::string& id) const REQUIRES(mu_) {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
  }

  mutable parlo::util::Mutex mu_;
  std::map<std::string, InstanceRecord> records_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

// The lookup of the clients registered in `registries`, as the send and message services take
// it: the registered object itself, so that a lookup allocates nothing.
inline ClientPointer RegistryClients(Registries& registries) {
  return [&registries](const std::string& instanceId) { return registries.client(instanceId); };
}

}  // namespace meridian::parlo_service
