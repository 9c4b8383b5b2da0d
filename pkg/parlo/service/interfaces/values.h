#pragma once

#include <map>
#include <string>

namespace meridian::parlo_service {

// The user-info cache record of one running instance ("Id", "Jid", "Token", "Events",
// "osName", "Proxy").
struct Values {
  std::map<std::string, std::string> m;

  std::string Get(const std::string& key) const {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  }
};

}  // namespace meridian::parlo_service
