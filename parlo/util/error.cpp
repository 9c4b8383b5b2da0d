/*
 * Builds errors as linked nodes that don't change once made, each pointing at the node it wraps.
 * Wrapping puts a new node on top and shares the chain below it, and the searches walk from the
 * outermost node inwards.
 */
#include "parlo/util/error.h"

namespace parlo::util {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr, nullptr})) {}

Error::Error(const ErrorCode& code)
    : node_(std::make_shared<Node>(Node{std::string(code.text), &code, nullptr, nullptr})) {}

Error::Error(const ErrorCode& code, std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), &code, nullptr, nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, std::move(detail), nullptr})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The 2 is for the separator: "dial" over "timeout" gives "dial: timeout", 4 + 2 + 7 characters.
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr, cause.node_}));
}

Error Error::wrap(const ErrorCode& code, const Error& cause) {
  std::string text;
  text.append(code.text).append(": ").append(cause.message());
  return Error(std::make_shared<Node>(Node{std::move(text), &code, nullptr, cause.node_}));
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr, cause.node_}));
}

bool Error::is(const ErrorCode& code) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code == &code) return true;
  }
  return false;
}

Error Error::pair(const Error& outer, const Error& cause) {
  // The new cause takes the place of any that outer had; outer's own chain is not carried over.
  return Error(std::make_shared<Node>(Node{outer.node_->text, outer.node_->code, outer.node_->detail, cause.node_}));
}

bool Error::is(const Error& other) const {
  // A named target is compared by its code alone, whatever its text or detail.
  if (other.node_->code != nullptr) return is(*other.node_->code);
  const ErrorDetail* target = other.node_->detail.get();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Copies share one node, so an error with neither code nor detail matches its copies but not
    // another error with the same text.
    if (n == other.node_.get()) return true;
    if (target != nullptr && n->detail && n->detail->matches(*target)) return true;
  }
  return false;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

}  // namespace parlo::util
