#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace parlo::socket {

// A frame body must be shorter than this; also the read limit of one WebSocket message.
inline constexpr size_t FrameMaxSize = size_t{1} << 24;
inline constexpr size_t FrameLengthSize = 3;
inline constexpr uint8_t WAMagicValue = 6;
// "W", "A", the magic value and the token dictionary version of the binary node codec.
inline constexpr std::array<uint8_t, 4> WAConnHeader = {'W', 'A', WAMagicValue, 3};

inline const util::ErrorCode ErrFrameTooLarge{"frame too large"};

// ErrFrameTooLarge with the size that was refused and the maximum.
util::Error FrameTooLargeError(size_t got);

// One received frame. Frames cut from one WebSocket message share that message's memory (each
// its own disjoint range), so a frame can be decrypted in place without a copy.
struct Frame {
  std::shared_ptr<util::Bytes> storage;
  size_t offset = 0;
  size_t size = 0;

  util::MutableByteView view() const { return {storage->data() + offset, size}; }
  util::Bytes copy() const {
    return util::Bytes(storage->begin() + static_cast<std::ptrdiff_t>(offset),
                       storage->begin() + static_cast<std::ptrdiff_t>(offset + size));
  }
};

// Builds one outgoing WebSocket message: header (may be empty), the body's length as 3 bytes
// big-endian, then the body, which fill writes into the view it is given. A body of
// FrameMaxSize bytes or more is refused.
template <class Fill>
util::Result<std::shared_ptr<util::Bytes>> EncodeFrame(util::ByteView header, size_t bodySize, Fill&& fill) {
  if (bodySize >= FrameMaxSize) {
    return util::fail(FrameTooLargeError(bodySize));
  }
  auto buf = std::make_shared<util::Bytes>(header.size() + FrameLengthSize + bodySize);
  uint8_t* p = buf->data();
  std::copy(header.begin(), header.end(), p);
  p += header.size();
  p[0] = static_cast<uint8_t>(bodySize >> 16);
  p[1] = static_cast<uint8_t>(bodySize >> 8);
  p[2] = static_cast<uint8_t>(bodySize);
  p += FrameLengthSize;
  if (auto r = fill(util::MutableByteView(p, bodySize)); !r) return util::fail(r.error());
  return buf;
}

// Reassembles 3-byte-length-prefixed frames from WebSocket messages that may hold several
// frames, part of one, or a cut length prefix. Not thread-safe: one reader feeds it.
class FrameAssembler {
 public:
  // Consumes one message and appends every frame it completes, in wire order. Returns true
  // when the message ended inside a length prefix (kept for the next message).
  bool Feed(std::shared_ptr<util::Bytes> message, std::vector<Frame>& out);

  // Bytes of the frame in progress received so far (0 when none is in progress).
  size_t pendingBytes() const { return incoming_ ? receivedLength_ : 0; }

 private:
  size_t incomingLength_ = 0;
  size_t receivedLength_ = 0;
  std::shared_ptr<util::Bytes> incoming_;
  util::Bytes partialHeader_;
};

}  // namespace parlo::socket
