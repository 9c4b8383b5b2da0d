#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace meridian::server::wsframe {

// Opcodes of the frames this server reads and writes.
constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// Close codes the server sends.
constexpr uint16_t kProtocolError = 1002, kTooBig = 1009;

// The header of an unmasked, final frame of `size` payload bytes (server frames are never
// masked); writes at most 10 bytes to `out` and returns how many.
size_t header(uint8_t opcode, size_t size, char* out);

// A whole frame: the header, then the payload.
std::string frame(uint8_t opcode, std::string_view payload);
// A close frame carrying `code`, without a reason.
std::string closeFrame(uint16_t code);

// Reads what a client sends: data messages are dropped (only their size is checked), pongs
// are ignored, and pings and closes are handed to the session to answer. Needs no I/O, so
// the connection's reader only feeds it the bytes it read.
class ClientReader {
 public:
  explicit ClientReader(size_t messageLimit) : limit_(messageLimit) {}

  struct Step {
    enum Kind {
      More,   // every complete frame is consumed: read on
      Ping,   // answer with a pong carrying `payload`
      Close,  // the peer closed: answer with a close carrying `code` (none when 0), then end
      Fail,   // a protocol violation: send a close carrying `code`, then end
    } kind = More;
    std::string payload;
    uint16_t code = 0;
  };

  void feed(const char* data, size_t n) { in_.append(data, n); }
  // The next thing the session must do; call until it answers More. After Close or Fail
  // nothing further is read.
  Step next();

 private:
  Step fail(uint16_t code);

  const size_t limit_;
  std::string in_;
  // Payload bytes of the current data frame still to drop.
  uint64_t skip_ = 0;
  // A fragmented data message is open (its continuation frames are due), and its size so far.
  bool inMessage_ = false;
  uint64_t messageSize_ = 0;
  bool done_ = false;
};

}  // namespace meridian::server::wsframe
