#pragma once

// Lenient reads of answer nodes for the account queries: a value of another kind reads as
// empty, as the service's answers are read.
#include <string>
#include <string_view>
#include <variant>

#include "parlo/binary/node.h"

namespace parlo {

// The node's byte content as text; empty when the content is not bytes.
inline std::string contentText(const binary::Node& node) {
  if (const auto* b = std::get_if<binary::Bytes>(&node.Content)) return std::string(b->begin(), b->end());
  return {};
}

// The attribute when it holds an address; null otherwise.
inline const types::JID* jidAttr(const binary::Node& node, std::string_view name) {
  const auto* v = node.Attrs.Find(name);
  return v != nullptr ? std::get_if<types::JID>(v) : nullptr;
}

// The attribute when it holds a text; empty otherwise.
inline std::string textAttr(const binary::Node& node, std::string_view name) {
  const auto* v = node.Attrs.Find(name);
  const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  return s != nullptr ? *s : std::string();
}

}  // namespace parlo
