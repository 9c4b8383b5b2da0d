#pragma once

// Connections of this machine in CLOSE-WAIT: the other side ended them and this side has not
// closed its end. Read from /proc/net/tcp and /proc/net/tcp6, for tests that check a program
// closes what a server ended.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace meridian::testing {

enum class PortSide { Local, Remote };

// How many such connections have the port on the given side.
inline int halfClosedConnections(uint16_t port, PortSide side) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::string& address = side == PortSide::Local ? local : remote;
      const auto colon = address.rfind(':');
      n += colon != std::string::npos && std::stoi(address.substr(colon + 1), nullptr, 16) == port && state == "08";
    }
  }
  return n;
}

}  // namespace meridian::testing
