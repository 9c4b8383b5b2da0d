/*
 * Cuts a sequence of WebSocket messages back into length-prefixed frames. Feed keeps what a
 * message leaves unfinished, either one or two prefix bytes or a partly filled body but not both,
 * and the next call carries on from there, so messages must be fed in wire order.
 */
#include "parlo/socket/frame.h"

#include <cstring>

namespace parlo::socket {

util::Error FrameTooLargeError(size_t got) {
  return util::Error(ErrFrameTooLarge, std::string(ErrFrameTooLarge.text) + " (got " + std::to_string(got) +
                                           " bytes, max " + std::to_string(FrameMaxSize) + " bytes)");
}

bool FrameAssembler::Feed(std::shared_ptr<util::Bytes> message, std::vector<Frame>& out) {
  if (!partialHeader_.empty()) {
    // Done before any frame points into the message, since the insert may move its bytes.
    message->insert(message->begin(), partialHeader_.begin(), partialHeader_.end());
    partialHeader_.clear();
  }
  size_t pos = 0;
  const size_t total = message->size();
  while (pos < total) {
    const size_t left = total - pos;
    if (incoming_) {
      const size_t need = incomingLength_ - receivedLength_;
      if (left >= need) {
        std::memcpy(incoming_->data() + receivedLength_, message->data() + pos, need);
        pos += need;
        out.push_back(Frame{std::move(incoming_), 0, incomingLength_});
        incoming_.reset();
        incomingLength_ = receivedLength_ = 0;
        continue;
      }
      std::memcpy(incoming_->data() + receivedLength_, message->data() + pos, left);
      receivedLength_ += left;
      return false;
    }
    if (left < FrameLengthSize) {
      partialHeader_.assign(message->begin() + static_cast<std::ptrdiff_t>(pos), message->end());
      return true;
    }
    const uint8_t* p = message->data() + pos;
    const size_t length = size_t{p[0]} << 16 | size_t{p[1]} << 8 | size_t{p[2]};
    pos += FrameLengthSize;
    // An empty body passes this test even at the very end of the message, so a zero-length frame
    // comes out at once.
    if (total - pos >= length) {
      out.push_back(Frame{message, pos, length});
      pos += length;
      continue;
    }
    incomingLength_ = length;
    receivedLength_ = total - pos;
    // A split body gets a buffer of its full size: the prefix 00 01 2C announces 300 bytes, and if
    // 100 are here, later messages owe 200.
    incoming_ = std::make_shared<util::Bytes>(length);
    std::memcpy(incoming_->data(), message->data() + pos, receivedLength_);
    return false;
  }
  return false;
}

}  // namespace parlo::socket
