#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "parlo/binary/node.h"
#include "parlo/util/error.h"

namespace parlo::binary {

inline const util::ErrorCode ErrInvalidType{"unsupported payload type"};
inline const util::ErrorCode ErrInvalidJIDType{"invalid JID type"};
inline const util::ErrorCode ErrInvalidNode{"invalid node"};
inline const util::ErrorCode ErrInvalidToken{"invalid token with tag"};
inline const util::ErrorCode ErrNonStringKey{"non-string key"};
// The node data ended in the middle of a value.
inline const util::ErrorCode ErrEOF{"EOF"};
// An outside payload went past one of the Limits.
inline const util::ErrorCode ErrLimitExceeded{"limit exceeded"};

// Bounds on outside input. Real traffic stays far below them; they stop a hostile or broken
// peer from making the decoder recurse or allocate without end.
struct Limits {
  std::size_t maxDepth = 128;                      // nested child lists
  std::size_t maxInflatedSize = 64 * 1024 * 1024;  // bytes of one inflated payload
};

// Detail of the error "%d leftover bytes after decoding": the node that was decoded before
// the extra bytes.
struct LeftoverBytes : util::ErrorDetail {
  Node node;
  std::size_t count = 0;
};

// The flag byte 0 followed by the node's encoding.
util::Result<Bytes> Marshal(const Node& node);

// The node bytes of a received payload: a view of the payload itself when it is not
// compressed, otherwise the inflated bytes this object owns.
class Unpacked {
 public:
  Unpacked(std::span<const std::uint8_t> view) : view_(view) {}  // NOLINT: a view is the common case
  explicit Unpacked(Bytes inflated) : inflated_(std::move(inflated)), compressed_(true) {}
  std::span<const std::uint8_t> bytes() const { return compressed_ ? std::span<const std::uint8_t>(inflated_) : view_; }

 private:
  std::span<const std::uint8_t> view_;
  Bytes inflated_;
  bool compressed_ = false;
};

// Strips the flag byte and inflates the zlib stream when the flag's bit 2 is set. The view
// of an uncompressed payload is valid while `payload` is.
util::Result<Unpacked> Unpack(std::span<const std::uint8_t> payload, const Limits& limits = {});

// Why the first two bytes of data are no zlib stream header (RFC 1950, without a preset
// dictionary); nothing when they are one.
std::optional<util::Error> ZlibHeaderError(std::span<const std::uint8_t> z);
// Inflates a whole zlib stream into memory; output past maxSize bytes is refused with
// ErrLimitExceeded before it is held.
util::Result<Bytes> InflateZlib(std::span<const std::uint8_t> z, std::size_t maxSize);

// Decodes one node that must span all of `data`.
util::Result<Node> Unmarshal(std::span<const std::uint8_t> data, const Limits& limits = {});

}  // namespace parlo::binary
