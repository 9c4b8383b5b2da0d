#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace parlo::util {

// The identity of a named error. Define one per fixed condition at namespace scope:
//
//   inline const ErrorCode ErrNotConnected{"websocket not connected"};
//
// and create errors from it with Error(ErrNotConnected). Identity is the object's address,
// so two codes with the same text are still different errors.
struct ErrorCode {
  std::string_view text;
};

// Extra typed data an error may carry (an IQ error's code, a disconnect reason). Callers
// look for it with Error::as<T>() through any amount of wrapping.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // Whether an error carrying this detail counts as an error carrying `target` under is().
  // By default only the same detail object does; typed errors with value equality (an IQ
  // error's code and text) override it.
  virtual bool matches(const ErrorDetail& target) const { return this == &target; }
};

// A failure as a value. Copying is cheap (shared, immutable chain). An error carries its
// full text, an optional cause it wraps, an optional identity and an optional detail.
class Error {
 public:
  explicit Error(std::string text);
  Error(const ErrorCode& code);  // NOLINT(google-explicit-constructor): named errors read best bare
  // A named error whose text differs from its code's default text.
  Error(const ErrorCode& code, std::string text);
  // A typed error: text plus detail that as<T>() finds.
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail);

  // "<context>: <cause text>", keeping `cause` reachable for is() and as().
  static Error wrap(std::string_view context, const Error& cause);
  // A whole text of the caller's choosing that still wraps `cause`.
  static Error withCause(std::string text, const Error& cause);
  // A named error that also wraps a cause: text "<code>: <cause>".
  static Error wrap(const ErrorCode& code, const Error& cause);
  // An error that is `outer` (its text, identity and detail) and also wraps `cause`.
  static Error pair(const Error& outer, const Error& cause);

  const std::string& message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // True when this error or any error it wraps has the given identity.
  bool is(const ErrorCode& code) const;
  // True when this error or any it wraps has the same identity as `other`'s outermost
  // named error; a typed `other` matches an error in the chain whose detail matches its
  // detail; other errors compare by object.
  bool is(const Error& other) const;

  // The innermost-first search for a detail of type T along the cause chain.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

  // The wrapped error, or nothing when this one wraps nothing.
  std::optional<Error> cause() const;

  const ErrorCode* code() const { return node_->code; }

 private:
  struct Node {
    std::string text;
    const ErrorCode* code = nullptr;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// A value or the Error that kept it from being made. Dropping one unread drops its failure
// unseen, so the compiler says so; a caller that means to ignore a failure writes (void) and why.
// tl::expected cannot carry the attribute itself: this class adds nothing else.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What tl::expected's own combinators (map, map_error, ...) return.
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

// `return fail(ErrX);` or `return fail(Error::wrap("failed to x", err));`
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The error of a failed Result with its text prefixed, for `return wrapped(r, "failed to x")`.
template <class T>
tl::unexpected<Error> wrapped(const Result<T>& r, std::string_view context) {
  return fail(Error::wrap(context, r.error()));
}

inline Result<void> ok() { return {}; }

}  // namespace parlo::util
