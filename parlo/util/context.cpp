/*
 * Keeps contexts as a chain of nodes pointing to their parents, with the state that changes, ended
 * or not and why, held apart in a CancelState. Value and clock nodes share the CancelState of the
 * nearest cancellable ancestor, while withCancel makes a new one and registers a callback on the
 * parent's. Ending a node runs its callbacks, so the end travels down to descendants and not up.
 * The links made here from parent, clock and CancelFunc to a node are weak, so they don't keep it
 * alive.
 */
#include "parlo/util/context.h"

#include <map>
#include <vector>

#include "parlo/util/mutex.h"

namespace parlo::util {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  Mutex mu;
  std::atomic<bool> done{false};
  std::optional<Error> err GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Ids start at 1 because 0 stands for no registration.
  uint64_t nextId GUARDED_BY(mu) = 1;
  Registration parentReg;
  Timer timer;

  ~CancelState() { timer.cancel(); }

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    Registration reg;
    Timer t;
    {
      MutexLock lk(mu);
      // The first caller past this check takes the callbacks, so later or concurrent calls neither
      // run them again nor replace the reason.
      if (done.load(std::memory_order_relaxed)) return;
      err = why;
      done.store(true, std::memory_order_release);
      run.swap(callbacks);
      reg = std::move(parentReg);
      t = std::move(timer);
    }
    t.cancel();
    // The registration on the parent is no longer needed once this node has ended.
    reg.reset();
    // Runs without mu held: a child's cancel() drops its registration on this node, and remove()
    // takes this same mu.
    for (auto& [id, fn] : run) fn();
  }

  // Keeps what binds this node to its parent and clock, unless it has ended already.
  void attach(Registration reg, Timer t) {
    {
      MutexLock lk(mu);
      if (!done.load(std::memory_order_relaxed)) {
        if (reg.active()) parentReg = std::move(reg);
        if (t.active()) timer = std::move(t);
        return;
      }
    }
    // The node had already ended, so the timer has nothing left to do; reg unregisters itself when
    // it goes out of scope.
    t.cancel();
  }

  // 0 when already done (fn has then been run here).
  uint64_t add(std::function<void()> fn) {
    {
      MutexLock lk(mu);
      if (!done.load(std::memory_order_relaxed)) {
        uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(uint64_t id) {
    MutexLock lk(mu);
    callbacks.erase(id);
  }

  std::optional<Error> error() {
    // A live context answers without the lock. cancel() sets err before done, so a reader that
    // sees done finds the reason in place.
    if (!done.load(std::memory_order_acquire)) return std::nullopt;
    MutexLock lk(mu);
    return err;
  }
};

struct ContextState {
  std::shared_ptr<const ContextState> parent;
  // The nearest cancellable node, this one or an ancestor; null below the background.
  std::shared_ptr<CancelState> canceller;
  std::optional<TimePoint> deadline;
  Clock* clock = nullptr;
  const void* key = nullptr;
  std::any value;
};

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Drops the callback held so far before taking over the other one. The source is left with id
    // 0, so its destructor unregisters nothing.
    reset();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::reset() {
  if (id_ != 0) {
    if (auto s = owner_.lock()) s->remove(id_);
    id_ = 0;
  }
  owner_.reset();
}

bool Context::done() const {
  return state_ && state_->canceller && state_->canceller->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::err() const {
  if (!state_ || !state_->canceller) return std::nullopt;
  return state_->canceller->error();
}

std::optional<TimePoint> Context::deadline() const { return state_ ? state_->deadline : std::nullopt; }

Clock& Context::clock() const { return state_ && state_->clock ? *state_->clock : Clock::real(); }

Registration Context::onDone(std::function<void()> fn) const {
  if (!state_ || !state_->canceller) return {};  // never ends
  uint64_t id = state_->canceller->add(std::move(fn));
  if (id == 0) return {};
  return Registration(state_->canceller, id);
}

const std::any* Context::lookup(const void* key) const {
  // Walks from the newest node upwards, so an inner value hides an outer one under the same key.
  // Nodes without a value have a null key, which no ContextKey's address equals.
  for (const detail::ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const { (*this)(Error(ErrCanceled)); }

void CancelFunc::operator()(const Error& cause) const {
  if (auto s = state_.lock()) s->cancel(cause);
}

Context ContextFactory::withValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<detail::ContextState>();
  s->parent = parent.state_;
  if (parent.state_) {
    s->canceller = parent.state_->canceller;
    s->deadline = parent.state_->deadline;
    s->clock = parent.state_->clock;
  }
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

Context ContextFactory::withClock(const Context& parent, Clock& clock) {
  Context c = withValue(parent, nullptr, {});
  // The node was made one line above and no other context shares it yet, so it can still be
  // changed.
  auto s = std::const_pointer_cast<detail::ContextState>(c.state_);
  s->clock = &clock;
  return c;
}

std::pair<Context, CancelFunc> ContextFactory::withCancel(const Context& parent, std::optional<TimePoint> deadline) {
  auto cs = std::make_shared<detail::CancelState>();
  auto s = std::make_shared<detail::ContextState>();
  s->parent = parent.state_;
  s->canceller = cs;
  if (parent.state_) {
    s->clock = parent.state_->clock;
    s->deadline = parent.state_->deadline;
  }
  Clock& clock = s->clock ? *s->clock : Clock::real();
  // A later or equal deadline needs no timer. With the parent at 10s, a child asking for 60s keeps
  // 10s and ends through the parent, while one asking for 5s gets its own timer.
  bool ownDeadline = deadline && (!s->deadline || *deadline < *s->deadline);
  if (ownDeadline) s->deadline = deadline;

  Context ctx(s);
  std::weak_ptr<detail::CancelState> weak = cs;
  if (parent.state_ && parent.state_->canceller) {
    // Weak because the parent itself stores the callback, and a strong pointer would make it own
    // itself. If the parent has already ended, onDone runs the callback at once and this node is
    // done before attach() is reached.
    std::weak_ptr<detail::CancelState> parentWeak = parent.state_->canceller;
    // Ends this node when the parent ends, with the parent's reason.
    cs->attach(parent.onDone([weak, parentWeak] {
      auto p = parentWeak.lock();
      auto c = weak.lock();
      if (!c) return;
      std::optional<Error> why = p ? p->error() : std::nullopt;
      c->cancel(why ? *why : Error(ErrCanceled));
    }),
               Timer());
  }
  if (ownDeadline) {
    // A deadline already reached ends the node before the caller gets it. If the parent ended it
    // above, this cancel changes nothing and the parent's reason stays.
    if (clock.now() >= *deadline) {
      cs->cancel(Error(ErrDeadlineExceeded));
    } else {
      cs->attach(Registration(), clock.schedule(*deadline, [weak] {
        if (auto c = weak.lock()) c->cancel(Error(ErrDeadlineExceeded));
      }));
    }
  }
  return {std::move(ctx), CancelFunc(weak)};
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return ContextFactory::withCancel(parent, std::nullopt);
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline) {
  return ContextFactory::withCancel(parent, deadline);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout) {
  // Counts from the parent's clock, which is also the one the deadline timer runs on.
  return ContextFactory::withCancel(parent, parent.clock().now() + timeout);
}

Context withClock(const Context& parent, Clock& clock) { return ContextFactory::withClock(parent, clock); }

}  // namespace parlo::util
