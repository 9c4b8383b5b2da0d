/*
 * Builds server frames and parses client frames on plain byte buffers. Received bytes collect in
 * one buffer, and next() takes frames off its front until it has something to report or needs more
 * input. Data payloads are dropped through a counter as they arrive, while control payloads wait
 * until they are whole and are then unmasked. A close or a violation ends the reader for good.
 */
#include "pkg/server/websocket_frame.h"

#include <algorithm>

namespace meridian::server::wsframe {

// Lengths are big-endian: 125 fits in the second byte, 300 becomes 126, 1, 44, and 65536 takes the
// eight-byte form.
size_t header(uint8_t opcode, size_t size, char* out) {
  out[0] = static_cast<char>(0x80 | opcode);
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size & 0xFF);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((static_cast<uint64_t>(size) >> (56 - 8 * i)) & 0xFF);
  return 10;
}

std::string frame(uint8_t opcode, std::string_view payload) {
  char head[10];
  size_t n = header(opcode, payload.size(), head);
  std::string out;
  out.reserve(n + payload.size());
  out.append(head, n);
  out.append(payload);
  return out;
}

std::string closeFrame(uint16_t code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(kClose, std::string_view(body, 2));
}

namespace {

// Codes a peer may put in a close frame; anything else is a protocol error.
bool validCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

}  // namespace

ClientReader::Step ClientReader::fail(uint16_t code) {
  done_ = true;
  in_.clear();
  Step s;
  s.kind = Step::Fail;
  s.code = code;
  return s;
}

ClientReader::Step ClientReader::next() {
  for (;;) {
    if (done_) return {};
    // Lets a large payload pass in pieces without being buffered whole: with 70000 bytes due and
    // 8192 buffered, 61808 remain to skip.
    if (skip_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, in_.size()));
      in_.erase(0, n);
      skip_ -= n;
      if (skip_ > 0) return {};
      continue;
    }
    if (in_.size() < 2) return {};
    const auto b0 = static_cast<uint8_t>(in_[0]), b1 = static_cast<uint8_t>(in_[1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t opcode = b0 & 0x0F;
    // No extension was agreed, so no reserved bit may be set; a client must mask every frame.
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return fail(kProtocolError);
    uint64_t len = b1 & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (in_.size() < 4) return {};
      len = (static_cast<uint64_t>(static_cast<uint8_t>(in_[2])) << 8) | static_cast<uint8_t>(in_[3]);
      head = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return {};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
      // The protocol requires the top bit of an eight-byte length to be zero.
      if ((len >> 63) != 0) return fail(kProtocolError);
      head = 10;
    }
    head += 4;  // the mask
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if (!fin || len > 125 || (opcode != kClose && opcode != kPing && opcode != kPong)) return fail(kProtocolError);
      // Nothing has been consumed yet, so the next call parses the same header again.
      if (in_.size() < head + len) return {};
      std::string payload = in_.substr(head, static_cast<size_t>(len));
      // The mask is the last four header bytes; with a short length, head is 6 and the mask starts
      // at 2.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in_[head - 4 + i % 4]);
      in_.erase(0, head + static_cast<size_t>(len));
      Step s;
      if (opcode == kPong) continue;
      if (opcode == kPing) {
        s.kind = Step::Ping;
        s.payload = std::move(payload);
        return s;
      }
      // A close body is empty or starts with a two-byte code.
      if (payload.size() == 1) return fail(kProtocolError);
      if (payload.size() >= 2) {
        s.code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
        if (!validCloseCode(s.code)) return fail(kProtocolError);
      }
      done_ = true;
      in_.clear();
      s.kind = Step::Close;
      return s;
    }
    if (opcode == kContinuation) {
      if (!inMessage_) return fail(kProtocolError);
    } else if (opcode == kText || opcode == kBinary) {
      if (inMessage_) return fail(kProtocolError);
      messageSize_ = 0;
    } else {
      return fail(kProtocolError);
    }
    if (in_.size() < head) return {};
    // Subtracting cannot wrap, since messageSize_ never exceeds limit_, whereas adding a huge len
    // could. With a limit of 100 and 60 counted, 41 more fails.
    if (len > limit_ - messageSize_) return fail(kTooBig);
    messageSize_ += len;
    inMessage_ = !fin;
    in_.erase(0, head);
    skip_ = len;
  }
}

}  // namespace meridian::server::wsframe
