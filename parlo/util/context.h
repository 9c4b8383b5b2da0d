#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "parlo/util/clock.h"
#include "parlo/util/error.h"

namespace parlo::util {

inline const ErrorCode ErrCanceled{"context canceled"};
inline const ErrorCode ErrDeadlineExceeded{"context deadline exceeded"};

// A typed key for Context values. Identity is the key object's address.
//   inline const ContextKey<Tx*> kTxKey{"transaction"};
template <class T>
struct ContextKey {
  std::string_view name;
};

namespace detail {
struct CancelState;
struct ContextState;
}  // namespace detail

// Unregisters a done-callback when destroyed. Move-only.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
  Registration(Registration&& o) noexcept : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();
  bool active() const { return id_ != 0; }

 private:
  std::weak_ptr<detail::CancelState> owner_;
  uint64_t id_ = 0;
};

// Cancellation, deadline and request-scoped values, passed first to every client operation.
// Copies share state; a default-constructed Context is the background context, which never
// ends.
class Context {
 public:
  Context() = default;
  static Context background() { return Context(); }

  // True once cancelled or past the deadline.
  bool done() const;
  // Why the context ended (ErrCanceled, ErrDeadlineExceeded or the cancel's own cause);
  // nothing while it is live.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;
  Clock& clock() const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return std::any_cast<T>(lookup(&key));
  }

  // Calls fn once when the context ends: right away on this thread when it already has,
  // otherwise on the thread that ends it. fn must be quick and must not block. The
  // callback is dropped when the Registration is.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  friend class ContextFactory;
  explicit Context(std::shared_ptr<const detail::ContextState> s) : state_(std::move(s)) {}
  const std::any* lookup(const void* key) const;

  std::shared_ptr<const detail::ContextState> state_;
};

// Ends a context made by withCancel/withDeadline/withTimeout. Copies end the same context;
// calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::weak_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;
  // Ends the context with a cause of the caller's choosing instead of ErrCanceled.
  void operator()(const Error& cause) const;

 private:
  std::weak_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);
// Deadlines of the returned context and of its descendants run on `clock`.
Context withClock(const Context& parent, Clock& clock);

class ContextFactory {
 public:
  static Context withValue(const Context& parent, const void* key, std::any value);
  static std::pair<Context, CancelFunc> withCancel(const Context& parent, std::optional<TimePoint> deadline);
  static Context withClock(const Context& parent, Clock& clock);
};

template <class T>
Context withValue(const Context& parent, const ContextKey<T>& key, T value) {
  return ContextFactory::withValue(parent, &key, std::any(std::move(value)));
}

}  // namespace parlo::util
