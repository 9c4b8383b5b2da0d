// A loopback port for a program a test starts and must name in advance.
#pragma once

#include <cstdint>

namespace meridian::testing {

// A port that is free now and lies below the kernel's ephemeral range, so the outgoing
// connections of tests running alongside (which take ephemeral ports) cannot occupy it
// before the program binds it. Ports are tried in a random order; 0 when none is free.
uint16_t unusedLoopbackPort();

}  // namespace meridian::testing
