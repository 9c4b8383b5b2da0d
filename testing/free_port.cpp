/*
 * Draws random ports from a window just under the ephemeral range and returns the first that a
 * trial bind on loopback accepts.
 */
#include "testing/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace meridian::testing {

namespace {

// The lowest ephemeral port; the usual Linux default when the setting cannot be read.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (in >> low >> high && low > 1024) return low;
  return 32768;
}

bool bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without listening is enough to learn whether the port is taken; closing the socket
  // frees it again for the program.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t unusedLoopbackPort() {
  const int high = ephemeralLow() - 1;
  // With the default 32768, high is 32767 and low 22767.
  const int low = high > 12000 ? high - 10000 : 1025;
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(low, high);
  for (int i = 0; i < 200; ++i) {
    auto port = static_cast<uint16_t>(pick(rng));
    if (bindable(port)) return port;
  }
  // Reached after 200 failed draws, which may include repeats.
  return 0;
}

}  // namespace meridian::testing
