#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meridian::event_types {

// The subscription groups "ALL" stands for, in order.
const std::vector<std::string>& AllEventTypes();

// Whether the name is one of the 17 group names an instance can subscribe to ("ALL" and the
// 16 above), compared byte for byte.
bool IsEventType(std::string_view name);

}  // namespace meridian::event_types
